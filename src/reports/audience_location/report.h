#pragma once

#include "reports/report.h"

// The Location report: sessions by country, region and city.
namespace hitloom::reports::audience_location {

// The registry entry.
ReportInfo Info();

}  // namespace hitloom::reports::audience_location
