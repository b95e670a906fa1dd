// The traffic reports of a generated log against what the generator says it wrote: a log with
// crawlers and tools of every category, missing pages linked from the site's pages, server
// errors, downloads whole and in parts, .php pages and revalidated resources (hitloom-loggen
// --mix traffic), imported by the executable as a user would, on every engine. Every figure of
// the four reports' tables and daily charts, and of their JSON exports, equals the generator's
// count, built from the database and from the store of month files.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "aggregator/aggregator.h"
#include "aggregator/build.h"
#include "database/database.h"
#include "process.h"
#include "reports/report.h"
#include "store/store.h"
#include "test_databases.h"
#include "web/export.h"
#include "web/traffic.h"

namespace hitloom {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class TrafficFigures : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "America/New_York", 1);
    tzset();
    const std::string counts = dir_.path() + "/counts.json";
    const std::string command =
        fmt::format("{} --lines 20000 --days 9 --end 2024-06-09 --seed 7 --mix traffic --counts {}",
                    LOGGEN_BINARY, counts);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char buffer[1 << 16];
    for (size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
      log_.append(buffer, n);
    pipe.reset();
    std::ifstream in(counts);
    want_ = json::parse(in, nullptr, false);
  }

  // Adds the property, imports the log with .php pages as pages, and opens the database.
  void importLog(const testing::TestDatabase& db) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ap", "site"}, std::vector<std::string>{"import", "site"}}) {
      testing::RunOptions options{
          .cwd = std::filesystem::temp_directory_path().string(),
          .input = args[0] == "import" ? log_ : "",
          .env = {{"DATABASE_URL", db.url()}, {"IMPORT_PAGE_EXTENSIONS", ".php"}}};
      testing::RunResult ran = testing::RunHitloom(args, options);
      ASSERT_EQ(ran.status, 0) << ran.err;
    }
    auto made = database::Database::New(db.url());
    ASSERT_TRUE(made) << made.error().message();
    db_ = std::move(*made);
    auto property = db_->GetPropertyByName("site");
    ASSERT_TRUE(property);
    site_ = property->ID;
  }

  // A view of a report over the build, every row on one page.
  static reports::ReportData view(const aggregator::Aggregator& agg, const std::string& id,
                                  const std::string& query) {
    const reports::ReportInfo* info = reports::FindReport(id);
    EXPECT_NE(info, nullptr) << id;
    auto report = info->Ctor(agg, reports::ParseQuery(query + "&rc=1000"));
    EXPECT_TRUE(report);
    auto data = (*report)->PrepareData();
    EXPECT_TRUE(data) << (data ? "" : data.error().message());
    return data ? *data : reports::ReportData{};
  }

  static testing::TempDir dir_;
  static std::string log_;
  static json want_;
  std::unique_ptr<database::Database> db_;
  int64_t site_ = 0;
};
testing::TempDir TrafficFigures::dir_;
std::string TrafficFigures::log_;
json TrafficFigures::want_;

int64_t number(const table::Cell& cell) { return std::get<int64_t>(cell); }

// The table's rows as value texts -> the cells of `columns`, keyed "value1" or "value1|value2".
std::map<std::string, std::vector<int64_t>> rowsOf(const table::SerializedTable& t) {
  std::map<std::string, std::vector<int64_t>> out;
  for (size_t r = 0; r < t.Rows.size(); ++r) {
    std::string key = t.Values1[r] + (t.Column2.empty() ? "" : "|" + t.Values2[r]);
    std::vector<int64_t> cells;
    for (const table::Cell& c : t.Rows[r]) cells.push_back(number(c));
    EXPECT_TRUE(out.emplace(key, cells).second) << key << " twice";
  }
  return out;
}

// The generator's sums of a map of keys, as rows of the named figures.
std::map<std::string, std::vector<int64_t>> expected(const json& sums,
                                                     const std::vector<const char*>& figures,
                                                     const std::string& none = "(none)") {
  std::map<std::string, std::vector<int64_t>> out;
  for (const auto& [key, s] : sums.items()) {
    std::vector<int64_t> cells;
    for (const char* f : figures) cells.push_back(s[f].get<int64_t>());
    out[key.empty() ? none : key] = cells;
  }
  return out;
}

// A series of the chart by local day "YYYY-MM-DD".
std::map<std::string, reports::ChartNumber> seriesOf(const reports::ReportData& d,
                                                     const std::string& label) {
  std::map<std::string, reports::ChartNumber> out;
  for (const reports::ChartDay& day : d.Chart.Data) {
    const std::string date = fmt::format("{:04d}-{:02d}-{:02d}", int(day.Day.year()),
                                         unsigned(day.Day.month()), unsigned(day.Day.day()));
    for (const auto& [name, value] : day.Values)
      if (name == label) out[date] = value;
  }
  return out;
}

TEST_P(TrafficFigures, EveryFigureIsTheGeneratorsCount) {
  ASSERT_TRUE(want_.is_object()) << "no counts from the generator";
  testing::TestDatabase db(GetParam());
  ASSERT_NO_FATAL_FAILURE(importLog(db));
  testing::TempDir storeDir;
  store::Store store(storeDir.path(), uint64_t(1) << 30);

  // The log's nine local days: midnight in New York.
  const TimePoint from = *ParseStoredTime("2024-06-01 04:00:00");
  const TimePoint to = from + std::chrono::days(9);
  store::Reader throughStore(store, *db_);
  for (const auto& [source, reader] :
       {std::pair<const char*, database::RequestReader*>{"database", db_.get()},
        {"store", &throughStore}}) {
    SCOPED_TRACE(source);
    auto built =
        aggregator::Build(*reader, site_, from, to, aggregator::Zone::Local, {.blockSize = 700});
    ASSERT_TRUE(built) << built.error().message();
    auto traffic = web::ReadTraffic(*db_, site_, from, to, aggregator::Zone::Local);
    ASSERT_TRUE(traffic) << traffic.error().message();
    (*built)->SetTraffic(*traffic);
    const aggregator::Aggregator& agg = **built;

    // The overview: hits and bytes by kind, status and method; per day by kind.
    const std::vector<const char*> hitsBytes = {"hits", "bytes"};
    EXPECT_EQ(want_["kinds"].size(), 4u);            // browsers' pages and resources, bots, tools
    EXPECT_TRUE(want_["statuses"].contains("304"));  // revalidated resources
    EXPECT_TRUE(want_["fileTypes"].contains("php"));
    EXPECT_EQ(rowsOf(*view(agg, "traffic", "").Table), expected(want_["kinds"], hitsBytes));
    EXPECT_EQ(rowsOf(*view(agg, "traffic", "d1=status").Table),
              expected(want_["statuses"], hitsBytes));
    EXPECT_EQ(rowsOf(*view(agg, "traffic", "d1=method").Table),
              expected(want_["methods"], hitsBytes));
    const reports::ReportData overview = view(agg, "traffic", "");
    for (const auto& [label, kind] :
         std::vector<std::pair<std::string, std::string>>{{"Pageviews", "Browser page"},
                                                          {"Resources", "Browser resource"},
                                                          {"Crawler Hits", "Crawler"},
                                                          {"Tool Hits", "Other tool"}}) {
      const auto series = seriesOf(overview, label);
      for (const auto& [day, kinds] : want_["dayKinds"].items()) {
        const int64_t hits = kinds.contains(kind) ? kinds[kind]["hits"].get<int64_t>() : 0;
        EXPECT_EQ(series.at(day), reports::ChartNumber(hits)) << label << " " << day;
      }
    }
    const auto hits = seriesOf(overview, "Hits");
    const auto mebibytes = seriesOf(overview, "Bandwidth (MiB)");
    for (const auto& [day, sums] : want_["days"].items()) {
      EXPECT_EQ(hits.at(day), reports::ChartNumber(sums["hits"].get<int64_t>())) << day;
      const double mib = std::round(double(sums["bytes"].get<int64_t>()) / 1048576 * 100) / 100;
      EXPECT_EQ(mebibytes.at(day), reports::ChartNumber(mib)) << day;
    }

    // Crawlers by name and category, with the moment each came last.
    const reports::ReportData crawlers = view(agg, "crawlers", "d2=category");
    std::map<std::string, std::vector<int64_t>> wantCrawlers;
    for (const auto& [name, s] : want_["crawlers"].items()) {
      wantCrawlers[name + "|" + want_["categories"][name].get<std::string>()] = {
          s["hits"], s["pages"], s["bytes"], s["lastSeen"]};
    }
    EXPECT_EQ(rowsOf(*crawlers.Table), wantCrawlers);
    EXPECT_EQ(wantCrawlers.size(), 13u);  // every category, crawlers and tools

    // Errors: statuses, their classes per day, missing paths with the pages that link to them,
    // failing paths.
    const reports::ReportData errors = view(agg, "errors", "");
    EXPECT_EQ(rowsOf(*errors.Table), expected(want_["statuses"], hitsBytes));
    for (const char* cls : {"2xx", "3xx", "4xx", "5xx"}) {
      const std::string label = std::string(cls) == "2xx"   ? "Successful (2xx)"
                                : std::string(cls) == "3xx" ? "Redirects (3xx)"
                                : std::string(cls) == "4xx" ? "Client Errors (4xx)"
                                                            : "Server Errors (5xx)";
      const auto series = seriesOf(errors, label);
      for (const auto& [day, classes] : want_["dayClasses"].items()) {
        const int64_t n = classes.contains(cls) ? classes[cls]["hits"].get<int64_t>() : 0;
        EXPECT_EQ(series.at(day), reports::ChartNumber(n)) << label << " " << day;
      }
    }
    std::map<std::string, std::vector<int64_t>> notFound, serverErrors;
    for (const auto& [path, referrers] : want_["notFound"].items()) {
      for (const auto& [referrer, s] : referrers.items())
        notFound[path + "|" + (referrer.empty() ? "(none)" : referrer)] = {s["hits"],
                                                                           s["lastSeen"]};
    }
    for (const auto& [path, statuses] : want_["serverErrors"].items()) {
      for (const auto& [status, s] : statuses.items())
        serverErrors[path + "|" + status] = {s["hits"], s["lastSeen"]};
    }
    EXPECT_EQ(rowsOf(*view(agg, "errors", "d1=not-found&d2=referrer").Table), notFound);
    EXPECT_EQ(rowsOf(*view(agg, "errors", "d1=server-error&d2=status").Table), serverErrors);
    EXPECT_GT(notFound.size(), 10u);
    EXPECT_FALSE(serverErrors.empty());

    // Files: every line by file type; downloads whole and in parts.
    EXPECT_EQ(rowsOf(*view(agg, "files", "").Table), expected(want_["fileTypes"], hitsBytes));
    const reports::ReportData downloads = view(agg, "files", "d1=download");
    EXPECT_EQ(rowsOf(*downloads.Table), expected(want_["downloads"], {"hits", "partial", "bytes"}));
    ASSERT_TRUE(want_["downloads"].contains("/downloads/hitloom-1.0.tar.gz"));
    EXPECT_GT(want_["downloads"]["/downloads/hitloom-1.0.tar.gz"]["partial"].get<int64_t>(), 0);

    // The exports say the same in bytes and ISO times.
    const web::ExportHeading heading{"site", "crawlers", "2024-06-01", "2024-06-09"};
    const json exported = json::parse(web::TableJson(*crawlers.Table, heading));
    ASSERT_EQ(exported["rows"].size(), wantCrawlers.size());
    for (const json& row : exported["rows"]) {
      const std::string name = row["Crawler"];
      EXPECT_EQ(row["Bandwidth"], want_["crawlers"][name]["bytes"]) << name;
      const time_t last = want_["crawlers"][name]["lastSeen"].get<int64_t>();
      std::tm tm{};
      gmtime_r(&last, &tm);
      char iso[32];
      std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &tm);
      EXPECT_EQ(row["Last Seen"].get<std::string>(), std::string(iso)) << name;
    }
    const json files = json::parse(web::TableJson(*downloads.Table, heading));
    for (const json& row : files["rows"]) {
      const std::string path = row["Path"];
      EXPECT_EQ(row["Downloads"], want_["downloads"][path]["hits"]) << path;
      EXPECT_EQ(row["Partial"], want_["downloads"][path]["partial"]) << path;
      EXPECT_EQ(row["Bandwidth"], want_["downloads"][path]["bytes"]) << path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, TrafficFigures, ::testing::ValuesIn(testing::AvailableEngines()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace hitloom
