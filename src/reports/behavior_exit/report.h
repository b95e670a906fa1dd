#pragma once

#include "reports/report.h"

// Exit Pages: sessions by the page they ended on.
namespace hitloom::reports::behavior_exit {

// The registry entry.
ReportInfo Info();

}  // namespace hitloom::reports::behavior_exit
