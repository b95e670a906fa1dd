#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aggregator/aggregator.h"
#include "reports/feed.h"
#include "reports/query.h"
#include "reports/utils.h"

// The table pipeline that every report with a table shares: day blocks of rows keyed by their
// two dimension values, merged into totals, filtered totals, table rows and chart days.
namespace hitloom::reports {

// A row's key: its primary and secondary values. Keeping the pair (rather than one joined text)
// means two different pairs never share a row, so merging rows cannot mix them up.
struct RowKey {
  std::string_view first;
  std::string_view second;
  bool operator==(const RowKey&) const = default;
};
struct RowKeyHash {
  size_t operator()(const RowKey& k) const {
    std::hash<std::string_view> h;
    return h(k.first) * 0x9E3779B97F4A7C15ull ^ h(k.second);
  }
};

// A day block of a report with a table. `Row` has string_view dimension1 and dimension2, the
// id lists userIds and sessionIds (dense ids, possibly empty) and addCounters(const Row&).
template <typename Row>
struct DailyData {
  Day day;
  std::unordered_map<RowKey, Row, RowKeyHash> key2rows;

  Row& row(std::string_view v, std::string_view w) {
    auto [it, inserted] = key2rows.try_emplace(RowKey{v, w});
    if (inserted) {
      it->second.dimension1 = v;
      it->second.dimension2 = w;
    }
    return it->second;
  }
};

// Rows merged over days (or over all rows): summed counters plus distinct users and sessions.
template <typename Row>
struct Merged {
  Row row;
  int64_t users = 0;
  int64_t sessions = 0;
};

template <typename Row>
struct PreparedRows {
  Merged<Row> total;                           // every row of the range
  Merged<Row> filtered;                        // rows passing the view's filters
  std::vector<Merged<Row>> rows;               // one per key passing the filters, unsorted
  std::vector<std::pair<Day, Merged<Row>>> chart;  // each day's passing rows, in date order
};

// Merges the blocks' rows; `blocks` in date order. `visitors` and `sessions` size the id marks.
template <typename Row>
PreparedRows<Row> prepareRows(const std::vector<DailyData<Row>>& blocks, const Query& query,
                              size_t visitors, size_t sessions) {
  struct entry {
    bool matching = false;
    Merged<Row> merged;
    std::vector<const Row*> parts;
  };
  Marks userMarks(visitors), sessionMarks(sessions);
  PreparedRows<Row> out;
  std::unordered_map<RowKey, entry, RowKeyHash> entries;
  std::vector<std::vector<const Row*>> matchingPerDay(blocks.size());

  userMarks.next();
  sessionMarks.next();
  for (size_t b = 0; b < blocks.size(); ++b) {
    for (const auto& [key, row] : blocks[b].key2rows) {
      out.total.row.addCounters(row);
      out.total.users += userMarks.markAll(row.userIds);
      out.total.sessions += sessionMarks.markAll(row.sessionIds);
      auto [it, inserted] = entries.try_emplace(key);
      entry& e = it->second;
      if (inserted) {
        e.matching = query.IsMatching(row.dimension1, row.dimension2);
        e.merged.row.dimension1 = row.dimension1;
        e.merged.row.dimension2 = row.dimension2;
      }
      if (!e.matching) continue;
      out.filtered.row.addCounters(row);
      e.merged.row.addCounters(row);
      e.parts.push_back(&row);
      matchingPerDay[b].push_back(&row);
    }
  }

  userMarks.next();
  sessionMarks.next();
  for (auto& [key, e] : entries) {
    for (const Row* part : e.parts) {
      out.filtered.users += userMarks.markAll(part->userIds);
      out.filtered.sessions += sessionMarks.markAll(part->sessionIds);
    }
  }
  for (auto& [key, e] : entries) {
    if (!e.matching) continue;
    userMarks.next();
    sessionMarks.next();
    for (const Row* part : e.parts) {
      e.merged.users += userMarks.markAll(part->userIds);
      e.merged.sessions += sessionMarks.markAll(part->sessionIds);
    }
    out.rows.push_back(std::move(e.merged));
  }
  for (size_t b = 0; b < blocks.size(); ++b) {
    Merged<Row> day;
    userMarks.next();
    sessionMarks.next();
    for (const Row* row : matchingPerDay[b]) {
      day.row.addCounters(*row);
      day.users += userMarks.markAll(row->userIds);
      day.sessions += sessionMarks.markAll(row->sessionIds);
    }
    out.chart.emplace_back(blocks[b].day, std::move(day));
  }
  // Totals carry no dimension values.
  out.total.row.dimension1 = out.total.row.dimension2 = {};
  out.filtered.row.dimension1 = out.filtered.row.dimension2 = {};
  return out;
}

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
  std::sort(rows.begin(), rows.end(), [&](const Merged<Row>& a, const Merged<Row>& b) {
    return ascending ? value(a) < value(b) : value(b) < value(a);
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

}  // namespace hitloom::reports
