/*
 * Defines a report that groups sessions by the page they ended on, with an optional second
 * dimension. For each session, feed adds to the row of its exit page; the small reader functions
 * then turn merged rows into cells, sort keys and chart numbers. layout() ties the feed, the
 * readers and the labels together, and Info() hands it to PageReportInfo.
 */
#include "reports/behavior_exit/report.h"

#include "reports/page_report.h"

namespace hitloom::reports::behavior_exit {
namespace {

using aggregator::Session;

// Sessions that ended on a row's page.
struct tableRow {
  aggregator::TextId dimension1 = 0;
  aggregator::TextId dimension2 = 0;
  uint32_t exits = 0;
  uint32_t pageviews = 0;  // all page views of those sessions

  // Adds the counters only and leaves the dimension ids alone, so both rows should stand for the
  // same pair of values.
  void addCounters(const tableRow& other) {
    exits += other.exits;
    pageviews += other.pageviews;
  }
};

const std::vector<std::string>& landingIds() {
  static const std::vector<std::string> ids = {
      "landing-page",    "country",     "country-code", "region",     "city",
      "channel",         "source",      "medium",       "campaign",   "source-path",
      "referrer",        "user-type",   "os",           "os-version", "browser",
      "browser-version", "device-type", "device-arch",  "device-bits"};
  return ids;
}

int64_t exits(const Merged<tableRow>& m) { return m.row.exits; }
int64_t pageviews(const Merged<tableRow>& m) { return m.row.pageviews; }
// Exits as a share of all page views in the sessions that ended here, not of the views of this
// page alone: two sessions of 3 and 5 views ending on one page give 2 of 8, or 25 percent.
double exitsRate(const Merged<tableRow>& m) { return percent(m.row.exits, m.row.pageviews); }
ChartNumber exitsRateRounded(const Merged<tableRow>& m) { return round2(exitsRate(m)); }

// A session adds to the row of the page it ended on.
void feed(const aggregator::Aggregator& aggregator, const Dimensions& dimensions, const Session& s,
          PageReportLayout<tableRow>::Part& part) {
  // The first key is read directly as the exit page, not through dimensions.value1; this matches
  // the fixed primary in layout(). Only the second key follows the view.
  part.add(aggregator::KeyExitPage(aggregator, s, nullptr),
           dimensions.value2(aggregator, s, nullptr), [&s](tableRow& row) {
             row.exits += 1;
             row.pageviews += s.PageCount;
           });
}

// Built once, on the first call, and kept until the program ends, so references to it stay valid.
const PageReportLayout<tableRow>& layout() {
  static const PageReportLayout<tableRow> layout{
      .name = "Exit Pages",
      .group = "Behavior",
      .id = "exit-pages",
      .templateFile = "templates/reports/exit-pages.html",
      .defaultPrimary = "exit-page",
      .fixedPrimary = true,
      .primaryIds = {"exit-page"},
      .secondaryIds = landingIds(),
      .feed = feed,
      .columns =
          {
              {table::ColumnExits, Shown::kCount, AsCell<exits>},
              {table::ColumnPageviews, Shown::kCount, AsCell<pageviews>},
              {table::ColumnExitsRate, Shown::kPercent, AsCell<exitsRate>},
          },
      .sortKeys =
          {
              {"Exits", AsSortKey<exits>},
              {"Pageviews", AsSortKey<pageviews>},
              {"% Exit", AsSortKey<exitsRate>},
          },
      .defaultSort = "Exits",
      .series =
          {
              {table::ColumnExits, AsNumber<exits>, Axis::kLargest, exits},
              {table::ColumnPageviews, AsNumber<pageviews>, Axis::kLargest, pageviews},
              {table::ColumnExitsRate, exitsRateRounded, Axis::kPercent},
          },
  };
  return layout;
}

}  // namespace

ReportInfo Info() { return PageReportInfo(layout()); }

}  // namespace hitloom::reports::behavior_exit
