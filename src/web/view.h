#pragma once

// The view model of a report page: everything the templates print, computed here so that the
// templates stay logic-less. Values from logs and URLs stay plain text (the template engine
// escapes them); only the value links made here (ValueLink) and script-safe JSON are printed raw.

#include <array>
#include <chrono>
#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reports/query.h"
#include "reports/report.h"
#include "table/table.h"
#include "web/compare.h"
#include "web/figures.h"
#include "web/property_and_time_range.h"

namespace hitloom::web {

// A value of the page's view model.
using TemplateValue = kainjow::mustache::data;

// The template library's set and push_back copy the value they are given, with every list and
// object inside it, so a table of a thousand rows was copied whole at every level it was put
// into. These move the value in instead.
void putValue(TemplateValue& object, const std::string& key, TemplateValue&& value);
void appendValue(TemplateValue& list, TemplateValue&& item);
// Room in `list` for `count` items. A list growing past its room copies every item it has (the
// library's values cannot be moved without a possible throw), each with all its lists and
// objects: appending a thousand rows copied the rows built so far ten times over.
void reserveValues(TemplateValue& list, size_t count);

// JSON that can stand inside a <script> element: "<", ">", "&", U+2028 and U+2029 are written as
// \u escapes, and invalid UTF-8 is replaced, so no text can close the element or break the
// script.
std::string ScriptSafeJson(const nlohmann::ordered_json& value);

// &, <, >, " and ' replaced by character references (the template engine writes &quot; and
// &apos;, which the pages' link markup has never used).
std::string EscapeHTML(std::string_view text);

// What the pages' templates write for a value: the template engine's character references
// (&amp; &lt; &gt; &quot; &apos;), with bytes of no UTF-8 as U+FFFD and control characters other
// than tab and line ends as their pictures (ShowableText), so that no text stored before imports
// cleaned them reaches a page raw.
std::string EscapePageText(const std::string& text);

// The link of a table value: <a href="?..." title="value">value</a>, all three escaped, leading
// to `query` narrowed to exactly `value` in the first (`primary`) or second column. The page
// prints it as it stands.
std::string ValueLink(const reports::Query& query, bool primary, std::string_view value);

// One entry of the sidebar menu; group headings are entries of their own.
// `base` goes before every address.
TemplateValue menuView(const std::vector<reports::ReportInfo>& registry, std::string_view currentId,
                       const propertyAndTimeRange& range, std::string_view base = "");

// The options of a selector: "name", "url", "current".
TemplateValue optionsView(const std::vector<SelectOption>& options);

// The change column of a table compared with another period: the sorted column's figure (the
// first column's when the view names none of them) against the same row of the other period.
struct TableChanges {
  std::string heading;       // "Change: Pageviews"
  std::string label;         // the other period's label
  Change total;              // filtered totals
  std::vector<Change> rows;  // one per row of `table`; "n/a" for a row the other period lacks
};
// `other` is the other period's table of the same view with every row.
TableChanges tableChanges(const table::SerializedTable& table, const table::SerializedTable& other,
                          const reports::Query& query, std::string_view label);

// The report table: header links for sorting, the total row and the data rows with their cells
// formatted by column type and their values linked where the table says so; with `changes`, a
// last column of changes.
TemplateValue tableView(const table::SerializedTable& table, const reports::Query& query,
                        const TableChanges* changes = nullptr);

// The choices of the comparison control: none, previous period, a year earlier; each "name",
// "url", "current".
TemplateValue compareOptionsView(const reports::Query& query, std::string_view baseUrl);

// The dimension selects, the two filters and the pager.
TemplateValue filterBarView(const reports::Query& query, std::string_view baseUrl,
                            const std::vector<reports::Dimension>& primary,
                            const std::vector<reports::Dimension>& secondary, bool hasColumn2,
                            int64_t totalRows);

// The addresses of the view as files ("csv", "json"): every row, same filters, sort and
// dimensions; paging is left out.
TemplateValue exportLinksView(const reports::Query& query, std::string_view baseUrl);

// The inline chart configuration: days, series, the selected labels and the address the series
// selects build on.
// With `other`, "compare" holds the other period's days in the same form as "data" (day i
// beside day i) under its "label", and every series' maximum is the larger of the two periods'.
// With `today`, "today" is the index of that day in "data" (when the chart has it): the script
// draws it as a day still under way and leaves the days after it out.
std::string chartConfigJson(const reports::ChartData& chart, const reports::Query& query,
                            std::string_view baseUrl, const reports::ChartData* other = nullptr,
                            std::string_view otherLabel = "",
                            std::optional<std::chrono::year_month_day> today = std::nullopt);

// The other period's value of each of the eleven overview figures, in block order, as the block
// shows it, and the change to this period's.
struct ComparedFigure {
  std::string other;
  Change change;
};
using SummaryComparison = std::array<ComparedFigure, 11>;
SummaryComparison compareSummaries(const reports::SummaryTotals& totals,
                                   const reports::SummaryTotals& other);

// The unit of a chart series by its label: "minutes" for the average durations (the chart
// holds them in minutes), "%" for rates and shares, "" for counts and ratios.
std::string ChartUnit(std::string_view label);

// How many of each weekday, Monday first, a range holds.
using WeekdayCounts = std::array<int64_t, 7>;
WeekdayCounts weekdaysBetween(std::chrono::year_month_day first, std::chrono::year_month_day last);

// The rows of the weekday-by-hour grid, Monday first: "day", "short" ("Mon"), and "cells" of
// "count" (the average number of sessions in that hour over the range's days of that weekday,
// so that a weekday that occurs five times in a range does not look busier than one that occurs
// four times) and "level" (0 for none, 1 to 5 by the share of the busiest hour); and the 24
// column headings ("hour": "00" to "23", "minor" for those a narrow screen leaves unnamed).
TemplateValue hourGridView(const reports::WeekdayHourGrid& grid, const WeekdayCounts& days);
TemplateValue hourHeadings();

// The eleven overview blocks and the pie configuration; with `other`, each block also shows
// the other period's value and the change.
// `days` are the weekdays of the range up to today, which the grid averages over.
TemplateValue summaryView(const reports::SummaryTotals& totals, const reports::Query& query,
                          std::string_view baseUrl, const WeekdayCounts& days,
                          const reports::SummaryTotals* other = nullptr);

// A table cell as text: counts in decimal, durations as hours:minutes:seconds, reals with two
// decimals (twoDecimals).
std::string cellText(const table::Cell& cell);

}  // namespace hitloom::web
