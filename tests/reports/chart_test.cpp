/*
 * Checks how chart data is scaled and written as JSON, and how sessions are sorted into the days
 * of a report's range. The day tests build an aggregator over a range and compare the days that
 * `RangeDays` cuts from it. The feeding tests follow a fixed order: add entries through
 * `RequestFeed`, call `PostProcess`, then let a report read the sessions. Tests that need a
 * certain local zone change `TZ` for the whole process, and their fixture puts it back.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "reports/feed.h"
#include "reports/report.h"
#include "request_feed.h"

namespace hitloom::reports {
namespace {

namespace database = ::hitloom::testing::records;

using namespace std::chrono_literals;

TEST(Chart, MaxesAndSteps) {
  struct Case {
    ChartNumber max, roundedMax, step;
  };
  // Where the step is not 0, two or three steps reach the rounded maximum: 7 becomes 9 in steps of
  // 3, and 101 becomes 150 in steps of 50. Integers and floating values round differently: integer
  // 100 stays, while 1.5 moves up to 2.0. From 100001, or 10.0 for floating values, the maximum is
  // kept and the step is 0.
  const Case cases[] = {
      {int64_t(0), int64_t(2), int64_t(1)},
      {int64_t(1), int64_t(2), int64_t(1)},
      {int64_t(7), int64_t(9), int64_t(3)},
      {int64_t(100), int64_t(100), int64_t(50)},
      {int64_t(101), int64_t(150), int64_t(50)},
      {int64_t(100000), int64_t(100000), int64_t(50000)},
      {int64_t(100001), int64_t(100001), int64_t(0)},
      {1.2, 1.5, 0.5},
      {1.5, 2.0, 1.0},
      {2.0, 3.0, 1.5},
      {4.4, 5.0, 2.5},
      {9.99, 10.0, 5.0},
      {10.0, 10.0, 0.0},
      {0.0, 1.5, 0.5},
  };
  for (const Case& c : cases) {
    ChartData chart;
    // The 77 has to be replaced in every case, including those that expect a step of 0.
    chart.Values.push_back(ChartSeries{"x", c.max, int64_t(77)});
    ChartSeries s = ComputeMaxesAndSteps(chart).Values[0];
    EXPECT_EQ(*s.Max, c.roundedMax);
    EXPECT_EQ(*s.Step, c.step);
  }
  // A series without a maximum keeps the step it came with.
  ChartData absent;
  absent.Values.push_back(ChartSeries{"y", std::nullopt, int64_t(3)});
  EXPECT_EQ(*ComputeMaxesAndSteps(absent).Values[0].Step, ChartNumber(int64_t(3)));
}

TEST(Chart, Json) {
  ChartData chart;
  chart.Data.push_back(
      ChartDay{{},
               std::chrono::year_month_day{std::chrono::year(2023), std::chrono::October,
                                           std::chrono::day(10)},
               {{"Users", int64_t(3)}, {"Rate", 2.0}}});
  chart.Values = {ChartSeries{"Users", int64_t(2), int64_t(0)}, ChartSeries{"Rate", 3.0, 1.5},
                  ChartSeries{"Avg", std::nullopt, std::nullopt}};
  chart.SelectedValue = "Users";
  // Numbers keep their kind, 3 against 2.0, and keys keep their order instead of being sorted. A
  // series without maximum and step gets neither key. The maxima are written as given, without
  // rounding.
  EXPECT_EQ(ChartJson(chart).dump(),
            R"({"data":[{"date":"Tuesday 10 Oct 2023","Users":3,"Rate":2.0}],)"
            R"("values":[{"label":"Users","max":2,"step":0},{"label":"Rate","max":3.0,"step":1.5},)"
            R"({"label":"Avg"}],"selected":"Users"})");
}

TEST(Chart, CollectDimensions) {
  DimensionParamsFunc params = [](std::string_view id, bool) {
    return aggregator::DimensionParam(id);
  };
  // The fallback list has one element, so an error cannot pass for the expected empty list.
  EXPECT_TRUE(CollectDimensions(true, params, {}).value_or(std::vector<Dimension>{{}}).empty());
  auto dims = CollectDimensions(false, params, {"country", "exit-page"});
  ASSERT_TRUE(dims);
  ASSERT_EQ(dims->size(), 2u);
  EXPECT_EQ((*dims)[1].Id, "exit-page");
  EXPECT_EQ((*dims)[1].Name, "Page");
  // One unknown id fails the whole call, although "country" before it is known.
  auto unknown = CollectDimensions(true, params, {"country", "OS"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unable to find dimension by id 'OS'");
}

// Reads the text as UTC whatever `TZ` says, so midnight in Berlin on 26 Oct 2023 is written as
// 22:00 on the 25th. A date alone works too; the text must be one that parses.
TimePoint at(std::string_view text) { return *ParseStoredTime(text); }

TEST(Feed, RangeDaysInUTC) {
  aggregator::Aggregator one(at("2023-10-10 00:00:00"), at("2023-10-11 00:00:00"),
                             aggregator::Zone::UTC);
  auto days = RangeDays(one);
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].start, at("2023-10-10 00:00:00"));
  // The key is the year times 1000 plus the day of the year: 10 October 2023 is day 283.
  EXPECT_EQ(days[0].key, 2023283);

  aggregator::Aggregator week(at("2023-12-28 00:00:00"), at("2024-01-04 00:00:00"),
                              aggregator::Zone::UTC);
  days = RangeDays(week);
  ASSERT_EQ(days.size(), 7u);
  EXPECT_EQ(days[3].start, at("2023-12-31 00:00:00"));
  // 28 December is index 0, so index 4 is 1 January and the day number starts again at 1 in the
  // new year.
  EXPECT_EQ(days[4].key, 2024001);
  EXPECT_EQ(days[6].end, at("2024-01-04 00:00:00"));
}

class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Copied into a string, since a later `setenv` may invalidate the pointer from `getenv`. An
    // empty optional means that `TZ` was not set, and `TearDown` then removes it.
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // `tzset` makes the C library read the changed variable.
  void use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, LocalRangeOverClocksGoingBackHasATrailingDay) {
  use("Europe/Berlin");
  // 26 Oct to 1 Nov 2023 in Berlin; clocks went back on 29 Oct.
  aggregator::Aggregator week(at("2023-10-25 22:00:00"), at("2023-11-01 22:59:59"),
                              aggregator::Zone::Local);
  auto days = RangeDays(week);
  // The range covers seven dates but lasts 7 days and almost an hour, because of the hour gained
  // on 29 October. The list therefore has an eighth day, dated 2 November.
  ASSERT_EQ(days.size(), 8u);
  EXPECT_EQ(days[0].start, at("2023-10-25 22:00:00"));
  EXPECT_EQ(days[3].start, at("2023-10-28 22:00:00"));  // 29 Oct, still summer time at midnight
  EXPECT_EQ(days[3].end, at("2023-10-29 23:00:00"));    // a day of 25 hours
  EXPECT_EQ(days[7].date, std::chrono::year_month_day(std::chrono::year(2023),
                                                      std::chrono::November, std::chrono::day(2)));
}

// The day of every half hour of a year, daylight-saving shifts included, is the day a scan of the
// range's days finds; times outside the range have none.
TEST_F(ZoneTest, DayFinderFindsTheDayThatHoldsATime) {
  struct Case {
    const char* zone;
    aggregator::Zone kind;
    // Midnight of 1 January 2023 in the zone, written in UTC.
    const char* from;
  } cases[] = {
      {"UTC", aggregator::Zone::UTC, "2023-01-01 00:00:00"},
      {"Europe/Berlin", aggregator::Zone::Local, "2022-12-31 23:00:00"},
      {"America/New_York", aggregator::Zone::Local, "2023-01-01 05:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    use(c.zone);
    aggregator::Aggregator year(at(c.from), at(c.from) + std::chrono::days(365), c.kind);
    const std::vector<Day> days = RangeDays(year);
    const DayFinder finder(days);
    size_t checked = 0;
    for (TimePoint t = days.front().start; t < days.back().end; t += 30min, ++checked) {
      // The plain scan is the reference. It must stop, because `t` lies between the first start
      // and the last end and each day begins where the one before ends.
      size_t scanned = 0;
      while (!(days[scanned].start <= t && t < days[scanned].end)) ++scanned;
      ASSERT_EQ(finder.Find(t), scanned) << FormatTimeUTC(t);
    }
    // 365 days have 17,520 half hours; this shows that the loop really covered the year.
    EXPECT_GT(checked, 17000u);
    // A day includes its start but not its end, so one nanosecond decides at both edges.
    EXPECT_EQ(finder.Find(days.front().start - 1ns), DayFinder::kNoDay);
    EXPECT_EQ(finder.Find(days.back().end), DayFinder::kNoDay);
    EXPECT_EQ(finder.Find(days.back().end - 1ns), days.size() - 1);
  }
}

// Counts sessions per day block, for the feeding tests.
struct counter {
  // Only a reference, so the aggregator must outlive the counter.
  const aggregator::Aggregator& agg;
  const aggregator::Aggregator& Aggregator() const { return agg; }
  std::pair<Day, int> MakeDailyData(const Day& d) { return {d, 0}; }
  void ProcessSession(std::pair<Day, int>& block, const aggregator::Session&) { ++block.second; }
};

std::shared_ptr<database::Visitor> visitor(int64_t id) {
  auto v = std::make_shared<database::Visitor>();
  v->ID = id;
  v->ResourceViews = 1;
  v->FirstSeen = at("2000-01-01");
  return v;
}

// Sets both the visitor's id and the pointer to it, so the two agree.
database::RawLogEntry entry(std::shared_ptr<database::Visitor> v, TimePoint t) {
  database::RawLogEntry e;
  e.VisitorID = v->ID;
  e.Visitor = v;
  e.Time = t;
  e.Status = 200;
  e.Method = "GET";
  e.Page = std::make_shared<database::Page>(database::Page{1, "/"});
  return e;
}

TEST_F(ZoneTest, SessionsCountOnTheDayTheyStartInTheRangesZone) {
  use("America/New_York");  // a server far from UTC; the range is explicit UTC days
  aggregator::Aggregator agg(at("2023-10-10 00:00:00"), at("2023-10-12 00:00:00"),
                             aggregator::Zone::UTC);
  ::hitloom::testing::RequestFeed feed(agg);
  auto a = visitor(1), b = visitor(2);
  ASSERT_TRUE(feed.Add(entry(a, at("2023-10-10 23:50:00"))));
  ASSERT_TRUE(feed.Add(entry(a, at("2023-10-11 00:20:00"))));  // same session
  ASSERT_TRUE(feed.Add(entry(b, at("2023-10-11 23:59:00"))));
  agg.PostProcess();
  counter c{agg};
  auto blocks = FeedReportWithData<std::pair<Day, int>>(c);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 2u);
  // The first visitor's two requests form one session, which counts only on the 10th, where it
  // began. Counting requests, or the day a session ends, would give 2 in the second block.
  EXPECT_EQ((*blocks)[0].second, 1);
  EXPECT_EQ((*blocks)[1].second, 1);
}

TEST(Feed, SessionOutsideEveryDayIsAnError) {
  // A range shorter than a day that crosses midnight has one block only.
  aggregator::Aggregator agg(at("2023-10-10 23:00:00"), at("2023-10-11 01:00:00"),
                             aggregator::Zone::UTC);
  ::hitloom::testing::RequestFeed feed(agg);
  // The time is inside the aggregator's range, so a session is made, but it starts after the only
  // day has ended. It must give an error and not be dropped silently.
  ASSERT_TRUE(feed.Add(entry(visitor(1), at("2023-10-11 00:30:00"))));
  agg.PostProcess();
  counter c{agg};
  auto blocks = FeedReportWithData<std::pair<Day, int>>(c);
  ASSERT_FALSE(blocks);
  EXPECT_EQ(blocks.error().message(),
            "Unable to get daily data block for day '2023-10-11 00:30:00 +0000 UTC'");
}

TEST(Feed, EveryReportFailsWithTheSessionOutsideEveryDay) {
  // Row reports split many sessions over two threads: the stray session may be met on either.
  struct Case {
    int sessions;
    int stray;  // position of the visitor whose session starts after the only day
  };
  const Case cases[] = {{3, 1}, {1200, 10}, {1200, 1190}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} sessions, stray at {}", c.sessions, c.stray));
    aggregator::Aggregator agg(at("2023-10-10 23:00:00"), at("2023-10-11 01:00:00"),
                               aggregator::Zone::UTC);
    ::hitloom::testing::RequestFeed feed(agg);
    for (int i = 0; i < c.sessions; ++i) {
      const TimePoint t = at(i == c.stray ? "2023-10-11 00:30:00" : "2023-10-10 23:30:00");
      ASSERT_TRUE(feed.Add(entry(visitor(i + 1), t)));
    }
    agg.PostProcess();
    // Each visitor makes one request and so one session; with fewer, the stray's position would
    // mean nothing.
    ASSERT_EQ(agg.Sessions().size(), size_t(c.sessions));
    for (const ReportInfo& info : Registry()) {
      // A report that does not read sessions cannot meet the stray one.
      if (!info.ReadsSessions) continue;
      auto report = info.Ctor(agg, Query{});
      // Building the report still succeeds; the error comes only from `PrepareData`.
      ASSERT_TRUE(report) << info.Id;
      auto data = (*report)->PrepareData();
      ASSERT_FALSE(data) << info.Id;
      EXPECT_EQ(data.error().message(),
                "Unable to get daily data block for day '2023-10-11 00:30:00 +0000 UTC'")
          << info.Id;
    }
  }
}

}  // namespace
}  // namespace hitloom::reports
