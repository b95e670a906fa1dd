// The reports of counted requests over a small hand-made range (UTC days 30 Oct to 1 Nov 2023, so
// two calendar months):
//
//   counts  30 Oct 10:00  browser page GET 200: 3 hits, 3000 B; browser resource GET 200: 5, 50000;
//                         crawler GET 200: 4, 4096; crawler GET 404: 1, 100
//           31 Oct 10:15  other tool HEAD 200: 2, 0; browser page GET 500: 1, 200
//            1 Nov 23:45  browser page POST 201: 1, 10
//            2 Nov 00:00  (after the range) browser page GET 200: 7, 7
//   crawlers GPTBot (AI crawler) 30 Oct 3 hits 2 pages 3000 B, 31 Oct 2 hits 2 pages 2000 B;
//            Googlebot (Search engine) 30 Oct 4 hits 4 pages 6000 B
//   sessions V1 on 30 Oct and 1 Nov, V2 on 31 Oct (for the month table)
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "aggregator/traffic.h"
#include "reports/count_report.h"
#include "reports/report.h"
#include "request_feed.h"

namespace hitloom::reports {
namespace {

using database::Facet;
using database::TrafficKind;
namespace records = ::hitloom::testing::records;

// The text must parse: the result is dereferenced without a check, so this suits only literals in
// the "YYYY-MM-DD HH:MM:SS" form used here.
TimePoint at(std::string_view text) { return *ParseStoredTime(text); }
// Last-seen moments are passed to the traffic and come back in table cells as whole seconds, so
// the tests build both sides with this.
int64_t seconds(std::string_view text) {
  return std::chrono::duration_cast<std::chrono::seconds>(at(text).time_since_epoch()).count();
}

// One GET of "/" answered with 200. Each call makes a new Visitor object, so the two entries of
// visitor 1 have the ID in common but not the pointer; counting them as one user has to go by the
// ID.
records::RawLogEntry entry(int64_t visitor, TimePoint t) {
  auto v = std::make_shared<records::Visitor>();
  v->ID = visitor;
  v->ResourceViews = 1;
  v->FirstSeen = at("2023-10-01 00:00:00");
  v->UserAgent = std::make_shared<records::UserAgent>();
  records::RawLogEntry e;
  e.VisitorID = visitor;
  e.Visitor = v;
  e.Time = t;
  e.Status = 200;
  e.Method = "GET";
  e.Page = std::make_shared<records::Page>(records::Page{0, "/"});
  return e;
}

// The aggregator is built once for the suite and shared by its tests. Reports take it as const, so
// the tests may run in any order; a test that needs another range builds its own, as the month
// table's does.
class TrafficReports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The range is half open: `to` is the first moment after 1 Nov, which gives three chart days.
    const TimePoint from = at("2023-10-30 00:00:00"), to = at("2023-11-02 00:00:00");
    agg_ = new aggregator::Aggregator(from, to, aggregator::Zone::UTC);
    ::hitloom::testing::RequestFeed feed(*agg_);
    // These page views feed the session figures alone. The hit counts below are added separately
    // and need not agree with them: October has two page views here but four browser page hits
    // there.
    for (const auto& e : {entry(1, at("2023-10-30 09:00:00")), entry(2, at("2023-10-31 09:00:00")),
                          entry(1, at("2023-11-01 09:00:00"))}) {
      ASSERT_TRUE(feed.Add(e));
    }
    agg_->PostProcess();
    auto traffic = std::make_shared<aggregator::Traffic>(from, to, aggregator::Zone::UTC);
    const TimePoint day1 = at("2023-10-30 10:00:00"), day2 = at("2023-10-31 10:15:00"),
                    day3 = at("2023-11-01 23:45:00");
    traffic->AddCount(day1, TrafficKind::kBrowserPage, 200, "GET", 3, 3000);
    traffic->AddCount(day1, TrafficKind::kBrowserResource, 200, "GET", 5, 50000);
    traffic->AddCount(day1, TrafficKind::kCrawler, 200, "GET", 4, 4096);
    traffic->AddCount(day1, TrafficKind::kCrawler, 404, "GET", 1, 100);
    traffic->AddCount(day2, TrafficKind::kOtherTool, 200, "HEAD", 2, 0);
    traffic->AddCount(day2, TrafficKind::kBrowserPage, 500, "GET", 1, 200);
    traffic->AddCount(day3, TrafficKind::kBrowserPage, 201, "POST", 1, 10);
    // This count starts exactly at `to` and must be left out. If it leaked in, the total would be
    // 24 hits instead of 17 and 57413 bytes instead of 57406.
    traffic->AddCount(to, TrafficKind::kBrowserPage, 200, "GET", 7, 7);
    const char* ai = "AI crawler (training)";
    // After the key and its second value come hits, pages, partial downloads, bytes and the last
    // moment seen. So this is 3 hits, 2 of them pages, none partial, 3000 bytes.
    traffic->AddKeyed(Facet::kCrawler, day1, "GPTBot", ai, 3, 2, 0, 3000,
                      seconds("2023-10-30 10:05:00"));
    traffic->AddKeyed(Facet::kCrawler, day2, "GPTBot", ai, 2, 2, 0, 2000,
                      seconds("2023-10-31 10:20:00"));
    traffic->AddKeyed(Facet::kCrawler, day1, "Googlebot", "Search engine", 4, 4, 0, 6000,
                      seconds("2023-10-30 10:10:00"));
    // "/old" is missed on two days, once with a linking page and once without, so that its rows
    // must merge by path (2 + 1 = 3 hits) and split again when the referrer is the second column.
    traffic->AddKeyed(Facet::kNotFound, day1, "/old", "https://site/a", 2, 0, 0, 100,
                      seconds("2023-10-30 10:01:00"));
    traffic->AddKeyed(Facet::kNotFound, day2, "/old", "", 1, 0, 0, 50,
                      seconds("2023-10-31 10:16:00"));
    traffic->AddKeyed(Facet::kNotFound, day2, "/gone", "", 1, 0, 0, 50,
                      seconds("2023-10-31 10:17:00"));
    traffic->AddKeyed(Facet::kServerError, day2, "/api", "500", 1, 0, 0, 200,
                      seconds("2023-10-31 10:18:00"));
    // An empty key stands for no extension and is listed as "(none)". File types have no last-seen
    // column, so the moment is given as 0.
    traffic->AddKeyed(Facet::kFileType, day1, "", "", 4, 0, 0, 4096, 0);
    traffic->AddKeyed(Facet::kFileType, day1, "css", "", 5, 0, 0, 50000, 0);
    traffic->AddKeyed(Facet::kFileType, day2, "zip", "", 2, 0, 0, 1000, 0);
    traffic->AddKeyed(Facet::kDownload, day2, "/a.zip", "", 2, 0, 1, 1000,
                      seconds("2023-10-31 10:19:00"));
    // All counts are in before Finish, and the finished traffic is then handed to the aggregator,
    // from which the reports read it.
    traffic->Finish();
    agg_->SetTraffic(std::move(traffic));
  }
  static void TearDownTestSuite() { delete agg_; }

  // Takes the view as the text of a query and builds a new report for each call, so a filter or
  // sort order of one case does not carry over to the next.
  static ReportData run(std::string_view id, std::string_view query = "") {
    const ReportInfo* info = FindReport(id);
    EXPECT_NE(info, nullptr) << id;
    auto report = info->Ctor(*agg_, ParseQuery(query));
    EXPECT_TRUE(report);
    auto data = (*report)->PrepareData();
    EXPECT_TRUE(data) << (data ? "" : data.error().message());
    return *data;
  }
  static aggregator::Aggregator* agg_;
};
aggregator::Aggregator* TrafficReports::agg_ = nullptr;

// The rows of a table as "value1|value2: cell cell ...", and its totals (filtered / full).
std::vector<std::string> rows(const table::SerializedTable& t) {
  std::vector<std::string> out;
  for (size_t r = 0; r < t.Rows.size(); ++r) {
    // Values1, Values2 and Rows run in parallel. Values2 is read even when the view has no second
    // column; its text is then empty and the line reads "Crawler|: 5 4196".
    std::string line = t.Values1[r] + "|" + t.Values2[r] + ":";
    for (const table::Cell& c : t.Rows[r]) line += " " + std::to_string(std::get<int64_t>(c));
    out.push_back(line);
  }
  return out;
}
// Each column gives "name=filtered/full" and a space, the last one too, which is why the expected
// texts end in a space. Filtered covers the rows that pass the filters, full the whole table.
std::string totals(const table::SerializedTable& t) {
  std::string out;
  for (const auto& c : t.Columns) {
    out += c.Name + "=" + std::to_string(std::get<int64_t>(c.Filtered)) + "/" +
           std::to_string(std::get<int64_t>(c.Full)) + " ";
  }
  return out;
}
// A series over the days, as "v v v".
std::string series(const ReportData& d, std::string_view label) {
  // A label the chart lacks gives an empty text, not zeros, so a missing series differs from one
  // without hits.
  std::string out;
  for (const ChartDay& day : d.Chart.Data) {
    for (const auto& [name, value] : day.Values) {
      if (name != label) continue;
      if (!out.empty()) out += " ";
      // Dumping through JSON keeps the number's type visible: an integer prints as "0", a double
      // as "0.0". The expected texts therefore check both value and type.
      out += std::visit([](auto v) { return nlohmann::json(v).dump(); }, value);
    }
  }
  return out;
}

TEST_F(TrafficReports, EveryReportIsInTheTrafficGroupAndReadsNoSessions) {
  for (const char* id : {"traffic", "crawlers", "errors", "files"}) {
    const ReportInfo* info = FindReport(id);
    ASSERT_NE(info, nullptr) << id;
    EXPECT_EQ(info->Group, "Traffic");
    EXPECT_FALSE(info->ReadsSessions);
  }
}

TEST_F(TrafficReports, Overview) {
  struct Case {
    const char* view;
    std::vector<std::string> rows;
    std::string totals;
  };
  // Browser pages make 3 + 1 + 1 = 5 hits and 3000 + 200 + 10 = 3210 bytes. Filters ignore case
  // ("post" finds "POST") and lower the filtered totals alone. Paging leaves the totals as they
  // are: with rs=1 the GET row, first with 14 hits, is skipped, yet the totals stay 17/17.
  const Case cases[] = {
      // Equal hits list in the order of their values.
      {"",
       {"Browser page|: 5 3210", "Browser resource|: 5 50000", "Crawler|: 5 4196",
        "Other tool|: 2 0"},
       "Hits=17/17 Bandwidth=57406/57406 "},
      {"sc=Bandwidth&sa=1",
       {"Other tool|: 2 0", "Browser page|: 5 3210", "Crawler|: 5 4196",
        "Browser resource|: 5 50000"},
       "Hits=17/17 Bandwidth=57406/57406 "},
      {"q=crawl", {"Crawler|: 5 4196"}, "Hits=5/17 Bandwidth=4196/57406 "},
      {"d1=status&d2=method&q2=post", {"201|POST: 1 10"}, "Hits=1/17 Bandwidth=10/57406 "},
      {"d1=method&rs=1&rc=10", {"HEAD|: 2 0", "POST|: 1 10"}, "Hits=17/17 Bandwidth=57406/57406 "},
      // A second column the table does not offer is none.
      {"d2=crawler",
       {"Browser page|: 5 3210", "Browser resource|: 5 50000", "Crawler|: 5 4196",
        "Other tool|: 2 0"},
       "Hits=17/17 Bandwidth=57406/57406 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    ReportData d = run("traffic", c.view);
    ASSERT_TRUE(d.Table);
    EXPECT_EQ(rows(*d.Table), c.rows);
    EXPECT_EQ(totals(*d.Table), c.totals);
  }
  ReportData d = run("traffic");
  EXPECT_EQ(d.Table->Columns[1].Type, table::ColumnType::kBytes);
  EXPECT_EQ(d.TotalTableRows, 4);
  EXPECT_EQ(d.Chart.SelectedValue, "Hits");
  // 30 Oct has 3 + 5 + 4 + 1 = 13 hits, and the four series by kind below add up to this one on
  // each day.
  EXPECT_EQ(series(d, "Hits"), "13 3 1");
  EXPECT_EQ(series(d, "Pageviews"), "3 1 1");
  EXPECT_EQ(series(d, "Resources"), "5 0 0");
  EXPECT_EQ(series(d, "Crawler Hits"), "5 0 0");
  EXPECT_EQ(series(d, "Tool Hits"), "0 2 0");
  // 30 Oct has 57196 bytes, 0.0545 MiB, rounded to two places. The 200 and 10 bytes of the other
  // days round to 0.0.
  EXPECT_EQ(series(d, "Bandwidth (MiB)"), "0.05 0.0 0.0");
  // The chart follows the filters.
  EXPECT_EQ(series(run("traffic", "q=crawler"), "Hits"), "5 0 0");
}

TEST_F(TrafficReports, OverviewOfTwoMonthsHasAMonthTable) {
  ReportData d = run("traffic");
  ASSERT_TRUE(d.Months);
  EXPECT_EQ(d.Months->Column1, "Month");
  std::vector<std::string> names;
  for (const auto& c : d.Months->Columns) names.push_back(c.Name);
  // The first three columns come from the sessions and the last two from the counted requests, so
  // October shows 2 page views beside its 16 hits.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Users", "Sessions", "Pageviews", "Hits", "Bandwidth"}));
  // V1 is a user of both months, and one user of the range.
  EXPECT_EQ(rows(*d.Months),
            (std::vector<std::string>{"2023-10|: 2 2 2 16 57396", "2023-11|: 1 1 1 1 10"}));
  // Users is the one column whose total is not the sum of its rows: 2 + 1 would count V1 twice.
  EXPECT_EQ(totals(*d.Months),
            "Users=2/2 Sessions=3/3 Pageviews=3/3 Hits=17/17 Bandwidth=57406/57406 ");

  // Ending at midnight of 1 Nov, this range holds October days only. It is also given no traffic,
  // and the report must still prepare its data.
  aggregator::Aggregator oneMonth(at("2023-10-30 00:00:00"), at("2023-11-01 00:00:00"),
                                  aggregator::Zone::UTC);
  oneMonth.PostProcess();
  auto report = FindReport("traffic")->Ctor(oneMonth, Query{});
  auto data = (*report)->PrepareData();
  ASSERT_TRUE(data);
  EXPECT_FALSE(data->Months);
}

TEST_F(TrafficReports, Crawlers) {
  struct Case {
    const char* view;
    std::vector<std::string> rows;
  };
  const int64_t gptLast = seconds("2023-10-31 10:20:00"),
                googleLast = seconds("2023-10-30 10:10:00");
  // Hits, pages and bytes add up over the two days (3 + 2, 2 + 2, 3000 + 2000), while the
  // last-seen moment is the later of the two.
  const std::string gpt = "GPTBot|: 5 4 5000 " + std::to_string(gptLast);
  const std::string google = "Googlebot|: 4 4 6000 " + std::to_string(googleLast);
  // GPTBot leads by hits (5 to 4) and Googlebot by bytes (6000 to 5000), so a sort column that was
  // ignored would show in the order of the rows.
  const Case cases[] = {
      {"", {gpt, google}},
      {"sc=Bandwidth", {google, gpt}},
      {"sc=Last Seen&sa=1", {google, gpt}},
      {"q=google", {google}},
      {"d1=category",
       {"AI crawler (training)|: 5 4 5000 " + std::to_string(gptLast),
        "Search engine|: 4 4 6000 " + std::to_string(googleLast)}},
      {"d2=category&q2=search",
       {"Googlebot|Search engine: 4 4 6000 " + std::to_string(googleLast)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    ReportData d = run("crawlers", c.view);
    ASSERT_TRUE(d.Table);
    EXPECT_EQ(rows(*d.Table), c.rows);
  }
  ReportData d = run("crawlers");
  // Moments are not summed: the total of Last Seen is the latest one in the table, here GPTBot's.
  EXPECT_EQ(totals(*d.Table), "Hits=9/9 Pages=8/8 Bandwidth=11000/11000 Last Seen=" +
                                  std::to_string(gptLast) + "/" + std::to_string(gptLast) + " ");
  EXPECT_EQ(d.Table->Columns[3].Type, table::ColumnType::kMoment);
  // The chart follows the crawler entries (3 + 4 on 30 Oct), not the 5 crawler hits counted by
  // kind.
  EXPECT_EQ(series(d, "Hits"), "7 2 0");
  EXPECT_EQ(series(d, "Pages"), "6 2 0");
  EXPECT_EQ(series(run("crawlers", "q=gpt"), "Hits"), "3 2 0");

  // Both dimensions stay on offer as the first column, but the chosen one is left out of the
  // second, so a table cannot pair category with itself.
  auto report = FindReport("crawlers")->Ctor(*agg_, ParseQuery("d1=category"));
  auto primary = (*report)->PrimaryDimensions();
  auto secondary = (*report)->SecondaryDimensions();
  ASSERT_TRUE(primary && secondary);
  ASSERT_EQ(primary->size(), 2u);
  EXPECT_EQ((*primary)[0].Name, "Crawler");
  EXPECT_EQ((*primary)[1].Name, "Category");
  ASSERT_EQ(secondary->size(), 1u);
  EXPECT_EQ((*secondary)[0].Id, "crawler");
}

TEST_F(TrafficReports, Errors) {
  struct Case {
    const char* view;
    std::vector<std::string> rows;
  };
  const std::string oldLast = std::to_string(seconds("2023-10-31 10:16:00"));
  // Status 200 gathers all kinds and methods: 3 + 5 + 4 + 2 = 14 hits. The three statuses with one
  // hit each follow in the order of their values.
  const Case cases[] = {
      {"", {"200|: 14 57096", "201|: 1 10", "404|: 1 100", "500|: 1 200"}},
      {"d1=not-found",
       {"/old|: 3 " + oldLast, "/gone|: 1 " + std::to_string(seconds("2023-10-31 10:17:00"))}},
      // The pages that link to a missing one, the most frequent first.
      {"d1=not-found&d2=referrer&q=/old",
       {"/old|https://site/a: 2 " + std::to_string(seconds("2023-10-30 10:01:00")),
        "/old|(none): 1 " + oldLast}},
      {"d1=server-error&d2=status",
       {"/api|500: 1 " + std::to_string(seconds("2023-10-31 10:18:00"))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    ReportData d = run("errors", c.view);
    ASSERT_TRUE(d.Table);
    EXPECT_EQ(rows(*d.Table), c.rows);
  }
  ReportData d = run("errors");
  EXPECT_EQ(d.Chart.SelectedValue, "Client Errors (4xx)");
  // A class takes in its whole hundred, so the 201 of 1 Nov is the last 1 here.
  EXPECT_EQ(series(d, "Successful (2xx)"), "12 2 1");
  // A class without hits still has its series, with a zero for each day.
  EXPECT_EQ(series(d, "Redirects (3xx)"), "0 0 0");
  EXPECT_EQ(series(d, "Client Errors (4xx)"), "1 0 0");
  EXPECT_EQ(series(d, "Server Errors (5xx)"), "0 1 0");
  // With missing paths as the first column the chart counts those entries: 2 on 30 Oct, and one
  // each for "/old" and "/gone" on 31 Oct.
  EXPECT_EQ(series(run("errors", "d1=not-found"), "Hits"), "2 2 0");
}

TEST_F(TrafficReports, Files) {
  ReportData types = run("files");
  ASSERT_TRUE(types.Table);
  EXPECT_EQ(types.Table->Column1, "File Type");
  EXPECT_EQ(rows(*types.Table),
            (std::vector<std::string>{"css|: 5 50000", "(none)|: 4 4096", "zip|: 2 1000"}));
  EXPECT_EQ(series(types, "Hits"), "9 2 0");

  // Choosing downloads changes the figures as well as the first column: hits are titled Downloads,
  // and Partial is added.
  ReportData downloads = run("files", "d1=download");
  ASSERT_TRUE(downloads.Table);
  EXPECT_EQ(downloads.Table->Column1, "Path");
  EXPECT_EQ(totals(*downloads.Table), "Downloads=2/2 Partial=1/1 Bandwidth=1000/1000 ");
  EXPECT_EQ(rows(*downloads.Table), (std::vector<std::string>{"/a.zip|: 2 1 1000"}));
  EXPECT_EQ(series(downloads, "Partial"), "0 1 0");
}

// Local days in a zone half an hour off the hour: a quarter hour belongs to the day on whose
// clock it starts.
TEST(Traffic, QuarterHoursFallOnTheirLocalDay) {
  // The value is copied because setenv may invalidate the pointer; afterwards `was` serves only to
  // tell whether the variable was set.
  const char* was = getenv("TZ");
  const std::string saved = was ? was : "";
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // Midnight of 30 Oct in India is 18:30 UTC the day before.
  const TimePoint from = at("2023-10-29 18:30:00"), to = at("2023-10-31 18:30:00");
  aggregator::Aggregator agg(from, to, aggregator::Zone::Local);
  agg.PostProcess();
  auto traffic = std::make_shared<aggregator::Traffic>(from, to, aggregator::Zone::Local);
  // On the Indian clock the five counts start at 23:45 on 29 Oct, 00:00 and 23:45 on 30 Oct, 00:00
  // on 31 Oct and 00:00 on 1 Nov. The first and last lie outside the range, leaving 1 + 2 = 3 and
  // 4. A leaked 100 or a count on the wrong day would show in the sums.
  traffic->AddCount(at("2023-10-29 18:15:00"), TrafficKind::kCrawler, 200, "GET", 100, 1);
  traffic->AddCount(at("2023-10-29 18:30:00"), TrafficKind::kCrawler, 200, "GET", 1, 1);
  traffic->AddCount(at("2023-10-30 18:15:00"), TrafficKind::kCrawler, 200, "GET", 2, 1);
  traffic->AddCount(at("2023-10-30 18:30:00"), TrafficKind::kCrawler, 200, "GET", 4, 1);
  traffic->AddCount(at("2023-10-31 18:30:00"), TrafficKind::kCrawler, 200, "GET", 100, 1);
  traffic->Finish();
  agg.SetTraffic(traffic);
  auto report = FindReport("traffic")->Ctor(agg, Query{});
  auto data = (*report)->PrepareData();
  // The zone is restored once the report is prepared but before the assertions, since a failed
  // ASSERT returns at once and would leave later tests in the same process on Indian time.
  if (was) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_TRUE(data);
  EXPECT_EQ(series(*data, "Hits"), "3 4");
}

}  // namespace
}  // namespace hitloom::reports
