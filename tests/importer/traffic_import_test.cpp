// What an import counts of every line, on every storage engine the test script started: the
// traffic counts it stores beside the entries, and what the settings on pages, downloads and
// resources change.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "process.h"
#include "test_databases.h"

namespace hitloom::testing {
namespace {

using database::Facet;
using database::TrafficKind;

// Pipes small hand-made access logs into the hitloom executable and reads the stored counts back
// from its database. The fixture hands one test database's URL to the child process and opens the
// same database in the test process after the child has ended. The tests add the property "site"
// first, because the import names it. Expected totals are worked out by hand from the log lines,
// so changing a line means working them out again.
const std::string kFirefox =
    "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/116.0";
const std::string kGptBot =
    "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.1; "
    "+https://openai.com/gptbot)";
const std::string kGooglebot =
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";
// A named AI assistant whose string passes the ignore list: a browser, as the list decides.
const std::string kBrowserShapedAssistant =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36 Claude-User/1.0";

// Writes one line in the combined log format, newline included, so that results join with + into a
// log. Date and zone are fixed and must agree with day(), or the count queries would miss the
// lines.
std::string logLine(const std::string& address, const std::string& time, const std::string& request,
                    int status, int64_t bytes, const std::string& agent,
                    const std::string& referer = "-") {
  return address + " - - [01/Mar/2024:" + time + " +0000] \"" + request + "\" " +
         std::to_string(status) + " " + std::to_string(bytes) + " \"" + referer + "\" \"" + agent +
         "\"\n";
}

// Lines of every kind, 14 of them, in two quarter hours (10:00 to 10:14 and 10:15 to 10:29).
std::string mixedLog() {
  return logLine("10.0.0.1", "10:00:00", "GET /index.php?p=1 HTTP/1.1", 200, 1000, kFirefox) +
         logLine("10.0.0.1", "10:00:01", "GET /style.css HTTP/1.1", 304, 0, kFirefox) +
         logLine("10.0.0.1", "10:00:02", "GET /about.html HTTP/1.1", 200, 2000, kFirefox) +
         logLine("10.0.0.1", "10:00:03", "GET /old-link HTTP/1.1", 404, 100, kFirefox,
                 "https://site.example/index.php") +
         logLine("10.0.0.1", "10:00:04", "POST /form HTTP/1.1", 200, 10, kFirefox) +
         logLine("10.0.0.2", "10:01:00", "GET /release.tar.gz HTTP/1.1", 200, 50000, kFirefox) +
         logLine("10.0.0.2", "10:01:01", "GET /release.tar.gz HTTP/1.1", 206, 5000, kFirefox) +
         logLine("10.0.0.3", "10:02:00", "GET /index.php HTTP/1.1", 200, 1000, kGptBot) +
         logLine("10.0.0.3", "10:02:01", "GET /logo.png HTTP/1.1", 200, 300, kGptBot) +
         logLine("10.0.0.4", "10:03:00", "GET /api HTTP/1.1", 503, 20, kGooglebot) +
         logLine("10.0.0.5", "10:04:00", "GET /x HTTP/1.1", 200, 7, "curl/8.5.0") +
         logLine("10.0.0.5", "10:04:01", "GET /%zz HTTP/1.1", 400, 7, "curl/8.5.0") +
         logLine("10.0.0.6", "10:16:00", "GET /ask HTTP/1.1", 200, 900, kBrowserShapedAssistant) +
         logLine("10.0.0.6", "10:16:01", "GET /old-link HTTP/1.1", 404, 100, "-",
                 "https://site.example/about.html");
}

class TrafficImport : public ::testing::TestWithParam<std::string> {
 protected:
  // gtest sets the parameter before it constructs the fixture, so GetParam() works this early.
  TrafficImport() : db_(GetParam()) {}

  RunResult hitloom(const std::vector<std::string>& args, const std::string& input,
                    std::map<std::string, std::string> env = {}) {
    // Set after the caller's entries, so the child always works on the database that open() reads.
    env["DATABASE_URL"] = db_.url();
    return RunHitloom(args, {.cwd = dir_.path(), .input = input, .env = env});
  }
  // ASSERT macros need a function that returns void, so a failure is only recorded here and null
  // returned; callers must check the pointer.
  std::unique_ptr<database::Database> open() {
    auto opened = database::Database::New(db_.url());
    EXPECT_TRUE(opened.has_value());
    return opened ? std::move(*opened) : nullptr;
  }
  // The 1 is the id that the first property added gets. The range is 24 hours from midnight UTC,
  // or 96 quarter hours.
  database::CountRange day() const {
    const TimePoint start(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1));
    return database::CountRange{1, start, start + std::chrono::hours(24)};
  }

  TempDir dir_;
  TestDatabase db_;
};

TEST_P(TrafficImport, CountsEveryLineOnceByKindAndEachFacetItsLines) {
  ASSERT_EQ(hitloom({"ap", "site"}, "").status, 0);
  // One extension is given with its dot and one without; both forms must work. "gz" has to match
  // the last part of release.tar.gz.
  RunResult r = hitloom({"import", "site"}, mixedLog(),
                        {{"IMPORT_PAGE_EXTENSIONS", ".php"}, {"IMPORT_DOWNLOAD_EXTENSIONS", "gz"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto db = open();
  ASSERT_TRUE(db);

  auto traffic = db->TrafficCounts(day());
  ASSERT_TRUE(traffic.has_value()) << traffic.error().message();
  // The rows are finer than what is checked, split by quarter hour and method too, so they are
  // summed: three of the four browser pages fall in the first quarter hour and /ask in the second.
  std::map<TrafficKind, int64_t> hits, bytes;
  int64_t posts = 0;
  for (const auto& t : *traffic) {
    hits[t.Kind] += t.Hits, bytes[t.Kind] += t.Bytes;
    if (t.Method == "POST") posts += t.Hits;
  }
  // .php is a page now, .html still a resource; the assistant passes the ignore list.
  EXPECT_EQ(hits[TrafficKind::kBrowserPage], 4);  // index.php, old-link, form, ask
  // style.css, about.html and release.tar.gz twice. The kinds add up to 4 + 4 + 3 + 3 = 14, the
  // whole log.
  EXPECT_EQ(hits[TrafficKind::kBrowserResource], 4);
  EXPECT_EQ(hits[TrafficKind::kCrawler], 3);    // GPTBot twice, Googlebot
  EXPECT_EQ(hits[TrafficKind::kOtherTool], 3);  // curl twice, no agent
  EXPECT_EQ(bytes[TrafficKind::kBrowserResource], 0 + 2000 + 50000 + 5000);
  EXPECT_EQ(posts, 1);
  // A bucket is a quarter hour: 10:15 is number 10 * 4 + 1 = 41 of the day. Reading it from the
  // last row relies on rows ordered by time.
  EXPECT_EQ(traffic->back().Bucket, database::BucketOf(day().From) + 41);  // 10:15

  auto crawlers = db->KeyedCountTotals(day(), Facet::kCrawler);
  ASSERT_TRUE(crawlers.has_value());
  std::vector<std::string> named;
  for (const auto& c : *crawlers)
    named.push_back(c.Key + " " + c.Detail + " " + std::to_string(c.Hits) + "/" +
                    std::to_string(c.Pages));
  // GPTBot's 2/1 is /index.php as a page and /logo.png as none; the 404 without an agent and
  // Googlebot's 503 still count as pages. The assistant is absent because it counts as a browser.
  // The order is compared too: two hits come before one.
  EXPECT_EQ(named,
            (std::vector<std::string>{"GPTBot ai-crawler 2/1", "curl library-tool 2/1",
                                      "(none) library-tool 1/1", "Googlebot search-engine 1/1"}));

  auto missing = db->KeyedCountTotals(day(), Facet::kNotFound);
  ASSERT_TRUE(missing.has_value());
  // One path with two referers makes two rows, because the referer is kept as the detail.
  ASSERT_EQ(missing->size(), 2u);
  EXPECT_EQ((*missing)[0].Key, "/old-link");
  EXPECT_EQ((*missing)[0].Detail, "https://site.example/about.html");
  EXPECT_EQ((*missing)[1].Detail, "https://site.example/index.php");
  auto failing = db->KeyedCountTotals(day(), Facet::kServerError);
  ASSERT_TRUE(failing.has_value());
  ASSERT_EQ(failing->size(), 1u);
  EXPECT_EQ((*failing)[0].Key + " " + (*failing)[0].Detail, "/api 503");
  auto downloads = db->KeyedCountTotals(day(), Facet::kDownload);
  ASSERT_TRUE(downloads.has_value());
  ASSERT_EQ(downloads->size(), 1u);
  EXPECT_EQ((*downloads)[0].Key, "/release.tar.gz");
  // The 200 and the 206 are both hits; the 206 is also the partial one, and its bytes are added:
  // 50000 + 5000.
  EXPECT_EQ((*downloads)[0].Hits, 2);
  EXPECT_EQ((*downloads)[0].Partial, 1);
  EXPECT_EQ((*downloads)[0].Bytes, 55000);
  auto types = db->KeyedCountTotals(day(), Facet::kFileType);
  ASSERT_TRUE(types.has_value());
  // Only the sum is checked: lines without an extension, and even the malformed /%zz, must get a
  // file type too.
  int64_t typed = 0;
  for (const auto& t : *types) typed += t.Hits;
  EXPECT_EQ(typed, 14);

  // The .php pages are entries; the visitor whose only resource was answered 304 fetched one.
  EXPECT_EQ(db_.Column("SELECT COUNT(*) FROM raw_log_entries r JOIN pages p ON p.id = r.page "
                       "WHERE p.path = '/index.php'"),
            std::vector<std::string>{"1"});
  // /style.css, although answered 304, and /about.html, a resource under these settings.
  EXPECT_EQ(db_.Column("SELECT resource_views FROM visitors WHERE address = '10.0.0.1'"),
            std::vector<std::string>{"2"});
  // Said at the end: the .html requests counted as resources.
  EXPECT_NE(r.err.find("1 browser request for .html paths was counted as a static resource"),
            std::string::npos)
      << r.err;
}

TEST_P(TrafficImport, BadSettingsStopTheImportBeforeItReads) {
  ASSERT_EQ(hitloom({"ap", "site"}, "").status, 0);
  // Both lists begin with a valid item and go wrong in the second, so every item has to be
  // checked.
  const std::pair<const char*, const char*> bad[] = {
      {"IMPORT_PAGE_EXTENSIONS", ".php, .h?ml"},
      {"IMPORT_DOWNLOAD_EXTENSIONS", "zip ."},
      {"IMPORT_REQUIRE_RESOURCES", "maybe"},
  };
  for (const auto& [variable, value] : bad) {
    // A real log is piped in, so an import that read before checking would leave rows for the
    // count below to find.
    RunResult r = hitloom({"import", "site"}, mixedLog(), {{variable, value}});
    EXPECT_EQ(r.status, 1) << variable;
    EXPECT_NE(r.out.find(variable), std::string::npos) << r.out;
  }
  EXPECT_EQ(db_.Column("SELECT COUNT(*) FROM traffic_counts"), std::vector<std::string>{"0"});
  // The server builds sessions by the same setting, and refuses to start with a wrong one.
  RunResult server = RunHitloom(
      {"server"}, {.cwd = dir_.path(),
                   .env = {{"DATABASE_URL", db_.url()}, {"IMPORT_REQUIRE_RESOURCES", "maybe"}},
                   .timeout = std::chrono::seconds(20)});
  EXPECT_EQ(server.status, 1);
  EXPECT_NE((server.out + server.err).find("requireResources"), std::string::npos)
      << server.out << server.err;
}

TEST_P(TrafficImport, WarnsWhenManyPagesComeFromVisitorsWithoutResourcesUnlessTold) {
  ASSERT_EQ(hitloom({"ap", "site"}, "").status, 0);
  std::string log;
  // Ten visitors ask for one page each and only the last fetches no style sheet: 1 of 10 is
  // exactly the limit.
  for (int i = 0; i < 10; ++i) {
    const std::string address = "10.1.0." + std::to_string(i);
    log += logLine(address, "11:00:00", "GET / HTTP/1.1", 200, 1, kFirefox);
    if (i < 9) log += logLine(address, "11:00:01", "GET /a.css HTTP/1.1", 200, 1, kFirefox);
  }
  // One page request in ten without a resource: no more than a tenth, no warning.
  RunResult fine = hitloom({"import", "site"}, log);
  EXPECT_EQ(fine.err.find("requireResources"), std::string::npos) << fine.err;
  const std::string cdn = logLine("10.2.0.1", "12:00:00", "GET / HTTP/1.1", 200, 1, kFirefox) +
                          logLine("10.2.0.2", "12:00:00", "GET / HTTP/1.1", 200, 1, kFirefox);
  // The expected "2 of 2" covers this import alone, not the ten pages imported before it.
  RunResult warned = hitloom({"import", "site"}, cdn);
  EXPECT_NE(warned.err.find("level=warning msg= - 2 of 2 browsers' page requests (100 %)"),
            std::string::npos)
      << warned.err;
  EXPECT_NE(warned.err.find("set [import] requireResources = false"), std::string::npos);
  RunResult told = hitloom({"import", "site"}, cdn, {{"IMPORT_REQUIRE_RESOURCES", "false"}});
  EXPECT_EQ(told.err.find("requireResources"), std::string::npos) << told.err;
}

// A line more than an hour late opens its quarter hour again, which then closes a second time
// within one batch: its rows add up once each.
TEST_P(TrafficImport, LateLinesAddToTheirQuarterHour) {
  ASSERT_EQ(hitloom({"ap", "site"}, "").status, 0);
  // The 12:00 line closes the 10:00 quarter hour, and the lines at 10:01 and 10:02 each open it
  // again. All three share bucket, path and referer, so they belong in one row.
  const std::string log = logLine("10.0.0.1", "10:00:00", "GET /gone HTTP/1.1", 404, 1, kGptBot) +
                          logLine("10.0.0.1", "12:00:00", "GET / HTTP/1.1", 200, 1, kGptBot) +
                          logLine("10.0.0.1", "10:01:00", "GET /gone HTTP/1.1", 404, 1, kGptBot) +
                          logLine("10.0.0.1", "12:30:00", "GET / HTTP/1.1", 200, 1, kGptBot) +
                          logLine("10.0.0.1", "10:02:00", "GET /gone HTTP/1.1", 404, 1, kGptBot);
  RunResult r = hitloom({"import", "site"}, log);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto db = open();
  ASSERT_TRUE(db);
  // Asked by bucket because totals would add up split rows and hide them.
  auto missing = db->KeyedCountsByBucket(day(), Facet::kNotFound);
  ASSERT_TRUE(missing.has_value());
  ASSERT_EQ(missing->size(), 1u);
  // Overwriting at each close would leave 1; adding an earlier part again would give more than 3.
  EXPECT_EQ((*missing)[0].Hits, 3);
  auto crawlers = db->KeyedCountTotals(day(), Facet::kCrawler);
  ASSERT_TRUE(crawlers.has_value());
  ASSERT_EQ(crawlers->size(), 1u);
  // Three lines in bucket 40 and one each in 48 (12:00) and 50 (12:30).
  EXPECT_EQ((*crawlers)[0].Hits, 5);
}

// Runs the tests above once per engine. The engine's name ends the test's name, so it must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, TrafficImport, ::testing::ValuesIn(AvailableEngines()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace hitloom::testing
