/*
 * Turns the counts of the imported traffic into four report definitions and hands them out as
 * registry entries. A source pairs a list of dimensions with a walk that feeds one row per count
 * to a sink; columns and series then pick figures from those rows through small accessor and
 * filter functions. Tables refer to dimensions by id and to their leading series by label, so
 * these strings have to agree across the definitions. The walks keep no state between calls, and
 * each definition is built once, on first use.
 */
#include "reports/traffic_reports.h"

#include <string>

#include "reports/count_report.h"

// The reports of every request the log holds, as data: the traffic overview, crawlers, errors
// and files, each a set of tables over the counts the import keeps.
namespace hitloom::reports {
namespace {

using aggregator::KeyCount;
using aggregator::Traffic;
using database::Facet;
using database::TrafficKind;
using table::Column;
using table::ColumnType;
using RowSink = std::function<void(const CountRow&)>;

// What a row with no value of a dimension shows.
std::string_view orNone(std::string_view text) { return text.empty() ? "(none)" : text; }

// Every line by kind, status and method.
void eachCount(const Traffic& traffic, const RowSink& sink) {
  // One row is refilled for each count, so a sink that needs its contents later has to copy them
  // during the call.
  CountRow row;
  row.values.resize(3);
  for (const aggregator::KindCount& c : traffic.Counts()) {
    const std::string status = std::to_string(c.status);
    row.day = c.day;
    row.values[0] = database::TrafficKindName(c.kind);
    row.values[1] = status;
    row.values[2] = orNone(traffic.Text(c.method));
    // Only lines of this kind count as page views; for the others the pages figure is 0 while
    // their hits and bytes still count.
    const bool page = c.kind == TrafficKind::kBrowserPage;
    row.figures = CountFigures{.hits = c.hits, .pages = page ? c.hits : 0, .bytes = c.bytes};
    // The division leaves the class of the status: 404 / 100 is 4, which ofClass<4> accepts.
    row.tags = CountTags{int(c.kind), c.status / 100};
    sink(row);
  }
}

// The rows of a facet, each with its key and (when `withDetail`) its detail as values.
template <Facet F, bool withDetail>
void eachKeyed(const Traffic& traffic, const RowSink& sink) {
  CountRow row;
  // The number of values has to equal the number of dimensions in the source that uses this walk.
  row.values.resize(withDetail ? 2 : 1);
  for (const KeyCount& k : traffic.Keyed(F)) {
    row.day = k.day;
    row.values[0] = orNone(traffic.Text(k.key));
    // Without detail the row has a single value, so writing the second would run past its end.
    if constexpr (withDetail) row.values[1] = orNone(traffic.Text(k.detail));
    row.figures = CountFigures{k.hits, k.pages, k.partial, k.bytes, k.lastSeen};
    // These rows carry no kind or status class, so the series filtered by ofKind and ofClass
    // belong to tables over kCounts.
    row.tags = CountTags{};
    sink(row);
  }
}

// The dimensions stand in the order in which eachCount fills the values: kind, status, method.
const CountSource kCounts{{{"kind", "Kind"}, {"status", "Status"}, {"method", "Method"}},
                          eachCount};
const CountSource kCrawlers{{{"crawler", "Crawler"}, {"category", "Category"}},
                            eachKeyed<Facet::kCrawler, true>};
const CountSource kNotFound{{{"not-found", "Not Found Path"}, {"referrer", "Referrer"}},
                            eachKeyed<Facet::kNotFound, true>};
const CountSource kServerErrors{{{"server-error", "Server Error Path"}, {"status", "Status"}},
                                eachKeyed<Facet::kServerError, true>};
const CountSource kFileTypes{{{"file-type", "File Type"}}, eachKeyed<Facet::kFileType, false>};
const CountSource kDownloads{{{"download", "Path"}}, eachKeyed<Facet::kDownload, false>};

int64_t hits(const CountFigures& f) { return f.hits; }
int64_t pages(const CountFigures& f) { return f.pages; }
int64_t partial(const CountFigures& f) { return f.partial; }
int64_t bytes(const CountFigures& f) { return f.bytes; }
int64_t lastSeen(const CountFigures& f) { return f.lastSeen; }

// As template parameters, the kind here and the class below make each filter a plain function that
// a series can name without captured state.
template <TrafficKind K>
bool ofKind(const CountTags& t) {
  return t.kind == int(K);
}
template <int C>
bool ofClass(const CountTags& t) {
  return t.statusClass == C;
}

const CountColumn kHits{Column::ColumnHits, ColumnType::kInt, hits};
const CountColumn kPages{Column::ColumnPages, ColumnType::kInt, pages};
const CountColumn kBandwidth{Column::ColumnBandwidth, ColumnType::kBytes, bytes};
const CountColumn kLastSeen{Column::ColumnLastSeen, ColumnType::kMoment, lastSeen};
// A download's count is its hits, shown under another heading.
const CountColumn kDownloadsColumn{Column::ColumnDownloads, ColumnType::kInt, hits};
const CountColumn kPartial{Column::ColumnPartial, ColumnType::kInt, partial};

// Defined ahead of the lists that copy them, because objects in one source file are initialised in
// order of definition.
const CountSeries kHitsSeries{"Hits", hits};
const CountSeries kBandwidthSeries{"Bandwidth (MiB)", bytes, nullptr, true};

// Hits, page views and bytes per day, by kind.
const std::vector<CountSeries> kTrafficSeries = {
    kHitsSeries,
    {"Pageviews", hits, ofKind<TrafficKind::kBrowserPage>},
    {"Resources", hits, ofKind<TrafficKind::kBrowserResource>},
    {"Crawler Hits", hits, ofKind<TrafficKind::kCrawler>},
    {"Tool Hits", hits, ofKind<TrafficKind::kOtherTool>},
    kBandwidthSeries,
};

// Hits per day by the class of their status.
const std::vector<CountSeries> kStatusSeries = {
    kHitsSeries,
    {"Successful (2xx)", hits, ofClass<2>},
    {"Redirects (3xx)", hits, ofClass<3>},
    {"Client Errors (4xx)", hits, ofClass<4>},
    {"Server Errors (5xx)", hits, ofClass<5>},
};

// Each table leads with one dimension of kCounts and lists the other two, so all three show the
// same counts from different sides.
const CountReportDef& traffic() {
  static const CountReportDef def{
      .name = "Overview",
      .group = "Traffic",
      .id = "traffic",
      .tables =
          {
              {"kind", &kCounts, {"status", "method"}, {kHits, kBandwidth}, kTrafficSeries, "Hits"},
              {"status", &kCounts, {"kind", "method"}, {kHits, kBandwidth}, kTrafficSeries, "Hits"},
              {"method", &kCounts, {"kind", "status"}, {kHits, kBandwidth}, kTrafficSeries, "Hits"},
          },
      .monthTable = true,
  };
  return def;
}

const CountReportDef& crawlers() {
  static const std::vector<CountColumn> columns = {kHits, kPages, kBandwidth, kLastSeen};
  // Pages come from the row's own figure here, not from hits filtered by kind as in
  // kTrafficSeries, because crawler rows have default tags.
  static const std::vector<CountSeries> series = {kHitsSeries, {"Pages", pages}, kBandwidthSeries};
  static const CountReportDef def{
      .name = "Crawlers",
      .group = "Traffic",
      .id = "crawlers",
      .tables =
          {
              {"crawler", &kCrawlers, {"category"}, columns, series, "Hits"},
              {"category", &kCrawlers, {"crawler"}, columns, series, "Hits"},
          },
  };
  return def;
}

// The status table walks the counts of all statuses, successes included, and names the 4xx series;
// the two path tables have facets of their own.
const CountReportDef& errors() {
  static const CountReportDef def{
      .name = "Errors",
      .group = "Traffic",
      .id = "errors",
      .tables =
          {
              {"status",
               &kCounts,
               {"kind", "method"},
               {kHits, kBandwidth},
               kStatusSeries,
               "Client Errors (4xx)"},
              {"not-found", &kNotFound, {"referrer"}, {kHits, kLastSeen}, {kHitsSeries}, "Hits"},
              {"server-error",
               &kServerErrors,
               {"status"},
               {kHits, kLastSeen},
               {kHitsSeries},
               "Hits"},
          },
  };
  return def;
}

// Both sources have a single dimension, which leaves the list of further dimensions empty.
const CountReportDef& files() {
  static const CountReportDef def{
      .name = "Files",
      .group = "Traffic",
      .id = "files",
      .tables =
          {
              {"file-type",
               &kFileTypes,
               {},
               {kHits, kBandwidth},
               {kHitsSeries, kBandwidthSeries},
               "Hits"},
              {"download",
               &kDownloads,
               {},
               {kDownloadsColumn, kPartial, kBandwidth},
               {{"Downloads", hits}, {"Partial", partial}, kBandwidthSeries},
               "Downloads"},
          },
  };
  return def;
}

}  // namespace

std::vector<ReportInfo> TrafficReports() {
  return {CountReportInfo(traffic()), CountReportInfo(crawlers()), CountReportInfo(errors()),
          CountReportInfo(files())};
}

}  // namespace hitloom::reports
