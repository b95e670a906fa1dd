#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aggregator/aggregator.h"
#include "base/error.h"
#include "base/flat_map.h"
#include "base/growing_array.h"
#include "reports/feed.h"
#include "reports/query.h"
#include "reports/utils.h"
#include "table/table.h"

// The table pipeline that every report with a table shares: rows keyed by their two dimension
// values, with totals, filtered totals and chart days.
namespace hitloom::reports {

// Rows merged over days (or over all rows): summed counters plus distinct users and sessions.
// `Row` has the text ids dimension1 and dimension2 (aggregator::TextId) and counters.
//
// Counts of sessions and page views are 32 bits wide, in rows as here: a build numbers its
// sessions and page views with 32-bit indices, so no count of them can pass 2^32 - 1. Narrow
// counts keep a row of All Pages or of the session reports, with what a part keeps beside it,
// within 64 bytes (one cache line) where 64-bit ones took 88 or 96: a view of tens of thousands
// of rows waits for its row at every page view. All Pages by page and referrer at 2.5M page
// views, counted by a cache simulator: a quarter fewer misses, a sixth fewer instructions.
template <typename Row>
struct Merged {
  Row row;
  uint32_t users = 0;
  uint32_t sessions = 0;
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
// session started). Sessions come grouped by visitor (Aggregator::Sessions), and one session at a
// time, so distinct users and sessions are counted with a "last seen" marker instead of sets.
//
// Many sessions are split in two at a visitor boundary and fed on two threads, each half into
// rows of its own; the halves share no visitor and no session, so merging them adds their
// counts, distinct users and sessions included, and the figures do not depend on the split.
// Both halves then keep nearly every row of a large view, and finding a row waits for memory at
// most page views. Two ways of keeping fewer rows per thread cost more than they saved, timed on
// 2.5M page views: splitting by key (each thread walks every session and adds only to its half of
// the keys) doubles the walk: All Pages by page alone took 33 ms against 12-17; grouping the
// sessions by their referrer, so that a group's rows stay in cache, reads the sessions out of
// order: All Pages by page and referrer took 40-50 ms in 8 or 16 groups against 21-28.
//
// A filtered view whose rows are known without the filters takes its rows from those: whether a
// row passes depends on its own two texts only, and its figures count only what added to it, so
// the filtered rows are the passing unfiltered ones as they stand. The pass then only sorts what
// it adds into passing and failing, for the days and the filtered totals (distinct users and
// sessions, which do not add up over rows), and finds no rows: that look-up, a cache miss or two
// per page view in a table of tens of thousands of rows, was most of a view's time (All Pages by
// page and referrer, filtered, at 2.5M page views: 37-48 ms a view, 18 ms without it).
template <typename Row>
class RowFeed {
 public:
  // Sessions below which one thread does it all: starting a thread would cost more than it saves.
  static constexpr size_t kSplitAt = 1000;

 private:
  struct accumulation {
    Merged<Row> merged;
    bool matching = false;
    uint32_t lastVisitor = UINT32_MAX;
    uint32_t lastSession = UINT32_MAX;
  };

 public:
  // The rows of one share of the sessions.
  class Part {
   public:
    Part(const RowFeed& feed) : feed_(feed), byDay_(feed.days_.size()) {}
    Part(const Part&) = delete;  // dayOrScratch_ points into the part

    // Adds to the row of (v, w) with `update(Row&)`, and to the session's day alike when the row
    // passes the filters.
    template <typename F>
    void add(aggregator::TextId v, aggregator::TextId w, F&& update) {
      if (feed_.unfiltered_) {
        const bool passes = feed_.passes(v, w);
        update(*dayOrScratch_[passes]);
        sessionAdded_[passes] = true;
        return;
      }
      const uint32_t* found = index_.Find(key(v, w));
      accumulation& row = rows_[found ? *found : addRow(v, w)];
      apply(row, update);
      // A passing row's counts go to the session's day as well; a failing row's to a scratch
      // row nobody reads. Indexed, not branched: with a filter, whether a row passes follows no
      // pattern. The totals' counts are the sums of the rows' (finish()); only their distinct
      // users and sessions are counted here, when the session ends.
      update(*dayOrScratch_[row.matching]);
      sessionAdded_[row.matching] = true;
    }

   private:
    friend class RowFeed;

    // Out of the adding path, which finds its row nearly every time: a new row for (v, w), and
    // its index.
    [[gnu::noinline]] uint32_t addRow(aggregator::TextId v, aggregator::TextId w) {
      bool inserted = false;
      const uint32_t number = index_.FindOrAdd(key(v, w), uint32_t(rows_.size()), inserted);
      rows_.push_back(accumulation{});
      accumulation& row = rows_.back();
      row.merged.row.dimension1 = v;
      row.merged.row.dimension2 = w;
      row.matching = feed_.query_.IsMatching(feed_.aggregator_.Text(v), feed_.aggregator_.Text(w));
      return number;
    }

    template <typename F>
    void feed(uint32_t first, uint32_t last, F& perSession) {
      const auto& sessions = feed_.aggregator_.Sessions();
      for (uint32_t index = first; index < last; ++index) {
        const aggregator::Session& s = sessions[index];
        const size_t day = feed_.dayFinder_.Find(s.StartTime);
        if (day == DayFinder::kNoDay) {
          failure_ = noDayError(s.StartTime, feed_.aggregator_.TimeZone());
          return;
        }
        day_ = &byDay_[day];
        dayOrScratch_[1] = &day_->merged.row;
        visitor_ = s.VisitorIndex;
        session_ = index;
        perSession(s, *this);
        endSession();
      }
    }

    void endSession() {
      if (!sessionAdded_[0] && !sessionAdded_[1]) return;
      countVisitorAndSession(total_);
      if (sessionAdded_[1]) {
        countVisitorAndSession(filtered_);
        countVisitorAndSession(*day_);
      }
      // The scratch row only ever grows; empty it before its durations could overflow.
      if (sessionAdded_[0]) scratch_ = Row{};
      sessionAdded_[0] = sessionAdded_[1] = false;
    }

    // Adds the counts of `other`, which saw none of this part's visitors and sessions.
    void merge(Part& other) {
      for (accumulation& row : other.rows_) {
        bool inserted = false;
        const uint32_t number =
            index_.FindOrAdd(key(row.merged.row.dimension1, row.merged.row.dimension2),
                             uint32_t(rows_.size()), inserted);
        if (inserted) {
          rows_.push_back(row);
        } else {
          addCounts(rows_[number], row);
        }
      }
      addCounts(total_, other.total_);
      addCounts(filtered_, other.filtered_);
      for (size_t d = 0; d < byDay_.size(); ++d) addCounts(byDay_[d], other.byDay_[d]);
    }

    static uint64_t key(aggregator::TextId v, aggregator::TextId w) {
      return uint64_t(v) << 32 | w;
    }

    // Without branches: whether a visitor or session is new to an accumulation follows no
    // pattern the processor could predict, and mispredicting it cost more than the counting.
    template <typename F>
    void apply(accumulation& a, F& update) {
      update(a.merged.row);
      countVisitorAndSession(a);
    }
    void countVisitorAndSession(accumulation& a) {
      a.merged.users += a.lastVisitor != visitor_;
      a.merged.sessions += a.lastSession != session_;
      a.lastVisitor = visitor_;
      a.lastSession = session_;
    }

    static void addCounts(accumulation& to, const accumulation& from) {
      to.merged.row.addCounters(from.merged.row);
      to.merged.users += from.merged.users;
      to.merged.sessions += from.merged.sessions;
    }

    const RowFeed& feed_;
    std::vector<accumulation> byDay_;
    // In huge pages once large: a view of tens of thousands of rows faulted in thousands of
    // fresh 4 KiB pages for them.
    GrowingArray<accumulation> rows_;
    FlatMap index_;  // (dimension1 << 32 | dimension2) -> index into rows_
    accumulation total_;
    accumulation filtered_;
    accumulation* day_ = nullptr;
    uint32_t visitor_ = 0;
    uint32_t session_ = 0;
    // Where an add's counts go besides its row: the scratch row for a row failing the filters
    // [0], the session's day for one passing them [1].
    Row scratch_{};
    Row* dayOrScratch_[2] = {&scratch_, nullptr};
    // Whether the current session added to a failing row [0] and to a passing one [1].
    bool sessionAdded_[2]{};
    // Set where feeding stopped at an inconsistency; run() reports it once both parts are done.
    std::optional<Error> failure_;
  };

  // `unfiltered`, when given, are the view's rows without its filters (the same report and
  // dimensions); they must outlive the feed.
  RowFeed(const aggregator::Aggregator& aggregator, const Query& query,
          const PreparedRows<Row>* unfiltered = nullptr)
      : aggregator_(aggregator),
        query_(query),
        days_(RangeDays(aggregator)),
        dayFinder_(days_),
        unfiltered_(unfiltered) {
    if (unfiltered_) markPassingTexts();
  }

  // Calls `perSession(session, part)` for every session; it adds the session's share with
  // part.add(). It may run on two threads at once, each with its own part. Fails with
  // noDayError for a session that starts on no day of the range (the first part's first such
  // session when both parts meet one).
  template <typename F>
  Result<PreparedRows<Row>> run(F&& perSession) {
    const auto& sessions = aggregator_.Sessions();
    const uint32_t count = uint32_t(sessions.size());
    Part first(*this);
    if (count < kSplitAt) {
      first.feed(0, count, perSession);
      if (first.failure_) return Fail(*first.failure_);
      return finish(first);
    }
    uint32_t middle = count / 2;
    while (middle < count && sessions[middle].VisitorIndex == sessions[middle - 1].VisitorIndex) {
      ++middle;
    }
    Part second(*this);
    auto secondDone =
        std::async(std::launch::async, [&] { second.feed(middle, count, perSession); });
    first.feed(0, middle, perSession);
    secondDone.get();
    if (first.failure_) return Fail(*first.failure_);
    if (second.failure_) return Fail(*second.failure_);
    first.merge(second);
    return finish(first);
  }

 private:
  // For every text of the unfiltered rows, whether it passes its column's filter; each text is
  // tested once, however many rows it has.
  void markPassingTexts() {
    passing1_.assign(aggregator_.TextCount(), 0);
    passing2_.assign(aggregator_.TextCount(), 0);
    for (const Merged<Row>& m : unfiltered_->rows) {
      uint8_t& first = passing1_[m.row.dimension1];
      if (!first) first = query_.PassesPrimary(aggregator_.Text(m.row.dimension1)) ? 2 : 1;
      uint8_t& second = passing2_[m.row.dimension2];
      if (!second) second = query_.PassesSecondary(aggregator_.Text(m.row.dimension2)) ? 2 : 1;
    }
  }

  // Whether the row of (v, w) passes the filters; a text of no unfiltered row fails.
  bool passes(aggregator::TextId v, aggregator::TextId w) const {
    return (passing1_[v] & passing2_[w]) >> 1;
  }

  // Each day of the range with what the part added to it, in date order.
  std::vector<std::pair<Day, Merged<Row>>> takeChart(Part& part) const {
    std::vector<std::pair<Day, Merged<Row>>> chart;
    chart.reserve(days_.size());
    for (size_t d = 0; d < days_.size(); ++d) {
      chart.emplace_back(days_[d], std::move(part.byDay_[d].merged));
    }
    return chart;
  }

  PreparedRows<Row> finish(Part& part) const {
    if (unfiltered_) return finishFromUnfiltered(part);
    PreparedRows<Row> out;
    out.total = std::move(part.total_.merged);
    out.filtered = std::move(part.filtered_.merged);
    // Room for the passing rows at once: growing by doubling moved the rows of a large view into
    // ever larger blocks, each of fresh pages.
    out.rows.reserve(size_t(std::count_if(part.rows_.begin(), part.rows_.end(),
                                          [](const accumulation& row) { return row.matching; })));
    for (accumulation& row : part.rows_) {
      out.total.row.addCounters(row.merged.row);
      if (!row.matching) continue;
      out.filtered.row.addCounters(row.merged.row);
      out.rows.push_back(std::move(row.merged));
    }
    out.chart = takeChart(part);
    // Totals carry no dimension values.
    out.total.row.dimension1 = out.total.row.dimension2 = 0;
    out.filtered.row.dimension1 = out.filtered.row.dimension2 = 0;
    return out;
  }

  // What finish() gives, from the passing unfiltered rows instead of the part's (it has none):
  // the totals of all rows are the unfiltered view's, the filtered counts the passing rows' sums.
  PreparedRows<Row> finishFromUnfiltered(Part& part) const {
    PreparedRows<Row> out;
    out.total = unfiltered_->total;
    out.filtered = std::move(part.filtered_.merged);
    auto passing = [&](const Merged<Row>& m) { return passes(m.row.dimension1, m.row.dimension2); };
    out.rows.reserve(
        size_t(std::count_if(unfiltered_->rows.begin(), unfiltered_->rows.end(), passing)));
    for (const Merged<Row>& m : unfiltered_->rows) {
      if (!passing(m)) continue;
      out.filtered.row.addCounters(m.row);
      out.rows.push_back(m);
    }
    out.chart = takeChart(part);
    out.filtered.row.dimension1 = out.filtered.row.dimension2 = 0;
    return out;
  }

  const aggregator::Aggregator& aggregator_;
  const Query& query_;
  std::vector<Day> days_;
  DayFinder dayFinder_;
  const PreparedRows<Row>* unfiltered_;
  // Per text id: 2 when the text passes the first (second) column's filter, 1 when it fails it, 0
  // when no unfiltered row has it.
  std::vector<uint8_t> passing1_, passing2_;
};

// A sort key of merged rows.
template <typename Row>
using Metric = double (*)(const Merged<Row>&);

template <typename Row>
struct Comparator {
  std::string_view column;
  Metric<Row> value;
};

// The positions of the page: [RowStart, min(RowStart + RowCount, size)).
inline std::pair<size_t, size_t> pageBounds(const Query& query, size_t size) {
  size_t first = size_t(std::max<int64_t>(query.RowStart, 0));
  size_t last = std::min<size_t>(size, first + size_t(std::max<int64_t>(query.RowCount, 0)));
  return {first, std::max(first, last)};
}

// The positions of `rows` in the query's order, from the first row up to the end of the query's
// page (none when the page lies past the last row): by its column (ascending or descending); a
// column not in `comparators` sorts by `fallback` descending. Rows with equal values are ordered by
// their texts, so a view always lists its rows in one order and paging never shows a row twice.
// Only the rows up to the page's end are sorted, after a selection of them: a view of tens of
// thousands of rows shows ten, and sorting them all took 10-14 ms of every view of such rows. The
// rows stay as they are: views that share them sort them each their own way.
template <typename Row>
std::vector<uint32_t> sortedOrder(const std::vector<Merged<Row>>& rows,
                                  const aggregator::Aggregator& agg, const Query& query,
                                  std::span<const Comparator<Row>> comparators,
                                  std::string_view fallback) {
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
  struct keyed {
    double value;
    uint32_t row;
  };
  std::vector<keyed> keys(rows.size());
  for (uint32_t i = 0; i < rows.size(); ++i) keys[i] = keyed{value(rows[i]), i};
  // A strict total order: no two rows have the same two texts, so the selection below picks the
  // same rows as a full sort would.
  auto before = [&](const keyed& a, const keyed& b) {
    if (a.value != b.value) return ascending ? a.value < b.value : b.value < a.value;
    const Row& ra = rows[a.row].row;
    const Row& rb = rows[b.row].row;
    if (ra.dimension1 != rb.dimension1) return agg.Text(ra.dimension1) < agg.Text(rb.dimension1);
    return agg.Text(ra.dimension2) < agg.Text(rb.dimension2);
  };
  const auto [first, last] = pageBounds(query, rows.size());
  const size_t end = first < last ? last : 0;
  const auto endOfPage = keys.begin() + ptrdiff_t(end);
  if (end < keys.size()) std::nth_element(keys.begin(), endOfPage, keys.end(), before);
  std::sort(keys.begin(), endOfPage, before);
  std::vector<uint32_t> order(end);
  for (size_t i = 0; i < end; ++i) order[i] = keys[i].row;
  return order;
}
template <typename Row, size_t N>
std::vector<uint32_t> sortedOrder(const std::vector<Merged<Row>>& rows,
                                  const aggregator::Aggregator& agg, const Query& query,
                                  const std::array<Comparator<Row>, N>& comparators,
                                  std::string_view fallback) {
  return sortedOrder(rows, agg, query, std::span<const Comparator<Row>>(comparators), fallback);
}

// The key under which the build's memo keeps the rows of a report's view: the report and the
// fields that shape its rows (filters and dimensions), each text with its length.
std::string rowsKey(std::string_view report, const Query& query);
// The key of the same view without its filters.
std::string unfilteredRowsKey(std::string_view report, const Query& query);

// The rows of a view, computed by `compute(unfiltered)` (a Result<PreparedRows<Row>>) the first
// time and kept in the build's memo: views of a report that differ only in sorting, paging or
// chart series share them. For a filtered view, `unfiltered` points to the rows of the same view
// without its filters when the memo keeps them (for RowFeed), and is null otherwise. `report`
// must name one report, so that one Row type is kept under a key.
template <typename Row, typename F>
Result<std::shared_ptr<const PreparedRows<Row>>> sharedRows(const aggregator::Aggregator& agg,
                                                            std::string_view report,
                                                            const Query& query, F&& compute) {
  std::string key = rowsKey(report, query);
  if (auto kept = agg.Memo().Find(key)) {
    return std::static_pointer_cast<const PreparedRows<Row>>(kept);
  }
  std::shared_ptr<const PreparedRows<Row>> unfiltered;
  if (query.IsFiltered()) {
    unfiltered = std::static_pointer_cast<const PreparedRows<Row>>(
        agg.Memo().Find(unfilteredRowsKey(report, query)));
  }
  Result<PreparedRows<Row>> computed = compute(unfiltered.get());
  if (!computed) return Fail(computed.error());
  auto kept = std::make_shared<const PreparedRows<Row>>(std::move(*computed));
  const size_t bytes = sizeof(PreparedRows<Row>) + kept->rows.capacity() * sizeof(Merged<Row>) +
                       kept->chart.capacity() * sizeof(kept->chart[0]);
  agg.Memo().Store(std::move(key), kept, bytes);
  return kept;
}

// Marks the table's columns whose values link to the view narrowed to each: those whose filter
// is free (not strict).
void setTitleLinks(table::Table& table, const Query& query, bool hasSecondary);

// The dimension readers and names of a report's two columns.
struct Dimensions {
  aggregator::KeyValueFunc value1;
  aggregator::KeyValueFunc value2;
  std::string name1;
  std::string name2;
  // Whether a reader reads the page view (the page's own path); every other reader reads the
  // session, so a page-view report reads it once per session.
  bool pageLevel1 = false;
  bool pageLevel2 = false;
};

// Resolves the view's dimensions: the primary one is `primary` (already defaulted), the
// secondary the view's own.
Dimensions resolveDimensions(std::string_view primary, const Query& query);

// Adds the row, or fails with "Error adding row in prepareTable(): <AddRow's error>".
Result<void> addRowOrFail(table::Table& table, int64_t index, std::string_view v,
                          std::string_view w, std::vector<table::Cell> cells);

// The id list of `base` with `front` moved before all others (a new list).
std::vector<std::string> moveToFront(const std::vector<std::string>& base, std::string_view front);

}  // namespace hitloom::reports
