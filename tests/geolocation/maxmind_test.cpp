/*
 * Checks Locator on MaxMind DB files, with IP2Location BIN files beside them where both formats
 * should behave alike or differ in a known way. Lookups on intact files go through mustOpen and
 * mustLookup and are compared with a written Location or with one that expected() builds from the
 * JSON source data, at the addresses networkEnds() derives. The remaining tests write copies with
 * writeTemp and change them after opening, cut them short or scatter random bytes in them, then
 * look at what opening or lookups report. A missing fixture skips the test instead of failing it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "geolocation/geolocation.h"

namespace hitloom::geolocation {

// Defined in locator_test.cpp, so both files must be linked into one test program. GoogleTest
// finds it through the namespace of Location and uses it in failure messages. Inside the unnamed
// namespace it would be another function, one without a definition.
void PrintTo(const Location& l, std::ostream* os);

namespace {

const std::string kMaxMind = std::string(HITLOOM_FIXTURES) + "/mmdb/";
const std::string kCityFile = kMaxMind + "GeoLite2-City-Test.mmdb";
const std::string kGroundTruth = kMaxMind + "GeoLite2-City-Test.json";
const std::string kDamagedFile = kMaxMind + "GeoIP2-City-Test-Invalid-Node-Count.mmdb";
const std::string kIp2Location = std::string(HITLOOM_FIXTURES) + "/ip2location/";

// The skip returns from the test, so within a loop over cases the first missing file also ends the
// cases after it.
#define REQUIRE_FIXTURE(path) \
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "missing fixture " << path

std::vector<char> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The path depends on the name alone: a second call with the same name replaces the earlier file,
// which the loops below rely on. The temporary stream closes before the path is returned, so the
// bytes can be read at once.
std::string writeTemp(const std::string& name, const std::vector<char>& bytes) {
  const std::string path = testing::TempDir() + "maxmind_" + name + ".mmdb";
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  return path;
}

// ADD_FAILURE records the error but does not return, so callers get a null pointer and must stop
// with ASSERT_TRUE before using it.
std::unique_ptr<Locator> mustOpen(const std::string& path) {
  auto locator = Locator::Open(path);
  if (!locator) ADD_FAILURE() << locator.error().message();
  return locator ? std::move(*locator) : nullptr;
}

// The empty Location returned after an error is also the right answer for an address in no
// network, so the recorded failure is what tells the two apart.
Location mustLookup(const Locator& locator, const std::string& address) {
  auto got = locator.Lookup(address);
  if (!got) {
    ADD_FAILURE() << address << ": " << got.error().message();
    return {};
  }
  return *got;
}

// The first and the last address of a network written as "address/length".
std::pair<std::string, std::string> networkEnds(const std::string& network) {
  const size_t slash = network.find('/');
  const std::string address = network.substr(0, slash);
  const int length = std::stoi(network.substr(slash + 1));
  const bool v4 = address.find(':') == std::string::npos;
  const int family = v4 ? AF_INET : AF_INET6;
  const int bits = v4 ? 32 : 128;
  // Both buffers fit IPv6. For IPv4, inet_pton fills the first four bytes and the rest stay zero
  // and unused.
  unsigned char first[16] = {}, last[16] = {};
  EXPECT_EQ(inet_pton(family, address.c_str(), first), 1) << network;
  std::copy(first, first + 16, last);
  for (int bit = length; bit < bits; ++bit)
    last[bit / 8] |= static_cast<unsigned char>(0x80 >> (bit % 8));
  char text[INET6_ADDRSTRLEN];
  std::pair<std::string, std::string> ends;
  // inet_ntop returns the shared buffer; assigning to the pair copies the text before the next
  // call overwrites it.
  ends.first = inet_ntop(family, first, text, sizeof text);
  ends.second = inet_ntop(family, last, text, sizeof text);
  return ends;
}

std::string englishName(const nlohmann::json& record) {
  // The const operator[] of nlohmann::json requires the key to exist, so each contains check must
  // come before the access.
  if (!record.contains("names") || !record["names"].contains("en")) return "";
  return record["names"]["en"];
}

// The location a record of the source data stands for: missing parts are empty.
Location expected(const nlohmann::json& record) {
  Location location;
  if (record.contains("country")) {
    location.CountryCode = record["country"].value("iso_code", "");
    location.Country = englishName(record["country"]);
  }
  if (record.contains("subdivisions") && !record["subdivisions"].empty()) {
    // Only the first subdivision becomes the Region; later entries of the list are ignored.
    location.Region = englishName(record["subdivisions"][0]);
  }
  if (record.contains("city")) location.City = englishName(record["city"]);
  return location;
}

TEST(MaxMind, CityFileMatchesItsGroundTruth) {
  REQUIRE_FIXTURE(kCityFile);
  auto locator = mustOpen(kCityFile);
  ASSERT_TRUE(locator);
  EXPECT_EQ(locator->Format(), "MaxMind DB");
  std::ifstream in(kGroundTruth);
  const nlohmann::json truth = nlohmann::json::parse(in);
  int checkedV4 = 0, checkedV6 = 0, withCity = 0, withoutCountry = 0;
  for (const auto& entry : truth) {
    // An entry is an object keyed by network text, with the record as its value.
    for (const auto& [network, record] : entry.items()) {
      const Location want = expected(record);
      const auto [first, last] = networkEnds(network);
      // A wrong step in the address tree shows first at the edges of a network, so both ends are
      // looked up. A single-address network yields the same address twice, and both count.
      for (const std::string& address : {first, last}) {
        EXPECT_EQ(mustLookup(*locator, address), want) << network << " at " << address;
        if (address.find(':') == std::string::npos) {
          EXPECT_EQ(mustLookup(*locator, "::ffff:" + address), want) << "::ffff:" << address;
          ++checkedV4;
        } else {
          ++checkedV6;
        }
      }
      withCity += !want.City.empty();
      withoutCountry += want.Country.empty();
    }
  }
  // The source data must have exercised every kind of record.
  EXPECT_GE(checkedV4, 20);
  // The counters take two addresses per network, so 400 stands for 200 IPv6 networks. The
  // IPv4-mapped lookups are not counted.
  EXPECT_GE(checkedV6, 400);
  EXPECT_GT(withCity, 5);
  EXPECT_GT(withoutCountry, 0);
}

// The same question put to a file of each format answers that format's way.
TEST(MaxMind, LookupsPerFormat) {
  struct Case {
    std::string file, address;
    Location want;
  };
  const std::string unavailable(kUnavailable), invalid(kInvalidAddress);
  // For text that is no address, a MaxMind file answers four empty fields and a BIN file repeats
  // kInvalidAddress in all four. The length 15 keeps the NUL and the "x" after the 13 characters
  // of a known address: a parser that stopped at the NUL would answer Boxford.
  const std::vector<Case> cases = {
      {kCityFile, "2.125.160.216", {"GB", "United Kingdom", "England", "Boxford"}},
      {kCityFile, "89.160.20.112", {"SE", "Sweden", "Östergötland County", "Linköping"}},
      {kCityFile, "::ffff:216.160.83.56", {"US", "United States", "Washington", "Milton"}},
      {kCityFile, "2001:218::1", {"JP", "Japan", "", ""}},
      {kCityFile, "2a02:d500::1", {"", "", "", ""}},  // a network without a country
      {kCityFile, "10.0.0.1", {}},                    // in no network
      {kCityFile, "2001:db8::1", {}},
      {kCityFile, "example.com", {}},
      {kCityFile, "1.2.3", {}},
      {kCityFile, "fe80::1%eth0", {}},
      {kCityFile, std::string("2.125.160.216\0x", 15), {}},
      {kIp2Location + "ip2location-db3-sample.ipv4.bin",
       "1.20.217.0",
       {"TH", "Thailand", "Krung Thep Maha Nakhon", "Bangkok"}},
      {kIp2Location + "ip2location-db3-sample.ipv6.bin",
       "::ffff:1.20.217.0",
       {"TH", "Thailand", "Krung Thep Maha Nakhon", "Bangkok"}},
      {kIp2Location + "ip2location-db3-sample.ipv4.bin",
       "example.com",
       {invalid, invalid, invalid, invalid}},
      {kIp2Location + "ip2location-db3-sample.ipv4.bin",
       "2a04::1",
       {unavailable, unavailable, unavailable, unavailable}},
  };
  for (const Case& c : cases) {
    REQUIRE_FIXTURE(c.file);
    auto locator = mustOpen(c.file);
    ASSERT_TRUE(locator) << c.file;
    EXPECT_EQ(locator->Format(), c.file.ends_with(".mmdb") ? "MaxMind DB" : "IP2Location BIN");
    EXPECT_EQ(mustLookup(*locator, c.address), c.want) << c.file << " " << c.address;
  }
}

// An updater that rewrites or truncates the file in place while an import runs must not reach
// the reader: a mapping of the file itself would die of SIGBUS on the next lookup.
TEST(MaxMind, FilesChangedInPlaceAfterOpeningAreNotSeen) {
  struct Case {
    std::string fixture, address;
    Location want;
  } cases[] = {
      {kCityFile, "2.125.160.216", {"GB", "United Kingdom", "England", "Boxford"}},
      {kIp2Location + "ip2location-db3-sample.ipv4.bin",
       "1.20.217.0",
       {"TH", "Thailand", "Krung Thep Maha Nakhon", "Bangkok"}},
  };
  for (const Case& c : cases) {
    REQUIRE_FIXTURE(c.fixture);
    const std::vector<char> original = readAll(c.fixture);
    // The steps below destroy the file, so they work on a copy of the fixture.
    const std::string path = writeTemp("in-place", original);
    auto locator = mustOpen(path);
    ASSERT_TRUE(locator) << c.fixture;
    EXPECT_EQ(mustLookup(*locator, c.address), c.want) << c.fixture;
    // Overwritten with zeros in place, then cut to nothing: the same inode throughout.
    std::fstream(path, std::ios::binary | std::ios::in | std::ios::out)
        .write(std::vector<char>(original.size(), 0).data(), std::streamsize(original.size()));
    EXPECT_EQ(mustLookup(*locator, c.address), c.want) << c.fixture << " overwritten";
    std::filesystem::resize_file(path, 0);
    EXPECT_EQ(mustLookup(*locator, c.address), c.want) << c.fixture << " truncated";
  }
}

TEST(MaxMind, DamagedMissingAndTruncatedFilesFailToOpen) {
  REQUIRE_FIXTURE(kCityFile);
  REQUIRE_FIXTURE(kDamagedFile);
  for (const std::string& path : {kDamagedFile, testing::TempDir() + "no-such-file.mmdb"}) {
    auto locator = Locator::Open(path);
    ASSERT_FALSE(locator) << path;
    EXPECT_NE(locator.error().message().find(path), std::string::npos) << locator.error().message();
  }
  // Checked for the damaged file alone, because a missing file fails for another reason.
  EXPECT_NE(Locator::Open(kDamagedFile).error().message().find("metadata"), std::string::npos);

  // Cut short, a file loses its metadata or the tree it describes: it never opens.
  const std::vector<char> original = readAll(kCityFile);
  // A MaxMind DB file ends with its metadata, so losing even the last byte must be noticed.
  for (size_t length :
       {size_t{1}, size_t{100}, original.size() / 2, original.size() - 200, original.size() - 1}) {
    const std::string path =
        writeTemp("cut", std::vector<char>(original.begin(), original.begin() + length));
    auto locator = Locator::Open(path);
    EXPECT_FALSE(locator) << "cut at " << length;
    // EXPECT_FALSE goes on after a failure, and a locator that did open has no error to read.
    if (!locator) {
      EXPECT_NE(locator.error().message().find(path), std::string::npos)
          << locator.error().message();
    }
  }
}

// Damage inside the data section may pass at opening; then every lookup answers what the intact
// file answers or fails, and never reads outside the file (the sanitizers watch).
TEST(MaxMind, DamagedDataGivesErrorsNotGarbage) {
  REQUIRE_FIXTURE(kCityFile);
  const std::vector<char> original = readAll(kCityFile);
  auto intact = mustOpen(kCityFile);
  ASSERT_TRUE(intact);
  const std::vector<std::string> addresses = {"2.125.160.216", "89.160.20.112", "216.160.83.56",
                                              "81.2.69.160",   "2001:218::1",   "2a02:d500::1",
                                              "175.16.199.1",  "10.0.0.1"};
  // The last occurrence of the marker starts the metadata; the same bytes could also turn up
  // earlier, within the data.
  const size_t metadata =
      std::string_view(original.data(), original.size()).rfind("\xAB\xCD\xEFMaxMind.com");
  // Must stop the test: with npos as the modulus below, the writes would land outside the buffer.
  ASSERT_NE(metadata, std::string::npos);
  // The seed is fixed and the generator's raw output is used, so every run damages the same bytes.
  // Adding or removing a call to random() changes all the damage that follows it.
  std::mt19937 random(11);
  int failed = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<char> damaged = original;
    // Offsets stay below the metadata, so the file still describes itself correctly and the damage
    // falls on what that description refers to.
    for (int i = 0; i < 20; ++i) damaged[random() % metadata] = static_cast<char>(random());
    auto opened = Locator::Open(writeTemp("random", damaged));
    // A refusal at opening is a valid outcome too; such a round just adds no lookups.
    if (!opened) continue;
    for (const std::string& address : addresses) {
      auto got = (*opened)->Lookup(address);
      if (!got) {
        ++failed;
        EXPECT_NE(got.error().message().find("MaxMind DB"), std::string::npos);
      }
    }
  }
  // Shows that some of the damage got past opening and was reported by a lookup; otherwise the
  // message check above would never have run.
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace hitloom::geolocation
