// A reader of the IP2Location BIN format. Layout, all integers little-endian, positions in the
// header 1-based as the format counts them:
//   byte 0 database type, 1 column count, 2-4 year/month/day, 5 IPv4 row count, 9 IPv4 rows'
//   position, 13 IPv6 row count, 17 IPv6 rows' position, 21 IPv4 index position, 25 IPv6 index
//   position, 29 product code, 30 licence code, 31 file size.
// A row is the first address of its range (4 bytes for IPv4, 16 for IPv6) followed by one
// 32-bit 0-based file offset per further column; a range ends where the next row begins, and
// the last row only closes the one before it. A field offset points at a length byte followed by
// that many bytes of text; the country column points at the short code, and the long name
// follows three bytes later. An index holds, per leading 16 bits of an address, the first and
// last row to search.

#include "geolocation/ip2location.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

namespace hitloom::geolocation {

namespace {

using uint128 = unsigned __int128;

constexpr uint64_t kHeaderSize = 64;
constexpr uint64_t kIndexEntries = 65536;
constexpr uint64_t kIndexEntrySize = 8;

Result<std::vector<uint8_t>> readFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Fail("cannot open '" + path + "': " + std::strerror(errno));
  // Read in one piece the size the file has now, then whatever it grew by meanwhile.
  struct stat info {};
  std::vector<uint8_t> data;
  if (fstat(fileno(file), &info) == 0 && info.st_size > 0) {
    data.resize(static_cast<size_t>(info.st_size));
    data.resize(std::fread(data.data(), 1, data.size(), file));
  }
  std::array<uint8_t, 1 << 16> buffer;
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
    data.insert(data.end(), buffer.begin(), buffer.begin() + n);
  }
  const bool failed = std::ferror(file) != 0;
  const int readErrno = errno;
  std::fclose(file);
  if (failed) return Fail("cannot read '" + path + "': " + std::strerror(readErrno));
  data.shrink_to_fit();  // the file stays in memory for the whole run
  return data;
}

Location same(std::string_view text) {
  const std::string t(text);
  return Location{t, t, t, t};
}

// The IPv4 address that an IPv6 address stands for, if it is one of the forms that carry one.
std::optional<uint32_t> embeddedIPv4(uint128 ip) {
  const auto low32 = [](uint128 v) { return static_cast<uint32_t>(v & 0xFFFFFFFFu); };
  if ((ip >> 32) == 0xFFFF) return low32(ip);         // ::ffff:a.b.c.d
  if ((ip >> 112) == 0x2002) return low32(ip >> 80);  // 6to4, 2002:aabb:ccdd::
  if ((ip >> 96) == 0x20010000) return low32(~ip);    // Teredo, client inverted
  return std::nullopt;
}

}  // namespace

struct Ip2LocationLocator::Header {
  uint8_t type = 0;
  uint8_t columns = 0;
  uint32_t v4Count = 0, v4Base = 0, v6Count = 0, v6Base = 0, v4Index = 0, v6Index = 0;
};

namespace {

// Bounds-checked reads over the file's bytes; a read past the end is an error, never a crash.
class Bytes {
 public:
  explicit Bytes(const std::vector<uint8_t>& data) : data_(data) {}

  Result<uint32_t> u32(uint64_t offset) const {
    if (offset > data_.size() || data_.size() - offset < 4) return outside(offset);
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | data_[offset + i];
    return v;
  }

  Result<uint128> u128(uint64_t offset) const {
    if (offset > data_.size() || data_.size() - offset < 16) return outside(offset);
    uint128 v = 0;
    for (int i = 15; i >= 0; --i) v = (v << 8) | data_[offset + i];
    return v;
  }

  Result<std::string> text(uint64_t offset) const {
    if (offset >= data_.size()) return outside(offset);
    const uint64_t length = data_[offset];
    if (data_.size() - offset - 1 < length) return outside(offset);
    const auto* begin = reinterpret_cast<const char*>(data_.data() + offset + 1);
    return std::string(begin, length);
  }

 private:
  static std::unexpected<Error> outside(uint64_t offset) {
    return Fail("damaged IP2Location file: offset " + std::to_string(offset) +
                " lies outside the file");
  }

  const std::vector<uint8_t>& data_;
};

// The table of one address family: `width` bytes of address, then the field offsets.
struct Table {
  uint64_t count;
  uint64_t rows;   // 0-based offset of the first row
  uint64_t index;  // 0-based offset of the index, when hasIndex
  bool hasIndex;
  uint64_t width;
  uint64_t rowSize;
};

Result<uint128> addressAt(const Bytes& bytes, const Table& table, uint64_t row) {
  const uint64_t offset = table.rows + row * table.rowSize;
  if (table.width == 16) return bytes.u128(offset);
  auto v = bytes.u32(offset);
  if (!v) return std::unexpected(v.error());
  return uint128{*v};
}

// Finds the row whose range holds `ip`, or nullopt when no range does.
Result<std::optional<uint64_t>> findRow(const Bytes& bytes, const Table& table, uint128 ip) {
  int64_t low = 0;
  int64_t high = static_cast<int64_t>(table.count) - 1;
  if (table.hasIndex) {
    const unsigned shift = table.width == 4 ? 16 : 112;
    const uint64_t entry = table.index + static_cast<uint64_t>(ip >> shift) * kIndexEntrySize;
    auto first = bytes.u32(entry);
    if (!first) return std::unexpected(first.error());
    auto last = bytes.u32(entry + 4);
    if (!last) return std::unexpected(last.error());
    if (*first > *last || *last >= table.count) {
      return Fail("damaged IP2Location file: index entry at offset " + std::to_string(entry) +
                  " names rows outside the table");
    }
    low = *first;
    high = *last;
  }
  while (low <= high) {
    const int64_t mid = low + (high - low) / 2;
    auto from = addressAt(bytes, table, mid);
    if (!from) return std::unexpected(from.error());
    uint128 to = *from;  // the last row closes no range of its own
    if (static_cast<uint64_t>(mid) + 1 < table.count) {
      auto next = addressAt(bytes, table, mid + 1);
      if (!next) return std::unexpected(next.error());
      to = *next;
    }
    if (ip >= *from && ip < to) return static_cast<uint64_t>(mid);
    if (ip < *from) {
      high = mid - 1;
    } else {
      low = mid + 1;
    }
  }
  return std::nullopt;
}

// Column positions (1-based, the address being column 1) of the fields this program uses.
constexpr unsigned kCountryColumn = 2;
constexpr unsigned kRegionColumn = 3;
constexpr unsigned kCityColumn = 4;

bool hasColumn(uint8_t type, uint8_t columns, unsigned column) {
  if (column > columns) return false;
  // Database types 1 and 2 (country, country and ISP) have no region or city.
  if (column != kCountryColumn && type < 3) return false;
  return true;
}

}  // namespace

bool LooksLikeIp2Location(std::span<const uint8_t> head) {
  // No magic number: a database type and a column count of the published editions (DB1 to
  // DB26, at most 25 columns). Text files, archives and other formats start with bytes outside
  // these ranges.
  if (head.size() < 2) return false;
  const uint8_t type = head[0], columns = head[1];
  return type >= 1 && type <= 31 && columns >= 2 && columns <= 31;
}

Ip2LocationLocator::Ip2LocationLocator(std::vector<uint8_t> data, std::unique_ptr<Header> header)
    : data_(std::move(data)), header_(std::move(header)) {}

Ip2LocationLocator::~Ip2LocationLocator() = default;

Result<std::unique_ptr<Locator>> Ip2LocationLocator::Open(const std::string& path) {
  auto data = readFile(path);
  if (!data) return std::unexpected(data.error());
  const auto damaged = [&](std::string_view why) {
    return Fail("damaged IP2Location file '" + path + "': " + std::string(why));
  };
  if (data->size() < kHeaderSize) return damaged("too short for its header");

  Bytes bytes(*data);
  auto header = std::make_unique<Header>();
  header->type = (*data)[0];
  header->columns = (*data)[1];
  const uint8_t year = (*data)[2];
  const uint8_t productCode = (*data)[29];
  header->v4Count = *bytes.u32(5);
  header->v4Base = *bytes.u32(9);
  header->v6Count = *bytes.u32(13);
  header->v6Base = *bytes.u32(17);
  header->v4Index = *bytes.u32(21);
  header->v6Index = *bytes.u32(25);
  const uint32_t statedSize = *bytes.u32(31);

  // Files from 2021 on name their product; code 1 is IP2Location, others (IP2Proxy...) hold no
  // locations.
  if (year >= 21 && productCode != 1) {
    return Fail("'" + path + "' is an IP2Location file of another product (code " +
                std::to_string(productCode) + "), not a location database");
  }

  const uint64_t size = data->size();
  if (statedSize != 0 && statedSize > size) return damaged("shorter than its header says");
  const uint64_t fields = (header->columns - 1) * uint64_t{4};
  const auto fits = [&](uint64_t position, uint64_t length) {
    return position >= 1 && position - 1 <= size && size - (position - 1) >= length;
  };
  if (header->v4Count > 0) {
    if (!fits(header->v4Base, header->v4Count * (4 + fields))) {
      return damaged("its IPv4 table reaches past its end");
    }
    if (header->v4Index > 0 && !fits(header->v4Index, kIndexEntries * kIndexEntrySize)) {
      return damaged("its IPv4 index reaches past its end");
    }
  }
  if (header->v6Count > 0) {
    if (!fits(header->v6Base, header->v6Count * (16 + fields))) {
      return damaged("its IPv6 table reaches past its end");
    }
    if (header->v6Index > 0 && !fits(header->v6Index, kIndexEntries * kIndexEntrySize)) {
      return damaged("its IPv6 index reaches past its end");
    }
  }
  return std::unique_ptr<Locator>(new Ip2LocationLocator(std::move(*data), std::move(header)));
}

Result<Location> Ip2LocationLocator::Lookup(std::string_view address) const {
  const std::string text(address);
  std::array<uint8_t, 16> raw{};
  uint128 ip = 0;
  bool v4 = false;
  if (text.find('\0') != std::string::npos) return same(kInvalidAddress);
  if (inet_pton(AF_INET, text.c_str(), raw.data()) == 1) {
    v4 = true;
    for (int i = 0; i < 4; ++i) ip = (ip << 8) | raw[i];
  } else if (inet_pton(AF_INET6, text.c_str(), raw.data()) == 1) {
    for (int i = 0; i < 16; ++i) ip = (ip << 8) | raw[i];
    if (auto carried = embeddedIPv4(ip)) {
      v4 = true;
      ip = *carried;
    }
  } else {
    return same(kInvalidAddress);
  }

  const Header& h = *header_;
  const uint64_t fields = (h.columns - 1) * uint64_t{4};
  const Table table =
      v4 ? Table{h.v4Count, uint64_t{h.v4Base} - 1, uint64_t{h.v4Index} - 1, h.v4Index > 0, 4,
                 4 + fields}
         : Table{h.v6Count,  uint64_t{h.v6Base} - 1, uint64_t{h.v6Index} - 1, h.v6Index > 0, 16,
                 16 + fields};
  if (table.count == 0) return same(kUnavailable);
  // The last row starts at the highest address and closes the range below it; the highest
  // address itself belongs to that range.
  const uint128 highest = v4 ? uint128{0xFFFFFFFFu} : ~uint128{0};
  if (ip == highest) ip -= 1;

  Bytes bytes(data_);
  auto row = findRow(bytes, table, ip);
  if (!row) return std::unexpected(row.error());
  if (!*row) return same(kUnavailable);

  const uint64_t rowOffset = table.rows + **row * table.rowSize;
  const auto pointer = [&](unsigned column) {
    return bytes.u32(rowOffset + table.width + (column - 2) * uint64_t{4});
  };
  Location location = same(kUnavailable);
  if (hasColumn(h.type, h.columns, kCountryColumn)) {
    auto at = pointer(kCountryColumn);
    if (!at) return std::unexpected(at.error());
    auto code = bytes.text(*at);
    if (!code) return std::unexpected(code.error());
    auto name = bytes.text(uint64_t{*at} + 3);
    if (!name) return std::unexpected(name.error());
    location.CountryCode = std::move(*code);
    location.Country = std::move(*name);
  }
  for (auto [column, field] :
       {std::pair{kRegionColumn, &location.Region}, std::pair{kCityColumn, &location.City}}) {
    if (!hasColumn(h.type, h.columns, column)) continue;
    auto at = pointer(column);
    if (!at) return std::unexpected(at.error());
    auto value = bytes.text(*at);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  return location;
}

}  // namespace hitloom::geolocation
