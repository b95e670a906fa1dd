// Times what a report page's cache miss does, over an imported database, and prints the figures:
//   - the walk alone (reading the month's page requests, nothing built);
//   - the whole build (walk and session building, as the server does it);
//   - session building alone, from batches the walk read into memory beforehand;
//   - a new view of every report over the built sessions (what a cached page computes), and a
//     view sorted another way, which shares the rows of one computed before.
// Each figure comes as wall time and as CPU time (the machine is shared, so wall time also
// measures the neighbours).
//
//   build_bench DATABASE_URL [FIRST_DAY LAST_DAY [walk|build|sessions|views [REPORT [ROUNDS
//               [VIEW]]]]]
//   build_bench DATABASE_URL FIRST_DAY LAST_DAY store FOLDER
//               (the walk and the build through the store of page requests kept in FOLDER)
// Days come as YYYYMMDD; the defaults ask for June 2024, property 1, as bench/reports/server.sh
// does. `views REPORT ROUNDS` times only that report's views, each ROUNDS times (3 by default),
// which gives a profiler a view to look at rather than the build; with VIEW (a query string such
// as "d2=referrer&rc=100") that view alone, new each time, which shows a change to one view's
// time through the noise of a shared machine.
#include <fmt/format.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aggregator/build.h"
#include "database/database.h"
#include "reports/report.h"
#include "store/store.h"

namespace {

using namespace hitloom;

double seconds(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// User and system time of every thread of the process.
double processSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

struct Span {
  double wall, process, thread;
};

class Stopwatch {
 public:
  Stopwatch()
      : wall_(seconds(CLOCK_MONOTONIC)),
        process_(processSeconds()),
        thread_(seconds(CLOCK_THREAD_CPUTIME_ID)) {}
  Span Elapsed() const {
    return Span{seconds(CLOCK_MONOTONIC) - wall_, processSeconds() - process_,
                seconds(CLOCK_THREAD_CPUTIME_ID) - thread_};
  }

 private:
  double wall_, process_, thread_;
};

TimePoint parseDay(const std::string& digits) {
  const int value = std::stoi(digits);
  return TimePoint(std::chrono::sys_days(std::chrono::year(value / 10000) /
                                         std::chrono::month(unsigned(value / 100 % 100)) /
                                         std::chrono::day(unsigned(value % 100))));
}

void walkAlone(database::Database& db, TimePoint from, TimePoint to) {
  size_t rows = 0, visitors = 0;
  Stopwatch watch;
  auto walked = db.GetPageRequests(1, from, to, 10000, [&](database::PageRequestBatch&& batch) {
    rows += batch.Requests.size();
    visitors += batch.Visitors.size();
    return Result<void>{};
  });
  const Span took = watch.Elapsed();
  if (!walked) std::printf("walk failed: %s\n", walked.error().message().c_str());
  std::printf("walk alone: %zu rows (%zu visitors) in %.3f s wall, %.3f s CPU = %.2f M rows/s\n",
              rows, visitors, took.wall, took.process, double(rows) / took.process / 1e6);
}

// Reads the whole walk into memory first, then times building sessions from it: the figure of the
// builder alone, which the whole build overlaps with the walk.
void sessionsAlone(database::Database& db, TimePoint from, TimePoint to) {
  std::vector<database::PageRequestBatch> batches;
  auto walked = db.GetPageRequests(1, from, to, 10000, [&](database::PageRequestBatch&& batch) {
    batches.push_back(std::move(batch));
    return Result<void>{};
  });
  if (!walked) {
    std::printf("walk failed: %s\n", walked.error().message().c_str());
    return;
  }
  size_t requests = 0;
  for (const auto& batch : batches) requests += batch.Requests.size();
  aggregator::Aggregator agg(from, to, aggregator::Zone::UTC);
  Stopwatch watch;
  for (const auto& batch : batches) aggregator::AddBatch(agg, batch, nullptr);
  const Span added = watch.Elapsed();
  agg.PostProcess();
  const Span built = watch.Elapsed();
  std::printf(
      "sessions alone: %zu requests; adding %.3f s wall, %.3f s CPU; with post-processing %.3f s "
      "wall, %.3f s CPU = %.2f M requests/s of wall time\n",
      requests, added.wall, added.process, built.wall, built.process,
      double(requests) / built.wall / 1e6);
}

std::unique_ptr<aggregator::Aggregator> build(database::Database& db, TimePoint from, TimePoint to,
                                              store::Store* store = nullptr) {
  size_t refused = 0;
  aggregator::BuildOptions options;
  options.onRefused = [&](const Error&) { ++refused; };
  std::optional<store::Reader> throughStore;
  if (store) throughStore.emplace(*store, db);
  database::RequestReader& reader =
      throughStore ? static_cast<database::RequestReader&>(*throughStore) : db;
  Stopwatch watch;
  auto built = aggregator::Build(reader, 1, from, to, aggregator::Zone::UTC, options);
  const Span took = watch.Elapsed();
  if (!built) {
    std::printf("build failed: %s\n", built.error().message().c_str());
    return nullptr;
  }
  size_t pageViews = 0;
  for (const auto& s : (*built)->Sessions()) pageViews += s.PageCount;
  std::printf(
      "build: %.3f s wall, %.3f s CPU (%.3f s on the calling thread); %zu sessions, %zu page "
      "views kept, %zu refused, %.1f bytes per page view\n",
      took.wall, took.process, took.thread, (*built)->Sessions().size(), pageViews, refused,
      double((*built)->MemoryUsage()) / double(std::max<size_t>(pageViews, 1)));
  return std::move(*built);
}

// The walk through a store of page requests kept in `dir`, twice: the first makes the month
// files (or brings them up to date) unless they are there, the second reads them as they are;
// then the whole build from the files, and the process's peak memory.
void fromStore(database::Database& db, TimePoint from, TimePoint to, const std::string& dir) {
  store::Store store(dir, uint64_t(1) << 40);
  for (const char* pass : {"first", "second"}) {
    size_t rows = 0;
    Stopwatch watch;
    auto walked =
        store.GetPageRequests(db, 1, from, to, 10000, [&](database::PageRequestBatch&& batch) {
          rows += batch.Requests.size();
          return Result<void>{};
        });
    const Span took = watch.Elapsed();
    if (!walked) std::printf("store walk failed: %s\n", walked.error().message().c_str());
    std::printf("store walk, %s: %zu rows in %.3f s wall, %.3f s CPU\n", pass, rows, took.wall,
                took.process);
  }
  std::printf("store, ");
  build(db, from, to, &store);
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory %.0f MiB\n", double(usage.ru_maxrss) / 1024);
}

// Times one view of a report over the build, from what the build's memo holds.
Span timeView(const aggregator::Aggregator& agg, const reports::ReportInfo& info,
              const std::string& view) {
  auto report = info.Ctor(agg, reports::ParseQuery(view));
  Stopwatch watch;
  auto data = (*report)->PrepareData();
  const Span took = watch.Elapsed();
  if (!data) std::printf("  %s failed\n", info.Id.c_str());
  return took;
}

// Three new views of every report (or of `only`), each computed from the build's sessions with
// nothing in the build's memo (the best of `rounds`); then the first view sorted another way,
// which reads the rows the memo kept of it.
void newViews(const aggregator::Aggregator& agg, std::string_view only, int rounds) {
  const char* views[] = {"", "d2=country&sc=Sessions&sa=1", "q=a&rc=50&rs=10"};
  std::vector<double> wall, cpu, resorted;
  for (const reports::ReportInfo& info : reports::Registry()) {
    if (!only.empty() && info.Id != only) continue;
    std::string line;
    for (const char* view : views) {
      double bestWall = 1e9, bestCpu = 1e9;
      for (int round = 0; round < rounds; ++round) {
        agg.Memo().Clear();
        const Span took = timeView(agg, info, view);
        bestWall = std::min(bestWall, took.wall);
        bestCpu = std::min(bestCpu, took.process);
      }
      wall.push_back(bestWall * 1e3);
      cpu.push_back(bestCpu * 1e3);
      line += fmt::format(" {:7.1f} / {:7.1f};", bestWall * 1e3, bestCpu * 1e3);
    }
    agg.Memo().Clear();
    timeView(agg, info, views[0]);
    resorted.push_back(timeView(agg, info, "sa=1").wall * 1e3);
    std::printf("  %-17s wall / CPU ms:%s sorted again %.1f ms\n", info.Id.c_str(), line.c_str(),
                resorted.back());
  }
  if (wall.empty()) {
    std::printf("no report %.*s\n", int(only.size()), only.data());
    return;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("new views: median %.1f ms wall (%.1f ms CPU), max %.1f ms wall (%.1f ms CPU)\n",
              median(wall), median(cpu), *std::max_element(wall.begin(), wall.end()),
              *std::max_element(cpu.begin(), cpu.end()));
  std::printf("a view sorted again: median %.1f ms, max %.1f ms\n", median(resorted),
              *std::max_element(resorted.begin(), resorted.end()));
}

// One view of a report computed `rounds` times, the memo emptied before each.
void oneView(const aggregator::Aggregator& agg, std::string_view id, const std::string& view,
             int rounds) {
  const reports::ReportInfo* info = nullptr;
  for (const reports::ReportInfo& r : reports::Registry()) {
    if (r.Id == id) info = &r;
  }
  if (!info) {
    std::printf("no report %.*s\n", int(id.size()), id.data());
    return;
  }
  std::vector<double> wall, cpu;
  for (int round = 0; round < rounds; ++round) {
    agg.Memo().Clear();
    const Span took = timeView(agg, *info, view);
    wall.push_back(took.wall * 1e3);
    cpu.push_back(took.process * 1e3);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("%s?%s, %d rounds: wall best %.1f, median %.1f ms; CPU best %.1f, median %.1f ms\n",
              info->Id.c_str(), view.c_str(), rounds, wall.front(), wall[wall.size() / 2],
              cpu.front(), cpu[cpu.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: build_bench DATABASE_URL [FIRST_DAY LAST_DAY [walk|build|sessions|views [REPORT "
        "[ROUNDS [VIEW]]]]]\n       build_bench DATABASE_URL FIRST_DAY LAST_DAY store FOLDER\n");
    return 2;
  }
  const TimePoint from = parseDay(argc > 3 ? argv[2] : "20240601");
  const TimePoint to = parseDay(argc > 3 ? argv[3] : "20240630") + std::chrono::hours(24);
  const std::string only = argc > 4 ? argv[4] : "";
  auto db = database::Database::New(argv[1]);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  if (only == "store") {
    if (argc < 6) {
      std::fprintf(stderr, "store needs a folder for the month files\n");
      return 2;
    }
    fromStore(**db, from, to, argv[5]);
    return 0;
  }
  if (only.empty() || only == "walk") walkAlone(**db, from, to);
  if (only == "walk") return 0;
  if (only == "sessions") {
    sessionsAlone(**db, from, to);
    return 0;
  }
  auto agg = build(**db, from, to);
  if (!agg || only == "build") return agg ? 0 : 1;
  const int rounds = argc > 6 ? std::max(1, std::atoi(argv[6])) : 3;
  if (argc > 7) {
    oneView(*agg, argv[5], argv[7], rounds);
  } else {
    newViews(*agg, argc > 5 ? argv[5] : "", rounds);
  }
  return 0;
}
