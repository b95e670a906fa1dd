#include "reports/behavior_exit/report.h"

#include <array>

#include "reports/rows.h"

namespace hitloom::reports::behavior_exit {
namespace {

using aggregator::Session;
using table::ColumnName;

// Sessions that ended on a row's page.
struct tableRow {
  aggregator::TextId dimension1 = 0;
  aggregator::TextId dimension2 = 0;
  int64_t exits = 0;
  int64_t pageviews = 0;  // all page views of those sessions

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

double exits(const Merged<tableRow>& m) { return double(m.row.exits); }
double pageviews(const Merged<tableRow>& m) { return double(m.row.pageviews); }
double exitsRate(const Merged<tableRow>& m) { return percent(m.row.exits, m.row.pageviews); }

Result<std::unique_ptr<Report>> makePagesReport(const aggregator::Aggregator& aggregator,
                                                const Query& query);

class reportExitPages : public Report {
 public:
  reportExitPages(const aggregator::Aggregator& aggregator, const Query& query)
      : info_(behavior_exit::Info()),
        aggregator_(aggregator),
        query_(query),
        dimensions_(resolveDimensions("exit-page", query)) {}

  const ReportInfo& Info() const override { return info_; }
  Result<std::vector<Dimension>> PrimaryDimensions() const override {
    return CollectDimensions(true, dimensionParams, {"exit-page"});
  }
  Result<std::vector<Dimension>> SecondaryDimensions() const override {
    return CollectDimensions(false, dimensionParams, landingIds());
  }
  std::vector<std::string> TemplateFilesHTML() const override {
    return {"templates/reports/exit-pages.html"};
  }

  Result<ReportData> PrepareData() override {
    RowFeed<tableRow> feed(aggregator_, query_);
    auto rows = feed.run([&](const Session& s, auto& part) {
      part.add(aggregator::KeyExitPage(aggregator_, s, nullptr),
               dimensions_.value2(aggregator_, s, nullptr), [&s](tableRow& row) {
                 row.exits += 1;
                 row.pageviews += int64_t(s.PageCount);
               });
    });
    if (!rows) return Fail(rows.error());
    static constexpr std::array<Comparator<tableRow>, 3> comparators = {{
        {"Exits", exits},
        {"Pageviews", pageviews},
        {"% Exit", exitsRate},
    }};
    sortRows(rows->rows, aggregator_, query_, comparators, "Exits");

    ReportData data;
    auto table = formatTable(*rows);
    if (!table) return Fail(table.error());
    data.Table = std::move(*table);
    data.TotalTableRows = int64_t(rows->rows.size());
    data.Chart = ComputeMaxesAndSteps(formatChartData(*rows));
    return data;
  }

 private:
  // The first column is always the exit page, whatever the view names.
  static aggregator::DimensionInfo dimensionParams(std::string_view id, bool primary) {
    return aggregator::DimensionParam(primary ? "exit-page" : id);
  }

  Result<table::SerializedTable> formatTable(const PreparedRows<tableRow>& rows) const {
    auto t = table::Table::New(dimensions_.name1, dimensions_.name2);
    setTitleLinks(*t, query_, !dimensions_.name2.empty());
    const auto& all = rows.total;
    const auto& filtered = rows.filtered;
    t->AddColumnInt(table::ColumnExits, all.row.exits, filtered.row.exits);
    t->AddColumnInt(table::ColumnPageviews, all.row.pageviews, filtered.row.pageviews);
    t->AddColumnPercent(table::ColumnExitsRate, exitsRate(all), exitsRate(filtered));
    auto [first, last] = pageBounds(query_, rows.rows.size());
    for (size_t i = first; i < last; ++i) {
      const Merged<tableRow>& m = rows.rows[i];
      auto added = addRowOrFail(*t, int64_t(i), aggregator_.Text(m.row.dimension1),
                                aggregator_.Text(m.row.dimension2),
                                {m.row.exits, m.row.pageviews, exitsRate(m)});
      if (!added) return Fail(added.error());
    }
    return t->Serialize();
  }

  static ChartData formatChartData(const PreparedRows<tableRow>& rows) {
    ChartData chart;
    int64_t maxExits = 0, maxPageviews = 0;
    for (const auto& [day, m] : rows.chart) {
      maxExits = std::max(maxExits, m.row.exits);
      maxPageviews = std::max(maxPageviews, m.row.pageviews);
      chart.Data.push_back(ChartDay{day.start,
                                    day.date,
                                    {
                                        {ColumnName(table::ColumnExits), m.row.exits},
                                        {ColumnName(table::ColumnPageviews), m.row.pageviews},
                                        {ColumnName(table::ColumnExitsRate), round2(exitsRate(m))},
                                    }});
    }
    chart.Values = {
        ChartSeries{ColumnName(table::ColumnExits), maxExits, std::nullopt},
        ChartSeries{ColumnName(table::ColumnPageviews), maxPageviews, std::nullopt},
        ChartSeries{ColumnName(table::ColumnExitsRate), int64_t(100), std::nullopt},
    };
    chart.SelectedValue = ColumnName(table::ColumnExits);
    return chart;
  }

  ReportInfo info_;
  const aggregator::Aggregator& aggregator_;
  Query query_;
  Dimensions dimensions_;
};

Result<std::unique_ptr<Report>> makePagesReport(const aggregator::Aggregator& aggregator,
                                                const Query& query) {
  return std::make_unique<reportExitPages>(aggregator, query);
}

}  // namespace

ReportInfo Info() { return ReportInfo{"Exit Pages", "Behavior", "exit-pages", makePagesReport}; }

}  // namespace hitloom::reports::behavior_exit
