/*
 * Describes the device type report through a configuration that is built once and turned into a
 * registry entry by sessionReportInfo.
 */
#include "reference/reports/audience_device_type/report.h"

#include "reference/reports/session_metrics.h"

namespace hitloom::reference::reports::audience_device_type {
namespace {

// DimensionParam matches ids by exact text, and a misspelt one would get KeyNone and an empty
// name.
const std::vector<std::string> secondaryIds = {
    "browser",     "os",          "browser-version", "os-version",   "device-type",
    "device-arch", "device-bits", "country",         "country-code", "region",
    "city",        "channel",     "source-medium",   "source",       "medium",
    "campaign",    "source-path", "referrer",        "landing-page", "user-type"};

// The static is initialised once even if first calls run concurrently, and later calls return the
// same object.
const SessionReportConfig& config() {
  static const SessionReportConfig c = [] {
    SessionReportConfig config;
    config.info = ReportInfo{"Device Types", "Audience", "device-types", {}};
    config.defaultPrimary = "device-type";
    config.fixedPrimary = true;
    config.primaryIds = {"device-type"};
    config.secondaryIds = secondaryIds;
    config.templateFile = "templates/reports/device-type.html";
    return config;
  }();
  return c;
}

}  // namespace

ReportInfo Info() { return sessionReportInfo(config()); }

}  // namespace hitloom::reference::reports::audience_device_type
