/*
 * Sets up the browser and operating system report: one fixed configuration, built on first use and
 * passed to sessionReportInfo to make the registry entry.
 */
#include "reference/reports/audience_browser_os/report.h"

#include "reference/reports/session_metrics.h"

namespace hitloom::reference::reports::audience_browser_os {
namespace {

// These must match ids in the catalogue of dimensions.cpp exactly; "page" and "exit-page" are the
// two left out.
const std::vector<std::string> dimensionIds = {
    "browser",     "os",          "browser-version", "os-version",   "device-type",
    "device-arch", "device-bits", "country",         "country-code", "region",
    "city",        "channel",     "source-medium",   "source",       "medium",
    "campaign",    "source-path", "referrer",        "landing-page", "user-type"};

// The first call copies dimensionIds, so it must come after this file's globals are initialised.
const SessionReportConfig& config() {
  static const SessionReportConfig c = [] {
    SessionReportConfig config;
    config.info = ReportInfo{"Browser & OS", "Audience", "browser-os", {}};
    config.defaultPrimary = "browser";
    config.fixedPrimary = false;
    config.primaryIds = dimensionIds;
    config.secondaryIds = dimensionIds;
    config.templateFile = "templates/reports/browser-os.html";
    return config;
  }();
  return c;
}

}  // namespace

ReportInfo Info() { return sessionReportInfo(config()); }

}  // namespace hitloom::reference::reports::audience_browser_os
