/*
 * Pins down the exact text of the figures shown in reports: decimals, durations and percentages,
 * with their rounding and their tiny or zero bases.
 */
#include "web/figures.h"

#include <gtest/gtest.h>

namespace hitloom::web {
namespace {

using namespace std::chrono_literals;

// The short form cuts off, so 1500 ns is 1 µs, while the long form rounds to the second: 2500 ms
// gives 3 and 499 ms gives 0. Hours run past 24.
TEST(FiguresTest, NumberFormats) {
  struct Round {
    double v;
    const char* text;
  } rounds[] = {{12.5, "12.50"},    {0.125, "0.13"},   {-3.14159, "-3.14"},
                {99.999, "100.00"}, {-0.001, "-0.00"}, {0, "0.00"}};
  for (const auto& c : rounds) EXPECT_EQ(twoDecimals(c.v), c.text) << c.v;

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

// The time and percent variants give the change from the second value: 90 s against 60 s is 50.00.
// An integer total of 0 counts as 1.
TEST(FiguresTest, Percentages) {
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
