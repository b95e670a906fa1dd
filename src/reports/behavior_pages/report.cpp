#include "reports/behavior_pages/report.h"

#include <array>

#include "reports/rows.h"

namespace hitloom::reports::behavior_pages {
namespace {

using aggregator::Session;
using table::ColumnName;

// Page views of one row.
struct tableRow {
  aggregator::TextId dimension1 = 0;
  aggregator::TextId dimension2 = 0;
  int64_t pageviews = 0;
  int64_t entrances = 0;        // first page views of their session
  int64_t exits = 0;            // last page views of their session
  int64_t bounces = 0;          // page views of one-page sessions
  Duration totalTimeOnPage{0};  // of page views that were not their session's last
  int64_t timeOnPageCount = 0;

  void addCounters(const tableRow& other) {
    pageviews += other.pageviews;
    entrances += other.entrances;
    exits += other.exits;
    bounces += other.bounces;
    totalTimeOnPage += other.totalTimeOnPage;
    timeOnPageCount += other.timeOnPageCount;
  }
};

const std::vector<std::string>& dimensionIds() {
  static const std::vector<std::string> ids = {
      "page",        "landing-page",    "country",     "country-code", "region",
      "city",        "channel",         "source",      "medium",       "campaign",
      "source-path", "referrer",        "user-type",   "os",           "os-version",
      "browser",     "browser-version", "device-type", "device-arch",  "device-bits"};
  return ids;
}

Duration avgTimeOnPage(const Merged<tableRow>& m) {
  return averageSeconds(m.row.totalTimeOnPage, m.row.timeOnPageCount);
}
double pageviews(const Merged<tableRow>& m) { return double(m.row.pageviews); }
double uniquePageviews(const Merged<tableRow>& m) { return double(m.users); }
double avgTimeOnPageSeconds(const Merged<tableRow>& m) { return double(avgTimeOnPage(m).count()); }
double entrances(const Merged<tableRow>& m) { return double(m.row.entrances); }
double bounceRate(const Merged<tableRow>& m) { return percent(m.row.bounces, m.sessions); }
double exitsRate(const Merged<tableRow>& m) { return percent(m.row.exits, m.row.pageviews); }
double bounces(const Merged<tableRow>& m) { return double(m.row.bounces); }
double exits(const Merged<tableRow>& m) { return double(m.row.exits); }

Result<std::unique_ptr<Report>> makePagesReport(const aggregator::Aggregator& aggregator,
                                                const Query& query);

class reportAllPages : public Report {
 public:
  reportAllPages(const aggregator::Aggregator& aggregator, const Query& query)
      : info_(behavior_pages::Info()),
        aggregator_(aggregator),
        query_(query),
        dimensions_(resolveDimensions(query.Primary.empty() ? "page" : query.Primary, query)) {}

  const ReportInfo& Info() const override { return info_; }
  Result<std::vector<Dimension>> PrimaryDimensions() const override {
    return CollectDimensions(true, dimensionParams, dimensionIds());
  }
  Result<std::vector<Dimension>> SecondaryDimensions() const override {
    return CollectDimensions(false, dimensionParams, dimensionIds());
  }
  std::vector<std::string> TemplateFilesHTML() const override {
    return {"templates/reports/all-pages.html"};
  }

  Result<ReportData> PrepareData() override {
    RowFeed<tableRow> feed(aggregator_, query_);
    auto rows = feed.run([&](const Session& s, auto& part) {
      const std::span<const aggregator::PageView> pages = aggregator_.Pages(s);
      const size_t n = pages.size();
      for (size_t i = 0; i < n; ++i) {
        const aggregator::PageView& page = pages[i];
        part.add(dimensions_.value1(aggregator_, s, &page),
                 dimensions_.value2(aggregator_, s, &page), [&](tableRow& row) {
                   // Branchless: a page view's place in its session follows no pattern.
                   const bool last = i + 1 == n;
                   row.pageviews += 1;
                   row.entrances += i == 0;
                   row.exits += last;
                   row.bounces += n == 1;
                   row.totalTimeOnPage += last ? Duration(0) : page.Duration;
                   row.timeOnPageCount += !last;
                 });
      }
    });
    if (!rows) return Fail(rows.error());
    static constexpr std::array<Comparator<tableRow>, 8> comparators = {{
        {"Pageviews", pageviews},
        {"Unique Pageviews", uniquePageviews},
        {"Avg. Time on Page", avgTimeOnPageSeconds},
        {"Entrances", entrances},
        {"Bounce Rate", bounceRate},
        {"% Exit", exitsRate},
        {"Bounces", bounces},
        {"Exits", exits},
    }};
    sortRows(rows->rows, aggregator_, query_, comparators, "Pageviews");

    ReportData data;
    auto table = formatTable(*rows);
    if (!table) return Fail(table.error());
    data.Table = std::move(*table);
    data.TotalTableRows = int64_t(rows->rows.size());
    data.Chart = ComputeMaxesAndSteps(formatChartData(*rows));
    return data;
  }

 private:
  static aggregator::DimensionInfo dimensionParams(std::string_view id, bool primary) {
    if (primary && id.empty()) id = "page";
    return aggregator::DimensionParam(id);
  }

  Result<table::SerializedTable> formatTable(const PreparedRows<tableRow>& rows) const {
    auto t = table::Table::New(dimensions_.name1, dimensions_.name2);
    setTitleLinks(*t, query_, !dimensions_.name2.empty());
    const auto& all = rows.total;
    const auto& filtered = rows.filtered;
    t->AddColumnInt(table::ColumnPageviews, all.row.pageviews, filtered.row.pageviews);
    t->AddColumnInt(table::ColumnUniquePageviews, all.users, filtered.users);
    t->AddColumnTime(table::ColumnAverageTimeOnPage, avgTimeOnPage(all), avgTimeOnPage(filtered));
    t->AddColumnInt(table::ColumnEntrances, all.row.entrances, filtered.row.entrances);
    t->AddColumnPercent(table::ColumnBounceRate, bounceRate(all), bounceRate(filtered));
    t->AddColumnPercent(table::ColumnExitsRate, exitsRate(all), exitsRate(filtered));
    auto [first, last] = pageBounds(query_, rows.rows.size());
    for (size_t i = first; i < last; ++i) {
      const Merged<tableRow>& m = rows.rows[i];
      auto added = addRowOrFail(*t, int64_t(i), aggregator_.Text(m.row.dimension1),
                                aggregator_.Text(m.row.dimension2),
                                {m.row.pageviews, m.users, avgTimeOnPage(m), m.row.entrances,
                                 bounceRate(m), exitsRate(m)});
      if (!added) return Fail(added.error());
    }
    return t->Serialize();
  }

  static ChartData formatChartData(const PreparedRows<tableRow>& rows) {
    ChartData chart;
    int64_t maxPageviews = 0, maxSessions = 0;
    for (const auto& [day, m] : rows.chart) {
      maxPageviews = std::max(maxPageviews, m.row.pageviews);
      maxSessions = std::max(maxSessions, m.sessions);
      chart.Data.push_back(ChartDay{
          day.start,
          day.date,
          {
              {ColumnName(table::ColumnPageviews), m.row.pageviews},
              {ColumnName(table::ColumnUniquePageviews), m.users},
              {ColumnName(table::ColumnEntrances), m.row.entrances},
              {ColumnName(table::ColumnExitsRate), exitsRate(m)},
              {ColumnName(table::ColumnBounces), m.row.bounces},
              {ColumnName(table::ColumnBounceRate), bounceRate(m)},
              {ColumnName(table::ColumnAverageTimeOnPage), round2(minutes(avgTimeOnPage(m)))},
          }});
    }
    chart.Values = {
        ChartSeries{ColumnName(table::ColumnPageviews), maxPageviews, std::nullopt},
        ChartSeries{ColumnName(table::ColumnUniquePageviews), maxPageviews, std::nullopt},
        ChartSeries{ColumnName(table::ColumnEntrances), maxSessions, std::nullopt},
        ChartSeries{ColumnName(table::ColumnExitsRate), int64_t(100), std::nullopt},
        ChartSeries{ColumnName(table::ColumnBounces), maxSessions, std::nullopt},
        ChartSeries{ColumnName(table::ColumnBounceRate), int64_t(100), std::nullopt},
        ChartSeries{ColumnName(table::ColumnAverageTimeOnPage), std::nullopt, std::nullopt},
    };
    chart.SelectedValue = ColumnName(table::ColumnPageviews);
    return chart;
  }

  ReportInfo info_;
  const aggregator::Aggregator& aggregator_;
  Query query_;
  Dimensions dimensions_;
};

Result<std::unique_ptr<Report>> makePagesReport(const aggregator::Aggregator& aggregator,
                                                const Query& query) {
  return std::make_unique<reportAllPages>(aggregator, query);
}

}  // namespace

ReportInfo Info() { return ReportInfo{"All Pages", "Behavior", "all-pages", makePagesReport}; }

}  // namespace hitloom::reports::behavior_pages
