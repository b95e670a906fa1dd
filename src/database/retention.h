#pragma once

// Retention: deleting what is older than the days a database keeps, in small steps that let
// imports and reports go on.

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "base/time.h"
#include "database/database.h"

namespace hitloom::database {

// What a retention run deleted.
struct Pruned {
  int64_t entries = 0, visitors = 0, pages = 0, userAgents = 0;
  int64_t counts = 0;  // rows of traffic counts
};

struct PruneOptions {
  int64_t batchRows = 5000;  // rows per transaction; an import waits for one batch at most
  // Called once when a batch has to wait for another writer (an import) to finish.
  std::function<void()> onWait;
  // Called after each committed batch with the totals so far; returning false stops the run
  // there (successfully), with every batch before it committed.
  std::function<bool(const Pruned&)> afterBatch;
};

// Deletes the traffic counts of the quarter hours before `before` (a few rows each, in one
// transaction), the entries whose time is before `before`, oldest first, then the visitors, pages
// and user agents that no row references any more (also those left by an earlier run that was
// cut short). Each batch of at most `batchRows` rows is one transaction of `db` under the
// writer lock, so a run cut short anywhere (an error, a kill) leaves every batch before it
// deleted and every remaining row's references in place; the next run finishes the work.
// The first run also creates the indexes these look-ups need (see CreateRetentionIndexes).
// `db` must be the plain handle, not a transaction. Readers are never blocked.
Result<Pruned> PruneBefore(Database& db, TimePoint before, const PruneOptions& options = {});

// The time before which entries go when `keepDays` days are kept, counted back from `now`;
// nullopt for 0 (keep everything). Fails for a negative number of days.
Result<std::optional<TimePoint>> RetentionCutoff(int64_t keepDays, TimePoint now);

}  // namespace hitloom::database
