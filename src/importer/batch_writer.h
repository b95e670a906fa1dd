#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "database/database.h"
#include "importer/batch.h"

namespace hitloom::importer {

// The database side of an import run: writes its batches, in order, into the run's transactions,
// translating the run's numbers of user agents, visitors and pages into stored ids. Rows are
// written in the order the batches name them, so a run stores the same rows under the same ids
// however its lines were cut into batches. Used by one thread at a time. It holds no transaction:
// each call names the one it writes into, which the caller begins and commits or rolls back, so a
// run stored in several transactions (following a log) never leaves one behind.
class BatchWriter {
 public:
  // Entries go to the property of their `property` number in `propertyIds` (one property:
  // entries numbered 0).
  explicit BatchWriter(int64_t propertyId);
  explicit BatchWriter(std::vector<int64_t> propertyIds);
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Writes the batch into `tx`: finds or stores its user agents (classifying new ones), its
  // visitors (geolocated as the batch has them) and pages, then stores its entries for the
  // property, skipping those already stored, and adds its traffic counts to the stored ones, in
  // the same transaction as the entries (and the import ledger's row of the lines they count).
  // After an error `tx` must be rolled back.
  Result<void> Add(database::Transaction& tx, const Batch& batch);

  // Raises the resource views and lowers the first-seen times of visitors of earlier batches.
  Result<void> ApplyVisitorChanges(database::Transaction& tx,
                                   std::span<const VisitorChange> changes);

  // Adds the resource requests of visitors the run had not met when it read them to those of
  // them stored before the run (a visitor that the run stored itself had no page request
  // before them); the rest are dropped, as one read of the whole log drops them. After every
  // batch their user agents came with.
  Result<void> AddUnmetVisitors(database::Transaction& tx, std::span<const UnmetVisitor> unmet);

  // "user agents created %d, visitors created %d, pages created %d, duplicate entries skept %d"
  std::string Summary() const;
  // Entries stored, and entries skipped as stored before.
  int64_t EntriesStored() const { return stored_; }
  int64_t Duplicates() const { return entries_ - stored_; }

  // For a run stored in several transactions (following a log): Marked, before a transaction's
  // first batch, is what Rewind returns to when that transaction was rolled back, so that the
  // rows it made are forgotten and its batches can be added again.
  struct Mark {
    size_t agents, visitors, pages;
    int64_t agentsCreated, visitorsCreated, pagesCreated, entries, stored;
  };
  Mark Marked() const;
  void Rewind(const Mark& mark);

 private:
  Result<void> addAgents(database::Transaction& tx, const Batch& batch);
  Result<void> addVisitors(database::Transaction& tx, const Batch& batch);
  Result<void> addPages(database::Transaction& tx, const Batch& batch);
  Result<void> addEntries(database::Transaction& tx, const Batch& batch);
  Result<void> addCounts(database::Transaction& tx, const Batch& batch);

  const std::vector<int64_t> propertyIds_;
  std::vector<int64_t> agentIds_, visitorIds_, pageIds_;  // by the run's numbers
  std::vector<bool> visitorMade_;                         // by the run's numbers: stored anew
  int64_t agentsCreated_ = 0, visitorsCreated_ = 0, pagesCreated_ = 0;
  int64_t entries_ = 0, stored_ = 0;
  std::vector<database::RawLogEntry> rows_;  // reused, so their texts keep their buffers
  std::vector<database::Visitor> visitors_;  // reused likewise
  std::vector<database::TrafficCount> traffic_;
  std::vector<database::KeyedCount> keyed_;
};

}  // namespace hitloom::importer
