/*
 * Checks the text forms of time points: stored text is written, read back and compared with
 * instants built from UTC calendar fields, and the message forms are compared with fixed strings.
 * Reading yields an optional, so refused text shows up as an empty result. The last test changes
 * the time zone of the whole process and must undo that before it ends.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace hitloom {
namespace {

using namespace std::chrono;

// Fields are added to midnight UTC without range checks, so an hour of 24 would carry into the
// next day.
TimePoint at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int64_t ns = 0) {
  return TimePoint(sys_days(year(y) / m / d)) + hours(hh) + minutes(mm) + seconds(ss) +
         nanoseconds(ns);
}

// Trailing zeros of the fraction go, and the point with them when nothing is left: 500000000 ns
// gives ".5", 0 ns gives no fraction.
TEST(StoredTime, FormatsWholeSecondsAndTrimmedFractions) {
  EXPECT_EQ(FormatStoredTime(at(2023, 10, 10, 19, 37, 53)), "2023-10-10 19:37:53+00:00");
  EXPECT_EQ(FormatStoredTime(at(2023, 10, 10, 19, 37, 53, 500000000)),
            "2023-10-10 19:37:53.5+00:00");
  EXPECT_EQ(FormatStoredTime(at(2023, 1, 2, 3, 4, 5, 123456789)), "2023-01-02 03:04:05.123456789+00:00");
}

// An offset is subtracted to reach UTC, so 21:37:53+02:00 is 19:37:53; without one the text counts
// as UTC, and absent seconds or time of day are zero.
TEST(StoredTime, ParsesEveryAcceptedForm) {
  struct Case {
    const char* text;
    TimePoint want;
  } cases[] = {
      {"2023-10-10 19:37:53+00:00", at(2023, 10, 10, 19, 37, 53)},
      {"2023-10-10 19:37:53.5+00:00", at(2023, 10, 10, 19, 37, 53, 500000000)},
      {"2023-10-10T19:37:53+00:00", at(2023, 10, 10, 19, 37, 53)},
      {"2023-10-10 19:37:53Z", at(2023, 10, 10, 19, 37, 53)},
      {"2023-10-10 21:37:53+02:00", at(2023, 10, 10, 19, 37, 53)},
      {"2023-10-10 19:37:53", at(2023, 10, 10, 19, 37, 53)},
      {"2023-10-10T19:37", at(2023, 10, 10, 19, 37, 0)},
      {"2023-10-10", at(2023, 10, 10, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto got = ParseStoredTime(c.text);
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (const char* bad : {"", "yesterday", "2023-13-01", "2023-10-10 19", "2023-10-10 19:37:53 x"})
    EXPECT_FALSE(ParseStoredTime(bad).has_value()) << bad;
}

// The written form is read at fixed places, other forms by the general reader; both must agree
// on the edges of the form: bad dates and fields, fractions of every length, the suffixes.
TEST(StoredTime, ReadsTheWrittenFormAtItsEdges) {
  // Second 60 is accepted and carries into the next minute, here into March 1, but 61 is refused.
  // A tenth fraction digit is dropped, and -01:30 moves 19:37:53.5 forward to 21:07:53.5.
  struct Case {
    const char* text;
    std::optional<TimePoint> want;
  } cases[] = {
      {"2024-02-29 23:59:60+00:00", at(2024, 3, 1, 0, 0, 0)},
      // The years a TimePoint holds, and past them (its nanoseconds would overflow).
      {"2262-04-11 00:00:00", at(2262, 4, 11, 0, 0, 0)},
      {"1677-09-22 00:00:00.5", at(1677, 9, 22, 0, 0, 0, 500000000)},
      {"2262-04-12 00:00:00", std::nullopt},
      {"1677-09-20 00:00:00+00:00", std::nullopt},
      {"0000-01-01 00:00:00", std::nullopt},
      {"9999-12-31T23:59:59", std::nullopt},
      {"2023-10-10 19:37:53.000000001Z", at(2023, 10, 10, 19, 37, 53, 1)},
      {"2023-10-10 19:37:53.1234567891+00:00", at(2023, 10, 10, 19, 37, 53, 123456789)},
      {"2023-10-10 19:37:53.5-01:30", at(2023, 10, 10, 21, 7, 53, 500000000)},
      {"2023-02-29 00:00:00", std::nullopt},
      {"2023-04-31 00:00:00+00:00", std::nullopt},
      {"2023-00-10 00:00:00", std::nullopt},
      {"2023-10-00 00:00:00", std::nullopt},
      {"2023-10-10 24:00:00", std::nullopt},
      {"2023-10-10 19:60:00", std::nullopt},
      {"2023-10-10 19:37:61", std::nullopt},
      {"2023-10-10 19:37:53.+00:00", std::nullopt},
      {"2023-10-10 19:37:53+00", std::nullopt},
      {"2023-10-10 19:37:5x", std::nullopt},
      {"2023-1x-10 19:37:53", std::nullopt},
      {"2023-10-10 19:37:53+00:00 ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStoredTime(c.text), c.want) << c.text;
}

TEST(StoredTime, RoundTripsAndSortsLikeTime) {
  // Zero padding makes text order follow time: "09" sorts before "10", where a bare "9" would not.
  TimePoint a = at(2023, 10, 10, 9, 0, 0, 1), b = at(2023, 10, 10, 10, 0, 0);
  EXPECT_EQ(ParseStoredTime(FormatStoredTime(a)), a);
  EXPECT_LT(FormatStoredTime(a), FormatStoredTime(b));
}

TEST(MessageTime, UsesTheDefaultTextForm) {
  EXPECT_EQ(FormatTimeUTC(at(2006, 1, 2, 15, 4, 5)), "2006-01-02 15:04:05 +0000 UTC");
  EXPECT_EQ(FormatTimeUTC(at(2006, 1, 2, 15, 4, 5, 120000000)), "2006-01-02 15:04:05.12 +0000 UTC");
  // January is standard time there, five hours behind UTC, so 15:04:05 prints as 10:04:05. The C
  // library rereads TZ on tzset.
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(FormatTimeLocal(at(2006, 1, 2, 15, 4, 5)), "2006-01-02 10:04:05 -0500 EST");
  // EXPECT lets a failed check continue to this cleanup; an ASSERT would return early and leave
  // the zone set for later tests.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace hitloom
