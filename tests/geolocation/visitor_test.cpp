/*
 * Runs GeolocateVisitor against a real database and a real location file, then reads the visitors
 * table directly to see what it stored. SetUp builds a chain: the database, a connection to it,
 * the locator, and a user agent that visitor() needs to make rows. Each test makes a visitor,
 * passes the row to GeolocateVisitor with its address, and compares the four columns that stored()
 * reads. The cases cover a new visitor, a host name, a visitor already known, no locator and a
 * failing lookup.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "geolocation/geolocation.h"
#include "test_databases.h"

namespace hitloom::geolocation {
namespace {

using testing::AvailableEngines;
using testing::TestDatabase;

// SetUp skips the test when this file is absent, so a checkout without the fixture reports skips
// and no failures.
const std::string kIPv4Bin =
    std::string(HITLOOM_FIXTURES) + "/ip2location/ip2location-db3-sample.ipv4.bin";

// Callback that FindOrMakeUserAgent takes; an empty record will do, as no test looks at the
// agent's fields.
database::UserAgent browser(std::string_view) { return {}; }

// The import's per-visitor step on every engine the test script started.
class GeolocateVisitorTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kIPv4Bin)) GTEST_SKIP() << "missing fixture " << kIPv4Bin;
    store_ = std::make_unique<TestDatabase>(GetParam());
    auto opened = database::Database::New(store_->url());
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    auto locator = Locator::Open(kIPv4Bin);
    ASSERT_TRUE(locator) << locator.error().message();
    locator_ = std::move(*locator);
    userAgent_ = db_->FindOrMakeUserAgent("Mozilla/5.0 (X11; Linux x86_64)", browser)->id;
  }

  // Reports a failure with EXPECT, since ASSERT cannot be used in a function that returns a value,
  // and then hands back a default row.
  database::FoundRow visitor(const std::string& address) {
    auto found = db_->FindOrMakeVisitor(address, userAgent_, 0, TimePoint{});
    EXPECT_TRUE(found) << found.error().message();
    return found.value_or(database::FoundRow{});
  }

  // Country, code, region and city as stored.
  std::vector<std::string> stored(int64_t id) {
    std::vector<std::string> fields;
    for (const char* column : {"country", "country_code", "region", "city"}) {
      auto values = store_->Column(std::string("SELECT ") + column +
                                   " FROM visitors WHERE id = " + std::to_string(id));
      // The marker keeps a missing visitor apart from one whose column is empty.
      fields.push_back(values.empty() ? "<no row>" : values[0]);
    }
    return fields;
  }

  // Declared before db_, so it is destroyed after the connection to it.
  std::unique_ptr<TestDatabase> store_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<Locator> locator_;
  int64_t userAgent_ = 0;
};

TEST_P(GeolocateVisitorTest, StoresTheLocationOfNewVisitors) {
  const auto us = visitor("4.0.144.94");
  ASSERT_TRUE(us.bnew);
  ASSERT_TRUE(GeolocateVisitor(*db_, locator_.get(), us, "4.0.144.94"));
  EXPECT_EQ(stored(us.id),
            (std::vector<std::string>{"United States", "US", "Louisiana", "Monroe"}));

  // A host name is no failure: the call succeeds and all four columns get the marker.
  const auto host = visitor("crawler.example.com");
  ASSERT_TRUE(GeolocateVisitor(*db_, locator_.get(), host, "crawler.example.com"));
  const std::string invalid(kInvalidAddress);
  EXPECT_EQ(stored(host.id), (std::vector<std::string>{invalid, invalid, invalid, invalid}));
}

TEST_P(GeolocateVisitorTest, LeavesKnownVisitorsAndRunsWithoutFileAlone) {
  // This row is made but never located, so empty columns afterwards prove that the call for the
  // found row looked nothing up.
  const auto first = visitor("4.0.144.94");
  const auto again = visitor("4.0.144.94");  // found, not made
  ASSERT_EQ(again.id, first.id);
  ASSERT_FALSE(again.bnew);
  EXPECT_TRUE(GeolocateVisitor(*db_, locator_.get(), again, "4.0.144.94"));
  EXPECT_EQ(stored(first.id), (std::vector<std::string>{"", "", "", ""}));

  const auto other = visitor("2.24.140.0");
  EXPECT_TRUE(GeolocateVisitor(*db_, nullptr, other, "2.24.140.0"));
  EXPECT_EQ(stored(other.id), (std::vector<std::string>{"", "", "", ""}));
}

TEST_P(GeolocateVisitorTest, FailedLookupStoresNothing) {
  // Cut inside the strings, with the size field cleared, so the file opens but lookups fail.
  std::ifstream in(kIPv4Bin, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  bytes.resize(bytes.size() - bytes.size() / 20);
  for (int i = 31; i < 35; ++i) bytes[i] = 0;
  const std::string path = ::testing::TempDir() + "geolocation_visitor_cut.bin";
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  auto damaged = Locator::Open(path);
  ASSERT_TRUE(damaged) << damaged.error().message();

  const auto v = visitor("4.0.144.94");
  // Shows that the lookup itself fails, so the false result below is not blamed on the database.
  ASSERT_FALSE((*damaged)->Lookup("4.0.144.94"));
  EXPECT_FALSE(GeolocateVisitor(*db_, damaged->get(), v, "4.0.144.94"));
  EXPECT_EQ(stored(v.id), (std::vector<std::string>{"", "", "", ""}));
}

// The engine name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(Engines, GeolocateVisitorTest, ::testing::ValuesIn(AvailableEngines()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace hitloom::geolocation
