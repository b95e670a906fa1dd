/*
 * Collects a report's columns and rows, then copies them into the plain struct that the page
 * reads. The typed AddColumn methods all pass through addColumn, which sets the shape that AddRow
 * checks each new row against. The two kinds of failure surface at different times: AddRow returns
 * a misfit at once, while an unknown column id is remembered in columnError_ and comes back from
 * Serialize. Columns have to be added before rows, because a row is compared only with the columns
 * present at that moment.
 */
#include "table/table.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace hitloom::table {
namespace {

// The position in this list is the numeric value of the Column enumerator, so the order has to
// follow the enum. A new metric needs its name at the matching place and a larger array size. A
// size raised without a name would leave an empty string at the end.
const std::array<std::string, 25>& columnNames() {
  static const std::array<std::string, 25> names = {
      "Avg. Session Duration",
      "Avg. Time on Page",
      "Bounce Rate",
      "Bounces",
      "Entrances",
      "Exits",
      "% Exit",
      "% New Sessions",
      "New Users",
      "% New Users",
      "Pages / Session",
      "Pageviews",
      "Returning Users",
      "% Returning Users",
      "Sessions",
      "Sessions / User",
      "New Sessions",
      "Unique Pageviews",
      "Users",
      "Hits",
      "Pages",
      "Bandwidth",
      "Last Seen",
      "Downloads",
      "Partial",
  };
  return names;
}

// A duration as messages print it: "1h2m3.5s", "1.5s", "250ms", "0s".
std::string durationText(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating in unsigned arithmetic keeps the most negative int64_t defined: its magnitude, 2^63,
  // fits uint64_t but not int64_t.
  uint64_t u = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  // Pads the part to its full width before trimming zeros on the right, so zeros after the point
  // survive. For 1050000 ns the whole is 1 and the part 50000, padded to "050000" and trimmed to
  // "05", which gives "1.05ms".
  auto fraction = [](uint64_t whole, uint64_t part, int digits) {
    if (part == 0) return fmt::format("{}", whole);
    std::string f = fmt::format("{:0{}d}", part, digits);
    f.erase(f.find_last_not_of('0') + 1);
    return fmt::format("{}.{}", whole, f);
  };
  if (u < 1000) return sign + fmt::format("{}ns", u);
  if (u < 1000000) return sign + fraction(u / 1000, u % 1000, 3) + "µs";
  if (u < 1000000000) return sign + fraction(u / 1000000, u % 1000000, 6) + "ms";
  uint64_t seconds = u / 1000000000, nanos = u % 1000000000;
  std::string out = sign;
  if (seconds >= 3600) out += fmt::format("{}h", seconds / 3600);
  // Tests the total seconds, not the minutes left over, so a full hour still prints its zero
  // minutes: 3600 s becomes "1h0m0s".
  if (seconds >= 60) out += fmt::format("{}m", seconds / 60 % 60);
  return out + fraction(seconds % 60, nanos, 9) + "s";
}

std::string cellText(const Cell& cell) {
  if (auto* i = std::get_if<int64_t>(&cell)) return fmt::format("{}", *i);
  if (auto* r = std::get_if<double>(&cell)) return fmt::format("{}", *r);
  if (auto* d = std::get_if<Duration>(&cell)) return durationText(*d);
  return "<nil>";
}

bool isGeo(std::string_view name) {
  return name == "Country" || name == "Country Code" || name == "Region" || name == "City";
}

}  // namespace

const std::string& ColumnName(Column column) { return columnNames()[size_t(column)]; }

Result<std::string> LookUpColumnName(int64_t id) {
  // The sign is tested first, as a negative id would turn into a huge index. Ids 0 to 24 pass and
  // 25 is the first one refused above them.
  if (id < 0 || id >= int64_t(columnNames().size())) {
    return Fail(fmt::format("unsupported column type {}", id));
  }
  return columnNames()[id];
}

Table::Table(std::string dimension1, std::string dimension2)
    : dimension1_(std::move(dimension1)), dimension2_(std::move(dimension2)) {}

std::unique_ptr<Table> Table::New(std::string dimension1, std::string dimension2) {
  return std::unique_ptr<Table>(new Table(std::move(dimension1), std::move(dimension2)));
}

void Table::SetLinked(bool column1, bool column2) {
  linked1_ = column1;
  linked2_ = column2;
}

void Table::addColumn(int64_t id, ColumnType type, Cell full, Cell filtered) {
  auto name = LookUpColumnName(id);
  // Later unknown ids leave the stored error alone, so the first one is reported.
  if (!name && !columnError_) columnError_ = name.error();
  // The column stays, nameless, so that rows keep their shape until Serialize reports the error.
  columns_.push_back(
      column{name.value_or(std::string()), type, std::move(full), std::move(filtered)});
}
void Table::AddColumnInt(int64_t id, int64_t full, int64_t filtered) {
  addColumn(id, ColumnType::kInt, full, filtered);
}
void Table::AddColumnPercent(int64_t id, double full, double filtered) {
  addColumn(id, ColumnType::kPercent, full, filtered);
}
void Table::AddColumnRate(int64_t id, double full, double filtered) {
  addColumn(id, ColumnType::kRate, full, filtered);
}
void Table::AddColumnTime(int64_t id, Duration full, Duration filtered) {
  addColumn(id, ColumnType::kTime, full, filtered);
}
void Table::AddColumnBytes(int64_t id, int64_t full, int64_t filtered) {
  addColumn(id, ColumnType::kBytes, full, filtered);
}
void Table::AddColumnMoment(int64_t id, int64_t full, int64_t filtered) {
  addColumn(id, ColumnType::kMoment, full, filtered);
}

Result<void> Table::AddRow(int64_t index, std::string dimension1, std::string dimension2,
                           std::vector<Cell> cells) {
  // Equal counts are what make columns_[i] valid for each cell in the loop below.
  if (cells.size() != columns_.size()) {
    return Fail(fmt::format("number of cells doesn't match the number of columns: {} != {}",
                            cells.size(), columns_.size()));
  }
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& cell = cells[i];
    const ColumnType t = columns_[i].columnType;
    if (std::holds_alternative<double>(cell)) {
      if (t != ColumnType::kPercent && t != ColumnType::kRate) {
        return Fail(
            fmt::format("column {} has type {}, but got {}", i, int64_t(t), cellText(cell)));
      }
    } else if (std::holds_alternative<Duration>(cell)) {
      if (t != ColumnType::kTime) {
        return Fail(fmt::format("column {} has type time, but got {}", i, cellText(cell)));
      }
    } else if (std::holds_alternative<int64_t>(cell)) {
      if (t != ColumnType::kInt && t != ColumnType::kBytes && t != ColumnType::kMoment) {
        return Fail(fmt::format("column {} has type int, but got {}", i, cellText(cell)));
      }
    } else {
      // An empty cell ends up here whatever the column's type, so a row cannot hold one, although
      // a column total can.
      return Fail(fmt::format("column {} has type {}, but got {} (unhandled)", i, int64_t(t),
                              cellText(cell)));
    }
  }
  // Reached only after each cell has passed, so a refused row leaves rows_ untouched.
  rows_.push_back(row{index, std::move(dimension1), std::move(dimension2), std::move(cells)});
  return {};
}

Result<SerializedTable> Table::Serialize() const {
  if (columnError_) return Fail(*columnError_);
  SerializedTable out;
  out.Column1 = dimension1_;
  out.Column2 = dimension2_;
  for (const column& c : columns_)
    out.Columns.push_back({c.columnType, c.name, c.full, c.filtered});
  for (const row& r : rows_) {
    // The four vectors grow together: the same position in Indices, Values1, Values2 and Rows
    // describes one row. A stored index of 0 goes out as rank 1.
    out.Indices.push_back(r.index + 1);
    out.Values1.push_back(r.dimension1);
    out.Values2.push_back(r.dimension2);
    out.Rows.push_back(r.cells);
  }
  out.Linked1 = linked1_;
  out.Linked2 = linked2_;
  out.HasGeo = isGeo(dimension1_) || isGeo(dimension2_);
  return out;
}

}  // namespace hitloom::table
