#pragma once

#include <cstdint>
#include <string>

#include "base/time.h"

// How the pages print figures; every one a pure function of its arguments.
namespace hitloom::web {

// "%d.%02d" of |v| rounded to hundredths (halves up), "-" in front when v < 0: 0.125 -> "0.13",
// -0.001 -> "-0.00".
std::string twoDecimals(double v);

// "999 ns", "1 µs", "2500 ms": nanoseconds below 1000 ns, whole microseconds below 1000 µs,
// otherwise whole milliseconds.
std::string shortDuration(Duration d);

// "%02d:%02d:%02d" of hours, minutes and seconds after rounding to the nearest second (halves away
// from zero); hours are not limited to two digits ("100:00:00").
std::string duration(Duration d);

// Bytes as the log analysers print them, in binary units with two decimals from 1 KiB on:
// 512 -> "512 B", 1536 -> "1.50 KiB", 3 << 30 -> "3.00 GiB"; TiB is the largest unit.
std::string bytesText(int64_t bytes);

// A point in time (seconds since the epoch) in UTC to the minute: "2024-06-09 14:05 UTC"; "-" for
// 0, which stands for never.
std::string momentText(int64_t seconds);

// Share of `total` in percent; a total below 1 counts as 1: (25, 200) -> "12.50", (5, 0) ->
// "500.00".
std::string percentValueInt(int64_t value, int64_t total);

// Relative difference from `total` in percent: (90 s, 60 s) -> "50.00"; "0.00" when `total` is
// below one millisecond.
std::string percentValueTime(Duration value, Duration total);

// Relative difference from `total` in percent; "0.00" only for a zero total (any positive average,
// however small, is compared).
std::string percentValuePercent(double value, double total);

}  // namespace hitloom::web
