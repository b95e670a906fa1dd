// The two verbs as users run them.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace hitloom::testing
