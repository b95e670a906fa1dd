// Recognises a geolocation file's format from its first and last bytes and opens it with the
// matching reader.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "geolocation/geolocation.h"
#include "geolocation/ip2location.h"
#include "geolocation/maxmind.h"

namespace hitloom::geolocation {
namespace {

// LooksLikeIp2Location needs no more than this, and the prefixes tested in unknownFormat are far
// shorter. looksLikeText also judges these bytes alone, so a file counts as text by its beginning.
constexpr size_t kHeadSize = 64;
// libmaxminddb looks for the metadata marker this far from the end.
constexpr size_t kTailSize = 128 * 1024;

// In a file of at most 64 bytes both parts hold the whole content; up to 128 KiB the tail still
// does.
struct Ends {
  std::vector<uint8_t> head, tail;
};

// The result is shorter than `length` when the file ends first, so callers must go by its size.
// pread takes an explicit offset and leaves the descriptor's position alone, so reads of head and
// tail do not affect each other.
Result<std::vector<uint8_t>> readAt(int fd, off_t offset, size_t length) {
  std::vector<uint8_t> bytes(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, bytes.data() + done, length - done, offset + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::strerror(errno));
    if (n == 0) break;
    done += size_t(n);
  }
  bytes.resize(done);
  return bytes;
}

Result<Ends> readEnds(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("cannot open '" + path + "': " + std::strerror(errno));
  struct stat info {};
  // Errors are collected here instead of returned, so that every path below reaches the one close.
  Result<Ends> ends = Ends{};
  if (fstat(fd, &info) != 0) {
    ends = Fail(std::strerror(errno));
  } else if (S_ISDIR(info.st_mode)) {
    // Opening a directory read-only succeeds, so it has to be refused here to get a clear message.
    ends = Fail(std::strerror(EISDIR));
  } else {
    const size_t size = size_t(std::max<off_t>(info.st_size, 0));
    auto head = readAt(fd, 0, std::min(size, kHeadSize));
    const size_t tailLength = std::min(size, kTailSize);
    // For a file of 1,000,000 bytes the tail is 131,072 bytes from offset 868,928. When the head
    // failed, its error is copied and no second read is tried.
    auto tail = head ? readAt(fd, off_t(size - tailLength), tailLength) : head;
    if (!head || !tail) {
      ends = Fail(head ? tail.error() : head.error());
    } else {
      ends->head = std::move(*head);
      ends->tail = std::move(*tail);
    }
  }
  ::close(fd);
  if (!ends) return Fail(ends.error().Wrap("cannot read '" + path + "'"));
  return ends;
}

bool startsWith(const std::vector<uint8_t>& bytes, std::initializer_list<uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// True for an empty head as well, which is why unknownFormat deals with that case first.
bool looksLikeText(const std::vector<uint8_t>& head) {
  return std::all_of(head.begin(), head.end(), [](uint8_t c) {
    return c == '\t' || c == '\n' || c == '\r' || c >= 0x20;  // UTF-8 included
  });
}

// Why a file of neither format cannot be read, with what the user most likely has instead.
std::string unknownFormat(const std::string& path, const std::vector<uint8_t>& head) {
  std::string message = "'" + path + "' is neither a MaxMind DB file nor an IP2Location BIN file";
  if (head.empty()) return message + ": it is empty";
  if (startsWith(head, {0x1F, 0x8B})) {
    return message + ": it is gzip-compressed (unpack the .mmdb or .BIN file from it)";
  }
  if (startsWith(head, {'P', 'K', 0x03, 0x04})) {
    return message + ": it is a zip archive (unpack the .mmdb or .BIN file from it)";
  }
  if (looksLikeText(head)) {
    return message + ": it is text (CSV editions cannot be read; use the .mmdb or .BIN file)";
  }
  return message + " (a MaxMind DB file that was cut short lacks the metadata at its end)";
}

}  // namespace

Result<std::unique_ptr<Locator>> Locator::Open(const std::string& path) {
  auto ends = readEnds(path);
  if (!ends) return Fail(ends.error());
  // The bytes read here only choose the reader; the chosen one opens the path again itself.
  if (LooksLikeMaxMind(ends->tail)) return MaxMindLocator::Open(path);
  if (LooksLikeIp2Location(ends->head)) return Ip2LocationLocator::Open(path);
  return Fail(unknownFormat(path, ends->head));
}

}  // namespace hitloom::geolocation
