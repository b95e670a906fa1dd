// Measures the month file on a generated month of traffic: bytes per row on disk, and the times
// to write it (encode, write, flush, rename) and to open it (map and check every byte).
//
//   month_file_bench [rows] [directory]   (default 1,000,000 rows, the system's temporary folder)
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/month_file.h"

namespace {

using namespace hitloom;
using namespace hitloom::store;
using namespace std::chrono;

// CPU time of this thread: the machine is shared, so wall time also measures the neighbours.
double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
double wallSeconds() { return duration<double>(steady_clock::now().time_since_epoch()).count(); }

// A June's page requests in time order as a site sees them: about one row in six brings a new
// visitor, 200 pages, most rows with neither query nor referrer and the others drawn from 5,000
// queries and 2,000 referrers, the popular ones more often.
struct Month {
  Month(size_t rows, bool fractions) {
    std::mt19937_64 rng(42);
    for (int i = 0; i < 5000; ++i)
      queries.push_back(fmt::format("utm_source=newsletter&utm_campaign=c{}&ref={}", i % 97, i));
    for (int i = 0; i < 2000; ++i)
      referrers.push_back(fmt::format("https://www.site{}.example/articles/{}", i % 300, i));
    const size_t visitors = rows * 17 / 100;
    std::geometric_distribution<size_t> popular(0.002);
    const int64_t span = 30LL * 86400 * 1'000'000'000;
    this->rows.reserve(rows);
    for (size_t i = 0; i < rows; ++i) {
      MonthRow row;
      int64_t ns = int64_t(double(i) / double(rows) * double(span));
      if (!fractions) ns -= ns % 1'000'000'000;
      row.Time = TimePoint(sys_days(year(2024) / 6 / 1)) + nanoseconds(ns);
      // Visitor ids as the database hands them out: increasing, sparse, shared across properties.
      row.Visitor = 5'000'000 + int64_t(std::min(i * visitors / rows + rng() % 50, visitors)) * 3;
      row.Page = 1000 + int64_t(popular(rng) % 200);
      if (rng() % 10 == 0) row.Query = queries[popular(rng) % queries.size()];
      if (rng() % 5 == 0) row.Referrer = referrers[popular(rng) % referrers.size()];
      this->rows.push_back(row);
    }
  }
  std::vector<std::string> queries, referrers;
  std::vector<MonthRow> rows;
};

bool measure(const std::string& path, size_t count, bool fractions) {
  const Month month(count, fractions);
  const MonthStamp stamp = {.Property = 1, .Month = 202406, .Appends = 1, .LastEntry = 1};
  double wall = wallSeconds(), cpu = cpuSeconds();
  if (auto written = WriteMonthFile(path, stamp, month.rows); !written) {
    fmt::print(stderr, "{}\n", written.error().message());
    return false;
  }
  const double writeWall = wallSeconds() - wall, writeCpu = cpuSeconds() - cpu;
  wall = wallSeconds(), cpu = cpuSeconds();
  auto file = MonthFile::Open(path);
  const double openWall = wallSeconds() - wall, openCpu = cpuSeconds() - cpu;
  if (!file) {
    fmt::print(stderr, "{}\n", file.error().message());
    return false;
  }
  cpu = cpuSeconds();
  int64_t sum = 0;
  for (size_t i = 0; i < file->Rows(); ++i)
    sum += file->Visitor(i) + file->Page(i) + int64_t(file->Query(i).size()) +
           int64_t(file->Referrer(i).size()) + file->Time(i).time_since_epoch().count() % 7;
  const double scanCpu = cpuSeconds() - cpu;
  volatile int64_t keep = sum;  // so that the reads are not optimised away
  (void)keep;
  fmt::print("{} rows, {} visitors, {} times: {} bytes, {:.2f} bytes a row\n", file->Rows(),
             file->Visitors().size(), fractions ? "sub-second" : "whole-second", file->Size(),
             double(file->Size()) / double(file->Rows()));
  fmt::print(
      "  write {:.0f} ms ({:.0f} ms CPU), open and check {:.1f} ms ({:.1f} ms CPU), "
      "read every row {:.1f} ms CPU\n",
      writeWall * 1e3, writeCpu * 1e3, openWall * 1e3, openCpu * 1e3, scanCpu * 1e3);
  std::filesystem::remove(path);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::string dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  const std::string path = fmt::format("{}/hitloom-month-bench-{}", dir, getpid());
  for (bool fractions : {false, true})
    if (!measure(path, rows, fractions)) return 1;
  return 0;
}
