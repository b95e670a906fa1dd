#pragma once

#include "reference/reports/report.h"

// The Location report: sessions by country, region and city.
namespace hitloom::reference::reports::audience_location {

// The registry entry.
ReportInfo Info();

}  // namespace hitloom::reference::reports::audience_location
