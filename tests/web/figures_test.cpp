/*
 * Checks the text that the formatters return for plain numbers, durations, byte counts, moments
 * and percentages, comparing each result with a literal string. The moment check changes the
 * process-wide time zone, takes its result, and restores the zone before it asserts, so tests that
 * run later in the same process see the zone they would have had.
 */
#include "web/figures.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace hitloom::web {
namespace {

using namespace std::chrono_literals;

TEST(FiguresTest, NumberFormats) {
  struct Round {
    double v;
    const char* text;
  } rounds[] = {{12.5, "12.50"},    {0.125, "0.13"},   {-3.14159, "-3.14"},
                {99.999, "100.00"}, {-0.001, "-0.00"}, {0, "0.00"}};
  for (const auto& c : rounds) EXPECT_EQ(twoDecimals(c.v), c.text) << c.v;

  // The short form truncates within its unit, so 1500ns is 1 µs, while the long form rounds to
  // whole seconds: 3725600ms is 1 h 2 min 5.6 s and reads 01:02:06.
  struct Dur {
    Duration d;
    const char* shortText;
    const char* longText;
  } durations[] = {
      {999ns, "999 ns", "00:00:00"},         {1500ns, "1 \u00b5s", "00:00:00"},
      {999999ns, "999 \u00b5s", "00:00:00"}, {2500ms, "2500 ms", "00:00:03"},
      {3725600ms, "3725600 ms", "01:02:06"}, {100h, "360000000 ms", "100:00:00"},
      {499ms, "499 ms", "00:00:00"},
  };
  for (const auto& c : durations) {
    EXPECT_EQ(shortDuration(c.d), c.shortText);
    EXPECT_EQ(duration(c.d), c.longText);
  }
}

TEST(FiguresTest, BytesAndMoments) {
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048570, "1023.99 KiB"},
      {1048571, "1.00 MiB"},  // 1023.995 KiB would read as 1024.00 KiB
      {int64_t(3) << 30, "3.00 GiB"},
      {int64_t(157674946888), "146.85 GiB"},
      {int64_t(5) << 50, "5120.00 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(bytesText(c.bytes), c.text) << c.bytes;
  // In UTC whatever the server's zone.
  const char* zone = getenv("TZ");
  // Copied because a later setenv may overwrite the text getenv points to.
  const std::string saved = zone ? zone : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  const std::string moment = momentText(1717941931);
  zone ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
  tzset();
  EXPECT_EQ(moment, "2024-06-09 14:05 UTC");
  EXPECT_EQ(momentText(0), "-");
}

TEST(FiguresTest, Percentages) {
  // A share, 25 of 200; the time and percent forms below give the change against the second value.
  EXPECT_EQ(percentValueInt(25, 200), "12.50");
  EXPECT_EQ(percentValueInt(5, 0), "500.00");
  EXPECT_EQ(percentValueTime(90s, 60s), "50.00");
  EXPECT_EQ(percentValueTime(30s, 60s), "-50.00");
  EXPECT_EQ(percentValueTime(30s, 999us), "0.00");
  EXPECT_EQ(percentValuePercent(75, 50), "50.00");
  EXPECT_EQ(percentValuePercent(1.5, 0.001), "149900.00");
  EXPECT_EQ(percentValuePercent(3, 0), "0.00");
}

}  // namespace
}  // namespace hitloom::web
