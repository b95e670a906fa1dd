#pragma once

// Comparing a report page with another period: which days the other period covers, and the
// change of a figure from that period to the page's own.

#include <optional>
#include <string>
#include <string_view>

#include "table/table.h"
#include "web/property_and_time_range.h"

namespace hitloom::web {

// The range a page compares with when its "cmp" parameter is `cmp`: as many days just before
// the range (kComparePrevious), or the same calendar days a year earlier (kCompareYear, 29
// February becoming 28 February). The days are calendar days of the range's own zone, so a
// night on which clocks change still counts as one day. Nullopt for any other `cmp` and for an
// empty range. The other range is an explicit range of the same zone: a build cache key of its
// own.
std::optional<propertyAndTimeRange> ComparedRange(const propertyAndTimeRange& range,
                                                  std::string_view cmp);

// The legend and heading of the other period: "Previous period", "Same days a year earlier".
std::string CompareLabel(std::string_view cmp);

// A figure's change from the other period's value to this period's.
struct Change {
  std::string text;       // "+12.50%", "-3.00%", "0.00%", or "n/a" when the other value is 0
  std::string direction;  // "up", "down", "same" or "none" (n/a)
  std::string verdict;    // "better" or "worse" for a rise or a fall, "" otherwise

  bool operator==(const Change&) const = default;
};
// The change of `value` against `other`; a rise is better unless `lowerIsBetter`.
Change ChangeOf(double value, double other, bool lowerIsBetter = false);

// Whether less of the metric named `metric` is the better outcome (a bounce rate, a share of
// exits).
bool LowerIsBetter(std::string_view metric);

// A cell as a number to compare (durations as nanoseconds); 0 for an empty cell.
double CellNumber(const table::Cell& cell);

}  // namespace hitloom::web
