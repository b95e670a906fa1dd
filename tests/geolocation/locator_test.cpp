#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "geolocation/geolocation.h"

namespace hitloom::geolocation {

void PrintTo(const Location& l, std::ostream* os) {
  *os << "{" << l.CountryCode << " | " << l.Country << " | " << l.Region << " | " << l.City << "}";
}

namespace {

using uint128 = unsigned __int128;

const std::string kFixtures = std::string(HITLOOM_FIXTURES) + "/ip2location/";
const std::string kIPv4Bin = kFixtures + "ip2location-db3-sample.ipv4.bin";
const std::string kIPv6Bin = kFixtures + "ip2location-db3-sample.ipv6.bin";

#define REQUIRE_FIXTURE(path) \
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "missing fixture " << path

std::vector<char> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string writeTemp(const std::string& name, const std::vector<char>& bytes) {
  const std::string path = testing::TempDir() + "geolocation_" + name + ".bin";
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  return path;
}

void putU32(std::vector<char>& bytes, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::unique_ptr<Locator> mustOpen(const std::string& path) {
  auto locator = Locator::Open(path);
  if (!locator) ADD_FAILURE() << locator.error().message();
  return locator ? std::move(*locator) : nullptr;
}

Location mustLookup(const Locator& locator, const std::string& address) {
  auto got = locator.Lookup(address);
  if (!got) {
    ADD_FAILURE() << address << ": " << got.error().message();
    return {};
  }
  return *got;
}

Location same(std::string_view text) {
  const std::string t(text);
  return {t, t, t, t};
}

std::string ipv4Text(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

std::string ipv6Text(uint128 ip) {
  unsigned char raw[16];
  for (int i = 15; i >= 0; --i, ip >>= 8) raw[i] = static_cast<unsigned char>(ip & 0xFF);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, raw, text, sizeof text);
  return text;
}

uint128 parseDecimal(const std::string& digits) {
  uint128 v = 0;
  for (char c : digits) v = v * 10 + uint128(c - '0');
  return v;
}

// One row of the sample CSV: "from","to","code","country","region","city".
struct CsvRow {
  uint128 from, to;
  Location location;
};

std::vector<CsvRow> readCsv(const std::string& path) {
  std::vector<CsvRow> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    for (size_t i = 0; i < line.size();) {
      const size_t close = line.find('"', i + 1);
      fields.push_back(line.substr(i + 1, close - i - 1));
      i = close + 2;  // past the quote and the comma
    }
    if (fields.size() != 6) continue;
    rows.push_back({parseDecimal(fields[0]),
                    parseDecimal(fields[1]),
                    {fields[2], fields[3], fields[4], fields[5]}});
  }
  return rows;
}

// The sample files hold real data only for part of the address space: IPv4 addresses below
// 8.0.0.0 (both files) and the IPv6 block 2a04::/16; everything else answers an explanation.
constexpr uint128 kSampleIPv4End = uint128{8} << 24;
constexpr uint128 kMappedStart = uint128{0xFFFF} << 32;

TEST(Locator, IPv4FileMatchesItsGroundTruth) {
  REQUIRE_FIXTURE(kIPv4Bin);
  auto locator = mustOpen(kIPv4Bin);
  ASSERT_TRUE(locator);
  int checked = 0;
  for (const CsvRow& row : readCsv(kFixtures + "ip2location-db3-sample.ipv4.csv")) {
    if (row.to >= kSampleIPv4End) continue;
    for (uint128 ip : {row.from, row.to, row.from + (row.to - row.from) / 2}) {
      const std::string address = ipv4Text(static_cast<uint32_t>(ip));
      EXPECT_EQ(mustLookup(*locator, address), row.location) << address;
      ++checked;
    }
  }
  EXPECT_GT(checked, 300);  // the filter above must not have dropped the ground truth
}

TEST(Locator, IPv6FileMatchesItsGroundTruth) {
  REQUIRE_FIXTURE(kIPv6Bin);
  auto locator = mustOpen(kIPv6Bin);
  ASSERT_TRUE(locator);
  int checkedV4 = 0, checkedV6 = 0;
  for (const CsvRow& row : readCsv(kFixtures + "ip2location-db3-sample.ipv6.csv")) {
    const bool mapped = row.from >= kMappedStart && row.to < kMappedStart + kSampleIPv4End;
    // Where the CSV has no country ("-"), the IPv6 sample's long name is an explanation.
    const bool sampleV6 =
        (row.from >> 112) == 0x2a04 && (row.to >> 112) == 0x2a04 && row.location.CountryCode != "-";
    for (uint128 ip : {row.from, row.to, row.from + (row.to - row.from) / 2}) {
      if (mapped) {
        const std::string v4 = ipv4Text(static_cast<uint32_t>(ip - kMappedStart));
        EXPECT_EQ(mustLookup(*locator, v4), row.location) << v4;
        EXPECT_EQ(mustLookup(*locator, "::ffff:" + v4), row.location) << "::ffff:" << v4;
        ++checkedV4;
      } else if (sampleV6) {
        EXPECT_EQ(mustLookup(*locator, ipv6Text(ip)), row.location) << ipv6Text(ip);
        ++checkedV6;
      }
    }
  }
  EXPECT_GT(checkedV4, 300);
  EXPECT_GT(checkedV6, 20);
}

TEST(Locator, AddressForms) {
  REQUIRE_FIXTURE(kIPv4Bin);
  REQUIRE_FIXTURE(kIPv6Bin);
  auto v4File = mustOpen(kIPv4Bin);
  auto v6File = mustOpen(kIPv6Bin);
  ASSERT_TRUE(v4File && v6File);
  const Location bangkok{"TH", "Thailand", "Krung Thep Maha Nakhon", "Bangkok"};

  // 1.20.217.0 written as IPv4, IPv4-mapped, 6to4 and Teredo (client bits inverted).
  for (const char* address :
       {"1.20.217.0", "::ffff:1.20.217.0", "::FFFF:0114:d900",
        "2002:0114:d900::", "2002:114:d9ff:1234::1", "2001:0:4136:e378:8000:63bf:feeb:26ff"}) {
    EXPECT_EQ(mustLookup(*v4File, address), bangkok) << address;
    EXPECT_EQ(mustLookup(*v6File, address), bangkok) << address;
  }

  // The highest address belongs to the last range, not to the closing row.
  EXPECT_EQ(mustLookup(*v4File, "255.255.255.255"), mustLookup(*v4File, "200.1.2.3"));
  EXPECT_EQ(mustLookup(*v6File, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
            mustLookup(*v6File, "2a05::1"));
  EXPECT_EQ(mustLookup(*v4File, "0.0.0.0"), same("-"));

  // An IPv4 file has no IPv6 ranges.
  EXPECT_EQ(mustLookup(*v4File, "2a04::1"), same(kUnavailable));

  for (const std::string& address : std::vector<std::string>{
           "", "example.com", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", " 1.2.3.4", "1.2.3.4 ",
           "::g", "fe80::1%eth0", "[::1]", std::string("1.2.3.4\0", 8)}) {
    EXPECT_EQ(mustLookup(*v4File, address), same(kInvalidAddress)) << address;
    EXPECT_EQ(mustLookup(*v6File, address), same(kInvalidAddress)) << address;
  }
}

// What is no database of either format fails to open, and the message names the file and says
// what it is instead.
TEST(Locator, FilesOfNoKnownFormatFailToOpen) {
  REQUIRE_FIXTURE(kIPv4Bin);
  const std::vector<char> original = readAll(kIPv4Bin);

  std::vector<char> zip = original;
  zip[0] = 'P';
  zip[1] = 'K';
  zip[2] = 3;
  zip[3] = 4;
  std::vector<char> otherProduct = original;
  otherProduct[2] = 23;  // year 2023
  otherProduct[29] = 2;  // product code of another product
  std::vector<char> noColumns = original;
  noColumns[1] = 0;
  std::vector<char> gzip = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
  const std::string csv = "\"16777216\",\"16777471\",\"US\",\"United States of America\"\n";
  const std::vector<char> text(csv.begin(), csv.end());

  for (const auto& [name, bytes, cause] :
       {std::tuple{"zip", zip, "zip archive"}, std::tuple{"product", otherProduct, "product"},
        std::tuple{"columns", noColumns, "neither"}, std::tuple{"gzip", gzip, "gzip"},
        std::tuple{"csv", text, "text"}, std::tuple{"empty", std::vector<char>{}, "empty"}}) {
    const std::string path = writeTemp(name, bytes);
    auto locator = Locator::Open(path);
    ASSERT_FALSE(locator) << name;
    EXPECT_NE(locator.error().message().find(path), std::string::npos)
        << name << ": " << locator.error().message();
    EXPECT_NE(locator.error().message().find(cause), std::string::npos)
        << name << ": " << locator.error().message();
  }
}

TEST(Locator, FieldsTheFileLacksAreUnavailable) {
  REQUIRE_FIXTURE(kIPv4Bin);
  const std::vector<char> original = readAll(kIPv4Bin);
  std::vector<char> countryOnly = original;
  countryOnly[0] = 1;  // database type 1: country alone
  std::vector<char> twoColumns = original;
  twoColumns[1] = 2;  // address and country; the rows shrink, so only check what is answered

  auto locator = mustOpen(writeTemp("type1", countryOnly));
  ASSERT_TRUE(locator);
  const Location want{"TH", "Thailand", std::string(kUnavailable), std::string(kUnavailable)};
  EXPECT_EQ(mustLookup(*locator, "1.20.215.0"), want);

  locator = mustOpen(writeTemp("columns2", twoColumns));
  ASSERT_TRUE(locator);
  auto got = locator->Lookup("1.20.215.0");
  if (got) {
    EXPECT_EQ(got->Region, kUnavailable);
    EXPECT_EQ(got->City, kUnavailable);
  }
}

TEST(Locator, UnreadableOrDamagedLayoutFailsToOpen) {
  REQUIRE_FIXTURE(kIPv4Bin);
  const std::vector<char> original = readAll(kIPv4Bin);

  auto missing = Locator::Open(testing::TempDir() + "no-such-file.bin");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no-such-file.bin"), std::string::npos);
  EXPECT_FALSE(Locator::Open(testing::TempDir()));  // a directory

  // Cut anywhere: the header's own size, or the tables, give it away.
  for (size_t length : {size_t{0}, size_t{10}, size_t{63}, size_t{64}, size_t{70000},
                        original.size() / 2, original.size() - 1}) {
    std::vector<char> cut(original.begin(), original.begin() + length);
    auto locator = Locator::Open(writeTemp("cut", cut));
    EXPECT_FALSE(locator) << "cut at " << length;
  }

  std::vector<char> hugeCount = original;
  putU32(hugeCount, 5, 0xFFFFFFFF);
  EXPECT_FALSE(Locator::Open(writeTemp("count", hugeCount)));
  std::vector<char> farIndex = original;
  putU32(farIndex, 21, static_cast<uint32_t>(original.size()));
  EXPECT_FALSE(Locator::Open(writeTemp("index", farIndex)));
  std::vector<char> zeroBase = original;
  putU32(zeroBase, 9, 0);
  EXPECT_FALSE(Locator::Open(writeTemp("base", zeroBase)));
}

// Addresses spread over the sample's data and beyond it.
std::vector<std::string> probeAddresses() {
  std::vector<std::string> addresses;
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) addresses.push_back(ipv4Text(random() % (8u << 24)));
  for (int i = 0; i < 20; ++i) addresses.push_back(ipv4Text(random()));
  for (int i = 0; i < 50; ++i) addresses.push_back(ipv6Text((uint128{0x2a04} << 112) | random()));
  addresses.push_back("255.255.255.255");
  addresses.push_back("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  return addresses;
}

// Damage past the header may go unnoticed at opening; then every lookup answers what the intact
// file answers or fails, and never reads outside the file (the sanitizers watch).
TEST(Locator, DamagedContentsGiveErrorsNotGarbage) {
  REQUIRE_FIXTURE(kIPv6Bin);
  const std::vector<char> original = readAll(kIPv6Bin);
  auto intact = mustOpen(kIPv6Bin);
  ASSERT_TRUE(intact);
  const std::vector<std::string> addresses = probeAddresses();

  // Without its size field a cut file opens while its tables fit, but strings are gone: cut
  // inside the city of 1.20.217.0, at the end of the file, and just after the tables.
  const std::string bangkok =
      "\x07"
      "Bangkok";
  const size_t inCity =
      std::search(original.begin(), original.end(), bangkok.begin(), bangkok.end()) -
      original.begin() + 4;
  ASSERT_LT(inCity, original.size());
  const size_t stringsStart = 3645132;  // the first string of the IPv6 sample
  for (size_t length : {inCity, original.size() - 1, stringsStart + 100}) {
    std::vector<char> cut(original.begin(), original.begin() + length);
    putU32(cut, 31, 0);
    auto locator = mustOpen(writeTemp("cut_strings", cut));
    ASSERT_TRUE(locator);
    if (length == inCity) {
      EXPECT_FALSE(locator->Lookup("1.20.217.0"));
    }
    int failed = 0;
    for (const std::string& address : addresses) {
      auto got = locator->Lookup(address);
      if (got) {
        EXPECT_EQ(*got, mustLookup(*intact, address)) << address;
      } else {
        ++failed;
      }
    }
    if (length != original.size() - 1) {
      EXPECT_GT(failed, 0) << "cut at " << length;
    }
  }

  // An index entry that names rows past the table.
  std::vector<char> badIndex = original;
  const uint32_t v4Index = 65;
  putU32(badIndex, v4Index - 1 + 0x0114 * 8 + 4, 0x7FFFFFFF);
  auto locator = mustOpen(writeTemp("bad_index", badIndex));
  ASSERT_TRUE(locator);
  EXPECT_FALSE(locator->Lookup("1.20.215.0"));

  // Random bytes anywhere after the header.
  std::mt19937 random(42);
  for (int round = 0; round < 25; ++round) {
    std::vector<char> damaged = original;
    for (int i = 0; i < 200; ++i) {
      damaged[64 + random() % (damaged.size() - 64)] = static_cast<char>(random());
    }
    auto opened = Locator::Open(writeTemp("random", damaged));
    if (!opened) continue;
    for (const std::string& address : addresses) (void)(*opened)->Lookup(address);
  }
}

}  // namespace
}  // namespace hitloom::geolocation
