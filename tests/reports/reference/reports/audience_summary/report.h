#pragma once

#include "reference/reports/report.h"

// The audience overview: daily chart of twelve audience metrics and eleven totals, no table.
namespace hitloom::reference::reports::audience_summary {

// The registry entry.
ReportInfo Info();

}  // namespace hitloom::reference::reports::audience_summary
