// Every report built twice from one generated, imported log: through the reference (the session
// builder and reports as they were before sessions became compact records) and through the
// current code. Tables, totals and chart data must agree exactly, on every engine, for several
// views of each report and for ranges counted in UTC days and in local days.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "aggregator/aggregator.h"
#include "aggregator/build.h"
#include "database/database.h"
#include "process.h"
#include "reference/aggregator/aggregator.h"
#include "reference/reports/report.h"
#include "reports/report.h"
#include "store/store.h"
#include "test_databases.h"
#include "web/export.h"
#include "web/view.h"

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

// The report data as text, field by field; the same for the reference's types and ours. The
// reference's tables carry their column types as names and their values as link markup; ours
// carry the types and the values as data that the site names and links, so `typeName` and
// `titles` (the row's two value cells, "[*markup] [text]") make them text.
template <typename Cell>
std::string cellText(const Cell& cell) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "-";
        } else if constexpr (std::is_same_v<T, Duration>) {
          return fmt::format("{}ns", v.count());
        } else {
          return fmt::format("{}", v);
        }
      },
      cell);
}

template <typename Data, typename ChartJsonFunc, typename TypeNameFunc, typename TitlesFunc>
std::string describe(const Data& d, ChartJsonFunc chartJson, TypeNameFunc typeName,
                     TitlesFunc titles) {
  std::string out = chartJson(d.Chart).dump() + "\n";
  for (const auto& day : d.Chart.Data)
    out += fmt::format("{} ", day.Date.time_since_epoch().count());
  out += fmt::format("\nrows {}\n", d.TotalTableRows);
  if (d.Table) {
    const auto& t = *d.Table;
    out += fmt::format("columns {} | {} | geo {}\n", t.Column1, t.Column2, t.HasGeo);
    for (const auto& c : t.Columns) {
      out += fmt::format("  {} {} {} {}\n", typeName(c.Type), c.Name, cellText(c.Full),
                         cellText(c.Filtered));
    }
    for (size_t i = 0; i < t.Rows.size(); ++i) {
      out += fmt::format("  {} {}", t.Indices.at(i), titles(t, i));
      for (const auto& cell : t.Rows[i]) out += " " + cellText(cell);
      out += "\n";
    }
  }
  if (d.Summary) {
    const auto& s = *d.Summary;
    out += fmt::format("summary {} {} {} {} {} {} {} {} {} {} {}\n", s.TotalUsers, s.NewUsers,
                       s.ReturningUsers, s.NewUsersRate, s.ReturningUsersRate, s.Sessions,
                       s.SessionsPerUser, s.Pageviews, s.PagesPerSession,
                       s.AvgSessionDuration.count(), s.BounceRate);
  }
  return out;
}

template <typename Table>
std::string referenceTitles(const Table& t, size_t row) {
  return fmt::format("[{}{}] [{}{}]", t.Titles1.at(row).Markup ? "*" : "", t.Titles1.at(row).Text,
                     t.Titles2.at(row).Markup ? "*" : "", t.Titles2.at(row).Text);
}

// Every stored raw entry of the property whose time lies in [from, to), in (time, id) order, with
// its visitor, user agent and page, read with plain SQL of its own, so that the walk the program
// reads through is checked too.
std::vector<testing::records::RawLogEntry> storedEntries(const testing::TestDatabase& db,
                                                         int64_t property, TimePoint from,
                                                         TimePoint to) {
  namespace records = testing::records;
  auto time = [](const std::string& text) {
    auto t = ParseStoredTime(text);
    if (!t) throw std::runtime_error("unreadable stored time " + text);
    return *t;
  };
  auto number = [](const std::string& text) { return std::stoll(text); };
  // One column of a table's rows, in the order of `order`.
  auto column = [&](const std::string& table, const std::string& expr, const std::string& where,
                    const std::string& order) {
    return db.Column(
        fmt::format("SELECT {} FROM \"{}\" {} ORDER BY {}", expr, table, where, order));
  };
  auto text = [](const char* name) { return fmt::format("COALESCE(\"{}\", '')", name); };

  std::map<int64_t, std::shared_ptr<records::UserAgent>> agents;
  {
    const char* fields[] = {"value",       "operating_system", "operating_system_version",
                            "browser",     "browser_version",  "device_type",
                            "device_arch", "device_bits"};
    auto ids = column("user_agents", "\"id\"", "", "\"id\"");
    for (const auto& id : ids) agents[number(id)] = std::make_shared<records::UserAgent>();
    for (size_t f = 0; f < std::size(fields); ++f) {
      auto values = column("user_agents", text(fields[f]), "", "\"id\"");
      for (size_t i = 0; i < ids.size(); ++i) {
        records::UserAgent& ua = *agents[number(ids[i])];
        ua.ID = number(ids[i]);
        std::string* target[] = {&ua.Value,      &ua.OperatingSystem, &ua.OperatingSystemVersion,
                                 &ua.Browser,    &ua.BrowserVersion,  &ua.DeviceType,
                                 &ua.DeviceArch, &ua.DeviceBits};
        *target[f] = values.at(i);
      }
    }
  }
  std::map<int64_t, std::shared_ptr<const records::Visitor>> visitors;
  {
    auto col = [&](const std::string& expr) { return column("visitors", expr, "", "\"id\""); };
    auto ids = col("\"id\""), addresses = col(text("address")), agentIds = col("\"user_agent\""),
         views = col("\"resource_views\""), seen = col("\"first_seen\""),
         countries = col(text("country")), codes = col(text("country_code")),
         regions = col(text("region")), cities = col(text("city"));
    for (size_t i = 0; i < ids.size(); ++i) {
      auto v = std::make_shared<records::Visitor>();
      v->ID = number(ids[i]);
      v->Address = addresses.at(i);
      v->UserAgentID = number(agentIds.at(i));
      v->ResourceViews = number(views.at(i));
      v->FirstSeen = time(seen.at(i));
      v->Country = countries.at(i), v->CountryCode = codes.at(i), v->Region = regions.at(i),
      v->City = cities.at(i);
      if (auto ua = agents.find(v->UserAgentID); ua != agents.end()) v->UserAgent = ua->second;
      visitors[v->ID] = v;
    }
  }
  std::map<int64_t, std::shared_ptr<const records::Page>> pages;
  {
    auto ids = column("pages", "\"id\"", "", "\"id\"");
    auto paths = column("pages", text("path"), "", "\"id\"");
    for (size_t i = 0; i < ids.size(); ++i)
      pages[number(ids[i])] =
          std::make_shared<records::Page>(records::Page{number(ids[i]), paths.at(i)});
  }
  std::vector<records::RawLogEntry> out;
  {
    const std::string where = fmt::format("WHERE \"property\" = {}", property);
    auto col = [&](const std::string& expr) {
      return column("raw_log_entries", expr, where, "\"time\", \"id\"");
    };
    auto ids = col("\"id\""), times = col("\"time\""), statuses = col("\"status\""),
         methods = col(text("method")), pageIds = col("\"page\""), queries = col(text("query")),
         referrers = col(text("referrer")), visitorIds = col("\"visitor\"");
    for (size_t i = 0; i < ids.size(); ++i) {
      records::RawLogEntry e;
      e.ID = number(ids[i]);
      e.PropertyID = property;
      e.Time = time(times.at(i));
      if (*e.Time < from || *e.Time > to) continue;
      e.Status = number(statuses.at(i));
      e.Method = methods.at(i);
      e.PageID = number(pageIds.at(i));
      e.Query = queries.at(i);
      e.Referrer = referrers.at(i);
      e.VisitorID = number(visitorIds.at(i));
      if (auto v = visitors.find(e.VisitorID); v != visitors.end()) e.Visitor = v->second;
      if (auto p = pages.find(e.PageID); p != pages.end()) e.Page = p->second;
      out.push_back(std::move(e));
    }
  }
  return out;
}

template <typename Dimensions>
std::string names(const Dimensions& dimensions) {
  std::string out;
  for (const auto& d : dimensions) out += d.Id + "=" + d.Name + ",";
  return out;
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

TEST_P(Differential, EveryReportAgreesWithTheReference) {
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
  for (const Range& range : ranges) {
    SCOPED_TRACE(range.name);
    reference::aggregator::Aggregator reference(range.from, range.to,
                                                range.zone == aggregator::Zone::UTC
                                                    ? reference::aggregator::Zone::UTC
                                                    : reference::aggregator::Zone::Local);
    const auto entries = storedEntries(db, site, range.from, range.to);
    ASSERT_GT(entries.size(), 1000u);
    for (const auto& e : entries) (void)reference.AddRecord(e);
    reference.PostProcess();
    ASSERT_GT(reference.Sessions().size(), 100u);

    auto built =
        aggregator::Build(database, site, range.from, range.to, range.zone, {.blockSize = 700});
    ASSERT_TRUE(built) << built.error().message();
    const aggregator::Aggregator& current = **built;
    ASSERT_EQ(current.Sessions().size(), reference.Sessions().size());
    // The same build read from the store of page requests the server keeps.
    aggregator::BuildOptions fromStore{.blockSize = 700};
    fromStore.read = [&](database::Database& on, int64_t p, TimePoint f, TimePoint t, int64_t b,
                         const database::PageRequestsCallback& cb) {
      return store.GetPageRequests(on, p, f, t, b, cb);
    };
    auto stored = aggregator::Build(database, site, range.from, range.to, range.zone, fromStore);
    ASSERT_TRUE(stored) << stored.error().message();

    const size_t builtBytes = current.MemoryUsage();
    for (const reports::ReportInfo& info : reports::Registry()) {
      const reference::reports::ReportInfo* old = reference::reports::FindReport(info.Id);
      ASSERT_NE(old, nullptr) << info.Id;
      for (const char* view : kViews) {
        SCOPED_TRACE(info.Id + "?" + view);
        reports::Query query = reports::ParseQuery(view);
        auto was = old->Ctor(reference, query);
        auto is = info.Ctor(current, query);
        ASSERT_TRUE(was && is);
        auto wasData = (*was)->PrepareData();
        auto isData = (*is)->PrepareData();
        ASSERT_TRUE(wasData && isData);
        const std::string expected =
            describe(*wasData, reference::reports::ChartJson, std::identity(),
                     referenceTitles<reference::table::SerializedTable>);
        auto titles = [&query](const table::SerializedTable& t, size_t row) {
          auto cell = [&](const std::vector<std::string>& values, bool linked, bool primary) {
            const std::string& value = values.at(row);
            return linked ? "*" + web::ValueLink(query, primary, value) : value;
          };
          return fmt::format("[{}] [{}]", cell(t.Values1, t.Linked1, true),
                             cell(t.Values2, t.Linked2, false));
        };
        EXPECT_EQ(describe(*isData, reports::ChartJson, web::ColumnTypeName, titles), expected);
        auto fromFiles = (*info.Ctor(**stored, query))->PrepareData();
        ASSERT_TRUE(fromFiles);
        EXPECT_EQ(describe(*fromFiles, reports::ChartJson, web::ColumnTypeName, titles), expected)
            << "from the store";
        // Asked again, the view comes from the build's memo, unchanged.
        auto memoised = (*info.Ctor(current, query))->PrepareData();
        ASSERT_TRUE(memoised);
        EXPECT_EQ(describe(*memoised, reports::ChartJson, web::ColumnTypeName, titles), expected);
        auto isPrimary = (*is)->PrimaryDimensions();
        auto isSecondary = (*is)->SecondaryDimensions();
        ASSERT_TRUE(isPrimary && isSecondary);
        EXPECT_EQ(names(*isPrimary), names((*was)->PrimaryDimensions()));
        EXPECT_EQ(names(*isSecondary), names((*was)->SecondaryDimensions()));
      }
    }
    EXPECT_GT(current.MemoryUsage(), builtBytes);  // the memoised views are counted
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
    aggregator::BuildOptions fromStore{.blockSize = 700};
    fromStore.read = [&](database::Database& on, int64_t p, TimePoint f, TimePoint t, int64_t b,
                         const database::PageRequestsCallback& cb) {
      return store.GetPageRequests(on, p, f, t, b, cb);
    };
    auto built =
        aggregator::Build(database, property, from, to, aggregator::Zone::UTC, {.blockSize = 700});
    auto stored = aggregator::Build(database, property, from, to, aggregator::Zone::UTC, fromStore);
    ASSERT_TRUE(built && stored);
    ASSERT_GT((*built)->Sessions().size(), 100u);
    for (const reports::ReportInfo& info : reports::Registry()) {
      for (const char* view : kViews) {
        SCOPED_TRACE(info.Id + "?" + view);
        const reports::Query query = reports::ParseQuery(view);
        auto titles = [](const table::SerializedTable& t, size_t row) {
          return fmt::format("[{}] [{}]", t.Values1.at(row), t.Values2.at(row));
        };
        auto fromDatabase = (*info.Ctor(**built, query))->PrepareData();
        auto fromFiles = (*info.Ctor(**stored, query))->PrepareData();
        ASSERT_TRUE(fromDatabase && fromFiles);
        EXPECT_EQ(describe(*fromFiles, reports::ChartJson, web::ColumnTypeName, titles),
                  describe(*fromDatabase, reports::ChartJson, web::ColumnTypeName, titles));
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
