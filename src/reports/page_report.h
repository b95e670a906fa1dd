#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "reports/report.h"
#include "reports/rows.h"

// The page reports (All Pages, Landing Pages, Exit Pages) as tables of metrics: what a session
// adds to its rows, the table's columns, the sort keys and the chart's series. One class turns a
// layout into the report.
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
  kFree,     // none: the chart scales itself
  kPercent,  // 100
  kLargest,  // the largest daily value of `largest`
};

// A series of the chart: the figure of a day's merged rows, labelled with its column's name.
template <typename Row>
struct SeriesMetric {
  table::Column column;
  ChartNumber (*value)(const Merged<Row>&);
  Axis axis = Axis::kFree;
  int64_t (*largest)(const Merged<Row>&) = nullptr;  // for kLargest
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

// A page report. `feed` adds one session's share to the rows through part.add(). The first
// series is the one the chart shows first; a sort column not among `sortKeys` sorts by
// `defaultSort`, descending.
template <typename Row>
struct PageReportLayout {
  using Part = typename RowFeed<Row>::Part;

  std::string name, group, id;
  std::string templateFile;
  std::string defaultPrimary;  // the first column when the view names none
  bool fixedPrimary = false;   // the first column is always defaultPrimary
  std::vector<std::string> primaryIds, secondaryIds;
  void (*feed)(const aggregator::Aggregator&, const Dimensions&, const aggregator::Session&,
               Part&) = nullptr;
  std::vector<ColumnMetric<Row>> columns;
  std::vector<Comparator<Row>> sortKeys;
  std::string_view defaultSort;
  std::vector<SeriesMetric<Row>> series;
};

// The registry entry of a page report; `layout` must outlive it (a function-local static).
template <typename Row>
ReportInfo PageReportInfo(const PageReportLayout<Row>& layout);

namespace pagereport {

template <typename Row>
class report : public Report {
 public:
  report(const PageReportLayout<Row>& layout, const aggregator::Aggregator& aggregator,
         const Query& query)
      : layout_(layout), info_(PageReportInfo(layout)), aggregator_(aggregator), query_(query) {
    const bool useDefault = layout.fixedPrimary || query.Primary.empty();
    dimensions_ = resolveDimensions(useDefault ? layout.defaultPrimary : query.Primary, query);
  }

  const ReportInfo& Info() const override { return info_; }
  Result<std::vector<Dimension>> PrimaryDimensions() const override {
    return CollectDimensions(true,
                             PrimaryDefaultingTo(layout_.defaultPrimary, layout_.fixedPrimary),
                             layout_.primaryIds);
  }
  Result<std::vector<Dimension>> SecondaryDimensions() const override {
    return CollectDimensions(false,
                             PrimaryDefaultingTo(layout_.defaultPrimary, layout_.fixedPrimary),
                             layout_.secondaryIds);
  }
  std::vector<std::string> TemplateFilesHTML() const override { return {layout_.templateFile}; }

  Result<ReportData> PrepareData() override {
    auto rows = sharedRows<Row>(aggregator_, layout_.id, query_, [&](const auto* unfiltered) {
      RowFeed<Row> feed(aggregator_, query_, unfiltered);
      return feed.run(
          [&](const aggregator::Session& s, typename PageReportLayout<Row>::Part& part) {
            layout_.feed(aggregator_, dimensions_, s, part);
          });
    });
    if (!rows) return Fail(rows.error());
    const std::vector<uint32_t> order =
        sortedOrder((*rows)->rows, aggregator_, query_,
                    std::span<const Comparator<Row>>(layout_.sortKeys), layout_.defaultSort);

    ReportData data;
    auto table = formatTable(**rows, order);
    if (!table) return Fail(table.error());
    data.Table = std::move(*table);
    data.TotalTableRows = int64_t((*rows)->rows.size());
    data.Chart = ComputeMaxesAndSteps(formatChart(**rows));
    return data;
  }

 private:
  Result<table::SerializedTable> formatTable(const PreparedRows<Row>& rows,
                                             const std::vector<uint32_t>& order) const {
    auto t = table::Table::New(dimensions_.name1, dimensions_.name2);
    setTitleLinks(*t, query_, !dimensions_.name2.empty());
    for (const ColumnMetric<Row>& c : layout_.columns) {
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
    auto [first, last] = pageBounds(query_, rows.rows.size());
    for (size_t i = first; i < last; ++i) {
      const Merged<Row>& m = rows.rows[order[i]];
      std::vector<table::Cell> cells;
      cells.reserve(layout_.columns.size());
      for (const ColumnMetric<Row>& c : layout_.columns) cells.push_back(c.value(m));
      auto added = addRowOrFail(*t, int64_t(i), aggregator_.Text(m.row.dimension1),
                                aggregator_.Text(m.row.dimension2), std::move(cells));
      if (!added) return Fail(added.error());
    }
    return t->Serialize();
  }

  ChartData formatChart(const PreparedRows<Row>& rows) const {
    ChartData chart;
    std::vector<int64_t> largest(layout_.series.size(), 0);
    for (const auto& [day, m] : rows.chart) {
      ChartDay chartDay{day.start, day.date, {}};
      for (size_t i = 0; i < layout_.series.size(); ++i) {
        const SeriesMetric<Row>& s = layout_.series[i];
        chartDay.Values.emplace_back(table::ColumnName(s.column), s.value(m));
        if (s.axis == Axis::kLargest) largest[i] = std::max(largest[i], s.largest(m));
      }
      chart.Data.push_back(std::move(chartDay));
    }
    for (size_t i = 0; i < layout_.series.size(); ++i) {
      const SeriesMetric<Row>& s = layout_.series[i];
      std::optional<ChartNumber> max;
      if (s.axis == Axis::kPercent) max = int64_t(100);
      if (s.axis == Axis::kLargest) max = largest[i];
      chart.Values.push_back(ChartSeries{table::ColumnName(s.column), max, std::nullopt});
    }
    chart.SelectedValue = table::ColumnName(layout_.series.front().column);
    return chart;
  }

  const PageReportLayout<Row>& layout_;
  ReportInfo info_;
  const aggregator::Aggregator& aggregator_;
  Query query_;
  Dimensions dimensions_;
};

}  // namespace pagereport

template <typename Row>
ReportInfo PageReportInfo(const PageReportLayout<Row>& layout) {
  const PageReportLayout<Row>* s = &layout;
  return ReportInfo{layout.name, layout.group, layout.id,
                    [s](const aggregator::Aggregator& aggregator,
                        const Query& query) -> Result<std::unique_ptr<Report>> {
                      return std::make_unique<pagereport::report<Row>>(*s, aggregator, query);
                    }};
}

}  // namespace hitloom::reports
