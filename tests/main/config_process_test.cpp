// Where the configuration comes from, as the executable reads it: defaults, a file, ".env" and
// the environment, each stronger than the one before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "process.h"
#include "test_databases.h"

namespace hitloom::testing {
namespace {

void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Runs "-v Help" (which loads the configuration) and returns the dumped port, or the error.
std::string portSeen(const TempDir& dir, std::map<std::string, std::string> env = {},
                     std::vector<std::string> extra = {}) {
  env.emplace("HOME", dir.path() + "/home");
  std::vector<std::string> args = {"-v", "Help"};
  args.insert(args.end(), extra.begin(), extra.end());
  RunResult r = RunHitloom(args, {.cwd = dir.path() + "/work", .env = env});
  if (r.status != 0) {
    // The error is the last line; -v adds debug lines before it.
    std::string err = r.err.substr(0, r.err.size() - 1);
    return r.err.substr(err.rfind('\n') + 1);
  }
  size_t at = r.err.find(" - Server Port: ");
  if (at == std::string::npos) return "no dump in: " + r.err;
  return r.err.substr(at + 16, r.err.find('\n', at) - at - 16);
}

class ConfigSources : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir.path() + "/work"); }
  std::string work(const char* name) { return dir.path() + "/work/" + name; }
  std::string home(const char* name) { return dir.path() + "/home/" + name; }
  TempDir dir;
};

TEST_F(ConfigSources, DefaultsAreDumpedAtDebugLevel) {
  RunResult r = RunHitloom({"-v", "Help"}, {.cwd = dir.path() + "/work", .env = {{"HOME", dir.path()}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("level=debug msg=configuration details:\n"
                       " - Database Url: sqlite3://database.db\n"
                       " - Database Rows Fetched at Once: 10000\n"
                       " - Server Host: localhost\n"
                       " - Server Port: 8080\n"
                       " - Server Cors Origins: \n"
                       " - Cache Timeout: 15 mins\n"),
            std::string::npos)
      << r.err;
}

TEST_F(ConfigSources, FirstFileFoundWinsAndNamesAreExact) {
  write(home(".hitloom.conf"), "[server]\nport = 3\n");
  EXPECT_EQ(portSeen(dir), "3");
  write(work("hitloom.conf"), "[server]\nport = 2\n");
  EXPECT_EQ(portSeen(dir), "2");
  write(work(".hitloom.conf"), "[server]\nport = 1\n");
  EXPECT_EQ(portSeen(dir), "1");
  write(work("capital.conf"), "[server]\nPort = 9000\n[Server]\nport = 9001\n");
  EXPECT_EQ(portSeen(dir, {}, {"-c", "capital.conf"}), "8080");
  write(work("named.conf"), "[server]\nport = 0x10\n");
  EXPECT_EQ(portSeen(dir, {}, {"--config=named.conf"}), "16");
  EXPECT_EQ(portSeen(dir, {}, {"-cnamed.conf"}), "16");
  EXPECT_EQ(portSeen(dir, {}, {"-c", ""}), "1");
}

TEST_F(ConfigSources, EnvironmentBeatsDotEnvWhichBeatsTheFile) {
  write(work(".hitloom.conf"), "[server]\nport = 4\n");
  write(work(".env"), "# local settings\nWEB_PORT=5\n");
  EXPECT_EQ(portSeen(dir), "5");
  EXPECT_EQ(portSeen(dir, {{"WEB_PORT", "6"}}), "6");
  EXPECT_EQ(portSeen(dir, {{"WEB_PORT", "6"}, {"SERVER_WEB_PORT", "7"}}), "7");
  EXPECT_EQ(portSeen(dir, {{"WEB_PORT", "010"}}), "8");
  // A ".env" that does not parse is ignored as a whole.
  write(work(".env"), "WEB_PORT=5\nthis is not an assignment\n");
  EXPECT_EQ(portSeen(dir), "4");
}

TEST_F(ConfigSources, ErrorsNameTheirSource) {
  struct Case {
    std::string file;  // written to work/.hitloom.conf when not empty
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string err;
  };
  // One case to a few lines: its sources, then the message.
  // clang-format off
  const Case cases[] = {
      {"", {}, {"-c", "missing.conf"},
       "level=error msg=ERROR: error loading required config 'missing.conf'\n"},
      {"[server\nport = 1\n", {}, {},
       "level=error msg=ERROR: error reading './.hitloom.conf': line 1: syntax error\n"},
      {"[server]\nport = eighty\n", {}, {},
       "level=error msg=ERROR: error reading './.hitloom.conf': [server] port: parsing \"eighty\": "
       "invalid syntax\n"},
      {"", {{"WEB_PORT", ""}}, {},
       "level=error msg=ERROR: error reading config from environment: WEB_PORT: cannot set "
       "[server] port, a whole number, to \"\": parsing \"\": invalid syntax\n"},
      {"", {{"SERVER_WEB_PORT", "x"}, {"WEB_PORT", "80"}}, {},
       "level=error msg=ERROR: error reading config from environment: SERVER_WEB_PORT: cannot "
       "set [server] port, a whole number, to \"x\": parsing \"x\": invalid syntax\n"},
      {"", {{"IMPORT_COMMIT_INTERVAL", "abc"}}, {},
       "level=error msg=ERROR: error reading config from environment: IMPORT_COMMIT_INTERVAL: "
       "cannot set [import] commitInterval, a whole number, to \"abc\": parsing \"abc\": "
       "invalid syntax\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::filesystem::remove(work(".hitloom.conf"));
    if (!c.file.empty()) write(work(".hitloom.conf"), c.file);
    EXPECT_EQ(portSeen(dir, c.env, c.args), c.err);
  }
}

// Only a regular file of a bounded size is read: a folder is no empty file, and a device or a
// FIFO would be read (or waited for) without end.
TEST_F(ConfigSources, OnlyRegularFilesOfBoundedSizeAreRead) {
  std::filesystem::remove(work(".hitloom.conf"));
  std::filesystem::create_directories(work("folder.conf"));
  const std::string fifo = work("pipe.conf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write(work("big.conf"), "[server]\nport = 1\n" + std::string(size_t(1) << 20, '#') + "\n");
  struct Case {
    std::string path, why;
  } cases[] = {
      {"folder.conf", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {"big.conf", "larger than the limit of 1048576 bytes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(portSeen(dir, {}, {"-c", c.path}),
              "level=error msg=ERROR: error reading '" + c.path + "': " + c.why + "\n");
  // A folder where a default file would be is refused as well, not read as empty.
  std::filesystem::create_directories(work(".hitloom.conf"));
  EXPECT_EQ(portSeen(dir),
            "level=error msg=ERROR: error reading './.hitloom.conf': not a regular file\n");
}

TEST_F(ConfigSources, EmptyDatabaseUrlFailsOnOpening) {
  RunResult r = RunHitloom({"ap", "x"}, {.cwd = dir.path() + "/work", .env = {{"DATABASE_URL", ""}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error initializing database: Invalid 'url' parameter"), std::string::npos);
}

}  // namespace
}  // namespace hitloom::testing
