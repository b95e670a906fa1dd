// The executable as users run it: arguments, exit statuses, and which channel says what.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "process.h"
#include "test_databases.h"

namespace hitloom::testing {
namespace {

// Runs the executable as a child process in a temporary folder and compares its exit status,
// standard output and standard error with exact texts or their beginnings. Runs that set no
// DATABASE_URL use the default, a file database.db in the working folder, so whether that file
// exists tells if a run got as far as opening the database. The tests on stored properties take a
// test database per engine instead, and the last one plays a database server with a bare socket.
const std::string kUsage =
    "Usage:\n"
    "\thitloom <add-property|ap> <property name>\n\t\tAdds a named property to the hitloom "
    "database\n\n"
    "\tcat log | hitloom <import|i> <property name>\n\t\tImports a log file into the named "
    "property\n\n"
    "\thitloom <server|s>\n\t\tStarts a web server with hitloom data\n\n"
    "\thitloom report <property> <range> --output <dir>\n\t\tWrites every report of the "
    "range (last-30, 20260101-20260131, ...) as static pages\n\n"
    "\thitloom <maintenance>\n\t\tRefreshes the database, makes everything better\n\n"
    "\thitloom <test-user-agents>\n\t\tTests user agents currently in the database and reports "
    "errors\n\n"
    "\n";

bool exists(const TempDir& dir, const char* name) {
  return std::filesystem::exists(std::filesystem::path(dir.path()) / name);
}

TEST(Cli, UsageHelpAndVersionNeedNoDatabase) {
  TempDir dir;
  // An unreachable database must not matter to these.
  std::map<std::string, std::string> env = {{"DATABASE_URL", "postgres://u@127.0.0.1:1/none"}};
  // No verb at all prints the same usage as "help" but ends with 1. The extra argument after "h"
  // is ignored.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{}, 1, kUsage},
      {{"help"}, 0, kUsage},
      {{"h", "extra"}, 0, kUsage},
      {{"version"}, 0, "Version: 0.1.1\n"},
      {{"v"}, 0, "Version: 0.1.1\n"},
  };
  for (const auto& c : cases) {
    RunResult r = RunHitloom(c.args, {.cwd = dir.path(), .env = env});
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(exists(dir, "database.db"));
}

TEST(Cli, VerboseAfterTheVerbLogsTheVersionToo) {
  TempDir dir;
  // The option is recognized after the verb as well. The log line goes to standard error, so
  // standard output stays the same as without it.
  RunResult r = RunHitloom({"v", "-v"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Version: 0.1.1\n");
  EXPECT_EQ(r.err, "level=debug msg=Version: 0.1.1\n");
}

TEST(Cli, UnknownVerbOpensAndMigratesTheDatabaseFirst) {
  TempDir dir;
  // Verbs are matched by exact case, so "Help" is unknown. It still ends in the usage and status
  // 0, but only after the database was opened, unlike "help".
  RunResult r = RunHitloom({"Help"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_TRUE(exists(dir, "database.db"));
}

TEST(Cli, OptionErrorsEndWithStatusOneAndHelpWithZero) {
  TempDir dir;
  for (const char* option : {"-h", "--help"}) {
    RunResult help = RunHitloom({option}, {.cwd = dir.path()});
    EXPECT_EQ(help.status, 0) << option;
    // The verbs first, then the options.
    EXPECT_TRUE(help.out.starts_with(kUsage)) << help.out;
    // The search starts behind the usage text, so a match proves that the options follow the
    // verbs.
    EXPECT_NE(help.out.find("Config file name", kUsage.size()), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Verbose output", kUsage.size()), std::string::npos);
    EXPECT_EQ(help.out.find("--dev"), std::string::npos) << "hidden options stay hidden";
  }

  // An unknown option, and a "-c" that lacks its file name. The first element spells out its type
  // because the list's element type is deduced from it.
  for (auto args : {std::vector<std::string>{"--bogus"}, {"ap", "x", "-c"}}) {
    RunResult r = RunHitloom(args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  EXPECT_FALSE(exists(dir, "database.db"));
}

TEST(Cli, AddPropertyChecksItsArguments) {
  TempDir dir;
  // Argument errors go to standard output, followed by the usage of this verb alone.
  const std::string want =
      "Error: property name must be provided\nUsage:\n"
      "\thitloom <add-property|ap> <property name>\n\t\tAdds a named property to the hitloom "
      "database\n\n";
  for (auto args : {std::vector<std::string>{"ap"}, {"add-property", "a", "b"}}) {
    RunResult r = RunHitloom(args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, want);
  }
  // Both sides of the upper limit, 255 accepted and 256 refused, and the empty name, which is an
  // argument given and so gets another message than a missing one.
  struct Case {
    std::string name;
    int status;
    std::string out;
  } names[] = {
      {"", 1, "Error: property name must be 1 to 255 bytes long, it is 0\n"},
      {std::string(256, 'n'), 1, "Error: property name must be 1 to 255 bytes long, it is 256\n"},
      {std::string(255, 'n'), 0, "Adding property '" + std::string(255, 'n') + "'...\n"},
  };
  for (const auto& c : names) {
    RunResult r = RunHitloom({"ap", c.name}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, c.status) << c.name.size();
    // Only the beginning is compared, since a successful run goes on to print the new id.
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
  }
}

TEST(Cli, MaintenanceRefusesArguments) {
  TempDir dir;
  RunResult r = RunHitloom({"maintenance", "extra"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Error: no arguments are accepted in this mode\nUsage:\n\thitloom <maintenance>\n\t\t"
            "Refreshes the database, makes everything better\n\n");
  // Without the extra argument the verb succeeds, even on a database that this run has to create.
  EXPECT_EQ(RunHitloom({"maintenance"}, {.cwd = dir.path()}).status, 0);
}

TEST(Cli, AddPropertyRefusesANameStoredOrOneOfTheSameHostOnEveryEngine) {
  for (const auto& engine : AvailableEngines()) {
    SCOPED_TRACE(engine);
    TestDatabase db(engine);
    TempDir dir;
    // Shared by the runs below, so each sees what the earlier ones stored in this engine's
    // database.
    RunOptions options{.cwd = dir.path(), .env = {{"DATABASE_URL", db.url()}}};
    RunResult first = RunHitloom({"ap", "site"}, options);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "Adding property 'site'...\nProperty added (id = 1)\n");
    EXPECT_EQ(first.err, "");

    struct Case {
      std::string name, out;
    } refused[] = {
        {"site", "Adding property 'site'...\nERROR: a property named 'site' exists already\n"},
        {"SITE",
         "Adding property 'SITE'...\nERROR: 'SITE' names the same host as the property 'site' "
         "(they differ only in letter case, a port or a final dot), which import --by-host "
         "could not tell apart\n"},
    };
    for (const Case& c : refused) {
      RunResult again = RunHitloom({"ap", c.name}, options);
      EXPECT_EQ(again.status, 1);
      EXPECT_EQ(again.out, c.out);
    }
    // Counted before the next property is added: neither refusal left a row behind.
    EXPECT_EQ(db.Column("SELECT COUNT(*) FROM properties"), std::vector<std::string>{"1"});
    // Options after the verb and after "--" are taken as they are written.
    RunResult dashed = RunHitloom({"-v", "--", "ap", "-v"}, options);
    EXPECT_EQ(dashed.status, 0) << dashed.out << dashed.err;
    EXPECT_TRUE(dashed.out.starts_with("Adding property '-v'...\nProperty added (id = ")) << dashed.out;
  }
}

TEST(Cli, BadDatabaseUrlsFailBeforeTheVerb) {
  TempDir dir;
  // An empty DATABASE_URL counts as set: it is an error and does not fall back to the default.
  struct Case {
    std::string url, err;
  } cases[] = {
      {"",
       "level=error msg=Error initializing database: Invalid 'url' parameter, needs to be in "
       "'dialect://params' form\n"},
      {"oracle://x",
       "level=error msg=Error initializing database: unsupported database dialect: oracle\n"},
      // What an unset variable in "sqlite3://${DB}" makes, and SQLite's in-memory name: both
      // would keep nothing.
      {"sqlite3://",
       "level=error msg=Error initializing database: sqlite3:// needs the name of a "
       "database file, \"\" keeps nothing after the process ends\n"},
      {"sqlite3://:memory:",
       "level=error msg=Error initializing database: sqlite3:// needs the "
       "name of a database file, \":memory:\" keeps nothing after the "
       "process ends\n"},
  };
  for (const auto& c : cases) {
    RunResult r = RunHitloom({"ap", "x"}, {.cwd = dir.path(), .env = {{"DATABASE_URL", c.url}}});
    EXPECT_EQ(r.status, 1);
    // Not even "Adding property" is printed, so the verb never started.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A server that accepts connections and never answers must not hang the program.
TEST(Cli, SilentServerGivesUpWithAnError) {
  // The address is zeroed, so the port is 0 and the system picks a free one; getsockname then
  // tells which.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into this queue without accept(), so a client connects and
  // then waits for bytes that never come.
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  TempDir dir;
  // Both network dialects are tried, as each has its own client code and way of waiting.
  for (const std::string& url :
       {"postgres://u:p@127.0.0.1:" + std::to_string(port) + "/d",
        "mysql://u:p@tcp(127.0.0.1:" + std::to_string(port) + ")/d"}) {
    RunResult r = RunHitloom({"ap", "x"}, {.cwd = dir.path(), .env = {{"DATABASE_URL", url}}});
    EXPECT_EQ(r.status, 1) << url;
    EXPECT_TRUE(r.err.starts_with("level=error msg=Error initializing database: ")) << r.err;
    // ":p@" is how the password stands in both URLs, so finding it would mean the URL was echoed.
    EXPECT_EQ(r.err.find(":p@"), std::string::npos) << "no password in messages: " << r.err;
  }
  // Closed only after both runs: with the listener gone, connections would be refused at once,
  // which is a different failure.
  close(listener);
}

}  // namespace
}  // namespace hitloom::testing
