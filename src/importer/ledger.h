#pragma once

// The import ledger: for each property, how far each log was read into it. A log is known by
// its first bytes, after decompression, not by its name: a renamed, rotated or compressed copy
// of a log is the same log, and a log truncated in place and written again (copytruncate), or
// a new log under an old name, is another. What a log's lines added (entries, and the counts
// that a repeated read would add again) is stored in the same transaction as its ledger row, so
// a read that resumes where the ledger says adds each line exactly once, however often and in
// however many pieces the log is read. The ledger cannot tell a log from another file that
// begins with the same bytes (the same lines copied into another file): such a file counts as
// that log, read as far as the ledger says.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "database/database.h"

namespace hitloom::importer {

class LedgerEntry;

// The bytes of a log's text that tell it from others; a shorter log is told by all of it.
inline constexpr size_t kLogHeadBytes = 4096;

// Whether `a` and `b`, the first bytes of two texts as far as each was known (at most
// kLogHeadBytes), may be the first bytes of one log: the shorter is the start of the longer.
bool SameLogStart(std::string_view a, std::string_view b);

// One log in the ledger of one property: where reading it resumes, and the row to write as more
// of it is stored. Used by one thread at a time.
class LedgerEntry {
 public:
  // The log whose first bytes are `head` (its first kLogHeadBytes, or all of a shorter log), in
  // the ledger of `property`, read from `db` (a transaction that will record it, or the plain
  // handle of a reader whose records go through the writer lock afterwards). A log the ledger
  // does not know starts at 0.
  static Result<LedgerEntry> Find(database::Operations& db, int64_t property,
                                  std::string_view head);

  // A log not looked up, to be recorded from its start.
  LedgerEntry(int64_t property) : property_(property) {}

  // Bytes of the log's text whose lines are stored: reading resumes there. Always the end of a
  // line (a line feed's next byte), or 0.
  int64_t ReadTo() const { return row_.ReadTo; }
  bool Known() const { return row_.ID != 0 || row_.ReadTo > 0; }

  // Writes, in `tx`, that the log's lines up to `readTo` are stored; `head` is its first bytes
  // as known now (they grow while a log is shorter than kLogHeadBytes). `tx` must be the
  // transaction that stores those lines, entries and counts, so that ledger and database never
  // disagree: after a rollback, Find again. A log without bytes is not recorded.
  Result<void> Record(database::Transaction& tx, std::string_view head, int64_t readTo);

 private:
  friend class Ledger;
  // The row of `rows` that `head` matches best.
  static const database::LedgerRow* match(std::span<const database::LedgerRow> rows,
                                          std::string_view head);
  int64_t property_;
  database::LedgerRow row_;
};

// The whole ledger of one property, read once, for a reader that cannot reach the database
// while it reads (the thread that decompresses an import's input).
class Ledger {
 public:
  // Reads the rows of `property` from `db`; see LedgerEntry::Find.
  static Result<Ledger> Load(database::Operations& db, int64_t property);
  // As LedgerEntry::Find, from the rows read. Safe from any thread.
  LedgerEntry Find(std::string_view head) const;

 private:
  explicit Ledger(int64_t property) : property_(property) {}
  int64_t property_;
  std::vector<database::LedgerRow> rows_;
};

}  // namespace hitloom::importer
