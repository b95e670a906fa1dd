/*
 * Describes the New vs Returning report as a session report configuration, which sessionReportInfo
 * turns into the registry entry.
 */
#include "reference/reports/audience_nvr/report.h"

#include "reference/reports/session_metrics.h"

namespace hitloom::reference::reports::audience_nvr {
namespace {

const std::vector<std::string> dimensionIds = {
    "user-type",   "country",         "country-code", "region",      "city",
    "channel",     "source-medium",   "source",       "medium",      "campaign",
    "source-path", "referrer",        "landing-page", "os",          "os-version",
    "browser",     "browser-version", "device-type",  "device-arch", "device-bits"};

const SessionReportConfig& config() {
  // Built on the first call from dimensionIds, which is filled during static initialisation;
  // another file's initialiser must therefore not call this.
  static const SessionReportConfig c = [] {
    SessionReportConfig config;
    config.info = ReportInfo{"New vs Returning", "Audience", "new-vs-returning", {}};
    // Also the first id of the list, which is otherwise in the Location report's order.
    config.defaultPrimary = "user-type";
    config.fixedPrimary = false;
    config.primaryIds = dimensionIds;
    config.secondaryIds = dimensionIds;
    config.templateFile = "templates/reports/new-vs-returning.html";
    return config;
  }();
  return c;
}

}  // namespace

ReportInfo Info() { return sessionReportInfo(config()); }

}  // namespace hitloom::reference::reports::audience_nvr
