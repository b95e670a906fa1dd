// The site's answers as request and response values, without sockets: routes, the report address
// rules with their bounds, the layers in front of the routes, and the build cache under them.
#include "web/site.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "database/retention.h"
#include "test_databases.h"
#include "web/fake.h"

namespace hitloom::web {
namespace {

using namespace std::chrono_literals;

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Database::New("sqlite3://" + dir_.path() + "/site.db");
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
  }

  void startSite(SiteOptions options = {.version = "test", .workers = 2}) {
    auto site = Site::New(*db_, EmbeddedTree(), std::move(options));
    ASSERT_TRUE(site.has_value()) << site.error().message();
    site_ = std::move(*site);
  }

  // The answer, from whichever thread gives it.
  Response serve(std::string method, std::string target, HeaderList headers = {}) {
    auto answer = std::make_shared<std::promise<Response>>();
    auto got = answer->get_future();
    site_->Serve(Request::Make(std::move(method), std::move(target), std::move(headers)),
                 [answer](Response res) { answer->set_value(std::move(res)); });
    EXPECT_EQ(got.wait_for(30s), std::future_status::ready) << "no answer";
    Response res = got.get();
    // A streamed body (an export) read whole, as a client reads it.
    if (res.stream) {
      auto body = WholeBody(res);
      EXPECT_TRUE(body.has_value()) << "the stream was cut";
      res.body = body.value_or("");
      res.stream.reset();
    }
    return res;
  }

  // One page view of a visitor that fetched resources (a real browser) at `at`.
  void addEntry(int64_t property, TimePoint at) {
    database::UserAgent ua;
    ua.Value = "Mozilla/5.0 (X11; Linux x86_64) Firefox/116.0";
    ua.OperatingSystem = ua.Browser = "Firefox", ua.DeviceType = "Desktop";
    auto agent = db_->FindOrMakeUserAgent(ua.Value, [&](std::string_view) { return ua; });
    ASSERT_TRUE(agent);
    // A visitor that fetched no resource counts as automated.
    auto visitor = db_->FindOrMakeVisitor("10.0.0.1", agent->id, 3, at);
    auto page = db_->FindOrMakePage("/");
    ASSERT_TRUE(visitor && page);
    database::RawLogEntry e;
    e.PropertyID = property, e.VisitorID = visitor->id, e.PageID = page->id;
    e.Time = at, e.Status = 200, e.Method = "GET";
    ASSERT_TRUE(db_->AddRawLogEntry(e));
  }

  testing::TempDir dir_;
  std::unique_ptr<database::Database> db_;
  std::unique_ptr<Site> site_;
};

TEST_F(SiteTest, RequestsToAnswers) {
  startSite({.version = "test", .workers = 2, .corsOrigins = {"*"}});
  EXPECT_EQ(serve("GET", "/").body, "No properties found, create one first");
  ASSERT_TRUE(db_->AddProperty("site"));

  constexpr const char* kPage = "*";  // an HTML page
  struct Case {
    std::string method, target;
    HeaderList headers;
    int status;
    std::string body;
    HeaderList want;  // headers the answer must carry
  } cases[] = {
      {"GET", "/", {}, 303, "", {{"Location", "/1/last-7/summary/"}}},
      {"GET", "/1/last-7/summary/", {}, 200, kPage, {{"Content-Type", "text/html; charset=utf-8"}}},
      {"GET", "/1/20231001-20231007/all-pages/?rc=25", {}, 200, kPage, {}},
      // A reversed range inside the bounds is the empty range.
      {"GET", "/1/20231007-20231001/summary/", {}, 200, kPage, {}},
      // Dates from 1900-01-01 to 2199-12-31, at most 3660 days.
      {"GET", "/1/19000101-19000101/summary/", {}, 200, kPage, {}},
      {"GET", "/1/21991231-21991231/summary/", {}, 200, kPage, {}},
      {"GET", "/1/20200101-20300107/summary/", {}, 200, kPage, {}},
      {"GET", "/1/20200101-20300108/summary/", {}, 404, "Page not found", {}},
      {"GET", "/1/18991231-19000101/summary/", {}, 404, "Page not found", {}},
      {"GET", "/1/21991231-22000101/summary/", {}, 404, "Page not found", {}},
      {"GET", "/1/99990101-99991231/summary/", {}, 404, "Page not found", {}},
      {"GET", "/1/20261231-16790101/summary/", {}, 404, "Page not found", {}},
      {"GET", "/1/17000101-19891231/summary/", {}, 404, "Page not found", {}},
      {"GET", "/1/00000101-00000101/summary/", {}, 404, "Page not found", {}},
      {"GET", "/1/LAST-7/summary/", {}, 404, "Page not found", {}},
      {"GET", "/99999999999999999999/last-7/summary/", {}, 404, "Page not found", {}},
      {"GET", "/2/last-7/summary/", {}, 404, "Server error", {}},
      // A report's address without its last "/" and a property's own address lead to pages.
      {"GET", "/1/last-7/summary", {}, 301, "", {{"Location", "/1/last-7/summary/"}}},
      {"GET",
       "/1/20231001-20231007/all-pages?rc=25",
       {},
       301,
       "",
       {{"Location", "/1/20231001-20231007/all-pages/?rc=25"}}},
      {"GET", "/1/", {}, 303, "", {{"Location", "/1/last-7/summary/"}}},
      {"GET", "/1", {}, 303, "", {{"Location", "/1/last-7/summary/"}}},
      {"GET", "/99999999999999999999/", {}, 404, "Page is not found\n", {}},
      {"GET", "/1/last-7/no-such-report", {}, 404, "Page is not found\n", {}},
      {"POST",
       "/1/last-7/summary/",
       {},
       405,
       "Method Not Allowed",
       {{"Allow", "GET, HEAD, OPTIONS"}}},
      {"PROPFIND", "/favicon.ico", {}, 501, "Not Implemented", {}},
      {"HEAD", "/1/last-7/summary/", {}, 200, kPage, {}},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", {}, 404, "Page is not found\n", {}},
      {"GET", "/favicon.ico", {}, 200, "", {{"Content-Type", "image/vnd.microsoft.icon"}}},
      {"GET",
       "/1/last-7/summary/?rc=25",
       {{"Host", "stats.example"}, {"X-Forwarded-Proto", "http"}},
       301,
       "",
       {{"Location", "https://stats.example/1/last-7/summary/?rc=25"}}},
      {"GET",
       "/favicon.ico",
       {{"Origin", "https://o.example"}},
       200,
       "",
       {{"Access-Control-Allow-Origin", "*"}}},
      {"GET",
       "/1/last-7/summary/",
       {{"Origin", "o"}},
       200,
       kPage,
       {{"Access-Control-Allow-Origin", "*"}}},
      {"OPTIONS",
       "/1/last-7/summary/",
       {{"Origin", "o"},
        {"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Headers", "content-type"}},
       200,
       "",
       {{"Access-Control-Allow-Headers", "Content-Type"},
        {"Access-Control-Allow-Methods", "PUT"},
        {"Access-Control-Allow-Origin", "*"}}},
  };
  for (const auto& c : cases) {
    Response res = serve(c.method, c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    if (c.body == kPage) {
      EXPECT_TRUE(res.body.starts_with("<!DOCTYPE html>")) << c.target;
    } else if (c.status != 200 || !c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    }
    for (const auto& [name, value] : c.want) EXPECT_EQ(res.Header(name), value) << c.target;
  }
}

// A browser gets errors as pages of the site with the same text, status and headers, and a way
// back; other clients keep the bare texts.
TEST_F(SiteTest, ErrorsArePagesForBrowsers) {
  startSite();
  const HeaderList browser{{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};
  Response none = serve("GET", "/", browser);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(none.body.find("<h1>No properties found, create one first</h1>"), std::string::npos);
  EXPECT_NE(none.body.find("hitloom add-property NAME"), std::string::npos);
  ASSERT_TRUE(db_->AddProperty("site"));

  struct Case {
    std::string target;
    int status;
    std::string heading;
  } cases[] = {
      {"/1/LAST-7/summary/", 404, "Page not found"},
      {"/2/last-7/summary/", 404, "Server error"},
      {"/no/such/file", 404, "Page is not found"},
  };
  for (const auto& c : cases) {
    Response page = serve("GET", c.target, browser);
    EXPECT_EQ(page.status, c.status) << c.target;
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8") << c.target;
    EXPECT_NE(page.body.find("<h1>" + c.heading + "</h1>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find(fmt::format("Error {}: Not Found", c.status)), std::string::npos);
    EXPECT_NE(page.body.find("<a href=\"/\">Back to the reports</a>"), std::string::npos);
    EXPECT_NE(page.body.find("name=\"viewport\""), std::string::npos);
    Response bare = serve("GET", c.target, {{"Accept", "*/*"}});
    EXPECT_EQ(bare.Header("Content-Type"), "text/plain; charset=utf-8") << c.target;
  }
  Response refused = serve("DELETE", "/1/last-7/summary/", browser);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.Header("Allow"), "GET, HEAD, OPTIONS");
  EXPECT_NE(refused.body.find("Error 405: Method Not Allowed"), std::string::npos);
}

TEST(BasePathTest, PathsOfSafeSegmentsWithoutTheFinalSlash) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", ""},
      {"/", ""},
      {"/stats", "/stats"},
      {"/stats/", "/stats"},
      {"/a/b-c_d.e~f", "/a/b-c_d.e~f"},
      {"stats", nullptr},
      {"/a//b", nullptr},
      {"/a/../b", nullptr},
      {"/./a", nullptr},
      {"/a b", nullptr},
      {"/a?x", nullptr},
      {"/%2e", nullptr},
      {"//evil.example", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseBasePath(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Under a base path every address the site answers and writes is under it, and nothing else is
// served.
TEST_F(SiteTest, EveryAddressIsUnderTheBasePath) {
  ASSERT_TRUE(db_->AddProperty("site"));
  addEntry(1, TimePoint(std::chrono::system_clock::now()) - 1h);
  startSite({.version = "test", .workers = 2, .basePath = "/stats"});
  struct Case {
    std::string target;
    int status;
    std::string location;
  } cases[] = {
      {"/stats", 301, "/stats/"},
      {"/stats/", 303, "/stats/1/last-7/summary/"},
      {"/stats/1/", 303, "/stats/1/last-7/summary/"},
      {"/stats/1/last-7/all-pages?rc=25", 301, "/stats/1/last-7/all-pages/?rc=25"},
      {"/stats/1/last-7/summary/", 200, ""},
      {"/stats/favicon.ico", 200, ""},
      {"/1/last-7/summary/", 404, ""},
      {"/statsx/1/last-7/summary/", 404, ""},
      {"/favicon.ico", 404, ""},
  };
  for (const auto& c : cases) {
    Response res = serve("GET", c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.Header("Location"), c.location) << c.target;
  }
  const std::string page = serve("GET", "/stats/1/last-7/all-pages/?d2=browser").body;
  // Every root-relative address of the page (links, options, assets, the range form's prefix).
  static const std::regex address("(?:href|src|value|data-url|data-prefix)=\"(/[^\"]*)\"");
  size_t seen = 0;
  for (std::sregex_iterator i(page.begin(), page.end(), address), end; i != end; ++i, ++seen)
    EXPECT_TRUE(std::string((*i)[1]).starts_with("/stats/")) << (*i)[0];
  EXPECT_GT(seen, 30u);
  EXPECT_NE(page.find("href=\"/stats/1/last-7/all-pages/export.csv?d2=browser&amp;rc=10\""),
            std::string::npos);
  std::smatch css;
  ASSERT_TRUE(std::regex_search(page, css, std::regex("href=\"/stats(/styles-[^\"]+)\"")));
  EXPECT_EQ(serve("GET", "/stats" + std::string(css[1])).status, 200);
  EXPECT_NE(serve("GET", "/stats/nothing", {{"Accept", "text/html"}})
                .body.find("<a href=\"/stats/\">Back to the reports</a>"),
            std::string::npos);
}

// A start past the last row shows the last page, with a label that says which rows those are.
TEST_F(SiteTest, PagingPastTheEndShowsTheLastPage) {
  ASSERT_TRUE(db_->AddProperty("site"));
  startSite({.version = "test",
             .requests = std::make_shared<GeneratedRequests>(),
             .propertyName = GeneratedPropertyName,
             .workers = 2});
  Response page = serve("GET", "/1/20231001-20231031/all-pages/?rc=10&rs=100000");
  ASSERT_EQ(page.status, 200);
  std::smatch label;
  ASSERT_TRUE(std::regex_search(
      page.body, label, std::regex("id=\"report-pager-label\">(\\d+) - (\\d+) of (\\d+)<")));
  const int first = std::stoi(label[1]), last = std::stoi(label[2]), total = std::stoi(label[3]);
  EXPECT_GT(total, 10);
  EXPECT_EQ(last, total);
  EXPECT_EQ((first - 1) % 10, 0);
  EXPECT_GT(first, total - 10);
  EXPECT_NE(page.body.find("id=\"report-pager-right\" aria-label=\"Next rows\" aria-disabled"),
            std::string::npos);
}

// The page of all properties reads their browser page views from the stored counts: today, the
// last 7 days against the 7 before, and each row links to its property under the base path.
TEST_F(SiteTest, AllPropertiesShowTheirRecentPageViews) {
  for (const char* name : {"alpha", "beta", "gamma"}) ASSERT_TRUE(db_->AddProperty(name));
  const TimePoint now = TimePoint(std::chrono::system_clock::now());
  auto views = [&](int64_t property, TimePoint at, database::TrafficKind kind, int64_t hits) {
    return database::TrafficCount{property, database::BucketOf(at), kind, 200, "GET", hits, 0};
  };
  using database::TrafficKind;
  const std::vector<database::TrafficCount> counts = {
      views(1, now, TrafficKind::kBrowserPage, 5),
      views(1, now, TrafficKind::kCrawler, 50),  // not a browser: not counted
      views(1, now - 72h, TrafficKind::kBrowserPage, 10),
      views(1, now - 240h, TrafficKind::kBrowserPage, 3),
      views(3, now - 192h, TrafficKind::kBrowserPage, 4),
      views(3, now - 60 * 24h, TrafficKind::kBrowserPage, 99),  // before the page's days
  };
  ASSERT_TRUE(db_->AddTrafficCounts(counts));
  startSite({.version = "test", .workers = 2, .basePath = "/stats"});

  const Response res = serve("GET", "/stats/sites/");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  struct Row {
    std::string name, url, today, last7, change;
  } rows[] = {
      {"alpha", "/stats/1/last-7/summary/", "5", "15", "+400%"},
      {"beta", "/stats/2/last-7/summary/", "0", "0", ""},
      {"gamma", "/stats/3/last-7/summary/", "0", "0", "-100%"},
  };
  for (const Row& r : rows) {
    const std::regex row(fmt::format(
        "<tr data-name=\"{}\"[^>]*>\\s*<td><a href=\"{}\">{}</a></td>\\s*<td>{}</td>\\s*"
        "<td>{}</td>\\s*<td[^>]*>{}</td>",
        r.name, r.url, r.name, r.today, r.last7,
        std::regex_replace(r.change, std::regex("\\+"), "\\+")));
    EXPECT_TRUE(std::regex_search(res.body, row)) << r.name << "\n" << res.body;
  }
  // A report page links to it, under the base path too.
  EXPECT_NE(serve("GET", "/stats/1/last-7/summary/").body.find("href=\"/stats/sites/\""),
            std::string::npos);
}

// A property without any stored entry says so and shows how to import into it, with its name
// quoted for the shell; one with entries outside the range shows its empty report as usual.
TEST_F(SiteTest, AnEmptyPropertyShowsTheImportCommand) {
  ASSERT_TRUE(db_->AddProperty("it's new"));
  ASSERT_TRUE(db_->AddProperty("plain.example"));
  startSite();
  Response page = serve("GET", "/1/last-7/summary/");
  EXPECT_NE(page.body.find("This property has no data yet."), std::string::npos);
  EXPECT_NE(
      page.body.find("cat access.log | hitloom import &apos;it&apos;\\&apos;&apos;s new&apos;"),
      std::string::npos)
      << page.body;
  EXPECT_EQ(page.body.find("id=\"dailyChart\""), std::string::npos);
  page = serve("GET", "/2/last-30/all-pages/");
  EXPECT_NE(page.body.find("cat access.log | hitloom import plain.example"), std::string::npos);

  addEntry(2, *ParseStoredTime("2024-05-10 10:00:00"));
  page = serve("GET", "/2/20231001-20231007/all-pages/");
  EXPECT_EQ(page.body.find("no data yet"), std::string::npos);
  EXPECT_NE(page.body.find("There is no data for this view"), std::string::npos);
}

// Requests of one range, in flight together, share one build; other views of it never rebuild.
TEST_F(SiteTest, OneBuildPerRange) {
  ASSERT_TRUE(db_->AddProperty("site"));
  startSite();
  std::vector<std::future<Response>> answers;
  for (const char* target : {"/1/last-30/summary/", "/1/last-30/all-pages/",
                             "/1/last-30/exit-pages/?rc=25", "/1/last-30/summary/?d1=browser"}) {
    auto answer = std::make_shared<std::promise<Response>>();
    answers.push_back(answer->get_future());
    site_->Serve(Request::Make("GET", target),
                 [answer](Response res) { answer->set_value(std::move(res)); });
  }
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(a.get().status, 200);
  }
  EXPECT_EQ(site_->CacheStats().buildsStarted, 1u);
  EXPECT_EQ(serve("GET", "/1/last-7/summary/").status, 200);
  EXPECT_EQ(site_->CacheStats().buildsStarted, 2u);
  site_->Cleanup(TimePoint(std::chrono::system_clock::now()) + 16min);
  EXPECT_EQ(site_->CacheStats().stored, 0u);
}

// The minute job drops every build with a month whose entries moved since it was built, past
// ranges and today's alike, and no other build.
TEST_F(SiteTest, StoredEntriesDropTheBuildsOfTheirMonths) {
  ASSERT_TRUE(db_->AddProperty("site"));
  ASSERT_TRUE(db_->AddProperty("other"));
  startSite();
  const TimePoint now = TimePoint(std::chrono::system_clock::now());
  auto utc = [](std::string_view text) { return *ParseStoredTime(text); };
  addEntry(1, utc("2024-05-10 10:00:00"));
  addEntry(1, now - 100s);
  const char* targets[] = {"/1/20240501-20240531/summary/", "/1/20240601-20240630/summary/",
                           "/1/20240520-20240610/summary/", "/2/20240501-20240531/summary/",
                           "/1/today/summary/"};
  for (const char* target : targets) EXPECT_EQ(serve("GET", target).status, 200) << target;
  ASSERT_EQ(site_->CacheStats().stored, 5u);

  site_->Cleanup(now);  // nothing new
  EXPECT_EQ(site_->CacheStats().stored, 5u);
  // Into a past month that had no entry: June's and the range across May and June go.
  addEntry(1, utc("2024-06-15 12:00:00"));
  site_->Cleanup(now);
  EXPECT_EQ(site_->CacheStats().stored, 3u);
  const Response june = serve("GET", "/1/20240601-20240630/all-pages/export.csv");
  EXPECT_EQ(june.status, 200);
  EXPECT_NE(june.body.find("\r\n/,"), std::string::npos) << june.body;
  site_->Cleanup(now);  // the new build holds the entry
  EXPECT_EQ(site_->CacheStats().stored, 4u);
  // Another property's month; then today's, as a followed log adds it.
  addEntry(2, utc("2024-05-20 08:00:00"));
  site_->Cleanup(now);
  EXPECT_EQ(site_->CacheStats().stored, 3u);
  addEntry(1, now - 10s);
  site_->Cleanup(now);
  EXPECT_EQ(site_->CacheStats().stored, 2u);
  EXPECT_EQ(site_->CacheStats().buildsStarted, 6u);
}

// A month file damaged behind the store's back is found out only when a build comes to it,
// after it delivered earlier months: the page is built again from the database, and right.
TEST_F(SiteTest, AMonthFileDamagedBehindTheStoresBackRebuildsFromTheDatabase) {
  ASSERT_TRUE(db_->AddProperty("site"));
  database::UserAgent ua;
  ua.Value = "Mozilla/5.0 (X11; Linux x86_64) Firefox/116.0";
  ua.OperatingSystem = ua.Browser = "Firefox", ua.DeviceType = "Desktop";
  auto agent = db_->FindOrMakeUserAgent(ua.Value, [&](std::string_view) { return ua; });
  ASSERT_TRUE(agent);
  for (int i = 0; i < 60; ++i) {
    const TimePoint at = *ParseStoredTime("2024-05-01 10:00:00") + std::chrono::hours(36 * i);
    auto visitor = db_->FindOrMakeVisitor(fmt::format("10.0.0.{}", i % 7), agent->id, 3, at);
    auto page = db_->FindOrMakePage(fmt::format("/page-{}", i % 5));
    ASSERT_TRUE(visitor && page);
    database::RawLogEntry e;
    e.PropertyID = 1, e.VisitorID = visitor->id, e.PageID = page->id;
    e.Time = at, e.Status = 200, e.Method = "GET";
    ASSERT_TRUE(db_->AddRawLogEntry(e));
  }
  const std::string store = dir_.path() + "/store";
  startSite({.version = "test", .rowsFetchedAtOnce = 4, .storeDirectory = store, .workers = 2});
  const std::string target = "/1/20240501-20240731/all-pages/export.csv";
  const Response before = serve("GET", target);
  ASSERT_EQ(before.status, 200);
  const std::string july = store + "/1/202407.month";
  ASSERT_TRUE(std::filesystem::exists(july));
  {
    std::fstream f(july, std::ios::in | std::ios::out | std::ios::binary);
    const auto middle = std::streamoff(std::filesystem::file_size(july) / 2);
    f.seekg(middle);
    const char was = char(f.get());
    f.seekp(middle);
    f.put(char(was ^ 0x5a));
  }
  site_->Cleanup(TimePoint(std::chrono::system_clock::now()) + 16min);
  ASSERT_EQ(site_->CacheStats().stored, 0u);
  const Response after = serve("GET", target);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, before.body);
}

// Once retention deletes entries, the minute job (or the retention run) drops the builds whose
// range may have held them: those starting at or before the earliest entry left. The page
// then shows what is left.
TEST_F(SiteTest, DeletedEntriesDropTheBuildsThatMayHoldThem) {
  ASSERT_TRUE(db_->AddProperty("site"));
  const TimePoint now =
      std::chrono::floor<std::chrono::seconds>(TimePoint(std::chrono::system_clock::now()));
  database::UserAgent ua;
  ua.Value = "Mozilla/5.0 (X11; Linux x86_64) Firefox/116.0";
  ua.OperatingSystem = ua.Browser = "Firefox", ua.DeviceType = "Desktop";
  auto agent = db_->FindOrMakeUserAgent(ua.Value, [&](std::string_view) { return ua; });
  ASSERT_TRUE(agent);
  for (int days : {20, 2}) {
    // A visitor that fetched no resource counts as automated.
    auto visitor = db_->FindOrMakeVisitor("10.0.0." + std::to_string(days), agent->id, 3,
                                          now - std::chrono::hours(24 * days));
    auto page = db_->FindOrMakePage("/" + std::to_string(days) + "-days-ago");
    ASSERT_TRUE(visitor && page);
    database::RawLogEntry e;
    e.PropertyID = 1, e.VisitorID = visitor->id, e.PageID = page->id;
    e.Time = now - std::chrono::hours(24 * days), e.Status = 200, e.Method = "GET";
    ASSERT_TRUE(db_->AddRawLogEntry(e));
  }
  startSite();
  const Response before = serve("GET", "/1/last-30/all-pages/export.csv");
  EXPECT_NE(before.body.find("/20-days-ago"), std::string::npos) << before.body;
  // A range that no deletion can reach.
  EXPECT_EQ(serve("GET", "/1/21990101-21990107/summary/").status, 200);
  ASSERT_EQ(site_->CacheStats().stored, 2u);

  site_->Cleanup(now);  // nothing deleted
  EXPECT_EQ(site_->CacheStats().stored, 2u);
  auto pruned = database::PruneBefore(*db_, now - std::chrono::hours(24 * 10));
  ASSERT_TRUE(pruned) << pruned.error().message();
  ASSERT_EQ(pruned->entries, 1);
  site_->Cleanup(now);
  EXPECT_EQ(site_->CacheStats().stored, 1u);  // the later range cannot hold older entries
  const Response page = serve("GET", "/1/last-30/all-pages/export.csv");
  EXPECT_EQ(page.body.find("/20-days-ago"), std::string::npos);
  EXPECT_NE(page.body.find("/2-days-ago"), std::string::npos);
}

// A database that cannot be reached is not a missing page: 503 with Retry-After, nothing cached,
// and the page is served once the database is back. An unknown property stays 404.
TEST_F(SiteTest, ADatabaseThatIsAwayAnswers503AndAnUnknownProperty404) {
  ASSERT_TRUE(db_->AddProperty("site"));
  startSite();
  EXPECT_EQ(serve("GET", "/2/last-7/summary/").status, 404);

  // The file gives way to a folder of its name; connections older than a second are opened anew,
  // and opening a folder as a database fails.
  const std::filesystem::path file = dir_.path() + "/site.db", away = dir_.path() + "/away";
  std::filesystem::create_directory(away);
  for (const char* suffix : {"", "-wal", "-shm"})
    if (std::filesystem::exists(file.string() + suffix))
      std::filesystem::rename(file.string() + suffix, away / ("site.db" + std::string(suffix)));
  std::filesystem::create_directory(file);
  std::this_thread::sleep_for(1100ms);
  for (const char* target : {"/1/last-7/summary/", "/"}) {
    const Response res = serve("GET", target);
    EXPECT_EQ(res.status, 503) << target << ": " << res.body;
    EXPECT_EQ(res.Header("Retry-After"), "5") << target;
  }
  EXPECT_EQ(site_->CacheStats().stored, 0u);

  std::filesystem::remove(file);
  for (const auto& moved : std::filesystem::directory_iterator(away))
    std::filesystem::rename(moved.path(), file.parent_path() / moved.path().filename());
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(serve("GET", "/1/last-7/summary/").status, 200);
}

// A report that finds its own figures inconsistent.
class inconsistentReport : public reports::Report {
 public:
  explicit inconsistentReport(reports::ReportInfo info) : info_(std::move(info)) {}
  const reports::ReportInfo& Info() const override { return info_; }
  Result<reports::ReportData> PrepareData() override {
    return Fail("Unable to get daily data block for day '2023-10-10 00:00:00'");
  }
  Result<std::vector<reports::Dimension>> PrimaryDimensions() const override {
    return std::vector<reports::Dimension>{};
  }
  Result<std::vector<reports::Dimension>> SecondaryDimensions() const override {
    return std::vector<reports::Dimension>{};
  }

 private:
  reports::ReportInfo info_;
};

// An inconsistency abandons its request only: a plain 500, the reason logged as critical (never
// shown), and the same build goes on serving the other reports.
TEST_F(SiteTest, AReportInconsistencyAnswers500AndIsLoggedCritical) {
  ASSERT_TRUE(db_->AddProperty("site"));
  std::ostringstream logged;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
  sink->set_pattern("%l %v");
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));

  SiteOptions options{.version = "test", .workers = 2};
  reports::ReportInfo broken{"Broken", "Behavior", "broken", nullptr};
  broken.Ctor = [broken](const aggregator::Aggregator&,
                         const reports::Query&) -> Result<std::unique_ptr<reports::Report>> {
    return std::make_unique<inconsistentReport>(broken);
  };
  options.reports.push_back(broken);
  startSite(std::move(options));

  Response res = serve("GET", "/1/last-7/broken/");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Server error");
  EXPECT_EQ(serve("GET", "/1/last-7/summary/").status, 200);
  EXPECT_EQ(site_->CacheStats().buildsStarted, 1u);
  site_->Stop();
  spdlog::set_default_logger(previous);
  EXPECT_NE(
      logged.str().find("critical Unable to get daily data block for day '2023-10-10 00:00:00'"),
      std::string::npos)
      << logged.str();
}

}  // namespace
}  // namespace hitloom::web
