#pragma once

#include <memory>
#include <string>
#include <vector>

#include "reports/report.h"
#include "reports/rows.h"

// What the session-metric reports (audience breakdowns, traffic sources) and Landing Pages share:
// a row of session counts, its chart, and the report type of the dimension breakdowns.
namespace hitloom::reports {

// Sessions of one row of one day (or merged).
struct SessionRow {
  aggregator::TextId dimension1 = 0;
  aggregator::TextId dimension2 = 0;
  uint32_t entrances = 0;  // sessions that entered on the row (Landing Pages)
  uint32_t pageviews = 0;
  uint32_t sessions = 0;
  uint32_t newSessions = 0;
  Duration duration{0};
  uint32_t bounces = 0;
  uint32_t newUsers = 0;

  // Inline and without branches: it runs twice for every session of a view (its row and its
  // day), and whether a session bounced or was a first visit follows no pattern.
  void addSession(const aggregator::Session& s) {
    const bool firstVisit = s.IsFirstTimeVisit();
    entrances += 1;
    pageviews += s.PageCount;
    sessions += 1;
    duration += s.Duration;
    bounces += s.PageCount == 1;
    newUsers += firstVisit;
    newSessions += firstVisit;
  }
  void addCounters(const SessionRow& other);
};

double usersCount(const Merged<SessionRow>& m);
double newUsersCount(const Merged<SessionRow>& m);
double sessionsCount(const Merged<SessionRow>& m);
double bounceRate(const Merged<SessionRow>& m);
double pagesPerSession(const Merged<SessionRow>& m);
double avgSessionSeconds(const Merged<SessionRow>& m);
Duration avgSessionDuration(const Merged<SessionRow>& m);

// The ten daily session series. "Pages / Session" gets a maximum only when `pagesMax`.
ChartData sessionChart(const PreparedRows<SessionRow>& rows, bool pagesMax, std::string selected);

// One member of the dimension-breakdown family.
struct SessionReportConfig {
  ReportInfo info;             // Ctor left empty; the registry sets it
  std::string defaultPrimary;  // id used when the view names none
  bool fixedPrimary = false;   // the primary column is always defaultPrimary
  // Null: every session counts.
  bool (*sessionFilter)(const aggregator::Aggregator&, const aggregator::Session&) = nullptr;
  std::vector<std::string> primaryIds;    // PrimaryDimensions, in order
  std::vector<std::string> secondaryIds;  // SecondaryDimensions, in order
  std::string templateFile;
  bool pagesPerSessionMax = false;  // the "Pages / Session" series gets a maximum
};

// Builds a report of the family. `config` must outlive the report (members keep theirs in
// function-local statics).
std::unique_ptr<Report> makeSessionReport(const SessionReportConfig& config,
                                          const aggregator::Aggregator& aggregator,
                                          const Query& query);

// ReportInfo of a member with its constructor set.
ReportInfo sessionReportInfo(const SessionReportConfig& config);

}  // namespace hitloom::reports
