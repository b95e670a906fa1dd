#pragma once

#include "reference/reports/report.h"

// The New vs Returning report: sessions of new and of returning users.
namespace hitloom::reference::reports::audience_nvr {

// The registry entry.
ReportInfo Info();

}  // namespace hitloom::reference::reports::audience_nvr
