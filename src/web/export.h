#pragma once

// A report table as a file: every row of a view in CSV or JSON, for spreadsheets and scripts.
// Pure functions of the table; the site serves them at ".../export.csv" and ".../export.json"
// beside each report page.

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "reports/query.h"
#include "table/table.h"

namespace hitloom::web {

enum class ExportFormat { kCsv, kJson };

// "csv" or "json" (the route's own segment), else nullopt.
std::optional<ExportFormat> ParseExportFormat(std::string_view extension);

// What the file says of itself beside the table.
struct ExportHeading {
  std::string property;  // the property's name
  std::string report;    // the report id, e.g. "all-pages"
  std::string from;      // first day, "2023-10-01"
  std::string to;        // last day
};

// The same view with every row from the first: filters, dimensions and sort stay as they are.
reports::Query AllRowsOf(reports::Query view);

// "int", "time", "percent" or "rate": a column's type as the JSON file names it.
std::string_view ColumnTypeName(table::ColumnType type);

// One CSV field (RFC 4180): quoted when it holds a comma, a double quote, CR or LF, with quotes
// doubled. A text that a spreadsheet would take for a formula (it begins with "=", "+", "-",
// "@", a tab or CR) gets a "'" in front first, so it is shown and never run.
std::string CsvText(std::string_view text);

// The table as CSV: a header row (the dimension names, then the column names), then one line per
// row, lines ended by CRLF, UTF-8. Counts are integers, percentages and rates plain decimals at
// full precision, durations whole or fractional seconds.
std::string TableCsv(const table::SerializedTable& table);

// The table as a JSON object:
//   {"property", "report", "from", "to": texts,
//    "dimensions": [names], "columns": [{"name", "type": ColumnTypeName}],
//    "totals": {column name: the filtered total}, "rows": [{dimension or column name: value}]}
// Numbers are JSON numbers (durations in seconds); dimension values are texts.
std::string TableJson(const table::SerializedTable& table, const ExportHeading& heading);

// An export written as it is produced: Head from the table's first page, Rows of every page in
// turn (the first included), then Tail. Together they are what TableCsv or TableJson write for
// the whole table; `heading` is for JSON only.
class ExportWriter {
 public:
  ExportWriter(ExportFormat format, ExportHeading heading);
  void Head(const table::SerializedTable& first, std::string& out);
  void Rows(const table::SerializedTable& page, std::string& out);
  void Tail(std::string& out);

 private:
  ExportFormat format_;
  ExportHeading heading_;
  bool wroteRows_ = false;  // a JSON row was written: the next is after a comma
};

// The calendar day of `t` as "2023-10-01", in UTC when `utc`, else in the local zone.
std::string ExportDay(TimePoint t, bool utc);

// "example.com-all-pages-20231001-20231031.csv": the property name with every character outside
// A-Z, a-z, 0-9, ".", "_" and "-" replaced by "_", so the name is a safe header value and file
// name; `from` and `to` as YYYYMMDD.
std::string ExportFileName(const ExportHeading& heading, ExportFormat format);

}  // namespace hitloom::web
