#pragma once

#include "reports/report.h"

// The New vs Returning report: sessions of new and of returning users.
namespace hitloom::reports::audience_nvr {

// The registry entry.
ReportInfo Info();

}  // namespace hitloom::reports::audience_nvr
