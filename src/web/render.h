#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "database/records.h"
#include "reports/query.h"
#include "reports/report.h"
#include "web/decorator/decorator.h"
#include "web/files.h"
#include "web/property_and_time_range.h"

namespace hitloom::web {

// What a page shows of its report: the report's data and, for a report with a table, the choices
// of its two columns.
struct PreparedReport {
  reports::ReportData data;
  std::vector<reports::Dimension> primary;
  std::vector<reports::Dimension> secondary;
};

// The same view of the period a page compares with.
struct ComparedReport {
  std::string label;         // "Previous period", ...
  reports::ReportData data;  // its table, when it has one, holds every row
};

// Prepares `report` for its page. Fails only with an internal inconsistency of the report code,
// its message unchanged, which the caller answers as a server error.
Result<PreparedReport> PrepareReport(reports::Report& report);

// An error answer shown as a small page of the site.
struct ErrorView {
  int status = 500;
  std::string message;   // the answer's own text: the page's heading
  std::string hint;      // what to do about it; may be empty
  int retrySeconds = 0;  // above 0: the page loads itself again after so many seconds
  std::string backUrl;   // the way back into the reports
};

// Turns a prepared report into its HTML page: the report's data, the data every page shares
// (menu, selectors, version, generation time) and the templates of the file tree, read anew for
// every page so that edits show at once under --dev.
//
// Holds references to the registry and the asset registry, which must outlive it. Render may run
// on many threads at once.
class Renderer {
 public:
  Renderer(std::shared_ptr<const FileTree> files, const std::vector<reports::ReportInfo>& registry,
           const decorator::Decorator& decorator, std::string version,
           PropertyNamer propertyName = StoredPropertyName, std::string basePath = "");

  // The whole page of `report`, prepared as `prepared`, over `range` with the view state `query`.
  // `properties` fills the property selector; `start` is when the request began (the footer's
  // generation time). With `compared`, the page shows the other period beside its own figures.
  // With `importCommand`, the property holds no data yet: the page says so and shows the command
  // in place of the report. Fails with "Unable to prepare template in `Render()`" before the
  // cause, or with the template engine's error.
  Result<std::string> Render(const propertyAndTimeRange& range, const reports::Report& report,
                             const PreparedReport& prepared,
                             std::chrono::steady_clock::time_point start,
                             const reports::Query& query,
                             const std::vector<database::Property>& properties,
                             const ComparedReport* compared = nullptr,
                             std::string_view importCommand = "") const;

  // The page of an error answer, from the template "templates/error.html".
  Result<std::string> RenderError(const ErrorView& error) const;

 private:
  std::shared_ptr<const FileTree> files_;
  const std::vector<reports::ReportInfo>& registry_;
  const decorator::Decorator& decorator_;
  std::string version_;
  PropertyNamer propertyName_;
  std::string base_;  // put before every address the pages write
};

}  // namespace hitloom::web
