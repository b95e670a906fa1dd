/*
 * Runs the maintenance and user agent testing modes inside the test process, on the engines that
 * `AvailableEngines` names, and checks status, logged lines and the rows left behind. A
 * parameterised test gets a fresh database from `SetUp`, fills it through `seed` or a transaction
 * of its own, runs the code under test on `db_` and then looks at the tables with plain SQL
 * through `store_`. Log output is captured by replacing spdlog's process-wide default logger, so
 * the capture has to exist before the mode runs. The retention tests also stop a run early and
 * read from a second thread while rows are being deleted.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/chunks.h"
#include "database/retention.h"
#include "main/modes.h"
#include "test_databases.h"

namespace hitloom::main {
namespace {

using testing::AvailableEngines;
using testing::TestDatabase;

// Collects the messages the verbs log, one per line.
class CapturedLog {
 public:
  // The previous logger is saved before the swap so that the destructor can put it back. The
  // pattern "%v" prints the bare message without time or level, which lets tests compare exact
  // text. The sink only refers to `out_`, and restoring in the destructor body takes the logger
  // out of use before that stream is destroyed.
  CapturedLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%v");
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_level(spdlog::level::info);
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(logger);
  }
  ~CapturedLog() { spdlog::set_default_logger(previous_); }

  // Splits all the text captured so far, from the start on each call, so a message with a newline
  // inside would come back as two lines.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  // Compares whole lines: a line that merely contains the text does not count, and a leading tab
  // has to be given.
  int count(const std::string& line) const {
    int n = 0;
    for (const std::string& l : lines()) n += l == line;
    return n;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Classifier callback for storing a user agent. It ignores the string and returns a default
// `UserAgent`, so a bot's string can be stored without the callback saying anything about it.
database::UserAgent unclassified(std::string_view) { return {}; }

// The parameter is the engine name, such as "sqlite3", "postgres" or "mysql"; tests branch on it
// where the engines behave differently.
class Maintenance : public ::testing::TestWithParam<std::string> {
 protected:
  // One test calls this again for each of its cases, so it has to work with both members already
  // set. The new store is built before the assignment destroys the old one, so two exist for a
  // moment. `seeded_` keeps counting across such calls.
  void SetUp() override {
    db_.reset();  // a server refuses to drop a database that still has connections
    store_ = std::make_unique<TestDatabase>(GetParam());
    auto opened = database::Database::New(store_->url());
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
  }

  // Stores the user agents in one transaction, each with one visitor and one raw entry.
  void seed(const std::vector<std::string>& userAgents) {
    auto tx = db_->BeginTransaction();
    ASSERT_TRUE(tx);
    database::Transaction& t = *tx;
    auto property = t.AddProperty("site-" + std::to_string(seeded_));
    ASSERT_TRUE(property) << property.error().message();
    const int64_t page = t.FindOrMakePage("/")->id;
    for (const std::string& value : userAgents) {
      auto ua = t.FindOrMakeUserAgent(value, unclassified);
      ASSERT_TRUE(ua) << ua.error().message();
      // Starts 19,000 days after the epoch, in January 2022, and moves on by one hour for each
      // user agent, so no two entries seeded by one fixture share a time.
      const TimePoint seen = TimePoint{} + std::chrono::hours(24 * 19000 + seeded_++);
      // The address is the same for all; visitors differ in user agent and first-seen time. The
      // tests rely on getting one visitor row per user agent, for example 26 for 26.
      auto visitor = t.FindOrMakeVisitor("10.0.0.1", ua->id, 0, seen);
      ASSERT_TRUE(visitor) << visitor.error().message();
      database::RawLogEntry entry;
      entry.PropertyID = property->ID, entry.VisitorID = visitor->id, entry.PageID = page;
      entry.Time = seen, entry.Status = 200, entry.Method = "GET";
      ASSERT_TRUE(t.AddRawLogEntry(entry));
    }
    ASSERT_TRUE(t.Commit());
  }

  // The text is pasted after FROM as it stands, so a caller may add a WHERE clause to the table
  // name, as the index count in the retention test does.
  int64_t rows(const std::string& table) {
    return std::stoll(store_->Column("SELECT COUNT(*) FROM " + table).at(0));
  }

  // Declared before `db_` because members are destroyed in reverse order: the connections must be
  // closed before the store goes away.
  std::unique_ptr<TestDatabase> store_;
  std::unique_ptr<database::Database> db_;
  int seeded_ = 0;
};

// Counting starts at 0, so `numbered("curl/8.1", 2)` gives "curl/8.1 0" and "curl/8.1 1", and the
// 21st value ends in 20.
std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> values;
  for (int i = 0; i < n; ++i) values.push_back(prefix + " " + std::to_string(i));
  return values;
}

// Strings that must survive the bot search and parse without a problem. The order matters: the
// removal test compares the remaining rows, sorted by id, with this list.
const std::vector<std::string> kBrowsers = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/116.0.0.0 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/116.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 16_6 like Mac OS X) AppleWebKit/605.1.15"};

// 23 ids in tens give chunks that start at 100, 110 and 120. An exact multiple must not add an
// empty chunk at the end, and empty input gives no chunk at all.
TEST(ChunksOf, SplitsInOrderWithTheRemainderLast) {
  std::vector<int64_t> ids(23);
  for (int i = 0; i < 23; ++i) ids[i] = 100 + i;
  auto chunks = chunksOf(std::span<const int64_t>(ids), 10);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 10u);
  EXPECT_EQ(chunks[1].size(), 10u);
  EXPECT_EQ(chunks[2].size(), 3u);
  EXPECT_EQ(chunks[0].front(), 100);
  EXPECT_EQ(chunks[1].front(), 110);
  EXPECT_EQ(chunks[2].back(), 122);
  EXPECT_EQ(chunksOf(std::span<const int64_t>(ids).first(10), 10).size(), 1u);
  EXPECT_TRUE(chunksOf(std::span<const int64_t>(), 10).empty());
}

TEST_P(Maintenance, RemovesBotsWithTheirTraffic) {
  // Bots first and last, so deletion runs over several chunks between browsers.
  std::vector<std::string> agents = numbered("ExampleBot/1.0", 12);
  agents.insert(agents.end(), kBrowsers.begin(), kBrowsers.end());
  for (const std::string& tool : numbered("curl/8.1", 11)) agents.push_back(tool);
  seed(agents);
  // 12 bots, 3 browsers and 11 tools. The 23 to remove lie on both sides of the browsers, so
  // deleting everything between the first and last match would take the browsers too and fail
  // below.
  ASSERT_EQ(rows("user_agents"), 26);

  {
    CapturedLog log;
    EXPECT_EQ(modeMaintenance(*db_, Args()), 0);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Looking for bots and spiders...",
                                        " - found 23 new bots and spiders, removing...", " - done",
                                        "Maintenance finished"}));
  }
  // Each user agent has one visitor with one entry, so the three tables must shrink together from
  // 26 rows to 3.
  EXPECT_EQ(rows("user_agents"), 3);
  EXPECT_EQ(rows("visitors"), 3);
  EXPECT_EQ(rows("raw_log_entries"), 3);
  auto left = store_->Column("SELECT value FROM user_agents ORDER BY id");
  EXPECT_EQ(left, kBrowsers);

  // A second run on the same database has to find nothing, which shows that the first one missed
  // no match.
  CapturedLog log;
  EXPECT_EQ(modeMaintenance(*db_, Args()), 0);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Looking for bots and spiders...",
                                                   " - nothing found", "Maintenance finished"}));
}

// Makes the database refuse to delete the user agent with this value.
void refuseDeleting(const TestDatabase& store, const std::string& value) {
  // Each engine needs its own trigger syntax, but all three raise the text "refused by test",
  // which the caller looks for in the error. `value` is pasted between single quotes in the SQL,
  // so it must not contain one.
  const std::string engine = store.engine();
  if (engine == "sqlite3") {
    store.Exec("CREATE TRIGGER refuse BEFORE DELETE ON user_agents WHEN old.value = '" + value +
               "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  } else if (engine == "postgres") {
    // RETURN OLD lets the other rows go: in PostgreSQL a BEFORE row trigger that returns null
    // skips the delete silently.
    store.Exec("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF OLD.value = '" + value +
               "' THEN RAISE EXCEPTION 'refused by test'; END IF; RETURN OLD; END $$ "
               "LANGUAGE plpgsql");
    store.Exec(
        "CREATE TRIGGER refuse BEFORE DELETE ON user_agents FOR EACH ROW EXECUTE FUNCTION "
        "refuse()");
  } else {
    store.Exec(
        "CREATE TRIGGER refuse BEFORE DELETE ON user_agents FOR EACH ROW BEGIN IF "
        "OLD.value = '" +
        value + "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; END IF; END");
  }
}

TEST_P(Maintenance, FailedChunkDeletesNothing) {
  std::vector<std::string> agents = numbered("ExampleBot/1.0", 23);
  agents.insert(agents.end(), kBrowsers.begin(), kBrowsers.end());
  seed(agents);
  // The third chunk holds the 21st bot; the database refuses to delete it.
  refuseDeleting(*store_, "ExampleBot/1.0 20");

  // Called directly first, because the result carries the database's own error text; the mode
  // below turns the failure into a status and a log line.
  auto filtered = filterByUserAgent(*db_);
  ASSERT_FALSE(filtered);
  EXPECT_NE(filtered.error().message().find("refused by test"), std::string::npos)
      << filtered.error().message();
  // The refusal comes after two chunks have been worked through, so full counts show that the
  // deletes of those chunks are undone as well.
  EXPECT_EQ(rows("user_agents"), 26);
  EXPECT_EQ(rows("visitors"), 26);
  EXPECT_EQ(rows("raw_log_entries"), 26);

  // The trigger and the bots are still there, so the mode meets the same refusal: status 1, an
  // error as the last line, and no closing message.
  CapturedLog log;
  EXPECT_EQ(modeMaintenance(*db_, Args()), 1);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("ERROR: ")) << lines.back();
  EXPECT_EQ(log.count("Maintenance finished"), 0);
}

// The test of the classifier counts problems per batch of 100 and gives up past 200.
TEST_P(Maintenance, TestUserAgentsFailsPastTwoHundredProblems) {
  // The limit is checked after a whole batch, not after each problem. With 350 problems the count
  // is 200 after two batches, which is not yet past the limit; the third makes it 300 and the run
  // stops, so the last 50 are not reported. 200 still passes and 201 fails.
  struct Case {
    int problems;
    int wantStatus;
    int wantReported;
  };
  for (const Case& c :
       {Case{150, 0, 150}, Case{200, 0, 200}, Case{201, 1, 201}, Case{350, 1, 300}}) {
    SetUp();  // a fresh database per case
    std::vector<std::string> agents = numbered("Mozilla/5.0 no platform", c.problems);
    agents.insert(agents.end(), kBrowsers.begin(), kBrowsers.end());
    // Ignored strings are skipped although they cannot be parsed either.
    for (const std::string& tool : numbered("Wget/1.21", 5)) agents.push_back(tool);
    seed(agents);

    CapturedLog log;
    EXPECT_EQ(modeTestUserAgents(*db_, Args()), c.wantStatus) << c.problems;
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "Testing user agents for errors...");
    EXPECT_EQ(lines.back(), c.wantStatus == 0 ? "test passed" : "test failed") << c.problems;
    // The exact number also shows that neither the browsers nor the ignored tools were reported.
    EXPECT_EQ(log.count("error: Can't parse the user agent string"), c.wantReported) << c.problems;
    EXPECT_EQ(log.count("\tMozilla/5.0 no platform 0"), 1);
    EXPECT_EQ(log.count("\tWget/1.21 0"), 0);
  }
}

// Rows whose references do not resolve; 0 in a consistent database.
int64_t dangling(const TestDatabase& store) {
  // Adds two counts: entries that lack their visitor, page or property, and visitors that lack
  // their user agent. An entry that lacks several of them counts once, since the conditions are
  // joined with OR.
  return std::stoll(
      store
          .Column(
              "SELECT (SELECT COUNT(*) FROM raw_log_entries r WHERE NOT EXISTS (SELECT 1 FROM "
              "visitors v WHERE v.id = r.visitor) OR NOT EXISTS (SELECT 1 FROM pages p WHERE p.id "
              "= r.page) OR NOT EXISTS (SELECT 1 FROM properties p WHERE p.id = r.property)) + "
              "(SELECT COUNT(*) FROM visitors v WHERE NOT EXISTS (SELECT 1 FROM user_agents u "
              "WHERE u.id = v.user_agent))")
          .at(0));
}

// Entries older than the kept days go, then the visitors, pages and user agents left without
// references (a user agent without visitors from before included); shared rows stay. Batches
// of two rows, so every step runs over several transactions; a run stopped after its first
// batch leaves a consistent database that the next run finishes.
TEST_P(Maintenance, RetentionDeletesOldEntriesAndWhatNothingReferences) {
  // With 365 days kept, `old` is 35 days past the limit and `recent`, 10 days back, is far inside
  // it, so the seconds added below and the running time of the test cannot move an entry across.
  const TimePoint now = TimePoint(std::chrono::system_clock::now());
  const TimePoint old = now - std::chrono::hours(24 * 400), recent = now - std::chrono::hours(240);
  {
    auto tx = db_->BeginTransaction();
    ASSERT_TRUE(tx);
    database::Transaction& t = *tx;
    auto property = t.AddProperty("site");
    ASSERT_TRUE(property) << property.error().message();
    std::vector<int64_t> agents, pages, visitors;
    // The fourth agent reuses the first browser string, and the appended number keeps the two
    // apart. No visitor below refers to it, so it is the user agent without visitors.
    for (int i = 0; i < 4; ++i)
      agents.push_back(
          t.FindOrMakeUserAgent(kBrowsers[i % 3] + std::to_string(i), unclassified)->id);
    for (const char* path : {"/old", "/both", "/new"}) pages.push_back(t.FindOrMakePage(path)->id);
    // v0 old only (its agent a0 has no other), v1 old and new, v2 new, v3 old only on a1.
    const int visitorAgents[] = {0, 1, 2, 1};
    for (int i = 0; i < 4; ++i)
      visitors.push_back(
          t.FindOrMakeVisitor("10.0.0." + std::to_string(i), agents[visitorAgents[i]], 0, old)->id);
    // Four entries are old and three recent. The recent ones use v1 and v2 with "/both" and
    // "/new", so v0, v3, "/old" and the agents a0 and a3 must go; a1 loses v3 but stays because of
    // v1.
    struct Row {
      int visitor, page;
      TimePoint time;
    } rows[] = {
        {0, 0, old},    {0, 1, old + std::chrono::seconds(1)}, {1, 1, old},   {1, 2, recent},
        {2, 1, recent}, {3, 0, old + std::chrono::seconds(2)}, {1, 1, recent}};
    for (const Row& r : rows) {
      database::RawLogEntry entry;
      entry.PropertyID = property->ID, entry.VisitorID = visitors[r.visitor];
      entry.PageID = pages[r.page], entry.Time = r.time, entry.Status = 200, entry.Method = "GET";
      ASSERT_TRUE(t.AddRawLogEntry(entry));
    }
    ASSERT_TRUE(t.Commit());
  }
  auto counts = [&] {
    return std::vector<int64_t>{rows("raw_log_entries"), rows("visitors"), rows("pages"),
                                rows("user_agents")};
  };
  ASSERT_EQ(counts(), (std::vector<int64_t>{7, 4, 3, 4}));

  // The first run makes the indexes its look-ups need; the schema alone has none of them (and
  // MySQL needs none: its foreign keys have indexes of their own).
  const bool ownIndexes = GetParam() != "mysql";
  // Anything but SQLite is asked through PostgreSQL's catalogue, so this may be called only when
  // `ownIndexes` is true.
  auto retentionIndexes = [&] {
    const std::string names =
        "('idx_raw_log_entries_visitor', 'idx_raw_log_entries_page', 'idx_visitors_user_agent')";
    return rows(GetParam() == "sqlite3"
                    ? "sqlite_master WHERE type = 'index' AND name IN " + names
                    : "pg_indexes WHERE schemaname = current_schema() AND indexname IN " + names);
  };
  if (ownIndexes) {
    EXPECT_EQ(retentionIndexes(), 0);
  }

  auto cutoff = database::RetentionCutoff(365, now);
  // Both layers are checked here because `**cutoff` reads through both.
  ASSERT_TRUE(cutoff && *cutoff);
  // Returning false from `afterBatch` ends the run, here after the first batch.
  database::PruneOptions stopEarly{.batchRows = 2,
                                   .afterBatch = [](const database::Pruned&) { return false; }};
  auto first = database::PruneBefore(*db_, **cutoff, stopEarly);
  ASSERT_TRUE(first) << first.error().message();
  // PostgreSQL keeps a month's entries apart and drops the old month whole, before any batch;
  // its first batch is then one of visitors.
  const bool wholeMonths = GetParam() == "postgres";
  EXPECT_EQ(first->entries, wholeMonths ? 4 : 2);
  if (ownIndexes) {
    EXPECT_EQ(retentionIndexes(), 3);
  }
  // Without whole months, 7 entries less a batch of 2 leave 5 and nothing else is touched. With
  // them, the 4 old entries are gone at once and the batch takes the 2 unused visitors, v0 and v3.
  // Pages and user agents are not reached either way.
  EXPECT_EQ(counts(), (std::vector<int64_t>{wholeMonths ? 3 : 5, wholeMonths ? 2 : 4, 3, 4}));
  EXPECT_EQ(dangling(*store_), 0);

  CapturedLog log;
  // Finishes what the stopped run left: 2 entries and 2 visitors, or none of either on PostgreSQL,
  // which is why one number fills both places in the expected line. The page is "/old" and the
  // user agents are a0 and a3.
  EXPECT_EQ(modeMaintenance(*db_, Args(), 365), 0);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "Looking for bots and spiders...", " - nothing found",
                "Deleting entries older than 365 days...",
                fmt::format(" - deleted {0} entries, {0} visitors, 1 pages and 2 user agents",
                            wholeMonths ? 0 : 2),
                "Maintenance finished"}));
  EXPECT_EQ(counts(), (std::vector<int64_t>{3, 2, 2, 2}));
  EXPECT_EQ(dangling(*store_), 0);
  EXPECT_EQ(store_->Column("SELECT address FROM visitors ORDER BY id"),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(store_->Column("SELECT path FROM pages ORDER BY id"),
            (std::vector<std::string>{"/both", "/new"}));

  // Nothing is older now; keepDays 0 keeps everything; a negative number deletes nothing.
  auto again = database::PruneBefore(*db_, **cutoff);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries + again->visitors + again->pages + again->userAgents, 0);
  EXPECT_EQ(modeMaintenance(*db_, Args(), 0), 0);
  EXPECT_EQ(modeMaintenance(*db_, Args(), -1), 1);
  EXPECT_EQ(counts(), (std::vector<int64_t>{3, 2, 2, 2}));
}

// Reports go on while retention deletes: every read of page requests (what a build does) and of
// month marks (what the minute job does) succeeds between and during its batches.
TEST_P(Maintenance, ReportsReadWhileRetentionDeletes) {
  const TimePoint now = TimePoint(std::chrono::system_clock::now());
  const TimePoint old = now - std::chrono::hours(24 * 400), recent = now - std::chrono::hours(240);
  int64_t property = 0;
  {
    auto tx = db_->BeginTransaction();
    ASSERT_TRUE(tx);
    database::Transaction& t = *tx;
    auto made = t.AddProperty("site");
    ASSERT_TRUE(made) << made.error().message();
    property = made->ID;
    const int64_t agent = t.FindOrMakeUserAgent(kBrowsers[0], unclassified)->id;
    const int64_t page = t.FindOrMakePage("/")->id;
    std::vector<database::Visitor> visitors(400);
    for (size_t i = 0; i < visitors.size(); ++i) {
      // Splits the index so that the last part stays below 200: visitor 250 gets 10.1.1.50.
      visitors[i].Address = "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200);
      visitors[i].UserAgentID = agent;
      visitors[i].FirstSeen = old;
    }
    auto found = t.FindOrMakeVisitors(visitors);
    ASSERT_TRUE(found) << found.error().message();
    std::vector<database::RawLogEntry> entries(30000);
    for (size_t i = 0; i < entries.size(); ++i) {
      database::RawLogEntry& e = entries[i];
      // Old entries of the first 300 visitors, recent ones of the others.
      const bool keep = i % 10 == 0;
      // Every tenth entry is recent, which makes 3,000 that each read must see and 27,000 for
      // retention to delete. The two groups share no visitor.
      e.PropertyID = property, e.VisitorID = (*found)[keep ? 300 + i % 100 : i % 300].id;
      e.PageID = page, e.Status = 200, e.Method = "GET";
      // The offset reaches at most 29,999 seconds, a little over 8 hours, so recent entries stay
      // before `now` and old ones stay well past the cutoff.
      e.Time = (keep ? recent : old) + std::chrono::seconds(int64_t(i));
    }
    auto added = t.AddRawLogEntries(entries);
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_TRUE(t.Commit());
  }

  auto cutoff = database::RetentionCutoff(365, now);
  ASSERT_TRUE(cutoff && *cutoff);
  std::atomic<bool> done{false};
  // Written by the thread and read only after `join`, so it needs no lock; `done` is the flag that
  // the loop may read meanwhile.
  Result<database::Pruned> pruned = database::Pruned{};
  std::thread retention([&] {
    pruned = database::PruneBefore(*db_, **cutoff, {.batchRows = 500});
    done = true;
  });
  int reads = 0;
  // Failures are collected, not asserted, inside the loop: an ASSERT would return while the thread
  // is still joinable, and destroying such a thread terminates the process.
  std::vector<std::string> failures;
  // Limits the reading only; `join` still waits until the deletion has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    int64_t requests = 0;
    auto walked = db_->GetPageRequests(property, recent - std::chrono::hours(1), now, 1000,
                                       [&](database::PageRequestBatch&& batch) -> Result<void> {
                                         requests += int64_t(batch.Requests.size());
                                         return {};
                                       });
    if (!walked) failures.push_back(walked.error().message());
    // The window holds only recent entries, so the sum over the batches must be 3,000 however far
    // the deletion has come.
    if (walked && requests != 3000) failures.push_back(std::to_string(requests) + " requests");
    auto marks = db_->MonthMarks(property, 190001, 300012);
    if (!marks) failures.push_back(marks.error().message());
    ++reads;
  }
  retention.join();
  ASSERT_TRUE(pruned) << pruned.error().message();
  EXPECT_EQ(pruned->entries, 27000);
  // Had the deletion ended before the first read, the empty failure list would prove nothing.
  EXPECT_GT(reads, 0);
  // GoogleTest evaluates the message only when the check fails, so `front()` is not called on an
  // empty list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << reads
                                << " reads failed, the first: " << failures.front();
}

// Runs each parameterised test once per engine name and uses that name as the test's suffix, so it
// may contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, Maintenance, ::testing::ValuesIn(AvailableEngines()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace hitloom::main
