#include "database/traffic.h"

#include <gtest/gtest.h>

#include "database/database.h"
#include "database/retention.h"
#include "test_databases.h"

namespace hitloom::database {
namespace {

using namespace std::chrono;
using testing::AvailableEngines;
using testing::TestDatabase;

const TimePoint kDay = TimePoint(sys_days(year(2024) / 3 / 1));
// The bucket of kDay plus `minutes`.
int64_t bucketAt(int minutes) { return BucketOf(kDay + std::chrono::minutes(minutes)); }

TEST(Buckets, AreQuarterHoursOnEitherSideOfTheEpoch) {
  EXPECT_EQ(BucketOf(TimePoint(seconds(0))), 0);
  EXPECT_EQ(BucketOf(TimePoint(seconds(899))), 0);
  EXPECT_EQ(BucketOf(TimePoint(seconds(900))), 1);
  EXPECT_EQ(BucketOf(TimePoint(seconds(-1))), -1);
  EXPECT_EQ(BucketOf(TimePoint(seconds(-900))), -1);
  EXPECT_EQ(BucketOf(TimePoint(seconds(-901))), -2);
  EXPECT_EQ(BucketOf(TimePoint(milliseconds(-1))), -1);
  for (int64_t b : {-3, 0, 1, 1900000}) EXPECT_EQ(BucketOf(BucketStart(b)), b);
  // A day that starts on the half hour (UTC+05:30) starts a bucket.
  const TimePoint indiaMidnight = kDay - hours(5) - minutes(30);
  EXPECT_EQ(BucketStart(BucketOf(indiaMidnight)), indiaMidnight);
}

TEST(CountedMethod, KeepsKnownMethodsAndFoldsTheRest) {
  EXPECT_EQ(CountedMethod("GET"), "GET");
  EXPECT_EQ(CountedMethod("PROPFIND"), "PROPFIND");
  EXPECT_EQ(CountedMethod("get"), kOtherKey);
  EXPECT_EQ(CountedMethod("XYZ"), kOtherKey);
  EXPECT_EQ(CountedMethod(""), kOtherKey);
}

class Counts : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(GetParam());
    auto opened = Database::New(db_->url());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    handle_ = std::move(*opened);
    property_ = handle_->AddProperty("site")->ID;
    other_ = handle_->AddProperty("other")->ID;
  }
  Database& db() { return *handle_; }
  CountRange day(int64_t property) { return CountRange{property, kDay, kDay + hours(24)}; }

  void add(std::vector<TrafficCount> traffic, std::vector<KeyedCount> keyed) {
    auto tx = db().BeginTransaction();
    ASSERT_TRUE(tx.has_value());
    auto a = tx->AddTrafficCounts(traffic);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    auto b = tx->AddKeyedCounts(keyed);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    ASSERT_TRUE(tx->Commit().has_value());
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Database> handle_;
  int64_t property_ = 0, other_ = 0;
};

TEST_P(Counts, WritesAddToTheRowsOfTheirKeysAndReadsTakeTheBucketsOfTheRange) {
  const TrafficCount page{property_, bucketAt(0), TrafficKind::kBrowserPage, 200, "GET", 3, 300};
  const TrafficCount head{property_, bucketAt(0), TrafficKind::kBrowserPage, 200, "HEAD", 1, 0};
  const TrafficCount crawler{property_, bucketAt(20), TrafficKind::kCrawler, 404, "GET", 2, 10};
  const TrafficCount odd{property_, bucketAt(20), TrafficKind::kOtherTool, 0, "BREW", 1, 5};
  const TrafficCount before{property_, bucketAt(-1), TrafficKind::kBrowserPage, 200, "GET", 9, 9};
  const TrafficCount otherSite{other_, bucketAt(0), TrafficKind::kBrowserPage, 200, "GET", 7, 7};
  add({page, head, crawler, odd, before, otherSite}, {});
  add({page, crawler}, {});  // a second write of the same keys

  auto read = db().TrafficCounts(day(property_));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  TrafficCount page2 = page, crawler2 = crawler, odd2 = odd;
  page2.Hits = 6, page2.Bytes = 600, crawler2.Hits = 4, crawler2.Bytes = 20;
  odd2.Method = std::string(kOtherKey);
  EXPECT_EQ(*read, (std::vector<TrafficCount>{page2, head, crawler2, odd2}));

  // A range that starts inside a bucket leaves that bucket to the range before.
  auto later = db().TrafficCounts(CountRange{property_, kDay + minutes(1), kDay + hours(1)});
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, (std::vector<TrafficCount>{crawler2, odd2}));

  // Every property's browser page views at once: statuses and methods summed, other kinds and
  // buckets outside the range left out.
  const std::vector<TimePoint> day = {kDay, kDay + hours(24)};
  auto views = db().BrowserPageViews(std::vector<int64_t>{property_, other_}, day);
  ASSERT_TRUE(views.has_value()) << views.error().message();
  EXPECT_EQ(*views, (std::vector<TrafficCount>{
                        {property_, bucketAt(0), TrafficKind::kBrowserPage, 0, "", 7, 600},
                        {other_, bucketAt(0), TrafficKind::kBrowserPage, 0, "", 7, 7}}));
  auto one = db().BrowserPageViews(std::vector<int64_t>{other_}, day);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(
      *one,
      (std::vector<TrafficCount>{{other_, bucketAt(0), TrafficKind::kBrowserPage, 0, "", 7, 7}}));
}

// Lines that store no entry (a crawler, a 404) change what a cached build of their month shows,
// so their counts move the month's mark as entries do.
TEST_P(Counts, CountsMoveTheMarksOfTheirMonths) {
  auto marks = [&] { return db().MonthMarks(property_, 202402, 202403).value(); };
  const TrafficCount crawler{property_, bucketAt(30), TrafficKind::kCrawler, 404, "GET", 1, 10};
  add({crawler}, {});
  const std::vector<MonthMark> first = marks();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Month, 202403);
  add({crawler}, {});
  const std::vector<MonthMark> second = marks();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_GT(second[0].Appends, first[0].Appends);
  EXPECT_EQ(second[0].Removals, first[0].Removals);
}

TEST_P(Counts, KeyedCountsSumByKeyAndDetailAndKeepTheirTextsExactly) {
  const std::string longPath = "/" + std::string(3000, 'p') + "\xC3\xA9";
  auto keyed = [&](int minutes, std::string key, std::string detail, int64_t hits,
                   int64_t lastSeen) {
    return KeyedCount{
        property_, bucketAt(minutes), Facet::kNotFound, std::move(key), std::move(detail), hits,
        0,         hits / 2,          hits * 10,        lastSeen};
  };
  add({}, {keyed(0, "/gone", "https://site.example/a", 2, 100),
           keyed(0, "/gone", "https://site.example/b", 1, 50), keyed(0, longPath, "", 4, 70),
           keyed(0, "/Gone", "", 1, 10), keyed(30, "/gone", "https://site.example/a", 3, 90),
           KeyedCount{property_, bucketAt(0), Facet::kDownload, "/gone", "", 8, 0, 1, 80, 5}});
  add({}, {keyed(30, "/gone", "https://site.example/a", 1, 200)});

  auto totals = db().KeyedCountTotals(day(property_), Facet::kNotFound);
  ASSERT_TRUE(totals.has_value()) << totals.error().message();
  // Most hits first, each key with its detail once, the latest time seen.
  EXPECT_EQ(
      *totals,
      (std::vector<KeyedCount>{
          {property_, 0, Facet::kNotFound, "/gone", "https://site.example/a", 6, 0, 2, 60, 200},
          {property_, 0, Facet::kNotFound, longPath, "", 4, 0, 2, 40, 70},
          {property_, 0, Facet::kNotFound, "/Gone", "", 1, 0, 0, 10, 10},
          {property_, 0, Facet::kNotFound, "/gone", "https://site.example/b", 1, 0, 0, 10, 50},
      }));

  auto byBucket = db().KeyedCountsByBucket(day(property_), Facet::kNotFound);
  ASSERT_TRUE(byBucket.has_value()) << byBucket.error().message();
  ASSERT_EQ(byBucket->size(), 5u);
  EXPECT_EQ(byBucket->back(), (KeyedCount{property_, bucketAt(30), Facet::kNotFound, "/gone",
                                          "https://site.example/a", 4, 0, 1, 40, 200}));

  auto downloads = db().KeyedCountTotals(day(property_), Facet::kDownload);
  ASSERT_TRUE(downloads.has_value());
  ASSERT_EQ(downloads->size(), 1u);
  EXPECT_EQ((*downloads)[0].Hits, 8);
  EXPECT_EQ(db().KeyedCountTotals(day(other_), Facet::kNotFound)->size(), 0u);
}

TEST_P(Counts, RetentionAndPropertyRemovalDeleteThem) {
  add({{property_, bucketAt(-15), TrafficKind::kBrowserPage, 200, "GET", 1, 1},
       {property_, bucketAt(0), TrafficKind::kBrowserPage, 200, "GET", 1, 1},
       {other_, bucketAt(-15), TrafficKind::kCrawler, 200, "GET", 1, 1}},
      {{property_, bucketAt(-15), Facet::kCrawler, "GPTBot", "ai-crawler", 1, 1, 0, 1, 1},
       {property_, bucketAt(0), Facet::kCrawler, "GPTBot", "ai-crawler", 1, 1, 0, 1, 2}});

  // The cut-off falls inside the bucket of kDay, which keeps it.
  auto pruned = PruneBefore(db(), kDay + minutes(5));
  ASSERT_TRUE(pruned.has_value()) << pruned.error().message();
  EXPECT_EQ(pruned->counts, 3);
  CountRange all{property_, kDay - hours(1), kDay + hours(1)};
  EXPECT_EQ(db().TrafficCounts(all)->size(), 1u);
  EXPECT_EQ(db().KeyedCountsByBucket(all, Facet::kCrawler)->size(), 1u);

  db_->Exec("DELETE FROM properties WHERE id = " + std::to_string(property_));
  EXPECT_EQ(db().TrafficCounts(all)->size(), 0u);
  EXPECT_EQ(db().KeyedCountsByBucket(all, Facet::kCrawler)->size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, Counts, ::testing::ValuesIn(AvailableEngines()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace hitloom::database
