// The import verb as users run it, on every storage engine the test script started: which lines
// are kept, what is stored, what is said, and that a failed import leaves the database as it was.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.h"
#include "process.h"
#include "test_databases.h"

namespace hitloom::testing {
namespace {

const std::string kFirefox =
    "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/116.0";
const std::string kChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/116.0.0.0 Safari/537.36";
const std::string kSafari =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/16.6 Safari/605.1.15";

std::string logLine(const std::string& address, const std::string& time, const std::string& request,
                    int status, const std::string& agent, const std::string& referer = "-") {
  return address + " - - [10/Oct/2023:" + time + "] \"" + request + "\" " + std::to_string(status) +
         " 1234 \"" + referer + "\" \"" + agent + "\"\n";
}

// One log with a line of every kind the importer tells apart.
std::string mixedLog() {
  return
      // a page from a search engine; the fragment goes, the query stays raw
      logLine("10.0.0.1", "10:00:00 +0000", "GET /search?q=a%20b#top HTTP/1.1", 200, kFirefox,
              "https://www.google.com/") +
      // resources of that visitor: counted, the earlier one lowers the first-seen time
      logLine("10.0.0.1", "10:00:01 +0000", "GET /index.html HTTP/1.1", 200, kFirefox) +
      logLine("10.0.0.1", "09:59:00 +0000", "GET /App.JS HTTP/1.1", 200, kFirefox) +
      // a resource answered 304 is a browser revalidating its cache: counted as well; one
      // answered otherwise, and one of a visitor without pages, are not
      logLine("10.0.0.1", "10:00:02 +0000", "GET /style.css HTTP/1.1", 304, kFirefox) +
      logLine("10.0.0.1", "10:00:03 +0000", "GET /logo.png HTTP/1.1", 404, kFirefox) +
      logLine("10.0.0.2", "10:01:00 +0000", "GET /favicon.ico HTTP/1.1", 200, kSafari) +
      // HEAD and an error status are stored; the path is stored decoded
      logLine("10.0.0.1", "10:02:00 +0000", "HEAD /caf%C3%A9 HTTP/1.1", 404, kFirefox) +
      // dropped: method, malformed escape, agents that are no browsers
      logLine("10.0.0.1", "10:03:00 +0000", "POST /form HTTP/1.1", 200, kFirefox) +
      logLine("10.0.0.1", "10:04:00 +0000", "GET /%zz HTTP/1.1", 200, kFirefox) +
      logLine("10.0.0.3", "10:05:00 +0000", "GET /x HTTP/1.1", 200, "-") +
      logLine("10.0.0.3", "10:05:00 +0000", "GET /x HTTP/1.1", 200, "") +
      logLine("10.0.0.3", "10:05:00 +0000", "GET /x HTTP/1.1", 200, "Wget/1.21.3") +
      logLine("10.0.0.3", "10:05:00 +0000", "GET /x HTTP/1.1", 200, "5Mozilla/5.0 (X11)") +
      logLine("10.0.0.3", "10:05:00 +0000", "GET /x HTTP/1.1", 200, "(x/1 (y)") +
      logLine("10.0.0.3", "10:05:00 +0000", "GET /x HTTP/1.1", 200,
              "Mozilla/5.0 (X11; Linux) Some-CrawlBOT/2.0") +
      // the same address with another agent is another visitor
      logLine("10.0.0.1", "10:06:00 +0000", "GET /about/ HTTP/1.1", 200, kChrome) +
      // an exact repeat is a duplicate
      logLine("10.0.0.1", "10:00:00 +0000", "GET /search?q=a%20b#top HTTP/1.1", 200, kFirefox,
              "https://www.google.com/") +
      // times become UTC; the method is upper-cased
      logLine("10.0.0.4", "12:07:00 +0200", "GET /blog/2023/ HTTP/1.1", 500, kFirefox) +
      logLine("10.0.0.4", "10:08:00 +0000", "get /lower HTTP/1.1", 200, kFirefox);
}

const std::string kNoGeolocation =
    "level=warning msg= - no geolocation: ./IP2LOCATION-LITE-DB3.BIN does not exist (set "
    "[geolocation] file, or an empty one for none)\n";

std::string infoLines(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) out += "level=info msg=" + m + "\n";
  return out;
}

// SQL that joins texts, per engine.
std::string concat(const TestDatabase& db, const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += db.engine() == "mysql" ? ", '|', " : " || '|' || ";
    out += p;
  }
  return db.engine() == "mysql" ? "CONCAT(" + out + ")" : out;
}

// Everything stored, as text, to compare before and after.
std::vector<std::string> dump(const TestDatabase& db) {
  std::vector<std::string> all;
  auto add = [&](const std::string& table, const std::vector<std::string>& columns) {
    for (auto& row :
         db.Column("SELECT " + concat(db, columns) + " FROM " + table + " ORDER BY id")) {
      all.push_back(table + ": " + row);
    }
  };
  add("properties", {"id", "name"});
  add("user_agents", {"id", "value", "browser"});
  add("visitors", {"id", "address", "user_agent", "resource_views", "first_seen", "country"});
  add("pages", {"id", "path"});
  add("raw_log_entries",
      {"id", "property", "visitor", "time", "status", "method", "page", "query", "referrer"});
  return all;
}

class ImportTest : public ::testing::TestWithParam<std::string> {
 protected:
  ImportTest() : db_(GetParam()) {}

  RunResult hitloom(const std::vector<std::string>& args, const std::string& input = "") {
    return RunHitloom(args,
                      {.cwd = dir_.path(), .input = input, .env = {{"DATABASE_URL", db_.url()}}});
  }
  void addProperty(const std::string& name) {
    RunResult r = hitloom({"ap", name});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  TempDir dir_;
  TestDatabase db_;
};

TEST_P(ImportTest, KeepsPageRequestsOfBrowsersAndCountsResources) {
  addProperty("site");
  RunResult r = hitloom({"import", "site"}, mixedLog());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // Geolocation is off for want of the default file, which a warning says; the .html resource
  // and the visitors without resources are told of; the end says what became of every line.
  EXPECT_EQ(r.err, kNoGeolocation +
                       infoLines({" - reading log data...",
                                  " - 1 browser request for .html paths was counted as a static "
                                  "resource, not as a page; to keep such requests as pages, set "
                                  "[import] pageExtensions = .html"}) +
                       "level=warning msg= - 2 of 4 browsers' page requests (50 %) come from "
                       "visitors that fetched no image, script or style sheet in this log: "
                       "reports take them for automated and leave them out. If the site's "
                       "assets come from elsewhere (a CDN), set [import] requireResources = "
                       "false\n" +
                       infoLines({" - importing into 'site' (id = 1)",
                                  " - user agents created 3, visitors created 3, pages created 5, "
                                  "duplicate entries skept 1",
                                  " - 19 lines read, 5 entries stored, 1 duplicate; not stored: "
                                  "1 with an unreadable target, 1 not a page request (a method "
                                  "other than GET and HEAD), 6 of bots and tools, 3 resources "
                                  "(counted on their visitors), 1 resource answered neither 200 "
                                  "nor 304, 1 resource before any page of its visitor",
                                  " - done"}));

  EXPECT_EQ(db_.Column("SELECT " +
                       concat(db_, {"p.path", "r.method", "r.status", "r.query", "r.referrer"}) +
                       " FROM raw_log_entries r JOIN pages p ON p.id = r.page ORDER BY r.time"),
            (std::vector<std::string>{"/search|GET|200|q=a%20b|https://www.google.com/",
                                      "/café|HEAD|404||", "/about/|GET|200||",
                                      "/blog/2023/|GET|500||", "/lower|GET|200||"}));
  EXPECT_EQ(
      db_.Column("SELECT " + concat(db_, {"v.address", "v.resource_views", "u.browser"}) +
                 " FROM visitors v JOIN user_agents u ON u.id = v.user_agent ORDER BY v.id"),
      (std::vector<std::string>{"10.0.0.1|3|Firefox", "10.0.0.1|0|Chrome", "10.0.0.4|0|Firefox"}));
  // The agent of the resource-only visitor is still stored; no visitor is.
  EXPECT_EQ(db_.Column("SELECT browser FROM user_agents ORDER BY browser"),
            (std::vector<std::string>{"Chrome", "Firefox", "Safari"}));
  auto firstSeen = db_.Column("SELECT first_seen FROM visitors ORDER BY id");
  ASSERT_EQ(firstSeen.size(), 3u);
  EXPECT_EQ(firstSeen[0].substr(0, 19), "2023-10-10 09:59:00");
  EXPECT_EQ(firstSeen[2].substr(0, 19), "2023-10-10 10:07:00");  // 12:07 at +0200
}

TEST_P(ImportTest, ImportingAgainAddsNothingUnlessReadFromTheStart) {
  addProperty("site");
  ASSERT_EQ(hitloom({"import", "site"}, mixedLog()).status, 0);
  RunResult again = hitloom({"i", "site"}, mixedLog());
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.err.find("msg= - user agents created 0, visitors created 0, pages created 0, "
                           "duplicate entries skept 0\n"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(db_.Column("SELECT resource_views FROM visitors ORDER BY id"),
            (std::vector<std::string>{"3", "0", "0"}));
  // Read from the start on purpose, the entries are skipped and the resources counted again.
  again = hitloom({"i", "--from-start", "site"}, mixedLog());
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.err.find("msg= - user agents created 0, visitors created 0, pages created 0, "
                           "duplicate entries skept 6\n"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(db_.Column("SELECT COUNT(*) FROM raw_log_entries"), std::vector<std::string>{"5"});
  EXPECT_EQ(db_.Column("SELECT resource_views FROM visitors ORDER BY id"),
            (std::vector<std::string>{"6", "0", "0"}));

  // A second property takes the same lines as its own entries.
  addProperty("mirror");
  RunResult other = hitloom({"import", "mirror"}, mixedLog());
  EXPECT_NE(other.err.find("duplicate entries skept 1\n"), std::string::npos) << other.err;
  EXPECT_EQ(db_.Column("SELECT COUNT(*) FROM raw_log_entries"), std::vector<std::string>{"10"});
}

TEST_P(ImportTest, SkipsUnreadableLinesAndSaysSo) {
  addProperty("site");
  const std::string good = logLine("10.0.0.1", "10:00:00 +0000", "GET / HTTP/1.1", 200, kFirefox);
  std::string longLine = logLine("10.0.0.1", "10:00:01 +0000",
                                 "GET /" + std::string(70000, 'a') + " HTTP/1.1", 200, kFirefox);
  std::string input = good + "this is no log line\r\n" + longLine +
                      logLine("10.0.0.1", "10:00:02 +0000", "GET /late HTTP/1.1", 200, kFirefox) +
                      "10.0.0.1 - - [yesterday] \"GET /when HTTP/1.1\" 200 1 \"-\" \"" + kFirefox +
                      "\"\n" + "\n";
  RunResult r = hitloom({"import", "site"}, input);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, kNoGeolocation + infoLines({" - reading log data..."}) +
                       "level=warning msg= - 2 of 2 browsers' page requests (100 %) come from "
                       "visitors that fetched no image, script or style sheet in this log: "
                       "reports take them for automated and leave them out. If the site's "
                       "assets come from elsewhere (a CDN), set [import] requireResources = "
                       "false\n" +
                       infoLines({" - importing into 'site' (id = 1)",
                                  " - user agents created 1, visitors created 1, pages created 2, "
                                  "duplicate entries skept 0",
                                  " - 6 lines read, 2 entries stored, 0 duplicates; not stored: 1 "
                                  "longer than 65535 bytes, 1 not in the combined format, 1 "
                                  "blank, 1 with an unreadable time",
                                  " - done"}));
  EXPECT_EQ(db_.Column("SELECT path FROM pages ORDER BY id"),
            (std::vector<std::string>{"/", "/late"}));
}

TEST_P(ImportTest, ErrorsAreReportedOnStandardOutput) {
  RunResult noName = hitloom({"import"});
  EXPECT_EQ(noName.status, 1);
  EXPECT_EQ(noName.out,
            "Error: property name is required\nUsage:\n\tcat log | hitloom <import|i> <property "
            "name>\n\t\tImports a log file into the named property\n\n");
  // Arguments after the name are log files; the property is looked up first.
  EXPECT_EQ(hitloom({"i", "a", "b"}).out,
            "Error importing data: Error finding property 'a': record not found; add it first: "
            "hitloom add-property a\n");

  RunResult unknown = hitloom({"import", "nowhere"}, mixedLog());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out,
            "Error importing data: Error finding property 'nowhere': record not found; add it "
            "first: hitloom add-property nowhere\n");
  EXPECT_EQ(hitloom({"import", "it's here"}).out,
            "Error importing data: Error finding property 'it's here': record not found; add it "
            "first: hitloom add-property 'it'\\''s here'\n");

  // Standard input that cannot be read fails the import, and nothing is stored.
  addProperty("site");
  const std::string outFile = dir_.path() + "/out", errFile = dir_.path() + "/err";
  const std::string command = "cd '" + dir_.path() + "' && env -i DATABASE_URL='" + db_.url() +
                              "' '" + HitloomBinary() + "' import site < / > out 2> err";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::stringstream out;
  out << std::ifstream(outFile).rdbuf();
  EXPECT_EQ(out.str(),
            "Error importing data: Error reading log data: read failed: Is a directory\n");
  EXPECT_EQ(db_.Column("SELECT COUNT(*) FROM raw_log_entries"), std::vector<std::string>{"0"});
}

// Makes the engine refuse a raw entry whose query is "boom".
void refuseBoom(const TestDatabase& db) {
  if (db.engine() == "sqlite3") {
    db.Exec(
        "CREATE TRIGGER boom BEFORE INSERT ON raw_log_entries WHEN NEW.query = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  } else if (db.engine() == "postgres") {
    db.Exec(
        "CREATE FUNCTION boom() RETURNS trigger AS $$ BEGIN IF NEW.query = 'boom' THEN "
        "RAISE EXCEPTION 'boom refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
    db.Exec(
        "CREATE TRIGGER boom BEFORE INSERT ON raw_log_entries FOR EACH ROW EXECUTE "
        "FUNCTION boom()");
  } else {
    db.Exec(
        "CREATE TRIGGER boom BEFORE INSERT ON raw_log_entries FOR EACH ROW BEGIN IF "
        "NEW.query = 'boom' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'boom refused'; "
        "END IF; END");
  }
}

TEST_P(ImportTest, AFailureWhileStoringLeavesEveryTableAsItWas) {
  addProperty("site");
  ASSERT_EQ(hitloom({"import", "site"}, mixedLog()).status, 0);
  refuseBoom(db_);
  const std::vector<std::string> before = dump(db_);

  // New agents, visitors and pages, resource counts of a stored visitor, then the refused entry.
  std::string second =
      logLine("10.0.0.1", "08:00:00 +0000", "GET /fresh HTTP/1.1", 200, kFirefox) +
      logLine("10.0.0.1", "08:00:01 +0000", "GET /logo.png HTTP/1.1", 200, kFirefox) +
      logLine("10.0.0.9", "11:00:00 +0000", "GET /new HTTP/1.1", 200, kSafari) +
      logLine("10.0.0.9", "11:00:01 +0000", "GET /?boom HTTP/1.1", 200, kSafari) +
      logLine("10.0.0.9", "11:00:02 +0000", "GET /after HTTP/1.1", 200, kSafari);
  RunResult r = hitloom({"import", "site"}, second);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Error importing data: Error adding log entry: ")) << r.out;
  EXPECT_NE(r.out.find("boom refused"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(" - done"), std::string::npos) << r.err;
  EXPECT_EQ(dump(db_), before);
}

// The log is read while earlier lines are stored. A failure on the storing side must stop the
// reading of a log much longer than the batches that may wait (the reader must not wait for
// ever on a full queue), say why, and store nothing.
TEST_P(ImportTest, AFailureWhileStoringStopsTheReadingAndStoresNothing) {
  addProperty("site");
  ASSERT_EQ(hitloom({"import", "site"}, mixedLog()).status, 0);
  refuseBoom(db_);
  const std::vector<std::string> before = dump(db_);

  std::string log = logLine("10.0.0.9", "11:00:00 +0000", "GET /?boom HTTP/1.1", 200, kSafari);
  for (int i = 0; i < 100000; ++i) {
    log += logLine("10.0.1." + std::to_string(i % 250), "12:00:00 +0000",
                   "GET /p" + std::to_string(i) + " HTTP/1.1", 200, kFirefox);
  }
  RunResult r = RunHitloom({"import", "site"}, {.cwd = dir_.path(),
                                                .input = log,
                                                .env = {{"DATABASE_URL", db_.url()}},
                                                .timeout = std::chrono::minutes(3)});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.out.starts_with("Error importing data: Error adding log entry: ")) << r.out;
  EXPECT_NE(r.out.find("boom refused"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(" - done"), std::string::npos) << r.err;
  EXPECT_EQ(dump(db_), before);
}

TEST_P(ImportTest, AFailedCommitIsAFailure) {
  if (db_.engine() == "mysql") GTEST_SKIP() << "MariaDB checks no constraint at commit";
  addProperty("site");
  ASSERT_EQ(hitloom({"import", "site"}, mixedLog()).status, 0);
  // A deferred foreign key that an entry with the query "late" breaks: checked only at commit.
  if (db_.engine() == "sqlite3") {
    db_.Exec(
        "CREATE TABLE guard (page INTEGER REFERENCES pages(id) DEFERRABLE INITIALLY DEFERRED)");
    db_.Exec(
        "CREATE TRIGGER late AFTER INSERT ON raw_log_entries WHEN NEW.query = 'late' "
        "BEGIN INSERT INTO guard VALUES (-1); END");
  } else {
    db_.Exec("CREATE TABLE guard (page bigint REFERENCES pages(id) DEFERRABLE INITIALLY DEFERRED)");
    db_.Exec(
        "CREATE FUNCTION late() RETURNS trigger AS $$ BEGIN IF NEW.query = 'late' THEN "
        "INSERT INTO guard VALUES (-1); END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
    db_.Exec(
        "CREATE TRIGGER late AFTER INSERT ON raw_log_entries FOR EACH ROW EXECUTE "
        "FUNCTION late()");
  }
  const std::vector<std::string> before = dump(db_);
  RunResult r = hitloom({"import", "site"},
                        logLine("10.0.0.8", "11:00:00 +0000", "GET /?late HTTP/1.1", 200, kSafari));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Error importing data: can't commit transaction: ")) << r.out;
  EXPECT_EQ(dump(db_), before);
}

// A log of `lines` page and resource requests from visitors numbered from `firstVisitor`, so
// that two logs can share visitors, agents and pages.
std::string generatedLog(int firstVisitor, int lines) {
  const std::string agents[] = {kFirefox, kChrome, kSafari};
  std::string log;
  for (int i = 0; i < lines; ++i) {
    const int visitor = firstVisitor + i % 40;
    const std::string address = "10.0." + std::to_string(visitor) + ".1";
    const std::string time = "1" + std::to_string(i / 600) + ":" +
                             std::to_string(10 + i / 60 % 10 * 5) + ":" +
                             std::to_string(10 + i % 50) + " +0000";
    const std::string target =
        i % 5 == 4 ? "/asset" + std::to_string(i % 3) + ".js"
                   : "/page" + std::to_string(i % 30) + "?x=" + std::to_string(i % 7);
    log += logLine(address, time, "GET " + target + " HTTP/1.1", 200, agents[visitor % 3],
                   i % 4 ? "-" : "https://example.com/" + std::to_string(i % 11));
  }
  return log;
}

// Everything stored, without ids (which depend on who went first), in a fixed order.
std::vector<std::string> contents(const TestDatabase& db) {
  std::vector<std::string> all;
  auto add = [&](const std::string& what, const std::vector<std::string>& columns,
                 const std::string& from) {
    for (auto& row : db.Column("SELECT " + concat(db, columns) + " FROM " + from))
      all.push_back(what + ": " + row);
  };
  add("agent", {"value", "browser", "operating_system"}, "user_agents");
  add("page", {"path"}, "pages");
  add("visitor", {"v.address", "u.value", "v.resource_views", "v.first_seen"},
      "visitors v JOIN user_agents u ON u.id = v.user_agent");
  add("entry",
      {"pr.name", "v.address", "u.value", "r.time", "r.status", "r.method", "p.path", "r.query",
       "r.referrer"},
      "raw_log_entries r JOIN properties pr ON pr.id = r.property JOIN visitors v ON v.id = "
      "r.visitor JOIN user_agents u ON u.id = v.user_agent JOIN pages p ON p.id = r.page");
  std::sort(all.begin(), all.end());
  return all;
}

TEST_P(ImportTest, ConcurrentImportsStoreWhatImportsInTurnStore) {
  // Two logs with shared visitors, into one property, and one of them into a second property too.
  const std::string first = generatedLog(0, 1500), second = generatedLog(20, 1500);
  const std::vector<std::pair<std::string, const std::string*>> imports = {
      {"site", &first}, {"site", &second}, {"other", &first}};

  TestDatabase inTurn(GetParam());
  auto run = [&](const TestDatabase& db, const std::vector<std::string>& args,
                 const std::string& input = "") {
    return RunHitloom(args,
                      {.cwd = dir_.path(), .input = input, .env = {{"DATABASE_URL", db.url()}}});
  };
  for (const TestDatabase* db : {&inTurn, &db_}) {
    ASSERT_EQ(run(*db, {"ap", "site"}).status, 0);
    ASSERT_EQ(run(*db, {"ap", "other"}).status, 0);
  }
  for (const auto& [property, log] : imports) {
    RunResult r = run(inTurn, {"import", property}, *log);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // Started together by one shell, each with its own files, so that no test thread forks while
  // another holds pipes the child would inherit.
  std::string script = "cd '" + dir_.path() + "' && export DATABASE_URL='" + db_.url() + "' && { ";
  for (size_t i = 0; i < imports.size(); ++i) {
    const std::string n = std::to_string(i);
    std::ofstream(dir_.path() + "/log" + n) << *imports[i].second;
    script += "('" + HitloomBinary() + "' import " + imports[i].first + " < log" + n + " > out" +
              n + " 2> err" + n + "; echo $? > status" + n + ") & ";
  }
  ASSERT_EQ(std::system((script + "wait; }").c_str()), 0);
  auto read = [&](const std::string& name) {
    std::stringstream text;
    text << std::ifstream(dir_.path() + "/" + name).rdbuf();
    return text.str();
  };
  for (size_t i = 0; i < imports.size(); ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(read("status" + n), "0\n") << read("out" + n) << read("err" + n);
    EXPECT_EQ(read("out" + n), "");
  }
  const std::vector<std::string> stored = contents(db_);
  EXPECT_EQ(stored, contents(inTurn));
  EXPECT_GT(stored.size(), 1000u);
}

// WAL mode: a reader in the middle of a long transaction (a report build) neither fails the
// import's commit nor is blocked by it; the rollback journal made the import fail after 5 s.
TEST(SqliteImport, AReaderHoldingATransactionDoesNotFailTheImport) {
  TempDir dir;
  TestDatabase db("sqlite3");
  const RunOptions options{.cwd = dir.path(), .env = {{"DATABASE_URL", db.url()}}};
  ASSERT_EQ(RunHitloom({"ap", "site"}, options).status, 0);

  auto target = database::ParseUrl(db.url());
  ASSERT_TRUE(target);
  auto reader = database::Connection::Open(*target);
  ASSERT_TRUE(reader);
  int before = -1;
  (*reader)->sql().begin();
  (*reader)->sql() << "SELECT count(*) FROM raw_log_entries", soci::into(before);
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::seconds(8));
    (*reader)->sql() << "SELECT count(*) FROM raw_log_entries", soci::into(before);  // same view
    (*reader)->sql().commit();
  });
  RunOptions importing = options;
  importing.input = mixedLog();
  RunResult r = RunHitloom({"import", "site"}, importing);
  holder.join();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(before, 0);
  EXPECT_EQ(db.Column("SELECT count(*) FROM raw_log_entries"), std::vector<std::string>{"5"});
  EXPECT_EQ(db.Column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

// The name after "sqlite3://" is the file's whole name, whatever it holds.
TEST(SqliteImport, FileNamesWithBlanksQuotesAndBackslashesOpenThatFile) {
  for (const std::string name : {"my stats.db", "it's \"here\".db", "back\\slash db=x.db"}) {
    TempDir dir;
    RunResult r = RunHitloom({"ap", "site"},
                             {.cwd = dir.path(), .env = {{"DATABASE_URL", "sqlite3://" + name}}});
    EXPECT_EQ(r.status, 0) << name << ": " << r.out << r.err;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::string file = entry.path().filename().string();
      // WAL mode's companions may stay beside the file.
      if (file != name + "-wal" && file != name + "-shm") files.push_back(file);
    }
    EXPECT_EQ(files, (std::vector<std::string>{name})) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ImportTest, ::testing::ValuesIn(AvailableEngines()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace hitloom::testing
