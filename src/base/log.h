#pragma once

#include <string_view>

namespace hitloom::log {

// Installs the process-wide logger used through spdlog's free functions (spdlog::info, ...). It
// writes one line per entry to standard error: on a terminal "INFO message" with the level tag
// coloured, otherwise "level=info msg=message". The level is info, or debug when `verbose`.
// Called once by the entry before any other thread starts.
void Setup(bool verbose);

// Logs `message` at the most severe level ("FATA" / "level=fatal") and ends the process with
// status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace hitloom::log
