/*
 * Turns a CountReportDef into a working report, and sums a range by calendar month.
 * CountReportInfo wraps the definition in a factory; the report it builds picks one table of the
 * definition from the query, then makes a single pass over the counted rows to gather merged rows,
 * totals and daily series together. Table and chart are formatted from that one result, so both
 * reflect the same filters. MonthTable stands apart: it reads sessions and counts itself and takes
 * no query, so filters don't touch it.
 */
#include "reports/count_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "reports/feed.h"
#include "reports/rows.h"
#include "reports/utils.h"

namespace hitloom::reports {
namespace {

// A row of the table: the lines of one pair of values over the whole range.
struct CountMerged {
  // value2 is empty when the view has no second column. Both are owned copies, as the source hands
  // out string views.
  std::string value1, value2;
  CountFigures figures;
};

// The rows of a view that pass its filters, sorted, with the totals and each day's series.
struct CountPrepared {
  std::vector<CountMerged> rows;
  // `total` sums every row of the source, `filtered` only those the query matches; the table's
  // columns are given both.
  CountFigures total, filtered;
  // Indexed [day][series], in the order of RangeDays and of the table's series. Byte series stay
  // in bytes here; formatChart converts them.
  std::vector<std::vector<int64_t>> chart;  // per day of the range, per series
};

constexpr double kMebibyte = 1024.0 * 1024.0;

// The index of `id` among the source's dimensions, or -1.
int dimensionIndex(const CountSource& source, std::string_view id) {
  for (size_t i = 0; i < source.dimensions.size(); ++i)
    if (source.dimensions[i].first == id) return int(i);
  return -1;
}

// Works on one table of the definition, chosen at construction and fixed for the object's life.
// The definition and the aggregator are held by reference and must outlive it; the query is
// copied.
class countReport : public Report {
 public:
  countReport(const CountReportDef& def, const aggregator::Aggregator& aggregator,
              const Query& query)
      : def_(def), info_(CountReportInfo(def)), aggregator_(aggregator), query_(query) {
    // The first table is the fallback when the query names no known first column, so a definition
    // needs at least one table.
    table_ = &def.tables.front();
    for (const CountTable& t : def.tables) {
      if (t.primary == query.Primary) table_ = &t;
    }
    primary_ = dimensionIndex(*table_->source, table_->primary);
    // A second column the chosen table doesn't offer is dropped rather than refused: secondary_
    // stays -1 and the report has one column of values.
    if (std::find(table_->secondaries.begin(), table_->secondaries.end(), query.Secondary) !=
        table_->secondaries.end()) {
      secondary_ = dimensionIndex(*table_->source, query.Secondary);
    }
  }

  const ReportInfo& Info() const override { return info_; }

  Result<std::vector<Dimension>> PrimaryDimensions() const override {
    std::vector<Dimension> out;
    // One choice per table, since picking another first column means switching to the table that
    // has it as `primary`.
    for (const CountTable& t : def_.tables) out.push_back(dimensionOf(*t.source, t.primary));
    return out;
  }
  Result<std::vector<Dimension>> SecondaryDimensions() const override {
    std::vector<Dimension> out;
    for (const std::string& id : table_->secondaries)
      out.push_back(dimensionOf(*table_->source, id));
    return out;
  }

  Result<ReportData> PrepareData() override {
    const std::vector<Day> days = RangeDays(aggregator_);
    CountPrepared prepared = prepare(days);
    ReportData data;
    auto table = formatTable(prepared);
    if (!table) return Fail(table.error());
    data.Table = std::move(*table);
    // Counts the rows of the whole filtered table, not just the page formatTable serialized.
    data.TotalTableRows = int64_t(prepared.rows.size());
    data.Chart = ComputeMaxesAndSteps(formatChart(prepared, days));
    if (def_.monthTable) {
      auto months = MonthTable(aggregator_);
      if (!months) return Fail(months.error());
      // For a range within one month the table has no rows, and data.Months is left as it was.
      if (!months->Rows.empty()) data.Months = std::move(*months);
    }
    return data;
  }

 private:
  static Dimension dimensionOf(const CountSource& source, std::string_view id) {
    const int i = dimensionIndex(source, id);
    // An id the source doesn't offer keeps its id and gets an empty name.
    return Dimension{std::string(id), i < 0 ? std::string() : source.dimensions[size_t(i)].second};
  }
  bool hasSecondary() const { return secondary_ >= 0; }
  std::string name1() const { return dimensionOf(*table_->source, table_->primary).Name; }
  std::string name2() const {
    return hasSecondary() ? table_->source->dimensions[size_t(secondary_)].second : std::string();
  }

  CountPrepared prepare(const std::vector<Day>& days) const {
    CountPrepared out;
    // Sized up front with zeros, so a day without matching rows still shows in the chart as 0.
    out.chart.assign(days.size(), std::vector<int64_t>(table_->series.size(), 0));
    const DayFinder finder(days);
    std::unordered_map<std::string, size_t> rowOf;
    table_->source->each(aggregator_.TrafficCounts(), [&](const CountRow& row) {
      const std::string_view v = row.values[size_t(primary_)];
      const std::string_view w = hasSecondary() ? row.values[size_t(secondary_)] : "";
      // Has to come before the filter, or the overall totals would shrink to the filtered ones.
      out.total.add(row.figures);
      if (!query_.IsMatching(v, w)) return;
      out.filtered.add(row.figures);
      // The line break keeps pairs apart that would otherwise join to the same text: "ab" with "c"
      // and "a" with "bc".
      std::string key = std::string(v) + '\n' + std::string(w);
      // The size before the push is the index the new row will get. A known pair keeps its stored
      // index, so its figures add up in one row.
      auto [it, added] = rowOf.try_emplace(std::move(key), out.rows.size());
      if (added) out.rows.push_back(CountMerged{std::string(v), std::string(w), {}});
      out.rows[it->second].figures.add(row.figures);
      const size_t day = finder.Find(TimePoint(std::chrono::seconds(row.day)));
      // A row on no day of the range is missing from the chart only; its figures are already in
      // the table and totals.
      if (day == DayFinder::kNoDay) return;
      for (size_t s = 0; s < table_->series.size(); ++s) {
        const CountSeries& series = table_->series[s];
        // One row can feed several series, or none, as each series tests the tags for itself.
        if (!series.counts || series.counts(row.tags))
          out.chart[day][s] += series.value(row.figures);
      }
    });
    sortRows(out.rows);
    return out;
  }

  // By the view's column (or the first column, descending), then by the values, so a view always
  // lists its rows in one order and paging never shows a row twice.
  void sortRows(std::vector<CountMerged>& rows) const {
    const CountColumn* by = &table_->columns.front();
    bool ascending = false;
    for (const CountColumn& c : table_->columns) {
      if (table::ColumnName(c.column) == query_.SortingColumn) {
        by = &c;
        // The query's direction applies only if its column is found here; an unknown column falls
        // back to the first one, descending.
        ascending = query_.SortingAsc;
      }
    }
    std::sort(rows.begin(), rows.end(), [&](const CountMerged& a, const CountMerged& b) {
      const int64_t x = by->value(a.figures), y = by->value(b.figures);
      // Equal figures fall through to the values. Merging left each pair in one row, so no two
      // rows compare equal, which matters because std::sort keeps no order among equals.
      if (x != y) return ascending ? x < y : y < x;
      if (a.value1 != b.value1) return a.value1 < b.value1;
      return a.value2 < b.value2;
    });
  }

  Result<table::SerializedTable> formatTable(const CountPrepared& prepared) const {
    auto t = table::Table::New(name1(), name2());
    setTitleLinks(*t, query_, hasSecondary());
    for (const CountColumn& c : table_->columns) {
      const int64_t all = c.value(prepared.total), filtered = c.value(prepared.filtered);
      switch (c.type) {
        case table::ColumnType::kBytes:
          t->AddColumnBytes(c.column, all, filtered);
          break;
        case table::ColumnType::kMoment:
          t->AddColumnMoment(c.column, all, filtered);
          break;
        default:
          t->AddColumnInt(c.column, all, filtered);
          break;
      }
    }
    auto [first, last] = pageBounds(query_, prepared.rows.size());
    // `i` is the position in the full sorted list, so with bounds 10 and 20 the rows are numbered
    // 10 to 19, not from 0 again.
    for (size_t i = first; i < last; ++i) {
      const CountMerged& m = prepared.rows[i];
      std::vector<table::Cell> cells;
      for (const CountColumn& c : table_->columns) cells.push_back(c.value(m.figures));
      auto added = addRowOrFail(*t, int64_t(i), m.value1, m.value2, std::move(cells));
      if (!added) return Fail(added.error());
    }
    return t->Serialize();
  }

  ChartData formatChart(const CountPrepared& prepared, const std::vector<Day>& days) const {
    ChartData chart;
    const auto& series = table_->series;
    std::vector<double> largest(series.size(), 0);
    for (size_t d = 0; d < days.size(); ++d) {
      ChartDay day{days[d].start, days[d].date, {}};
      for (size_t s = 0; s < series.size(); ++s) {
        const int64_t v = prepared.chart[d][s];
        ChartNumber n = v;
        if (series[s].mebibytes) n = round2(double(v) / kMebibyte);
        day.Values.emplace_back(series[s].label, n);
        // Keeps the unrounded figure: 1,572,864 bytes are 1.5 MiB, which the ceiling below turns
        // into an axis of 2.
        largest[s] = std::max(largest[s], series[s].mebibytes ? double(v) / kMebibyte : double(v));
      }
      chart.Data.push_back(std::move(day));
    }
    // The axis of MiB is scaled as a count's, to the whole MiB above the largest day: the
    // rounding of reals is made for small ratios and leaves hundreds of MiB unrounded.
    for (size_t s = 0; s < series.size(); ++s) {
      const ChartNumber max = int64_t(series[s].mebibytes ? std::ceil(largest[s]) : largest[s]);
      chart.Values.push_back(ChartSeries{series[s].label, max, std::nullopt});
    }
    chart.SelectedValue = table_->selected;
    return chart;
  }

  const CountReportDef& def_;
  ReportInfo info_;
  const aggregator::Aggregator& aggregator_;
  Query query_;
  const CountTable* table_ = nullptr;
  // Index into the source's dimensions, and so into CountRow::values.
  int primary_ = 0;
  // The same for the second column; -1 means there is none.
  int secondary_ = -1;
};

}  // namespace

ReportInfo CountReportInfo(const CountReportDef& def) {
  // The factory captures this pointer by value, so copies of the entry all refer to the one
  // definition.
  const CountReportDef* d = &def;
  ReportInfo info{def.name, def.group, def.id,
                  [d](const aggregator::Aggregator& aggregator,
                      const Query& query) -> Result<std::unique_ptr<Report>> {
                    return std::make_unique<countReport>(*d, aggregator, query);
                  }};
  info.ReadsSessions = false;
  return info;
}

Result<table::SerializedTable> MonthTable(const aggregator::Aggregator& aggregator) {
  const std::vector<Day> days = RangeDays(aggregator);
  struct month {
    std::chrono::year_month ym;
    int64_t users = 0, sessions = 0, pageviews = 0, hits = 0, bytes = 0;
  };
  std::vector<month> months;
  // Maps a day's index to its month's. For 30 January to 2 February it holds 0, 0, 1, 1.
  std::vector<size_t> monthOfDay;
  for (const Day& day : days) {
    const std::chrono::year_month ym = day.date.year() / day.date.month();
    // Days ascend, so comparing with the last month is enough to find where a new one starts.
    if (months.empty() || months.back().ym != ym) months.push_back(month{ym});
    monthOfDay.push_back(months.size() - 1);
  }
  auto t = table::Table::New("Month", "");
  const bool several = months.size() > 1;
  if (several) {
    const DayFinder finder(days);
    // A visitor's sessions lie next to each other: the month its last one counted in tells
    // whether it is counted there already.
    std::vector<size_t> countedIn(aggregator.VisitorCount(), SIZE_MAX);
    for (const aggregator::Session& s : aggregator.Sessions()) {
      const size_t day = finder.Find(s.StartTime);
      // A session outside the range fails the whole table, while a counted row outside it is
      // merely skipped below.
      if (day == DayFinder::kNoDay) return Fail(noDayError(s.StartTime, aggregator.TimeZone()));
      month& m = months[monthOfDay[day]];
      m.sessions += 1;
      m.pageviews += s.PageCount;
      if (countedIn[s.VisitorIndex] != monthOfDay[day]) {
        countedIn[s.VisitorIndex] = monthOfDay[day];
        m.users += 1;
      }
    }
    for (const aggregator::KindCount& c : aggregator.TrafficCounts().Counts()) {
      const size_t day = finder.Find(TimePoint(std::chrono::seconds(c.day)));
      if (day == DayFinder::kNoDay) continue;
      months[monthOfDay[day]].hits += c.hits;
      months[monthOfDay[day]].bytes += c.bytes;
    }
  }
  month total;
  for (const month& m : months) {
    total.sessions += m.sessions;
    total.pageviews += m.pageviews;
    total.hits += m.hits;
    total.bytes += m.bytes;
  }
  // Users of the whole range: a visitor of two months is one user.
  std::vector<bool> seen(aggregator.VisitorCount(), false);
  for (const aggregator::Session& s : aggregator.Sessions()) {
    if (!seen[s.VisitorIndex]) total.users += 1;
    seen[s.VisitorIndex] = true;
  }
  // No filter applies here, so the overall and the filtered figure are the same.
  t->AddColumnInt(table::ColumnUsers, total.users, total.users);
  t->AddColumnInt(table::ColumnSessions, total.sessions, total.sessions);
  t->AddColumnInt(table::ColumnPageviews, total.pageviews, total.pageviews);
  t->AddColumnInt(table::ColumnHits, total.hits, total.hits);
  t->AddColumnBytes(table::ColumnBandwidth, total.bytes, total.bytes);
  if (several) {
    for (size_t i = 0; i < months.size(); ++i) {
      const month& m = months[i];
      // Zero-padded, so March 2024 reads "2024-03".
      const std::string name =
          fmt::format("{:04d}-{:02d}", int(m.ym.year()), unsigned(m.ym.month()));
      auto added = addRowOrFail(*t, int64_t(i), name, "",
                                {m.users, m.sessions, m.pageviews, m.hits, m.bytes});
      if (!added) return Fail(added.error());
    }
  }
  return t->Serialize();
}

}  // namespace hitloom::reports
