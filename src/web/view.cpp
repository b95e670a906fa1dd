/*
 * Turns report results (tables, totals, charts, a parsed query) into the nested template values
 * and JSON strings that the pages are rendered from. Nothing here reads the database or keeps
 * state between calls: a page's pieces are built from the arguments alone. Links to another view
 * come from altering a copy of the current query and formatting it, so parameters that are not
 * named in the change carry over. Comparisons are computed first, by tableChanges or
 * compareSummaries, and then matched to rows and blocks by position. Text reaches the page in one
 * of three forms: plain for the engine to escape, markup already escaped here, or JSON made fit
 * for a script.
 */
#include "web/view.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_map>

#include "base/text.h"

namespace hitloom::web {

// Moves the value in, where the library's own set() copies it. That matters for tables, whose rows
// hold cells that are objects themselves: copying would repeat the whole subtree at each level. A
// value that is not an object is left as it is, without an error.
void putValue(TemplateValue& object, const std::string& key, TemplateValue&& value) {
  if (object.is_object()) object[key] = std::move(value);
}

// The list counterpart of putValue: the item is moved, not copied, and the call does nothing when
// the target is not a list.
void appendValue(TemplateValue& list, TemplateValue&& item) {
  // The list is the value's own, created mutable; the library only lends it out as const.
  if (list.is_list())
    const_cast<kainjow::mustache::list&>(list.list_value()).push_back(std::move(item));
}

// Sizes the list ahead of a known number of appendValue calls, so that it does not regrow. It adds
// no items, and a wrong count costs memory or time but not correctness.
void reserveValues(TemplateValue& list, size_t count) {
  if (list.is_list()) const_cast<kainjow::mustache::list&>(list.list_value()).reserve(count);
}

std::string ScriptSafeJson(const nlohmann::ordered_json& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw, so one malformed stored value does not fail the page. Non-ASCII text is kept as raw
  // UTF-8, which is why the line separators below are matched by their bytes.
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + raw.size() / 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      // With the ampersand escaped too, no text in the data can be read as an HTML character
      // reference.
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the byte sequences E2 80 A8 and E2 80 A9. Older JavaScript treats
      // them as line ends, which may not occur inside a string literal.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two bytes already consumed; the loop's own increment steps over the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// An object of the view model.
TemplateValue object(std::initializer_list<std::pair<const std::string, TemplateValue>> members) {
  // Members are copied, since the elements of an initializer list are const and cannot be moved
  // from. That is fine for the small objects built this way; table rows go through putValue
  // instead.
  TemplateValue out{TemplateValue::type::object};
  for (const auto& [key, value] : members) out.set(key, value);
  return out;
}

// Builds a real boolean, which a template section can test. The text "false" would not do, because
// a non-empty string counts as true there.
TemplateValue flag(bool b) {
  return TemplateValue(b ? TemplateValue::type::bool_true : TemplateValue::type::bool_false);
}

// A parameter's value that reads as its default.
const reports::QueryValue kNone = std::string();

}  // namespace

// Escapes text for HTML with named entities for both kinds of quote, where EscapeHTML writes
// numeric ones. The two differ in output bytes only for quotes, so swapping one for the other
// changes the rendered page text without changing what a browser shows.
std::string EscapePageText(const std::string& raw) {
  std::string scratch;
  // The scratch string is declared outside this call because the returned view may refer to it, so
  // it has to live as long as the loop reads the view.
  const std::string_view text = ShowableText(raw, scratch);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // One pass over the input means an ampersand written as part of an entity is not escaped
    // again, as it would be by replacing one character after another. For example, "<&" becomes
    // "&lt;&amp;". Bytes of multi-byte characters match no case and pass through.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Escapes for both element text and quoted attribute values, which is how ValueLink uses it.
// Single and double quotes are covered, so the result fits an attribute delimited by either.
std::string EscapeHTML(std::string_view raw) {
  std::string scratch;
  const std::string_view text = ShowableText(raw, scratch);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Returns finished markup that titleView marks to be printed raw, so everything variable has to be
// escaped here. The query gets the raw value, and escaping comes after formatting; the other way
// round, the link would filter on the escaped text instead of the stored one.
std::string ValueLink(const reports::Query& query, bool primary, std::string_view value) {
  const std::string href = EscapeHTML(query.MakeStrict(primary, value, true).Format());
  const std::string text = EscapeHTML(value);
  return "<a href=\"" + href + "\" title=\"" + text + "\">" + text + "</a>";
}

// Flattens the registry into one list in which headings and links are told apart by IsGroup. A
// heading is written whenever the group differs from the one before, so reports of a group must be
// adjacent in the registry: an order A, B, A gives two headings for A.
TemplateValue menuView(const std::vector<reports::ReportInfo>& registry, std::string_view currentId,
                       const propertyAndTimeRange& range, std::string_view base) {
  TemplateValue items{TemplateValue::type::list};
  std::string group;
  // Needed because `group` starts out empty: without it, a first report with an empty group name
  // would get no heading.
  bool first = true;
  for (const auto& info : registry) {
    if (first || info.Group != group) {
      TemplateValue heading;
      heading.set("IsGroup", true);
      heading.set("Group", info.Group);
      items.push_back(heading);
      group = info.Group;
      first = false;
    }
    TemplateValue item;
    item.set("IsGroup", false);
    item.set("URL", std::string(base) + formatReportPath(range, info.Id));
    item.set("Name", info.Name);
    item.set("Group", info.Group);
    item.set("Current", info.Id == currentId);
    items.push_back(item);
  }
  return items;
}

TemplateValue optionsView(const std::vector<SelectOption>& options) {
  TemplateValue list{TemplateValue::type::list};
  for (const auto& option : options)
    list.push_back(
        object({{"name", option.name}, {"url", option.url}, {"current", flag(option.current)}}));
  return list;
}

// Formats by what the cell holds, not by its column's type. A cell that holds none of the three
// kinds gives an empty text.
std::string cellText(const table::Cell& cell) {
  if (const auto* n = std::get_if<int64_t>(&cell)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&cell)) return twoDecimals(*d);
  if (const auto* t = std::get_if<Duration>(&cell)) return duration(*t);
  return "";
}

namespace {

// These three readers give zero when the cell holds another kind than its column's type suggests,
// so a missing cell is formatted as a zero instead of throwing as std::get would. An integer read
// here must be stored as one: a double gives 0.
int64_t asInt(const table::Cell& c) {
  if (const auto* n = std::get_if<int64_t>(&c)) return *n;
  return 0;
}
// Accepts whole numbers too, so a rate stored as an integer still shows its value.
double asReal(const table::Cell& c) {
  if (const auto* d = std::get_if<double>(&c)) return *d;
  if (const auto* n = std::get_if<int64_t>(&c)) return double(*n);
  return 0;
}
Duration asDuration(const table::Cell& c) {
  if (const auto* t = std::get_if<Duration>(&c)) return *t;
  return Duration(0);
}

// The span is the small text beside the value. hasSpan is passed separately so that the template
// can leave out the element when there is none.
TemplateValue cellView(std::string value, std::string span) {
  TemplateValue cell;
  putValue(cell, "value", TemplateValue(value));
  putValue(cell, "hasSpan", TemplateValue(!span.empty()));
  putValue(cell, "span", TemplateValue(span));
  return cell;
}

// A data-row cell: `reference` is the column's filtered total.
TemplateValue dataCell(table::ColumnType type, const table::Cell& value,
                       const table::Cell& reference) {
  // Counts and bytes add up over rows, so they also show their share of the column's filtered
  // total. The other types show the value alone.
  switch (type) {
    case table::ColumnType::kInt:
      return cellView(cellText(value),
                      fmt::format("({}%)", percentValueInt(asInt(value), asInt(reference))));
    case table::ColumnType::kTime:
      return cellView(duration(asDuration(value)), "");
    case table::ColumnType::kPercent:
      return cellView(twoDecimals(asReal(value)) + "%", "");
    case table::ColumnType::kRate:
      return cellView(twoDecimals(asReal(value)), "");
    case table::ColumnType::kBytes:
      return cellView(bytesText(asInt(value)),
                      fmt::format("({}%)", percentValueInt(asInt(value), asInt(reference))));
    case table::ColumnType::kMoment:
      return cellView(momentText(asInt(value)), "");
  }
  // Reached only by a type value that none of the cases names.
  return cellView(cellText(value), "");
}

// A total-row cell: the filtered total compared with the full one.
TemplateValue totalCell(table::ColumnType type, const table::Cell& value,
                        const table::Cell& reference) {
  // Summable columns state the filtered total's share of the full one. Times, percentages and
  // rates are averages, so they show the average of the unfiltered view and how the filtered one
  // relates to it. A moment has nothing to be compared with.
  switch (type) {
    case table::ColumnType::kInt:
      return cellView(cellText(value), fmt::format("% of Total: {}% ({})",
                                                   percentValueInt(asInt(value), asInt(reference)),
                                                   cellText(reference)));
    case table::ColumnType::kTime:
      return cellView(duration(asDuration(value)),
                      fmt::format("Avg for View: {} ({}%)", duration(asDuration(reference)),
                                  percentValueTime(asDuration(value), asDuration(reference))));
    case table::ColumnType::kPercent:
      return cellView(twoDecimals(asReal(value)) + "%",
                      fmt::format("Avg for View: {}% ({}%)", twoDecimals(asReal(reference)),
                                  percentValuePercent(asReal(value), asReal(reference))));
    case table::ColumnType::kRate:
      return cellView(twoDecimals(asReal(value)),
                      fmt::format("Avg for View: {} ({}%)", twoDecimals(asReal(reference)),
                                  percentValuePercent(asReal(value), asReal(reference))));
    case table::ColumnType::kBytes:
      return cellView(
          bytesText(asInt(value)),
          fmt::format("% of Total: {}% ({})", percentValueInt(asInt(value), asInt(reference)),
                      bytesText(asInt(reference))));
    case table::ColumnType::kMoment:
      return cellView(momentText(asInt(value)), "");
  }
  return cellView("", "");
}

// A row's value in one column: link markup, printed raw, when the column's values are linked;
// plain text, escaped by the engine, otherwise.
TemplateValue titleView(const std::vector<std::string>& values, size_t row, bool linked,
                        const reports::Query& query, bool primary) {
  // A row beyond the end of the value list gets an empty, unlinked title. The same condition picks
  // both the markup flag and the text below; if they disagreed, an unescaped value could be
  // printed raw or a link shown as text.
  const bool inTable = row < values.size();
  const std::string_view value = inTable ? std::string_view(values[row]) : "";
  TemplateValue view;
  putValue(view, "markup", TemplateValue(linked && inTable));
  putValue(
      view, "text",
      TemplateValue(linked && inTable ? ValueLink(query, primary, value) : std::string(value)));
  return view;
}

}  // namespace

namespace {

// Falls back to the first column when the query names none or one that the table lacks. The result
// is not a valid index for a table without columns, so tableChanges checks for that first.
size_t sortedColumn(const table::SerializedTable& table, const reports::Query& query) {
  for (size_t i = 0; i < table.Columns.size(); ++i)
    if (table.Columns[i].Name == query.SortingColumn) return i;
  return 0;
}

// Identifies a row by its values, since the same value can stand at different positions in two
// periods. The zero byte between the parts keeps the pairs "ab", "c" and "a", "bc" apart. A value
// list that is too short counts as an empty value.
std::string rowKey(const table::SerializedTable& t, size_t r) {
  const std::string_view a = r < t.Values1.size() ? t.Values1[r] : std::string_view();
  const std::string_view b = r < t.Values2.size() ? t.Values2[r] : std::string_view();
  std::string key;
  key.reserve(a.size() + b.size() + 1);
  key += a;
  key += '\0';
  key += b;
  return key;
}

TemplateValue changeView(const Change& change) {
  return object(
      {{"text", change.text}, {"direction", change.direction}, {"verdict", change.verdict}});
}

}  // namespace

// Compares the sorted column of two tables, for the total and for the rows of `table`. The
// result's rows run parallel to table.Rows, which tableView relies on. Rows found only in `other`
// do not appear, and a row missing from `other` is compared with 0, so leaving rows out of `other`
// alters the changes shown.
TableChanges tableChanges(const table::SerializedTable& table, const table::SerializedTable& other,
                          const reports::Query& query, std::string_view label) {
  TableChanges out;
  out.label = std::string(label);
  // Without columns there is nothing to compare: the label is set, while heading and rows stay
  // empty.
  if (table.Columns.empty()) return out;
  const size_t column = sortedColumn(table, query);
  const std::string& name = table.Columns[column].Name;
  out.heading = "Change: " + name;
  // The other table may order its columns alike but is looked up by name all the same.
  std::optional<size_t> otherColumn;
  for (size_t i = 0; i < other.Columns.size(); ++i)
    if (other.Columns[i].Name == name) otherColumn = i;
  const bool lower = LowerIsBetter(name);
  // When the other table lacks the column, the total is given as no change from 0 to 0. The rows
  // below are still compared, with a previous value of 0.
  out.total = otherColumn ? ChangeOf(CellNumber(table.Columns[column].Filtered),
                                     CellNumber(other.Columns[*otherColumn].Filtered), lower)
                          : ChangeOf(0, 0);
  std::unordered_map<std::string, size_t> otherRows;
  otherRows.reserve(other.Rows.size());
  // emplace keeps the first row of a repeated key, so a later duplicate does not replace it.
  for (size_t r = 0; r < other.Rows.size(); ++r) otherRows.emplace(rowKey(other, r), r);
  out.rows.reserve(table.Rows.size());
  for (size_t r = 0; r < table.Rows.size(); ++r) {
    const double value = column < table.Rows[r].size() ? CellNumber(table.Rows[r][column]) : 0;
    auto found = otherRows.find(rowKey(table, r));
    double previous = 0;
    if (otherColumn && found != otherRows.end() && *otherColumn < other.Rows[found->second].size())
      previous = CellNumber(other.Rows[found->second][*otherColumn]);
    out.rows.push_back(ChangeOf(value, previous, lower));
  }
  return out;
}

// Offers the comparison periods as links. The empty value stands for no comparison and matches a
// query that has none set; a query with some other value leaves all three choices unmarked.
TemplateValue compareOptionsView(const reports::Query& query, std::string_view baseUrl) {
  TemplateValue list{TemplateValue::type::list};
  const std::pair<std::string_view, const char*> choices[] = {
      {"", "No comparison"},
      {reports::kComparePrevious, "Previous period"},
      {reports::kCompareYear, "A year earlier"},
  };
  for (const auto& [value, name] : choices)
    list.push_back(
        object({{"name", name},
                {"url", std::string(baseUrl) + query.Alter("cmp", std::string(value)).Format()},
                {"current", flag(query.Compare == value)}}));
  return list;
}

// Builds the table's model: headings, totals, then rows. `changes` may be null; if given, it must
// come from tableChanges for this same table, because its rows are matched by index.
TemplateValue tableView(const table::SerializedTable& table, const reports::Query& query,
                        const TableChanges* changes) {
  TemplateValue view;
  view.set("column1", table.Column1);
  view.set("column2", table.Column2);
  view.set("hasColumn2", !table.Column2.empty());

  TemplateValue headers{TemplateValue::type::list};
  for (size_t i = 0; i < table.Columns.size(); ++i) {
    const auto& column = table.Columns[i];
    // With no sorting column in the query, the first one carries the arrow, the same fallback that
    // sortedColumn uses for the change column.
    bool sorted = column.Name == query.SortingColumn || (query.SortingColumn.empty() && i == 0);
    // A click on the sorted column flips its direction; a click on another column starts it
    // descending. Sorted descending now, the link asks for ascending, and sorted ascending, for
    // descending.
    bool ascending = sorted && !query.SortingAsc;
    TemplateValue header;
    header.set("name", column.Name);
    header.set("url", query.Alter("sc", column.Name).Alter("sa", ascending).Format());
    header.set("sorted", sorted);
    header.set("arrow", sorted ? (query.SortingAsc ? "\u2191" : "\u2193") : "");
    headers.push_back(header);
  }
  view.set("headers", headers);
  view.set("hasChange", changes != nullptr);
  if (changes) {
    view.set("changeHeading", changes->heading);
    view.set("changeLabel", changes->label);
    putValue(view, "totalChange", changeView(changes->total));
  }

  TemplateValue totals{TemplateValue::type::list};
  reserveValues(totals, table.Columns.size());
  for (const auto& column : table.Columns)
    appendValue(totals, totalCell(column.Type, column.Filtered, column.Full));
  putValue(view, "totals", std::move(totals));

  TemplateValue rows{TemplateValue::type::list};
  reserveValues(rows, table.Rows.size());
  for (size_t r = 0; r < table.Rows.size(); ++r) {
    TemplateValue row;
    putValue(row, "index",
             TemplateValue(r < table.Indices.size() ? std::to_string(table.Indices[r]) + "." : ""));
    putValue(row, "title1", titleView(table.Values1, r, table.Linked1, query, true));
    putValue(row, "title2", titleView(table.Values2, r, table.Linked2, query, false));
    TemplateValue cells{TemplateValue::type::list};
    reserveValues(cells, table.Columns.size());
    for (size_t c = 0; c < table.Columns.size(); ++c) {
      // Fills in for cells that a short row lacks, so that the row still has as many cells as
      // there are headings.
      const table::Cell empty;
      const table::Cell& value = c < table.Rows[r].size() ? table.Rows[r][c] : empty;
      appendValue(cells, dataCell(table.Columns[c].Type, value, table.Columns[c].Filtered));
    }
    putValue(row, "cells", std::move(cells));
    // The bounds check covers a change list shorter than the table; such a row simply has no
    // change entry.
    if (changes && r < changes->rows.size()) putValue(row, "change", changeView(changes->rows[r]));
    appendValue(rows, std::move(row));
  }
  putValue(view, "rows", std::move(rows));
  view.set("noRows", table.Rows.empty());
  return view;
}

// Builds the controls above a table. Their links keep the rest of the query, such as sorting and
// range, and reset just the parameters that the new choice would make meaningless.
TemplateValue filterBarView(const reports::Query& query, std::string_view baseUrl,
                            const std::vector<reports::Dimension>& primary,
                            const std::vector<reports::Dimension>& secondary, bool hasColumn2,
                            int64_t totalRows) {
  const std::string base(baseUrl);
  TemplateValue view;

  // Choosing another dimension also clears its filter, because the filter text was typed for
  // values of the old dimension. The secondary list does the same with its own pair of parameters.
  TemplateValue primaryList{TemplateValue::type::list};
  for (const auto& d : primary)
    primaryList.push_back(object(
        {{"name", d.Name},
         {"url", base + query.Alter("d1", d.Id).Alter("q", kNone).Alter("s", kNone).Format()},
         {"selected", flag(d.Id == query.Primary)}}));
  view.set("primary", primaryList);
  view.set("primaryDisabled", primary.size() <= 1);

  TemplateValue secondaryList{TemplateValue::type::list};
  for (const auto& d : secondary)
    secondaryList.push_back(object(
        {{"name", d.Name},
         {"url", base + query.Alter("d2", d.Id).Alter("q2", kNone).Alter("s2", kNone).Format()},
         {"selected", flag(!query.Secondary.empty() && d.Id == query.Secondary)}}));
  view.set("secondary", secondaryList);
  view.set("secondaryEmptyUrl",
           base + query.Alter("d2", kNone).Alter("q2", kNone).Alter("s2", kNone).Format());
  view.set("secondaryEmptySelected", query.Secondary.empty());
  view.set("secondaryDisabled", secondary.empty());

  // `s` and `q` are the parameter names of one filter, so both filters share this code. The link
  // clears the two together: a strict flag left behind would have no text to apply to.
  auto filter = [&](bool strict, const std::string& text, const char* s, const char* q) {
    TemplateValue f;
    f.set("strict", strict);
    f.set("text", text);
    f.set("url", base + query.Alter(s, kNone).Alter(q, kNone).Format());
    return f;
  };
  view.set("filter1", filter(query.Strict, query.Query, "s", "q"));
  view.set("hasColumn2", hasColumn2);
  view.set("filter2", filter(query.Strict2, query.Query2, "s2", "q2"));

  TemplateValue rowCounts{TemplateValue::type::list};
  for (int64_t n : {10, 25, 50, 100})
    rowCounts.push_back(object({{"value", std::to_string(n)},
                                {"url", base + query.Alter("rc", n).Format()},
                                {"selected", flag(n == query.RowCount)}}));
  view.set("rowCounts", rowCounts);
  // Row numbers shown to the reader start at 1, while RowStart counts from 0.
  view.set("goTo", std::to_string(query.RowStart + 1));
  view.set("goToUrl", base + query.Alter("rs", kNone).Format());
  // The last page may be short. With RowStart 50, RowCount 25 and 60 rows in all, the label reads
  // "51 - 60 of 60", and the right arrow is off because 75 is not below 60.
  const int64_t last = std::min(totalRows, query.RowStart + query.RowCount);
  view.set("rangeLabel", fmt::format("{} - {} of {}", query.RowStart + 1, last, totalRows));
  view.set("leftUrl", base + query.Alter("rs", query.RowStart - query.RowCount).Format());
  view.set("rightUrl", base + query.Alter("rs", query.RowStart + query.RowCount).Format());
  view.set("arrowsEnabled", !query.Strict);
  // Past either end there is nothing to show: the arrow there leads nowhere.
  view.set("leftEnabled", !query.Strict && query.RowStart > 0);
  view.set("rightEnabled", !query.Strict && query.RowStart + query.RowCount < totalRows);
  return view;
}

// The export keeps filters and sorting but drops the paging parameters, so the link is not tied to
// the page on view. The file name is appended directly, so baseUrl has to be empty or end in a
// slash.
TemplateValue exportLinksView(const reports::Query& query, std::string_view baseUrl) {
  const std::string params = query.Alter("rs", kNone).Alter("rc", kNone).Format();
  TemplateValue view;
  view.set("csv", std::string(baseUrl) + "export.csv" + params);
  view.set("json", std::string(baseUrl) + "export.json" + params);
  return view;
}

// Joins the chart's data, the selected series and the link base into one JSON text. `other` may be
// null for no comparison; if given, its data is added under "compare", and the series' scales are
// widened to hold both periods.
std::string chartConfigJson(const reports::ChartData& chart, const reports::Query& query,
                            std::string_view baseUrl, const reports::ChartData* other,
                            std::string_view otherLabel,
                            std::optional<std::chrono::year_month_day> today) {
  nlohmann::ordered_json config;
  if (!other) {
    config = reports::ChartJson(chart);
  } else {
    // Both lines on one axis: each series takes the larger maximum of the two periods.
    reports::ChartData both = chart;
    // A chart number can hold different numeric types; they are compared as doubles, but the
    // original value is what gets stored.
    auto number = [](const reports::ChartNumber& n) {
      return std::visit([](auto v) { return double(v); }, n);
    };
    for (auto& series : both.Values) {
      for (const auto& theirs : other->Values) {
        // Series are paired by label, not by position. One without a maximum on either side keeps
        // its own scale.
        if (theirs.Label != series.Label || !theirs.Max || !series.Max) continue;
        if (number(*theirs.Max) > number(*series.Max)) {
          // The step moves along with the maximum, since the two make up one scale: 40 by 10
          // against 100 by 25 becomes 100 by 25, not 100 by 10.
          series.Max = theirs.Max;
          series.Step = theirs.Step;
        }
      }
    }
    config = reports::ChartJson(both);
    config["compare"] = {{"label", std::string(otherLabel)},
                         {"data", reports::ChartJson(*other)["data"]}};
  }
  // What each series counts in, for the axes and the tooltips.
  for (auto& series : config["values"])
    series["unit"] = ChartUnit(series["label"].get<std::string>());
  // Marks the position of today's point in the data. The key is absent when no date was given or
  // the chart does not contain that day.
  if (today) {
    for (size_t i = 0; i < chart.Data.size(); ++i)
      if (chart.Data[i].Day == *today) config["today"] = i;
  }
  config["chart1"] = query.Chart1.empty() ? chart.SelectedValue : query.Chart1;
  config["chart2"] = query.Chart2;
  // The chosen series travel in chart1 and chart2, so the link base is formatted without them.
  config["baseUrl"] = std::string(baseUrl) + query.Alter("c1", kNone).Alter("c2", kNone).Format();
  return ScriptSafeJson(config);
}

// Matches the exact label text, so a renamed series silently loses its unit. "% New Users" gets
// its unit through the prefix, while "Bounce Rate" has to be named. An empty unit means a plain
// count.
std::string ChartUnit(std::string_view label) {
  if (label == "Avg. Session Duration" || label == "Avg. Time on Page") return "minutes";
  if (label == "Bounce Rate" || label.starts_with("% ")) return "%";
  return "";
}

// The headings run from "00" to "23"; hours 0, 6, 12 and 18 are the ones not marked minor.
TemplateValue hourHeadings() {
  TemplateValue hours{TemplateValue::type::list};
  // A narrow screen names every sixth hour only; the others are there for screen readers.
  for (int h = 0; h < 24; ++h)
    hours.push_back(object({{"hour", fmt::format("{:02d}", h)}, {"minor", flag(h % 6 != 0)}}));
  return hours;
}

// Counts how often each weekday occurs from `first` to `last`, both included, by arithmetic
// instead of walking the days. The result starts at Monday, the order hourGridView reads it in. A
// range that ends before it begins gives seven zeros.
WeekdayCounts weekdaysBetween(std::chrono::year_month_day first, std::chrono::year_month_day last) {
  WeekdayCounts counts{};
  using std::chrono::sys_days;
  if (sys_days(last) < sys_days(first)) return counts;
  // Ten days from a Wednesday: start is 2, offsets 0 to 2 get (9 - d) / 7 + 1 = 2 and offsets 3 to
  // 6 get 1. So Wednesday to Friday count twice, the other days once, ten in all.
  const int64_t total = (sys_days(last) - sys_days(first)).count() + 1;
  const unsigned start = std::chrono::weekday(sys_days(first)).iso_encoding() - 1;  // Monday 0
  for (int64_t d = 0; d < 7; ++d) {
    // Days first + d, first + d + 7, ... up to the last day.
    const int64_t n = d < total ? (total - 1 - d) / 7 + 1 : 0;
    // The modulo wraps past Sunday: with a start of 2, offset 5 lands on index 0, Monday.
    counts[(start + d) % 7] += n;
  }
  return counts;
}

// Shows sessions per hour as an average per day of that weekday, not as sums, since a range may
// hold five Mondays but four Tuesdays and the sums would favour Monday.
TemplateValue hourGridView(const reports::WeekdayHourGrid& grid, const WeekdayCounts& days) {
  static constexpr const char* kDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                          "Friday", "Saturday", "Sunday"};
  auto average = [&](size_t d, int64_t n) {
    // A weekday that the range does not contain has a count of 0; dividing by at least 1 avoids a
    // division by zero.
    return double(n) / double(std::max<int64_t>(1, days[d]));
  };
  // The busiest average has to be known before any cell is shaded, hence a separate pass over the
  // grid.
  double most = 0;
  for (size_t d = 0; d < grid.size(); ++d)
    for (int64_t n : grid[d]) most = std::max(most, average(d, n));
  TemplateValue rows{TemplateValue::type::list};
  for (size_t d = 0; d < grid.size(); ++d) {
    TemplateValue cells{TemplateValue::type::list};
    for (int64_t n : grid[d]) {
      // Five shades of the busiest hour's share; an hour without sessions has none.
      const double mean = average(d, n);
      // With a busiest average of 8, a mean of 4 gives 2.5, cut to 2, so level 3. The busiest hour
      // itself gives 5, which the minimum holds at 4, so level 5. Testing for zero first also
      // avoids dividing by `most` when the whole grid is empty.
      const int64_t level = n == 0 ? 0 : 1 + std::min<int64_t>(4, int64_t(mean * 5 / most));
      const std::string text = n == 0 ? "0" : fmt::format("{:.1f}", mean);
      cells.push_back(object({{"count", text}, {"level", std::to_string(level)}}));
    }
    rows.push_back(
        object({{"day", kDays[d]}, {"short", std::string(kDays[d], 3)}, {"cells", cells}}));
  }
  return rows;
}

// The entries are in the order of the blocks in summaryView, which pairs them by index. A block
// added, removed or moved there needs the same change here, or figures appear under the wrong
// name.
SummaryComparison compareSummaries(const reports::SummaryTotals& t,
                                   const reports::SummaryTotals& o) {
  // Durations count nanoseconds, so 90000000000 becomes 90. In the list below, the bounce rate is
  // the one entry that passes true, because a fall in it is an improvement.
  auto seconds = [](Duration d) { return double(d.count()) / 1e9; };
  return {{
      {std::to_string(o.TotalUsers), ChangeOf(double(t.TotalUsers), double(o.TotalUsers))},
      {std::to_string(o.NewUsers), ChangeOf(double(t.NewUsers), double(o.NewUsers))},
      {twoDecimals(o.NewUsersRate) + "%", ChangeOf(t.NewUsersRate, o.NewUsersRate)},
      {std::to_string(o.ReturningUsers),
       ChangeOf(double(t.ReturningUsers), double(o.ReturningUsers))},
      {twoDecimals(o.ReturningUsersRate) + "%",
       ChangeOf(t.ReturningUsersRate, o.ReturningUsersRate)},
      {std::to_string(o.Sessions), ChangeOf(double(t.Sessions), double(o.Sessions))},
      {twoDecimals(o.SessionsPerUser), ChangeOf(t.SessionsPerUser, o.SessionsPerUser)},
      {std::to_string(o.Pageviews), ChangeOf(double(t.Pageviews), double(o.Pageviews))},
      {twoDecimals(o.PagesPerSession), ChangeOf(t.PagesPerSession, o.PagesPerSession)},
      {duration(o.AvgSessionDuration),
       ChangeOf(seconds(t.AvgSessionDuration), seconds(o.AvgSessionDuration))},
      {twoDecimals(o.BounceRate) + "%", ChangeOf(t.BounceRate, o.BounceRate, true)},
  }};
}

// Builds the summary: one block per figure, the hour grid and the pie chart. `other` may be null,
// in which case the blocks carry no "compare" member. `days` must cover the same range as `t`, as
// the grid's averages are divided by it.
TemplateValue summaryView(const reports::SummaryTotals& t, const reports::Query& query,
                          std::string_view baseUrl, const WeekdayCounts& days,
                          const reports::SummaryTotals* other) {
  const std::pair<const char*, std::string> blocks[] = {
      {"Users", std::to_string(t.TotalUsers)},
      {"New Users", std::to_string(t.NewUsers)},
      {"% New Users", twoDecimals(t.NewUsersRate) + "%"},
      {"Returning Users", std::to_string(t.ReturningUsers)},
      {"% Returning Users", twoDecimals(t.ReturningUsersRate) + "%"},
      {"Sessions", std::to_string(t.Sessions)},
      {"Sessions / User", twoDecimals(t.SessionsPerUser)},
      {"Pageviews", std::to_string(t.Pageviews)},
      {"Pages / Session", twoDecimals(t.PagesPerSession)},
      {"Avg. Session Duration", duration(t.AvgSessionDuration)},
      {"Bounce Rate", twoDecimals(t.BounceRate) + "%"},
  };
  std::optional<SummaryComparison> compared;
  if (other) compared = compareSummaries(t, *other);
  TemplateValue list{TemplateValue::type::list};
  for (size_t i = 0; i < std::size(blocks); ++i) {
    const auto& [name, value] = blocks[i];
    // The block's link selects its figure for the chart by name, so the name serves as both
    // caption and parameter value.
    TemplateValue block =
        object({{"name", name},
                {"value", value},
                {"url", std::string(baseUrl) + query.Alter("c1", std::string(name)).Format()}});
    if (compared)
      block.set("compare", object({{"other", (*compared)[i].other},
                                   {"text", (*compared)[i].change.text},
                                   {"direction", (*compared)[i].change.direction},
                                   {"verdict", (*compared)[i].change.verdict}}));
    list.push_back(block);
  }
  TemplateValue view;
  view.set("blocks", list);
  view.set("hours", hourHeadings());
  view.set("hourGrid", hourGridView(t.SessionsByHour, days));

  // In these brace lists, a list made up entirely of pairs that begin with a string becomes an
  // object, and other lists become arrays. The additional brace around the dataset is therefore
  // what makes "datasets" an array of one object. Labels, data and colours are matched by
  // position.
  nlohmann::ordered_json pie = {
      {"type", "pie"},
      {"data",
       {{"labels", {"New Users", "Returning Users"}},
        {"datasets",
         {{{"label", "Users"},
           {"data", {t.NewUsers, t.ReturningUsers}},
           {"backgroundColor", {"#418BC3", "#6DB242"}}}}}}},
      {"options",
       {{"responsive", false},
        {"animation", false},
        {"plugins",
         {{"legend", {{"position", "top"}, {"labels", {{"boxWidth", 14}, {"boxHeight", 14}}}}}}}}},
  };
  view.set("pieConfig", ScriptSafeJson(pie));
  return view;
}

}  // namespace hitloom::web
