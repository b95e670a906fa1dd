#pragma once

#include "reference/reports/report.h"

// The Device Types report: sessions by device type, always its first column.
namespace hitloom::reference::reports::audience_device_type {

// The registry entry.
ReportInfo Info();

}  // namespace hitloom::reference::reports::audience_device_type
