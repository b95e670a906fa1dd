/*
 * Splits an aggregator's time range into calendar days and words times for messages. RangeDays
 * breaks the range's start into clock fields, changes the day field and reassembles them, so the C
 * library handles month ends and clock changes that adding 24 hours would miss. Both conversions
 * must use the same zone.
 */
#include "reports/feed.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace hitloom::reports {
namespace {

using aggregator::Zone;

struct tm breakDown(time_t t, Zone zone) {
  struct tm out {};
  if (zone == Zone::UTC) {
    gmtime_r(&t, &out);
  } else {
    localtime_r(&t, &out);
  }
  return out;
}

time_t assemble(struct tm fields, Zone zone) {
  if (zone == Zone::UTC) return timegm(&fields);
  // The copied flag describes the start's date; -1 makes mktime work out daylight saving for the
  // new date, or results past a clock change could be an hour off.
  fields.tm_isdst = -1;
  return mktime(&fields);
}

TimePoint fromTimeT(time_t t) { return TimePoint(std::chrono::seconds(t)); }

}  // namespace

std::string zonedTimeText(TimePoint t, Zone zone) {
  return zone == Zone::UTC ? FormatTimeUTC(t) : FormatTimeLocal(t);
}

Error noDayError(TimePoint start, Zone zone) {
  return Error(
      fmt::format("Unable to get daily data block for day '{}'", zonedTimeText(start, zone)));
}

std::vector<Day> RangeDays(const aggregator::Aggregator& aggregator) {
  const Zone zone = aggregator.TimeZone();
  double hours = double((aggregator.To() - aggregator.From()).count()) / 3.6e12;
  int64_t n = int64_t(std::ceil(hours / 24));
  time_t from = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(aggregator.From()));
  const struct tm start = breakDown(from, zone);

  std::vector<Day> days;
  for (int64_t i = 0; i < n; ++i) {
    struct tm shifted = start;
    // Day 32 of January normalises to 1 February, whose tm_yday of 31 gives a key ending in 032.
    shifted.tm_mday += int(i);
    struct tm fields = breakDown(assemble(shifted, zone), zone);
    Day day;
    day.date = std::chrono::year_month_day(std::chrono::year(fields.tm_year + 1900),
                                           std::chrono::month(unsigned(fields.tm_mon + 1)),
                                           std::chrono::day(unsigned(fields.tm_mday)));
    day.key = int64_t(fields.tm_year + 1900) * 1000 + fields.tm_yday + 1;
    fields.tm_hour = fields.tm_min = fields.tm_sec = 0;
    day.start = fromTimeT(assemble(fields, zone));
    // assemble worked on a copy, so fields still holds this day's midnight.
    fields.tm_mday += 1;
    day.end = fromTimeT(assemble(fields, zone));
    days.push_back(day);
  }
  return days;
}

}  // namespace hitloom::reports
