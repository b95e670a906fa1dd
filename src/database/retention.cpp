#include "database/retention.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/chunks.h"

namespace hitloom::database {
namespace {

// Ids per DELETE statement: short statements, well inside every engine's parameter limit.
constexpr size_t kDeleteChunk = 500;

// Deletes `ids` in chunks inside `tx`; returns how many rows went.
template <typename Delete>
Result<int64_t> deleteInChunks(std::span<const int64_t> ids, Delete&& remove) {
  int64_t deleted = 0;
  for (std::span<const int64_t> chunk : chunksOf(ids, kDeleteChunk)) {
    auto n = remove(chunk);
    if (!n) return Fail(n.error());
    deleted += *n;
  }
  return deleted;
}

// One batch: finds up to `limit` ids and deletes them in one transaction. Returns the ids
// found (empty when the work is done) and adds the rows deleted to `count`.
template <typename Find, typename Delete>
Result<std::vector<int64_t>> batch(Database& db, const PruneOptions& options, Find&& find,
                                   Delete&& remove, int64_t& count) {
  auto tx = db.BeginTransaction(options.onWait);
  if (!tx) return Fail(tx.error());
  // A transaction dropped before its commit rolls back.
  auto ids = find(*tx);
  if (!ids || ids->empty()) return ids;
  auto deleted =
      deleteInChunks(*ids, [&](std::span<const int64_t> chunk) { return remove(*tx, chunk); });
  if (!deleted) return Fail(deleted.error());
  if (auto committed = tx->Commit(); !committed) return Fail(committed.error());
  count += *deleted;
  return ids;
}

// The indexes the look-ups of a run need, made under the writer lock by the first run; on a
// large database that first run spends a while on them.
Result<void> createIndexes(Database& db, const PruneOptions& options) {
  auto tx = db.BeginTransaction(options.onWait);
  if (!tx) return Fail(tx.error());
  if (auto made = tx->CreateRetentionIndexes(); !made) return Fail(made.error());
  return tx->Commit();
}

// Counts are a few rows per quarter hour and property, so a day's go in one short transaction.
Result<int64_t> deleteCounts(Database& db, TimePoint before, const PruneOptions& options) {
  auto tx = db.BeginTransaction(options.onWait);
  if (!tx) return Fail(tx.error());
  auto deleted = tx->DeleteCountsBefore(before);
  if (!deleted) return deleted;
  if (auto committed = tx->Commit(); !committed) return Fail(committed.error());
  return deleted;
}

// Whole months first, where the engine keeps months apart; what is left before `before` then lies
// in the oldest month kept in part, which the batches delete.
Result<int64_t> dropMonths(Database& db, TimePoint before, const PruneOptions& options) {
  auto tx = db.BeginTransaction(options.onWait);
  if (!tx) return Fail(tx.error());
  auto dropped = tx->DropEntryMonthsBefore(before);
  if (!dropped) return dropped;
  if (auto committed = tx->Commit(); !committed) return Fail(committed.error());
  return dropped;
}

}  // namespace

Result<Pruned> PruneBefore(Database& db, TimePoint before, const PruneOptions& options) {
  Pruned pruned;
  const int64_t limit = std::max<int64_t>(1, options.batchRows);
  auto more = [&] { return !options.afterBatch || options.afterBatch(pruned); };
  // Before the indexes, which then index only what is kept.
  if (auto dropped = dropMonths(db, before, options); !dropped) {
    return Fail(dropped.error().Wrap("dropping old months of entries"));
  } else {
    pruned.entries += *dropped;
  }
  if (auto made = createIndexes(db, options); !made) return Fail(made.error());
  if (auto counts = deleteCounts(db, before, options); !counts) {
    return Fail(counts.error().Wrap("deleting old traffic counts"));
  } else {
    pruned.counts = *counts;
  }

  for (;;) {
    auto ids = batch(
        db, options, [&](Transaction& tx) { return tx.OldEntryIds(before, limit); },
        [](Transaction& tx, std::span<const int64_t> chunk) { return tx.DeleteEntries(chunk); },
        pruned.entries);
    if (!ids) return Fail(ids.error().Wrap("deleting old entries"));
    if (ids->empty()) break;
    if (!more()) return pruned;
  }

  // Visitors first: the user agents they leave become unused in turn.
  struct Step {
    Unused table;
    int64_t* count;
    const char* name;
  } steps[] = {{Unused::kVisitors, &pruned.visitors, "visitors"},
               {Unused::kPages, &pruned.pages, "pages"},
               {Unused::kUserAgents, &pruned.userAgents, "user agents"}};
  for (const Step& step : steps) {
    // Rows become unused only by deletion, and this run deletes in id order, so the search
    // goes on past the last id it found.
    int64_t after = 0;
    for (;;) {
      auto ids = batch(
          db, options, [&](Transaction& tx) { return tx.UnusedIds(step.table, after, limit); },
          [&](Transaction& tx, std::span<const int64_t> chunk) {
            return tx.DeleteUnused(step.table, chunk);
          },
          *step.count);
      if (!ids) return Fail(ids.error().Wrap(fmt::format("deleting unused {}", step.name)));
      if (ids->empty()) break;
      after = ids->back();
      if (!more()) return pruned;
    }
  }
  return pruned;
}

Result<std::optional<TimePoint>> RetentionCutoff(int64_t keepDays, TimePoint now) {
  if (keepDays < 0)
    return Fail(fmt::format("[database] keepDays must be 0 or more days, it is {}", keepDays));
  if (keepDays == 0) return std::optional<TimePoint>();
  // Beyond a hundred years nothing stored is old enough; the bound keeps the nanoseconds in range.
  const int64_t days = std::min<int64_t>(keepDays, 36600);
  return std::optional<TimePoint>(now - std::chrono::hours(24) * days);
}

}  // namespace hitloom::database
