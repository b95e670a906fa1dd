/*
 * Formats numbers, durations and percentages as text for display. The percentage functions end in
 * twoDecimals, so they share its rounding and sign.
 */
#include "web/figures.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace hitloom::web {

std::string twoDecimals(double v) {
  // Expects a finite v whose hundredfold fits int64_t. The sign is printed separately because -0.5
  // has a whole part of 0, which would lose it.
  auto a = static_cast<int64_t>(100.0 * std::fabs(v) + 0.5);
  return fmt::format("{}{}.{:02d}", v < 0 ? "-" : "", a / 100, a % 100);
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
  // Integer division truncates towards zero, so half a second is added or subtracted to match the
  // sign: 1.5 s gives 2, -1.5 s gives -2.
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
  if (total == 0.0 || !std::isfinite(value * 100.0 / total)) return "0.00";
  return twoDecimals(value * 100.0 / total - 100.0);
}

}  // namespace hitloom::web
