/*
 * Builds the reports whose rows are summed from whole sessions, together with their metrics and
 * daily chart. PrepareData() gets the merged rows from the memo or feeds the sessions through
 * RowFeed, sorts positions up to the end of the page, then formats that page and the chart from
 * the same shared rows. The metric functions serve as sort keys, table cells and chart values
 * alike, so the three agree. A config is held by reference or pointer throughout and has to
 * outlive the reports and infos made from it.
 */
#include "reports/session_metrics.h"

#include <array>

namespace hitloom::reports {
namespace {

using aggregator::Session;
using table::ColumnName;

// One view of a session report. It keeps its own copy of the query but only references to the
// config and the aggregator, so both must outlive it. The shared rows are const: sorting yields
// positions and leaves the rows alone, because other views may hold the same ones.
class sessionReport : public Report {
 public:
  sessionReport(const SessionReportConfig& config, const aggregator::Aggregator& aggregator,
                const Query& query)
      : config_(config), info_(sessionReportInfo(config)), aggregator_(aggregator), query_(query) {
    // A fixed primary wins over whatever the query asks for; otherwise the query's choice applies,
    // and the default fills in when it is empty.
    std::string primary =
        config.fixedPrimary || query.Primary.empty() ? config.defaultPrimary : query.Primary;
    dimensions_ = resolveDimensions(primary, query);
  }

  const ReportInfo& Info() const override { return info_; }

  Result<ReportData> PrepareData() override {
    // The inner callback runs only when the memo lacks these rows, and possibly on two threads at
    // once. It may therefore only read the captured state and must write through `part`.
    auto rows = sharedRows<SessionRow>(aggregator_, info_.Id, query_, [&](const auto* unfiltered) {
      RowFeed<SessionRow> feed(aggregator_, query_, unfiltered);
      return feed.run([&](const Session& s, auto& part) {
        // Returning before add() leaves the session out of everything, totals included: the part
        // counts a visitor and session only if something was added.
        if (config_.sessionFilter && !config_.sessionFilter(aggregator_, s)) return;
        // Rows here are made per session, so there is no page view to hand over: the readers get
        // null and have to work from the session alone.
        part.add(dimensions_.value1(aggregator_, s, nullptr),
                 dimensions_.value2(aggregator_, s, nullptr),
                 [&s](SessionRow& row) { row.addSession(s); });
      });
    });
    if (!rows) return Fail(rows.error());
    static constexpr std::array<Comparator<SessionRow>, 6> comparators = {{
        {"Users", usersCount},
        {"New Users", newUsersCount},
        {"Sessions", sessionsCount},
        {"Bounce Rate", bounceRate},
        {"Pages / Session", pagesPerSession},
        {"Avg. Session Duration", avgSessionSeconds},
    }};
    // Holds positions into the shared rows, and only up to the end of the page. An unknown sorting
    // column falls back to "Users", descending.
    const std::vector<uint32_t> order =
        sortedOrder((*rows)->rows, aggregator_, query_, comparators, "Users");

    ReportData data;
    auto table = formatTable(**rows, order);
    if (!table) return Fail(table.error());
    data.Table = std::move(*table);
    // Counts every row passing the filters, not just those on the page, so paging knows the full
    // length.
    data.TotalTableRows = int64_t((*rows)->rows.size());
    data.Chart = ComputeMaxesAndSteps(sessionChart(**rows, config_.pagesPerSessionMax, "Users"));
    return data;
  }

  Result<std::vector<Dimension>> PrimaryDimensions() const override {
    return CollectDimensions(true,
                             PrimaryDefaultingTo(config_.defaultPrimary, config_.fixedPrimary),
                             config_.primaryIds);
  }
  Result<std::vector<Dimension>> SecondaryDimensions() const override {
    return CollectDimensions(false,
                             PrimaryDefaultingTo(config_.defaultPrimary, config_.fixedPrimary),
                             config_.secondaryIds);
  }
  std::vector<std::string> TemplateFilesHTML() const override { return {config_.templateFile}; }

 private:
  Result<table::SerializedTable> formatTable(const PreparedRows<SessionRow>& rows,
                                             const std::vector<uint32_t>& order) const {
    auto t = table::Table::New(dimensions_.name1, dimensions_.name2);
    setTitleLinks(*t, query_, !dimensions_.name2.empty());
    const auto& all = rows.total;
    const auto& filtered = rows.filtered;
    // The columns must be added in the same order as the cells of each row below. Rates in the
    // totals come from the summed counters, not from averaging the rows' rates.
    t->AddColumnInt(table::ColumnUsers, all.users, filtered.users);
    t->AddColumnInt(table::ColumnNewUsers, all.row.newUsers, filtered.row.newUsers);
    t->AddColumnInt(table::ColumnSessions, all.row.sessions, filtered.row.sessions);
    t->AddColumnPercent(table::ColumnBounceRate, bounceRate(all), bounceRate(filtered));
    t->AddColumnRate(table::ColumnPagesPerSession, pagesPerSession(all), pagesPerSession(filtered));
    t->AddColumnTime(table::ColumnAverageSessionDuration, avgSessionDuration(all),
                     avgSessionDuration(filtered));
    // These bounds must match those sortedOrder() used, or order[i] would run past its end. With
    // RowStart 10, RowCount 10 and 25 rows, `order` has 20 entries and the loop reads 10 to 19.
    // Past the last row both are empty.
    auto [first, last] = pageBounds(query_, rows.rows.size());
    for (size_t i = first; i < last; ++i) {
      const Merged<SessionRow>& m = rows.rows[order[i]];
      // The index is the row's position in the whole sorted view, so a second page continues the
      // numbering of the first.
      auto added = addRowOrFail(*t, int64_t(i), aggregator_.Text(m.row.dimension1),
                                aggregator_.Text(m.row.dimension2),
                                {m.users, m.row.newUsers, m.row.sessions, bounceRate(m),
                                 pagesPerSession(m), avgSessionDuration(m)});
      if (!added) return Fail(added.error());
    }
    return t->Serialize();
  }

  const SessionReportConfig& config_;
  ReportInfo info_;
  const aggregator::Aggregator& aggregator_;
  // A copy, so the report does not depend on the caller's query staying alive; RowFeed refers to
  // this one while it runs.
  Query query_;
  Dimensions dimensions_;
};

}  // namespace

// Sums what can simply be added and leaves the dimension ids of the target untouched. Distinct
// users are kept in Merged instead, since one visitor may appear in several rows. A counter added
// to SessionRow must be added here too, or totals and merged halves would miss it.
void SessionRow::addCounters(const SessionRow& other) {
  entrances += other.entrances;
  pageviews += other.pageviews;
  sessions += other.sessions;
  newSessions += other.newSessions;
  duration += other.duration;
  bounces += other.bounces;
  newUsers += other.newUsers;
}

double usersCount(const Merged<SessionRow>& m) { return double(m.users); }
double newUsersCount(const Merged<SessionRow>& m) { return double(m.row.newUsers); }
double sessionsCount(const Merged<SessionRow>& m) { return double(m.row.sessions); }
double bounceRate(const Merged<SessionRow>& m) { return percent(m.row.bounces, m.row.sessions); }
double pagesPerSession(const Merged<SessionRow>& m) {
  return ratio(m.row.pageviews, m.row.sessions);
}
Duration avgSessionDuration(const Merged<SessionRow>& m) {
  return averageSeconds(m.row.duration, m.row.sessions);
}
double avgSessionSeconds(const Merged<SessionRow>& m) {
  return double(avgSessionDuration(m).count());
}

// Turns each day's merged rows into one chart point and gathers the maxima on the way. Users are
// distinct within a day: a visitor with sessions on two days counts in both, so the days can sum
// to more than the table's total. The maxima start at 0, which is also what a chart without days
// reports.
ChartData sessionChart(const PreparedRows<SessionRow>& rows, bool pagesMax, std::string selected) {
  ChartData chart;
  int64_t maxSessions = 0, maxUsers = 0;
  double maxPages = 0;
  for (const auto& [day, m] : rows.chart) {
    const SessionRow& r = m.row;
    maxSessions = std::max(maxSessions, int64_t(r.sessions));
    maxUsers = std::max(maxUsers, int64_t(m.users));
    maxPages = std::max(maxPages, pagesPerSession(m));
    chart.Data.push_back(
        ChartDay{day.start,
                 day.date,
                 {
                     {ColumnName(table::ColumnSessions), r.sessions},
                     {ColumnName(table::ColumnNewSessions), r.newSessions},
                     {ColumnName(table::ColumnNewSessionsRate), percent(r.newSessions, r.sessions)},
                     {ColumnName(table::ColumnUsers), m.users},
                     {ColumnName(table::ColumnNewUsers), r.newUsers},
                     {ColumnName(table::ColumnNewUsersRate), round2(percent(r.newUsers, m.users))},
                     {ColumnName(table::ColumnBounces), r.bounces},
                     {ColumnName(table::ColumnBounceRate), round2(bounceRate(m))},
                     {ColumnName(table::ColumnPagesPerSession), round2(pagesPerSession(m))},
                     {ColumnName(table::ColumnAverageSessionDuration),
                      round2(minutes(avgSessionDuration(m)))},
                 }});
  }
  auto series = [](table::Column id, std::optional<ChartNumber> max) {
    return ChartSeries{ColumnName(id), max, std::nullopt};
  };
  // Subsets share the scale of their whole so the lines compare: daily sessions of 3, 8 and 5 give
  // 8 as the maximum for sessions, new sessions and bounces. Percentages use a fixed 100. Series
  // without a maximum here are passed on with none set.
  chart.Values = {
      series(table::ColumnSessions, maxSessions),
      series(table::ColumnNewSessions, maxSessions),
      series(table::ColumnNewSessionsRate, int64_t(100)),
      series(table::ColumnUsers, maxUsers),
      series(table::ColumnNewUsers, maxUsers),
      series(table::ColumnNewUsersRate, int64_t(100)),
      series(table::ColumnBounces, maxSessions),
      series(table::ColumnBounceRate, int64_t(100)),
      series(table::ColumnPagesPerSession,
             pagesMax ? std::optional<ChartNumber>(maxPages) : std::nullopt),
      series(table::ColumnAverageSessionDuration, std::nullopt),
  };
  chart.SelectedValue = std::move(selected);
  return chart;
}

std::unique_ptr<Report> makeSessionReport(const SessionReportConfig& config,
                                          const aggregator::Aggregator& aggregator,
                                          const Query& query) {
  return std::make_unique<sessionReport>(config, aggregator, query);
}

// Copies the config's info and adds a constructor that captures a pointer to the config, not a
// copy. The report's own constructor calls this as well; that does not recurse, because Ctor is
// only stored here, not run.
ReportInfo sessionReportInfo(const SessionReportConfig& config) {
  ReportInfo info = config.info;
  const SessionReportConfig* c = &config;
  info.Ctor = [c](const aggregator::Aggregator& aggregator,
                  const Query& query) -> Result<std::unique_ptr<Report>> {
    return makeSessionReport(*c, aggregator, query);
  };
  return info;
}

}  // namespace hitloom::reports
