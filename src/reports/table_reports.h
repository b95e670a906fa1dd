#pragma once

#include <vector>

#include "reports/report.h"

namespace hitloom::reports {

// The registry entries of the eleven reports with a table, in menu order: Location, New vs
// Returning, Browser & OS, Device Types, Channels, Source / Medium, Referrals, Campaigns, All
// Pages, Landing Pages, Exit Pages.
std::vector<ReportInfo> TableReports();

}  // namespace hitloom::reports
