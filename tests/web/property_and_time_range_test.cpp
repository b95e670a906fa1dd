#include "web/property_and_time_range.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/time.h"
#include "web/fake.h"

namespace hitloom::web {
namespace {

// Zone-dependent cases set TZ themselves and restore it afterwards.
class ZoneGuard {
 public:
  // The final 1 lets setenv replace a value that is already there. tzset makes the C library read
  // TZ again; mktime and the code under test then agree on the zone.
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    // With nothing saved, TZ is removed. Setting it to an empty string instead would mean UTC to
    // the C library, not the system's zone.
    if (saved_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", saved_.c_str(), 1);
    tzset();
  }

 private:
  std::string saved_;
};

// A local wall-clock time in the current zone.
TimePoint local(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
  // Depends on the zone in force at the call, so the guard has to exist before the first use,
  // table initialisers included. struct tm counts years from 1900 and months from 0.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime find out whether summer time applies on that day. A fixed 0 would move summer
  // times by an hour.
  tm.tm_isdst = -1;
  return TimePoint(std::chrono::seconds(std::mktime(&tm)));
}

// Reports an error but still returns a range, an empty one, so that the caller's own comparisons
// run as well.
propertyAndTimeRange parse(const RouteVars& vars, TimePoint now) {
  auto r = getPropertyAndTimeRange(vars, now);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r.value_or(propertyAndTimeRange{});
}

TEST(IntervalTest, NamedIntervalsByCalendarArithmeticInTheLocalZone) {
  ZoneGuard zone("America/New_York");
  struct Case {
    const char* name;
    TimePoint now;
    TimePoint from, to;
    int64_t id;
  } cases[] = {
      {"today", local(2023, 3, 15), local(2023, 3, 15, 0), local(2023, 3, 16, 0), 0},
      {"yesterday", local(2023, 3, 1), local(2023, 2, 28, 0), local(2023, 3, 1, 0), 1},
      // Sunday 19 March: the last complete week ends on the Sunday before.
      {"last-week", local(2023, 3, 19), local(2023, 3, 6, 0), local(2023, 3, 13, 0), 2},
      // Monday: it ends yesterday.
      {"last-week", local(2023, 3, 20), local(2023, 3, 13, 0), local(2023, 3, 20, 0), 2},
      // Saturday: six days earlier.
      {"last-week", local(2023, 3, 18), local(2023, 3, 6, 0), local(2023, 3, 13, 0), 2},
      {"last-7", local(2023, 3, 15), local(2023, 3, 9, 0), local(2023, 3, 16, 0), 3},
      {"last-30", local(2023, 3, 30), local(2023, 3, 1, 0), local(2023, 3, 31, 0), 4},
      {"this-month", local(2023, 3, 15), local(2023, 3, 1, 0), local(2023, 4, 1, 0), 5},
      {"this-month", local(2024, 2, 10), local(2024, 2, 1, 0), local(2024, 3, 1, 0), 5},
      {"month-1", local(2024, 1, 20), local(2023, 12, 1, 0), local(2024, 1, 1, 0), 6},
      {"month-2", local(2024, 1, 20), local(2023, 11, 1, 0), local(2023, 12, 1, 0), 7},
      {"month-3", local(2024, 1, 20), local(2023, 10, 1, 0), local(2023, 11, 1, 0), 8},
      // The longer ranges end today (across a leap day) or span whole calendar years.
      {"last-90", local(2024, 3, 30), local(2024, 1, 1, 0), local(2024, 3, 31, 0), 11},
      {"last-365", local(2024, 3, 1), local(2023, 3, 3, 0), local(2024, 3, 2, 0), 12},
      {"this-year", local(2024, 3, 1), local(2024, 1, 1, 0), local(2025, 1, 1, 0), 13},
      {"last-year", local(2024, 1, 1, 0, 30), local(2023, 1, 1, 0), local(2024, 1, 1, 0), 14},
  };
  for (const auto& c : cases) {
    auto r = parse({{"pid", "4"}, {"interval", c.name}}, c.now);
    EXPECT_EQ(r.propertyId, 4);
    EXPECT_EQ(r.interval, c.id) << c.name;
    EXPECT_EQ(r.from, c.from) << c.name << " " << FormatTimeLocal(r.from);
    EXPECT_EQ(r.to, c.to) << c.name << " " << FormatTimeLocal(r.to);
    EXPECT_FALSE(r.utc);
  }
}

TEST(IntervalTest, TheNightClocksGoBackMakesARangeOneHourLonger) {
  ZoneGuard zone("Europe/Berlin");
  // 29 October 2023: clocks go back from 03:00 to 02:00.
  auto r = parse({{"pid", "1"}, {"interval", "last-7"}}, local(2023, 10, 31));
  EXPECT_EQ(r.from, local(2023, 10, 25, 0));
  EXPECT_EQ(r.to, local(2023, 11, 1, 0));
  // Midnight on 25 October is two hours ahead of UTC and midnight on 1 November one hour, so seven
  // calendar days last 169 hours.
  EXPECT_EQ(r.to - r.from, std::chrono::hours(7 * 24 + 1));
  // And the spring night is an hour shorter.
  auto spring = parse({{"pid", "1"}, {"interval", "today"}}, local(2023, 3, 26, 15));
  EXPECT_EQ(spring.to - spring.from, std::chrono::hours(23));
}

TEST(IntervalTest, ExplicitDatesAreUtcDays) {
  ZoneGuard zone("Asia/Tokyo");
  // The current time plays no part for explicit dates. Tokyo is nine hours ahead, so a range read
  // as local days would start at 15:00 UTC on 30 September.
  auto r = parse({{"pid", "1"}, {"from", "20231001"}, {"to", "20231007"}}, local(2024, 1, 1));
  EXPECT_EQ(r.interval, 10);
  EXPECT_TRUE(r.utc);
  EXPECT_EQ(FormatTimeUTC(r.from), "2023-10-01 00:00:00 +0000 UTC");
  // Half-open: up to, not including, the midnight after the last day.
  EXPECT_EQ(FormatTimeUTC(r.to), "2023-10-08 00:00:00 +0000 UTC");
  // The address names the last day included, so the way back from `to` goes from midnight on the
  // 8th to 20231007.
  EXPECT_EQ(formatReportPath(r, "all-pages"), "/1/20231001-20231007/all-pages/");
}

TEST(IntervalTest, BadAddressesAreErrors) {
  // In the row with two impossible dates the error names the first. "2023100" is a digit short,
  // and 30 February has the right form but does not exist.
  struct Case {
    RouteVars vars;
    const char* message;
  } cases[] = {
      {{{"pid", "1"}, {"interval", "LAST-7"}}, "Invalid report interval: 'LAST-7'"},
      {{{"pid", "1"}, {"interval", "last-8"}}, "Invalid report interval: 'last-8'"},
      {{{"pid", "99999999999999999999"}, {"interval", "today"}},
       "Error parsing property id '99999999999999999999'"},
      {{{"pid", "1"}, {"from", "20231340"}, {"to", "20231350"}},
       "Error parsing from time '20231340'"},
      {{{"pid", "1"}, {"from", "2023100"}, {"to", "20231007"}},
       "Error parsing from time '2023100'"},
      {{{"pid", "1"}, {"from", "20230201"}, {"to", "20230230"}},
       "Error parsing to time '20230230'"},
  };
  for (const auto& c : cases) {
    auto r = getPropertyAndTimeRange(c.vars, TimePoint{});
    ASSERT_FALSE(r.has_value()) << c.message;
    // Compares the beginning only, because a cause may follow the expected text.
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
}

TEST(IntervalTest, RangesAreEqualOnlyInTheSameZone) {
  ZoneGuard zone("UTC");
  auto named = parse({{"pid", "1"}, {"interval", "today"}}, local(2023, 10, 5));
  auto dates = parse({{"pid", "1"}, {"from", "20231005"}, {"to", "20231005"}}, local(2023, 10, 5));
  // Both ranges cover the same 24 hours here, but one is made of local days and the other of UTC
  // days, so equal limits do not make them equal.
  EXPECT_EQ(named.from, dates.from);
  EXPECT_NE(named, dates);
}

TEST(SelectorTest, IntervalOptionsKeepTheViewAndMarkTheCurrentOne) {
  ZoneGuard zone("UTC");
  auto options = dateIntervalOptions(2, 3, "all-pages", "?q=blog&rc=25", local(2024, 1, 20));
  const char* names[] = {"Today",        "Yesterday",    "Last week",     "Last 7 days",
                         "Last 30 days", "January 2024", "December 2023", "November 2023",
                         "October 2023", "Last 90 days", "Last 365 days", "This year",
                         "Last year"};
  ASSERT_EQ(options.size(), std::size(names));
  for (size_t i = 0; i < options.size(); ++i) {
    EXPECT_EQ(options[i].name, names[i]);
    EXPECT_EQ(options[i].current, i == 3);
  }
  EXPECT_EQ(options[1].url, "/2/yesterday/all-pages/?q=blog&rc=25");
  EXPECT_EQ(options[12].url, "/2/last-year/all-pages/?q=blog&rc=25");
  auto none = dateIntervalOptions(2, 10, "all-pages", "", local(2024, 1, 20));
  for (const auto& o : none) EXPECT_FALSE(o.current);
  EXPECT_EQ(none[8].url, "/2/month-3/all-pages/");
}

TEST(SelectorTest, AnExplicitRangeIsLabelledByItsDays) {
  ZoneGuard zone("Asia/Tokyo");
  auto days = parse({{"pid", "1"}, {"from", "20230930"}, {"to", "20231002"}}, local(2024, 1, 1));
  EXPECT_EQ(rangeLabel(days), "30 Sep 2023 - 2 Oct 2023");
  EXPECT_EQ(isoDate(rangeDays(days).second), "2023-10-02");
  auto one = parse({{"pid", "1"}, {"from", "20240229"}, {"to", "20240229"}}, local(2024, 1, 1));
  EXPECT_EQ(rangeLabel(one), "29 Feb 2024");
  // Named ranges are days of the local zone.
  auto named = parse({{"pid", "1"}, {"interval", "today"}}, local(2024, 3, 5, 0, 10));
  EXPECT_EQ(isoDate(rangeDays(named).first), "2024-03-05");
  EXPECT_EQ(isoDate(dayIn(named, local(2024, 3, 5, 23, 59))), "2024-03-05");
}

TEST(SelectorTest, PropertyOptionsResetTheViewAndNameFakeSites) {
  propertyAndTimeRange range{.propertyId = 2, .interval = 3};
  std::vector<database::Property> properties = {{5, "five"}, {2, "two"}};
  auto options = propertiesOptions(range, "all-pages", properties, StoredPropertyName);
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0], (SelectOption{"five", false, "/5/last-7/all-pages/"}));
  EXPECT_EQ(options[1], (SelectOption{"two", true, "/2/last-7/all-pages/"}));
  auto fake = propertiesOptions(range, "summary", properties, GeneratedPropertyName);
  EXPECT_EQ(fake[0].name, "Website #1");
  EXPECT_EQ(fake[1].name, "Website #2");
}

TEST(PathTest, FormatsAndInvalidIntervals) {
  EXPECT_EQ(formatStandardReportPath(4, 4, "all-pages"), "/4/last-30/all-pages/");
  // Neither id has a name. A range of explicit dates, id 10, needs its dates to form an address.
  EXPECT_EQ(intervalId2String(9), "");
  EXPECT_EQ(intervalId2String(10), "");
}

}  // namespace
}  // namespace hitloom::web
