#include "store/month_source.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace hitloom::store {

using database::RecordKind;
using database::RecordRow;

namespace {

// Looking a visitor up by id costs about ten times what reading one row of a run costs (3 us
// against 0.3 us on SQLite, a month of 220,000 visitors), so a run is read whole when it spans
// at most this many ids per id wanted in it.
constexpr long long kRunSpanPerWanted = 4;
// Ids closer than this stay in one run; shorter runs are looked up.
constexpr long long kRunGap = 16;
constexpr size_t kShortestRun = 32;

// The first row of `file` at or after `t`; rows are in order of time.
size_t firstAtOrAfter(const MonthFile& file, TimePoint t) {
  size_t lo = 0, hi = file.Rows();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (file.Time(mid) < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

// The columns of a visitor's record look-up, kept until the walk asks for them: 64 bytes, as a
// month and the one read ahead hold a few hundred thousand. The texts (columns 3 to 8) lie one
// after the other from `texts`.
struct MonthSource::keptVisitor {
  static constexpr int kFirstText = 3, kTexts = 6;
  long long id = 0, userAgent = 0, resourceViews = 0;
  const char* texts = nullptr;
  uint32_t lengths[kTexts] = {};
  bool firstSeenNull = true;

  std::string_view Text(int column) const {
    const char* at = texts;
    for (int i = 0; i < column - kFirstText; ++i) at += lengths[i];
    return {at, lengths[column - kFirstText]};
  }
};

// A kept visitor as a row of a look-up, in the columns database::RecordRow lists for visitors.
class MonthSource::keptRow final : public RecordRow {
 public:
  explicit keptRow(const keptVisitor& v) : v_(v) { static_assert(sizeof(keptVisitor) == 64); }
  long long Int(int column) const override {
    return column == 0 ? v_.id : column == 1 ? v_.userAgent : v_.resourceViews;
  }
  bool IsNull(int column) const override { return column == 4 && v_.firstSeenNull; }
  std::string_view View(int column) const override {
    if (column < keptVisitor::kFirstText || column >= keptVisitor::kFirstText + keptVisitor::kTexts)
      return {};
    return v_.Text(column);
  }

 private:
  const keptVisitor& v_;
};

struct MonthSource::loadedVisitors {
  std::vector<keptVisitor> rows;
  FlatMap index;  // id -> place in rows
  Arena texts{64 * 1024};
};

// Ids met, as bits over the dense ids autoincrement keys are, with a map for outliers.
class MonthSource::idSet {
 public:
  bool Insert(long long id) {
    if (id >= 0 && id < kDirectLimit) {
      const size_t at = size_t(id);
      if (at >= bits_.size()) bits_.resize(std::max(at + 1, bits_.size() * 2), false);
      if (bits_[at]) return false;
      bits_[at] = true;
      return true;
    }
    bool inserted = false;
    others_.FindOrAdd(uint64_t(id), 1, inserted);
    return inserted;
  }

 private:
  static constexpr long long kDirectLimit = 1LL << 32;
  std::vector<bool> bits_;
  FlatMap others_;
};

// Reads sets of visitors on a reading session of its own, one set at a time, on a thread.
class MonthSource::aheadReader {
 public:
  explicit aheadReader(ReadingSession session) : thread_([this, session] { run(session); }) {}
  ~aheadReader() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Starts reading the visitors of `ids` (ascending); Take hands them over.
  void Start(std::vector<long long> ids) {
    {
      std::lock_guard lock(mu_);
      if (failed_) return;
      wanted_ = std::move(ids);
      started_ = true;
    }
    changed_.notify_all();
  }

  // The visitors Start asked for, once read; null when nothing was started or the session
  // failed (then they are to be read another way).
  std::unique_ptr<loadedVisitors> Take() {
    std::unique_lock lock(mu_);
    if (!started_) return nullptr;
    changed_.wait(lock, [&] { return read_ != nullptr || failed_; });
    started_ = false;
    return std::move(read_);
  }

 private:
  void run(const ReadingSession& session) {
    Result<void> ran;
    try {
      ran = session([&](database::RecordSource& source) -> Result<void> {
        for (;;) {
          std::vector<long long> ids;
          {
            std::unique_lock lock(mu_);
            changed_.wait(lock, [&] { return closed_ || wanted_.has_value(); });
            if (closed_) return {};
            ids = std::move(*wanted_);
            wanted_.reset();
          }
          auto read = std::make_unique<loadedVisitors>();
          loadVisitors(source, ids, *read);
          {
            std::lock_guard lock(mu_);
            read_ = std::move(read);
          }
          changed_.notify_all();
        }
      });
    } catch (...) {
      ran = Fail(CurrentExceptionError());
    }
    if (ran) return;
    {
      std::lock_guard lock(mu_);
      failed_ = true;
    }
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<std::vector<long long>> wanted_;  // a set started, not yet taken up by the thread
  std::unique_ptr<loadedVisitors> read_;          // a set read, not yet taken
  bool started_ = false;                          // a set was started and not taken
  bool closed_ = false;
  bool failed_ = false;
  std::thread thread_;  // last: it starts once the rest is there
};

MonthSource::MonthSource(std::vector<MonthFileHandle> months, TimePoint from, TimePoint to,
                         database::RecordSource& records, ReadingSession ahead)
    : months_(std::move(months)),
      files_(months_.size()),
      from_(from),
      to_(to),
      records_(records),
      seen_(std::make_unique<idSet>()) {
  // The first month's visitors are read on that session too: the records' own session then
  // reads only pages and user agents, and its page cache stays small.
  if (ahead && months_.size() > 1) {
    ahead_ = std::make_unique<aheadReader>(std::move(ahead));
    next_ = newVisitors(0);
    ahead_->Start(*next_);
  }
}

MonthSource::~MonthSource() = default;

const MonthFile* MonthSource::file(size_t month) {
  if (failure_) return nullptr;
  if (!files_[month]) {
    auto read = months_[month].Read();
    if (!read) {
      failure_ = read.error();
      failedPath_ = months_[month].Path();
      return nullptr;
    }
    files_[month] = std::move(*read);
  }
  return &*files_[month];
}

size_t MonthSource::Next(size_t max, database::PageRequestBatch& batch, database::RequestIds& ids) {
  if (failure_) return 0;
  // The walk has read the records of the batch before: only the current month's are still due.
  if (loaded_.size() > 1) loaded_.erase(loaded_.begin(), loaded_.end() - 1);
  // Only now, with one month's visitors held, does the next month's reading start: at most two
  // months of them are held at once.
  if (startNext_) {
    startNext_ = false;
    if (month_ + 1 < months_.size()) {
      next_ = newVisitors(month_ + 1);
      if (failure_) return 0;
      ahead_->Start(*next_);
    }
  }
  size_t read = 0;
  while (read < max && month_ < months_.size()) {
    if (!entered_) enterMonth();
    if (failure_) break;
    const MonthFile& file = *files_[month_];
    for (; read < max && row_ < file.Rows(); ++row_) {
      const TimePoint t = file.Time(row_);
      if (t >= to_) {
        row_ = file.Rows();
        break;
      }
      database::PageRequest& r = batch.Requests.emplace_back();
      r.Time = t;
      // Copied: the builder may still read a batch after the files are closed.
      r.Query = batch.Texts.Copy(file.Query(row_));
      r.Referrer = batch.Texts.Copy(file.Referrer(row_));
      ids.Visitors.push_back(file.Visitor(row_));
      ids.Pages.push_back(file.Page(row_));
      ++read;
    }
    if (row_ == file.Rows()) {
      files_[month_].reset();
      ++month_;
      row_ = 0;
      entered_ = false;
    }
  }
  delivered_ = delivered_ || read > 0;
  return read;
}

void MonthSource::enterMonth() {
  entered_ = true;
  std::vector<long long> wanted = next_ ? std::move(*next_) : newVisitors(month_);
  next_.reset();
  if (failure_) return;
  std::unique_ptr<loadedVisitors> loaded = ahead_ ? ahead_->Take() : nullptr;
  if (!loaded) {
    loaded = std::make_unique<loadedVisitors>();
    loadVisitors(records_, wanted, *loaded);
  }
  loaded_.push_back(std::move(loaded));
  startNext_ = ahead_ != nullptr;

  // Rows are in order of time.
  row_ = firstAtOrAfter(*files_[month_], from_);
}

std::vector<long long> MonthSource::newVisitors(size_t month) {
  const MonthFile* read = file(month);
  if (!read) return {};
  const MonthFile& file = *read;
  const size_t first = firstAtOrAfter(file, from_), end = firstAtOrAfter(file, to_);
  // The visitors of the rows in range: a visitor met only outside it is never asked for.
  std::vector<long long> named;
  if (first == 0 && end == file.Rows()) {
    named.assign(file.Visitors().begin(), file.Visitors().end());
  } else {
    for (size_t row = first; row < end; ++row) named.push_back(file.Visitor(row));
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
  }
  std::vector<long long> wanted;
  for (long long id : named)
    if (seen_->Insert(id)) wanted.push_back(id);
  return wanted;
}

// Splits the ascending `ids` into runs read whole and ids looked up one by one.
void MonthSource::loadVisitors(database::RecordSource& records, std::span<const long long> ids,
                               loadedVisitors& into) {
  // Whether `id` is one of `ids`. Runs come mostly in order of id, so the answer is usually
  // next to the last one.
  size_t next = 0;
  auto wanted = [&](long long id) {
    if (next < ids.size() && id <= ids[next] && (next == 0 || id > ids[next - 1])) {
      if (id != ids[next]) return false;
      ++next;
      return true;
    }
    const auto at = std::lower_bound(ids.begin(), ids.end(), id);
    next = size_t(at - ids.begin());
    if (at == ids.end() || *at != id) return false;
    ++next;
    return true;
  };
  auto keep = [&](const RecordRow& row) {
    const long long id = row.Int(0);
    if (!wanted(id)) return;  // in a run, not wanted
    bool inserted = false;
    into.index.FindOrAdd(uint64_t(id), uint32_t(into.rows.size()), inserted);
    if (!inserted) return;
    keptVisitor& v = into.rows.emplace_back();
    v.id = id;
    v.userAgent = row.Int(1);
    v.resourceViews = row.Int(2);
    v.firstSeenNull = row.IsNull(4);
    std::string_view texts[keptVisitor::kTexts];
    size_t bytes = 0;
    for (int i = 0; i < keptVisitor::kTexts; ++i) {
      texts[i] = row.View(keptVisitor::kFirstText + i);
      bytes += texts[i].size();
    }
    if (bytes == 0) return;
    char* at = into.texts.Allocate(bytes);
    v.texts = at;
    for (int i = 0; i < keptVisitor::kTexts; ++i) {
      if (!texts[i].empty()) std::memcpy(at, texts[i].data(), texts[i].size());
      at += texts[i].size();
      v.lengths[i] = uint32_t(texts[i].size());
    }
  };
  into.rows.reserve(ids.size());
  std::vector<long long> single;
  for (size_t start = 0; start < ids.size();) {
    size_t end = start + 1;
    while (end < ids.size() && ids[end] - ids[end - 1] <= kRunGap) ++end;
    const size_t count = end - start;
    const long long span = ids[end - 1] - ids[start] + 1;
    if (count >= kShortestRun && span <= (long long)count * kRunSpanPerWanted) {
      records.ReadRun(RecordKind::kVisitors, ids[start], ids[end - 1], keep);
    } else {
      single.insert(single.end(), ids.begin() + long(start), ids.begin() + long(end));
    }
    start = end;
  }
  records.Read(RecordKind::kVisitors, single, keep);
}

void MonthSource::Read(RecordKind kind, std::span<const long long> ids,
                       const database::RecordCallback& onRow) {
  if (kind != RecordKind::kVisitors) return records_.Read(kind, ids, onRow);
  for (long long id : ids) {
    for (const auto& loaded : loaded_) {
      if (const uint32_t* at = loaded->index.Find(uint64_t(id))) {
        onRow(keptRow(loaded->rows[*at]));
        break;
      }
    }
  }
}

void MonthSource::ReadRun(RecordKind kind, long long first, long long last,
                          const database::RecordCallback& onRow) {
  records_.ReadRun(kind, first, last, onRow);
}

}  // namespace hitloom::store
