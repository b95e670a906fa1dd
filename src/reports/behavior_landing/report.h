#pragma once

#include "reports/report.h"

// Landing Pages: sessions by the page they started on.
namespace hitloom::reports::behavior_landing {

// The registry entry.
ReportInfo Info();

}  // namespace hitloom::reports::behavior_landing
