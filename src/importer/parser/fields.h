#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/time.h"

namespace hitloom::importer::parser {

struct LogTime {
  TimePoint instant;
  std::chrono::seconds offset;  // east of UTC
};

// Reads "02/Jan/2006:15:04:05 -0700": two-digit day, month abbreviation (any letter case), year,
// one- or two-digit hour, two-digit minutes and seconds (optionally followed by a fraction after
// "." or ","), spaces, and a signed four-digit offset of at most 18 hours. Days beyond the month's
// end, hours above 23, minutes or seconds above 59, trailing text and instants a TimePoint cannot
// hold give nullopt.
std::optional<LogTime> ParseLogTime(std::string_view text);

// Reads an ISO 8601 time: "2006-01-02T15:04:05", a "." fraction (any number of digits), then
// "Z", "+07:00" or "+0700" (no zone means UTC; at most 18 hours). A space may stand for the "T".
std::optional<LogTime> ParseIsoTime(std::string_view text);

// Reads a W3C date ("2006-01-02") and time ("15:04:05", optional fraction) as UTC.
std::optional<LogTime> ParseDateAndTime(std::string_view date, std::string_view time);

// Reads a count of `unit`s since 1970-01-01 UTC, "1646861401.5241024" (the fraction is exact to
// the nanosecond), where `unit` is 1 for seconds, 1000 for milliseconds or 1000000 for
// microseconds.
std::optional<LogTime> ParseEpoch(std::string_view text, int64_t unit);

// A base-10 integer with an optional sign, or nullopt (any other character, overflow, empty).
std::optional<int64_t> ParseDecimal(std::string_view text);

}  // namespace hitloom::importer::parser
