// The store of page requests delivers what the database's walk delivers, whatever happened to
// the database (appends, changed visitors, deletions) or to the files (damage, another version,
// a folder that cannot be written, a full disk) since it last read them.
#include "store/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/month_source.h"
#include "test_databases.h"

namespace hitloom::store {
namespace {

using namespace std::chrono;
using database::Database;
using database::RawLogEntry;
namespace fs = std::filesystem;

TimePoint day(int month, int d) { return TimePoint(sys_days(year(2024) / month / d)); }

database::UserAgent classify(std::string_view) { return {}; }

// A walk written out: every request with the stored records it names, in delivery order, and
// the batch sizes.
std::string describe(
    const std::function<Result<void>(const database::PageRequestsCallback&)>& walk) {
  std::string out;
  std::vector<std::string> visitors, pages;
  auto walked = walk([&](database::PageRequestBatch&& batch) -> Result<void> {
    std::vector<std::string> agents;
    for (const auto& v : batch.Visitors)
      visitors.push_back(fmt::format("{} {} {} {} {}/{}", v.ID, v.Address, v.ResourceViews,
                                     FormatStoredTime(v.FirstSeen), v.Country, v.City));
    for (const auto& p : batch.Pages) pages.push_back(fmt::format("{} {}", p.ID, p.Path));
    out += fmt::format("batch {} ({} agents)\n", batch.Requests.size(), batch.UserAgents.size());
    for (const auto& r : batch.Requests) {
      out += fmt::format("{} [{}] [{}] | {} | {}\n", FormatStoredTime(r.Time), r.Query, r.Referrer,
                         r.Visitor < visitors.size() ? visitors[r.Visitor] : "unread",
                         r.Page < pages.size() ? pages[r.Page] : "unread");
    }
    return {};
  });
  if (!walked) return "failed: " + walked.error().message();
  return out;
}

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<testing::TestDatabase>(GetParam());
    auto opened = Database::New(db_->url());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    handle_ = std::move(*opened);
    property_ = db().AddProperty("site")->ID;
    agent_ = db().FindOrMakeUserAgent("Mozilla/5.0", classify)->id;
  }

  Database& db() { return *handle_; }

  // Entries from `first` on, one every `step`: 200 GET mostly, with a POST and a 404 between,
  // over a dozen visitors and pages, with and without queries, referrers and fractions.
  void add(TimePoint first, int count, seconds step, int seed = 0) {
    std::vector<RawLogEntry> entries;
    for (int i = 0; i < count; ++i) {
      const int n = i + seed;
      RawLogEntry e;
      e.PropertyID = property_;
      e.VisitorID =
          db().FindOrMakeVisitor(fmt::format("10.0.0.{}", n % 13), agent_, n % 3, first - days(40))
              ->id;
      e.PageID = db().FindOrMakePage(fmt::format("/p{}", n % 11))->id;
      e.Time = first + step * i + milliseconds(n % 4 == 0 ? 250 : 0);
      e.Status = n % 17 == 5 ? 404 : 200;
      e.Method = n % 19 == 7 ? "POST" : "GET";
      e.Query = n % 5 == 0 ? fmt::format("utm_source=s{}", n % 7) : "";
      e.Referrer = n % 3 == 0 ? fmt::format("https://r{}.example/x", n % 9) : "";
      entries.push_back(e);
    }
    auto tx = std::move(*db().BeginTransaction());
    auto stored = tx.AddRawLogEntries(entries);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    ASSERT_GT(*stored, 0);
    ASSERT_TRUE(tx.Commit().has_value());
  }

  std::string fromDatabase(TimePoint from, TimePoint to) {
    return describe(
        [&](const auto& cb) { return db().GetPageRequests(property_, from, to, 37, cb); });
  }
  std::string fromStore(Store& store, TimePoint from, TimePoint to) {
    return describe(
        [&](const auto& cb) { return store.GetPageRequests(db(), property_, from, to, 37, cb); });
  }
  // The store agrees with the database over these ranges.
  void expectAgreement(Store& store) {
    const std::pair<TimePoint, TimePoint> ranges[] = {
        {day(5, 1), day(8, 1)},              // whole months
        {day(5, 20) + hours(7), day(7, 3)},  // parts of months at both ends
        {day(6, 3), day(6, 4)},              // one day
    };
    for (const auto& [from, to] : ranges) {
      const std::string expected = fromDatabase(from, to);
      ASSERT_NE(expected.find("batch"), std::string::npos) << expected;
      EXPECT_EQ(fromStore(store, from, to), expected)
          << FormatStoredTime(from) << " .. " << FormatStoredTime(to);
    }
  }

  std::unique_ptr<testing::TestDatabase> db_;
  std::unique_ptr<Database> handle_;
  int64_t property_ = 0, agent_ = 0;
};

std::vector<std::string> monthFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".month") out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_P(StoreTest, AgreesWithTheDatabaseAfterEveryKindOfWrite) {
  add(day(5, 25), 300, minutes(50));  // May to mid-June
  add(day(7, 1), 200, minutes(7), 1000);
  testing::TempDir dir;
  Store store(dir.path(), uint64_t(1) << 30);
  expectAgreement(store);
  EXPECT_EQ(monthFiles(dir.path()).size(), 3u);

  // Appended to a month already kept, some earlier than its last rows.
  add(day(6, 2) + seconds(1), 40, minutes(3), 5000);
  expectAgreement(store);
  // A visitor's resource views and first-seen time change with a later import.
  ASSERT_TRUE(db().FindOrMakeVisitor("10.0.0.4", agent_, 5, day(1, 1)).has_value());
  expectAgreement(store);
  // Retention deletes old entries.
  auto old = db().OldEntryIds(day(6, 1), 100).value();
  ASSERT_FALSE(old.empty());
  {
    auto tx = std::move(*db().BeginTransaction());
    ASSERT_TRUE(tx.DeleteEntries(old).has_value());
    ASSERT_TRUE(tx.Commit().has_value());
  }
  expectAgreement(store);
  // Maintenance deletes a user agent with its visitors and their entries.
  const int64_t bot = db().FindOrMakeUserAgent("Bot/1.0", classify)->id;
  const int64_t botVisitor = db().FindOrMakeVisitor("10.9.9.9", bot, 0, day(6, 1))->id;
  RawLogEntry e;
  e.PropertyID = property_, e.VisitorID = botVisitor, e.PageID = db().FindOrMakePage("/")->id;
  e.Time = day(6, 20), e.Status = 200, e.Method = "GET";
  ASSERT_TRUE(db().AddRawLogEntry(e).value());
  expectAgreement(store);
  {
    auto tx = std::move(*db().BeginTransaction());
    const int64_t ids[] = {bot};
    ASSERT_TRUE(tx.DeleteUserAgents(ids).has_value());
    ASSERT_TRUE(tx.Commit().has_value());
  }
  expectAgreement(store);
}

// Two servers on one database, each with its own folder or sharing one, with an import between
// their builds.
TEST_P(StoreTest, ServersSharingADatabaseStayInStep) {
  add(day(5, 30), 300, minutes(25));
  testing::TempDir a, b;
  Store first(a.path(), uint64_t(1) << 30), second(b.path(), uint64_t(1) << 30),
      sharing(a.path(), uint64_t(1) << 30);
  expectAgreement(first);
  expectAgreement(second);
  add(day(6, 3), 50, minutes(1), 300);
  expectAgreement(second);
  expectAgreement(sharing);
  expectAgreement(first);
}

// A record source that fails once it has read the visitors of `months` months.
class FailingAfter final : public database::RecordSource {
 public:
  FailingAfter(database::RecordSource& inner, int months) : inner_(inner), left_(months) {}
  void Read(database::RecordKind kind, std::span<const long long> ids,
            const database::RecordCallback& onRow) override {
    if (left_ <= 0) throw std::runtime_error("the connection was lost");
    inner_.Read(kind, ids, onRow);
    --left_;  // a month's visitors end with one Read
  }
  void ReadRun(database::RecordKind kind, long long first, long long last,
               const database::RecordCallback& onRow) override {
    if (left_ <= 0) throw std::runtime_error("the connection was lost");
    inner_.ReadRun(kind, first, last, onRow);
  }

 private:
  database::RecordSource& inner_;
  int left_;
};

// The next month's visitors are read ahead on a session of their own; when that session cannot
// be had, or fails after a month, the walk reads them itself and delivers the same.
TEST_P(StoreTest, ReadingAheadThatFailsChangesNothing) {
  add(day(5, 25), 300, minutes(50));  // May to mid-June
  add(day(7, 1), 200, minutes(7), 1000);
  testing::TempDir dir;
  Store store(dir.path(), uint64_t(1) << 30);
  expectAgreement(store);  // makes the month files
  auto walk = [&](MonthSource::ReadingSession ahead) {
    std::vector<MonthFileHandle> files;
    for (const std::string& path : monthFiles(dir.path()))
      files.push_back(*MonthFileHandle::Open(path));
    EXPECT_EQ(files.size(), 3u);
    return describe([&](const database::PageRequestsCallback& cb) {
      return db().ReadRecords([&](database::RecordSource& records) {
        MonthSource source(std::move(files), day(5, 1), day(8, 1), records, ahead);
        return database::WalkPageRequests(source, 37, cb);
      });
    });
  };
  auto failingAfter = [&](int months) -> MonthSource::ReadingSession {
    return [this, months](const auto& use) {
      return db().ReadRecords([&](database::RecordSource& records) {
        FailingAfter failing(records, months);
        return use(failing);
      });
    };
  };
  const std::string expected = fromDatabase(day(5, 1), day(8, 1));
  EXPECT_EQ(walk({}), expected) << "without reading ahead";
  EXPECT_EQ(walk(failingAfter(100)), expected) << "reading ahead";
  EXPECT_EQ(walk([](const auto&) -> Result<void> { return Fail(std::string("no connection")); }),
            expected)
      << "no session";
  EXPECT_EQ(walk(failingAfter(0)), expected) << "failing at once";
  EXPECT_EQ(walk(failingAfter(1)), expected) << "failing after a month";
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::ValuesIn(testing::AvailableEngines()),
                         [](const auto& info) { return info.param; });

// Damaged files are made again from the database; a folder that cannot be written or a full disk
// leaves the store unused and the deliveries right.
class StoreFaults : public StoreTest {};

TEST_P(StoreFaults, DamageIsMadeAgainAndWriteFailuresReadTheDatabase) {
  add(day(5, 30), 400, minutes(25));
  testing::TempDir dir;
  Store store(dir.path(), uint64_t(1) << 30);
  expectAgreement(store);
  const std::string file = monthFiles(dir.path()).front();
  auto damage = [&](const std::function<void(std::string&)>& change) {
    std::string bytes;
    {
      std::ifstream in(file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    change(bytes);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  };
  const std::pair<const char*, std::function<void(std::string&)>> faults[] = {
      {"a changed byte", [](std::string& b) { b[b.size() / 2] ^= 0x5a; }},
      {"cut short", [](std::string& b) { b.resize(b.size() - 9); }},
      {"another version", [](std::string& b) { b[8] = 7; }},
      {"empty", [](std::string& b) { b.clear(); }},
  };
  for (const auto& [name, change] : faults) {
    SCOPED_TRACE(name);
    damage(change);
    expectAgreement(store);
    EXPECT_TRUE(MonthFile::Open(file).has_value()) << "made again";
  }

  // A folder that cannot be made (its parent is a file).
  Store blocked(file + "/below", uint64_t(1) << 30);
  expectAgreement(blocked);

  // A full disk: no file may grow past a few bytes.
  testing::TempDir full;
  Store starved(full.path(), uint64_t(1) << 30);
  // SQLite drops a database's shared-memory file when its last connection closes, and the pool
  // replaces connections older than a second: on a slow run the next connection would make that
  // file again under the limit and fail. A connection held open here keeps it.
  sqlite3* keeper = nullptr;
  if (GetParam() == "sqlite3") {
    ASSERT_EQ(sqlite3_open(db_->file().c_str(), &keeper), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(keeper, "SELECT count(*) FROM properties", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  rlimit was{};
  getrlimit(RLIMIT_FSIZE, &was);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = was;
  tiny.rlim_cur = 512;
  setrlimit(RLIMIT_FSIZE, &tiny);
  const std::string expected = fromDatabase(day(6, 1), day(7, 1));
  const std::string got = fromStore(starved, day(6, 1), day(7, 1));
  setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, previous);
  sqlite3_close(keeper);
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(monthFiles(full.path()).empty());
}

// A month file truncated or written over in place while a build reads the range (another
// program, or a hand, since the store itself only renames whole files) never brings the reader
// down: a month already read gives the right figures, a later one ends the build with a clean
// error, and the next build is right again.
TEST_P(StoreFaults, AMonthFileChangedDuringABuildFailsCleanlyOrDeliversRightly) {
  add(day(5, 25), 300, minutes(50));  // May to mid-June
  add(day(7, 1), 200, minutes(7), 1000);
  const std::string expected = fromDatabase(day(5, 1), day(8, 1));
  auto truncate = [](const std::string& path) {
    ASSERT_EQ(::truncate(path.c_str(), off_t(fs::file_size(path) / 2)), 0);
  };
  auto scribble = [](const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(fs::file_size(path) / 3));
    const std::string junk(4096, '\xff');
    f.write(junk.data(),
            std::streamsize(std::min<uintmax_t>(junk.size(), fs::file_size(path) / 2)));
  };
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
    size_t month;  // 0: the month being read, 2: one the build has not come to
    bool delivers;
  } cases[] = {
      {"truncated, a later month", truncate, 2, false},
      {"written over, a later month", scribble, 2, false},
      {"truncated, the month being read", truncate, 0, true},
      {"written over, the month being read", scribble, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Store store(dir.path(), uint64_t(1) << 30);
    ASSERT_EQ(fromStore(store, day(5, 1), day(8, 1)), expected);  // makes the files
    const std::string path = monthFiles(dir.path())[c.month];
    bool changed = false;
    Result<void> walked;
    const std::string got = describe([&](const database::PageRequestsCallback& cb) {
      walked = store.GetPageRequests(db(), property_, day(5, 1), day(8, 1), 37,
                                     [&](database::PageRequestBatch&& batch) {
                                       if (!changed) c.change(path);
                                       changed = true;
                                       return cb(std::move(batch));
                                     });
      return walked;
    });
    ASSERT_TRUE(changed);
    if (c.delivers) {
      EXPECT_EQ(got, expected);
    } else {
      ASSERT_FALSE(walked.has_value());
      EXPECT_EQ(walked.error().kind(), ErrorKind::kInvalidInput) << got;
      EXPECT_NE(got.find("changed while a build read it"), std::string::npos) << got;
    }
    EXPECT_EQ(fromStore(store, day(5, 1), day(8, 1)), expected) << "the next build";
    EXPECT_EQ(fromStore(store, day(5, 1), day(8, 1)), expected) << "and the one after";
    EXPECT_TRUE(MonthFile::Open(path).has_value()) << "made again";
  }
}

// A small tmpfs, mounted over a folder of its own while the test runs: a disk that really fills
// up, and one remounted read-only, which refuses even root. Skips where mounting is not allowed.
class SmallDisk {
 public:
  SmallDisk() {
    ok_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k") == 0;
  }
  ~SmallDisk() {
    if (ok_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool Mounted() const { return ok_; }
  bool MakeReadOnly() {
    return mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  bool ok_ = false;
};

TEST_P(StoreFaults, AFullOrReadOnlyDiskLeavesTheFilesUnusedAndTheDeliveriesRight) {
  add(day(5, 30), 6000, seconds(90));  // months of more than 16 KiB each
  SmallDisk disk;
  if (!disk.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  Store store(disk.path(), uint64_t(1) << 30);
  expectAgreement(store);
  expectAgreement(store);  // and again, once the store knows the disk is full
  // The empty months' files fit; May's and June's did not, and no temporary file was left.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(disk.path()))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"1", "202407.month"}));

  SmallDisk readOnly;
  ASSERT_TRUE(readOnly.MakeReadOnly());
  Store unwritable(readOnly.path(), uint64_t(1) << 30);
  expectAgreement(unwritable);
  EXPECT_TRUE(monthFiles(readOnly.path()).empty());
}

// The folder stays under its limit, the least recently used months dropped first.
TEST_P(StoreFaults, TheDiskLimitDropsTheLeastRecentlyUsedMonths) {
  add(day(5, 1), 900, minutes(150));  // May to early September
  testing::TempDir dir;
  Store store(dir.path(), 0);
  EXPECT_EQ(fromStore(store, day(5, 1), day(6, 1)), fromDatabase(day(5, 1), day(6, 1)));
  EXPECT_TRUE(fs::is_empty(dir.path())) << "a limit of 0 turns the store off";

  Store roomy(dir.path(), uint64_t(1) << 30);
  EXPECT_EQ(fromStore(roomy, day(5, 1), day(9, 1)), fromDatabase(day(5, 1), day(9, 1)));
  const auto all = monthFiles(dir.path());
  ASSERT_EQ(all.size(), 4u);
  uint64_t lastThree = 0;
  for (size_t i = 1; i < all.size(); ++i) lastThree += fs::file_size(all[i]);
  // May was used first; use June to August again so that May is the oldest.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(fromStore(roomy, day(6, 1), day(9, 1)), fromDatabase(day(6, 1), day(9, 1)));
  Store tight(dir.path(), lastThree);
  EXPECT_EQ(fromStore(tight, day(7, 1), day(8, 1)), fromDatabase(day(7, 1), day(8, 1)));
  const auto kept = monthFiles(dir.path());
  EXPECT_EQ(kept, std::vector<std::string>(all.begin() + 1, all.end()));
}

// What the default logger writes while it lives, one "level message" line each.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
    sink->set_pattern("%l %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string Text() const { return lines_.str(); }
  size_t Count(std::string_view needle) const {
    const std::string text = Text();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  }

 private:
  std::ostringstream lines_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Every file and folder under `dir`, relative to it.
std::vector<std::string> everything(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Makes `relative` under `dir` (and its folders), dated well past the age at which the store
// takes a temporary file of its own for abandoned.
void seed(const std::string& dir, const std::string& relative) {
  const fs::path path = fs::path(dir) / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "someone else's";
  fs::last_write_time(path, fs::file_time_type::clock::now() - hours(30));
}

// The store removes only what it wrote: a folder that holds anything else at its first level is
// refused whole, and inside its own folders it passes over every name it does not write.
TEST_P(StoreFaults, TouchesNothingButItsOwnFiles) {
  add(day(5, 1), 900, minutes(150));  // May to early September
  const std::string mine = fmt::format("{}", property_);
  const std::vector<std::string> foreign = {"notes.tmp", "projects/budget.month",
                                            "sub/deeper/editor-save.tmp", "202405.month"};
  for (const auto& name : foreign) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    seed(dir.path(), name);
    const auto before = everything(dir.path());
    LogCapture log;
    Store store(dir.path(), 1);
    EXPECT_EQ(fromStore(store, day(5, 1), day(9, 1)), fromDatabase(day(5, 1), day(9, 1)));
    EXPECT_EQ(fromStore(store, day(6, 1), day(7, 1)), fromDatabase(day(6, 1), day(7, 1)));
    EXPECT_EQ(everything(dir.path()), before) << "nothing written, nothing removed";
    EXPECT_EQ(log.Count("warning "), 1u) << log.Text();
    EXPECT_NE(log.Text().find("not the store's"), std::string::npos) << log.Text();
  }
  {
    // A link at the first level, even one named as a property's folder, is not followed.
    testing::TempDir dir, elsewhere;
    seed(elsewhere.path(), "202406.month");
    fs::create_directory_symlink(elsewhere.path(), fs::path(dir.path()) / mine);
    Store store(dir.path(), 1);
    EXPECT_EQ(fromStore(store, day(5, 1), day(9, 1)), fromDatabase(day(5, 1), day(9, 1)));
    EXPECT_EQ(everything(elsewhere.path()), std::vector<std::string>{"202406.month"});
  }

  // Its own folder, with others' names inside a property's folder: trimmed down to a single
  // byte, it removes its months and its own abandoned temporary file, and nothing else.
  testing::TempDir dir;
  const std::vector<std::string> others = {
      mine + "/notes.tmp",     mine + "/202405.month.bak",         mine + "/budget.month",
      mine + "/sub/old.month", mine + "/sub/x.month.1.abcdef.tmp", mine + "/202405.month.1.ab.tmp",
      mine + "/202413.month"};
  for (const auto& name : others) seed(dir.path(), name);
  seed(dir.path(), mine + "/202406.month.4242.Ab3dEf.tmp");  // a writer died a day ago
  LogCapture log;
  Store tight(dir.path(), 1);
  EXPECT_EQ(fromStore(tight, day(5, 1), day(9, 1)), fromDatabase(day(5, 1), day(9, 1)));
  std::vector<std::string> expected = {mine, mine + "/sub"};
  for (const auto& name : others) expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(everything(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreFaults, ::testing::Values("sqlite3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace hitloom::store
