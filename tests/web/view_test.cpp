#include "web/view.h"

#include <gtest/gtest.h>

#include <kainjow/mustache.hpp>

namespace hitloom::web {
namespace {

using namespace std::chrono_literals;

TEST(ScriptSafeJsonTest, NothingCanCloseTheScriptElement) {
  nlohmann::ordered_json v = {{"t", "</script><script>alert('x')&\u2028\u2029"}, {"bad", "\xff"}};
  std::string json = ScriptSafeJson(v);
  EXPECT_EQ(json.find('<'), std::string::npos);
  EXPECT_EQ(json.find('>'), std::string::npos);
  EXPECT_EQ(json.find('&'), std::string::npos);
  EXPECT_EQ(json.find("\u2028"), std::string::npos);
  EXPECT_EQ(json.find("\u2029"), std::string::npos);
  // Still the same JSON.
  EXPECT_EQ(nlohmann::json::parse(json)["t"], "</script><script>alert('x')&\u2028\u2029");
}

table::SerializedTable sampleTable() {
  table::SerializedTable t;
  t.Column1 = "Page";
  t.Columns = {
      {table::ColumnType::kInt, "Sessions", int64_t(200), int64_t(50)},
      {table::ColumnType::kTime, "Avg. Session Duration", Duration(60s), Duration(90s)},
      {table::ColumnType::kPercent, "Bounce Rate", 40.0, 50.0},
      {table::ColumnType::kRate, "Pages / Session", 2.0, 3.0},
  };
  t.Indices = {11};
  t.Values1 = {"<script>alert(1)</script>"};
  t.Values2 = {""};
  t.Rows = {{int64_t(25), Duration(3725600ms), 12.5, 1.5}};
  return t;
}

std::string render(const std::string& tmpl, const TemplateValue& data) {
  kainjow::mustache::mustache m{tmpl};
  return m.render(data);
}

TEST(EscapePageTextTest, WritesTheTemplateEngineReferencesAndNoRawControl) {
  EXPECT_EQ(EscapePageText("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;");
  EXPECT_EQ(EscapePageText(std::string("/x\0\x1b]0;t\x07\xff\n", 11)),
            "/x\xE2\x90\x80\xE2\x90\x9B]0;t\xE2\x90\x87\xEF\xBF\xBD\n");
  // The pages render through it: a value in a template comes out escaped so.
  kainjow::mustache::mustache page{"<p>{{value}}</p>"};
  page.set_custom_escape(EscapePageText);
  kainjow::mustache::data data;
  data.set("value", std::string("\x1b<b>"));
  EXPECT_EQ(page.render(data), "<p>\xE2\x90\x9B&lt;b&gt;</p>");
}

TEST(TableViewTest, CellsByColumnTypeAndSortLinks) {
  reports::Query q;
  q.SortingColumn = "Bounce Rate";
  TemplateValue view = tableView(sampleTable(), q);
  EXPECT_EQ(render("{{#rows}}{{index}}|{{#cells}}{{value}}[{{span}}] {{/cells}}{{/rows}}", view),
            "11.|25[(50.00%)] 01:02:06[] 12.50%[] 1.50[] ");
  EXPECT_EQ(render("{{#totals}}{{value}}[{{span}}] {{/totals}}", view),
            "50[% of Total: 25.00% (200)] 00:01:30[Avg for View: 00:01:00 (50.00%)] "
            "50.00%[Avg for View: 40.00% (25.00%)] 3.00[Avg for View: 2.00 (50.00%)] ");
  // The sorted column links to the other direction; others sort descending first.
  EXPECT_EQ(render("{{#headers}}{{name}}={{url}}{{arrow}};{{/headers}}", view),
            "Sessions=?rc=10&amp;sc=Sessions;"
            "Avg. Session Duration=?rc=10&amp;sc=Avg.+Session+Duration;"
            "Bounce Rate=?rc=10&amp;sa=1&amp;sc=Bounce+Rate\u2193;"
            "Pages / Session=?rc=10&amp;sc=Pages+%2F+Session;");
  // Plain titles are escaped by the engine.
  EXPECT_EQ(render("{{#rows}}{{#title1}}{{text}}{{/title1}}{{/rows}}", view),
            "&lt;script&gt;alert(1)&lt;/script&gt;");
  EXPECT_EQ(render("{{#noRows}}none{{/noRows}}", view), "");
}

// A linked value leads to the view narrowed to exactly it in its column; the link is the page's
// own markup, every part escaped, and printed as it stands.
TEST(TableViewTest, LinkedValues) {
  const struct {
    const char* view;
    bool primary;
    std::string value, link;
  } cases[] = {
      {"", true, "Direct", "<a href=\"?q=Direct&amp;rc=10&amp;s=1\" title=\"Direct\">Direct</a>"},
      {"", true, "<b>&\"x'",
       "<a href=\"?q=%3Cb%3E%26%22x%27&amp;rc=10&amp;s=1\" "
       "title=\"&lt;b&gt;&amp;&#34;x&#39;\">&lt;b&gt;&amp;&#34;x&#39;</a>"},
      {"d2=city&q=Germany&s=1&q2=berl", false, "Berlin",
       "<a href=\"?d2=city&amp;q=Germany&amp;q2=Berlin&amp;rc=10&amp;s=1&amp;s2=1\" "
       "title=\"Berlin\">Berlin</a>"},
  };
  for (const auto& c : cases) {
    const reports::Query q = reports::ParseQuery(c.view);
    EXPECT_EQ(ValueLink(q, c.primary, c.value), c.link) << c.value;
    table::SerializedTable t = sampleTable();
    (c.primary ? t.Values1 : t.Values2) = {c.value};
    t.Column2 = "City";
    t.Linked1 = c.primary;
    t.Linked2 = !c.primary;
    const std::string shown = render(
        "{{#rows}}{{#title1}}{{#markup}}{{{text}}}{{/markup}}{{^markup}}{{text}}{{/markup}}{{/"
        "title1}}|{{#title2}}{{#markup}}{{{text}}}{{/markup}}{{^markup}}{{text}}{{/markup}}{{/"
        "title2}}{{/rows}}",
        tableView(t, q));
    EXPECT_EQ(shown, c.primary ? c.link + "|" : "&lt;script&gt;alert(1)&lt;/script&gt;|" + c.link);
  }
}

TEST(TableViewTest, FirstColumnIsSortedByDefault) {
  reports::Query q;
  q.SortingAsc = true;  // without a column, the flag is not written
  TemplateValue view = tableView(sampleTable(), q);
  EXPECT_EQ(render("{{#headers}}{{#sorted}}{{name}}{{arrow}}{{/sorted}}{{/headers}}", view),
            "Sessions\u2191");
}

TEST(FilterBarTest, PagerLabelsAndUrls) {
  reports::Query q;
  q.RowStart = 50;
  TemplateValue view = filterBarView(q, "/1/last-7/all-pages/", {{"page", "Page"}}, {}, false, 57);
  EXPECT_EQ(
      render("{{rangeLabel}}|{{leftUrl}}|{{rightUrl}}|{{goTo}}|{{goToUrl}}", view),
      "51 - 57 of 57|/1/last-7/all-pages/?rc=10&amp;rs=40|/1/last-7/all-pages/?rc=10&amp;rs=60|51|"
      "/1/last-7/all-pages/?rc=10");
  EXPECT_EQ(render("{{#primaryDisabled}}off{{/primaryDisabled}}{{#secondaryDisabled}}off{{/"
                   "secondaryDisabled}}",
                   view),
            "offoff");
  q.RowStart = 0;
  q.Strict = true;
  q.Query = "a b&c";
  view = filterBarView(q, "/1/last-7/all-pages/", {}, {}, false, 57);
  EXPECT_EQ(render("{{rangeLabel}}|{{#arrowsEnabled}}on{{/"
                   "arrowsEnabled}}|{{#filter1}}{{text}}>{{url}}{{/filter1}}",
                   view),
            "1 - 10 of 57||a b&amp;c>/1/last-7/all-pages/?rc=10");
}

TEST(FilterBarTest, ArrowsLeadNowherePastEitherEnd) {
  reports::Query q;
  auto arrows = [&](int64_t start, int64_t total) {
    q.RowStart = start;
    return render("{{#leftEnabled}}left{{/leftEnabled}} {{#rightEnabled}}right{{/rightEnabled}}",
                  filterBarView(q, "/b/", {}, {}, false, total));
  };
  EXPECT_EQ(arrows(0, 57), " right");
  EXPECT_EQ(arrows(40, 57), "left right");
  EXPECT_EQ(arrows(50, 57), "left ");
  EXPECT_EQ(arrows(0, 10), " ");
  EXPECT_EQ(arrows(0, 0), " ");
}

// The grid shows averages per weekday: a Monday that occurs five times in a range is not busier
// than a Tuesday that occurs four times with the same sessions per day.
TEST(HourGridTest, AveragesOverTheRangesDaysOfEachWeekday) {
  using namespace std::chrono;
  // 1 to 31 January 2024, a Monday to a Wednesday: five Mondays, Tuesdays and Wednesdays.
  const WeekdayCounts days = weekdaysBetween(2024y / 1 / 1, 2024y / 1 / 31);
  EXPECT_EQ(days, (WeekdayCounts{5, 5, 5, 4, 4, 4, 4}));
  EXPECT_EQ(weekdaysBetween(2024y / 1 / 3, 2024y / 1 / 3), (WeekdayCounts{0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(weekdaysBetween(2024y / 1 / 3, 2024y / 1 / 2), WeekdayCounts{});
  reports::WeekdayHourGrid grid{};
  grid[0][9] = 10;  // five Mondays of 2 sessions at nine
  grid[3][9] = 8;   // four Thursdays of 2
  grid[4][9] = 4;   // four Fridays of 1
  const TemplateValue rows = hourGridView(grid, days);
  auto cell = [&](size_t day, size_t hour) {
    return render("{{count}}/{{level}}", rows.list_value()[day].get("cells")->list_value()[hour]);
  };
  EXPECT_EQ(cell(0, 9), "2.0/5");
  EXPECT_EQ(cell(3, 9), "2.0/5");
  EXPECT_EQ(cell(4, 9), "1.0/3");
  EXPECT_EQ(cell(1, 9), "0/0");
}

TEST(ChartConfigTest, DefaultsToTheSelectedSeries) {
  reports::ChartData chart;
  chart.SelectedValue = "Users";
  chart.Values = {{"Users", int64_t(2), int64_t(1)}, {"</script>", std::nullopt, std::nullopt}};
  reports::Query q;
  auto config = nlohmann::json::parse(chartConfigJson(chart, q, "/1/last-7/summary/"));
  EXPECT_EQ(config["chart1"], "Users");
  EXPECT_EQ(config["chart2"], "");
  EXPECT_EQ(config["baseUrl"], "/1/last-7/summary/?rc=10");
  q.Chart1 = "Sessions";
  q.Chart2 = "Bounce Rate";
  EXPECT_EQ(nlohmann::json::parse(chartConfigJson(chart, q, "/b/"))["chart1"], "Sessions");
  EXPECT_EQ(chartConfigJson(chart, q, "/b/").find("</"), std::string::npos);
}

TEST(ChartConfigTest, SeriesCarryTheirUnits) {
  reports::ChartData chart;
  for (const char* label : {"Users", "Bounce Rate", "% New Users", "Avg. Session Duration",
                            "Avg. Time on Page", "Pages / Session"})
    chart.Values.push_back({label, std::nullopt, std::nullopt});
  auto config = nlohmann::json::parse(chartConfigJson(chart, {}, "/b/"));
  std::vector<std::string> units;
  for (const auto& series : config["values"]) units.push_back(series["unit"]);
  EXPECT_EQ(units, (std::vector<std::string>{"", "%", "%", "minutes", "minutes", ""}));
}

}  // namespace
}  // namespace hitloom::web
