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

// Turns a constructed report into its HTML page: the report's data, the data every page shares
// (menu, selectors, version, generation time) and the templates of the file tree, read anew for
// every page so that edits show at once under --dev.
//
// Holds references to the registry and the asset registry, which must outlive it. Render may run
// on many threads at once.
class Renderer {
 public:
  Renderer(std::shared_ptr<const FileTree> files, const std::vector<reports::ReportInfo>& registry,
           const decorator::Decorator& decorator, std::string version, bool fake);

  // The whole page of `report` over `range` with the view state `query`. `properties` fills the
  // property selector; `start` is when the request began (the footer's generation time). Fails
  // with "Unable to prepare data in `Render()`" or "Unable to prepare template in `Render()`"
  // before the cause, or with the template engine's error.
  Result<std::string> Render(const propertyAndTimeRange& range, reports::Report& report,
                             std::chrono::steady_clock::time_point start,
                             const reports::Query& query,
                             const std::vector<database::Property>& properties) const;

 private:
  std::shared_ptr<const FileTree> files_;
  const std::vector<reports::ReportInfo>& registry_;
  const decorator::Decorator& decorator_;
  std::string version_;
  bool fake_;
};

}  // namespace hitloom::web
