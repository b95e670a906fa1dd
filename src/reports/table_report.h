#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "reports/report.h"
#include "reports/rows.h"

// Every report with a table is one of these: what a session adds to its rows, the table's
// columns, the sort keys and the chart's series, given as data (TableReportDef) and turned into
// the report by one class.
namespace hitloom::reports {

// How a table column shows its figure; the figure's type follows (int64_t for a count, double
// for a percent or a rate, Duration for a time).
enum class Shown { kCount, kPercent, kRate, kTime };

// A column of the table: the figure of a merged row (or of the totals).
template <typename Row>
struct ColumnMetric {
  table::Column column;
  Shown shown;
  table::Cell (*value)(const Merged<Row>&);
};

// The value-axis maximum of a chart series.
enum class Axis {
  kFree,          // none: the chart scales itself
  kPercent,       // 100
  kLargestCount,  // the largest daily value of `largest`, a count
  kLargestReal,   // the same, a real
};

// A series of the chart: the figure of a day's merged rows, labelled with its column's name.
template <typename Row>
struct SeriesMetric {
  table::Column column;
  ChartNumber (*value)(const Merged<Row>&);
  Axis axis = Axis::kFree;
  Metric<Row> largest = nullptr;  // for kLargestCount and kLargestReal
};

// A figure of a merged row (a function F(const Merged<Row>&)) as a table cell, a chart value and
// a sort key; a time sorts by its count.
template <auto F, typename Row>
table::Cell AsCell(const Merged<Row>& m) {
  return F(m);
}
template <auto F, typename Row>
ChartNumber AsNumber(const Merged<Row>& m) {
  return F(m);
}
template <auto F, typename Row>
double AsSortKey(const Merged<Row>& m) {
  if constexpr (std::is_same_v<decltype(F(m)), Duration>) {
    return double(F(m).count());
  } else {
    return double(F(m));
  }
}

// The rows of a view: the view's rows without its filters when the memo keeps them (see
// RowFeed), else null.
template <typename Row>
using RowsFunc = Result<PreparedRows<Row>> (*)(const aggregator::Aggregator&, const Query&,
                                               const Dimensions&, const PreparedRows<Row>*);

// A RowsFunc that hands every session to AddSession(aggregator, dimensions, session, part), which
// adds the session's share through part.add(). AddSession is a constant of the instance, so it is
// inlined into the loop over the sessions: no call through a pointer per session.
template <typename Row, auto AddSession>
Result<PreparedRows<Row>> FeedSessions(const aggregator::Aggregator& aggregator, const Query& query,
                                       const Dimensions& dimensions,
                                       const PreparedRows<Row>* unfiltered) {
  RowFeed<Row> feed(aggregator, query, unfiltered);
  return feed.run([&](const aggregator::Session& s, typename RowFeed<Row>::Part& part) {
    AddSession(aggregator, dimensions, s, part);
  });
}

// A report with a table. The chart shows `selected` first; a sort column not among `sortKeys`
// sorts by `defaultSort`, descending.
template <typename Row>
struct TableReportDef {
  std::string name, group, id;                        // as in ReportInfo
  std::string defaultPrimary;                         // the first column when the view names none
  bool fixedPrimary = false;                          // the first column is always defaultPrimary
  std::vector<std::string> primaryIds, secondaryIds;  // the column choices, in order
  RowsFunc<Row> rows = nullptr;
  std::vector<ColumnMetric<Row>> columns;
  std::vector<Comparator<Row>> sortKeys;
  std::string_view defaultSort;
  std::vector<SeriesMetric<Row>> series;
  table::Column selected;
};

// The registry entry of a table report; `def` must outlive it (a function-local static).
template <typename Row>
ReportInfo TableReportInfo(const TableReportDef<Row>& def);

namespace tablereport {

template <typename Row>
class report : public Report {
 public:
  report(const TableReportDef<Row>& def, const aggregator::Aggregator& aggregator,
         const Query& query)
      : def_(def), info_(TableReportInfo(def)), aggregator_(aggregator), query_(query) {
    const bool useDefault = def.fixedPrimary || query.Primary.empty();
    dimensions_ = resolveDimensions(useDefault ? def.defaultPrimary : query.Primary, query);
  }

  const ReportInfo& Info() const override { return info_; }
  Result<std::vector<Dimension>> PrimaryDimensions() const override {
    return CollectDimensions(true, PrimaryDefaultingTo(def_.defaultPrimary, def_.fixedPrimary),
                             def_.primaryIds);
  }
  Result<std::vector<Dimension>> SecondaryDimensions() const override {
    return CollectDimensions(false, PrimaryDefaultingTo(def_.defaultPrimary, def_.fixedPrimary),
                             def_.secondaryIds);
  }

  Result<ReportData> PrepareData() override {
    auto rows = viewRows();
    if (!rows) return Fail(rows.error());
    const std::vector<uint32_t> order =
        sortedOrder((*rows)->rows, aggregator_, query_,
                    std::span<const Comparator<Row>>(def_.sortKeys), def_.defaultSort);

    ReportData data;
    auto [first, last] = pageBounds(query_, (*rows)->rows.size());
    auto table = formatTable(**rows, order, first, last);
    if (!table) return Fail(table.error());
    data.Table = std::move(*table);
    data.TotalTableRows = int64_t((*rows)->rows.size());
    data.Chart = ComputeMaxesAndSteps(formatChart(**rows));
    return data;
  }

  Result<std::unique_ptr<TableRows>> AllTableRows() override {
    auto rows = viewRows();
    if (!rows) return Fail(rows.error());
    Query all = query_;
    all.RowStart = 0;
    all.RowCount = int64_t((*rows)->rows.size());
    std::vector<uint32_t> order =
        sortedOrder((*rows)->rows, aggregator_, all,
                    std::span<const Comparator<Row>>(def_.sortKeys), def_.defaultSort);
    return std::unique_ptr<TableRows>(
        std::make_unique<pages>(*this, std::move(*rows), std::move(order)));
  }

 private:
  // The rows of every view's table in turn, from the rows the build keeps for the view.
  class pages final : public TableRows {
   public:
    pages(const report& owner, std::shared_ptr<const PreparedRows<Row>> rows,
          std::vector<uint32_t> order)
        : owner_(owner), rows_(std::move(rows)), order_(std::move(order)) {}
    Result<table::SerializedTable> Next(size_t count) override {
      const size_t first = next_, last = std::min(order_.size(), next_ + count);
      next_ = last;
      return owner_.formatTable(*rows_, order_, first, last);
    }

   private:
    const report& owner_;
    std::shared_ptr<const PreparedRows<Row>> rows_;
    std::vector<uint32_t> order_;
    size_t next_ = 0;
  };

  Result<std::shared_ptr<const PreparedRows<Row>>> viewRows() const {
    return sharedRows<Row>(aggregator_, def_.id, query_, [&](const auto* unfiltered) {
      return def_.rows(aggregator_, query_, dimensions_, unfiltered);
    });
  }

  // The table of the rows at positions [first, last) of `order`.
  Result<table::SerializedTable> formatTable(const PreparedRows<Row>& rows,
                                             const std::vector<uint32_t>& order, size_t first,
                                             size_t last) const {
    auto t = table::Table::New(dimensions_.name1, dimensions_.name2);
    setTitleLinks(*t, query_, !dimensions_.name2.empty());
    for (const ColumnMetric<Row>& c : def_.columns) {
      const table::Cell all = c.value(rows.total), filtered = c.value(rows.filtered);
      switch (c.shown) {
        case Shown::kCount:
          t->AddColumnInt(c.column, std::get<int64_t>(all), std::get<int64_t>(filtered));
          break;
        case Shown::kPercent:
          t->AddColumnPercent(c.column, std::get<double>(all), std::get<double>(filtered));
          break;
        case Shown::kRate:
          t->AddColumnRate(c.column, std::get<double>(all), std::get<double>(filtered));
          break;
        case Shown::kTime:
          t->AddColumnTime(c.column, std::get<Duration>(all), std::get<Duration>(filtered));
          break;
      }
    }
    for (size_t i = first; i < last; ++i) {
      const Merged<Row>& m = rows.rows[order[i]];
      std::vector<table::Cell> cells;
      cells.reserve(def_.columns.size());
      for (const ColumnMetric<Row>& c : def_.columns) cells.push_back(c.value(m));
      auto added = addRowOrFail(*t, int64_t(i), aggregator_.Text(m.row.dimension1),
                                aggregator_.Text(m.row.dimension2), std::move(cells));
      if (!added) return Fail(added.error());
    }
    return t->Serialize();
  }

  ChartData formatChart(const PreparedRows<Row>& rows) const {
    ChartData chart;
    std::vector<double> largest(def_.series.size(), 0);
    for (const auto& [day, m] : rows.chart) {
      ChartDay chartDay{day.start, day.date, {}};
      chartDay.Values.reserve(def_.series.size());
      for (size_t i = 0; i < def_.series.size(); ++i) {
        const SeriesMetric<Row>& s = def_.series[i];
        chartDay.Values.emplace_back(table::ColumnName(s.column), s.value(m));
        if (s.largest) largest[i] = std::max(largest[i], s.largest(m));
      }
      chart.Data.push_back(std::move(chartDay));
    }
    for (size_t i = 0; i < def_.series.size(); ++i) {
      const SeriesMetric<Row>& s = def_.series[i];
      std::optional<ChartNumber> max;
      // Counts are 32 bits wide, so their largest value is exact as a double.
      if (s.axis == Axis::kPercent) max = int64_t(100);
      if (s.axis == Axis::kLargestCount) max = int64_t(largest[i]);
      if (s.axis == Axis::kLargestReal) max = largest[i];
      chart.Values.push_back(ChartSeries{table::ColumnName(s.column), max, std::nullopt});
    }
    chart.SelectedValue = table::ColumnName(def_.selected);
    return chart;
  }

  const TableReportDef<Row>& def_;
  ReportInfo info_;
  const aggregator::Aggregator& aggregator_;
  Query query_;
  Dimensions dimensions_;
};

}  // namespace tablereport

template <typename Row>
ReportInfo TableReportInfo(const TableReportDef<Row>& def) {
  const TableReportDef<Row>* d = &def;
  return ReportInfo{def.name, def.group, def.id,
                    [d](const aggregator::Aggregator& aggregator,
                        const Query& query) -> Result<std::unique_ptr<Report>> {
                      return std::make_unique<tablereport::report<Row>>(*d, aggregator, query);
                    }};
}

}  // namespace hitloom::reports
