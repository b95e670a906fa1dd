#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/chunks.h"
#include "database/retention.h"
#include "main/modes.h"
#include "uaspecs/uaspecs.h"

namespace hitloom::main {

namespace {

constexpr int64_t kAgentsPerBatch = 1000;
// Each chunk is one DELETE statement; small chunks keep the statements and their cascades short.
constexpr size_t kDeleteChunk = 10;

}  // namespace

Result<void> filterByUserAgent(database::Database& db) {
  spdlog::info("Looking for bots and spiders...");
  std::vector<int64_t> ids;
  auto walked = db.AllUserAgents(kAgentsPerBatch,
                                 [&](std::span<const database::UserAgent> batch) -> Result<void> {
                                   for (const database::UserAgent& ua : batch) {
                                     if (uaspecs::IsIgnored(ua.Value)) ids.push_back(ua.ID);
                                   }
                                   return {};
                                 });
  if (!walked) return walked;
  if (ids.empty()) {
    spdlog::info(" - nothing found");
    return {};
  }

  spdlog::info(" - found {} new bots and spiders, removing...", ids.size());
  // Imports hold the same lock, so deleting never interleaves with an import's writes.
  auto tx = db.BeginTransaction(
      [] { spdlog::info(" - waiting for an import into this database to finish..."); });
  if (!tx) return Fail(tx.error());
  for (std::span<const int64_t> chunk : chunksOf(std::span<const int64_t>(ids), kDeleteChunk)) {
    auto deleted = tx->DeleteUserAgents(chunk);
    if (!deleted) {
      (void)tx->Rollback();
      return deleted;
    }
  }
  // A commit the database refuses deleted nothing; that must not pass for success.
  auto committed = tx->Commit();
  if (!committed) return committed;
  spdlog::info(" - done");
  return {};
}

Result<void> deleteOldEntries(database::Database& db, int64_t keepDays) {
  auto cutoff = database::RetentionCutoff(keepDays, TimePoint(std::chrono::system_clock::now()));
  if (!cutoff) return Fail(cutoff.error());
  if (!*cutoff) return {};
  spdlog::info("Deleting entries older than {} days...", keepDays);
  database::PruneOptions options;
  options.onWait = [] { spdlog::info(" - waiting for an import into this database to finish..."); };
  auto pruned = database::PruneBefore(db, **cutoff, options);
  if (!pruned) return Fail(pruned.error());
  spdlog::info(" - deleted {} entries, {} visitors, {} pages and {} user agents", pruned->entries,
               pruned->visitors, pruned->pages, pruned->userAgents);
  return {};
}

int modeMaintenance(database::Database& db, Args args, int64_t keepDays) {
  // A word after the verb is a mistake (a verb it is not); acting on it anyway would hide that.
  if (!args.empty()) {
    std::printf("Error: no arguments are accepted in this mode\nUsage:\n");
    usageMaintenance();
    return 1;
  }
  // A setting that cannot be used stops the run before it deletes anything.
  if (keepDays < 0) {
    spdlog::error("ERROR: {}", database::RetentionCutoff(keepDays, TimePoint{}).error().message());
    return 1;
  }
  auto filtered = filterByUserAgent(db);
  if (filtered) filtered = deleteOldEntries(db, keepDays);
  if (!filtered) {
    spdlog::error("ERROR: {}", filtered.error().message());
    return 1;
  }
  spdlog::info("Maintenance finished");
  return 0;
}

}  // namespace hitloom::main
