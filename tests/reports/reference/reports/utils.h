#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "reports/query.h"

// Arithmetic and markup helpers shared by the report families.
namespace hitloom::reference::reports {

using hitloom::reports::Query;
using hitloom::reports::ParseQuery;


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

// &, <, >, " and ' replaced by character references.
std::string escapeHTML(std::string_view text);

// The link a table title carries: the view narrowed to exactly `value` in one column.
// <a href="?..." title="value">value</a>, all three escaped.
std::string titleLink(const Query& query, bool primary, std::string_view value);

// Counts distinct dense ids (visitors, sessions) over any number of passes. Each pass starts
// with next(); mark() then tells whether an id is new in the pass. One array, no hashing.
class Marks {
 public:
  explicit Marks(size_t size) : stamps_(size, 0) {}
  void next() {
    if (++generation_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      generation_ = 1;
    }
  }
  bool mark(uint32_t id) {
    if (stamps_[id] == generation_) return false;
    stamps_[id] = generation_;
    return true;
  }
  // Number of ids of `ids` not yet marked in this pass; marks them.
  int64_t markAll(const std::vector<uint32_t>& ids) {
    int64_t added = 0;
    for (uint32_t id : ids) added += mark(id);
    return added;
  }

 private:
  std::vector<uint32_t> stamps_;
  uint32_t generation_ = 0;
};

// Appends `id` unless it is the last one already there; a session's page views are fed one
// after another, so this keeps a day row's list free of repeats from one session.
inline void addId(std::vector<uint32_t>& ids, uint32_t id) {
  if (ids.empty() || ids.back() != id) ids.push_back(id);
}

}  // namespace hitloom::reference::reports
