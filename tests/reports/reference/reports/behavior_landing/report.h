#pragma once

#include "reference/reports/report.h"

// Landing Pages: sessions by the page they started on.
namespace hitloom::reference::reports::behavior_landing {

// The registry entry.
ReportInfo Info();

}  // namespace hitloom::reference::reports::behavior_landing
