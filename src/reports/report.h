#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "aggregator/aggregator.h"
#include "base/error.h"
#include "base/time.h"
#include "reports/query.h"
#include "table/table.h"

namespace hitloom::reports {

// Report operations fail with an internal inconsistency of the report code ("unable to find
// dimension by id '...'", "Unable to get daily data block for day '...'", "Error adding row in
// prepareTable(): ...", an unknown column id) as an Error; nothing else makes them fail. Such an
// error abandons the report request only: the web layer logs its message with spdlog::critical
// and answers with a server error.

// A selectable table dimension: a catalogue id and its display name.
struct Dimension {
  std::string Id;    // e.g. "country"
  std::string Name;  // e.g. "Country"
};

// A chart number: a count or a real.
using ChartNumber = std::variant<int64_t, double>;

// One selectable chart series.
struct ChartSeries {
  std::string Label;                // a key of every day's values
  std::optional<ChartNumber> Max;   // value-axis maximum; JSON "max", left out when absent
  std::optional<ChartNumber> Step;  // tick step; JSON "step", left out when absent
};

// One day of the chart.
struct ChartDay {
  TimePoint Date{};                   // midnight starting the day, in the range's zone
  std::chrono::year_month_day Day{};  // the calendar day itself
  std::vector<std::pair<std::string, ChartNumber>> Values;  // label -> value, series order
};

// The chart payload of a report page.
struct ChartData {
  std::vector<ChartDay> Data;       // one per day, ascending
  std::vector<ChartSeries> Values;  // selectable series, in the order the page lists them
  std::string SelectedValue;        // main series when the query's Chart1 is empty
};

// The two lists the page's inline script hands the browser:
//   "data":   [{"date": "Tuesday 10 Oct 2023", "<label>": value, ...}, ...]  (one per day)
//   "values": [{"label": "...", "max": m, "step": s}, ...]  ("max"/"step" only when present;
//             integers stay integers, reals are written as reals, e.g. 2.0)
// and "selected": SelectedValue. Keys keep the order given here. The result is plain JSON; the
// page must still encode it script-safely (escape <, >, &, U+2028, U+2029) before inlining it.
nlohmann::ordered_json ChartJson(const ChartData& chart);
// "Tuesday 10 Oct 2023".
std::string ChartDateText(std::chrono::year_month_day day);

// Sessions by the weekday (Monday first) and the hour of the clock at which they started, in the
// zone of the range's days.
using WeekdayHourGrid = std::array<std::array<int64_t, 24>, 7>;

// The eleven totals of the audience overview, and when its sessions happened.
struct SummaryTotals {
  int64_t TotalUsers = 0;
  int64_t NewUsers = 0;
  int64_t ReturningUsers = 0;
  double NewUsersRate = 0;        // percent, not rounded
  double ReturningUsersRate = 0;  // percent, not rounded
  int64_t Sessions = 0;
  double SessionsPerUser = 0;
  int64_t Pageviews = 0;
  double PagesPerSession = 0;
  Duration AvgSessionDuration{0};  // whole seconds
  double BounceRate = 0;           // percent
  WeekdayHourGrid SessionsByHour{};
};

// What a prepared report hands the page ("Chart", "Table", "TotalTableRows", or the overview's
// totals).
struct ReportData {
  ChartData Chart;                              // "Chart", maxima and steps already rounded
  std::optional<table::SerializedTable> Table;  // "Table": reports with a table
  int64_t TotalTableRows = 0;                   // rows passing the filters, before paging
  std::optional<SummaryTotals> Summary;         // the overview only
  // The traffic overview of a range over more than one calendar month: one row per month.
  std::optional<table::SerializedTable> Months;
};

class Report;

// Every row of a view's table in the view's order, handed out a page at a time: what an export
// writes as it goes, so that it never holds the whole table. Sorted once when made; reads the
// aggregator and the report that made it, which must outlive it. Used by one thread at a time.
class TableRows {
 public:
  virtual ~TableRows() = default;
  // The next at most `count` rows (count > 0), each with its rank, under the table's columns
  // and totals, which every page carries; a page without rows once all were handed out. Fails
  // only with an internal inconsistency.
  virtual Result<table::SerializedTable> Next(size_t count) = 0;
};

// A registry entry. Ctor builds the report for one request over an aggregator (which must outlive
// the report) and the request's query; it never fails for the current reports.
struct ReportInfo {
  std::string Name;   // menu and title, e.g. "Browser & OS"
  std::string Group;  // "Audience", "Acquisition", "Behavior" or "Traffic"
  std::string Id;     // URL segment, e.g. "browser-os"
  std::function<Result<std::unique_ptr<Report>>(const aggregator::Aggregator&, const Query&)> Ctor;
  // The report's data depends on the range alone, not on the view (sorting, chart series):
  // every view of a build shares what the first computed.
  bool SameDataForEveryView = false;
  // The report feeds the build's sessions day by day; false for the reports of counted requests
  // (count_report.h), whose tables and charts come from the counts.
  bool ReadsSessions = true;

  // Two entries are the same report when their ids are equal.
  bool IsTheSame(const ReportInfo& other) const { return Id == other.Id; }
};

// A report over one aggregator and one view state, made and dropped within one request.
// Calling order: Ctor, PrepareData, then the others in any order. The aggregator is only read,
// so reports over one aggregator may run on several threads at once; one report object is used
// by one thread.
class Report {
 public:
  virtual ~Report() = default;

  virtual const ReportInfo& Info() const = 0;

  // Feeds the sessions day by day and builds the chart (and the table or the totals). Fails only
  // with an internal inconsistency.
  virtual Result<ReportData> PrepareData() = 0;

  // Choices of the table's columns, in display order; empty for a report without a table. Fails
  // only with an internal inconsistency.
  virtual Result<std::vector<Dimension>> PrimaryDimensions() const = 0;
  virtual Result<std::vector<Dimension>> SecondaryDimensions() const = 0;

  // Every row of the view's table, whatever its paging; null for a report without a table. In
  // place of PrepareData, never after it. By default PrepareData's table, as one page: enough
  // for a report whose tables stay small.
  virtual Result<std::unique_ptr<TableRows>> AllTableRows();
};

// Every report in menu order, the overview first, each group's reports together: the menu, the
// routes and the tests read the list from here. Built once on first use; read-only afterwards and
// safe to read from any thread.
const std::vector<ReportInfo>& Registry();

// The registry entry with this id, or null.
const ReportInfo* FindReport(std::string_view id);

// Given a dimension id and whether it is for the primary column, a report's reader and name.
using DimensionParamsFunc =
    std::function<aggregator::DimensionInfo(std::string_view id, bool primary)>;

// The readers of a report whose primary column is `defaultPrimary` when the view names none, and
// always when `fixedPrimary`.
DimensionParamsFunc PrimaryDefaultingTo(std::string defaultPrimary, bool fixedPrimary);

// Rounds each series' Max up to the next value of the rounding tables and sets its Step;
// series without Max are left as they are.
ChartData ComputeMaxesAndSteps(ChartData chart);

// The Dimension of each id in order; an id whose name is empty fails with
// "unable to find dimension by id '<id>'".
Result<std::vector<Dimension>> CollectDimensions(bool primary, const DimensionParamsFunc& params,
                                                 const std::vector<std::string>& ids);

}  // namespace hitloom::reports
