#include "web/export.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

namespace hitloom::web {
namespace {

constexpr int32_t kAllRows = 1 << 30;  // more rows than any range can have

// A cell as a number for the file: durations in seconds.
nlohmann::json cellJson(const table::Cell& cell) {
  if (const auto* n = std::get_if<int64_t>(&cell)) return *n;
  if (const auto* d = std::get_if<double>(&cell)) return std::isfinite(*d) ? *d : 0.0;
  if (const auto* t = std::get_if<Duration>(&cell)) {
    if (t->count() % 1'000'000'000 == 0) return t->count() / 1'000'000'000;
    return double(t->count()) / 1e9;
  }
  return nullptr;
}

void appendCell(std::string& out, const table::Cell& cell) {
  if (const auto* n = std::get_if<int64_t>(&cell)) {
    fmt::format_to(std::back_inserter(out), "{}", *n);
  } else if (const auto* d = std::get_if<double>(&cell)) {
    fmt::format_to(std::back_inserter(out), "{}", std::isfinite(*d) ? *d : 0.0);
  } else if (const auto* t = std::get_if<Duration>(&cell)) {
    if (t->count() % 1'000'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), "{}", t->count() / 1'000'000'000);
    } else {
      fmt::format_to(std::back_inserter(out), "{}", double(t->count()) / 1e9);
    }
  }
}

bool hasSecondColumn(const table::SerializedTable& table) { return !table.Column2.empty(); }

const std::string& valueAt(const std::vector<std::string>& values, size_t row) {
  static const std::string kNone;
  return row < values.size() ? values[row] : kNone;
}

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

reports::Query AllRowsOf(reports::Query view) {
  view.RowStart = 0;
  view.RowCount = kAllRows;
  return view;
}

std::string CsvText(std::string_view text) {
  std::string value;
  value.reserve(text.size() + 3);
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                        text[0] == '\t' || text[0] == '\r'))
    value += '\'';
  value += text;
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string TableCsv(const table::SerializedTable& table) {
  const bool two = hasSecondColumn(table);
  std::string out;
  out.reserve(64 + table.Rows.size() * (32 + 12 * table.Columns.size()));
  out += CsvText(table.Column1);
  if (two) out += ',' + CsvText(table.Column2);
  for (const auto& column : table.Columns) out += ',' + CsvText(column.Name);
  out += "\r\n";
  for (size_t r = 0; r < table.Rows.size(); ++r) {
    out += CsvText(valueAt(table.Values1, r));
    if (two) {
      out += ',';
      out += CsvText(valueAt(table.Values2, r));
    }
    for (const table::Cell& cell : table.Rows[r]) {
      out += ',';
      appendCell(out, cell);
    }
    out += "\r\n";
  }
  return out;
}

std::string TableJson(const table::SerializedTable& table, const ExportHeading& heading) {
  const bool two = hasSecondColumn(table);
  nlohmann::ordered_json doc;
  doc["property"] = heading.property;
  doc["report"] = heading.report;
  doc["from"] = heading.from;
  doc["to"] = heading.to;
  doc["dimensions"] = two ? nlohmann::json::array({table.Column1, table.Column2})
                          : nlohmann::json::array({table.Column1});
  auto& columns = doc["columns"] = nlohmann::ordered_json::array();
  auto& totals = doc["totals"] = nlohmann::ordered_json::object();
  for (const auto& column : table.Columns) {
    columns.push_back({{"name", column.Name}, {"type", column.Type}});
    totals[column.Name] = cellJson(column.Filtered);
  }
  auto& rows = doc["rows"] = nlohmann::ordered_json::array();
  rows.get_ref<nlohmann::ordered_json::array_t&>().reserve(table.Rows.size());
  for (size_t r = 0; r < table.Rows.size(); ++r) {
    nlohmann::ordered_json row;
    row[table.Column1] = valueAt(table.Values1, r);
    if (two) row[table.Column2] = valueAt(table.Values2, r);
    for (size_t c = 0; c < table.Columns.size() && c < table.Rows[r].size(); ++c)
      row[table.Columns[c].Name] = cellJson(table.Rows[r][c]);
    rows.push_back(std::move(row));
  }
  // Texts from logs may hold invalid UTF-8: replaced, never a failed export.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ExportDay(TimePoint t, bool utc) {
  const time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  struct tm parts{};
  if (utc) {
    gmtime_r(&seconds, &parts);
  } else {
    localtime_r(&seconds, &parts);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
}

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
