#include "store/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/arena.h"
#include "store/month_source.h"

namespace hitloom::store {
namespace fs = std::filesystem;

namespace {

// Rows per read of a month from the database.
constexpr size_t kRowsPerRead = 50000;
// Months made or brought up to date at once: each reads the database on a connection of its
// own and writes its file.
constexpr unsigned kMonthsAtOnce = 4;
// A temporary file this old was left by a writer that died.
constexpr auto kAbandoned = std::chrono::hours(1);

constexpr std::string_view kSuffix = ".month";

bool allDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The name of a property's folder: its id.
bool isPropertyFolder(std::string_view name) { return allDigits(name) && name.size() <= 19; }

// What a file in a property's folder is to the store: a month's file, a temporary file one of
// its writers made, or nothing of its own.
enum class OwnFile { kMonth, kTemporary, kForeign };
OwnFile ownFile(std::string_view name) {
  constexpr size_t kMonthName = 6 + kSuffix.size();  // "202406.month"
  if (name.size() < kMonthName) return OwnFile::kForeign;
  const std::string_view month = name.substr(0, kMonthName);
  const std::string_view digits = month.substr(0, 6);
  if (!allDigits(digits) || !month.ends_with(kSuffix)) return OwnFile::kForeign;
  int64_t yyyymm = 0;
  for (char c : digits) yyyymm = yyyymm * 10 + (c - '0');
  if (!MonthOf(yyyymm)) return OwnFile::kForeign;
  if (name.size() == kMonthName) return OwnFile::kMonth;
  return IsTemporaryNameOf(name, month) ? OwnFile::kTemporary : OwnFile::kForeign;
}

// The first entry of `directory` that is not a property's folder (a real directory, not a link
// to one), or an error when it cannot be read; nullopt when there is none.
Result<std::optional<std::string>> foreignEntry(const std::string& directory) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(directory, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    if (isPropertyFolder(name) && it->symlink_status(typeError).type() == fs::file_type::directory)
      continue;
    return std::optional<std::string>(name);
  }
  if (ec) return Fail(fmt::format("reading the folder: {}", ec.message()));
  return std::optional<std::string>();
}

// The rows of `old` and then of `fresh` in order of time; equal times keep old rows first, as
// their entries' ids are lower.
std::vector<MonthRow> merged(const MonthFile& old, std::span<const MonthRow> fresh) {
  std::vector<MonthRow> rows;
  rows.reserve(old.Rows() + fresh.size());
  size_t next = 0;
  for (size_t row = 0; row < old.Rows(); ++row) {
    const TimePoint t = old.Time(row);
    while (next < fresh.size() && fresh[next].Time < t) rows.push_back(fresh[next++]);
    rows.push_back(MonthRow{t, old.Visitor(row), old.Page(row), old.Query(row), old.Referrer(row)});
  }
  rows.insert(rows.end(), fresh.begin() + long(next), fresh.end());
  return rows;
}

// Marks the file as just used, for trim.
void touch(const std::string& path) { utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

}  // namespace

Store::Store(std::string directory, uint64_t diskLimit)
    : directory_(std::move(directory)), diskLimit_(diskLimit) {
  if (diskLimit_ == 0)
    spdlog::info("the page-request store is off (a disk limit of 0): reports read the database");
}

bool Store::usable() {
  std::call_once(checked_, [this] {
    if (diskLimit_ == 0) return;
    std::error_code ec;
    fs::create_directories(directory_, ec);
    if (ec) return warnOnce(directory_, Error(fmt::format("making it: {}", ec.message())));
    auto foreign = foreignEntry(directory_);
    if (!foreign) return warnOnce(directory_, foreign.error());
    if (*foreign)
      return warnOnce(directory_, Error(fmt::format(
                                      "it holds \"{}\", which is not the store's: give the store a "
                                      "folder of its own ([cache] directory)",
                                      **foreign)));
    usable_ = true;
  });
  return usable_;
}

Result<void> Store::GetPageRequests(database::Database& db, int64_t property, TimePoint from,
                                    TimePoint to, int64_t blockSize,
                                    const database::PageRequestsCallback& cb) {
  auto fromDatabase = [&] { return db.GetPageRequests(property, from, to, blockSize, cb); };
  if (from >= to || !usable()) return fromDatabase();
  const std::string folder = fmt::format("{}/{}", directory_, property);
  const int64_t first = database::YearMonthOf(from);
  const int64_t last = database::YearMonthOf(to - std::chrono::nanoseconds(1));
  if (!MonthOf(first) || !MonthOf(last)) return fromDatabase();

  auto marks = EnsuredMonthMarks(db, property, first, last);
  if (!marks) {
    if (marks.error().kind() == ErrorKind::kUnavailable) return Fail(marks.error());
    warnOnce(folder, marks.error());
    return fromDatabase();
  }
  const size_t months = marks->size();

  std::vector<std::optional<Result<MonthFileHandle>>> files(months);
  std::atomic<size_t> nextMonth{0};
  std::atomic<bool> wrote{false};
  auto work = [&] {
    for (size_t i; (i = nextMonth++) < months;) {
      bool made = false;
      files[i] = current(db, property, (*marks)[i], made);
      if (made) wrote = true;
    }
  };
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < std::min<size_t>(kMonthsAtOnce, months); ++t) workers.emplace_back(work);
  work();
  for (std::thread& w : workers) w.join();

  std::vector<MonthFileHandle> open;
  for (auto& slot : files) {
    Result<MonthFileHandle>& file = *slot;
    if (!file) {
      if (file.error().kind() == ErrorKind::kUnavailable) return Fail(file.error());
      warnOnce(folder, file.error());
      return fromDatabase();
    }
    open.push_back(std::move(*file));
  }
  // Only a written file can take the folder past its limit, or a limit lowered since the folder
  // was last trimmed, which the store's first build looks at.
  if (wrote || !trimmedOnce_.exchange(true)) trim();
  // Making months leaves the small blocks of their texts with the allocator; the build would
  // otherwise come on top of them.
  if (wrote) malloc_trim(0);
  // The records the requests name come from the database, read as the database's walk reads
  // them.
  std::optional<Error> failure;
  std::string failedPath;
  bool delivered = false;
  auto walked = db.ReadRecords([&](database::RecordSource& records) {
    MonthSource source(std::move(open), from, to, records,
                       [&db](const auto& use) { return db.ReadRecords(use); });
    auto done = database::WalkPageRequests(source, blockSize, cb);
    failure = source.Failure();
    failedPath = source.FailedPath();
    delivered = source.Delivered();
    return done;
  });
  if (!failure) return walked;
  // A file changed since it was made: only another program writes in place. Made again next time.
  spdlog::warn("{}; it is made again from the database", failure->message());
  std::error_code ec;
  fs::remove(failedPath, ec);
  if (!delivered) return fromDatabase();
  return Fail(Error::InvalidInput(
      fmt::format("the page-request store's {} changed while a build read it", folder)));
}

Result<std::vector<database::MonthMark>> EnsuredMonthMarks(database::Database& db, int64_t property,
                                                           int64_t first, int64_t last) {
  auto marks = db.MonthMarks(property, first, last);
  if (!marks) return marks;
  std::vector<int64_t> missing;
  size_t known = 0;
  for (int64_t m = first; m <= last; m = m % 100 == 12 ? m + 89 : m + 1) {
    if (known < marks->size() && (*marks)[known].Month == m) {
      ++known;
    } else {
      missing.push_back(m);
    }
  }
  if (missing.empty()) return marks;
  // Months whose entries came before marks were kept, or that have none: a write, once.
  if (auto ensured = db.EnsureMonthMarks(property, missing); !ensured)
    return Fail(ensured.error().Wrap("giving months their marks"));
  // The marks are read where the entries will be: a read copy has them once it has replayed the
  // write, which it is given a few seconds for. Marks of the primary over entries of a copy
  // that lags would stamp a month's file with changes it does not hold.
  const size_t wanted = known + missing.size();
  using namespace std::chrono_literals;
  for (auto waited = 0ms;; waited += 50ms) {
    marks = db.MonthMarks(property, first, last);
    if (!marks || marks->size() == wanted) return marks;
    if (waited >= 5s) break;
    std::this_thread::sleep_for(50ms);
  }
  auto primary = db.MonthMarks(property, first, last, database::ReadFrom::kPrimary);
  if (!primary) return primary;
  if (primary->size() != wanted) return Fail(std::string("the months' marks were not made"));
  return Fail(Error::Unavailable("the read copy has not yet replayed the months' new marks"));
}

Result<MonthFileHandle> Store::current(database::Database& db, int64_t property,
                                       const database::MonthMark& mark, bool& wrote) {
  const std::string folder = fmt::format("{}/{}", directory_, property);
  const std::string path = fmt::format("{}/{}{}", folder, mark.Month, kSuffix);
  MonthStamp stamp{property, mark.Month, mark.Appends, mark.Removals, 0};
  std::optional<MonthFile> old;
  if (auto file = MonthFileHandle::Open(path); file) {
    const MonthStamp& kept = file->Stamp();
    if (kept.Property == property && kept.Month == mark.Month && kept.Removals == mark.Removals) {
      if (kept.Appends == mark.Appends) {
        touch(path);
        return file;
      }
      // Its rows come first in the file brought up to date.
      if (auto whole = file->Read(); whole) {
        stamp.LastEntry = kept.LastEntry;
        old = std::move(*whole);
      } else {
        spdlog::warn("{}; making it again from the database", whole.error().message());
      }
    }
  } else if (file.error().kind() != ErrorKind::kNotFound) {
    spdlog::warn("{}; making it again from the database", file.error().message());
  } else {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Fail(fmt::format("making the store's folder {}: {}", folder, ec.message()));
  }
  if (auto made = make(db, path, stamp, old ? &*old : nullptr); !made) return Fail(made.error());
  wrote = true;
  auto made = MonthFileHandle::Open(path);
  // Another server sharing the folder may have put its own file there meanwhile.
  if (made && !(made->Stamp().Appends == mark.Appends && made->Stamp().Removals == mark.Removals))
    return Fail(fmt::format("{} was replaced while it was made", path));
  return made;
}

Result<void> Store::make(database::Database& db, const std::string& path, MonthStamp stamp,
                         const MonthFile* old) {
  const MonthSpan span = MonthOf(stamp.Month).value();
  // The rows' texts, each distinct one kept once: a month's queries and referrers repeat, and
  // keeping every batch's copies held 250 MB for a month of 10M lines, four times over when a
  // year is made.
  Arena texts(1 << 20);
  std::unordered_set<std::string_view> distinct;
  auto keep = [&](std::string_view text) -> std::string_view {
    if (text.empty()) return {};
    if (auto known = distinct.find(text); known != distinct.end()) return *known;
    return *distinct.insert(texts.Copy(text)).first;
  };
  std::vector<MonthRow> fresh;
  auto read = db.ReadPageRequests(
      database::RequestRange{stamp.Property, span.Begin, span.End, stamp.LastEntry},
      [&](database::PageRequestSource& source) -> Result<void> {
        database::PageRequestBatch batch;
        database::RequestIds ids;
        for (;;) {
          batch.Clear();
          ids.Clear();
          const size_t count = source.Next(kRowsPerRead, batch, ids);
          for (size_t i = 0; i < count; ++i) {
            const database::PageRequest& r = batch.Requests[i];
            fresh.push_back(
                MonthRow{r.Time, ids.Visitors[i], ids.Pages[i], keep(r.Query), keep(r.Referrer)});
            stamp.LastEntry = std::max<int64_t>(stamp.LastEntry, ids.Entries[i]);
          }
          if (count < kRowsPerRead) return {};
        }
      });
  if (!read) return Fail(read.error());
  if (old) return WriteMonthFile(path, stamp, merged(*old, fresh));
  return WriteMonthFile(path, stamp, fresh);
}

void Store::trim() {
  std::lock_guard lock(trimming_);
  struct kept {
    fs::path path;
    uint64_t size;
    fs::file_time_type used;
  };
  std::vector<kept> files;
  uint64_t total = 0;
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  // Two levels, each entry's type read without following links: a link or a folder inside a
  // property's folder is never entered.
  for (auto dir = fs::directory_iterator(directory_, ec); !ec && dir != fs::directory_iterator();
       dir.increment(ec)) {
    std::error_code step;
    if (!isPropertyFolder(dir->path().filename().string()) ||
        dir->symlink_status(step).type() != fs::file_type::directory)
      continue;
    for (auto it = fs::directory_iterator(dir->path(), step);
         !step && it != fs::directory_iterator(); it.increment(step)) {
      std::error_code one;
      if (it->symlink_status(one).type() != fs::file_type::regular) continue;
      const OwnFile own = ownFile(it->path().filename().string());
      if (own == OwnFile::kForeign) continue;
      const auto used = it->last_write_time(one);
      const uint64_t size = it->file_size(one);
      if (one) continue;
      if (own == OwnFile::kTemporary) {
        if (now - used > kAbandoned) fs::remove(it->path(), one);
        continue;
      }
      files.push_back({it->path(), size, used});
      total += size;
    }
  }
  if (total <= diskLimit_) return;
  std::sort(files.begin(), files.end(),
            [](const kept& a, const kept& b) { return a.used < b.used; });
  for (const kept& f : files) {
    if (total <= diskLimit_) break;
    if (fs::remove(f.path, ec)) total -= f.size;
  }
}

void Store::warnOnce(const std::string& folder, const Error& error) {
  {
    std::lock_guard lock(warnedMutex_);
    if (!warned_.insert(folder).second) return;
  }
  spdlog::warn("the page-request store's folder {} is not used, reports read the database: {}",
               folder, error.message());
}

}  // namespace hitloom::store
