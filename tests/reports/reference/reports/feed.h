#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "reference/aggregator/aggregator.h"
#include "base/time.h"
#include "reference/table/table.h"

namespace hitloom::reference::reports {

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

// Daily feeding: one empty block per day of the range (report.MakeDailyData(day)), then every
// session handed to the block of the day, in the aggregator's zone, on which it started
// (report.ProcessSession(block, session)). Blocks are returned in ascending date order. A session
// that starts on no day of the range throws ConsistencyFailure
// "Unable to get daily data block for day '<start time>'".
//
// `Report` provides: const aggregator::Aggregator& Aggregator() const;
// Block MakeDailyData(const Day&); void ProcessSession(Block&, const aggregator::Session&).
template <typename Block, typename Report>
std::vector<Block> FeedReportWithData(Report& report) {
  const aggregator::Aggregator& aggregator = report.Aggregator();
  std::vector<Day> days = RangeDays(aggregator);
  std::vector<Block> blocks;
  blocks.reserve(days.size());
  for (const Day& day : days) blocks.push_back(report.MakeDailyData(day));

  // Days are contiguous, so a session's day is found by its start time among the day starts.
  for (const aggregator::Session& session : aggregator.Sessions()) {
    auto after = std::upper_bound(days.begin(), days.end(), session.StartTime,
                                  [](TimePoint t, const Day& d) { return t < d.start; });
    if (after == days.begin() || session.StartTime >= std::prev(after)->end) {
      throw table::ConsistencyFailure(
          fmt::format("Unable to get daily data block for day '{}'",
                      zonedTimeText(session.StartTime, aggregator.TimeZone())));
    }
    report.ProcessSession(blocks[std::prev(after) - days.begin()], session);
  }
  return blocks;
}

}  // namespace hitloom::reference::reports
