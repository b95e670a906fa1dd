// The two verbs as users run them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "database/database.h"
#include "process.h"
#include "test_databases.h"

namespace hitloom::testing {
namespace {

database::UserAgent unclassified(std::string_view) { return {}; }

TEST(MaintenanceVerbs, RunOnTheConfiguredDatabaseAndRefuseExtraWords) {
  TempDir dir;
  const std::string url = "sqlite3://" + dir.path() + "/database.db";
  {
    auto db = database::Database::New(url);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(
        (*db)->FindOrMakeUserAgent("Mozilla/5.0 (compatible; ExampleBot/1.0)", unclassified));
    ASSERT_TRUE((*db)->FindOrMakeUserAgent("Mozilla/5.0 without platform", unclassified));
    // Stored from a log: terminal controls that would retitle and ring the terminal.
    ASSERT_TRUE((*db)->FindOrMakeUserAgent("Mozilla/5.0 \x1b]0;owned\x07 \x1b[2J", unclassified));
  }

  // Extra words are refused before anything is touched, as `server` refuses them.
  RunResult r = RunHitloom({"maintenance", "extra", "words"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("no arguments are accepted in this mode"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");

  r = RunHitloom({"maintenance"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "level=info msg=Looking for bots and spiders...\n"
            "level=info msg= - found 1 new bots and spiders, removing...\n"
            "level=info msg= - done\n"
            "level=info msg=Maintenance finished\n");

  r = RunHitloom({"test-user-agents", "extra"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "level=info msg=Testing user agents for errors...\n"
            "level=info msg=error: Can't parse the user agent string\n"
            "level=info msg=\tMozilla/5.0 without platform\n"
            "level=info msg=error: Can't parse the user agent string\n"
            "level=info msg=\tMozilla/5.0 \\x1b]0;owned\\x07 \\x1b[2J\n"
            "level=info msg=test passed\n");
}

int64_t count(const TestDatabase& db, const std::string& sql) {
  return std::stoll(db.Column(sql).at(0));
}

// SQL over the numbers 1 to `n`.
std::string overNumbers(int n, const std::string& sql) {
  return "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
         std::to_string(n) + ") " + sql;
}

// SIGKILL in the middle of a retention run: every remaining row's references resolve, and the
// next run deletes the rest. The kill comes after a growing wait (bounded in count) until one
// lands after some old entries went and before all did.
TEST(MaintenanceVerbs, RetentionKilledMidwayLeavesAConsistentDatabaseThatTheNextRunFinishes) {
  TestDatabase seed("sqlite3");
  ASSERT_TRUE(database::Database::New(seed.url()));
  // 200,000 entries over 30,000 visitors, 2,000 pages and 500 user agents; 90% two years old,
  // the recent ones on the first tenth of the visitors.
  seed.Exec("INSERT INTO properties (name) VALUES ('site')");
  seed.Exec(overNumbers(500,
                        "INSERT INTO user_agents (value) SELECT 'Mozilla/5.0 (X11) ' || x "
                        "FROM n"));
  seed.Exec(overNumbers(2000, "INSERT INTO pages (path) SELECT '/p' || x FROM n"));
  seed.Exec(overNumbers(30000,
                        "INSERT INTO visitors (address, user_agent, resource_views, first_seen) "
                        "SELECT '10.0.' || x, 1 + x % 500, 0, '2020-01-01 00:00:00+00:00' FROM n"));
  seed.Exec(overNumbers(
      200000,
      "INSERT INTO raw_log_entries (property, visitor, time, status, method, page, query, "
      "referrer) SELECT 1, CASE WHEN x % 10 = 0 THEN 1 + x / 10 % 3000 ELSE 1 + x % 30000 END, "
      "strftime('%Y-%m-%d %H:%M:%S', 'now', CASE WHEN x % 10 = 0 THEN '-1 days' ELSE "
      "'-730 days' END, '+' || x || ' seconds') || '+00:00', 200, 'GET', CASE WHEN x % 10 = 0 "
      "THEN 1 + x / 10 % 2000 ELSE 1 + x % 2000 END, '', '' "
      "FROM n"));
  const std::string oldEntries =
      "SELECT COUNT(*) FROM raw_log_entries WHERE time < strftime('%Y-%m-%d', 'now', '-30 days')";
  ASSERT_EQ(count(seed, oldEntries), 180000);

  const std::string dangling =
      "SELECT (SELECT COUNT(*) FROM raw_log_entries r WHERE NOT EXISTS (SELECT 1 FROM visitors v "
      "WHERE v.id = r.visitor) OR NOT EXISTS (SELECT 1 FROM pages p WHERE p.id = r.page)) + "
      "(SELECT COUNT(*) FROM visitors v WHERE NOT EXISTS (SELECT 1 FROM user_agents u WHERE u.id "
      "= v.user_agent))";
  bool landed = false;
  for (int waitMs = 100; waitMs <= 6400 && !landed; waitMs *= 2) {
    TempDir dir;
    TestDatabase copy("sqlite3");
    std::filesystem::copy_file(seed.file(), copy.file());
    RunOptions options{.cwd = dir.path(),
                       .env = {{"DATABASE_URL", copy.url()}, {"DATABASE_KEEP_DAYS", "30"}},
                       .timeout = std::chrono::milliseconds(waitMs)};
    RunResult killed = RunHitloom({"maintenance"}, options);
    ASSERT_NE(killed.status, 0) << "the run ended within " << waitMs
                                << " ms: make the data larger\n"
                                << killed.err;
    ASSERT_EQ(killed.status, 137) << killed.err;
    const int64_t left = count(copy, oldEntries);
    if (left == 180000) continue;  // killed before the first batch was committed
    landed = true;
    EXPECT_EQ(count(copy, dangling), 0) << "killed after " << waitMs << " ms";
    EXPECT_EQ(copy.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_TRUE(copy.Column("PRAGMA foreign_key_check").empty());

    options.timeout = std::chrono::minutes(5);
    RunResult finished = RunHitloom({"maintenance"}, options);
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(count(copy, oldEntries), 0);
    EXPECT_EQ(count(copy, "SELECT COUNT(*) FROM raw_log_entries"), 20000);
    EXPECT_EQ(count(copy, dangling), 0);
    // What is left is only what the recent entries use: 3,000 visitors, 500 agents, 2,000 pages.
    EXPECT_EQ(count(copy, "SELECT COUNT(*) FROM visitors"), 3000);
    EXPECT_EQ(count(copy, "SELECT COUNT(*) FROM user_agents"), 500);
    EXPECT_EQ(count(copy, "SELECT COUNT(*) FROM pages"), 2000);
  }
  EXPECT_TRUE(landed) << "no kill landed after the first batch";
}

}  // namespace
}  // namespace hitloom::testing
