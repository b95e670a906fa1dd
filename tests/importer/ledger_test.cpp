// The import ledger as users meet it: a log read again, grown, compressed, named twice or read
// from standard input adds each of its lines once, resource counts included, on every engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "generated_log.h"
#include "process.h"
#include "test_databases.h"

namespace hitloom::testing {
namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

int64_t resourceViews(const TestDatabase& db) {
  return std::stoll(db.Column("SELECT COALESCE(SUM(resource_views), 0) FROM visitors").at(0));
}

class LedgerTest : public ::testing::TestWithParam<std::string> {
 protected:
  LedgerTest() : db_(GetParam()) { EXPECT_EQ(hitloom(db_, {"ap", "site"}).status, 0); }

  RunResult hitloom(const TestDatabase& db, const std::vector<std::string>& args,
                    const std::string& input = "") {
    return RunHitloom(args,
                      {.cwd = dir_.path(), .input = input, .env = {{"DATABASE_URL", db.url()}}});
  }
  // What one import of `log` into a database of its own stores.
  std::vector<std::string> importedAtOnce(const std::string& log) {
    TestDatabase once(GetParam());
    EXPECT_EQ(hitloom(once, {"ap", "site"}).status, 0);
    RunResult r = hitloom(once, {"import", "site"}, log);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    onceResourceViews_ = resourceViews(once);
    return StoredRows(once);
  }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  TempDir dir_;
  TestDatabase db_;
  int64_t onceResourceViews_ = 0;
};

TEST_P(LedgerTest, EachLineAddsOnceHoweverTheLogIsRead) {
  const std::string log = GeneratedLog(1500, 7);
  const size_t half = log.find('\n', log.size() / 2) + 1;
  const std::vector<std::string> want = importedAtOnce(log);
  ASSERT_GT(onceResourceViews_, 100);

  writeFile(path("access.log"), log);
  ASSERT_EQ(
      std::system(("gzip -c " + path("access.log") + " > " + path("access.log.1.gz")).c_str()), 0);
  struct Step {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    const char* said;  // in the log, when not empty
  } steps[] = {
      {"the first half, from standard input", {"import", "site"}, log.substr(0, half), ""},
      {"the whole log, by name: only the second half is read",
       {"import", "site", "access.log"},
       "",
       "bytes of 'access.log' were read before"},
      {"a compressed copy, and the log named twice",
       {"import", "site", "access.log.1.gz", "access.log", "access.log"},
       "",
       "duplicate entries skept 0"},
      {"the whole log from standard input", {"import", "site"}, log, "bytes of the log were read"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    RunResult r = hitloom(db_, step.args, step.input);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(step.said), std::string::npos) << r.err;
  }
  EXPECT_EQ(StoredRows(db_), want);

  // Read again from the start on purpose: no entry twice, the resources counted once more.
  RunResult again = hitloom(db_, {"import", "--from-start", "site", "access.log"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.err.find("were read before"), std::string::npos) << again.err;
  EXPECT_EQ(resourceViews(db_), 2 * onceResourceViews_);

  // Another log (a copytruncate's new start, another server's log) is read whole.
  const int64_t entries = EntryCount(db_);
  RunResult other = hitloom(db_, {"import", "site"}, GeneratedLog(200, 8));
  ASSERT_EQ(other.status, 0) << other.out << other.err;
  EXPECT_EQ(other.err.find("were read before"), std::string::npos) << other.err;
  EXPECT_GT(EntryCount(db_), entries);
}

// A log whose lines end with CR alone, the last with nothing, is read once: its last line is
// as whole as the others once the log has ended.
TEST_P(LedgerTest, ALogWithoutLineFeedsIsReadOnce) {
  std::string log = GeneratedLog(400, 11);
  for (char& c : log)
    if (c == '\n') c = '\r';
  log.pop_back();
  const std::vector<std::string> want = importedAtOnce(log);
  writeFile(path("mac.log"), log);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RunResult r = hitloom(db_, {"import", "site", "mac.log"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("were read before") != std::string::npos, round == 1) << r.err;
  }
  EXPECT_EQ(StoredRows(db_), want);
  EXPECT_EQ(resourceViews(db_), onceResourceViews_);
}

// A log shorter than the bytes that identify one, read as it grows line by line, is known
// again each time by the start it had.
TEST_P(LedgerTest, AShortLogIsKnownAsItGrows) {
  const std::string log = GeneratedLog(60, 9);
  const std::vector<std::string> want = importedAtOnce(log);
  size_t at = 0;
  for (int piece = 0; at < log.size(); ++piece) {
    at = std::min(log.size(), log.find('\n', at + 1 + size_t(piece) * 97) + 1);
    writeFile(path("short.log"), log.substr(0, at));
    RunResult r = hitloom(db_, {"import", "site", "short.log"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  EXPECT_EQ(StoredRows(db_), want);
  EXPECT_EQ(db_.Column("SELECT COUNT(*) FROM import_ledger"), std::vector<std::string>{"1"});
}

INSTANTIATE_TEST_SUITE_P(Engines, LedgerTest, ::testing::ValuesIn(AvailableEngines()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace hitloom::testing
