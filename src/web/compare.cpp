/*
 * Moves a page's range onto the days of another period, and turns a pair of figures into a signed
 * percentage with a verdict. ComparedRange reduces the range to its first and last calendar day,
 * shifts those two days and turns them back into instants through midnight, so lengths are counted
 * in days and not in hours. ChangeOf works apart from the ranges, on plain doubles such as
 * CellNumber takes out of table cells. Nothing here keeps state between calls.
 */
#include "web/compare.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>

#include "reports/query.h"
#include "web/figures.h"

namespace hitloom::web {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// The local branch follows the time zone of the process. Flooring, unlike truncation, also keeps a
// moment before 1970 on its own day.
year_month_day dateOf(TimePoint t, bool utc) {
  if (utc) return year_month_day{std::chrono::floor<days>(t)};
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  return year_month_day{std::chrono::year{tm.tm_year + 1900},
                        std::chrono::month(unsigned(tm.tm_mon + 1)),
                        std::chrono::day(unsigned(tm.tm_mday))};
}

// Midnight starting the day, in UTC or in the local zone (mktime settles that day's offset).
TimePoint midnight(year_month_day d, bool utc) {
  if (utc) return TimePoint(sys_days(d));
  std::tm tm{};
  tm.tm_year = int(d.year()) - 1900;
  tm.tm_mon = int(unsigned(d.month())) - 1;
  tm.tm_mday = int(unsigned(d.day()));
  // -1 lets mktime find out whether summer time applies; 0 would claim standard time and shift
  // summer midnights by an hour.
  tm.tm_isdst = -1;
  return TimePoint(std::chrono::seconds(std::mktime(&tm)));
}

year_month_day yearEarlier(year_month_day d) {
  year_month_day shifted = d - std::chrono::years(1);
  // Subtracting a year keeps month and day, so 2024-02-29 gives the impossible 2023-02-29, which
  // becomes 2023-02-28.
  if (!shifted.ok())
    shifted = year_month_day{std::chrono::year_month_day_last{
        shifted.year(), std::chrono::month_day_last{shifted.month()}}};
  return shifted;
}

}  // namespace

std::optional<propertyAndTimeRange> ComparedRange(const propertyAndTimeRange& range,
                                                  std::string_view cmp) {
  if (cmp != reports::kComparePrevious && cmp != reports::kCompareYear) return std::nullopt;
  if (range.to <= range.from) return std::nullopt;
  const year_month_day first = dateOf(range.from, range.utc);
  // The range ends on the last second of its last day (or at the midnight after it).
  const year_month_day last = dateOf(range.to - std::chrono::seconds(1), range.utc);
  // Both ends count: 8 March to 14 March is 6 + 1 = 7 days.
  const auto dayCount = (sys_days(last) - sys_days(first)).count() + 1;
  if (dayCount <= 0) return std::nullopt;

  year_month_day otherFirst, otherLast;
  if (cmp == reports::kComparePrevious) {
    // For 8 to 14 March this gives 1 to 7 March, ending the day before the range begins.
    otherFirst = year_month_day{sys_days(first) - days(dayCount)};
    otherLast = year_month_day{sys_days(first) - days(1)};
  } else {
    // Each end moves by itself, so the lengths can differ: all of February 2024 has 29 days, its
    // counterpart 28.
    otherFirst = yearEarlier(first);
    otherLast = yearEarlier(last);
  }
  // The other range ends as this one does: its end less the midnight after its last day.
  const auto endOffset = range.to - midnight(year_month_day{sys_days(last) + days(1)}, range.utc);
  propertyAndTimeRange other = range;
  other.interval = kIntervalExplicit;
  other.from = midnight(otherFirst, range.utc);
  // endOffset is zero for a range ending at midnight and minus one second for one ending at
  // 23:59:59, so both styles of end carry over.
  other.to = midnight(year_month_day{sys_days(otherLast) + days(1)}, range.utc) + endOffset;
  return other;
}

std::string CompareLabel(std::string_view cmp) {
  if (cmp == reports::kCompareYear) return "Same days a year earlier";
  return "Previous period";
}

Change ChangeOf(double value, double other, bool lowerIsBetter) {
  if (other == 0 || !std::isfinite(other) || !std::isfinite(value)) return {"n/a", "none", ""};
  // Dividing by the absolute value keeps the sign of the movement when `other` is negative: from
  // -10 to -5 is +50, a rise.
  const double change = (value - other) * 100.0 / std::fabs(other);
  const std::string text = twoDecimals(change);
  // Sameness is judged on the rounded text, so a change from 100000 to 100001 (0.001%) counts as
  // none.
  if (text == "0.00" || text == "-0.00") return {"0.00%", "same", ""};
  const bool rose = change > 0;
  // A rise is better when higher is better, a fall when lower is: a bounce rate going from 50 to
  // 40 gives "-20.00%", "down", "better".
  const std::string verdict = rose != lowerIsBetter ? "better" : "worse";
  if (rose) return {"+" + text + "%", "up", verdict};
  return {text + "%", "down", verdict};
}

// Names are compared exactly; a metric renamed elsewhere would silently count as higher-is-better.
bool LowerIsBetter(std::string_view metric) {
  return metric == "Bounce Rate" || metric == "% Exit";
}

double CellNumber(const table::Cell& cell) {
  if (const auto* n = std::get_if<int64_t>(&cell)) return double(*n);
  if (const auto* d = std::get_if<double>(&cell)) return *d;
  if (const auto* t = std::get_if<Duration>(&cell)) return double(t->count());
  return 0;
}

}  // namespace hitloom::web
