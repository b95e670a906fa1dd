/*
 * Describes the Location report as a session report configuration, which sessionReportInfo turns
 * into the registry entry.
 */
#include "reference/reports/audience_location/report.h"

#include "reference/reports/session_metrics.h"

namespace hitloom::reference::reports::audience_location {
namespace {

const std::vector<std::string> dimensionIds = {
    "country",       "country-code",    "region",      "city",        "channel",
    "source-medium", "source",          "medium",      "campaign",    "source-path",
    "referrer",      "landing-page",    "user-type",   "os",          "os-version",
    "browser",       "browser-version", "device-type", "device-arch", "device-bits"};

const SessionReportConfig& config() {
  // Built on the first call and kept from then on. It copies dimensionIds, so calling it from
  // another file's static initialiser could find that list not yet filled.
  static const SessionReportConfig c = [] {
    SessionReportConfig config;
    config.info = ReportInfo{"Location", "Audience", "location", {}};
    config.defaultPrimary = "country";
    config.fixedPrimary = false;
    config.primaryIds = dimensionIds;
    // Both columns offer the same ids.
    config.secondaryIds = dimensionIds;
    config.templateFile = "templates/reports/location.html";
    return config;
  }();
  return c;
}

}  // namespace

ReportInfo Info() { return sessionReportInfo(config()); }

}  // namespace hitloom::reference::reports::audience_location
