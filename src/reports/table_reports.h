#pragma once

#include <vector>

#include "reports/report.h"

namespace hitloom::reports {

// The registry entries of the reports with a table, in menu order.
std::vector<ReportInfo> TableReports();

}  // namespace hitloom::reports
