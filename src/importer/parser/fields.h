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
// "." or ","), spaces, and a signed four-digit offset. Days beyond the month's end, hours above
// 23, minutes or seconds above 59, trailing text and instants a TimePoint cannot hold give nullopt.
std::optional<LogTime> ParseLogTime(std::string_view text);

// A base-10 integer with an optional sign, or nullopt (any other character, overflow, empty).
std::optional<int64_t> ParseDecimal(std::string_view text);

}  // namespace hitloom::importer::parser
