/*
 * Reads a file descriptor in large blocks and hands out one line at a time as a view into a single
 * reusable buffer. The first Next settles the separator, then each call searches the unread bytes
 * for it and refills when none is found. The bytes from start_ to end_ are those read but not yet
 * handed out, and shifted_ plus start_ is the position in the stream. An error from read ends the
 * call and is passed up.
 */
#include "importer/parser/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace hitloom::importer::parser {
namespace {

constexpr size_t kReadSize = 1 << 20;

}  // namespace

LineReader::LineReader(int fd, size_t maxLength)
    : fd_(fd), maxLength_(maxLength), buffer_(kReadSize + maxLength + 1) {}

Result<bool> LineReader::fill() {
  if (eof_) return false;
  // Moving the pending bytes to the front overwrites the line returned last, so its view dies
  // here. Adding start_ to shifted_ keeps Consumed unchanged.
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    shifted_ += int64_t(start_);
    start_ = 0;
  }
  for (;;) {
    ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got > 0) {
      end_ += size_t(got);
      return true;
    }
    if (got == 0) {
      eof_ = true;
      return false;
    }
    if (errno != EINTR) return Fail(std::string("read failed: ") + std::strerror(errno));
  }
}

std::string_view LineReader::line(size_t start, size_t size) const {
  const char* data = buffer_.data() + start;
  // Runs after the length check in Next, so a dropped carriage return has already counted towards
  // maxLength.
  if (separator_ == '\n' && size > 0 && data[size - 1] == '\r') --size;
  return std::string_view(data, size);
}

Result<void> LineReader::chooseSeparator() {
  for (;;) {
    const char* data = buffer_.data();
    for (size_t i = start_; i < end_; ++i) {
      if (data[i] == '\n') return {};
      if (data[i] != '\r') continue;
      if (i + 1 == end_) break;  // the next byte decides
      if (data[i + 1] != '\n') separator_ = '\r';
      return {};
    }
    if (end_ - start_ > maxLength_) return {};
    auto more = fill();
    if (!more) return Fail(more.error());
    if (!*more) return {};
  }
}

Result<std::optional<std::string_view>> LineReader::Next() {
  if (!separatorChosen_) {
    separatorChosen_ = true;
    if (auto chosen = chooseSeparator(); !chosen) return Fail(chosen.error());
  }
  bool skipping = false;  // inside a line that is too long, dropping bytes up to its line feed
  for (;;) {
    const char* data = buffer_.data();
    const void* hit = std::memchr(data + start_ + scanned_, separator_, end_ - start_ - scanned_);
    if (hit != nullptr) {
      size_t lineEnd = static_cast<const char*>(hit) - data;
      size_t lineStart = start_;
      // Stepping past the separator before returning makes Consumed include it.
      start_ = lineEnd + 1;
      scanned_ = 0;
      if (skipping) {
        skipping = false;
        continue;
      }
      if (lineEnd - lineStart > maxLength_) {
        ++tooLong_;
        continue;
      }
      return line(lineStart, lineEnd - lineStart);
    }
    scanned_ = end_ - start_;
    // Counted once, when the limit is passed; the bytes are then dropped so that the buffer cannot
    // fill up.
    if (!skipping && scanned_ > maxLength_) {
      ++tooLong_;
      skipping = true;
    }
    if (skipping) {
      start_ = end_;
      scanned_ = 0;
    }
    auto more = fill();
    if (!more) return Fail(more.error());
    if (!*more) {
      // Input that ends with a separator leaves start_ at end_, so no extra empty line follows.
      if (skipping || start_ == end_) return std::nullopt;
      size_t lineStart = start_;
      start_ = end_;
      scanned_ = 0;
      return line(lineStart, end_ - lineStart);
    }
  }
}

}  // namespace hitloom::importer::parser
