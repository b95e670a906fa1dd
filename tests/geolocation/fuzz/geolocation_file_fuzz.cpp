// Fuzz target of the IP2Location BIN reader over damaged files. The input is the whole file (the
// seeds are small well-formed files to mutate), opened by path from a memory-backed file. What must
// hold besides "no crash" and no read outside the file's bytes (the sanitizers watch those):
// - opening fails only with a "damaged IP2Location file" error;
// - every lookup gives an answer or such an error, and an answer holds texts of the file or the
//   documented placeholders;
// - an IPv4 address and its IPv4-mapped IPv6 form get the same result.
#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "geolocation/geolocation.h"

namespace {

using hitloom::geolocation::kInvalidAddress;
using hitloom::geolocation::kUnavailable;
using hitloom::geolocation::Location;
using hitloom::geolocation::Locator;

bool damaged(const std::string& message) {
  return message.starts_with("damaged IP2Location file") ||
         message.starts_with("damaged MaxMind DB file");
}

// The errors of opening: damage, or a file that is not a database to read.
bool refused(const std::string& message, const std::string& path) {
  return damaged(message) || message.starts_with("'" + path + "' is neither a MaxMind DB file") ||
         message.starts_with("'" + path + "' is an IP2Location file of another product");
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

bool inFile(const std::string& text, const std::vector<uint8_t>& file) {
  if (text.empty() || text == kInvalidAddress || text == kUnavailable) return true;
  std::string_view bytes(reinterpret_cast<const char*>(file.data()), file.size());
  return bytes.find(text) != std::string_view::npos;
}

hitloom::Result<Location> lookup(const Locator& locator, const std::string& address,
                                 const std::vector<uint8_t>& file) {
  auto answer = locator.Lookup(address);
  if (!answer) {
    if (!damaged(answer.error().message()))
      fail("lookup of " + address + ": unexpected error " + answer.error().message());
    return answer;
  }
  for (const std::string* field :
       {&answer->CountryCode, &answer->Country, &answer->Region, &answer->City}) {
    if (!inFile(*field, file)) fail("lookup of " + address + ": text not from the file: " + *field);
  }
  return answer;
}

std::string ipv4Text(const uint8_t* bytes) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, bytes, text, sizeof text);
  return text;
}

std::string ipv6Text(const uint8_t* bytes) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, bytes, text, sizeof text);
  return text;
}

// The input as a file to open by path: one memory-backed file, rewritten for every input.
std::string asFile(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("geolocation-fuzz", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0) fail("memfd_create or ftruncate failed");
  for (size_t done = 0; done < size;) {
    ssize_t n = pwrite(fd, data + done, size - done, off_t(done));
    if (n <= 0) fail("pwrite failed");
    done += size_t(n);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  const std::string path = asFile(data, size);
  auto locator = Locator::Open(path);
  if (!locator) {
    if (!refused(locator.error().message(), path))
      fail("open: unexpected error " + locator.error().message());
    return 0;
  }

  // Addresses at the edges of both families, plus ones taken from the file's own bytes so that
  // mutations steer lookups into the ranges they damage.
  std::vector<std::array<uint8_t, 4>> v4 = {{0, 0, 0, 0},       {255, 255, 255, 255},
                                            {1, 2, 3, 4},       {2, 125, 160, 216},
                                            {89, 160, 20, 112}, {216, 160, 83, 56}};
  std::vector<std::array<uint8_t, 16>> v6 = {{},
                                             {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                                             {0x20, 0x01, 0x0d, 0xb8}};
  if (size >= 68) {
    std::array<uint8_t, 4> a;
    std::array<uint8_t, 16> b;
    std::copy(data + size - 4, data + size, a.begin());
    std::copy(data + size - 20, data + size - 4, b.begin());
    v4.push_back(a), v6.push_back(b);
  }
  for (const auto& address : v4) {
    const std::string text = ipv4Text(address.data());
    auto direct = lookup(**locator, text, file);
    auto mapped = lookup(**locator, "::ffff:" + text, file);
    if (direct.has_value() != mapped.has_value() || (direct && *direct != *mapped))
      fail(text + " and its IPv4-mapped form differ");
  }
  for (const auto& address : v6) lookup(**locator, ipv6Text(address.data()), file);
  lookup(**locator, "not an address", file);
  return 0;
}
