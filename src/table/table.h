#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace hitloom::table {

// What a column's figures are; the page chooses how to print each kind. The numbers appear in
// AddRow's messages.
enum class ColumnType : int64_t {
  kInt = 1,      // counts (int64_t)
  kTime = 2,     // durations
  kPercent = 3,  // double, 0 to 100
  kRate = 4,     // double ratios
  kBytes = 5,    // sizes in bytes (int64_t); pages print them in KiB, MiB, GiB
  kMoment = 6,   // points in time (int64_t seconds since the epoch), e.g. when a crawler came last
};

// The metric vocabulary: table columns, chart series labels and sort keys are these names.
enum Column : int64_t {
  ColumnAverageSessionDuration = 0,  // "Avg. Session Duration"
  ColumnAverageTimeOnPage = 1,       // "Avg. Time on Page"
  ColumnBounceRate = 2,              // "Bounce Rate"
  ColumnBounces = 3,                 // "Bounces"
  ColumnEntrances = 4,               // "Entrances"
  ColumnExits = 5,                   // "Exits"
  ColumnExitsRate = 6,               // "% Exit"
  ColumnNewSessionsRate = 7,         // "% New Sessions"
  ColumnNewUsers = 8,                // "New Users"
  ColumnNewUsersRate = 9,            // "% New Users"
  ColumnPagesPerSession = 10,        // "Pages / Session"
  ColumnPageviews = 11,              // "Pageviews"
  ColumnReturningUsers = 12,         // "Returning Users"
  ColumnReturningUsersRate = 13,     // "% Returning Users"
  ColumnSessions = 14,               // "Sessions"
  ColumnSessionsPerUser = 15,        // "Sessions / User"
  ColumnNewSessions = 16,            // "New Sessions"
  ColumnUniquePageviews = 17,        // "Unique Pageviews"
  ColumnUsers = 18,                  // "Users"
  ColumnHits = 19,                   // "Hits": log lines, every kind of request
  ColumnPages = 20,                  // "Pages": page requests among the hits
  ColumnBandwidth = 21,              // "Bandwidth": bytes sent
  ColumnLastSeen = 22,               // "Last Seen"
  ColumnDownloads = 23,              // "Downloads"
  ColumnPartial = 24,                // "Partial": answers of part of a file (206)
};

// The display name of a column the code names by its enumerator. `column` must be one of the
// enumerators above; ids that arrive as numbers go through LookUpColumnName.
const std::string& ColumnName(Column column);

// The display name of a column id, or the error "unsupported column type <id>" for an id outside
// the vocabulary.
Result<std::string> LookUpColumnName(int64_t id);

// A cell or total: nothing, a count, a percentage or ratio, or a duration.
using Cell = std::variant<std::monostate, int64_t, double, Duration>;

// The table as the page reads it.
struct SerializedColumn {
  ColumnType Type;
  std::string Name;
  Cell Full;      // the metric over all rows of the range
  Cell Filtered;  // the metric over the rows that pass the view's filters
};
struct SerializedTable {
  std::string Column1;                    // primary dimension's display name
  std::string Column2;                    // secondary one's, or ""
  std::vector<SerializedColumn> Columns;  // in display order
  std::vector<int64_t> Indices;           // rank of each row, counted from 1
  std::vector<std::vector<Cell>> Rows;    // the cells of each row, in column order
  // Each row's primary and secondary values (the secondary "" without a second column), as
  // plain text.
  std::vector<std::string> Values1, Values2;
  // Whether each value of the first (second) column leads to the view narrowed to exactly it;
  // the page makes the link.
  bool Linked1 = false, Linked2 = false;
  bool HasGeo = false;  // a column is Country, Country Code, Region or City
};

// One report table: metric columns with their totals and one page of rows. Built, serialised and
// dropped within one report request; not shared between threads.
class Table {
 public:
  // An empty table over two dimension display names (`dimension2` empty without a 2nd column).
  static std::unique_ptr<Table> New(std::string dimension1, std::string dimension2);

  // Whether the values of the first (second) column link to the view narrowed to each; neither
  // by default.
  void SetLinked(bool column1, bool column2);

  // Append a column named LookUpColumnName(id) of type int, percent, rate or time with its two
  // totals. All columns come before the first row. An unknown id still takes its place among the
  // columns, and Serialize fails with the error of the first such id, so a report checks once
  // instead of after every column.
  void AddColumnInt(int64_t id, int64_t full, int64_t filtered);
  void AddColumnPercent(int64_t id, double full, double filtered);
  void AddColumnRate(int64_t id, double full, double filtered);
  void AddColumnTime(int64_t id, Duration full, Duration filtered);
  void AddColumnBytes(int64_t id, int64_t full, int64_t filtered);
  void AddColumnMoment(int64_t id, int64_t full, int64_t filtered);

  // Appends a row when its cells fit the columns (count, then each cell's type; int64_t for int,
  // bytes and moment, double for percent and rate, Duration for time). Otherwise returns the error
  // of the first misfit and adds nothing. `index` is the row's zero-based rank among the filtered
  // rows.
  Result<void> AddRow(int64_t index, std::string dimension1, std::string dimension2,
                      std::vector<Cell> cells);

  // The serialised form; the table is unchanged. Fails with the first column error of
  // AddColumn*.
  Result<SerializedTable> Serialize() const;

 private:
  struct column {
    std::string name;
    ColumnType columnType;
    Cell full;
    Cell filtered;
  };
  struct row {
    int64_t index;
    std::string dimension1;
    std::string dimension2;
    std::vector<Cell> cells;
  };

  Table(std::string dimension1, std::string dimension2);
  void addColumn(int64_t id, ColumnType type, Cell full, Cell filtered);

  std::string dimension1_;
  std::string dimension2_;
  std::vector<column> columns_;
  std::vector<row> rows_;
  bool linked1_ = false;
  bool linked2_ = false;
  std::optional<Error> columnError_;
};

}  // namespace hitloom::table
