#include "geolocation/maxmind.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace hitloom::geolocation {
namespace {

// Every MaxMind DB file ends with its metadata, which starts after this marker.
constexpr std::string_view kMetadataMarker = "\xAB\xCD\xEFMaxMind.com";

// The address as libmaxminddb takes it, or nullopt when `text` is no IPv4 or IPv6 address. An
// IPv4-mapped IPv6 address (as dual-stack servers log IPv4 clients) becomes the IPv4 address.
std::optional<sockaddr_storage> socketAddress(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string address(text);
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return storage;
  }
  in6_addr raw{};
  if (inet_pton(AF_INET6, address.c_str(), &raw) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&raw)) {
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, raw.s6_addr + 12, 4);
    return storage;
  }
  v6->sin6_family = AF_INET6;
  v6->sin6_addr = raw;
  return storage;
}

// The text at `path` (a null-terminated list of keys) in `entry`, empty when the record lacks it
// or holds something other than text there.
Result<std::string> textAt(MMDB_entry_s entry, const char* const* path) {
  MMDB_entry_data_s data{};
  const int status = MMDB_aget_value(&entry, &data, path);
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR ||
      status == MMDB_INVALID_LOOKUP_PATH_ERROR) {
    return std::string();
  }
  if (status != MMDB_SUCCESS) return Fail(MMDB_strerror(status));
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::string();
  return std::string(data.utf8_string, data.data_size);
}

}  // namespace

namespace {

// An open descriptor, closed when dropped.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole file at `path` copied into a sealed memory file that nothing can change any more.
// A mapping of the file itself dies of SIGBUS when another program (a database updater) rewrites
// or truncates the file in place while an import runs; a mapping of the copy cannot.
Result<Descriptor> privateCopy(const std::string& path) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(std::strerror(errno));
  Descriptor source(in);
  const int out = ::memfd_create("hitloom-geolocation", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (out < 0) return Fail(std::string("memfd_create: ") + std::strerror(errno));
  Descriptor copy(out);
  std::vector<char> buffer(size_t(1) << 20);
  for (;;) {
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::strerror(errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(copy.get(), buffer.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(std::string("copying into memory: ") + std::strerror(errno));
      done += w;
    }
  }
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0)
    return Fail(std::string("sealing the copy: ") + std::strerror(errno));
  return copy;
}

}  // namespace

bool LooksLikeMaxMind(std::span<const uint8_t> tail) {
  const auto* begin = reinterpret_cast<const char*>(tail.data());
  const std::string_view bytes(begin, tail.size());
  return bytes.rfind(kMetadataMarker) != std::string_view::npos;
}

Result<std::unique_ptr<Locator>> MaxMindLocator::Open(const std::string& path) {
  auto copy = privateCopy(path);
  if (!copy) return Fail(copy.error().Wrap("cannot read '" + path + "'"));
  MMDB_s db{};
  errno = 0;
  // libmaxminddb maps what it opens; it maps the copy, which it reaches through its descriptor.
  const int status =
      MMDB_open(("/proc/self/fd/" + std::to_string(copy->get())).c_str(), MMDB_MODE_MMAP, &db);
  if (status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) {
    const int cause = errno;
    return Fail("cannot read '" + path +
                "': " + (cause != 0 ? std::strerror(cause) : MMDB_strerror(status)));
  }
  if (status != MMDB_SUCCESS) {
    return Fail("damaged MaxMind DB file '" + path + "': " + MMDB_strerror(status));
  }
  std::unique_ptr<MaxMindLocator> locator(new MaxMindLocator());
  locator->db_ = db;
  locator->path_ = path;
  return locator;
}

MaxMindLocator::~MaxMindLocator() { MMDB_close(&db_); }

Result<Location> MaxMindLocator::Lookup(std::string_view address) const {
  const auto socket = socketAddress(address);
  if (!socket) return Location{};
  int status = MMDB_SUCCESS;
  const MMDB_lookup_result_s result =
      MMDB_lookup_sockaddr(&db_, reinterpret_cast<const sockaddr*>(&*socket), &status);
  // An IPv4-only file knows nothing of IPv6 addresses.
  if (status == MMDB_IPV6_LOOKUP_IN_IPV4_DATABASE_ERROR) return Location{};
  const auto damaged = [&](std::string_view cause) {
    return Fail("damaged MaxMind DB file '" + path_ + "': " + std::string(cause));
  };
  if (status != MMDB_SUCCESS) return damaged(MMDB_strerror(status));
  if (!result.found_entry) return Location{};

  static constexpr const char* kCountryCode[] = {"country", "iso_code", nullptr};
  static constexpr const char* kCountry[] = {"country", "names", "en", nullptr};
  static constexpr const char* kRegion[] = {"subdivisions", "0", "names", "en", nullptr};
  static constexpr const char* kCity[] = {"city", "names", "en", nullptr};
  Location location;
  for (auto [path, field] :
       {std::pair{kCountryCode, &location.CountryCode}, std::pair{kCountry, &location.Country},
        std::pair{kRegion, &location.Region}, std::pair{kCity, &location.City}}) {
    auto text = textAt(result.entry, path);
    if (!text) return damaged(text.error().message());
    *field = std::move(*text);
  }
  return location;
}

}  // namespace hitloom::geolocation
