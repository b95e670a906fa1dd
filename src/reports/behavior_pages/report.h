#pragma once

#include "reports/report.h"

// All Pages: every page view by page (or by any dimension read at the page view).
namespace hitloom::reports::behavior_pages {

// The registry entry.
ReportInfo Info();

}  // namespace hitloom::reports::behavior_pages
