#include "base/time.h"

#include <gtest/gtest.h>

namespace hitloom {
namespace {

using namespace std::chrono;

TimePoint at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int64_t ns = 0) {
  return TimePoint(sys_days(year(y) / m / d)) + hours(hh) + minutes(mm) + seconds(ss) +
         nanoseconds(ns);
}

TEST(StoredTime, FormatsWholeSecondsAndTrimmedFractions) {
  EXPECT_EQ(FormatStoredTime(at(2023, 10, 10, 19, 37, 53)), "2023-10-10 19:37:53+00:00");
  EXPECT_EQ(FormatStoredTime(at(2023, 10, 10, 19, 37, 53, 500000000)),
            "2023-10-10 19:37:53.5+00:00");
  EXPECT_EQ(FormatStoredTime(at(2023, 1, 2, 3, 4, 5, 123456789)), "2023-01-02 03:04:05.123456789+00:00");
}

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
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (const char* bad : {"", "yesterday", "2023-13-01", "2023-10-10 19", "2023-10-10 19:37:53 x"})
    EXPECT_FALSE(ParseStoredTime(bad).has_value()) << bad;
}

TEST(StoredTime, RoundTripsAndSortsLikeTime) {
  TimePoint a = at(2023, 10, 10, 9, 0, 0, 1), b = at(2023, 10, 10, 10, 0, 0);
  EXPECT_EQ(ParseStoredTime(FormatStoredTime(a)), a);
  EXPECT_LT(FormatStoredTime(a), FormatStoredTime(b));
}

TEST(MessageTime, UsesTheDefaultTextForm) {
  EXPECT_EQ(FormatTimeUTC(at(2006, 1, 2, 15, 4, 5)), "2006-01-02 15:04:05 +0000 UTC");
  EXPECT_EQ(FormatTimeUTC(at(2006, 1, 2, 15, 4, 5, 120000000)), "2006-01-02 15:04:05.12 +0000 UTC");
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(FormatTimeLocal(at(2006, 1, 2, 15, 4, 5)), "2006-01-02 10:04:05 -0500 EST");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace hitloom
