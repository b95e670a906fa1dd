// Report front-ends on a streaming replica: a server whose reads go to the replica (readUrl)
// shows every report view as a server reading the primary alone, once the replica has replayed
// the imports made on the primary; and the reads of building really go to the read copy.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "http_client.h"
#include "process.h"
#include "reports/report.h"
#include "server_process.h"
#include "test_databases.h"

namespace hitloom::testing {
namespace {

using namespace std::chrono_literals;

std::string generatedLog(int lines, const char* end, int seed) {
  const std::string command =
      fmt::format("{} --lines {} --days 9 --end {} --seed {}", LOGGEN_BINARY, lines, end, seed);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buffer[1 << 16];
  for (size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
    out.append(buffer, n);
  return out;
}

// A page without the time it took to make, which differs from one answer to the next.
std::string withoutTiming(std::string page) {
  const std::string open = "<div class=\"donein\">";
  if (size_t at = page.find(open); at != std::string::npos)
    page.erase(at, page.find("</div>", at) - at);
  return page;
}

// A query as a request target carries it: blanks as plus signs.
std::string queryOf(std::string view) {
  for (char& c : view)
    if (c == ' ') c = '+';
  return view;
}

bool haveReplica() {
  const char* primary = std::getenv("HITLOOM_TEST_POSTGRES_URL");
  const char* replica = std::getenv("HITLOOM_TEST_POSTGRES_REPLICA_URL");
  return primary && *primary && replica && *replica;
}

// Defaults, both dimensions, a filter, sorting and paging: what a front-end is asked.
const char* const kViews[] = {
    "",
    "d2=country&rc=25",
    "d1=browser&d2=os-version&q=o&sc=Sessions&sa=1",
    "d1=source&d2=campaign&sc=Bounce Rate&rs=5",
    "d1=page&d2=landing-page&sc=Avg. Time on Page&rc=100",
};

TEST(Replica, AServerReadingAReplicaShowsEveryViewAsOneReadingThePrimary) {
  if (!haveReplica()) GTEST_SKIP() << "no PostgreSQL replica (scripts/start-databases --replica)";
  TestDatabase db("postgres");
  TempDir dir;
  const RunOptions options{.cwd = dir.path(), .env = {{"DATABASE_URL", db.url()}}};
  ASSERT_EQ(RunHitloom({"ap", "site"}, options).status, 0);
  RunOptions import = options;
  import.input = generatedLog(8000, "2024-06-09", 11);
  RunResult imported = RunHitloom({"import", "site"}, import);
  ASSERT_EQ(imported.status, 0) << imported.err;
  // The suite beside this test makes and drops hundreds of databases, whose WAL the one replay
  // process of the replica works through first: under a loaded run it lags by tens of seconds.
  ASSERT_TRUE(db.WaitForReplica(100s)) << "the replica did not replay the import";

  // Both keep a store of month files, so its reads (month marks, page requests) go to the
  // replica as well. May has no entries: the store gives it a mark on the primary and reads it
  // back from the replica.
  const int onReplicaPort = FreePort();
  ServerProcess onReplica(dir.path(), onReplicaPort,
                          {{"DATABASE_URL", db.url()},
                           {"DATABASE_READ_URL", db.ReplicaUrl()},
                           {"CACHE_DIRECTORY", dir.path() + "/replica-cache"}});
  ASSERT_TRUE(onReplica.WaitReady()) << onReplica.Log();
  const int onPrimaryPort = FreePort();
  ServerProcess onPrimary(
      dir.path(), onPrimaryPort,
      {{"DATABASE_URL", db.url()}, {"CACHE_DIRECTORY", dir.path() + "/primary-cache"}});
  ASSERT_TRUE(onPrimary.WaitReady()) << onPrimary.Log();
  const HttpClient replicaClient(onReplicaPort), primaryClient(onPrimaryPort);

  const std::string property = db.Column("SELECT CAST(id AS text) FROM properties").at(0);
  size_t compared = 0;
  for (const reports::ReportInfo& info : reports::Registry()) {
    for (const char* view : kViews) {
      for (const char* form : {"", "export.json"}) {
        const std::string target =
            fmt::format("/{}/20240525-20240609/{}/{}?{}", property, info.Id, form, queryOf(view));
        SCOPED_TRACE(target);
        auto fromPrimary = primaryClient.Get(target);
        // A replica that lags answers 503 for a while (a month's new mark not replayed yet);
        // the page is asked again, as the site's error page does by itself.
        auto fromReplica = replicaClient.Get(target);
        for (int tries = 0; fromReplica && fromReplica->status == 503 && tries < 40; ++tries) {
          std::this_thread::sleep_for(500ms);
          fromReplica = replicaClient.Get(target);
        }
        ASSERT_TRUE(fromPrimary && fromReplica);
        // The Summary has no table, so no export.
        if (fromPrimary->status == 404 && *form) continue;
        ASSERT_EQ(fromPrimary->status, 200) << fromPrimary->body;
        EXPECT_EQ(fromReplica->status, 200) << onReplica.Log();
        const std::string shown = withoutTiming(fromPrimary->body);
        // The whole page is too long to read in a failure; where they part is enough.
        const std::string onCopy = withoutTiming(fromReplica->body);
        const auto parted = std::mismatch(shown.begin(), shown.end(), onCopy.begin(), onCopy.end());
        EXPECT_TRUE(shown == onCopy)
            << "they part at byte " << (parted.first - shown.begin()) << ": "
            << std::string(parted.first, std::min(parted.first + 200, shown.end()));
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, reports::Registry().size() * std::size(kViews));
  // The server on the replica did read there.
  EXPECT_EQ(db.Column("SELECT count(*) FROM entry_months WHERE month = 202405"),
            std::vector<std::string>{"1"});
}

// With a read copy that cannot be reached, reports fail as a database that is away, while the
// writes of an import still go to the primary: nothing the reports read comes from the primary.
TEST(Replica, BuildsReadTheCopyAndImportsWriteThePrimary) {
  if (!std::getenv("HITLOOM_TEST_POSTGRES_URL") || !*std::getenv("HITLOOM_TEST_POSTGRES_URL"))
    GTEST_SKIP() << "no PostgreSQL";
  TestDatabase db("postgres");
  TempDir dir;
  const std::string away =
      "postgres://hitloom:hitloom@127.0.0.1:" + std::to_string(FreePort()) + "/nothing";
  const RunOptions options{.cwd = dir.path(),
                           .env = {{"DATABASE_URL", db.url()}, {"DATABASE_READ_URL", away}}};
  ASSERT_EQ(RunHitloom({"ap", "site"}, options).status, 0);
  RunOptions import = options;
  import.input = generatedLog(500, "2024-06-09", 12);
  RunResult imported = RunHitloom({"import", "site"}, import);
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(db.Column("SELECT count(*) FROM raw_log_entries").at(0), "0");

  const int port = FreePort();
  ServerProcess server(dir.path(), port, {{"DATABASE_URL", db.url()}, {"DATABASE_READ_URL", away}});
  ASSERT_TRUE(server.WaitReady()) << server.Log();
  const std::string property = db.Column("SELECT CAST(id AS text) FROM properties").at(0);
  auto page = HttpClient(port).Get(fmt::format("/{}/20240601-20240609/all-pages/", property));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 503) << page->body;
  EXPECT_EQ(page->Header("Retry-After"), "5");

  // A read copy of another engine, or of SQLite, is refused before anything runs.
  RunOptions mixed = options;
  mixed.env["DATABASE_READ_URL"] = "sqlite3://" + dir.path() + "/copy.db";
  RunResult refused = RunHitloom({"ap", "other"}, mixed);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("a read copy must be a replica of the same"), std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace hitloom::testing
