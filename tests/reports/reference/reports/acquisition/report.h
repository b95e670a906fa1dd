#pragma once

#include <vector>

#include "reference/reports/report.h"

// The traffic-source reports: Channels, Source / Medium, Referrals and Campaigns.
namespace hitloom::reference::reports::acquisition {

// The four registry entries, in menu order.
std::vector<ReportInfo> Info();

}  // namespace hitloom::reference::reports::acquisition
