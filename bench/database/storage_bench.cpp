// Prints how fast the storage layer stores and walks raw entries on SQLite: the insert path that
// an import takes (one transaction, prepared statements) and the batched walk the server takes.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "database/database.h"

using namespace hitloom;
using Clock = std::chrono::steady_clock;

// Takes the difference on the steady clock, so a change of the system time during a run can't
// distort a figure.
static double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 300000;
  const std::string file = "/tmp/hitloom-storage-bench.db";
  // A run that returns early leaves its file behind; without this the next run would insert into a
  // database that already holds rows.
  std::filesystem::remove(file);
  auto db = database::Database::New("sqlite3://" + file);
  if (!db) return std::fprintf(stderr, "%s\n", db.error().message().c_str()), 1;

  auto start = Clock::now();
  auto tx = std::move(*(*db)->BeginTransaction());
  int64_t property = tx.AddProperty("bench")->ID;
  int64_t ua = tx.FindOrMakeUserAgent("Mozilla/5.0", [](std::string_view) {
                   return database::UserAgent{};
                 })->id;
  const int visitors = 5000, pages = 500;
  std::vector<int64_t> visitorIds, pageIds;
  for (int i = 0; i < visitors; ++i)
    visitorIds.push_back(tx.FindOrMakeVisitor("10.0." + std::to_string(i), ua, 1, TimePoint{})->id);
  for (int i = 0; i < pages; ++i)
    pageIds.push_back(tx.FindOrMakePage("/page/" + std::to_string(i))->id);
  double setup = secondsSince(start);

  // Restarting the clock keeps the visitor and page set-up out of the insert figure, though both
  // share one transaction.
  start = Clock::now();
  TimePoint t0 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(24 * 30);
  database::RawLogEntry e;
  e.PropertyID = property, e.Status = 200, e.Method = "GET";
  for (int i = 0; i < entries; ++i) {
    e.VisitorID = visitorIds[i % visitors];
    // 7 and 500 share no factor, so the step visits all 500 pages before repeating: entry 1 takes
    // page 7, entry 72 takes 504 % 500 = 4.
    e.PageID = pageIds[(i * 7) % pages];
    // Entries lie 8 seconds apart, so the default 300000 span about 27.8 days and fit the 40-day
    // window walked below, which has room for 432000.
    e.Time = t0 + std::chrono::seconds(i * 8);
    // Every fifth entry has a query and every third a referrer, so both meet on multiples of 15.
    e.Query = i % 5 ? "" : "utm_source=x";
    e.Referrer = i % 3 ? "" : "https://www.google.com/";
    if (!tx.AddRawLogEntry(e)) return 1;
  }
  // The commit is timed with the inserts, as they aren't durable before it.
  if (!tx.Commit()) return 1;
  double insert = secondsSince(start);

  start = Clock::now();
  size_t walked = 0;
  auto walk = (*db)->GetPageRequests(property, t0, t0 + std::chrono::hours(24 * 40), 10000,
                                     [&](database::PageRequestBatch&& batch) {
                                       // Counts what the walk really delivers, so the printed
                                       // number can be compared with the number inserted.
                                       walked += batch.Requests.size();
                                       return Result<void>();
                                     });
  if (!walk) return std::fprintf(stderr, "%s\n", walk.error().message().c_str()), 1;
  double read = secondsSince(start);

  std::printf("visitors+pages set-up: %.3f s\n", setup);
  std::printf("inserted %d raw entries in one transaction: %.3f s (%.0f entries/s)\n", entries,
              insert, entries / insert);
  std::printf("walked %zu entries with visitors, agents and pages: %.3f s (%.0f entries/s)\n",
              walked, read, walked / read);
  std::filesystem::remove(file);
}
