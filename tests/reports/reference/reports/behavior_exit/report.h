#pragma once

#include "reference/reports/report.h"

// Exit Pages: sessions by the page they ended on.
namespace hitloom::reference::reports::behavior_exit {

// The registry entry.
ReportInfo Info();

}  // namespace hitloom::reference::reports::behavior_exit
