/*
 * Gathers the entries of the report families into one ordered list, built on first use, and finds
 * a report in it by its id.
 */
#include "reference/reports/acquisition/report.h"
#include "reference/reports/audience_browser_os/report.h"
#include "reference/reports/audience_device_type/report.h"
#include "reference/reports/audience_location/report.h"
#include "reference/reports/audience_nvr/report.h"
#include "reference/reports/audience_summary/report.h"
#include "reference/reports/behavior_exit/report.h"
#include "reference/reports/behavior_landing/report.h"
#include "reference/reports/behavior_pages/report.h"
#include "reference/reports/report.h"

namespace hitloom::reference::reports {

const std::vector<ReportInfo>& Registry() {
  static const std::vector<ReportInfo> registry = [] {
    std::vector<ReportInfo> out = {audience_summary::Info(), audience_location::Info(),
                                   audience_nvr::Info(), audience_browser_os::Info(),
                                   audience_device_type::Info()};
    // This family returns several entries at once; they are moved out of the temporary list, which
    // lives until the loop ends.
    for (ReportInfo& info : acquisition::Info()) out.push_back(std::move(info));
    out.push_back(behavior_pages::Info());
    out.push_back(behavior_landing::Info());
    out.push_back(behavior_exit::Info());
    return out;
  }();
  return registry;
}

// The id must match exactly, case included; an unknown one gives null. The pointer leads into the
// registry, which is never changed once built, so it stays valid.
const ReportInfo* FindReport(std::string_view id) {
  for (const ReportInfo& info : Registry()) {
    if (info.Id == id) return &info;
  }
  return nullptr;
}

}  // namespace hitloom::reference::reports
