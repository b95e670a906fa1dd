// One small set of sessions over three days, every figure of it worked out by hand.
//
// Visitors: V1 (first seen at S1's start, Firefox, Desktop, Germany/Berlin), V2 (first seen before
// the range, Chrome, Desktop, no location), V3 (first seen at S4's start, Chrome, Mobile,
// France/Paris). Range 10-12 Oct 2023 (UTC days); 11 Oct has no sessions.
//   S1 10 Oct 09:00 V1 /a (30 s) /b (20 s) /a   from google          new
//   S2 10 Oct 10:00 V2 /b                        referral, campaign   returning, bounce
//   S3 12 Oct 08:00 V1 / (10 s) /a               direct               returning
//   S4 12 Oct 12:00 V3 /a                        from facebook        new, bounce
//   S5 12 Oct 14:00 V3 /a (31 s) /b              direct               returning
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "reports/report.h"
#include "request_feed.h"

namespace hitloom::reports {
namespace {

using namespace std::chrono_literals;
namespace database = ::hitloom::testing::records;
using database::RawLogEntry;

// The parse result is dereferenced as it comes, so `text` must be a valid stored time; the tests
// pass literals like "2023-10-10 09:00:00".
TimePoint storedTime(std::string_view text) { return *ParseStoredTime(text); }

// S2's utm_campaign after percent-decoding. It holds all five characters that HTML escaping
// replaces, so a value escaped too early would differ from it.
const std::string kCampaign = "<b>&\"x'";

// Builds a visitor with its user agent attached. An empty country leaves the region empty as well;
// otherwise the region takes the city's name. `country` is copied because it is read again for the
// region, and `city` may be moved from only after the region has copied it.
std::shared_ptr<database::Visitor> visitor(int64_t id, TimePoint firstSeen, std::string browser,
                                           std::string device, std::string country,
                                           std::string code, std::string city) {
  auto ua = std::make_shared<database::UserAgent>();
  ua->Browser = std::move(browser);
  ua->DeviceType = std::move(device);
  auto v = std::make_shared<database::Visitor>();
  v->ID = id;
  v->ResourceViews = 3;
  v->FirstSeen = firstSeen;
  v->Country = country;
  v->CountryCode = std::move(code);
  v->Region = country.empty() ? "" : city;
  v->City = std::move(city);
  v->UserAgent = ua;
  return v;
}

// Builds one successful GET by `v`, the kind of request that counts as a page view. The entries of
// one visitor share the same visitor record, while each gets a page record of its own.
RawLogEntry entry(const std::shared_ptr<database::Visitor>& v, TimePoint t, std::string path,
                  std::string referrer = "", std::string query = "") {
  RawLogEntry e;
  e.VisitorID = v->ID;
  e.Visitor = v;
  e.Time = t;
  e.Status = 200;
  e.Method = "GET";
  e.Page = std::make_shared<database::Page>(database::Page{0, std::move(path)});
  e.Referrer = std::move(referrer);
  e.Query = std::move(query);
  return e;
}

// The sessions are built once for the whole suite and shared by its tests. The tests read them
// through reports and leave the sessions as they are, but the memo of computed views carries over
// from one test to the next.
class Reports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The range ends at the midnight after its last day: 72 hours make the three chart days that
    // the tests index as 0, 1 and 2.
    agg_ = new aggregator::Aggregator(storedTime("2023-10-10 00:00:00"),
                                      storedTime("2023-10-13 00:00:00"), aggregator::Zone::UTC);
    // First seen at the very second S1 starts. A session counts as new when it starts no later
    // than that, so S1 is new and S3, two days later, is returning.
    auto v1 = visitor(1, storedTime("2023-10-10 09:00:00"), "Firefox", "Desktop", "Germany", "DE",
                      "Berlin");
    auto v2 = visitor(2, storedTime("2023-10-01 00:00:00"), "Chrome", "Desktop", "", "", "");
    auto v3 =
        visitor(3, storedTime("2023-10-12 12:00:00"), "Chrome", "Mobile", "France", "FR", "Paris");
    // In order of time. V3's requests at 12:00 and 14:00 lie more than 30 minutes apart, which
    // splits them into S4 and S5; V1's two days split into S1 and S3 in the same way.
    const RawLogEntry entries[] = {
        entry(v1, storedTime("2023-10-10 09:00:00"), "/a", "https://www.google.com/search"),
        entry(v1, storedTime("2023-10-10 09:00:30"), "/b", "https://site/a"),
        entry(v1, storedTime("2023-10-10 09:00:50"), "/a", "https://site/b"),
        entry(v2, storedTime("2023-10-10 10:00:00"), "/b", "https://news.example.org/item",
              "utm_campaign=%3Cb%3E%26%22x%27"),
        entry(v1, storedTime("2023-10-12 08:00:00"), "/"),
        entry(v1, storedTime("2023-10-12 08:00:10"), "/a", "https://site/"),
        entry(v3, storedTime("2023-10-12 12:00:00"), "/a", "https://m.facebook.com/"),
        entry(v3, storedTime("2023-10-12 14:00:00"), "/a"),
        entry(v3, storedTime("2023-10-12 14:00:31"), "/b", "https://site/a"),
    };
    ::hitloom::testing::RequestFeed feed(*agg_);
    // Every expected figure counts on all nine entries, so one that is turned down stops the
    // set-up here.
    for (const auto& e : entries) ASSERT_TRUE(feed.Add(e));
    // Must come after the last entry and before any report reads the sessions: it completes them.
    agg_->PostProcess();
    ASSERT_EQ(agg_->Sessions().size(), 5u);
  }
  static void TearDownTestSuite() { delete agg_; }

  // Runs report `id` on the shared sessions for a view given as a URL query. In these queries d1
  // and d2 choose the dimensions, q and q2 filter them, s=1 and s2=1 make a filter strict, sc
  // names the sort column, sa=1 sorts ascending, rs skips rows and c1 and c2 pick chart series.
  // The checks are EXPECTs because gtest's ASSERTs need a function that returns void.
  static ReportData run(std::string_view id, std::string_view query = "") {
    const ReportInfo* info = FindReport(id);
    EXPECT_NE(info, nullptr) << id;
    auto report = info->Ctor(*agg_, ParseQuery(query));
    EXPECT_TRUE(report);
    auto data = (*report)->PrepareData();
    EXPECT_TRUE(data) << (data ? "" : data.error().message());
    return *data;
  }
  // The report without its data, for tests that look at its dimension lists or its registry entry.
  static std::unique_ptr<Report> make(std::string_view id, std::string_view query = "") {
    return *FindReport(id)->Ctor(*agg_, ParseQuery(query));
  }
  static std::vector<Dimension> primary(std::string_view id, std::string_view query = "") {
    return orFail(make(id, query)->PrimaryDimensions());
  }
  static std::vector<Dimension> secondary(std::string_view id, std::string_view query = "") {
    return orFail(make(id, query)->SecondaryDimensions());
  }
  // Turns an error into a test failure plus an empty list, so the missing value is never read.
  static std::vector<Dimension> orFail(Result<std::vector<Dimension>> dimensions) {
    EXPECT_TRUE(dimensions) << dimensions.error().message();
    return dimensions.value_or(std::vector<Dimension>{});
  }

  static aggregator::Aggregator* agg_;
};
aggregator::Aggregator* Reports::agg_ = nullptr;

// The value under `label` on day `day` of the chart.
ChartNumber point(const ReportData& d, size_t day, std::string_view label) {
  // A linear search by label. A day past the end of the chart throws from at(); an unknown label
  // fails the test and gives -1, which no count can equal.
  for (const auto& [l, v] : d.Chart.Data.at(day).Values) {
    if (l == label) return v;
  }
  ADD_FAILURE() << "no chart value " << label;
  return int64_t(-1);
}
// Gives {Max, Step} of a series and expects both to be set. For series without a scale use
// hasScale(), which does not fail the test.
std::pair<ChartNumber, ChartNumber> scale(const ReportData& d, std::string_view label) {
  for (const auto& s : d.Chart.Values) {
    if (s.Label == label) {
      EXPECT_TRUE(s.Max && s.Step) << label;
      return {s.Max.value_or(int64_t(-1)), s.Step.value_or(int64_t(-1))};
    }
  }
  ADD_FAILURE() << "no series " << label;
  return {};
}
// False for a series left unscaled, and also for a label that has no series at all.
bool hasScale(const ReportData& d, std::string_view label) {
  for (const auto& s : d.Chart.Values) {
    if (s.Label == label) return s.Max.has_value();
  }
  return false;
}
// The values of a column, as the rows show them.
std::vector<std::string> titles(const ReportData& d, int column = 1) {
  return column == 1 ? d.Table->Values1 : d.Table->Values2;
}
// Column totals by name: {full, filtered}.
std::pair<table::Cell, table::Cell> totals(const ReportData& d, std::string_view name) {
  for (const auto& c : d.Table->Columns) {
    if (c.Name == name) return {c.Full, c.Filtered};
  }
  ADD_FAILURE() << "no column " << name;
  return {};
}
using table::Cell;
// One helper for each kind of cell, so that an expected row says whether a figure is a count, a
// real or a duration.
Cell I(int64_t v) { return v; }
Cell R(double v) { return v; }
Cell T(Duration v) { return v; }
// Also checks the kind of number: std::get throws when the chart holds an integer under that
// label.
double real(const ChartNumber& n) { return std::get<double>(n); }

// The menu lists the registry as it stands, a heading wherever the group changes, and pages are
// found by id: ids must be unique URL segments and each group's reports must stand together.
TEST_F(Reports, Registry) {
  ASSERT_FALSE(Registry().empty());
  std::set<std::string> ids, groupsSeen;
  for (size_t i = 0; i < Registry().size(); ++i) {
    const ReportInfo& info = Registry()[i];
    SCOPED_TRACE(info.Id);
    EXPECT_TRUE(ids.insert(info.Id).second) << "two reports share the id";
    EXPECT_FALSE(info.Id.empty());
    // An empty id would pass this search too, which is why emptiness is checked separately.
    EXPECT_EQ(info.Id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"),
              std::string::npos);
    EXPECT_FALSE(info.Name.empty());
    EXPECT_FALSE(info.Group.empty());
    // A group name may be inserted only where a run of reports begins. With groups in the order A,
    // B, A the third insertion finds A already there and fails.
    if (i == 0 || Registry()[i - 1].Group != info.Group) {
      EXPECT_TRUE(groupsSeen.insert(info.Group).second)
          << "the group " << info.Group << " is split";
    }
    // Compares addresses: the look-up has to return the registry's own entry, not an equal copy.
    ASSERT_EQ(FindReport(info.Id), &info);
    auto report = make(info.Id);
    EXPECT_TRUE(report->Info().IsTheSame(info));
    EXPECT_EQ(report->Info().Name, info.Name);
  }
  EXPECT_EQ(FindReport("no-such-report"), nullptr);
}

TEST_F(Reports, Summary) {
  ReportData d = run("summary");
  ASSERT_TRUE(d.Summary);
  EXPECT_FALSE(d.Table);
  const SummaryTotals& t = *d.Summary;
  // Distinct over the whole range: V1 and V3 have two sessions each but count once.
  EXPECT_EQ(t.TotalUsers, 3);
  EXPECT_EQ(t.NewUsers, 2);
  EXPECT_EQ(t.ReturningUsers, 3);  // V2 on day 1, V1 and V3 on day 3
  // Two in five, and three in five below. These are not shares of the three users, because V1 and
  // V3 each count once as new and once as returning.
  EXPECT_DOUBLE_EQ(t.NewUsersRate, 40);
  EXPECT_DOUBLE_EQ(t.ReturningUsersRate, 60);
  EXPECT_EQ(t.Sessions, 5);
  EXPECT_DOUBLE_EQ(t.SessionsPerUser, 5.0 / 3);
  EXPECT_EQ(t.Pageviews, 9);
  EXPECT_DOUBLE_EQ(t.PagesPerSession, 1.8);
  // 18.2 s, cut to whole seconds.
  EXPECT_EQ(t.AvgSessionDuration, 18s);  // 91 s / 5
  EXPECT_DOUBLE_EQ(t.BounceRate, 40);

  // 11 Oct has no sessions and still gets its point, with zeros instead of failed divisions.
  ASSERT_EQ(d.Chart.Data.size(), 3u);
  EXPECT_EQ(d.Chart.SelectedValue, "Users");
  EXPECT_EQ(d.Chart.Data[0].Date, storedTime("2023-10-10 00:00:00"));
  EXPECT_EQ(point(d, 0, "Users"), ChartNumber(int64_t(2)));
  EXPECT_EQ(point(d, 0, "Returning Users"), ChartNumber(int64_t(1)));
  EXPECT_DOUBLE_EQ(real(point(d, 0, "Avg. Session Duration")), 0.42);  // 50 s / 2 in minutes
  EXPECT_DOUBLE_EQ(real(point(d, 0, "Pages / Session")), 2.0);
  for (const char* label : {"Users", "Sessions", "Pageviews", "Bounces", "New Users"}) {
    EXPECT_EQ(point(d, 1, label), ChartNumber(int64_t(0))) << label;
  }
  EXPECT_DOUBLE_EQ(real(point(d, 1, "% New Users")), 0);
  // V3 is new in S4 and returning in S5, and V1 is returning in S3: one in three is new, though
  // the day has just two users.
  EXPECT_DOUBLE_EQ(real(point(d, 2, "% New Users")), 100.0 / 3);  // not rounded
  EXPECT_DOUBLE_EQ(real(point(d, 2, "% Returning Users")), 66.67);
  EXPECT_DOUBLE_EQ(real(point(d, 2, "Sessions / User")), 1.5);
  EXPECT_DOUBLE_EQ(real(point(d, 2, "Pages / Session")), 1.67);
  // 13.67 s is 0.228 minutes, which rounds to 0.23. The channels chart cuts to whole seconds first
  // and shows 0.22 for the same day.
  EXPECT_DOUBLE_EQ(real(point(d, 2, "Avg. Session Duration")), 0.23);  // 41 s / 3
  EXPECT_DOUBLE_EQ(real(point(d, 2, "Bounce Rate")), 33.33);

  using P = std::pair<ChartNumber, ChartNumber>;
  EXPECT_EQ(scale(d, "Users"), P(int64_t(2), int64_t(1)));
  EXPECT_EQ(scale(d, "Returning Users"), P(int64_t(2), int64_t(1)));
  EXPECT_EQ(scale(d, "Sessions"), P(int64_t(3), int64_t(1)));
  // No day has more than one bounce, yet the axis runs to 3, like that of Sessions.
  EXPECT_EQ(scale(d, "Bounces"), P(int64_t(3), int64_t(1)));
  // The days have 4, 0 and 5 page views; the axis ends at 6, above the peak, in steps of 2.
  EXPECT_EQ(scale(d, "Pageviews"), P(int64_t(6), int64_t(2)));
  EXPECT_EQ(scale(d, "Sessions / User"), P(2.0, 1.0));
  EXPECT_EQ(scale(d, "Pages / Session"), P(3.0, 1.5));
  // The axis of a percentage goes to 100 although the highest day here is 50.
  EXPECT_EQ(scale(d, "% New Users"), P(int64_t(100), int64_t(50)));
  EXPECT_FALSE(hasScale(d, "Avg. Session Duration"));
  EXPECT_TRUE(primary("summary").empty());
}

// Tuesday 10 Oct: S1 at 09, S2 at 10; Thursday 12 Oct: S3 at 08, S4 at 12, S5 at 14.
TEST_F(Reports, SummarySessionsByWeekdayAndHour) {
  ReportData d = run("summary");
  ASSERT_TRUE(d.Summary);
  // Indexed by weekday, with Monday as 0, and then by hour. The grid starts at zero and is
  // compared whole, so a session counted in a wrong cell fails too.
  WeekdayHourGrid want{};
  want[1][9] = want[1][10] = 1;
  want[3][8] = want[3][12] = want[3][14] = 1;
  EXPECT_EQ(d.Summary->SessionsByHour, want);
}

TEST(SummaryGrid, TheLocalClockOnTheNightTheClocksGoBack) {
  const char* old = std::getenv("TZ");
  // Copied before setenv(), which may invalidate the pointer that getenv() returned. Afterwards
  // `old` only tells whether TZ was set.
  const std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  {
    // Sunday 29 Oct 2023 (25 hours): 01:30 UTC is 02:30 CET, 12:00 UTC is 13:00 CET; Monday 30
    // Oct 06:59 UTC is 07:59 CET.
    aggregator::Aggregator agg(storedTime("2023-10-28 22:00:00"), storedTime("2023-10-30 22:59:59"),
                               aggregator::Zone::Local);
    auto v = visitor(1, storedTime("2023-10-29 01:30:00"), "Firefox", "Desktop", "", "", "");
    ::hitloom::testing::RequestFeed feed(agg);
    // More than 30 minutes apart, so each request is a session of its own. The first falls in the
    // second 02:30 of that night, since the clocks go back at 01:00 UTC.
    for (const char* t : {"2023-10-29 01:30:00", "2023-10-29 12:00:00", "2023-10-30 06:59:00"})
      ASSERT_TRUE(feed.Add(entry(v, storedTime(t), "/")));
    agg.PostProcess();
    auto report = FindReport("summary")->Ctor(agg, Query{});
    ASSERT_TRUE(report);
    auto d = (*report)->PrepareData();
    ASSERT_TRUE(d && d->Summary);
    WeekdayHourGrid want{};
    // Hours counted from local midnight, or with the summer offset kept, would land in 3 and 14
    // instead. Sunday is row 6 and Monday row 0.
    want[6][2] = want[6][13] = 1;
    want[0][7] = 1;
    EXPECT_EQ(d->Summary->SessionsByHour, want);
  }
  // An empty TZ and an unset one can mean different zones, so a variable that was not there is
  // removed again.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(Reports, Channels) {
  ReportData d = run("channels");
  // Direct has S3 and S5; Organic, Referral and Social have one session each.
  EXPECT_EQ(d.TotalTableRows, 4);
  EXPECT_EQ(d.Table->Column1, "Channel");
  EXPECT_EQ(d.Table->Column2, "");
  EXPECT_EQ(titles(d).front(), "Direct");
  EXPECT_TRUE(d.Table->Linked1);   // a free filter: each value leads to the view narrowed to it
  EXPECT_FALSE(d.Table->Linked2);  // no second column
  // Users, New Users, Sessions, Bounce Rate, Pages / Session and Avg. Session Duration. Direct has
  // 10 s and 31 s over two sessions: 20.5 s, cut to 20.
  EXPECT_EQ(d.Table->Rows[0], (std::vector<Cell>{I(2), I(0), I(2), R(0), R(2), T(20s)}));
  EXPECT_EQ(titles(d, 2), std::vector<std::string>(4, ""));
  // The rows add up to five users, because V1 and V3 appear in two channels each; the total counts
  // each visitor once.
  EXPECT_EQ(totals(d, "Users"), std::pair(I(3), I(3)));
  EXPECT_EQ(totals(d, "New Users"), std::pair(I(2), I(2)));
  EXPECT_EQ(totals(d, "Sessions"), std::pair(I(5), I(5)));
  EXPECT_EQ(totals(d, "Bounce Rate"), std::pair(R(40), R(40)));
  EXPECT_EQ(totals(d, "Pages / Session"), std::pair(R(1.8), R(1.8)));
  EXPECT_EQ(totals(d, "Avg. Session Duration"), std::pair(T(18s), T(18s)));

  ReportData desc = run("channels", "sc=Avg.+Session+Duration");
  EXPECT_EQ(titles(desc)[0], "Organic");
  EXPECT_EQ(desc.Table->Rows[0], (std::vector<Cell>{I(1), I(1), I(1), R(0), R(3), T(50s)}));
  ReportData asc = run("channels", "sc=Avg.+Session+Duration&sa=1");
  EXPECT_EQ(titles(asc)[3], "Organic");
  ReportData bySessionsAsc = run("channels", "sc=Sessions&sa=1");
  EXPECT_EQ(titles(bySessionsAsc)[3], "Direct");
  // An unknown column drops sa=1 along with it.
  ReportData unknownSort = run("channels", "sc=Nope&sa=1");  // Users descending regardless
  EXPECT_EQ(titles(unknownSort)[0], "Direct");

  // A free filter matches part of the value and ignores case, so "DIR" finds "Direct".
  ReportData filtered = run("channels", "q=DIR");
  EXPECT_EQ(filtered.TotalTableRows, 1);
  EXPECT_EQ(totals(filtered, "Users"), std::pair(I(3), I(2)));
  EXPECT_EQ(totals(filtered, "New Users"), std::pair(I(2), I(0)));
  // The first figure covers all sessions, 91 s / 5, and the second the Direct ones, 41 s / 2. The
  // chart below follows the filter as well.
  EXPECT_EQ(totals(filtered, "Avg. Session Duration"), std::pair(T(18s), T(20s)));
  EXPECT_EQ(point(filtered, 0, "Sessions"), ChartNumber(int64_t(0)));
  EXPECT_EQ(point(filtered, 2, "Sessions"), ChartNumber(int64_t(2)));
  EXPECT_EQ(point(filtered, 2, "Users"), ChartNumber(int64_t(2)));

  // The unfiltered chart.
  EXPECT_EQ(point(d, 0, "New Sessions"), ChartNumber(int64_t(1)));
  EXPECT_DOUBLE_EQ(real(point(d, 0, "% New Sessions")), 50);
  EXPECT_DOUBLE_EQ(real(point(d, 2, "% New Sessions")), 100.0 / 3);
  // Here the divisor is the day's distinct users, V1 and V3, which gives 50 where the summary
  // shows a third for the same day.
  EXPECT_DOUBLE_EQ(real(point(d, 2, "% New Users")), 50);
  EXPECT_DOUBLE_EQ(real(point(d, 2, "Bounce Rate")), 33.33);
  EXPECT_DOUBLE_EQ(real(point(d, 0, "Avg. Session Duration")), 0.42);  // 25 s
  EXPECT_DOUBLE_EQ(real(point(d, 2, "Avg. Session Duration")), 0.22);  // 13 s
  using P = std::pair<ChartNumber, ChartNumber>;
  EXPECT_EQ(scale(d, "Sessions"), P(int64_t(3), int64_t(1)));
  EXPECT_EQ(scale(d, "Users"), P(int64_t(2), int64_t(1)));
  EXPECT_EQ(scale(d, "Pages / Session"), P(3.0, 1.5));  // traffic sources scale it
  EXPECT_FALSE(hasScale(d, "Avg. Session Duration"));
}

TEST_F(Reports, TrafficSourceFiltersAndLists) {
  ReportData referrals = run("referrals");
  EXPECT_EQ(referrals.TotalTableRows, 1);
  EXPECT_EQ(referrals.Table->Column1, "Source");
  // The full total is 1 and not 5: the report is limited to referral sessions before the view's
  // own filters apply.
  EXPECT_EQ(totals(referrals, "Sessions"), std::pair(I(1), I(1)));
  EXPECT_EQ(point(referrals, 2, "Sessions"), ChartNumber(int64_t(0)));

  ReportData campaigns = run("campaigns");
  // The four sessions without a campaign add no "(not set)" row.
  ASSERT_EQ(campaigns.TotalTableRows, 1);
  EXPECT_EQ(titles(campaigns)[0], kCampaign);  // as logged: the page escapes it
  EXPECT_TRUE(campaigns.Table->Linked1);

  ReportData sm = run("source-medium");
  std::vector<std::string> sources = titles(sm);
  EXPECT_EQ(sm.TotalTableRows, 4);
  EXPECT_EQ(sources[0], "(direct) / (none)");

  auto ids = [](const std::vector<Dimension>& dims) {
    std::vector<std::string> out;
    for (const auto& d : dims) out.push_back(d.Id);
    return out;
  };
  auto primaryIds = ids(primary("campaigns"));
  ASSERT_EQ(primaryIds.size(), 20u);
  // The report's own dimension moves to the front and the others keep their order. The secondary
  // list, checked below, is not rearranged and still starts with "channel".
  EXPECT_EQ(std::vector<std::string>(primaryIds.begin(), primaryIds.begin() + 4),
            (std::vector<std::string>{"campaign", "channel", "source-medium", "source"}));
  EXPECT_EQ(ids(secondary("campaigns"))[0], "channel");
  EXPECT_EQ(ids(primary("channels"))[1], "source-medium");
}

TEST_F(Reports, LocationWithStrictAndFreeFilters) {
  ReportData d = run("location", "d2=city");
  EXPECT_EQ(d.TotalTableRows, 3);
  EXPECT_TRUE(d.Table->HasGeo);
  EXPECT_EQ(d.Table->Column2, "City");

  // A strict filter on the country combined with a free one on the city; a row has to pass both.
  ReportData f = run("location", "d2=city&q=Germany&s=1&q2=berl");
  ASSERT_EQ(f.TotalTableRows, 1);
  EXPECT_EQ(titles(f)[0], "Germany");
  EXPECT_FALSE(f.Table->Linked1);  // a strict column has no links
  EXPECT_EQ(titles(f, 2)[0], "Berlin");
  EXPECT_TRUE(f.Table->Linked2);
  // V1's S1 and S3: five pages over two sessions, and 60 s / 2.
  EXPECT_EQ(f.Table->Rows[0], (std::vector<Cell>{I(1), I(1), I(2), R(0), R(2.5), T(30s)}));
  EXPECT_EQ(totals(f, "Sessions"), std::pair(I(5), I(2)));

  ReportData secondOnly = run("location", "q2=x");  // no second column: nothing matches
  EXPECT_EQ(secondOnly.TotalTableRows, 0);
  EXPECT_TRUE(secondOnly.Table->Rows.empty());
  EXPECT_EQ(totals(secondOnly, "Users"), std::pair(I(3), I(0)));
  EXPECT_EQ(totals(secondOnly, "Bounce Rate"), std::pair(R(40), R(0)));

  ReportData strict2 = run("location", "d2=city&q2=paris&s2=1");  // strict is case-sensitive
  EXPECT_EQ(strict2.TotalTableRows, 0);
}

TEST_F(Reports, NewVsReturningBrowserAndDevice) {
  // New has S1 and S4, Returning has S2, S3 and S5. The latter hold five pages and 41 s, so 5/3
  // pages and 13 s a session, with S2 as the one bounce.
  ReportData nvr = run("new-vs-returning");
  ASSERT_EQ(nvr.TotalTableRows, 2);
  EXPECT_EQ(titles(nvr)[0], "Returning User");
  EXPECT_EQ(nvr.Table->Rows[0],
            (std::vector<Cell>{I(3), I(0), I(3), R(100.0 / 3), R(5.0 / 3), T(13s)}));
  EXPECT_EQ(nvr.Table->Rows[1], (std::vector<Cell>{I(2), I(2), I(2), R(50), R(2), T(25s)}));
  EXPECT_EQ(totals(nvr, "Users"), std::pair(I(3), I(3)));  // each visitor once

  ReportData bos = run("browser-os");
  EXPECT_EQ(titles(bos)[0], "Chrome");
  EXPECT_EQ(bos.Table->Rows[0][0], I(2));
  EXPECT_EQ(bos.Table->Rows[0][2], I(3));
  EXPECT_FALSE(hasScale(bos, "Pages / Session"));  // audience reports leave it unscaled

  ReportData dev = run("device-types", "d1=browser");  // the first column is fixed
  EXPECT_EQ(dev.Table->Column1, "Device Type");
  EXPECT_EQ(titles(dev)[0], "Desktop");
  // S1, S2 and S3, from V1 and V2: six pages and 60 s over three sessions, one of them a bounce.
  EXPECT_EQ(dev.Table->Rows[0], (std::vector<Cell>{I(2), I(1), I(3), R(100.0 / 3), R(2), T(20s)}));
  auto fixed = primary("device-types", "d1=browser");
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_EQ(fixed[0].Name, "Device Type");
  EXPECT_EQ(secondary("device-types")[0].Id, "browser");
}

// A view that differs from one computed before only in sorting, paging or the chart's series
// reads the rows kept of that one: the build's memo gains the view alone. Other filters, their
// strictness or another report make rows of their own.
TEST_F(Reports, ViewsDifferingOnlyInOrderShareTheirRows) {
  aggregator::ViewMemo& memo = agg_->Memo();
  // Views kept from earlier tests would make the counts below too small.
  memo.Clear();
  // `added` is 2 for new rows plus their view, 1 for a view on rows already kept, and 0 when
  // nothing new is stored. The order matters, as a case may rely on rows made by one before it.
  const struct {
    const char* report;
    const char* view;
    size_t added;
  } cases[] = {
      {"all-pages", "d2=country", 2},  // its rows and the view
      {"all-pages", "d2=country&sc=Bounce Rate&sa=1&rs=1&rc=25&c1=Exits", 1},
      {"all-pages", "d2=country&q=a", 2},
      {"all-pages", "d2=country&q=a&s=1", 2},
      {"all-pages", "d2=country&q=a&s=1&sc=Entrances", 1},
      {"landing-pages", "d2=country", 2},
      {"channels", "", 2},
      {"channels", "sc=Sessions&sa=1&c2=Users", 1},
      {"summary", "", 1},
      {"summary", "sc=Sessions&sa=1&c1=Bounces", 0},  // the same data whatever the view
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.report) + "?" + c.view);
    const size_t before = memo.Size();
    run(c.report, c.view);
    EXPECT_EQ(memo.Size(), before + c.added);
  }
}

TEST_F(Reports, AllPages) {
  ReportData d = run("all-pages");
  ASSERT_EQ(d.TotalTableRows, 3);
  EXPECT_EQ(d.Table->Column1, "Page");
  EXPECT_EQ(d.Chart.SelectedValue, "Pageviews");
  EXPECT_EQ(titles(d)[0], "/a");
  // Page views, unique page views, time, entrances, bounce rate and exit rate. /a is seen five
  // times by two users and ends three sessions, so its time is spread over the other two views: 61
  // s / 2, cut to 30. Its bounce rate is S4 out of the four sessions that saw /a, not out of its
  // three entrances.
  EXPECT_EQ(d.Table->Rows[0], (std::vector<Cell>{I(5), I(2), T(30s), I(3), R(25), R(60)}));
  EXPECT_EQ(d.Table->Rows[1],
            (std::vector<Cell>{I(3), I(3), T(20s), I(1), R(100.0 / 3), R(200.0 / 3)}));
  EXPECT_EQ(d.Table->Rows[2], (std::vector<Cell>{I(1), I(1), T(10s), I(1), R(0), R(0)}));
  EXPECT_EQ(totals(d, "Pageviews"), std::pair(I(9), I(9)));
  // Distinct users again: the rows add up to 6, the total is 3.
  EXPECT_EQ(totals(d, "Unique Pageviews"), std::pair(I(3), I(3)));
  EXPECT_EQ(totals(d, "Avg. Time on Page"), std::pair(T(22s), T(22s)));  // 91 s / 4
  EXPECT_EQ(totals(d, "Entrances"), std::pair(I(5), I(5)));
  EXPECT_EQ(totals(d, "Bounce Rate"), std::pair(R(40), R(40)));
  EXPECT_EQ(totals(d, "% Exit"), std::pair(R(500.0 / 9), R(500.0 / 9)));

  EXPECT_EQ(point(d, 0, "Pageviews"), ChartNumber(int64_t(4)));
  EXPECT_EQ(point(d, 0, "Unique Pageviews"), ChartNumber(int64_t(2)));
  EXPECT_DOUBLE_EQ(real(point(d, 0, "% Exit")), 50);
  EXPECT_DOUBLE_EQ(real(point(d, 0, "Bounce Rate")), 50);
  EXPECT_DOUBLE_EQ(real(point(d, 0, "Avg. Time on Page")), 0.42);  // 25 s
  EXPECT_DOUBLE_EQ(real(point(d, 1, "% Exit")), 0);
  EXPECT_EQ(point(d, 2, "Entrances"), ChartNumber(int64_t(3)));
  EXPECT_DOUBLE_EQ(real(point(d, 2, "Bounce Rate")), 100.0 / 3);   // not rounded
  EXPECT_DOUBLE_EQ(real(point(d, 2, "Avg. Time on Page")), 0.33);  // 20 s
  using P = std::pair<ChartNumber, ChartNumber>;
  EXPECT_EQ(scale(d, "Pageviews"), P(int64_t(6), int64_t(2)));
  // At most two users a day, but drawn on the axis of Pageviews so that the two series compare.
  EXPECT_EQ(scale(d, "Unique Pageviews"), P(int64_t(6), int64_t(2)));
  EXPECT_EQ(scale(d, "Entrances"), P(int64_t(3), int64_t(1)));
  EXPECT_FALSE(hasScale(d, "Avg. Time on Page"));

  // Exits is a sort key without a column of its own; "/" comes last, as no session ends there.
  ReportData exits = run("all-pages", "sc=Exits");
  EXPECT_EQ(titles(exits)[2], "/");
  ReportData time = run("all-pages", "sc=Avg.+Time+on+Page&sa=1");
  EXPECT_EQ(time.Table->Rows[0][2], T(10s));
  EXPECT_EQ(time.Table->Rows[2][2], T(30s));

  ReportData paged = run("all-pages", "rs=1");
  // Row numbers count from 1 over the whole sorted list, so skipping one row starts the page at 2.
  EXPECT_EQ(paged.Table->Indices, (std::vector<int64_t>{2, 3}));
  ReportData past = run("all-pages", "rs=10");
  EXPECT_TRUE(past.Table->Rows.empty());
  EXPECT_EQ(past.TotalTableRows, 3);

  ReportData landing = run("all-pages", "d2=landing-page");
  // The pairs of page and landing page are /a from /a, /b from /a, /b from /b, / from / and /a
  // from /.
  EXPECT_EQ(landing.TotalTableRows, 5);
  EXPECT_EQ(landing.Table->Column2, "Landing Page");
  ReportData byLanding = run("all-pages", "d1=landing-page&q=/a&s=1");
  EXPECT_EQ(totals(byLanding, "Pageviews"), std::pair(I(9), I(6)));  // all views of S1, S4, S5

  ReportData none = run("all-pages", "q=zzz");
  // With no row left the divisor is 0, and the rate comes out as 0.
  EXPECT_EQ(totals(none, "% Exit"), std::pair(R(500.0 / 9), R(0)));
}

TEST_F(Reports, LandingAndExitPages) {
  ReportData l = run("landing-pages");
  ASSERT_EQ(l.TotalTableRows, 3);
  EXPECT_EQ(l.Table->Column1, "Landing Page");
  EXPECT_EQ(l.Chart.SelectedValue, "Sessions");
  // Sessions, % New Sessions, New Users, Bounce Rate, Pages / Session and duration. S1, S4 and S5
  // start on /a: two of them are new, S4 bounces, and 81 s / 3 is 27.
  EXPECT_EQ(l.Table->Rows[0],
            (std::vector<Cell>{I(3), R(200.0 / 3), I(2), R(100.0 / 3), R(2), T(27s)}));
  EXPECT_EQ(totals(l, "Sessions"), std::pair(I(5), I(5)));
  EXPECT_EQ(totals(l, "% New Sessions"), std::pair(R(40), R(40)));
  EXPECT_FALSE(hasScale(l, "Pages / Session"));
  ReportData byUsers = run("landing-pages", "sc=Users&sa=1");  // a key without a column
  EXPECT_EQ(byUsers.Table->Rows[2][0], I(3));

  // The first column is fixed to the exit page, so d1=browser has no effect.
  ReportData e = run("exit-pages", "d1=browser");
  ASSERT_EQ(e.TotalTableRows, 2);
  EXPECT_EQ(e.Table->Column1, "Page");
  // S1, S3 and S4 end on /a. The 6 counts all page views of those sessions (3 + 2 + 1), not the
  // five views of /a itself, so the exit rate is 50 here and 60 in All Pages.
  EXPECT_EQ(e.Table->Rows[0], (std::vector<Cell>{I(3), I(6), R(50)}));
  EXPECT_EQ(e.Table->Rows[1], (std::vector<Cell>{I(2), I(3), R(200.0 / 3)}));
  EXPECT_EQ(totals(e, "% Exit"), std::pair(R(500.0 / 9), R(500.0 / 9)));
  EXPECT_DOUBLE_EQ(real(point(e, 2, "% Exit")), 60);
  using P = std::pair<ChartNumber, ChartNumber>;
  EXPECT_EQ(scale(e, "Exits"), P(int64_t(3), int64_t(1)));
  EXPECT_EQ(scale(e, "Pageviews"), P(int64_t(6), int64_t(2)));
  // "%25+Exit" decodes to "% Exit". /b leads with 66.7 although it has fewer exits.
  ReportData byRate = run("exit-pages", "sc=%25+Exit");
  EXPECT_EQ(byRate.Table->Rows[0][0], I(2));
  EXPECT_EQ(primary("exit-pages").size(), 1u);
  EXPECT_EQ(secondary("exit-pages").size(), 19u);
}

}  // namespace
}  // namespace hitloom::reports
