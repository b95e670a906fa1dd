#pragma once

#include "reference/reports/report.h"

// All Pages: every page view by page (or by any dimension read at the page view).
namespace hitloom::reference::reports::behavior_pages {

// The registry entry.
ReportInfo Info();

}  // namespace hitloom::reference::reports::behavior_pages
