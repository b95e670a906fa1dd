#include "web/property_and_time_range.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <charconv>
#include <chrono>
#include <ctime>

namespace hitloom::web {
namespace {

using std::chrono::day;
using std::chrono::days;
using std::chrono::month;
using std::chrono::months;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

struct intervalName {
  int64_t id;
  std::string_view name;
  std::string_view label;  // empty for the month intervals, whose label is computed
};

constexpr std::array<intervalName, 13> kIntervals = {{
    {kIntervalToday, "today", "Today"},
    {kIntervalYesterday, "yesterday", "Yesterday"},
    {kIntervalLastWeek, "last-week", "Last week"},
    {kIntervalLast7, "last-7", "Last 7 days"},
    {kIntervalLast30, "last-30", "Last 30 days"},
    {kIntervalThisMonth, "this-month", ""},
    {kIntervalMonth1, "month-1", ""},
    {kIntervalMonth2, "month-2", ""},
    {kIntervalMonth3, "month-3", ""},
    {kIntervalLast90, "last-90", "Last 90 days"},
    {kIntervalLast365, "last-365", "Last 365 days"},
    {kIntervalThisYear, "this-year", "This year"},
    {kIntervalLastYear, "last-year", "Last year"},
}};

constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

std::tm localTm(TimePoint t) {
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

year_month_day localDate(TimePoint t) {
  std::tm tm = localTm(t);
  return year_month_day{year{tm.tm_year + 1900}, month(unsigned(tm.tm_mon + 1)),
                        day(unsigned(tm.tm_mday))};
}

year_month_day utcDate(TimePoint t) { return year_month_day{std::chrono::floor<days>(t)}; }

// The instant at the given clock time of a calendar day, in the local zone (mktime settles the
// daylight-saving question for that very day) or in UTC.
TimePoint atClock(year_month_day d, int hour, int minute, int second, bool utc) {
  if (utc) {
    return TimePoint(sys_days(d)) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
  }
  std::tm tm{};
  tm.tm_year = int(d.year()) - 1900;
  tm.tm_mon = int(unsigned(d.month())) - 1;
  tm.tm_mday = int(unsigned(d.day()));
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::time_t secs = std::mktime(&tm);
  return TimePoint(std::chrono::seconds(secs));
}

year_month_day addDays(year_month_day d, int n) { return year_month_day{sys_days(d) + days(n)}; }

year_month_day lastOfMonth(year_month_day first) {
  return year_month_day{sys_days(year_month_day{first.year(), first.month(), day(1)} + months(1)) -
                        days(1)};
}

std::string monthLabel(year_month_day d) {
  return fmt::format("{} {:04d}", kMonthNames[unsigned(d.month()) - 1], int(d.year()));
}

constexpr year_month_day kFirstDate{year{1900}, month{1}, day{1}};
constexpr year_month_day kLastDate{year{2199}, month{12}, day{31}};
// Days an explicit range may span: ten years and a bit, more than any report needs.
constexpr int kMaxRangeDays = 3660;

// Reads eight digits as a calendar date; anything else is an error naming the cause.
Result<year_month_day> parseDate(std::string_view text) {
  if (text.size() != 8)
    return Fail(fmt::format("parsing time \"{}\" as \"20060102\": wrong length", text));
  for (char c : text)
    if (c < '0' || c > '9')
      return Fail(fmt::format("parsing time \"{}\" as \"20060102\": not a number", text));
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  year_month_day d{year{num(0, 4)}, month(unsigned(num(4, 2))), day(unsigned(num(6, 2)))};
  if (!d.month().ok()) return Fail(fmt::format("parsing time \"{}\": month out of range", text));
  if (!d.ok()) return Fail(fmt::format("parsing time \"{}\": day out of range", text));
  // Far inside what a nanosecond instant can hold, so no arithmetic on the range can overflow.
  if (d < kFirstDate || d > kLastDate)
    return Fail(fmt::format("parsing time \"{}\": date outside 19000101-21991231", text));
  return d;
}

// The first and last day of a named interval, for the local date `today`.
bool namedRange(std::string_view name, year_month_day today, TimePoint now, int64_t& id,
                year_month_day& first, year_month_day& last) {
  for (const auto& iv : kIntervals) {
    if (iv.name != name) continue;
    id = iv.id;
    switch (iv.id) {
      case kIntervalToday:
        first = last = today;
        return true;
      case kIntervalYesterday:
        first = last = addDays(today, -1);
        return true;
      case kIntervalLastWeek: {
        int weekday = int(std::chrono::weekday(sys_days(today)).iso_encoding());  // Mon 1 .. Sun 7
        last = addDays(today, -weekday);
        first = addDays(last, -6);
        return true;
      }
      case kIntervalLast7:
        first = addDays(today, -6);
        last = today;
        return true;
      case kIntervalLast30:
        first = addDays(today, -29);
        last = today;
        return true;
      case kIntervalLast90:
        first = addDays(today, -89);
        last = today;
        return true;
      case kIntervalLast365:
        first = addDays(today, -364);
        last = today;
        return true;
      case kIntervalThisYear:
        first = year_month_day{today.year(), month{1}, day{1}};
        last = year_month_day{today.year(), month{12}, day{31}};
        return true;
      case kIntervalLastYear:
        first = year_month_day{today.year() - std::chrono::years(1), month{1}, day{1}};
        last = year_month_day{today.year() - std::chrono::years(1), month{12}, day{31}};
        return true;
      case kIntervalThisMonth:
        first = year_month_day{today.year(), today.month(), day(1)};
        last = lastOfMonth(first);
        return true;
      default: {
        TimePoint t = now;
        for (int64_t k = kIntervalMonth1; k <= iv.id; ++k) t = firstOfPrevMonth(t);
        first = localDate(t);
        last = lastOfMonth(first);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

Result<propertyAndTimeRange> getPropertyAndTimeRange(const RouteVars& vars, TimePoint now) {
  auto get = [&](std::string_view key) -> std::string_view {
    auto it = vars.find(key);
    return it == vars.end() ? std::string_view() : std::string_view(it->second);
  };
  propertyAndTimeRange r;
  std::string_view pid = get("pid");
  auto [ptr, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), r.propertyId);
  if (pid.empty() || ec != std::errc() || ptr != pid.data() + pid.size()) {
    std::string cause =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Fail(Error(fmt::format("parsing \"{}\": {}", pid, cause))
                    .Wrap(fmt::format("Error parsing property id '{}'", pid)));
  }

  year_month_day first, last;
  if (std::string_view name = get("interval"); !name.empty()) {
    if (!namedRange(name, localDate(now), now, r.interval, first, last))
      return Fail(fmt::format("Invalid report interval: '{}'", name));
    r.utc = false;
  } else {
    auto from = parseDate(get("from"));
    if (!from)
      return Fail(from.error().Wrap(fmt::format("Error parsing from time '{}'", get("from"))));
    auto to = parseDate(get("to"));
    if (!to) return Fail(to.error().Wrap(fmt::format("Error parsing to time '{}'", get("to"))));
    first = *from;
    last = *to;
    // A reversed range is the empty range; only a forward one sizes the work.
    if ((sys_days(last) - sys_days(first)).count() + 1 > kMaxRangeDays)
      return Fail(fmt::format("Invalid report range '{}-{}': more than {} days", get("from"),
                              get("to"), kMaxRangeDays));
    r.interval = kIntervalExplicit;
    r.utc = true;
  }
  r.from = atClock(first, 0, 0, 0, r.utc);
  // Half-open: a page view at 23:59:59.5 is still in its day.
  r.to = atClock(addDays(last, 1), 0, 0, 0, r.utc);
  return r;
}

Result<propertyAndTimeRange> getPropertyAndTimeRange(const RouteVars& vars) {
  return getPropertyAndTimeRange(vars, std::chrono::system_clock::now());
}

std::string intervalId2String(int64_t interval) {
  for (const auto& iv : kIntervals)
    if (iv.id == interval) return std::string(iv.name);
  spdlog::error("formatStandardReportPath: invalid interval {}", interval);
  return "";
}

std::string formatStandardReportPath(int64_t propertyId, int64_t interval,
                                     std::string_view reportId) {
  return fmt::format("/{}/{}/{}/", propertyId, intervalId2String(interval), reportId);
}

std::string formatIntervalReportPath(int64_t propertyId, TimePoint from, TimePoint to, bool utc,
                                     std::string_view reportId) {
  auto digits = [utc](TimePoint t) {
    year_month_day d = utc ? utcDate(t) : localDate(t);
    return fmt::format("{:04d}{:02d}{:02d}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  };
  // `to` is the midnight after the last day.
  return fmt::format("/{}/{}-{}/{}/", propertyId, digits(from),
                     digits(to - std::chrono::seconds(1)), reportId);
}

std::string formatReportPath(const propertyAndTimeRange& range, std::string_view reportId) {
  if (range.interval == kIntervalExplicit)
    return formatIntervalReportPath(range.propertyId, range.from, range.to, range.utc, reportId);
  return formatStandardReportPath(range.propertyId, range.interval, reportId);
}

TimePoint firstOfPrevMonth(TimePoint t) {
  year_month_day d = localDate(t);
  year_month_day prev{sys_days(year_month_day{d.year(), d.month(), day(1)}) - days(1)};
  return atClock(year_month_day{prev.year(), prev.month(), day(1)}, 0, 0, 0, false);
}

std::vector<SelectOption> dateIntervalOptions(int64_t propertyId, int64_t interval,
                                              std::string_view reportId,
                                              std::string_view formattedQuery, TimePoint now) {
  std::vector<SelectOption> options;
  options.reserve(kIntervals.size());
  TimePoint monthStart = now;
  for (const auto& iv : kIntervals) {
    SelectOption option;
    if (!iv.label.empty()) {
      option.name = iv.label;
    } else {
      if (iv.id != kIntervalThisMonth) monthStart = firstOfPrevMonth(monthStart);
      option.name = monthLabel(localDate(monthStart));
    }
    option.current = iv.id == interval;
    option.url =
        formatStandardReportPath(propertyId, iv.id, reportId) + std::string(formattedQuery);
    options.push_back(std::move(option));
  }
  return options;
}

std::pair<year_month_day, year_month_day> rangeDays(const propertyAndTimeRange& range) {
  // `to` is the midnight after the last day; a reversed range has its last day before its first.
  return {dayIn(range, range.from), dayIn(range, range.to - std::chrono::seconds(1))};
}

year_month_day dayIn(const propertyAndTimeRange& range, TimePoint t) {
  return range.utc ? utcDate(t) : localDate(t);
}

std::string rangeLabel(const propertyAndTimeRange& range) {
  auto text = [](year_month_day d) {
    return fmt::format("{} {} {:04d}", unsigned(d.day()),
                       kMonthNames[unsigned(d.month()) - 1].substr(0, 3), int(d.year()));
  };
  auto [first, last] = rangeDays(range);
  if (first == last) return text(first);
  return fmt::format("{} - {}", text(first), text(last));
}

std::string isoDate(year_month_day d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

std::string StoredPropertyName(const database::Property& property, size_t) { return property.Name; }

std::vector<SelectOption> propertiesOptions(const propertyAndTimeRange& range,
                                            std::string_view reportId,
                                            const std::vector<database::Property>& properties,
                                            const PropertyNamer& name) {
  std::vector<SelectOption> options;
  options.reserve(properties.size());
  for (size_t i = 0; i < properties.size(); ++i) {
    propertyAndTimeRange target = range;
    target.propertyId = properties[i].ID;
    options.push_back(SelectOption{
        .name = name(properties[i], i),
        .current = properties[i].ID == range.propertyId,
        .url = formatReportPath(target, reportId),
    });
  }
  return options;
}

}  // namespace hitloom::web
