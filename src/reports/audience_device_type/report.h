#pragma once

#include "reports/report.h"

// The Device Types report: sessions by device type, always its first column.
namespace hitloom::reports::audience_device_type {

// The registry entry.
ReportInfo Info();

}  // namespace hitloom::reports::audience_device_type
