/*
 * Counts sessions, page views and exits into rows and describes, per report, how those rows become
 * a table and a chart. A report's rows function feeds each session of the view to an adder, which
 * picks the row by two dimension ids and bumps its counters. After merging, small figure functions
 * read a merged row, and the definitions wrap them as cells, sort keys or chart values. Each
 * definition is a function-local static, since the registry entry built from it keeps its address.
 * The column, key and id vectors at namespace scope must be initialised before the first call that
 * builds a definition, because definitions copy them.
 */
#include "reports/table_reports.h"

#include <span>

#include "reports/table_report.h"

// The reports with a table, as data: three kinds of row (sessions, page views, exits),
// their figures, and per report its dimensions, columns, sort keys and chart series.
namespace hitloom::reports {
namespace {

using aggregator::Session;
using table::Column;

// Sessions of one row of one day (or merged): the audience, traffic-source and landing-page
// reports.
struct SessionRow {
  // The two ids are the row's key. They stay ids while counting and are turned into text when the
  // table is formatted.
  aggregator::TextId dimension1 = 0;
  aggregator::TextId dimension2 = 0;
  uint32_t pageviews = 0;
  uint32_t sessions = 0;
  uint32_t newSessions = 0;
  // A plain sum, so that rows can be merged by adding. It is divided by the sessions only when a
  // figure is read.
  Duration duration{0};
  // Counts sessions with a PageCount of exactly 1, so a session with a PageCount of 0 is not a
  // bounce.
  uint32_t bounces = 0;
  uint32_t newUsers = 0;

  // Without branches: it runs twice for every session of a view (its row and its day), and
  // whether a session bounced or was a first visit follows no pattern.
  void addSession(const Session& s) {
    // Read once and added as 0 or 1 to both counters below. A first visit of 3 pages adds 3 to
    // pageviews, 1 to sessions, newUsers and newSessions, and 0 to bounces.
    const bool firstVisit = s.IsFirstTimeVisit();
    pageviews += s.PageCount;
    sessions += 1;
    duration += s.Duration;
    bounces += s.PageCount == 1;
    newUsers += firstVisit;
    newSessions += firstVisit;
  }
  // Adds the counters and leaves the dimension ids of this row as they are. A counter added to the
  // struct has to be added here too, or its value is lost whenever rows are merged.
  void addCounters(const SessionRow& other) {
    pageviews += other.pageviews;
    sessions += other.sessions;
    newSessions += other.newSessions;
    duration += other.duration;
    bounces += other.bounces;
    newUsers += other.newUsers;
  }
};

// Comes from the merge and not from a counter of the row, so addCounters has no part in it. The
// return types of these functions matter: formatTable reads a kCount cell as int64_t, a kPercent
// or kRate cell as double and a kTime cell as Duration, and std::get throws on a mismatch.
int64_t users(const Merged<SessionRow>& m) { return m.users; }
int64_t newUsers(const Merged<SessionRow>& m) { return m.row.newUsers; }
int64_t sessions(const Merged<SessionRow>& m) { return m.row.sessions; }
int64_t newSessions(const Merged<SessionRow>& m) { return m.row.newSessions; }
int64_t bounces(const Merged<SessionRow>& m) { return m.row.bounces; }
// Rates are taken from the merged sums, not averaged over days. One new session out of 1 on one
// day and 1 out of 9 on the next give 2 of 10, which is 20 percent, where the mean of the two
// daily rates would be about 56.
double newSessionsRate(const Merged<SessionRow>& m) {
  return percent(m.row.newSessions, m.row.sessions);
}
double bounceRate(const Merged<SessionRow>& m) { return percent(m.row.bounces, m.row.sessions); }
// Divides by sessions, so 2 sessions with 1 and 4 pages give 2.5.
double pagesPerSession(const Merged<SessionRow>& m) {
  return ratio(m.row.pageviews, m.row.sessions);
}
// Returns a Duration, which makes AsCell yield a time cell and AsSortKey sort by its count.
Duration avgSessionDuration(const Merged<SessionRow>& m) {
  return averageSeconds(m.row.duration, m.row.sessions);
}
// The base is the merge's users, not the sessions used by newSessionsRate, so the two rates can
// differ for the same row even though newUsers and newSessions grow together.
ChartNumber newUsersRateRounded(const Merged<SessionRow>& m) {
  return round2(percent(m.row.newUsers, m.users));
}
ChartNumber bounceRateRounded(const Merged<SessionRow>& m) { return round2(bounceRate(m)); }
ChartNumber pagesPerSessionRounded(const Merged<SessionRow>& m) {
  return round2(pagesPerSession(m));
}
// The chart draws time as a number of minutes while the table shows the Duration itself. Sessions
// of 60 and 120 seconds average 90 seconds and are drawn as 1.5.
ChartNumber avgSessionMinutes(const Merged<SessionRow>& m) {
  return round2(minutes(avgSessionDuration(m)));
}

// Stands in as the filter of reports that count all sessions. As a template argument it is known
// at compile time, so the test in addSession can be inlined away.
bool everySession(const aggregator::Aggregator&, const Session&) { return true; }
// Compares text ids, not strings, against the id the aggregator holds for the referral channel.
bool referral(const aggregator::Aggregator& agg, const Session& s) {
  return agg.OriginOf(s).Channel == agg.Fixed().channelReferral;
}
// A session counts when its campaign is something other than the "not set" id, whatever channel it
// came through.
bool inCampaign(const aggregator::Aggregator& agg, const Session& s) {
  return agg.OriginOf(s).Campaign != agg.Fixed().notSet;
}

// A session that `Counts` adds to the row of its values of the view's dimensions.
template <bool (*Counts)(const aggregator::Aggregator&, const Session&)>
void addSession(const aggregator::Aggregator& aggregator, const Dimensions& dimensions,
                const Session& s, RowFeed<SessionRow>::Part& part) {
  // Leaves before part.add, so a rejected session contributes to no row and no day. The
  // percentages of such a report are therefore shares of the accepted sessions, not of all
  // sessions.
  if (!Counts(aggregator, s)) return;
  part.add(dimensions.value1(aggregator, s, nullptr), dimensions.value2(aggregator, s, nullptr),
           [&s](SessionRow& row) { row.addSession(s); });
}

// The audience and traffic-source reports' table, sort keys and chart.
const std::vector<ColumnMetric<SessionRow>> kSessionColumns = {
    {Column::ColumnUsers, Shown::kCount, AsCell<users>},
    {Column::ColumnNewUsers, Shown::kCount, AsCell<newUsers>},
    {Column::ColumnSessions, Shown::kCount, AsCell<sessions>},
    {Column::ColumnBounceRate, Shown::kPercent, AsCell<bounceRate>},
    {Column::ColumnPagesPerSession, Shown::kRate, AsCell<pagesPerSession>},
    {Column::ColumnAverageSessionDuration, Shown::kTime, AsCell<avgSessionDuration>},
};
// The strings are what the view's sort column is matched against, so rewording one makes views
// that ask for the old name fall back to the default sort. They are kept apart from the columns,
// and a report may offer keys for figures it has no column for.
const std::vector<Comparator<SessionRow>> kSessionSortKeys = {
    {"Users", AsSortKey<users>},
    {"New Users", AsSortKey<newUsers>},
    {"Sessions", AsSortKey<sessions>},
    {"Bounce Rate", AsSortKey<bounceRate>},
    {"Pages / Session", AsSortKey<pagesPerSession>},
    {"Avg. Session Duration", AsSortKey<avgSessionDuration>},
};
// The ten daily session series; "Pages / Session" is scaled to its largest day when `pagesAxis`
// says so.
std::vector<SeriesMetric<SessionRow>> sessionSeries(Axis pagesAxis) {
  // A part is scaled by its whole: new sessions and bounces take the largest day of sessions, and
  // new users that of users, so their lines can be compared by height. With 40 and 70 sessions and
  // 10 and 30 new ones on two days, both axes end at 70. For pages per session the metric is null
  // when the axis is free, and the explicit Metric type is needed because nullptr and a function
  // template have no common type in the conditional.
  return {
      {Column::ColumnSessions, AsNumber<sessions>, Axis::kLargestCount, AsSortKey<sessions>},
      {Column::ColumnNewSessions, AsNumber<newSessions>, Axis::kLargestCount, AsSortKey<sessions>},
      {Column::ColumnNewSessionsRate, AsNumber<newSessionsRate>, Axis::kPercent},
      {Column::ColumnUsers, AsNumber<users>, Axis::kLargestCount, AsSortKey<users>},
      {Column::ColumnNewUsers, AsNumber<newUsers>, Axis::kLargestCount, AsSortKey<users>},
      {Column::ColumnNewUsersRate, newUsersRateRounded, Axis::kPercent},
      {Column::ColumnBounces, AsNumber<bounces>, Axis::kLargestCount, AsSortKey<sessions>},
      {Column::ColumnBounceRate, bounceRateRounded, Axis::kPercent},
      {Column::ColumnPagesPerSession, pagesPerSessionRounded, pagesAxis,
       pagesAxis == Axis::kFree ? nullptr : Metric<SessionRow>(AsSortKey<pagesPerSession>)},
      {Column::ColumnAverageSessionDuration, avgSessionMinutes, Axis::kFree},
  };
}

// Page views of one row: All Pages.
struct PageViewRow {
  // Key of the row. Either id may be the path of a page view or a value of the whole session,
  // depending on which addPageViews instance filled it.
  aggregator::TextId dimension1 = 0;
  aggregator::TextId dimension2 = 0;
  uint32_t pageviews = 0;
  uint32_t entrances = 0;       // first page views of their session
  uint32_t exits = 0;           // last page views of their session
  uint32_t bounces = 0;         // page views of one-page sessions
  Duration totalTimeOnPage{0};  // of page views that were not their session's last
  // Page views that added to totalTimeOnPage. It is the divisor of the average and has to grow in
  // step with that sum.
  uint32_t timeOnPageCount = 0;

  // Each counter has to appear here to survive a merge. The ids are not touched.
  void addCounters(const PageViewRow& other) {
    pageviews += other.pageviews;
    entrances += other.entrances;
    exits += other.exits;
    bounces += other.bounces;
    totalTimeOnPage += other.totalTimeOnPage;
    timeOnPageCount += other.timeOnPageCount;
  }
};

int64_t pageviews(const Merged<PageViewRow>& m) { return m.row.pageviews; }
// Uses the merge's user count, the same source as users() for session rows, so repeated views of a
// page do not raise it the way they raise pageviews.
int64_t uniquePageviews(const Merged<PageViewRow>& m) { return m.users; }
int64_t entrances(const Merged<PageViewRow>& m) { return m.row.entrances; }
int64_t pageBounces(const Merged<PageViewRow>& m) { return m.row.bounces; }
int64_t pageExits(const Merged<PageViewRow>& m) { return m.row.exits; }
// Is not shown as a column; it serves as the chart maximum for entrances and bounces, of which a
// session can add at most one each.
int64_t pageSessions(const Merged<PageViewRow>& m) { return m.sessions; }
// Divides by the merge's sessions, not by page views, because a bounce is a property of a session.
// One bounce with 4 sessions gives 25 percent, however often the page was viewed.
double pageBounceRate(const Merged<PageViewRow>& m) { return percent(m.row.bounces, m.sessions); }
// Divides by page views, since an exit is one of them. The result cannot pass 100 percent, as each
// exit is counted together with its page view.
double pageExitsRate(const Merged<PageViewRow>& m) { return percent(m.row.exits, m.row.pageviews); }
// Divides by the page views that had a following one, not by pageviews. If a page was viewed for
// 10 and 20 seconds and then once as a last page, the average is 15 seconds and not 10.
Duration avgTimeOnPage(const Merged<PageViewRow>& m) {
  return averageSeconds(m.row.totalTimeOnPage, m.row.timeOnPageCount);
}
ChartNumber avgTimeOnPageMinutes(const Merged<PageViewRow>& m) {
  return round2(minutes(avgTimeOnPage(m)));
}

// The page views of a session, each to the row of its values; a dimension read at the page view
// when Page1 (Page2) is set, and at the session otherwise.
template <bool Page1, bool Page2>
void addPageViews(const aggregator::Aggregator& aggregator, const Dimensions& dimensions,
                  const Session& s, RowFeed<PageViewRow>::Part& part) {
  // The position in this span decides what is an entrance and what is an exit, so the pages have
  // to be in the order they were viewed.
  const std::span<const aggregator::PageView> pages = aggregator.Pages(s);
  const size_t n = pages.size();
  // The reader is called only when the dimension belongs to the session. The 0 of the other case
  // is a placeholder that the loop does not use, because it takes the page's path instead.
  const aggregator::TextId session1 = Page1 ? 0 : dimensions.value1(aggregator, s, nullptr);
  const aggregator::TextId session2 = Page2 ? 0 : dimensions.value2(aggregator, s, nullptr);
  // A session without pages skips the loop and adds nothing.
  for (size_t i = 0; i < n; ++i) {
    const aggregator::PageView& page = pages[i];
    // A page viewed twice in a session adds to its row twice. For pages A, B, A lasting 10, 20 and
    // 30 seconds, with the path as the row, A gets 2 page views, 1 entrance, 1 exit and 10 seconds
    // over 1 timed view; B gets 1 page view and 20 seconds over 1. No bounce is counted, as n is
    // 3.
    part.add(Page1 ? page.Path : session1, Page2 ? page.Path : session2, [&](PageViewRow& row) {
      // Branchless: a page view's place in its session follows no pattern.
      const bool last = i + 1 == n;
      row.pageviews += 1;
      row.entrances += i == 0;
      row.exits += last;
      // In a one-page session the same page view is the entrance, the exit and the bounce.
      row.bounces += n == 1;
      // The last page's Duration is left out here and its count on the next line, so the average
      // is neither raised nor diluted by it.
      row.totalTimeOnPage += last ? Duration(0) : page.Duration;
      row.timeOnPageCount += !last;
    });
  }
}

// Every page view adds to the row of its page (or of the view's dimensions read at it). The
// readers of the session are called once per session, and the page's own path read directly;
// which of the four loops runs is chosen once per view.
Result<PreparedRows<PageViewRow>> pageViewRows(const aggregator::Aggregator& aggregator,
                                               const Query& query, const Dimensions& dimensions,
                                               const PreparedRows<PageViewRow>* unfiltered) {
  // The two flags become template arguments, which leaves no test of them inside the loop over
  // pages. Where a flag is set, the loop reads the page's path without asking the dimension's
  // reader, so the flag is valid only for a dimension whose value is that path.
  if (dimensions.pageLevel1) {
    return dimensions.pageLevel2 ? FeedSessions<PageViewRow, addPageViews<true, true>>(
                                       aggregator, query, dimensions, unfiltered)
                                 : FeedSessions<PageViewRow, addPageViews<true, false>>(
                                       aggregator, query, dimensions, unfiltered);
  }
  return dimensions.pageLevel2 ? FeedSessions<PageViewRow, addPageViews<false, true>>(
                                     aggregator, query, dimensions, unfiltered)
                               : FeedSessions<PageViewRow, addPageViews<false, false>>(
                                     aggregator, query, dimensions, unfiltered);
}

// Sessions that ended on a row's page: Exit Pages.
struct ExitRow {
  aggregator::TextId dimension1 = 0;
  aggregator::TextId dimension2 = 0;
  uint32_t exits = 0;
  // Grows by the session's whole PageCount, so it includes views of pages other than the one the
  // session ended on.
  uint32_t pageviews = 0;  // all page views of those sessions

  // Merges the two sums; the ids stay those of the receiving row.
  void addCounters(const ExitRow& other) {
    exits += other.exits;
    pageviews += other.pageviews;
  }
};

int64_t exits(const Merged<ExitRow>& m) { return m.row.exits; }
int64_t exitPageviews(const Merged<ExitRow>& m) { return m.row.pageviews; }
// The share of exits in all page views of the sessions that ended here, which differs from
// pageExitsRate. Two such sessions with 1 and 3 pages give 2 of 4, or 50 percent, even if the page
// itself was viewed only twice.
double exitsRate(const Merged<ExitRow>& m) { return percent(m.row.exits, m.row.pageviews); }
ChartNumber exitsRateRounded(const Merged<ExitRow>& m) { return round2(exitsRate(m)); }

// A session adds to the row of the page it ended on.
void addExit(const aggregator::Aggregator& aggregator, const Dimensions& dimensions,
             const Session& s, RowFeed<ExitRow>::Part& part) {
  // The first key is always the exit page and dimensions.value1 is not consulted. The report using
  // this adder therefore has to fix its primary dimension, or the column title could name
  // something the rows do not hold.
  part.add(aggregator::KeyExitPage(aggregator, s, nullptr),
           dimensions.value2(aggregator, s, nullptr), [&s](ExitRow& row) {
             row.exits += 1;
             row.pageviews += s.PageCount;
           });
}

// The column choices of the reports.
const std::vector<std::string> kLocationIds = {
    "country",       "country-code",    "region",      "city",        "channel",
    "source-medium", "source",          "medium",      "campaign",    "source-path",
    "referrer",      "landing-page",    "user-type",   "os",          "os-version",
    "browser",       "browser-version", "device-type", "device-arch", "device-bits"};
// The same twenty ids as in kLocationIds with the device ones first. The order is the order in
// which the choices are offered.
const std::vector<std::string> kDeviceIds = {
    "browser",     "os",          "browser-version", "os-version",   "device-type",
    "device-arch", "device-bits", "country",         "country-code", "region",
    "city",        "channel",     "source-medium",   "source",       "medium",
    "campaign",    "source-path", "referrer",        "landing-page", "user-type"};
const std::vector<std::string> kSourceIds = {"channel",         "source-medium",
                                             "source",          "medium",
                                             "campaign",        "source-path",
                                             "referrer",        "landing-page",
                                             "country",         "country-code",
                                             "region",          "city",
                                             "user-type",       "os",
                                             "os-version",      "browser",
                                             "browser-version", "device-type",
                                             "device-arch",     "device-bits"};
// Starts with the landing page, and unlike the three lists above has no "source-medium".
const std::vector<std::string> kLandingIds = {
    "landing-page",    "country",     "country-code", "region",     "city",
    "channel",         "source",      "medium",       "campaign",   "source-path",
    "referrer",        "user-type",   "os",           "os-version", "browser",
    "browser-version", "device-type", "device-arch",  "device-bits"};

// An audience report: sessions by `primary`, the first of `ids` (always, when `fixed`).
TableReportDef<SessionRow> audience(std::string name, std::string id, std::string primary,
                                    std::vector<std::string> primaryIds,
                                    std::vector<std::string> secondaryIds, bool fixed = false) {
  // The designated initialisers must follow the order of the members in TableReportDef.
  // defaultSort is a string_view and owns nothing, so it needs text that outlives the definition,
  // such as this literal, and should name one of the sort keys.
  return {.name = std::move(name),
          .group = "Audience",
          .id = std::move(id),
          .defaultPrimary = std::move(primary),
          .fixedPrimary = fixed,
          .primaryIds = std::move(primaryIds),
          .secondaryIds = std::move(secondaryIds),
          .rows = FeedSessions<SessionRow, addSession<everySession>>,
          .columns = kSessionColumns,
          .sortKeys = kSessionSortKeys,
          .defaultSort = "Users",
          .series = sessionSeries(Axis::kFree),
          .selected = Column::ColumnUsers};
}

// A traffic-source report: the sessions `rows` counts, by `primary`.
TableReportDef<SessionRow> trafficSource(std::string name, std::string id, std::string primary,
                                         RowsFunc<SessionRow> rows) {
  // `primary` is copied into defaultPrimary, not moved, because primaryIds reads it again further
  // down and the initialisers run in order. Only the primary choices are reordered; the secondary
  // ones keep the order of kSourceIds.
  return {.name = std::move(name),
          .group = "Acquisition",
          .id = std::move(id),
          .defaultPrimary = primary,
          .primaryIds = moveToFront(kSourceIds, primary),
          .secondaryIds = kSourceIds,
          .rows = rows,
          .columns = kSessionColumns,
          .sortKeys = kSessionSortKeys,
          .defaultSort = "Users",
          .series = sessionSeries(Axis::kLargestReal),
          .selected = Column::ColumnUsers};
}

// Built on the first call and shared by later ones. Returning a reference matters, since the
// registry entry takes the address of what it is given.
const TableReportDef<SessionRow>& location() {
  static const auto def = audience("Location", "location", "country", kLocationIds, kLocationIds);
  return def;
}
const TableReportDef<SessionRow>& newVsReturning() {
  // "user-type" stands thirteenth in kLocationIds, so it is moved to the front of both lists to
  // make the default the first choice.
  static const auto def =
      audience("New vs Returning", "new-vs-returning", "user-type",
               moveToFront(kLocationIds, "user-type"), moveToFront(kLocationIds, "user-type"));
  return def;
}
const TableReportDef<SessionRow>& browserOs() {
  static const auto def = audience("Browser & OS", "browser-os", "browser", kDeviceIds, kDeviceIds);
  return def;
}
const TableReportDef<SessionRow>& deviceTypes() {
  // With `fixed` set, a primary dimension named by the view is ignored, which is why one choice is
  // enough. The secondary dimension stays free.
  static const auto def = audience("Device Types", "device-types", "device-type", {"device-type"},
                                   kDeviceIds, /*fixed=*/true);
  return def;
}

const TableReportDef<SessionRow>& channels() {
  // "channel" already leads kSourceIds, so the primary choices keep that order.
  static const auto def = trafficSource("Channels", "channels", "channel",
                                        FeedSessions<SessionRow, addSession<everySession>>);
  return def;
}
const TableReportDef<SessionRow>& sourceMedium() {
  static const auto def = trafficSource("Source / Medium", "source-medium", "source-medium",
                                        FeedSessions<SessionRow, addSession<everySession>>);
  return def;
}
const TableReportDef<SessionRow>& referrals() {
  // The filter tests the channel while the rows are split by source, which breaks the referral
  // sessions down by where they came from.
  static const auto def = trafficSource("Referrals", "referrals", "source",
                                        FeedSessions<SessionRow, addSession<referral>>);
  return def;
}
const TableReportDef<SessionRow>& campaigns() {
  // Sessions without a campaign are dropped before counting, so the default breakdown has no row
  // for them.
  static const auto def = trafficSource("Campaigns", "campaigns", "campaign",
                                        FeedSessions<SessionRow, addSession<inCampaign>>);
  return def;
}

const TableReportDef<PageViewRow>& allPages() {
  // Uses pageViewRows because its dimensions may be read at the page view or at the session.
  // Bounces and exits can be sorted by and are drawn or used in rates, but have no column of their
  // own. In the chart, unique page views share the maximum of page views, while entrances and
  // bounces share that of sessions.
  static const TableReportDef<PageViewRow> def{
      .name = "All Pages",
      .group = "Behavior",
      .id = "all-pages",
      .defaultPrimary = "page",
      .primaryIds = moveToFront(kLandingIds, "page"),
      .secondaryIds = moveToFront(kLandingIds, "page"),
      .rows = pageViewRows,
      .columns =
          {
              {Column::ColumnPageviews, Shown::kCount, AsCell<pageviews>},
              {Column::ColumnUniquePageviews, Shown::kCount, AsCell<uniquePageviews>},
              {Column::ColumnAverageTimeOnPage, Shown::kTime, AsCell<avgTimeOnPage>},
              {Column::ColumnEntrances, Shown::kCount, AsCell<entrances>},
              {Column::ColumnBounceRate, Shown::kPercent, AsCell<pageBounceRate>},
              {Column::ColumnExitsRate, Shown::kPercent, AsCell<pageExitsRate>},
          },
      .sortKeys =
          {
              {"Pageviews", AsSortKey<pageviews>},
              {"Unique Pageviews", AsSortKey<uniquePageviews>},
              {"Avg. Time on Page", AsSortKey<avgTimeOnPage>},
              {"Entrances", AsSortKey<entrances>},
              {"Bounce Rate", AsSortKey<pageBounceRate>},
              {"% Exit", AsSortKey<pageExitsRate>},
              {"Bounces", AsSortKey<pageBounces>},
              {"Exits", AsSortKey<pageExits>},
          },
      .defaultSort = "Pageviews",
      .series =
          {
              {Column::ColumnPageviews, AsNumber<pageviews>, Axis::kLargestCount,
               AsSortKey<pageviews>},
              {Column::ColumnUniquePageviews, AsNumber<uniquePageviews>, Axis::kLargestCount,
               AsSortKey<pageviews>},
              {Column::ColumnEntrances, AsNumber<entrances>, Axis::kLargestCount,
               AsSortKey<pageSessions>},
              {Column::ColumnExitsRate, AsNumber<pageExitsRate>, Axis::kPercent},
              {Column::ColumnBounces, AsNumber<pageBounces>, Axis::kLargestCount,
               AsSortKey<pageSessions>},
              {Column::ColumnBounceRate, AsNumber<pageBounceRate>, Axis::kPercent},
              {Column::ColumnAverageTimeOnPage, avgTimeOnPageMinutes, Axis::kFree},
          },
      .selected = Column::ColumnPageviews,
  };
  return def;
}

const TableReportDef<SessionRow>& landingPages() {
  // Counts the same rows as the audience reports but shows other columns. New sessions appear as a
  // rate, and users remain a sort key without a column, so a view can still order by them.
  static const TableReportDef<SessionRow> def{
      .name = "Landing Pages",
      .group = "Behavior",
      .id = "landing-pages",
      .defaultPrimary = "landing-page",
      .primaryIds = kLandingIds,
      .secondaryIds = kLandingIds,
      .rows = FeedSessions<SessionRow, addSession<everySession>>,
      .columns =
          {
              {Column::ColumnSessions, Shown::kCount, AsCell<sessions>},
              {Column::ColumnNewSessionsRate, Shown::kPercent, AsCell<newSessionsRate>},
              {Column::ColumnNewUsers, Shown::kCount, AsCell<newUsers>},
              {Column::ColumnBounceRate, Shown::kPercent, AsCell<bounceRate>},
              {Column::ColumnPagesPerSession, Shown::kRate, AsCell<pagesPerSession>},
              {Column::ColumnAverageSessionDuration, Shown::kTime, AsCell<avgSessionDuration>},
          },
      .sortKeys =
          {
              {"Sessions", AsSortKey<sessions>},
              {"% New Sessions", AsSortKey<newSessionsRate>},
              {"New Users", AsSortKey<newUsers>},
              {"Users", AsSortKey<users>},
              {"Bounce Rate", AsSortKey<bounceRate>},
              {"Pages / Session", AsSortKey<pagesPerSession>},
              {"Avg. Session Duration", AsSortKey<avgSessionDuration>},
          },
      .defaultSort = "Sessions",
      .series = sessionSeries(Axis::kFree),
      .selected = Column::ColumnSessions,
  };
  return def;
}

const TableReportDef<ExitRow>& exitPages() {
  // The primary is fixed because addExit keys every row by the exit page. Exits and page views
  // each have their own chart maximum here, unlike the paired series of the other reports, so
  // their heights are not on one scale.
  static const TableReportDef<ExitRow> def{
      .name = "Exit Pages",
      .group = "Behavior",
      .id = "exit-pages",
      .defaultPrimary = "exit-page",
      .fixedPrimary = true,
      .primaryIds = {"exit-page"},
      .secondaryIds = kLandingIds,
      .rows = FeedSessions<ExitRow, addExit>,
      .columns =
          {
              {Column::ColumnExits, Shown::kCount, AsCell<exits>},
              {Column::ColumnPageviews, Shown::kCount, AsCell<exitPageviews>},
              {Column::ColumnExitsRate, Shown::kPercent, AsCell<exitsRate>},
          },
      .sortKeys =
          {
              {"Exits", AsSortKey<exits>},
              {"Pageviews", AsSortKey<exitPageviews>},
              {"% Exit", AsSortKey<exitsRate>},
          },
      .defaultSort = "Exits",
      .series =
          {
              {Column::ColumnExits, AsNumber<exits>, Axis::kLargestCount, AsSortKey<exits>},
              {Column::ColumnPageviews, AsNumber<exitPageviews>, Axis::kLargestCount,
               AsSortKey<exitPageviews>},
              {Column::ColumnExitsRate, exitsRateRounded, Axis::kPercent},
          },
      .selected = Column::ColumnExits,
  };
  return def;
}

}  // namespace

// The order here is the order of the returned entries. Calling it again builds new entries that
// point to the same definitions, which live until the program ends. A new report needs its
// definition function listed here to be returned.
std::vector<ReportInfo> TableReports() {
  return {TableReportInfo(location()),  TableReportInfo(newVsReturning()),
          TableReportInfo(browserOs()), TableReportInfo(deviceTypes()),
          TableReportInfo(channels()),  TableReportInfo(sourceMedium()),
          TableReportInfo(referrals()), TableReportInfo(campaigns()),
          TableReportInfo(allPages()),  TableReportInfo(landingPages()),
          TableReportInfo(exitPages())};
}

}  // namespace hitloom::reports
