#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hitloom {

// Every time the program stores or passes between packages is an instant in UTC with nanosecond
// resolution; calendar days in the local zone are computed where they are needed.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// The stored text form: "2023-10-10 19:37:53+00:00", with ".5" style fractions (trailing zeros
// dropped) only when the fraction is not zero. Texts of this form sort like the times they hold.
std::string FormatStoredTime(TimePoint t);

// Reads a stored time back. Accepts the stored form, 'T' instead of the space, either without the
// offset, precision down to minutes or a date alone, and a trailing 'Z'. Anything else is nullopt.
std::optional<TimePoint> ParseStoredTime(std::string_view text);

// The default text form of a time in messages: "2006-01-02 15:04:05.999999999 -0700 MST", with the
// fraction only when it is not zero. `t` is shown in UTC ("+0000 UTC").
std::string FormatTimeUTC(TimePoint t);

// The same form in the process's local time zone (the zone's abbreviation as the C library names it).
std::string FormatTimeLocal(TimePoint t);

}  // namespace hitloom
