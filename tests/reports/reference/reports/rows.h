#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "reference/aggregator/aggregator.h"
#include "reference/reports/feed.h"
#include "reports/query.h"
#include "reference/reports/utils.h"

// The table pipeline that every report with a table shares: rows keyed by their two dimension
// values, with totals, filtered totals and chart days.
namespace hitloom::reference::reports {

using hitloom::reports::Query;


// A row's key: its primary and secondary values. Keeping the pair (rather than one joined text)
// means two different pairs never share a row, so merging rows cannot mix them up. Dimension
// values are canonical views (dimensions.h), so the key hashes by address.
struct RowKey {
  std::string_view first;
  std::string_view second;
  bool operator==(const RowKey& o) const {
    return first.data() == o.first.data() && first.size() == o.first.size() &&
           second.data() == o.second.data() && second.size() == o.second.size();
  }
};
struct RowKeyHash {
  size_t operator()(const RowKey& k) const {
    uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(k.first.data())) * 0x9E3779B97F4A7C15ull;
    h ^= k.first.size() + (h >> 29);
    h = (h ^ uint64_t(reinterpret_cast<uintptr_t>(k.second.data()))) * 0xBF58476D1CE4E5B9ull;
    h ^= k.second.size() + (h >> 31);
    return size_t(h * 0x94D049BB133111EBull);
  }
};

// Row key to a dense row number, in one open-addressing array: a look-up touches one slot in the
// common case, where a node-based map would chase two pointers.
class RowIndex {
 public:
  RowIndex() : slots_(1024) {}

  // The number stored for `key`, or `next` after storing it there; `inserted` says which.
  uint32_t findOrAdd(const RowKey& key, uint32_t next, bool& inserted) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t i = RowKeyHash{}(key) & (slots_.size() - 1);
    while (slots_[i].used) {
      if (slots_[i].key == key) {
        inserted = false;
        return slots_[i].value;
      }
      i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i] = slot{key, next, true};
    ++size_;
    inserted = true;
    return next;
  }

 private:
  struct slot {
    RowKey key;
    uint32_t value = 0;
    bool used = false;
  };

  void grow() {
    std::vector<slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const slot& s : old) {
      if (!s.used) continue;
      size_t i = RowKeyHash{}(s.key) & (slots_.size() - 1);
      while (slots_[i].used) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }

  std::vector<slot> slots_;
  size_t size_ = 0;
};

// Rows merged over days (or over all rows): summed counters plus distinct users and sessions.
// `Row` has string_view dimension1 and dimension2 and counters.
template <typename Row>
struct Merged {
  Row row;
  int64_t users = 0;
  int64_t sessions = 0;
};

template <typename Row>
struct PreparedRows {
  Merged<Row> total;                               // every row of the range
  Merged<Row> filtered;                            // rows passing the view's filters
  std::vector<Merged<Row>> rows;                   // one per key passing the filters, unsorted
  std::vector<std::pair<Day, Merged<Row>>> chart;  // each day's passing rows, in date order
};

// One pass over the sessions that fills, at once, the rows by key, the totals, the filtered
// totals and one accumulation per day of the range (the day, in the range's zone, on which the
// session started). Sessions are walked grouped by visitor, and one session at a time, so
// distinct users and sessions are counted with a "last seen" marker instead of sets.
template <typename Row>
class RowFeed {
 public:
  RowFeed(const aggregator::Aggregator& aggregator, const Query& query)
      : aggregator_(aggregator),
        query_(query),
        days_(RangeDays(aggregator)),
        byDay_(days_.size()) {}

  // Calls `perSession(session)` for every session; it adds the session's share with add().
  // Throws ConsistencyFailure for a session that starts on no day of the range.
  template <typename F>
  PreparedRows<Row> run(F&& perSession) {
    const auto& sessions = aggregator_.Sessions();
    const auto& order = aggregator_.SessionsByVisitor();
    // The walk jumps around the session list; fetching ahead hides the memory latency.
    constexpr size_t kAhead = 16, kPagesAhead = 8;
    for (size_t i = 0; i < order.size(); ++i) {
      if (i + kAhead < order.size()) {
        const char* ahead = reinterpret_cast<const char*>(&sessions[order[i + kAhead]]);
        for (size_t line = 0; line < sizeof(aggregator::Session); line += 64) {
          __builtin_prefetch(ahead + line);
        }
      }
      if (i + kPagesAhead < order.size()) {
        __builtin_prefetch(sessions[order[i + kPagesAhead]].Pages.data());
      }
      const uint32_t index = order[i];
      const aggregator::Session& s = sessions[index];
      day_ = &byDay_[dayOf(s)];
      visitor_ = s.VisitorIndex;
      session_ = index;
      perSession(s);
    }
    return finish();
  }

  // Adds to the row of (v, w) with `update(Row&)`, and to the totals and the day alike.
  template <typename F>
  void add(std::string_view v, std::string_view w, F&& update) {
    bool inserted = false;
    const uint32_t number = index_.findOrAdd(RowKey{v, w}, uint32_t(rows_.size()), inserted);
    if (inserted) {
      rows_.emplace_back();
      rows_.back().merged.row.dimension1 = v;
      rows_.back().merged.row.dimension2 = w;
      rows_.back().matching = query_.IsMatching(v, w);
    }
    accumulation& row = rows_[number];
    apply(row, update);
    apply(total_, update);
    if (row.matching) {
      apply(filtered_, update);
      apply(*day_, update);
    }
  }

 private:
  struct accumulation {
    Merged<Row> merged;
    bool matching = false;
    uint32_t lastVisitor = UINT32_MAX;
    uint32_t lastSession = UINT32_MAX;
  };

  template <typename F>
  void apply(accumulation& a, F& update) {
    update(a.merged.row);
    if (a.lastVisitor != visitor_) a.merged.users++, a.lastVisitor = visitor_;
    if (a.lastSession != session_) a.merged.sessions++, a.lastSession = session_;
  }

  size_t dayOf(const aggregator::Session& s) const {
    auto after = std::upper_bound(days_.begin(), days_.end(), s.StartTime,
                                  [](TimePoint t, const Day& d) { return t < d.start; });
    if (after == days_.begin() || s.StartTime >= std::prev(after)->end) {
      throw table::ConsistencyFailure(
          fmt::format("Unable to get daily data block for day '{}'",
                      zonedTimeText(s.StartTime, aggregator_.TimeZone())));
    }
    return size_t(std::prev(after) - days_.begin());
  }

  PreparedRows<Row> finish() {
    PreparedRows<Row> out;
    out.total = std::move(total_.merged);
    out.filtered = std::move(filtered_.merged);
    for (accumulation& row : rows_) {
      if (row.matching) out.rows.push_back(std::move(row.merged));
    }
    for (size_t d = 0; d < days_.size(); ++d) {
      out.chart.emplace_back(days_[d], std::move(byDay_[d].merged));
    }
    // Totals carry no dimension values.
    out.total.row.dimension1 = out.total.row.dimension2 = {};
    out.filtered.row.dimension1 = out.filtered.row.dimension2 = {};
    return out;
  }

  const aggregator::Aggregator& aggregator_;
  const Query& query_;
  std::vector<Day> days_;
  std::vector<accumulation> byDay_;
  std::vector<accumulation> rows_;
  RowIndex index_;
  accumulation total_;
  accumulation filtered_;
  accumulation* day_ = nullptr;
  uint32_t visitor_ = 0;
  uint32_t session_ = 0;
};

// A sort key of merged rows.
template <typename Row>
using Metric = double (*)(const Merged<Row>&);

template <typename Row>
struct Comparator {
  std::string_view column;
  Metric<Row> value;
};

// Sorts by the query's column (ascending or descending); a column not in `comparators` sorts by
// `fallback` descending. Rows with equal values keep no particular order.
template <typename Row, size_t N>
void sortRows(std::vector<Merged<Row>>& rows, const Query& query,
              const std::array<Comparator<Row>, N>& comparators, std::string_view fallback) {
  Metric<Row> value = nullptr;
  bool ascending = query.SortingAsc;
  for (const auto& c : comparators) {
    if (c.column == query.SortingColumn) value = c.value;
  }
  if (!value) {
    ascending = false;
    for (const auto& c : comparators) {
      if (c.column == fallback) value = c.value;
    }
  }
  // Equal values are ordered by their texts, so a view always lists its rows in one order.
  std::sort(rows.begin(), rows.end(), [&](const Merged<Row>& a, const Merged<Row>& b) {
    double va = value(a), vb = value(b);
    if (va != vb) return ascending ? va < vb : vb < va;
    if (a.row.dimension1 != b.row.dimension1) return a.row.dimension1 < b.row.dimension1;
    return a.row.dimension2 < b.row.dimension2;
  });
}

// The positions of the page: [RowStart, min(RowStart + RowCount, size)).
inline std::pair<size_t, size_t> pageBounds(const Query& query, size_t size) {
  size_t first = size_t(std::max<int64_t>(query.RowStart, 0));
  size_t last = std::min<size_t>(size, first + size_t(std::max<int64_t>(query.RowCount, 0)));
  return {first, std::max(first, last)};
}

// Sets the title links of the table's columns: a free (not strict) filter's column links each
// value to the view narrowed to it.
void setTitleLinks(table::Table& table, const Query& query, bool hasSecondary);

// The dimension readers and names of a report's two columns.
struct Dimensions {
  aggregator::KeyValueFunc value1;
  aggregator::KeyValueFunc value2;
  std::string name1;
  std::string name2;
};

// Resolves the view's dimensions: the primary one is `primary` (already defaulted), the
// secondary the view's own.
Dimensions resolveDimensions(std::string_view primary, const Query& query);

// Throws ConsistencyFailure "Error adding row in prepareTable(): <error>" when AddRow fails.
void addRowOrFail(table::Table& table, int64_t index, std::string_view v, std::string_view w,
                  std::vector<table::Cell> cells);

// The id list of `base` with `front` moved before all others (a new list).
std::vector<std::string> moveToFront(const std::vector<std::string>& base, std::string_view front);

}  // namespace hitloom::reference::reports
