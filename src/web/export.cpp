/*
 * Writes report tables as CSV or JSON text, appended to a string the caller owns. ExportWriter
 * drives both formats and needs its calls in order: Head once, Rows for each page in turn, Tail
 * once. Between calls it remembers only whether a row has been written, which decides the commas
 * of the JSON array. TableCsv and TableJson run that sequence over a single table. The remaining
 * functions prepare what surrounds the text: the query for all rows, the days and the file name.
 */
#include "web/export.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>
#include <utility>

#include "base/text.h"

namespace hitloom::web {
namespace {

// 2^30 is 1,073,741,824, which fits int32_t with about as much again to spare.
constexpr int32_t kAllRows = 1 << 30;  // more rows than any range can have

// Writes bare values without units or grouping, durations in seconds. An empty cell appends
// nothing, which leaves an empty field in CSV; JSON callers must handle that case first, as
// appendJsonCell does.
void appendCell(std::string& out, const table::Cell& cell) {
  if (const auto* n = std::get_if<int64_t>(&cell)) {
    fmt::format_to(std::back_inserter(out), "{}", *n);
  } else if (const auto* d = std::get_if<double>(&cell)) {
    // NaN and infinities would print as words in a numeric column, so they become zero.
    fmt::format_to(std::back_inserter(out), "{}", std::isfinite(*d) ? *d : 0.0);
  } else if (const auto* t = std::get_if<Duration>(&cell)) {
    // Whole seconds stay in integer arithmetic: 90,000,000,000 ns prints 90, while 1,500,000,000
    // ns goes through a double and prints 1.5.
    if (t->count() % 1'000'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), "{}", t->count() / 1'000'000'000);
    } else {
      fmt::format_to(std::back_inserter(out), "{}", double(t->count()) / 1e9);
    }
  }
}

// A moment as exports write it: ISO 8601 in UTC to the second, "2024-06-09T14:05:31Z"; "" for 0
// (never).
std::string momentIso(const table::Cell& cell) {
  const auto* n = std::get_if<int64_t>(&cell);
  // A cell of another type counts as "never" too, so callers test only for the empty string.
  if (!n || *n == 0) return "";
  // fmt prints a system_clock time in the local zone: the fields come from gmtime instead.
  const time_t t = time_t(*n);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

bool hasSecondColumn(const table::SerializedTable& table) { return !table.Column2.empty(); }

}  // namespace

std::string_view ColumnTypeName(table::ColumnType type) {
  switch (type) {
    case table::ColumnType::kInt:
      return "int";
    case table::ColumnType::kTime:
      return "time";
    case table::ColumnType::kPercent:
      return "percent";
    case table::ColumnType::kRate:
      return "rate";
    case table::ColumnType::kBytes:
      return "bytes";
    case table::ColumnType::kMoment:
      return "moment";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new column type is not handled.
  return "";
}

namespace {

// A row beyond the end of `values` reads as empty text. The static string gives that case
// something to refer to after the call returns.
const std::string& valueAt(const std::vector<std::string>& values, size_t row) {
  static const std::string kNone;
  return row < values.size() ? values[row] : kNone;
}

// Shortens a date for file names: "2024-06-09" becomes "20240609".
std::string digitsOnly(std::string_view date) {
  std::string out;
  for (char c : date)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

}  // namespace

std::optional<ExportFormat> ParseExportFormat(std::string_view extension) {
  if (extension == "csv") return ExportFormat::kCsv;
  if (extension == "json") return ExportFormat::kJson;
  return std::nullopt;
}

// Only the paging changes; the view's other settings stay, so the export holds the rows the page
// would show if it were not paged.
reports::Query AllRowsOf(reports::Query view) {
  view.RowStart = 0;
  view.RowCount = kAllRows;
  return view;
}

// Makes one CSV field in a fixed order: clean the bytes, guard against formulas, then quote. The
// text -a,"b" first becomes '-a,"b" and ends as "'-a,""b""".
std::string CsvText(std::string_view raw) {
  // The file is labelled UTF-8; texts stored before imports cleaned them may hold other bytes.
  std::string scratch;
  const std::string_view text = ShowableText(raw, scratch);
  std::string value;
  value.reserve(text.size() + 3);
  // Spreadsheets may run a text with such a beginning as a formula; the apostrophe makes them take
  // it as text. Numeric cells do not pass through here, so a negative number keeps its plain minus
  // sign.
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                        text[0] == '\t' || text[0] == '\r'))
    value += '\'';
  value += text;
  // Only a separator, a quote or a line break forces quoting; inside the quotes, each quote is
  // doubled.
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

namespace {

void csvHead(const table::SerializedTable& table, std::string& out) {
  out += CsvText(table.Column1);
  if (hasSecondColumn(table)) out += ',' + CsvText(table.Column2);
  for (const auto& column : table.Columns) out += ',' + CsvText(column.Name);
  out += "\r\n";
}

void csvRows(const table::SerializedTable& table, std::string& out) {
  const bool two = hasSecondColumn(table);
  for (size_t r = 0; r < table.Rows.size(); ++r) {
    out += CsvText(valueAt(table.Values1, r));
    if (two) {
      out += ',';
      out += CsvText(valueAt(table.Values2, r));
    }
    // Follows the row's own cells rather than the columns, so the type lookup below needs its
    // bounds check. Surplus cells are still written, as plain values.
    for (size_t c = 0; c < table.Rows[r].size(); ++c) {
      out += ',';
      const table::Cell& cell = table.Rows[r][c];
      if (c < table.Columns.size() && table.Columns[c].Type == table::ColumnType::kMoment) {
        // The ISO form holds no comma, quote or line break, so it needs no CsvText.
        out += momentIso(cell);
      } else {
        appendCell(out, cell);
      }
    }
    out += "\r\n";
  }
}

}  // namespace

std::string TableCsv(const table::SerializedTable& table) {
  std::string out;
  out.reserve(64 + table.Rows.size() * (32 + 12 * table.Columns.size()));
  // The CSV head has no place for the heading, so an empty one will do.
  ExportWriter writer(ExportFormat::kCsv, {});
  writer.Head(table, out);
  writer.Rows(table, out);
  writer.Tail(out);
  return out;
}

namespace {

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped, and every
// byte that is not part of valid UTF-8 replaced by U+FFFD, so log texts never break the file.
void appendJsonText(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += char(c);
      } else if (c < 0x20) {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
      } else {
        out += char(c);
      }
      ++i;
      continue;
    }
    // The length of the sequence and the range of its second byte (RFC 3629).
    size_t n = 0;
    // The narrowed bounds reject overlong forms (E0 80 80), surrogates (ED A0 80) and code points
    // above U+10FFFF (F4 90 80 80), which a check for continuation bytes alone would let through.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    // n is still 0 for a byte that cannot start a sequence. The length test keeps a sequence cut
    // off by the end of the text from being read past it.
    bool valid = n > 0 && i + n <= text.size();
    for (size_t k = 1; valid && k < n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      valid = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    }
    if (valid) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so a broken sequence does not swallow what follows: E2 41 gives
      // U+FFFD and then "A".
      ++i;
    }
  }
  out += '"';
}

void appendJsonCell(std::string& out, table::ColumnType type, const table::Cell& cell) {
  if (type == table::ColumnType::kMoment) {
    const std::string iso = momentIso(cell);
    if (iso.empty()) {
      out += "null";
    } else {
      appendJsonText(out, iso);
    }
  } else if (std::holds_alternative<std::monostate>(cell)) {
    // null keeps the key and the syntax intact where appendCell would write nothing after the
    // colon.
    out += "null";
  } else if (const auto* d = std::get_if<double>(&cell); d && !std::isfinite(*d)) {
    out += '0';
  } else {
    appendCell(out, cell);
  }
}

}  // namespace

namespace {

void jsonKey(std::string& out, std::string_view name) {
  appendJsonText(out, name);
  out += ':';
}

// Everything before the first row.
void jsonHead(const table::SerializedTable& table, const ExportHeading& heading, std::string& out) {
  out += '{';
  for (auto [name, value] :
       {std::pair<std::string_view, std::string_view>{"property", heading.property},
        {"report", heading.report},
        {"from", heading.from},
        {"to", heading.to}}) {
    jsonKey(out, name);
    appendJsonText(out, value);
    out += ',';
  }
  // Names the one or two text columns whose values open each row object, apart from the figures
  // under "columns".
  jsonKey(out, "dimensions");
  out += '[';
  appendJsonText(out, table.Column1);
  if (hasSecondColumn(table)) {
    out += ',';
    appendJsonText(out, table.Column2);
  }
  out += "],";
  jsonKey(out, "columns");
  out += '[';
  for (size_t c = 0; c < table.Columns.size(); ++c) {
    if (c > 0) out += ',';
    out += '{';
    jsonKey(out, "name");
    appendJsonText(out, table.Columns[c].Name);
    out += ',';
    jsonKey(out, "type");
    appendJsonText(out, ColumnTypeName(table.Columns[c].Type));
    out += '}';
  }
  out += "],";
  jsonKey(out, "totals");
  out += '{';
  for (size_t c = 0; c < table.Columns.size(); ++c) {
    if (c > 0) out += ',';
    jsonKey(out, table.Columns[c].Name);
    // Totals are taken from the table given to Head and stand before the rows, so they have to be
    // complete in the first page already.
    appendJsonCell(out, table.Columns[c].Type, table.Columns[c].Filtered);
  }
  out += "},";
  jsonKey(out, "rows");
  // The array and the outer object stay open here; ExportWriter::Tail closes both.
  out += '[';
}

// The rows, each after a comma unless it is the file's first.
void jsonRows(const table::SerializedTable& table, bool first, std::string& out) {
  const bool two = hasSecondColumn(table);
  for (size_t r = 0; r < table.Rows.size(); ++r) {
    if (r > 0 || !first) out += ',';
    out += '{';
    jsonKey(out, table.Column1);
    appendJsonText(out, valueAt(table.Values1, r));
    if (two) {
      out += ',';
      jsonKey(out, table.Column2);
      appendJsonText(out, valueAt(table.Values2, r));
    }
    // Stops at the shorter of the two, since a cell without a column would have no key.
    for (size_t c = 0; c < table.Columns.size() && c < table.Rows[r].size(); ++c) {
      out += ',';
      jsonKey(out, table.Columns[c].Name);
      appendJsonCell(out, table.Columns[c].Type, table.Rows[r][c]);
    }
    out += '}';
  }
}

}  // namespace

std::string TableJson(const table::SerializedTable& table, const ExportHeading& heading) {
  // Written directly: a tree of JSON values for tens of thousands of rows cost several times
  // the writing itself.
  std::string out;
  out.reserve(256 + table.Rows.size() * (64 + 24 * table.Columns.size()));
  ExportWriter writer(ExportFormat::kJson, heading);
  writer.Head(table, out);
  writer.Rows(table, out);
  writer.Tail(out);
  return out;
}

ExportWriter::ExportWriter(ExportFormat format, ExportHeading heading)
    : format_(format), heading_(std::move(heading)) {}

// Column names are written from this table alone, so later pages passed to Rows need the same
// columns in the same order.
void ExportWriter::Head(const table::SerializedTable& first, std::string& out) {
  if (format_ == ExportFormat::kCsv) return csvHead(first, out);
  jsonHead(first, heading_, out);
}

void ExportWriter::Rows(const table::SerializedTable& page, std::string& out) {
  if (format_ == ExportFormat::kCsv) return csvRows(page, out);
  jsonRows(page, !wroteRows_, out);
  // Empty pages leave the flag as it was. With pages of 0, 2 and 3 rows, the second starts without
  // a comma and the third with one.
  wroteRows_ = wroteRows_ || !page.Rows.empty();
}

void ExportWriter::Tail(std::string& out) {
  // Needed even when no row was written: the result is then an empty "rows" array. CSV has nothing
  // to close.
  if (format_ == ExportFormat::kJson) out += "]}";
}

// Without `utc` the day is that of the process's local zone, so one moment near midnight can give
// two different days.
std::string ExportDay(TimePoint t, bool utc) {
  const time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  struct tm parts {};
  if (utc) {
    gmtime_r(&seconds, &parts);
  } else {
    localtime_r(&seconds, &parts);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
}

// Property "my site/1", report "pages" and the days 2024-06-01 to 2024-06-30 give
// "my_site_1-pages-20240601-20240630.csv". Replacement goes byte by byte, so a letter of two UTF-8
// bytes becomes two underscores.
std::string ExportFileName(const ExportHeading& heading, ExportFormat format) {
  std::string name;
  for (char c : heading.property) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    name += safe ? c : '_';
  }
  if (name.empty()) name = "property";
  return fmt::format("{}-{}-{}-{}.{}", name, heading.report, digitsOnly(heading.from),
                     digitsOnly(heading.to), format == ExportFormat::kCsv ? "csv" : "json");
}

}  // namespace hitloom::web
