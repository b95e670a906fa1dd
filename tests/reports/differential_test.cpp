// Every report built from one generated, imported log must show what it showed when its golden
// file was written: each view's chart, table, totals and dimension choices, for ranges counted in
// UTC days and in local days, on every engine, built from the database, from the store of month
// files and from the build's memo. The golden files (tests/reports/golden/<report id>.txt) are
// today's output, reviewed when written. A change that alters a figure on purpose writes them
// again and has its diff read before it is committed:
//
//   scripts/update-golden
//
// A report without a golden file is reported as new, not failed, until its file is written; a
// golden file whose report is gone fails.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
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

using namespace std::chrono_literals;

std::string generateLog(int lines, int days, const char* end, int seed) {
  std::string command = fmt::format("{} --lines {} --days {} --end {} --seed {}", LOGGEN_BINARY,
                                    lines, days, end, seed);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buffer[1 << 16];
  for (size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
    out.append(buffer, n);
  }
  return out;
}

// A number as the chart's JSON writes it: integers as integers, reals with a point.
std::string numberText(const reports::ChartNumber& n) {
  return std::visit([](auto v) { return nlohmann::json(v).dump(); }, n);
}

std::string cellText(const table::Cell& cell) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "-";
        } else if constexpr (std::is_same_v<T, Duration>) {
          return fmt::format("{}s", std::chrono::duration<double>(v).count());
        } else {
          return fmt::format("{}", v);
        }
      },
      cell);
}

// A value cell as the page shows it, with "*" in front when it links to the view filtered by it.
std::string valueText(const std::vector<std::string>& values, bool linked, size_t row) {
  return (linked ? "*" : "") + values.at(row);
}

// The report data as text, field by field: the chart's series and days, the table's columns and
// rows, the overview's totals.
std::string describe(const reports::ReportData& d) {
  std::string out = "chart selected " + d.Chart.SelectedValue + "\n";
  for (const reports::ChartSeries& s : d.Chart.Values) {
    out += fmt::format("  series {} max {} step {}\n", s.Label, s.Max ? numberText(*s.Max) : "-",
                       s.Step ? numberText(*s.Step) : "-");
  }
  for (const reports::ChartDay& day : d.Chart.Data) {
    out += fmt::format(
        "  {} {}:", reports::ChartDateText(day.Day),
        std::chrono::duration_cast<std::chrono::seconds>(day.Date.time_since_epoch()).count());
    for (size_t i = 0; i < day.Values.size(); ++i) {
      // Every day names the series of the list, in its order; only a stray one is spelled out.
      const bool listed =
          i < d.Chart.Values.size() && d.Chart.Values[i].Label == day.Values[i].first;
      out += " " + (listed ? "" : day.Values[i].first + "=") + numberText(day.Values[i].second);
    }
    out += "\n";
  }
  out += fmt::format("rows {}\n", d.TotalTableRows);
  if (d.Table) {
    const auto& t = *d.Table;
    out += fmt::format("columns {} | {} | geo {}\n", t.Column1, t.Column2, t.HasGeo);
    for (const auto& c : t.Columns) {
      out += fmt::format("  {} {} {} {}\n", web::ColumnTypeName(c.Type), c.Name, cellText(c.Full),
                         cellText(c.Filtered));
    }
    for (size_t i = 0; i < t.Rows.size(); ++i) {
      out += fmt::format("  {} [{}] [{}]", t.Indices.at(i), valueText(t.Values1, t.Linked1, i),
                         valueText(t.Values2, t.Linked2, i));
      for (const auto& cell : t.Rows[i]) out += " " + cellText(cell);
      out += "\n";
    }
  }
  if (d.Months) {
    out += "months\n";
    for (size_t i = 0; i < d.Months->Rows.size(); ++i) {
      out += "  " + d.Months->Values1.at(i);
      for (const auto& cell : d.Months->Rows[i]) out += " " + cellText(cell);
      out += "\n";
    }
  }
  if (d.Summary) {
    const auto& s = *d.Summary;
    out += fmt::format("summary {} {} {} {} {} {} {} {} {} {} {}\n", s.TotalUsers, s.NewUsers,
                       s.ReturningUsers, s.NewUsersRate, s.ReturningUsersRate, s.Sessions,
                       s.SessionsPerUser, s.Pageviews, s.PagesPerSession,
                       cellText(s.AvgSessionDuration), s.BounceRate);
    for (const auto& day : s.SessionsByHour) {
      out += " ";
      for (int64_t n : day) out += fmt::format(" {}", n);
      out += "\n";
    }
  }
  return out;
}

std::string names(const std::vector<reports::Dimension>& dimensions) {
  std::string out;
  for (const auto& d : dimensions) out += d.Id + "=" + d.Name + ",";
  return out;
}

// A golden file: sections, each a heading line "=== <range> ?<view>" and the view's text.
using Sections = std::vector<std::pair<std::string, std::string>>;

std::string joined(const Sections& sections) {
  std::string out;
  for (const auto& [heading, text] : sections) out += "=== " + heading + "\n" + text;
  return out;
}

Sections parsed(const std::string& file) {
  Sections out;
  std::istringstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("=== ")) {
      out.emplace_back(line.substr(4), "");
    } else if (!out.empty()) {
      out.back().second += line + "\n";
    }
  }
  return out;
}

std::filesystem::path goldenPath(const std::string& report) {
  return std::filesystem::path(GOLDEN_DIR) / (report + ".txt");
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool updating() {
  const char* update = getenv("HITLOOM_UPDATE_GOLDEN");
  return update && *update && std::string(update) != "0";
}

// Views that exercise defaults, both dimensions, free and strict filters on either column,
// every sort key (also those without a column), paging past the first page and past the end, and
// views that differ from the one before only in sorting and paging or only in a filter's
// strictness. Some filtered views come after the same view unfiltered, whose rows the memo keeps
// (a filtered view takes its rows from them), others after none.
const char* const kViews[] = {
    "",
    "d2=country&rc=25",
    "d2=country&sc=Bounce Rate&sa=1&rs=5",
    "d2=country&q=o&q2=a&rc=25",
    "d2=browser&rs=3",
    "d2=browser&q2=fire",
    "d2=browser&q2=fire&s2=1",
    "d1=browser&d2=os-version&rc=50&rs=10",
    "q=o&sc=Sessions&sa=1",
    "q=o&s=1&sc=Sessions&sa=1",
    "d1=source&d2=campaign&q2=(not set)&s2=1&sc=Bounce Rate",
    "d1=os&q=Windows&s=1&sc=Users&sa=1&rc=100",
    "d1=page&d2=landing-page&sc=Avg. Time on Page&rc=100",
    "d1=country&d2=page&q2=/&sc=Pageviews&rc=100",
    "d1=landing-page&d2=exit-page&sc=% Exit",
    "d2=device-type&sc=Avg. Session Duration&sa=1&rc=1000",
    "d1=channel&d2=user-type&sc=Unique Pageviews",
    "d1=source-medium&sc=Pages / Session&q=e",
    "d1=city&d2=region&sc=New Users&rs=20",
    "d1=country-code&sc=Entrances&sa=1&q2=x",
    "d1=referrer&sc=Exits&rc=1000",
    "d1=source-path&d2=medium&sc=Bounces",
    "d1=browser-version&d2=device-arch&sc=% New Sessions&sa=1",
    "d1=device-bits&d2=os&sc=Pageviews&rs=100000",
    "d1=user-type&q=new&sc=Unique Pageviews&sa=1",
};
// And for the reports of counted requests, each of their tables with a second column, filters
// and sorts of their own.
const char* const kCountViews[] = {
    "d1=status&d2=kind&sc=Bandwidth",  "d1=method&d2=status&q=get&sa=1&sc=Hits",
    "d1=category&d2=crawler&sc=Pages", "d1=crawler&d2=category&q2=tool&sc=Last Seen&sa=1",
    "d1=not-found&d2=referrer&rc=25",  "d1=server-error&d2=status",
    "d1=download&sc=Partial",
};

// The views of `info` the test looks at.
std::vector<const char*> viewsOf(const reports::ReportInfo& info) {
  std::vector<const char*> views(std::begin(kViews), std::end(kViews));
  if (!info.ReadsSessions)
    views.insert(views.end(), std::begin(kCountViews), std::end(kCountViews));
  return views;
}

// Gives a build the counts of its range, as the site does.
void addTraffic(database::Database& db, aggregator::Aggregator& agg, int64_t property) {
  auto traffic = web::ReadTraffic(db, property, agg.From(), agg.To(), agg.TimeZone());
  ASSERT_TRUE(traffic) << traffic.error().message();
  agg.SetTraffic(*traffic);
}

class Differential : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    // Local days must differ from UTC days for the local-zone range to mean something.
    setenv("TZ", "America/New_York", 1);
    tzset();
    log_ = new std::string(generateLog(30000, 9, "2024-06-09", 5));
  }
  static void TearDownTestSuite() { delete log_; }
  // Runs the hitloom executable on `db` as a user would: `args`, with `input` as its standard
  // input; it must succeed.
  static void run(const testing::TestDatabase& db, std::vector<std::string> args,
                  std::string input = "") {
    testing::RunOptions options{.cwd = std::filesystem::temp_directory_path().string(),
                                .input = std::move(input),
                                .env = {{"DATABASE_URL", db.url()}}};
    testing::RunResult ran = testing::RunHitloom(args, options);
    ASSERT_EQ(ran.status, 0) << ran.err;
  }
  // Adds the property "site" to `db`, imports the suite's log into it and opens it: `opened` is
  // the database, `site` the property's id.
  static void importSite(const testing::TestDatabase& db,
                         std::unique_ptr<database::Database>& opened, int64_t& site) {
    ASSERT_NO_FATAL_FAILURE(run(db, {"ap", "site"}));
    ASSERT_NO_FATAL_FAILURE(run(db, {"import", "site"}, *log_));
    auto made = database::Database::New(db.url());
    ASSERT_TRUE(made) << made.error().message();
    opened = std::move(*made);
    auto property = opened->GetPropertyByName("site");
    ASSERT_TRUE(property) << property.error().message();
    site = property->ID;
  }
  static std::string* log_;
};
std::string* Differential::log_ = nullptr;

TEST_P(Differential, EveryReportShowsWhatItsGoldenFileHolds) {
  testing::TestDatabase db(GetParam());
  std::unique_ptr<database::Database> opened;
  int64_t site = 0;
  ASSERT_NO_FATAL_FAILURE(importSite(db, opened, site));
  database::Database& database = *opened;
  testing::TempDir storeDir;
  store::Store store(storeDir.path(), uint64_t(1) << 30);

  struct Range {
    const char* name;
    TimePoint from, to;
    aggregator::Zone zone;
  };
  const TimePoint june1 = *ParseStoredTime("2024-06-01 00:00:00");
  const Range ranges[] = {
      {"UTC days", june1, june1 + std::chrono::days(9), aggregator::Zone::UTC},
      // Midnight in New York: the named intervals' form.
      {"local days", june1 + 4h, june1 + 4h + std::chrono::days(3), aggregator::Zone::Local},
  };
  std::map<std::string, Sections> shown;  // report id -> what its views show, from the database
  for (const Range& range : ranges) {
    SCOPED_TRACE(range.name);
    auto built =
        aggregator::Build(database, site, range.from, range.to, range.zone, {.blockSize = 700});
    ASSERT_TRUE(built) << built.error().message();
    const aggregator::Aggregator& current = **built;
    ASSERT_GT(current.Sessions().size(), 100u);
    // The same build read from the store of page requests the server keeps.
    store::Reader throughStore(store, database);
    auto stored =
        aggregator::Build(throughStore, site, range.from, range.to, range.zone, {.blockSize = 700});
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_NO_FATAL_FAILURE(addTraffic(database, **built, site));
    ASSERT_NO_FATAL_FAILURE(addTraffic(database, **stored, site));

    const size_t builtBytes = current.MemoryUsage();
    for (const reports::ReportInfo& info : reports::Registry()) {
      for (const char* view : viewsOf(info)) {
        SCOPED_TRACE(info.Id + "?" + view);
        const reports::Query query = reports::ParseQuery(view);
        auto is = info.Ctor(current, query);
        ASSERT_TRUE(is);
        auto isData = (*is)->PrepareData();
        auto primary = (*is)->PrimaryDimensions();
        auto secondary = (*is)->SecondaryDimensions();
        ASSERT_TRUE(isData && primary && secondary);
        const std::string text = describe(*isData);
        // The column choices of the report's first view head its file; a view whose first
        // column offers other second columns (a table of counts) names its own.
        const std::string choices =
            fmt::format("primary {}\nsecondary {}\n", names(*primary), names(*secondary));
        Sections& sections = shown[info.Id];
        if (sections.empty()) sections.emplace_back("dimensions", choices);
        const bool ownChoices = choices != sections.front().second;
        EXPECT_TRUE(!ownChoices || !info.ReadsSessions) << "the choices depend on the view";
        sections.emplace_back(fmt::format("{} ?{}", range.name, view),
                              (ownChoices ? "dimensions\n" + choices : "") + text);
        auto fromFiles = (*info.Ctor(**stored, query))->PrepareData();
        ASSERT_TRUE(fromFiles);
        EXPECT_EQ(describe(*fromFiles), text) << "from the store";
        // Asked again, the view comes from the build's memo, unchanged.
        auto memoised = (*info.Ctor(current, query))->PrepareData();
        ASSERT_TRUE(memoised);
        EXPECT_EQ(describe(*memoised), text) << "from the memo";
      }
    }
    EXPECT_GT(current.MemoryUsage(), builtBytes);  // the memoised views are counted
  }

  std::set<std::string> known;
  for (const auto& [id, sections] : shown) {
    known.insert(id + ".txt");
    const std::filesystem::path path = goldenPath(id);
    if (updating()) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << joined(sections);
      continue;
    }
    const std::optional<std::string> golden = readFile(path);
    if (!golden) {
      std::printf("new report %s: it has no golden file yet; write it with scripts/update-golden\n",
                  id.c_str());
      RecordProperty("new_report_" + id, "no golden file");
      continue;
    }
    const Sections expected = parsed(*golden);
    bool same = expected.size() == sections.size();
    EXPECT_TRUE(same) << path << " holds " << expected.size() << " views, the report shows "
                      << sections.size();
    // The first view that differs is enough to read; the rest would repeat it.
    for (size_t i = 0; same && i < sections.size(); ++i) {
      same = expected[i] == sections[i];
      EXPECT_EQ(expected[i], sections[i])
          << id << " differs from " << path
          << "; if the change is meant, run scripts/update-golden and review its diff";
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator(GOLDEN_DIR)) {
    EXPECT_TRUE(known.contains(entry.path().filename().string()))
        << entry.path() << " is the golden file of a report that no longer exists";
  }
}

// Every view built from the store equals the one built from the database after each kind of
// write the store must follow: an import that appends to the month viewed, the removal of a user
// agent with its visitors and their entries (what maintenance does to bots), and retention.
TEST_P(Differential, TheStoreFollowsEveryWrite) {
  testing::TestDatabase db(GetParam());
  std::unique_ptr<database::Database> opened;
  int64_t property = 0;
  ASSERT_NO_FATAL_FAILURE(importSite(db, opened, property));
  database::Database& database = *opened;
  testing::TempDir storeDir;
  store::Store store(storeDir.path(), uint64_t(1) << 30);
  const TimePoint from = *ParseStoredTime("2024-06-01 00:00:00");
  const TimePoint to = from + std::chrono::days(9);

  auto expectAgreement = [&](const char* after) {
    SCOPED_TRACE(after);
    store::Reader throughStore(store, database);
    auto built =
        aggregator::Build(database, property, from, to, aggregator::Zone::UTC, {.blockSize = 700});
    auto stored = aggregator::Build(throughStore, property, from, to, aggregator::Zone::UTC,
                                    {.blockSize = 700});
    ASSERT_TRUE(built && stored);
    ASSERT_GT((*built)->Sessions().size(), 100u);
    ASSERT_NO_FATAL_FAILURE(addTraffic(database, **built, property));
    ASSERT_NO_FATAL_FAILURE(addTraffic(database, **stored, property));
    for (const reports::ReportInfo& info : reports::Registry()) {
      for (const char* view : viewsOf(info)) {
        SCOPED_TRACE(info.Id + "?" + view);
        const reports::Query query = reports::ParseQuery(view);
        auto fromDatabase = (*info.Ctor(**built, query))->PrepareData();
        auto fromFiles = (*info.Ctor(**stored, query))->PrepareData();
        ASSERT_TRUE(fromDatabase && fromFiles);
        EXPECT_EQ(describe(*fromFiles), describe(*fromDatabase));
      }
    }
  };
  expectAgreement("the first import");

  ASSERT_NO_FATAL_FAILURE(run(db, {"import", "site"}, generateLog(5000, 9, "2024-06-09", 6)));
  expectAgreement("an import into the month");

  std::vector<int64_t> agents;
  ASSERT_TRUE(database.AllUserAgents(1000, [&](std::span<const database::UserAgent> batch) {
    for (const auto& agent : batch) agents.push_back(agent.ID);
    return Result<void>{};
  }));
  ASSERT_GT(agents.size(), 3u);
  const int64_t removed[] = {agents[agents.size() / 2]};
  ASSERT_TRUE(database.DeleteUserAgents(removed));
  expectAgreement("a user agent removed");

  auto old = database.OldEntryIds(from + std::chrono::days(3), 2000);
  ASSERT_TRUE(old && !old->empty());
  ASSERT_TRUE(database.DeleteEntries(*old));
  expectAgreement("old entries removed");
}

INSTANTIATE_TEST_SUITE_P(Engines, Differential, ::testing::ValuesIn(testing::AvailableEngines()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace hitloom
