/*
 * Defines a report that groups sessions by landing page, or by another dimension chosen for the
 * first column. For each session, feed finds the row by the view's two dimension values and lets
 * SessionRow add up its counters. Readers over the merged rows, some local and some shared with
 * other session reports, supply cells, sort keys and chart points. layout() joins all of these,
 * and Info() turns it into the registry entry.
 */
#include "reports/behavior_landing/report.h"

#include "reports/page_report.h"
#include "reports/session_metrics.h"

namespace hitloom::reports::behavior_landing {
namespace {

using aggregator::Session;

// Serves as both the primary and the secondary choices; landing-page must stay in it, as layout()
// names it as the default.
const std::vector<std::string>& dimensionIds() {
  static const std::vector<std::string> ids = {
      "landing-page",    "country",     "country-code", "region",     "city",
      "channel",         "source",      "medium",       "campaign",   "source-path",
      "referrer",        "user-type",   "os",           "os-version", "browser",
      "browser-version", "device-type", "device-arch",  "device-bits"};
  return ids;
}

// Share of sessions that were new: 3 of 12 give 25. It is left unrounded, and layout() uses it for
// the cell, the sort key and the chart alike.
double newSessionsRate(const Merged<SessionRow>& m) {
  return percent(m.row.newSessions, m.row.sessions);
}
int64_t sessions(const Merged<SessionRow>& m) { return m.row.sessions; }
int64_t newSessions(const Merged<SessionRow>& m) { return m.row.newSessions; }
// Users come from the merged row itself, not from the counters in SessionRow: a visitor with
// several sessions cannot be counted by adding sessions up.
int64_t users(const Merged<SessionRow>& m) { return m.users; }
int64_t newUsers(const Merged<SessionRow>& m) { return m.row.newUsers; }
int64_t bounces(const Merged<SessionRow>& m) { return m.row.bounces; }
// The base is users, not sessions, unlike newSessionsRate: 2 new users among 8 users give 25,
// however many sessions they had.
ChartNumber newUsersRateRounded(const Merged<SessionRow>& m) {
  return round2(percent(m.row.newUsers, m.users));
}
ChartNumber bounceRateRounded(const Merged<SessionRow>& m) { return round2(bounceRate(m)); }
ChartNumber pagesPerSessionRounded(const Merged<SessionRow>& m) {
  return round2(pagesPerSession(m));
}
// The chart plots this average as a number of minutes, so 90 seconds becomes 1.5; the table column
// takes the duration itself through AsCell.
ChartNumber avgSessionMinutes(const Merged<SessionRow>& m) {
  return round2(minutes(avgSessionDuration(m)));
}

// A session adds to the row of its values of the view's dimensions (its landing page unless the
// view names another).
void feed(const aggregator::Aggregator& aggregator, const Dimensions& dimensions, const Session& s,
          PageReportLayout<SessionRow>::Part& part) {
  // Both values are read at the session, with no page view given, so each session lands in exactly
  // one row per view.
  part.add(dimensions.value1(aggregator, s, nullptr), dimensions.value2(aggregator, s, nullptr),
           [&s](SessionRow& row) { row.addSession(s); });
}

// New sessions and bounces name sessions as their axis measure, and new users name users, so a
// part is drawn to the same scale as its whole. The labels in sortKeys are matched by text:
// defaultSort has to equal one of them.
const PageReportLayout<SessionRow>& layout() {
  static const PageReportLayout<SessionRow> layout{
      .name = "Landing Pages",
      .group = "Behavior",
      .id = "landing-pages",
      .templateFile = "templates/reports/landing-pages.html",
      .defaultPrimary = "landing-page",
      .primaryIds = dimensionIds(),
      .secondaryIds = dimensionIds(),
      .feed = feed,
      .columns =
          {
              {table::ColumnSessions, Shown::kCount, AsCell<sessions>},
              {table::ColumnNewSessionsRate, Shown::kPercent, AsCell<newSessionsRate>},
              {table::ColumnNewUsers, Shown::kCount, AsCell<newUsers>},
              {table::ColumnBounceRate, Shown::kPercent, AsCell<bounceRate>},
              {table::ColumnPagesPerSession, Shown::kRate, AsCell<pagesPerSession>},
              {table::ColumnAverageSessionDuration, Shown::kTime, AsCell<avgSessionDuration>},
          },
      .sortKeys =
          {
              {"Sessions", sessionsCount},
              {"% New Sessions", newSessionsRate},
              {"New Users", newUsersCount},
              {"Users", usersCount},
              {"Bounce Rate", bounceRate},
              {"Pages / Session", pagesPerSession},
              {"Avg. Session Duration", avgSessionSeconds},
          },
      .defaultSort = "Sessions",
      .series =
          {
              {table::ColumnSessions, AsNumber<sessions>, Axis::kLargest, sessions},
              {table::ColumnNewSessions, AsNumber<newSessions>, Axis::kLargest, sessions},
              {table::ColumnNewSessionsRate, AsNumber<newSessionsRate>, Axis::kPercent},
              {table::ColumnUsers, AsNumber<users>, Axis::kLargest, users},
              {table::ColumnNewUsers, AsNumber<newUsers>, Axis::kLargest, users},
              {table::ColumnNewUsersRate, newUsersRateRounded, Axis::kPercent},
              {table::ColumnBounces, AsNumber<bounces>, Axis::kLargest, sessions},
              {table::ColumnBounceRate, bounceRateRounded, Axis::kPercent},
              {table::ColumnPagesPerSession, pagesPerSessionRounded, Axis::kFree},
              {table::ColumnAverageSessionDuration, avgSessionMinutes, Axis::kFree},
          },
  };
  return layout;
}

}  // namespace

ReportInfo Info() { return PageReportInfo(layout()); }

}  // namespace hitloom::reports::behavior_landing
