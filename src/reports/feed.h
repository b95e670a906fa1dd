#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "aggregator/aggregator.h"
#include "base/error.h"
#include "base/time.h"

namespace hitloom::reports {

// One calendar day of a report's range, in the range's zone.
struct Day {
  TimePoint start{};                   // midnight starting the day
  TimePoint end{};                     // midnight starting the next day
  std::chrono::year_month_day date{};  // the calendar day
  int64_t key = 0;                     // year * 1000 + day of the year (1 for 1 January)
};

// The days of the aggregator's range: n = ceil(hours(to - from) / 24) days, the i-th being the
// day of `from` advanced by i calendar days (same clock time) in the aggregator's zone.
// Ascending and distinct.
std::vector<Day> RangeDays(const aggregator::Aggregator& aggregator);

// The text of a time in the zone, for messages.
std::string zonedTimeText(TimePoint t, aggregator::Zone zone);

// Finds which of a range's days holds a time. Sessions come in visitor order, so their days jump
// around, and a search mispredicted its steps; days are 24 hours long but for daylight-saving
// shifts, so the count of whole days from the first start is the day or next to it.
class DayFinder {
 public:
  static constexpr size_t kNoDay = SIZE_MAX;

  // `days` as RangeDays gives them: ascending and contiguous.
  explicit DayFinder(const std::vector<Day>& days)
      : ends_(days.empty() ? TimePoint{} : days.back().end) {
    for (const Day& day : days) starts_.push_back(day.start);
  }

  // The index of the day holding `t`, or kNoDay.
  size_t Find(TimePoint t) const {
    if (starts_.empty() || t < starts_[0] || t >= ends_) return kNoDay;
    size_t day = std::min(size_t((t - starts_[0]) / std::chrono::days(1)), starts_.size() - 1);
    while (t < starts_[day]) --day;
    while (day + 1 < starts_.size() && t >= starts_[day + 1]) ++day;
    return day;
  }

 private:
  std::vector<TimePoint> starts_;
  TimePoint ends_;  // end of the last day
};

// "Unable to get daily data block for day '<start time>'": a session started on no day of the
// range, an internal inconsistency of the report code.
Error noDayError(TimePoint start, aggregator::Zone zone);

// Daily feeding: one empty block per day of the range (report.MakeDailyData(day)), then every
// session handed to the block of the day, in the aggregator's zone, on which it started
// (report.ProcessSession(block, session)). Blocks are returned in ascending date order. A session
// that starts on no day of the range fails with noDayError.
//
// `Report` provides: const aggregator::Aggregator& Aggregator() const;
// Block MakeDailyData(const Day&); void ProcessSession(Block&, const aggregator::Session&).
template <typename Block, typename Report>
Result<std::vector<Block>> FeedReportWithData(Report& report) {
  const aggregator::Aggregator& aggregator = report.Aggregator();
  std::vector<Day> days = RangeDays(aggregator);
  std::vector<Block> blocks;
  blocks.reserve(days.size());
  for (const Day& day : days) blocks.push_back(report.MakeDailyData(day));

  const DayFinder finder(days);
  for (const aggregator::Session& session : aggregator.Sessions()) {
    const size_t day = finder.Find(session.StartTime);
    if (day == DayFinder::kNoDay) return Fail(noDayError(session.StartTime, aggregator.TimeZone()));
    report.ProcessSession(blocks[day], session);
  }
  return blocks;
}

}  // namespace hitloom::reports
