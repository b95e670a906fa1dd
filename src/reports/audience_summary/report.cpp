#include "reports/audience_summary/report.h"

#include <algorithm>
#include <ctime>

#include "reports/feed.h"
#include "reports/utils.h"

namespace hitloom::reports::audience_summary {
namespace {

using aggregator::Session;
using table::ColumnName;

// The day block: one day's audience counts.
struct tableRow {
  int64_t sessions = 0;
  int64_t users = 0;  // distinct visitors with a session that day
  int64_t newUsers = 0;
  int64_t returningUsers = 0;  // distinct visitors with a returning session that day
  int64_t bounces = 0;
  Duration duration{0};
  int64_t pageviews = 0;
};

struct datedTableRow {
  Day day;
  tableRow row;
};

// The hour of the day's clock at which `t` falls: hours since midnight on a day of 24 hours; on a
// day that the clocks shorten or lengthen, the local clock's own hour.
int hourOfDay(const Day& day, TimePoint t) {
  using std::chrono::hours;
  if (day.end - day.start == hours(24))
    return int(std::clamp<int64_t>((t - day.start) / hours(1), 0, 23));
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  return std::clamp(tm.tm_hour, 0, 23);
}

// Monday 0 to Sunday 6.
int weekdayOf(const Day& day) {
  return int(std::chrono::weekday(std::chrono::sys_days(day.date)).iso_encoding()) - 1;
}

Result<std::unique_ptr<Report>> makeSummaryReport(const aggregator::Aggregator& aggregator,
                                                  const Query& query);

class reportSummary : public Report {
 public:
  reportSummary(const aggregator::Aggregator& aggregator, const Query& query)
      : info_(audience_summary::Info()), aggregator_(aggregator), query_(query) {}

  const ReportInfo& Info() const override { return info_; }
  Result<std::vector<Dimension>> PrimaryDimensions() const override { return {}; }
  Result<std::vector<Dimension>> SecondaryDimensions() const override { return {}; }

  const aggregator::Aggregator& Aggregator() const { return aggregator_; }
  datedTableRow MakeDailyData(const Day& day) { return datedTableRow{day, {}}; }

  // Sessions come visitor by visitor, each visitor's in order of time, so a visitor's days come
  // in order too: a visitor is new to a day when the visitor or the day changes from the session
  // before. Distinct users need no set of ids.
  void ProcessSession(datedTableRow& block, const Session& s) {
    tableRow& row = block.row;
    if (s.VisitorIndex != run_.visitor) {
      run_ = visitorRun{.visitor = s.VisitorIndex};
      users_ += 1;
    }
    if (run_.userDay != &row) {
      run_.userDay = &row;
      row.users += 1;
    }
    if (!s.IsFirstTimeVisit()) {
      if (run_.returningDay != &row) {
        run_.returningDay = &row;
        row.returningUsers += 1;
      }
      returningUsers_ += !run_.returning;
      run_.returning = true;
    } else {
      row.newUsers += 1;
    }
    if (s.PageCount == 1) row.bounces += 1;
    sessionsByHour_[size_t(weekdayOf(block.day))][size_t(hourOfDay(block.day, s.StartTime))] += 1;
    row.sessions += 1;
    row.duration += s.Duration;
    row.pageviews += int64_t(s.PageCount);
  }

  Result<ReportData> PrepareData() override {
    run_ = {};
    users_ = returningUsers_ = 0;
    sessionsByHour_ = {};
    auto fed = FeedReportWithData<datedTableRow>(*this);
    if (!fed) return Fail(fed.error());
    const std::vector<datedTableRow>& blocks = *fed;

    ChartData chart;
    int64_t maxUsers = 0, maxSessions = 0, maxPageviews = 0;
    double maxSessionsPerUser = 0, maxPagesPerSession = 0;
    for (const datedTableRow& block : blocks) {
      const tableRow& r = block.row;
      int64_t u = r.users, returning = r.returningUsers;
      int64_t n = r.newUsers, s = r.sessions, p = r.pageviews, b = r.bounces;
      maxUsers = std::max(maxUsers, u);
      maxSessions = std::max(maxSessions, s);
      maxPageviews = std::max(maxPageviews, p);
      maxSessionsPerUser = std::max(maxSessionsPerUser, ratio(s, u));
      maxPagesPerSession = std::max(maxPagesPerSession, ratio(p, s));
      chart.Data.push_back(
          ChartDay{block.day.start,
                   block.day.date,
                   {
                       {ColumnName(table::ColumnUsers), u},
                       {ColumnName(table::ColumnNewUsers), n},
                       {ColumnName(table::ColumnNewUsersRate), percent(n, n + returning)},
                       {ColumnName(table::ColumnReturningUsers), returning},
                       {ColumnName(table::ColumnReturningUsersRate),
                        round2(percent(returning, n + returning))},
                       {ColumnName(table::ColumnSessions), s},
                       {ColumnName(table::ColumnSessionsPerUser), round2(ratio(s, u))},
                       {ColumnName(table::ColumnPageviews), p},
                       {ColumnName(table::ColumnPagesPerSession), round2(ratio(p, s))},
                       {ColumnName(table::ColumnAverageSessionDuration),
                        round2(minutes(r.duration) / double(guarded(s)))},
                       {ColumnName(table::ColumnBounceRate), round2(percent(b, s))},
                       {ColumnName(table::ColumnBounces), b},
                   }});
    }
    auto series = [](table::Column id, std::optional<ChartNumber> max) {
      return ChartSeries{ColumnName(id), max, std::nullopt};
    };
    chart.Values = {
        series(table::ColumnUsers, maxUsers),
        series(table::ColumnNewUsers, maxUsers),
        series(table::ColumnNewUsersRate, int64_t(100)),
        series(table::ColumnReturningUsers, maxUsers),
        series(table::ColumnReturningUsersRate, int64_t(100)),
        series(table::ColumnSessions, maxSessions),
        series(table::ColumnSessionsPerUser, maxSessionsPerUser),
        series(table::ColumnPageviews, maxPageviews),
        series(table::ColumnPagesPerSession, maxPagesPerSession),
        series(table::ColumnAverageSessionDuration, std::nullopt),
        series(table::ColumnBounceRate, int64_t(100)),
        series(table::ColumnBounces, maxSessions),
    };
    chart.SelectedValue = ColumnName(table::ColumnUsers);

    SummaryTotals totals;
    totals.TotalUsers = users_;
    totals.ReturningUsers = returningUsers_;
    int64_t bounces = 0;
    Duration duration{0};
    for (const datedTableRow& block : blocks) {
      const tableRow& r = block.row;
      totals.NewUsers += r.newUsers;
      totals.Sessions += r.sessions;
      totals.Pageviews += r.pageviews;
      bounces += r.bounces;
      duration += r.duration;
    }
    int64_t people = totals.NewUsers + totals.ReturningUsers;
    totals.NewUsersRate = percent(totals.NewUsers, people);
    totals.ReturningUsersRate = percent(totals.ReturningUsers, people);
    totals.SessionsPerUser = ratio(totals.Sessions, totals.TotalUsers);
    totals.PagesPerSession = ratio(totals.Pageviews, totals.Sessions);
    totals.AvgSessionDuration = averageSeconds(duration, totals.Sessions);
    totals.BounceRate = percent(bounces, totals.Sessions);
    totals.SessionsByHour = sessionsByHour_;

    ReportData data;
    data.Chart = ComputeMaxesAndSteps(std::move(chart));
    data.Summary = totals;
    return data;
  }

 private:
  // The visitor whose sessions are being fed, and what of it is counted already.
  struct visitorRun {
    uint32_t visitor = UINT32_MAX;           // no visitor's index: none met yet
    const tableRow* userDay = nullptr;       // the last day the visitor was counted in
    const tableRow* returningDay = nullptr;  // the same, as a returning user
    bool returning = false;                  // counted among the range's returning users
  };

  ReportInfo info_;
  const aggregator::Aggregator& aggregator_;
  Query query_;
  visitorRun run_;
  int64_t users_ = 0;           // distinct visitors of the range
  int64_t returningUsers_ = 0;  // distinct visitors with a returning session in the range
  WeekdayHourGrid sessionsByHour_{};
};

Result<std::unique_ptr<Report>> makeSummaryReport(const aggregator::Aggregator& aggregator,
                                                  const Query& query) {
  return std::make_unique<reportSummary>(aggregator, query);
}

}  // namespace

ReportInfo Info() {
  return ReportInfo{.Name = "Summary",
                    .Group = "Audience",
                    .Id = "summary",
                    .Ctor = makeSummaryReport,
                    .SameDataForEveryView = true};
}

}  // namespace hitloom::reports::audience_summary
