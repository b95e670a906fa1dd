/*
 * Turns numbers, sizes, times and durations into the texts shown on the pages. The percentage
 * functions and the larger byte sizes go through twoDecimals, so they share its rounding, and each
 * percentage function deals with a zero or tiny total before dividing.
 */
#include "web/figures.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>

namespace hitloom::web {

std::string twoDecimals(double v) {
  // Works on the absolute value in whole hundredths, with the sign printed apart: -0.001 becomes 0
  // hundredths, which alone would lose the minus. The scaled value must be finite and fit int64_t.
  auto a = static_cast<int64_t>(100.0 * std::fabs(v) + 0.5);
  return fmt::format("{}{}.{:02d}", v < 0 ? "-" : "", a / 100, a % 100);
}

std::string bytesText(int64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = double(bytes) / 1024;
  size_t unit = 0;
  // 1023.995 KiB would print as "1024.00 KiB": the next unit reads better from there on.
  while (value >= 1023.995 && unit + 1 < std::size(kUnits)) {
    // 1048575 bytes are 1023.999 KiB, so they move up and print as "1.00 MiB".
    value /= 1024;
    ++unit;
  }
  return twoDecimals(value) + " " + kUnits[unit];
}

std::string momentText(int64_t seconds) {
  if (seconds == 0) return "-";
  // fmt prints a system_clock time in the local zone: the fields come from gmtime instead.
  const time_t t = time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M UTC", &tm);
  return out;
}

std::string shortDuration(Duration d) {
  int64_t ns = d.count();
  if (ns < 1000) return fmt::format("{} ns", ns);
  if (ns / 1000 < 1000) return fmt::format("{} \u00b5s", ns / 1000);
  return fmt::format("{} ms", ns / 1000000);
}

std::string duration(Duration d) {
  constexpr int64_t kSecond = 1000000000;
  int64_t ns = d.count();
  // Division truncates towards zero, so half a second is added in the value's own direction: 59.5
  // s gives "00:01:00".
  int64_t secs = ns >= 0 ? (ns + kSecond / 2) / kSecond : (ns - kSecond / 2) / kSecond;
  return fmt::format("{:02d}:{:02d}:{:02d}", secs / 3600, secs % 3600 / 60, secs % 60);
}

std::string percentValueInt(int64_t value, int64_t total) {
  if (total < 1) total = 1;
  return twoDecimals(double(value) * 100.0 / double(total));
}

std::string percentValueTime(Duration value, Duration total) {
  if (total < std::chrono::milliseconds(1)) return "0.00";
  double v = std::chrono::duration<double>(value).count();
  double t = std::chrono::duration<double>(total).count();
  return twoDecimals(v * 100.0 / t - 100.0);
}

std::string percentValuePercent(double value, double total) {
  // A tiny total can push the quotient to infinity, which twoDecimals could not convert to an
  // integer.
  if (total == 0.0 || !std::isfinite(value * 100.0 / total)) return "0.00";
  return twoDecimals(value * 100.0 / total - 100.0);
}

}  // namespace hitloom::web
