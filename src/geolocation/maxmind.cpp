#include "geolocation/maxmind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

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

bool LooksLikeMaxMind(std::span<const uint8_t> tail) {
  const auto* begin = reinterpret_cast<const char*>(tail.data());
  const std::string_view bytes(begin, tail.size());
  return bytes.rfind(kMetadataMarker) != std::string_view::npos;
}

Result<std::unique_ptr<Locator>> MaxMindLocator::Open(const std::string& path) {
  MMDB_s db{};
  errno = 0;
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db);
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
