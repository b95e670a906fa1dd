#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "database/records.h"
#include "web/router.h"

namespace hitloom::web {

// Interval ids of report addresses. 9 is not used; 10 is an explicit pair of dates; 11 to 14 are
// the longer named ranges that came later.
enum : int64_t {
  kIntervalToday = 0,
  kIntervalYesterday = 1,
  kIntervalLastWeek = 2,
  kIntervalLast7 = 3,
  kIntervalLast30 = 4,
  kIntervalThisMonth = 5,
  kIntervalMonth1 = 6,
  kIntervalMonth2 = 7,
  kIntervalMonth3 = 8,
  kIntervalExplicit = 10,
  kIntervalLast90 = 11,
  kIntervalLast365 = 12,
  kIntervalThisYear = 13,
  kIntervalLastYear = 14,
};

// The parsed address of a report page and the key of the aggregator cache. The range is
// half-open: `from` is 00:00:00 of the first day and `to` 00:00:00 of the day after the last
// (not included), both as instants; `utc` tells in which zone
// those days are calendar days: the process's local zone for named intervals, UTC for an explicit
// range. Equal when all fields are equal.
struct propertyAndTimeRange {
  int64_t propertyId = 0;
  int64_t interval = 0;
  TimePoint from{};
  TimePoint to{};
  bool utc = false;

  auto operator<=>(const propertyAndTimeRange&) const = default;
};

// Reads the route variables "pid" and either "interval" or "from" and "to". Named intervals are
// computed from `now` by calendar arithmetic in the process's local time zone. Explicit dates
// must lie in 1900-01-01 to 2199-12-31 and span at most 3660 days; a reversed pair is the empty
// range. Every error is a page that does not exist.
Result<propertyAndTimeRange> getPropertyAndTimeRange(const RouteVars& vars, TimePoint now);
Result<propertyAndTimeRange> getPropertyAndTimeRange(const RouteVars& vars);

// "/ID/NAME/REPORT/", e.g. "/4/last-30/all-pages/".
std::string formatStandardReportPath(int64_t propertyId, int64_t interval,
                                     std::string_view reportId);

// "/ID/YYYYMMDD-YYYYMMDD/REPORT/" for the days of [from, to), the dates in UTC when `utc`, else in
// the local zone.
std::string formatIntervalReportPath(int64_t propertyId, TimePoint from, TimePoint to, bool utc,
                                     std::string_view reportId);

// The explicit-range form for interval 10, the named form otherwise.
std::string formatReportPath(const propertyAndTimeRange& range, std::string_view reportId);

// The path segment of an interval id; an unknown id logs an error and gives "".
std::string intervalId2String(int64_t interval);

// Midnight of the first day of the month before the month of `t`, in the local zone.
TimePoint firstOfPrevMonth(TimePoint t);

// One choice of a selector on the page.
struct SelectOption {
  std::string name;
  bool current = false;
  std::string url;

  bool operator==(const SelectOption&) const = default;
};

// The entries of the interval selector, one per named interval (ids 0 to 8, then 11 to 14), each
// leading to the same report with the same view state: `formattedQuery` is the page query's
// Format() ("" or "?...").
std::vector<SelectOption> dateIntervalOptions(int64_t propertyId, int64_t interval,
                                              std::string_view reportId,
                                              std::string_view formattedQuery, TimePoint now);

// The first and the last calendar day of `range`, in the zone of its days.
std::pair<std::chrono::year_month_day, std::chrono::year_month_day> rangeDays(
    const propertyAndTimeRange& range);

// The calendar day of `t` in the zone of `range`'s days.
std::chrono::year_month_day dayIn(const propertyAndTimeRange& range, TimePoint t);

// "1 Sep 2026 - 30 Sep 2026" (one date for a single day): the label of an explicit range.
std::string rangeLabel(const propertyAndTimeRange& range);

// "2026-09-01": a day as a date input holds it.
std::string isoDate(std::chrono::year_month_day d);

// The name pages and exports give the property at `position` (from 0) of the property list.
using PropertyNamer =
    std::function<std::string(const database::Property& property, size_t position)>;
// Its own name.
std::string StoredPropertyName(const database::Property& property, size_t position);

// One entry per property, named by `name`, leading to the same report and range with the
// default view.
std::vector<SelectOption> propertiesOptions(const propertyAndTimeRange& range,
                                            std::string_view reportId,
                                            const std::vector<database::Property>& properties,
                                            const PropertyNamer& name);

}  // namespace hitloom::web
