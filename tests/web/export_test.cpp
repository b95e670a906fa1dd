// Exports of report views: CSV quoting and the formula guard, JSON numbers, and a filtered,
// sorted view over two dimensions whose export holds exactly the page's rows, in the page's
// order, every one of them.
#include "web/export.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "seeded_site.h"
#include "web/figures.h"

namespace hitloom::web {
namespace {

using namespace std::chrono_literals;

// Parses RFC 4180 text: CRLF lines, quoted fields with doubled quotes.
std::vector<std::vector<std::string>> parseCsv(std::string_view text) {
  // The parser is a small state machine: `field` collects the current text, `row` the finished
  // fields, and `quoted` tells whether commas and line ends are data or separators.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // Inside quotes, two quotes in a row stand for one, and the second is skipped. This test
      // must come before the single-quote case, or `"say ""hi"""` would close at its first inner
      // quote.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      // `std::exchange` hands over the text and leaves `field` empty for the next one, so `a,,b`
      // yields an empty middle field.
      row.push_back(std::exchange(field, {}));
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      row.push_back(std::exchange(field, {}));
      rows.push_back(std::exchange(row, {}));
      ++i;
    } else {
      field += c;
    }
  }
  // A record is stored when its CRLF is read, so text left over here would be missing from the
  // result. The check makes that a test failure instead of a silently short table.
  EXPECT_TRUE(field.empty() && row.empty()) << "the last line has no CRLF";
  return rows;
}

// Two separate rules meet in these cases: a leading formula character gets an apostrophe, and a
// comma, quote, CR or LF gets the field quoted. A tab needs the apostrophe alone, while a leading
// CR needs both, with the apostrophe inside the quotes.
TEST(Export, CsvFields) {
  const std::pair<std::string, std::string> cases[] = {
      {"/plain", "/plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=SUM(A1:A9)", "'=SUM(A1:A9)"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@cmd", "'@cmd"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"=a,b", "\"'=a,b\""},
      {"x=1", "x=1"},
      {"Ünïcödé ✓", "Ünïcödé ✓"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(CsvText(text), want) << text;
    // Quoting must vanish when the field is parsed back, but the apostrophe is part of the data
    // and remains: `=a,b` comes back as `'=a,b`. The empty check comes first because `text[0]` is
    // looked at next.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos) {
      EXPECT_EQ(parseCsv(CsvText(text) + "\r\n").at(0).at(0), "'" + text);
    } else {
      EXPECT_EQ(parseCsv(CsvText(text) + "\r\n").at(0).at(0), text);
    }
  }
}

// Two rows, two dimensions and three figure types, chosen so that both the formula guard and the
// quoting are needed. Of the two figures beside a column's name, the second is the one the JSON
// test finds under `totals`: 7 page views, not 9.
table::SerializedTable sampleTable() {
  table::SerializedTable t;
  t.Column1 = "Page";
  t.Column2 = "Browser";
  t.Columns = {{table::ColumnType::kInt, "Pageviews", int64_t(9), int64_t(7)},
               {table::ColumnType::kPercent, "Bounce Rate", 50.0, 100.0 / 3},
               {table::ColumnType::kTime, "Avg. Time on Page", Duration(20s), Duration(1500ms)}};
  t.Indices = {1, 2};
  t.Linked1 = true;  // a linked value is exported as its text
  // `Values1`, `Values2` and `Rows` run in parallel: position 0 of each makes the row `=x`,
  // Chrome, 5. The cells of a row follow the order of `Columns`, so a change to one list needs the
  // same change in the others.
  t.Values1 = {"=x", "/a,\"b\""};
  t.Values2 = {"Chrome", "-1"};
  t.Rows = {{int64_t(5), 100.0 / 3, Duration(61s)}, {int64_t(2), 0.0, Duration(2500ms)}};
  return t;
}

// A file labelled UTF-8 holds UTF-8, and no control byte of a text stored before imports
// cleaned texts reaches a spreadsheet or a terminal raw.
TEST(Export, CsvFieldsAreValidUtf8WithoutRawControls) {
  // The length of 8 is given because the text holds a NUL, at which a plain C string would end.
  // NUL and ESC become their visible control pictures, U+2400 and U+241B, and the stray byte 0xFF
  // becomes U+FFFD.
  EXPECT_EQ(CsvText(std::string("/x\0\x1b[2J\xff", 8)),
            "/x\xE2\x90\x80\xE2\x90\x9B[2J\xEF\xBF\xBD");
  EXPECT_EQ(CsvText("a\tb"), "a\tb");
  // The escape byte has become a visible symbol, so the equals sign is no longer the first
  // character and no apostrophe is added.
  EXPECT_EQ(CsvText("\x1b=cmd"), "\xE2\x90\x9B=cmd");
}

TEST(Export, CsvTable) {
  // Figures are written unrounded and without units: a third of 100 keeps its full double
  // precision, 0.0 is a bare 0, and times are seconds, so 2500 ms reads 2.5.
  EXPECT_EQ(TableCsv(sampleTable()),
            "Page,Browser,Pageviews,Bounce Rate,Avg. Time on Page\r\n"
            "'=x,Chrome,5,33.333333333333336,61\r\n"
            "\"/a,\"\"b\"\"\",'-1,2,0,2.5\r\n");
  table::SerializedTable one = sampleTable();
  // An empty second heading is what makes the table one-dimensional: `Values2` is still filled,
  // yet the row has four fields and no browser.
  one.Column2.clear();
  EXPECT_EQ(parseCsv(TableCsv(one)).at(1),
            (std::vector<std::string>{"'=x", "5", "33.333333333333336", "61"}));
}

TEST(Export, JsonRoundTrips) {
  const ExportHeading heading{"example.com", "all-pages", "2023-10-01", "2023-10-31"};
  auto doc = nlohmann::json::parse(TableJson(sampleTable(), heading));
  EXPECT_EQ(doc["property"], "example.com");
  EXPECT_EQ(doc["from"], "2023-10-01");
  EXPECT_EQ(doc["dimensions"], nlohmann::json::array({"Page", "Browser"}));
  EXPECT_EQ(doc["columns"][1], (nlohmann::json{{"name", "Bounce Rate"}, {"type", "percent"}}));
  // Totals and cells use the same number forms as the CSV file: 1500 ms is 1.5 and 61 s is the
  // integer 61.
  EXPECT_EQ(doc["totals"]["Pageviews"], 7);
  EXPECT_EQ(doc["totals"]["Avg. Time on Page"], 1.5);
  ASSERT_EQ(doc["rows"].size(), 2u);
  const auto& first = doc["rows"][0];
  EXPECT_EQ(first["Page"], "=x");  // JSON is never run: no prefix
  EXPECT_TRUE(first["Pageviews"].is_number_integer());
  EXPECT_EQ(first["Pageviews"], 5);
  EXPECT_DOUBLE_EQ(first["Bounce Rate"].get<double>(), 100.0 / 3);
  EXPECT_EQ(first["Avg. Time on Page"], 61);
  EXPECT_EQ(doc["rows"][1]["Page"], "/a,\"b\"");
  EXPECT_EQ(doc["rows"][1]["Avg. Time on Page"], 2.5);

  // Texts as they may come from logs: quotes, control characters, invalid UTF-8.
  table::SerializedTable odd = sampleTable();
  odd.Values1[0] = "a\"b\\c\n\t\x01";
  odd.Values1[1] = "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80";
  // Bytes that form no valid character are replaced one for one: 0xFF and 0xFE give two U+FFFD,
  // and the cut-off 0xC3 at the end gives a third. The three-byte forms in the next text give
  // three each.
  odd.Values2[0] = "\xff\xfe x \xc3";
  odd.Values2[1] = "\xed\xa0\x80 \xe0\x80\xaf";  // a surrogate and an overlong form
  // Parsing is a check in itself, since the library throws on ill-formed UTF-8 and on raw control
  // characters within a string.
  auto parsed = nlohmann::json::parse(TableJson(odd, heading));
  EXPECT_EQ(parsed["rows"][0]["Page"], "a\"b\\c\n\t\x01");
  EXPECT_EQ(parsed["rows"][1]["Page"], "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80");
  EXPECT_EQ(parsed["rows"][0]["Browser"], "\xef\xbf\xbd\xef\xbf\xbd x \xef\xbf\xbd");
  EXPECT_EQ(parsed["rows"][1]["Browser"],
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Export, FileNames) {
  EXPECT_EQ(
      ExportFileName({"example.com", "all-pages", "2023-10-01", "2023-10-31"}, ExportFormat::kCsv),
      "example.com-all-pages-20231001-20231031.csv");
  // Characters that would break a quoted header value or a path turn into one underscore each: the
  // space and the quote after `my` give two, as do the closing quote and the slash. Dates lose
  // their dashes.
  EXPECT_EQ(ExportFileName({"my \"site\"/x;y", "channels", "2023-10-01", "2023-10-01"},
                           ExportFormat::kJson),
            "my__site__x_y-channels-20231001-20231001.json");
  // With an empty property name the file name starts with the word `property`, not with a dash.
  EXPECT_EQ(ExportFileName({"", "location", "2023-01-02", "2023-01-03"}, ExportFormat::kCsv),
            "property-location-20230102-20230103.csv");
}

// The title and cell texts of each data row of a report page.
std::vector<std::vector<std::string>> pageRows(const std::string& html) {
  std::vector<std::vector<std::string>> rows;
  // The total row marks the start of the table's body. A page without one has no table to read,
  // which gives an empty result.
  size_t body = html.find("<tr class=\"total\">");
  if (body == std::string::npos) return rows;
  // Moving past the end of the total row keeps it out of the data rows.
  body = html.find("</tr>", body);
  const size_t end = html.find("</tbody>", body);
  // `[\s\S]` is used because a dot does not match line breaks in this regex grammar, and the lazy
  // `*?` stops at the nearest closing tag instead of the last one.
  static const std::regex tr("<tr>([\\s\\S]*?)</tr>"), td("<td[^>]*>([\\s\\S]*?)</td>"),
      tag("<[^>]*>"), span("<span class=\"of-parent\">[\\s\\S]*?</span>");
  // The regex iterators point into the string they search, so the cut-out part and the cells below
  // are named variables that outlive their loops.
  const std::string part = html.substr(body, end - body);
  for (std::sregex_iterator r(part.begin(), part.end(), tr), none; r != none; ++r) {
    std::vector<std::string> row;
    const std::string cells = (*r)[1];
    for (std::sregex_iterator c(cells.begin(), cells.end(), td); c != none; ++c) {
      // The `of-parent` span goes first, with its text. Stripping tags alone would leave that text
      // stuck to the figure.
      std::string text = std::regex_replace(std::string((*c)[1]), span, "");
      text = std::regex_replace(text, tag, "");
      while (!text.empty() && text.back() == ' ') text.pop_back();
      row.push_back(text);
    }
    if (!row.empty()) row.erase(row.begin());  // the rank
    rows.push_back(row);
  }
  return rows;
}

std::string unescapeHtml(std::string s) {
  // `&amp;` has to come last: `&amp;lt;` then ends as the text `&lt;`, whereas decoding the
  // ampersand first would turn it into `<`.
  for (auto [from, to] : {std::pair{"&quot;", "\""},
                          {"&#34;", "\""},
                          {"&#39;", "'"},
                          {"&lt;", "<"},
                          {"&gt;", ">"},
                          {"&amp;", "&"}}) {
    // Each replacement is one character long, so going on at `at + 1` steps over it and a decoded
    // ampersand is not read again.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
      s.replace(at, std::string_view(from).size(), to);
  }
  return s;
}

using ExportSite = SeededSite;

TEST_F(ExportSite, EveryRowOfTheViewInThePagesOrder) {
  const TimePoint day1 = *ParseStoredTime("2023-10-10 09:00:00");
  const TimePoint day2 = *ParseStoredTime("2023-10-11 10:00:00");
  const TimePoint day3 = *ParseStoredTime("2023-10-12 08:00:00");
  const int64_t a = visitor("10.0.0.1", "Chrome", day1);
  const int64_t b = visitor("10.0.0.2", "Firefox", day2);
  // The paths cover a comma, a quote, and leading `=` and `-`. `/other` has no "p" and must be
  // filtered out, and the repeats give `/p1` and `-p` two views each in Chrome.
  visit(a, day1, {"/p1", "/p2,x", "/p1", "=p()", "/other"});
  visit(b, day2, {"/p1", "-p", "/p\"q", "/p10", "/p11", "/p12", "/p13", "/p14"});
  visit(a, day3, {"/p\"q", "-p", "-p"});

  // Pages with "p" by browser, fewest page views first; equal counts in the order of their texts.
  const std::string view = "?d2=browser&q=p&sa=1&sc=Pageviews";
  // Ties follow byte order, `-` before `/` before `=`, then the browser: `/p"q` comes before
  // `/p1`, and Chrome before Firefox for the same page.
  const std::vector<std::vector<std::string>> want = {
      {"-p", "Firefox", "1"},   {"/p\"q", "Chrome", "1"}, {"/p\"q", "Firefox", "1"},
      {"/p1", "Firefox", "1"},  {"/p10", "Firefox", "1"}, {"/p11", "Firefox", "1"},
      {"/p12", "Firefox", "1"}, {"/p13", "Firefox", "1"}, {"/p14", "Firefox", "1"},
      {"/p2,x", "Chrome", "1"}, {"=p()", "Chrome", "1"},  {"-p", "Chrome", "2"},
      {"/p1", "Chrome", "2"},
  };

  const std::string base = "/1/20231010-20231012/all-pages/";
  // The paging parameters `rs` and `rc` are passed on purpose: the export must still start at the
  // first row and hold all 13, plus the heading.
  Response csv = get(base + "export.csv" + view + "&rs=10&rc=25");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8; header=present");
  EXPECT_EQ(csv.Header("Content-Disposition"),
            "attachment; filename=\"example.com-all-pages-20231010-20231012.csv\"");
  auto rows = parseCsv(csv.body);
  ASSERT_EQ(rows.size(), want.size() + 1);
  EXPECT_EQ(rows[0].at(0), "Page");
  EXPECT_EQ(rows[0].at(1), "Browser");
  EXPECT_EQ(rows[0].at(2), "Pageviews");

  Response json = get(base + "export.json" + view);
  ASSERT_EQ(json.status, 200);
  EXPECT_EQ(json.Header("Content-Type"), "application/json");
  auto doc = nlohmann::json::parse(json.body);
  ASSERT_EQ(doc["rows"].size(), want.size());
  EXPECT_EQ(doc["to"], "2023-10-12");

  // The pages of ten rows, one after the other, show the same rows.
  std::vector<std::vector<std::string>> shown;
  // Ten rows and then three make up the 13. Joining them in request order also shows that no row
  // is repeated or lost between pages.
  for (const char* start : {"", "&rs=10"}) {
    Response page = get(base + view + start);
    ASSERT_EQ(page.status, 200);
    for (auto& row : pageRows(page.body)) shown.push_back(row);
  }
  ASSERT_EQ(shown.size(), want.size());

  for (size_t i = 0; i < want.size(); ++i) {
    const auto& csvRow = rows[i + 1];
    std::string page1 = want[i][0];
    // Of the guarded characters, just these two begin a path in this data. The JSON rows are
    // compared with the bare path further down.
    std::string expectCsv = page1[0] == '=' || page1[0] == '-' ? "'" + page1 : page1;
    EXPECT_EQ(csvRow.at(0), expectCsv) << i;
    EXPECT_EQ(csvRow.at(1), want[i][1]) << i;
    EXPECT_EQ(csvRow.at(2), want[i][2]) << i;
    EXPECT_EQ(doc["rows"][i]["Page"], want[i][0]) << i;
    EXPECT_EQ(doc["rows"][i]["Pageviews"], std::stoi(want[i][2])) << i;
    EXPECT_EQ(unescapeHtml(shown[i].at(0)), want[i][0]) << i;
    EXPECT_EQ(shown[i].at(1), want[i][1]) << i;
    // Every cell of the page is the exported figure, formatted as the page formats it.
    ASSERT_EQ(shown[i].size(), csvRow.size()) << i;
    // The first two CSV fields are the dimensions, while `columns` in the JSON lists figures
    // alone, hence the shift by two.
    for (size_t c = 2; c < csvRow.size(); ++c) {
      const auto& column = doc["columns"][c - 2];
      const auto& value = doc["rows"][i][column["name"].get<std::string>()];
      std::string text;
      if (column["type"] == "int") text = std::to_string(value.get<int64_t>());
      // The JSON holds seconds, and `Duration` is built from a count of nanoseconds: 2.5 becomes
      // 2,500,000,000.
      if (column["type"] == "time") text = duration(Duration(int64_t(value.get<double>() * 1e9)));
      if (column["type"] == "percent") text = twoDecimals(value.get<double>()) + "%";
      if (column["type"] == "rate") text = twoDecimals(value.get<double>());
      EXPECT_EQ(shown[i][c], text) << i << " " << column["name"];
    }
  }

  // The page links both files of its view.
  Response page = get(base + view);
  EXPECT_NE(page.body.find("href=\"" + base + "export.csv?"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"" + base + "export.json?"), std::string::npos);
}

// The traffic reports over stored counts: bandwidth in binary units on the page and in bytes in
// the exports, a crawler's category by its name, the moment it came last, and for a range of two
// months a table of its months.
TEST_F(ExportSite, TrafficPagesPrintBandwidthInUnitsAndExportItInBytes) {
  // The two moments lie on either side of a month's end, so a range of two days is enough to bring
  // up the table of months.
  const TimePoint oct31 = *ParseStoredTime("2023-10-31 10:00:00");
  const TimePoint nov1 = *ParseStoredTime("2023-11-01 10:00:00");
  // The last visit is stored as whole seconds since the epoch. Five minutes past the hour sets it
  // apart from the bucket's own time, so the expected 10:05 can come from this field alone.
  const int64_t seen = std::chrono::duration_cast<std::chrono::seconds>(
                           (nov1 + std::chrono::minutes(5)).time_since_epoch())
                           .count();
  visit(visitor("10.0.0.1", "Chrome", oct31), oct31, {"/"});
  // The byte counts are picked for exact units: 1536 / 1024 is 1.50 KiB, and `3 << 20` is 3 MiB.
  const database::TrafficCount counts[] = {
      {1, database::BucketOf(oct31), database::TrafficKind::kCrawler, 200, "GET", 3, 1536},
      {1, database::BucketOf(nov1), database::TrafficKind::kBrowserPage, 200, "GET", 1, 3 << 20},
  };
  ASSERT_TRUE(db_->AddTrafficCounts(counts));
  const database::KeyedCount keyed[] = {{.Property = 1,
                                         .Bucket = database::BucketOf(nov1),
                                         .Kind = database::Facet::kCrawler,
                                         .Key = "GPTBot",
                                         .Detail = "ai-crawler",
                                         .Hits = 3,
                                         .Pages = 2,
                                         .Bytes = 1536,
                                         .LastSeen = seen}};
  ASSERT_TRUE(db_->AddKeyedCounts(keyed));

  const std::string base = "/1/20231031-20231101/";
  // The stored detail is the id `ai-crawler`; with `d2=category` the page and the CSV file must
  // show its label instead.
  Response page = get(base + "crawlers/?d2=category");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("GPTBot"), std::string::npos);
  EXPECT_NE(page.body.find("AI crawler (training)"), std::string::npos);
  EXPECT_NE(page.body.find("1.50 KiB"), std::string::npos);
  EXPECT_NE(page.body.find("2023-11-01 10:05 UTC"), std::string::npos);

  Response csv = get(base + "crawlers/export.csv?d2=category");
  ASSERT_EQ(csv.status, 200);
  auto rows = parseCsv(csv.body);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Crawler", "Category", "Hits", "Pages", "Bandwidth",
                                               "Last Seen"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"GPTBot", "AI crawler (training)", "3", "2", "1536",
                                               "2023-11-01T10:05:00Z"}));
  // Without `d2` there is one dimension, but the column positions do not move, because dimensions
  // are not listed in `columns`: Hits 0, Pages 1, Bandwidth 2, Last Seen 3.
  auto json = nlohmann::json::parse(get(base + "crawlers/export.json").body);
  EXPECT_EQ(json["columns"][2], (nlohmann::json{{"name", "Bandwidth"}, {"type", "bytes"}}));
  EXPECT_EQ(json["columns"][3], (nlohmann::json{{"name", "Last Seen"}, {"type", "moment"}}));
  EXPECT_EQ(json["rows"][0]["Bandwidth"], 1536);
  EXPECT_EQ(json["rows"][0]["Last Seen"], "2023-11-01T10:05:00Z");

  Response traffic = get(base + "traffic/");
  ASSERT_EQ(traffic.status, 200) << traffic.body;
  EXPECT_NE(traffic.body.find("3.00 MiB"), std::string::npos);
  EXPECT_NE(traffic.body.find("id=\"report-months\""), std::string::npos);
  EXPECT_NE(traffic.body.find("2023-10"), std::string::npos);
  EXPECT_NE(traffic.body.find("2023-11"), std::string::npos);
  // One month: no month table.
  EXPECT_EQ(get("/1/20231101-20231101/traffic/").body.find("report-months"), std::string::npos);
}

// A view of more rows than an export reads at once is written a page of rows at a time: every
// row once, in the view's order across the pages, the same in both files.
TEST_F(ExportSite, AViewOfManyPagesIsWrittenAsItIsRead) {
  const TimePoint day = *ParseStoredTime("2023-10-10 09:00:00");
  // Three full pages and a partial fourth, so the export has to cross three page borders and also
  // finish on a page that is not full.
  constexpr size_t kPages = 3 * kExportRowsPerPage + 17;
  std::vector<database::RawLogEntry> entries;
  std::vector<std::pair<int, std::string>> want;  // page views, path
  for (size_t i = 0; i < kPages; ++i) {
    const std::string path = fmt::format("/page-{}", i);
    // Views cycle through 1, 2, 3, 4, which leaves about a quarter of the pages tied on each
    // count. The order within those large groups rests on the path alone.
    const int views = int(i % 4) + 1;
    want.emplace_back(views, path);
    const int64_t page = db_->FindOrMakePage(path)->id;
    // Splitting the index by 200 keeps both address parts in range and the visitors distinct: 417
    // gives 10.0.2.17.
    const int64_t v = visitor(fmt::format("10.0.{}.{}", i / 200, i % 200), "Firefox", day);
    for (int n = 0; n < views; ++n) {
      database::RawLogEntry e;
      e.PropertyID = 1, e.VisitorID = v, e.PageID = page, e.Status = 200, e.Method = "GET";
      e.Time = day + std::chrono::minutes(n);
      entries.push_back(e);
    }
  }
  auto tx = std::move(*db_->BeginTransaction());
  ASSERT_TRUE(tx.AddRawLogEntries(entries).has_value());
  ASSERT_TRUE(tx.Commit().has_value());
  // Most page views first; equal counts in the order of their texts.
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
    // Paths compare as text, not by number: `/page-10` comes before `/page-2`.
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });

  const std::string base = "/1/20231010-20231010/all-pages/";
  const Response csv = get(base + "export.csv");
  ASSERT_EQ(csv.status, 200);
  const auto rows = parseCsv(csv.body);
  ASSERT_EQ(rows.size(), kPages + 1);
  const Response json = get(base + "export.json");
  ASSERT_EQ(json.status, 200);
  const auto doc = nlohmann::json::parse(json.body);
  ASSERT_EQ(doc["rows"].size(), kPages);
  for (size_t i = 0; i < kPages; ++i) {
    EXPECT_EQ(rows[i + 1].at(0), want[i].second) << i;
    EXPECT_EQ(rows[i + 1].at(1), std::to_string(want[i].first)) << i;
    EXPECT_EQ(doc["rows"][i]["Page"], want[i].second) << i;
  }
}

// Exports beyond the stated number at once answer 503 with Retry-After; a slot is free again
// once its file was read or its reader went away.
TEST_F(ExportSite, ExportsBeyondTheLimitAreRefused) {
  // A second site over the same database, as the limit of two is set when a site is made. Requests
  // must go through `limited`, not through the fixture's `get`.
  auto limited =
      Site::New(*db_, EmbeddedTree(), {.version = "test", .workers = 2, .maxExports = 2});
  ASSERT_TRUE(limited.has_value());
  // `Serve` delivers its response through a callback; the promise turns that into a plain return
  // value, and the wait reports an answer that takes longer than 30 seconds.
  auto ask = [&] {
    std::promise<Response> answer;
    auto got = answer.get_future();
    (*limited)->Serve(Request::Make("GET", "/1/last-7/all-pages/export.csv"),
                      [&answer](Response res) { answer.set_value(std::move(res)); });
    EXPECT_EQ(got.wait_for(30s), std::future_status::ready);
    return got.get();
  };
  // Both responses are held unread, so their streams keep the two slots taken while the third
  // request is made.
  Response first = ask(), second = ask();
  ASSERT_TRUE(first.stream && second.stream);
  const Response refused = ask();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Retry-After"), "5");
  EXPECT_TRUE(WholeBody(first).has_value());
  first = {};   // read whole, and gone
  second = {};  // its reader gone before it read anything
  // Three rounds are one more than the limit. If a finished export kept its slot, the third
  // request at the latest would be refused.
  for (int i = 0; i < 3; ++i) {
    Response again = ask();
    EXPECT_EQ(again.status, 200);
    ASSERT_TRUE(again.stream);
    EXPECT_TRUE(WholeBody(again).has_value());
  }
}

TEST_F(ExportSite, AddressesWithoutAFile) {
  EXPECT_EQ(get("/1/last-7/summary/export.csv").status, 404);  // no table
  EXPECT_EQ(get("/1/last-7/all-pages/export.xml").status, 404);
  // The trailing slash makes this a different address, not another spelling of the file's.
  EXPECT_EQ(get("/1/last-7/all-pages/export.csv/").status, 404);
  // A view without rows is still a file: status 200 and the heading line, not a 404.
  Response empty = get("/1/last-7/all-pages/export.csv");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(parseCsv(empty.body).size(), 1u);  // the header alone
}

}  // namespace
}  // namespace hitloom::web
