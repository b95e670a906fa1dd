#pragma once

#include "reference/reports/report.h"

// The Browser & OS report: sessions by browser, operating system and device.
namespace hitloom::reference::reports::audience_browser_os {

// The registry entry.
ReportInfo Info();

}  // namespace hitloom::reference::reports::audience_browser_os
