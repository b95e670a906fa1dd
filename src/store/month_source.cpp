#include "store/month_source.h"

#include <algorithm>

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

}  // namespace

// The columns of a visitor's record look-up, kept until the walk asks for them.
struct MonthSource::keptVisitor {
  long long id = 0, userAgent = 0, resourceViews = 0;
  bool firstSeenNull = true;
  std::string_view address, firstSeen, country, countryCode, region, city;
};

// A kept visitor as a row of a look-up, in the columns database::RecordRow lists for visitors.
class MonthSource::keptRow final : public RecordRow {
 public:
  explicit keptRow(const keptVisitor& v) : v_(v) {}
  long long Int(int column) const override {
    return column == 0 ? v_.id : column == 1 ? v_.userAgent : v_.resourceViews;
  }
  bool IsNull(int column) const override { return column == 4 && v_.firstSeenNull; }
  std::string_view View(int column) const override {
    switch (column) {
      case 3:
        return v_.address;
      case 4:
        return v_.firstSeen;
      case 5:
        return v_.country;
      case 6:
        return v_.countryCode;
      case 7:
        return v_.region;
      case 8:
        return v_.city;
    }
    return {};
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

MonthSource::MonthSource(std::vector<MonthFile> months, TimePoint from, TimePoint to,
                         database::PageRequestSource& records)
    : months_(std::move(months)), from_(from), to_(to), records_(records), seen_(std::make_unique<idSet>()) {}

MonthSource::~MonthSource() = default;

size_t MonthSource::Next(size_t max, database::PageRequestBatch& batch, database::RequestIds& ids) {
  // The walk has read the records of the batch before: only the current month's are still due.
  if (loaded_.size() > 1) loaded_.erase(loaded_.begin(), loaded_.end() - 1);
  size_t read = 0;
  while (read < max && month_ < months_.size()) {
    if (!entered_) enterMonth();
    const MonthFile& file = months_[month_];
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
      months_[month_].Close();
      ++month_;
      row_ = 0;
      entered_ = false;
    }
  }
  return read;
}

void MonthSource::enterMonth() {
  entered_ = true;
  const MonthFile& file = months_[month_];
  // Rows are in order of time.
  auto firstAtOrAfter = [&](TimePoint t) {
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
  };
  row_ = firstAtOrAfter(from_);
  const size_t end = firstAtOrAfter(to_);
  // The visitors of the rows in range: a visitor met only outside it is never asked for.
  std::vector<long long> named;
  if (row_ == 0 && end == file.Rows()) {
    named.assign(file.Visitors().begin(), file.Visitors().end());
  } else {
    for (size_t row = row_; row < end; ++row) named.push_back(file.Visitor(row));
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
  }
  std::vector<long long> wanted;
  for (long long id : named)
    if (seen_->Insert(id)) wanted.push_back(id);
  auto loaded = std::make_unique<loadedVisitors>();
  loadVisitors(wanted, *loaded);
  loaded_.push_back(std::move(loaded));
}

// Splits the ascending `ids` into runs read whole and ids looked up one by one.
void MonthSource::loadVisitors(std::span<const long long> ids, loadedVisitors& into) {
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
    v.address = into.texts.Copy(row.View(3));
    v.firstSeenNull = row.IsNull(4);
    v.firstSeen = into.texts.Copy(row.View(4));
    v.country = into.texts.Copy(row.View(5));
    v.countryCode = into.texts.Copy(row.View(6));
    v.region = into.texts.Copy(row.View(7));
    v.city = into.texts.Copy(row.View(8));
  };
  into.rows.reserve(ids.size());
  std::vector<long long> single;
  for (size_t start = 0; start < ids.size();) {
    size_t end = start + 1;
    while (end < ids.size() && ids[end] - ids[end - 1] <= kRunGap) ++end;
    const size_t count = end - start;
    const long long span = ids[end - 1] - ids[start] + 1;
    if (count >= kShortestRun && span <= (long long)count * kRunSpanPerWanted) {
      records_.ReadRun(RecordKind::kVisitors, ids[start], ids[end - 1], keep);
    } else {
      single.insert(single.end(), ids.begin() + long(start), ids.begin() + long(end));
    }
    start = end;
  }
  records_.Read(RecordKind::kVisitors, single, keep);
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
