#pragma once

#include <vector>

#include "reports/report.h"

namespace hitloom::reports {

// The registry entries of the reports over the counts of every request, in menu order: the
// traffic overview, crawlers, errors, files.
std::vector<ReportInfo> TrafficReports();

}  // namespace hitloom::reports
