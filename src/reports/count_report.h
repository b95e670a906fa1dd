#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "aggregator/traffic.h"
#include "reports/report.h"

// The reports over the counts of every request (aggregator::Traffic) rather than sessions: what
// a kind of counted row offers as dimensions, and per report its tables (one per choice of the
// first column), columns and chart series, given as data (CountReportDef) and turned into the
// report by one class.
namespace hitloom::reports {

// The figures of counted lines.
struct CountFigures {
  int64_t hits = 0;
  int64_t pages = 0;    // page requests among the hits
  int64_t partial = 0;  // 206 answers among the hits
  int64_t bytes = 0;
  int64_t lastSeen = 0;  // seconds since the epoch; 0 when unknown

  void add(const CountFigures& other) {
    hits += other.hits;
    pages += other.pages;
    partial += other.partial;
    bytes += other.bytes;
    lastSeen = std::max(lastSeen, other.lastSeen);
  }
};

// What a counted row says of its lines beyond its dimension values, for the chart's series.
struct CountTags {
  int kind = -1;         // a database::TrafficKind, or -1 when the row mixes kinds
  int statusClass = -1;  // the status over 100 (4 for 404), or -1 when the row has no status
};

// One counted row as a source hands it out: the midnight starting its day, its value of each of
// the source's dimensions, its figures.
struct CountRow {
  int64_t day = 0;
  std::vector<std::string_view> values;
  CountFigures figures;
  CountTags tags;
};

// A kind of counted row: the dimensions it offers (ids and display names, in the order of
// CountRow::values) and the rows of a build.
struct CountSource {
  std::vector<std::pair<std::string, std::string>> dimensions;
  void (*each)(const aggregator::Traffic&, const std::function<void(const CountRow&)>&) = nullptr;
};

// A table column: a figure of a row (or of the totals).
struct CountColumn {
  table::Column column;
  table::ColumnType type;  // kInt, kBytes or kMoment
  int64_t (*value)(const CountFigures&);
};

// A chart series: a figure summed over a day's rows that `counts` (all rows when null), in bytes
// shown as MiB when `mebibytes`.
struct CountSeries {
  std::string label;
  int64_t (*value)(const CountFigures&);
  bool (*counts)(const CountTags&) = nullptr;
  bool mebibytes = false;
};

// The table shown when the view's first column is `primary` (a dimension id of `source`): its
// second-column choices, columns (the first is the default sort, descending) and series.
struct CountTable {
  std::string primary;
  const CountSource* source = nullptr;
  std::vector<std::string> secondaries;
  std::vector<CountColumn> columns;
  std::vector<CountSeries> series;
  std::string selected;  // the series shown first
};

// A report of counts. Its first table is the default; a view names another with its first
// column. With `monthTable`, a range over more than one calendar month also gets a table of its
// months.
struct CountReportDef {
  std::string name, group, id;
  std::vector<CountTable> tables;
  bool monthTable = false;
};

// The registry entry of a count report; `def` must outlive it (a function-local static).
ReportInfo CountReportInfo(const CountReportDef& def);

// The month table: per calendar month of the range (in its zone), "Users", "Sessions",
// "Pageviews" of the sessions started in it and "Hits", "Bandwidth" of its counted lines. Empty
// (no rows) for a range within one month.
Result<table::SerializedTable> MonthTable(const aggregator::Aggregator& aggregator);

}  // namespace hitloom::reports
