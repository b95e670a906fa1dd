#pragma once

#include <cmath>
#include <cstdint>

#include "base/time.h"

// Arithmetic shared by the reports.
namespace hitloom::reports {

// A count used as a divisor: 1 when it is 0, so no rate divides by zero.
inline int64_t guarded(int64_t count) { return count < 1 ? 1 : count; }

// Two decimal places, halves away from zero.
inline double round2(double v) { return std::round(v * 100) / 100; }

inline double ratio(int64_t part, int64_t whole) { return double(part) / double(guarded(whole)); }
inline double percent(int64_t part, int64_t whole) {
  return double(part) * 100 / double(guarded(whole));
}

// total / count, cut toward zero to whole seconds.
inline Duration averageSeconds(Duration total, int64_t count) {
  double seconds = double(total.count()) / 1e9 / double(guarded(count));
  return std::chrono::seconds(int64_t(seconds));
}

// A duration in minutes, as a real.
inline double minutes(Duration d) { return double(d.count()) / 6e10; }

}  // namespace hitloom::reports
