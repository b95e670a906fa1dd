// Times the first view of each traffic report over stored counts, as a page asks for it: the
// counts read from a SQLite file (ReadTraffic) and each report's default view prepared. The
// counts are those of a busy site's quarter hours, as many rows per bucket as an import of about
// 350,000 lines a day keeps (every kind, status and method; 14 crawlers, 12 file types, 60 missing
// paths with referrers, 5 failing paths, 8 downloads), for a month and, when the database holds
// one, a year. Filling a year takes SQLite a quarter of an hour; the file is kept for reruns.
//
//   traffic_bench [days] [folder]   (days stored: 31 by default, 365 for the year's figure;
//                                    folder: a temporary one by default)
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "aggregator/aggregator.h"
#include "database/database.h"
#include "reports/report.h"
#include "web/traffic.h"

namespace {

using namespace hitloom;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Stores `days` days of counts from `from` for property 1, one transaction per day.
void fill(database::Database& db, TimePoint from, int days) {
  std::mt19937 rng(7);
  auto below = [&](int n) { return int(rng() % uint32_t(n)); };
  const char* methods[] = {"GET", "HEAD", "POST"};
  const int statuses[] = {200, 206, 301, 304, 404, 500};
  const char* types[] = {"",      "css", "js",  "png", "jpg", "svg",
                         "woff2", "ico", "php", "xml", "gz",  "pdf"};
  const char* crawlers[] = {"Googlebot", "Bingbot",         "GPTBot",   "ClaudeBot", "AhrefsBot",
                            "curl",      "python-requests", "Feedly",   "YandexBot", "UptimeRobot",
                            "CCBot",     "Bytespider",      "Applebot", "FooBot"};
  for (int d = 0; d < days; ++d) {
    std::vector<database::TrafficCount> counts;
    std::vector<database::KeyedCount> keyed;
    for (int q = 0; q < 96; ++q) {
      const int64_t bucket = database::BucketOf(from) + d * 96 + q;
      for (int kind = 0; kind < database::kTrafficKinds; ++kind) {
        for (const char* method : methods) {
          for (int status : statuses) {
            counts.push_back({1, bucket, database::TrafficKind(kind), status, method,
                              1 + below(200), below(5000000)});
          }
        }
      }
      auto key = [&](database::Facet facet, std::string k, std::string detail) {
        keyed.push_back({1, bucket, facet, std::move(k), std::move(detail), 1 + below(50),
                         below(20), below(3), below(2000000),
                         std::chrono::duration_cast<std::chrono::seconds>(
                             database::BucketStart(bucket).time_since_epoch())
                                 .count() +
                             below(900)});
      };
      for (const char* c : crawlers) key(database::Facet::kCrawler, c, "search-engine");
      for (const char* t : types) key(database::Facet::kFileType, t, "");
      for (int i = 0; i < 60; ++i)
        key(database::Facet::kNotFound, fmt::format("/old/page-{}", below(400)),
            fmt::format("https://www.example.com/blog/post-{}", i));
      for (int i = 0; i < 5; ++i)
        key(database::Facet::kServerError, fmt::format("/api/{}", i), "500");
      for (int i = 0; i < 8; ++i)
        key(database::Facet::kDownload, fmt::format("/downloads/release-{}.tar.gz", i), "");
    }
    // A bucket names a key once.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      return std::tie(a.Bucket, a.Kind, a.Key, a.Detail) <
             std::tie(b.Bucket, b.Kind, b.Key, b.Detail);
    });
    keyed.erase(std::unique(keyed.begin(), keyed.end(),
                            [](const auto& a, const auto& b) {
                              return a.Bucket == b.Bucket && a.Kind == b.Kind && a.Key == b.Key &&
                                     a.Detail == b.Detail;
                            }),
                keyed.end());
    if (auto r = db.AddTrafficCounts(counts); !r) {
      std::fprintf(stderr, "traffic_bench: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    if (auto r = db.AddKeyedCounts(keyed); !r) {
      std::fprintf(stderr, "traffic_bench: %s\n", r.error().message().c_str());
      std::exit(1);
    }
  }
}

void time(database::Database& db, TimePoint from, int days, const char* label) {
  const TimePoint to = from + std::chrono::days(days);
  const Clock::time_point start = Clock::now();
  auto traffic = web::ReadTraffic(db, 1, from, to, aggregator::Zone::UTC);
  if (!traffic) {
    std::fprintf(stderr, "traffic_bench: %s\n", traffic.error().message().c_str());
    std::exit(1);
  }
  const Clock::duration read = Clock::now() - start;
  aggregator::Aggregator agg(from, to, aggregator::Zone::UTC);
  agg.PostProcess();
  agg.SetTraffic(*traffic);
  std::string line = fmt::format("{:<6} read {:7.1f} ms ({} count rows)", label, millis(read),
                                 (*traffic)->Counts().size());
  for (const char* id : {"traffic", "crawlers", "errors", "files"}) {
    const Clock::time_point t = Clock::now();
    auto report = reports::FindReport(id)->Ctor(agg, reports::Query{});
    auto data = (*report)->PrepareData();
    if (!data) std::exit(1);
    line += fmt::format(" | {} {:.1f} ms", id, millis(Clock::now() - t));
  }
  fmt::print("{} | first views with the read {:.1f} ms\n", line, millis(Clock::now() - start));
}

}  // namespace

int main(int argc, char** argv) {
  const int days = argc > 1 ? std::atoi(argv[1]) : 31;
  if (days < 31) {
    std::fprintf(stderr, "traffic_bench: store at least 31 days\n");
    return 2;
  }
  const std::filesystem::path dir = argc > 2 ? std::filesystem::path(argv[2])
                                             : std::filesystem::temp_directory_path() /
                                                   fmt::format("hitloom-traffic-bench-{}", days);
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "traffic.db").string();
  const bool fresh = !std::filesystem::exists(file);
  auto db = database::Database::New("sqlite3://" + file);
  if (!db) {
    std::fprintf(stderr, "traffic_bench: %s\n", db.error().message().c_str());
    return 1;
  }
  const TimePoint from = TimePoint(std::chrono::sys_days(std::chrono::year(2023) / 1 / 1));
  if (fresh) {
    if (!(*db)->AddProperty("bench.example")) return 1;
    const Clock::time_point start = Clock::now();
    fill(**db, from, days);
    fmt::print("filled {} days of counts into {} in {:.1f} s\n", days, file,
               millis(Clock::now() - start) / 1000);
  }
  for (int round = 0; round < 2; ++round) {
    time(**db, from, 31, "month");
    if (days >= 365) time(**db, from, 365, "year");
  }
  return 0;
}
