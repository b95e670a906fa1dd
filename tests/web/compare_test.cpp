// Comparing a page with another period: which days the other period covers, the changes in per
// cent, and the pages over a small hand-worked fixture (one with an empty other period).
#include "web/compare.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "seeded_site.h"
#include "web/figures.h"

namespace hitloom::web {
namespace {

// Sets TZ for the life of the object.
class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TimePoint utc(std::string_view text) { return *ParseStoredTime(text); }

TEST(Compare, OtherRanges) {
  Zone zone("Europe/Berlin");
  const std::string_view prev = reports::kComparePrevious, year = reports::kCompareYear;
  struct Case {
    propertyAndTimeRange range;
    std::string_view cmp;
    std::string wantFrom, wantTo;  // stored-time texts (UTC)
  } cases[] = {
      // Explicit ranges are UTC days, up to the midnight after the last.
      {{1, kIntervalExplicit, utc("2023-10-01 00:00:00"), utc("2023-11-01 00:00:00"), true},
       prev,
       "2023-08-31 00:00:00",
       "2023-10-01 00:00:00"},
      {{1, kIntervalExplicit, utc("2023-10-01 00:00:00"), utc("2023-11-01 00:00:00"), true},
       year,
       "2022-10-01 00:00:00",
       "2022-11-01 00:00:00"},
      {{1, kIntervalExplicit, utc("2024-02-29 00:00:00"), utc("2024-03-01 00:00:00"), true},
       year,
       "2023-02-28 00:00:00",
       "2023-03-01 00:00:00"},
      {{1, kIntervalExplicit, utc("2023-10-10 00:00:00"), utc("2023-10-11 00:00:00"), true},
       prev,
       "2023-10-09 00:00:00",
       "2023-10-10 00:00:00"},
      // Local days: the week with the night the clocks go back (29 Oct) is seven days; the week
      // before starts and ends at its own local midnights (UTC+2).
      {{1, kIntervalLast7, utc("2023-10-22 22:00:00"), utc("2023-10-29 23:00:00"), false},
       prev,
       "2023-10-15 22:00:00",
       "2023-10-22 22:00:00"},
      {{1, kIntervalLast7, utc("2023-10-22 22:00:00"), utc("2023-10-29 23:00:00"), false},
       year,
       "2022-10-22 22:00:00",
       "2022-10-29 22:00:00"},
  };
  for (const auto& c : cases) {
    auto other = ComparedRange(c.range, c.cmp);
    ASSERT_TRUE(other.has_value()) << c.wantFrom;
    EXPECT_EQ(FormatStoredTime(other->from), c.wantFrom + "+00:00");
    EXPECT_EQ(FormatStoredTime(other->to), c.wantTo + "+00:00") << c.wantFrom;
    EXPECT_EQ(other->interval, kIntervalExplicit);
    EXPECT_EQ(other->utc, c.range.utc);
    EXPECT_EQ(other->propertyId, 1);
  }
  const propertyAndTimeRange range{1, kIntervalExplicit, utc("2023-10-01 00:00:00"),
                                   utc("2023-11-01 00:00:00"), true};
  EXPECT_FALSE(ComparedRange(range, "").has_value());
  EXPECT_FALSE(ComparedRange(range, "week").has_value());
  const propertyAndTimeRange reversed{1, kIntervalExplicit, utc("2023-10-07 00:00:00"),
                                      utc("2023-10-02 00:00:00"), true};
  EXPECT_FALSE(ComparedRange(reversed, prev).has_value());
}

TEST(Compare, Changes) {
  struct Case {
    double value, other;
    std::string text, direction;
  } cases[] = {
      {12, 10, "+20.00%", "up"},   {5, 10, "-50.00%", "down"},  {10, 10, "0.00%", "same"},
      {3, 0, "n/a", "none"},       {0, 0, "n/a", "none"},       {0, 4, "-100.00%", "down"},
      {1, 3, "-66.67%", "down"},   {2, 3, "-33.33%", "down"},   {30.5, 30, "+1.67%", "up"},
      {10.00001, 10, "0.00%", "same"},
  };
  for (const auto& c : cases) {
    Change change = ChangeOf(c.value, c.other);
    EXPECT_EQ(change.text, c.text) << c.value << " vs " << c.other;
    EXPECT_EQ(change.direction, c.direction) << c.value << " vs " << c.other;
  }
}

// A change is good or bad news by the metric: fewer bounces and fewer exits are better.
TEST(Compare, ChangesAreBetterOrWorseByTheMetric) {
  EXPECT_EQ(ChangeOf(12, 10), (Change{"+20.00%", "up", "better"}));
  EXPECT_EQ(ChangeOf(5, 10), (Change{"-50.00%", "down", "worse"}));
  EXPECT_EQ(ChangeOf(5, 10, LowerIsBetter("Bounce Rate")), (Change{"-50.00%", "down", "better"}));
  EXPECT_EQ(ChangeOf(12, 10, LowerIsBetter("% Exit")), (Change{"+20.00%", "up", "worse"}));
  EXPECT_EQ(ChangeOf(10, 10, true), (Change{"0.00%", "same", ""}));
  EXPECT_EQ(ChangeOf(1, 0, true), (Change{"n/a", "none", ""}));
  EXPECT_FALSE(LowerIsBetter("Pageviews"));
  EXPECT_FALSE(LowerIsBetter("Avg. Session Duration"));
}

// Visitors A (Chrome, first seen 8 Oct) and B (Firefox, first seen 11 Oct).
//   previous period 7-9 Oct:  A 8 Oct  /p1 /p2                    new
//   this period 10-12 Oct:    A 10 Oct /p1 /p1 /other             returning
//                             B 11 Oct /p1                        new, bounce
//                             A 12 Oct /p2 /p1                    returning
// This period: Users 2, New Users 1, Returning Users 1, Sessions 3, Pageviews 6, Bounce Rate
// 33.33%, sessions of 40, 0 and 20 seconds. The previous one: Users 1, New Users 1, Returning Users 0, Sessions 1, Pageviews 2,
// Bounce Rate 0%, one session of 20 seconds.
class ComparePages : public SeededSite {
 protected:
  void SetUp() override {
    SeededSite::SetUp();
    const int64_t a = visitor("10.0.0.1", "Chrome", utc("2023-10-08 09:00:00"));
    const int64_t b = visitor("10.0.0.2", "Firefox", utc("2023-10-11 10:00:00"));
    visit(a, utc("2023-10-08 09:00:00"), {"/p1", "/p2"});
    visit(a, utc("2023-10-10 09:00:00"), {"/p1", "/p1", "/other"});
    visit(b, utc("2023-10-11 10:00:00"), {"/p1"});
    visit(a, utc("2023-10-12 08:00:00"), {"/p2", "/p1"});
  }

  // The blocks of the overview: name -> "value|change|other".
  std::map<std::string, std::string> blocks(const std::string& html) {
    std::map<std::string, std::string> out;
    static const std::regex block(
        "<span class=\"name\">([^<]*)</span><span class=\"value\">([^<]*)</span>(?:<span "
        "class=\"compare (\\w+) \\w*\">([^<]*) <span class=\"other\">vs ([^<]*)</span></span>)?");
    for (std::sregex_iterator i(html.begin(), html.end(), block), end; i != end; ++i) {
      const auto& m = *i;
      out[unescape(m[1])] = m[3].matched ? fmt::format("{}|{}|{}|{}", std::string(m[2]),
                                                         std::string(m[4]), std::string(m[3]),
                                                         std::string(m[5]))
                                         : std::string(m[2]);
    }
    return out;
  }
  static std::string unescape(std::string s) {
    for (size_t at = s.find("&#x2F;"); at != std::string::npos; at = s.find("&#x2F;"))
      s.replace(at, 6, "/");
    return s;
  }

  // The chart configuration of a page.
  nlohmann::json chart(const std::string& html) {
    const std::string open = "id=\"daily-chart-config\">";
    const size_t at = html.find(open);
    if (at == std::string::npos) return {};
    const size_t end = html.find("</script>", at);
    return nlohmann::json::parse(html.substr(at + open.size(), end - at - open.size()));
  }
};

TEST_F(ComparePages, SummaryFiguresAgainstThePreviousPeriod) {
  Response page = get("/1/20231010-20231012/summary/?cmp=previous");
  ASSERT_EQ(page.status, 200);
  auto b = blocks(page.body);
  const std::map<std::string, std::string> want = {
      {"Users", "2|+100.00%|up|1"},
      {"New Users", "1|0.00%|same|1"},
      {"% New Users", "50.00%|-50.00%|down|100.00%"},
      {"Returning Users", "1|n/a|none|0"},
      {"% Returning Users", "50.00%|n/a|none|0.00%"},
      {"Sessions", "3|+200.00%|up|1"},
      {"Sessions / User", "1.50|+50.00%|up|1.00"},
      {"Pageviews", "6|+200.00%|up|2"},
      {"Pages / Session", "2.00|0.00%|same|2.00"},
      {"Avg. Session Duration", "00:00:20|0.00%|same|00:00:20"},
      {"Bounce Rate", "33.33%|n/a|none|0.00%"},
  };
  EXPECT_EQ(b, want);

  // The chart: the other period's days beside these, under one maximum.
  auto config = chart(page.body);
  ASSERT_TRUE(config.contains("compare")) << page.body;
  EXPECT_EQ(config["compare"]["label"], "Previous period");
  ASSERT_EQ(config["compare"]["data"].size(), 3u);
  EXPECT_EQ(config["compare"]["data"][1]["date"], "Sunday 8 Oct 2023");
  EXPECT_EQ(config["compare"]["data"][1]["Sessions"], 1);
  EXPECT_EQ(config["data"][1]["Sessions"], 1);
  EXPECT_EQ(config["data"][2]["Pageviews"], 2);

  // Every link of the page keeps the comparison.
  EXPECT_NE(page.body.find("href=\"/1/20231010-20231012/summary/?c1=Users&amp;cmp=previous"),
            std::string::npos);
}

TEST_F(ComparePages, AnEmptyOtherPeriodIsNotApplicable) {
  Response page = get("/1/20231010-20231012/summary/?cmp=year");
  ASSERT_EQ(page.status, 200);
  auto b = blocks(page.body);
  EXPECT_EQ(b["Users"], "2|n/a|none|0");
  EXPECT_EQ(b["Avg. Session Duration"], "00:00:20|n/a|none|00:00:00");
  EXPECT_EQ(chart(page.body)["compare"]["label"], "Same days a year earlier");
}

TEST_F(ComparePages, TablesGainAChangeOfTheSortedColumn) {
  Response page = get("/1/20231010-20231012/all-pages/?cmp=previous&sc=Pageviews");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<span class=\"head\">Change: Pageviews</span>"), std::string::npos);
  // Total 6 against 2; /p1 4 against 1; /other 1 against nothing; /p2 1 against 1.
  static const std::regex change("<td class=\"change (\\w+) (\\w*)\">([^<]*)</td>");
  std::vector<std::string> got;
  for (std::sregex_iterator i(page.body.begin(), page.body.end(), change), end; i != end; ++i)
    got.push_back(std::string((*i)[3]) + " " + std::string((*i)[1]) + " " + std::string((*i)[2]));
  EXPECT_EQ(got, (std::vector<std::string>{"+200.00% up better", "+300.00% up better", "n/a none ",
                                           "0.00% same "}));
}

// A view's rows are kept for later pages under a key without the comparison; the links of its
// values are made for the page that shows them, so they keep the comparison whichever page came
// first.
TEST_F(ComparePages, ValueLinksKeepTheComparisonWhicheverPageCameFirst) {
  ASSERT_EQ(get("/1/20231010-20231012/all-pages/").status, 200);
  Response page = get("/1/20231010-20231012/all-pages/?cmp=previous");
  ASSERT_EQ(page.status, 200);
  static const std::regex valueLink("<a href=\"([^\"]*)\" title=");
  size_t links = 0;
  for (std::sregex_iterator i(page.body.begin(), page.body.end(), valueLink), end; i != end; ++i) {
    EXPECT_NE(std::string((*i)[1]).find("cmp=previous"), std::string::npos) << (*i)[1];
    ++links;
  }
  EXPECT_EQ(links, 3u);  // /p1, /other, /p2
}

TEST_F(ComparePages, WithoutTheParameterNothingIsCompared) {
  for (const char* target : {"/1/20231010-20231012/summary/", "/1/20231010-20231012/all-pages/",
                             "/1/20231010-20231012/all-pages/?cmp=week"}) {
    Response page = get(target);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("<span class=\"compare "), std::string::npos) << target;
    EXPECT_EQ(page.body.find("Change:"), std::string::npos) << target;
    EXPECT_FALSE(chart(page.body).contains("compare")) << target;
    // The control's two links are the only addresses with a comparison.
    size_t links = 0;
    for (size_t at = page.body.find("cmp="); at != std::string::npos;
         at = page.body.find("cmp=", at + 1))
      ++links;
    EXPECT_EQ(links, 2u) << target;
  }
  // Only the two builds of the ranges were made, the other period once.
  get("/1/20231010-20231012/all-pages/?cmp=previous");
  get("/1/20231010-20231012/summary/?cmp=previous");
  EXPECT_EQ(site_->CacheStats().buildsStarted, 2u);
}

}  // namespace
}  // namespace hitloom::web
