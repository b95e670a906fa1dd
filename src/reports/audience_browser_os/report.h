#pragma once

#include "reports/report.h"

// The Browser & OS report: sessions by browser, operating system and device.
namespace hitloom::reports::audience_browser_os {

// The registry entry.
ReportInfo Info();

}  // namespace hitloom::reports::audience_browser_os
