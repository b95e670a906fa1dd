// Times session building and report preparation over generated traffic and prints the figures.
//
//   reports_bench [entries]   (default 1,000,000)
#include <fmt/format.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "aggregator/aggregator.h"
#include "aggregator/build.h"
#include "reports/report.h"

namespace {

using namespace hitloom;
using namespace std::chrono_literals;
// CPU time of this thread: the machine is shared, so wall time would measure the neighbours.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  // Work done on another thread is not counted: PostProcess copies the page views on a second
  // thread, so that copy is missing from the figures, and waiting for it adds almost nothing.
  static time_point now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec));
  }
};

// Both generate and build start from this day. The two must agree, since startSession refuses a
// time outside the aggregator's range.
const TimePoint kFrom = TimePoint(std::chrono::sys_days(std::chrono::year(2023) / 10 / 1));

// Page requests of `days` days with about `perDay` page views a day, in time order, as one batch
// of a database walk: 40 user agents, the visitors, 300 pages and the requests naming them.
database::PageRequestBatch generate(int days, int perDay, uint32_t seed) {
  // A fixed seed gives the same traffic on every run with the same standard library, so figures of
  // two runs can be compared.
  std::mt19937 rng(seed);
  database::PageRequestBatch batch;
  // The formatted strings die at the end of their statement, so the batch has to hold copies of
  // them. Literals such as the browser names need none.
  auto text = [&](const std::string& t) { return batch.Texts.Copy(t); };
  const char* browsers[] = {"Chrome", "Firefox", "Safari", "Edge", "Opera"};
  const char* systems[] = {"Windows", "Linux", "macOS", "Android", "iOS"};
  for (int i = 0; i < 40; ++i) {
    database::StoredUserAgent ua;
    ua.ID = i;
    ua.Value = text(fmt::format("Mozilla/5.0 agent {}", i));
    ua.Browser = browsers[i % 5];
    ua.BrowserVersion = text(fmt::format("{}.0", 90 + i));
    // Forty agents in blocks of eight give the five systems (39 / 8 = 4), and since i % 5 runs
    // through every browser within a block, each browser occurs with each system.
    ua.OperatingSystem = systems[i / 8];
    ua.OperatingSystemVersion = text(fmt::format("{}", i % 7));
    ua.DeviceType = i % 3 ? "Desktop" : "Mobile";
    ua.DeviceArch = "x86";
    ua.DeviceBits = "64";
    batch.UserAgents.push_back(ua);
  }
  const char* countries[] = {"Germany", "France", "United States", "Japan", "Brazil", ""};
  // A visit below makes 1 to 5 requests, 3 on average, so a sixth as many visitors as requests
  // means about two visits each.
  const int visitorCount = perDay * days / 6;
  for (int i = 0; i < visitorCount; ++i) {
    database::StoredVisitor v;
    // Requests name a visitor by its position in the batch, not by this ID.
    v.ID = i + 1;
    // Three bytes of i keep the addresses distinct up to 2^24 visitors: i = 70000 gives
    // 10.1.17.112.
    v.Address = text(fmt::format("10.{}.{}.{}", i >> 16 & 255, i >> 8 & 255, i & 255));
    v.UserAgent = uint32_t(i % 40);
    // Every tenth visitor fetched no resources. PostProcess adds 100 to the bot score of such
    // sessions, far over the threshold of 20, and drops them.
    v.ResourceViews = i % 10 ? 4 : 0;
    // Starts at the maximum so that the std::min pass over the requests can lower it to the
    // earliest one.
    v.FirstSeen = TimePoint::max();
    v.Country = countries[i % 6];
    v.City = v.Country.empty() ? "" : text(fmt::format("City {}", i % 50));
    v.Region = v.City;
    batch.Visitors.push_back(v);
  }
  std::vector<std::string_view> referrersOf;  // per page: a link from the site itself
  for (int i = 0; i < 300; ++i) {
    batch.Pages.push_back({i, text(fmt::format("/section-{}/article-{}", i % 12, i))});
    referrersOf.push_back(text(fmt::format("https://site.example{}", batch.Pages.back().Path)));
  }
  const char* referrers[] = {"",
                             "",
                             "https://www.google.com/search",
                             "https://m.facebook.com/",
                             "https://news.example.org/story",
                             "https://duckduckgo.com/"};

  auto& requests = batch.Requests;
  // The loop stops only between visits, so it can pass the target by up to 4 requests; the spare
  // room avoids a reallocation.
  requests.reserve(size_t(days) * perDay + 64);
  std::uniform_int_distribution<int> pageCount(1, 5);
  while (requests.size() < size_t(days) * perDay) {
    const uint32_t v = uint32_t(rng() % batch.Visitors.size());
    // The two hours left free at the end keep a whole visit in range: its last request comes at
    // most 4 * 204 = 816 seconds after its first.
    TimePoint t = kFrom + std::chrono::seconds(rng() % (86400LL * days - 7200));
    int n = pageCount(rng);
    for (int i = 0; i < n; ++i) {
      database::PageRequest r;
      r.Visitor = v;
      r.Time = t;
      // The product of two draws favours low page numbers, as real traffic favours a few pages.
      // The highest result is 299 * 299 / 300 = 298.
      r.Page = uint32_t((rng() % 300) * (rng() % 300) / 300);
      r.Referrer = i == 0 ? std::string_view(referrers[rng() % 6]) : referrersOf[r.Page];
      // A query matters only on the request that starts a session, so one visit in twenty gets
      // campaign fields here and later requests carry none.
      if (i == 0 && rng() % 20 == 0) r.Query = "utm_source=mail&utm_medium=email&utm_campaign=fall";
      requests.push_back(r);
      t += std::chrono::seconds(5 + rng() % 200);
    }
  }
  // Half of the visitors were first seen with their first request of the range, the others
  // before it.
  for (const auto& r : requests) {
    // Taking the minimum works before the sort and keeps startSession from refusing a visitor's
    // request as earlier than the first seen time.
    auto& v = batch.Visitors[r.Visitor];
    v.FirstSeen = std::min(v.FirstSeen, r.Time);
  }
  for (size_t i = 0; i < batch.Visitors.size(); i += 2) batch.Visitors[i].FirstSeen = kFrom - 48h;
  // Visits were generated at random times, but addPageView refuses a request earlier than the
  // visitor's previous one in the session.
  std::stable_sort(requests.begin(), requests.end(),
                   [](const auto& a, const auto& b) { return a.Time < b.Time; });
  return batch;
}

// Bytes the allocator has handed out and not got back, mapped blocks included.
size_t heapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

struct Built {
  aggregator::Aggregator agg;
  size_t pageViews;
  size_t heapBytes;  // what the allocator handed out while building, and still held
};

// The heap is read again only after PostProcess has released the building state, so the difference
// is what the finished aggregator holds. The batch existed before the first reading and is not
// counted.
Built build(const database::PageRequestBatch& batch, int days, double* seconds) {
  size_t heapBefore = heapInUse();
  auto start = Clock::now();
  aggregator::Aggregator agg(kFrom, kFrom + std::chrono::days(days), aggregator::Zone::UTC);
  size_t failed = 0;
  aggregator::AddBatch(agg, batch, [&](const Error&) { ++failed; });
  auto added = Clock::now();
  agg.PostProcess();
  std::printf("  (AddBatch %.3f s, PostProcess %.3f s)\n",
              std::chrono::duration<double>(added - start).count(),
              std::chrono::duration<double>(Clock::now() - added).count());
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  size_t pageViews = 0;
  for (const auto& s : agg.Sessions()) pageViews += s.PageCount;
  if (failed) std::printf("  (%zu entries refused)\n", failed);
  return Built{std::move(agg), pageViews, heapInUse() - heapBefore};
}

// Returns the best of five rounds, each covering query parsing and the report's construction as
// well as PrepareData.
double prepareMillis(const aggregator::Aggregator& agg, std::string_view id,
                     std::string_view query) {
  const auto* info = reports::FindReport(id);
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    auto report = info->Ctor(agg, reports::ParseQuery(query));
    auto data = (*report)->PrepareData();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!data) std::printf("  %s failed\n", std::string(id).c_str());
  }
  return best;
}

}  // namespace

// A second argument narrows the run: "build" stops after the first session building, and a report
// with its query, such as "all-pages?d2=landing-page", times that view alone.
int main(int argc, char** argv) {
  size_t total = argc > 1 ? std::stoul(argv[1]) : 1000000;

  int days = 30;
  auto entries = generate(days, int(total / days), 7);
  double seconds = 0;
  {
    // Touches each request with its visitor and page, which gives the cost of memory access alone
    // to compare session building with. Printing a bit of the sum keeps the compiler from removing
    // the loop.
    auto start = Clock::now();
    int64_t sum = 0;
    for (const auto& r : entries.Requests)
      sum += entries.Visitors[r.Visitor].ID + int64_t(entries.Pages[r.Page].Path.size());
    double floor = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("reading the entries alone: %.3f s (%lld)\n", floor, (long long)(sum & 1));
  }
  Built big = build(entries, days, &seconds);
  std::printf("session building: %zu entries in %.3f s = %.2f M entries/s\n",
              entries.Requests.size(), seconds, entries.Requests.size() / seconds / 1e6);
  std::printf(
      "  %zu sessions, %zu page views kept, %.1f bytes per page view (heap), %.1f (containers)\n",
      big.agg.Sessions().size(), big.pageViews, double(big.heapBytes) / double(big.pageViews),
      double(big.agg.MemoryUsage()) / double(big.pageViews));

  if (argc > 2 && std::string(argv[2]) == "build") return 0;
  // A month of about 330,000 page views (kept after bot removal).
  auto month = generate(days, 12200, 11);
  // Of at least 12200 * 30 = 366,000 entries, those of the tenth of visitors without resource
  // views are dropped, leaving about 329,400.
  Built m = build(month, days, &seconds);
  std::printf("month: %zu entries, %zu sessions, %zu page views\n", month.Requests.size(),
              m.agg.Sessions().size(), m.pageViews);
  struct Run {
    const char* id;
    const char* query;
  };
  const Run runs[] = {
      {"summary", ""},
      {"location", "d2=city"},
      {"new-vs-returning", ""},
      {"browser-os", "d2=os"},
      {"device-types", ""},
      {"channels", ""},
      {"source-medium", "q=google"},
      {"referrals", ""},
      {"campaigns", ""},
      {"all-pages", ""},
      {"all-pages", "d2=landing-page"},
      {"all-pages", "d2=browser-version&q=article"},
      {"landing-pages", "d2=country"},
      {"exit-pages", "d2=source"},
  };
  std::string only = argc > 2 ? argv[2] : "";
  for (const Run& r : runs) {
    // The question mark is part of the name even when the query is empty, as in "summary?".
    if (!only.empty() && only != std::string(r.id) + "?" + r.query) continue;
    std::printf("  PrepareData %-16s %-30s %7.2f ms\n", r.id, r.query,
                prepareMillis(m.agg, r.id, r.query));
  }
  return 0;
}
