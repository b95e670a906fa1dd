#pragma once

// The view model of a report page: everything the templates print, computed here so that the
// templates stay logic-less. Values from logs and URLs stay plain text (the template engine
// escapes them); only the reports' escaped link markup and script-safe JSON are printed raw.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "reports/query.h"
#include "reports/report.h"
#include "table/table.h"
#include "web/funcs.h"
#include "web/property_and_time_range.h"

namespace hitloom::web {

// JSON that can stand inside a <script> element: "<", ">", "&", U+2028 and U+2029 are written as
// \u escapes, and invalid UTF-8 is replaced, so no text can close the element or break the
// script.
std::string ScriptSafeJson(const nlohmann::ordered_json& value);

// One entry of the sidebar menu; group headings are entries of their own.
TemplateValue menuView(const std::vector<reports::ReportInfo>& registry, std::string_view currentId,
                       const propertyAndTimeRange& range);

// The options of a selector: "name", "url", "current".
TemplateValue optionsView(const std::vector<SelectOption>& options);

// The report table: header links for sorting, the total row and the data rows with their cells
// formatted by column type.
TemplateValue tableView(const table::SerializedTable& table, const reports::Query& query);

// The dimension selects, the two filters and the pager.
TemplateValue filterBarView(const reports::Query& query, std::string_view baseUrl,
                            const std::vector<reports::Dimension>& primary,
                            const std::vector<reports::Dimension>& secondary, bool hasColumn2,
                            int64_t totalRows);

// The inline chart configuration: days, series, the selected labels and the address the series
// selects build on.
std::string chartConfigJson(const reports::ChartData& chart, const reports::Query& query,
                            std::string_view baseUrl);

// The eleven overview blocks and the pie configuration.
TemplateValue summaryView(const reports::SummaryTotals& totals, const reports::Query& query,
                          std::string_view baseUrl);

// A table cell as text: counts in decimal, durations as hours:minutes:seconds, reals as round2.
std::string cellText(const table::Cell& cell);

}  // namespace hitloom::web
