#include "reports/behavior_pages/report.h"

#include <span>

#include "reports/page_report.h"

namespace hitloom::reports::behavior_pages {
namespace {

using aggregator::Session;

// Page views of one row.
struct tableRow {
  aggregator::TextId dimension1 = 0;
  aggregator::TextId dimension2 = 0;
  uint32_t pageviews = 0;
  uint32_t entrances = 0;       // first page views of their session
  uint32_t exits = 0;           // last page views of their session
  uint32_t bounces = 0;         // page views of one-page sessions
  Duration totalTimeOnPage{0};  // of page views that were not their session's last
  uint32_t timeOnPageCount = 0;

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
int64_t pageviews(const Merged<tableRow>& m) { return m.row.pageviews; }
int64_t uniquePageviews(const Merged<tableRow>& m) { return m.users; }
int64_t entrances(const Merged<tableRow>& m) { return m.row.entrances; }
int64_t bounces(const Merged<tableRow>& m) { return m.row.bounces; }
int64_t exits(const Merged<tableRow>& m) { return m.row.exits; }
int64_t sessions(const Merged<tableRow>& m) { return m.sessions; }
double bounceRate(const Merged<tableRow>& m) { return percent(m.row.bounces, m.sessions); }
double exitsRate(const Merged<tableRow>& m) { return percent(m.row.exits, m.row.pageviews); }

// The page views of a session, each to the row of its values; a dimension read at the page view
// when Page1 (Page2) is set, and at the session otherwise.
template <bool Page1, bool Page2>
void addPageViews(const aggregator::Aggregator& aggregator, const Dimensions& dimensions,
                  const Session& s, PageReportLayout<tableRow>::Part& part) {
  const std::span<const aggregator::PageView> pages = aggregator.Pages(s);
  const size_t n = pages.size();
  const aggregator::TextId session1 = Page1 ? 0 : dimensions.value1(aggregator, s, nullptr);
  const aggregator::TextId session2 = Page2 ? 0 : dimensions.value2(aggregator, s, nullptr);
  for (size_t i = 0; i < n; ++i) {
    const aggregator::PageView& page = pages[i];
    part.add(Page1 ? page.Path : session1, Page2 ? page.Path : session2, [&](tableRow& row) {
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
}

// Every page view adds to the row of its page (or of the view's dimensions read at it). The
// readers of the session are called once per session, and the page's own path read directly.
void feed(const aggregator::Aggregator& aggregator, const Dimensions& dimensions, const Session& s,
          PageReportLayout<tableRow>::Part& part) {
  if (dimensions.pageLevel1) {
    dimensions.pageLevel2 ? addPageViews<true, true>(aggregator, dimensions, s, part)
                          : addPageViews<true, false>(aggregator, dimensions, s, part);
  } else {
    dimensions.pageLevel2 ? addPageViews<false, true>(aggregator, dimensions, s, part)
                          : addPageViews<false, false>(aggregator, dimensions, s, part);
  }
}

ChartNumber avgTimeOnPageMinutes(const Merged<tableRow>& m) {
  return round2(minutes(avgTimeOnPage(m)));
}

const PageReportLayout<tableRow>& layout() {
  static const PageReportLayout<tableRow> layout{
      .name = "All Pages",
      .group = "Behavior",
      .id = "all-pages",
      .templateFile = "templates/reports/all-pages.html",
      .defaultPrimary = "page",
      .primaryIds = dimensionIds(),
      .secondaryIds = dimensionIds(),
      .feed = feed,
      .columns =
          {
              {table::ColumnPageviews, Shown::kCount, AsCell<pageviews>},
              {table::ColumnUniquePageviews, Shown::kCount, AsCell<uniquePageviews>},
              {table::ColumnAverageTimeOnPage, Shown::kTime, AsCell<avgTimeOnPage>},
              {table::ColumnEntrances, Shown::kCount, AsCell<entrances>},
              {table::ColumnBounceRate, Shown::kPercent, AsCell<bounceRate>},
              {table::ColumnExitsRate, Shown::kPercent, AsCell<exitsRate>},
          },
      .sortKeys =
          {
              {"Pageviews", AsSortKey<pageviews>},
              {"Unique Pageviews", AsSortKey<uniquePageviews>},
              {"Avg. Time on Page", AsSortKey<avgTimeOnPage>},
              {"Entrances", AsSortKey<entrances>},
              {"Bounce Rate", AsSortKey<bounceRate>},
              {"% Exit", AsSortKey<exitsRate>},
              {"Bounces", AsSortKey<bounces>},
              {"Exits", AsSortKey<exits>},
          },
      .defaultSort = "Pageviews",
      .series =
          {
              {table::ColumnPageviews, AsNumber<pageviews>, Axis::kLargest, pageviews},
              {table::ColumnUniquePageviews, AsNumber<uniquePageviews>, Axis::kLargest, pageviews},
              {table::ColumnEntrances, AsNumber<entrances>, Axis::kLargest, sessions},
              {table::ColumnExitsRate, AsNumber<exitsRate>, Axis::kPercent},
              {table::ColumnBounces, AsNumber<bounces>, Axis::kLargest, sessions},
              {table::ColumnBounceRate, AsNumber<bounceRate>, Axis::kPercent},
              {table::ColumnAverageTimeOnPage, avgTimeOnPageMinutes, Axis::kFree},
          },
  };
  return layout;
}

}  // namespace

ReportInfo Info() { return PageReportInfo(layout()); }

}  // namespace hitloom::reports::behavior_pages
