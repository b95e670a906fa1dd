#include "reports/behavior_landing/report.h"

#include <array>

#include "reports/session_metrics.h"

namespace hitloom::reports::behavior_landing {
namespace {

using aggregator::Session;

const std::vector<std::string>& dimensionIds() {
  static const std::vector<std::string> ids = {
      "landing-page",    "country",     "country-code", "region",     "city",
      "channel",         "source",      "medium",       "campaign",   "source-path",
      "referrer",        "user-type",   "os",           "os-version", "browser",
      "browser-version", "device-type", "device-arch",  "device-bits"};
  return ids;
}

double newSessionsRate(const Merged<SessionRow>& m) {
  return percent(m.row.newSessions, m.row.sessions);
}

Result<std::unique_ptr<Report>> makePagesReport(const aggregator::Aggregator& aggregator,
                                                const Query& query);

class reportLandingPages : public Report {
 public:
  reportLandingPages(const aggregator::Aggregator& aggregator, const Query& query)
      : info_(behavior_landing::Info()), aggregator_(aggregator), query_(query) {
    dimensions_ = resolveDimensions(query.Primary.empty() ? "landing-page" : query.Primary, query);
  }

  const ReportInfo& Info() const override { return info_; }
  Result<std::vector<Dimension>> PrimaryDimensions() const override {
    return CollectDimensions(true, dimensionParams, dimensionIds());
  }
  Result<std::vector<Dimension>> SecondaryDimensions() const override {
    return CollectDimensions(false, dimensionParams, dimensionIds());
  }
  std::vector<std::string> TemplateFilesHTML() const override {
    return {"templates/reports/landing-pages.html"};
  }

  Result<ReportData> PrepareData() override {
    RowFeed<SessionRow> feed(aggregator_, query_);
    auto rows = feed.run([&](const Session& s, auto& part) {
      part.add(dimensions_.value1(aggregator_, s, nullptr),
               dimensions_.value2(aggregator_, s, nullptr),
               [&s](SessionRow& row) { row.addSession(s); });
    });
    if (!rows) return Fail(rows.error());
    static constexpr std::array<Comparator<SessionRow>, 7> comparators = {{
        {"Sessions", sessionsCount},
        {"% New Sessions", newSessionsRate},
        {"New Users", newUsersCount},
        {"Users", usersCount},
        {"Bounce Rate", bounceRate},
        {"Pages / Session", pagesPerSession},
        {"Avg. Session Duration", avgSessionSeconds},
    }};
    sortRows(rows->rows, aggregator_, query_, comparators, "Sessions");

    ReportData data;
    auto table = formatTable(*rows);
    if (!table) return Fail(table.error());
    data.Table = std::move(*table);
    data.TotalTableRows = int64_t(rows->rows.size());
    data.Chart = ComputeMaxesAndSteps(sessionChart(*rows, false, "Sessions"));
    return data;
  }

 private:
  static aggregator::DimensionInfo dimensionParams(std::string_view id, bool primary) {
    if (primary && id.empty()) id = "landing-page";
    return aggregator::DimensionParam(id);
  }

  Result<table::SerializedTable> formatTable(const PreparedRows<SessionRow>& rows) const {
    auto t = table::Table::New(dimensions_.name1, dimensions_.name2);
    setTitleLinks(*t, query_, !dimensions_.name2.empty());
    const auto& all = rows.total;
    const auto& filtered = rows.filtered;
    t->AddColumnInt(table::ColumnSessions, all.row.sessions, filtered.row.sessions);
    t->AddColumnPercent(table::ColumnNewSessionsRate, newSessionsRate(all),
                        newSessionsRate(filtered));
    t->AddColumnInt(table::ColumnNewUsers, all.row.newUsers, filtered.row.newUsers);
    t->AddColumnPercent(table::ColumnBounceRate, bounceRate(all), bounceRate(filtered));
    t->AddColumnRate(table::ColumnPagesPerSession, pagesPerSession(all), pagesPerSession(filtered));
    t->AddColumnTime(table::ColumnAverageSessionDuration, avgSessionDuration(all),
                     avgSessionDuration(filtered));
    auto [first, last] = pageBounds(query_, rows.rows.size());
    for (size_t i = first; i < last; ++i) {
      const Merged<SessionRow>& m = rows.rows[i];
      auto added = addRowOrFail(*t, int64_t(i), aggregator_.Text(m.row.dimension1),
                                aggregator_.Text(m.row.dimension2),
                                {m.row.sessions, newSessionsRate(m), m.row.newUsers, bounceRate(m),
                                 pagesPerSession(m), avgSessionDuration(m)});
      if (!added) return Fail(added.error());
    }
    return t->Serialize();
  }

  ReportInfo info_;
  const aggregator::Aggregator& aggregator_;
  Query query_;
  Dimensions dimensions_;
};

Result<std::unique_ptr<Report>> makePagesReport(const aggregator::Aggregator& aggregator,
                                                const Query& query) {
  return std::make_unique<reportLandingPages>(aggregator, query);
}

}  // namespace

ReportInfo Info() {
  return ReportInfo{"Landing Pages", "Behavior", "landing-pages", makePagesReport};
}

}  // namespace hitloom::reports::behavior_landing
