#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/connection.h"
#include "database/database.h"
#include "database/records.h"

namespace hitloom::database {

// The walk numbers of stored ids. Autoincrement keys are small and dense, so most ids are looked
// up in pages of a direct table, allocated as ids reach them; larger ids go to a hash map.
class IdNumbers {
 public:
  // Find's answer for an id never Set.
  static constexpr uint32_t kAbsent = UINT32_MAX - 1;

  uint32_t Find(long long id) const {
    if (id >= 0 && id < kDirectLimit) {
      const size_t page = size_t(id) >> kPageBits;
      if (page < pages_.size() && pages_[page]) return pages_[page][size_t(id) & kPageMask];
      return kAbsent;
    }
    auto it = others_.find(id);
    return it == others_.end() ? kAbsent : it->second;
  }
  void Set(long long id, uint32_t number);
  // Starts loading the place of `id`, for a Find soon after.
  void Prefetch(long long id) const {
    const size_t page = size_t(id) >> kPageBits;
    if (id >= 0 && id < kDirectLimit && page < pages_.size() && pages_[page]) {
      __builtin_prefetch(&pages_[page][size_t(id) & kPageMask]);
    }
  }

 private:
  static constexpr int kPageBits = 12;
  static constexpr size_t kPageMask = (size_t(1) << kPageBits) - 1;
  static constexpr long long kDirectLimit = 1LL << 32;

  std::vector<std::unique_ptr<uint32_t[]>> pages_;
  std::unordered_map<long long, uint32_t> others_;
};

// The walk that session building reads: the raw entries of a property in a time range with status
// 200 and method "GET", in (time, id) order, as walk numbers and the two texts sessions need, with
// the user agents, visitors and pages they name read once per walk (each batch brings only those
// not met before). SQLite reads the range with one statement, a consistent snapshot, straight
// through the C interface on a connection of its own; PostgreSQL through a cursor, a batch of
// the block size per fetch; MySQL through one statement streamed on a connection of its own.
class PageRequestWalk {
 public:
  PageRequestWalk(Connection& conn, int64_t property, std::string from, std::string to,
                  int64_t blockSize);

  ~PageRequestWalk();

  Result<void> Run(const PageRequestsCallback& cb);

 private:
  class sqliteRow;
  struct sqliteLookups;
  class postgresRow;
  struct postgresLookups;
  class mysqlRow;
  struct mysqlLookups;
  enum class lookup { kUserAgents, kVisitors, kPages };
  // The look-up statement of `kind` up to its condition on the id: "SELECT ... WHERE "id"".
  static std::string selectOf(lookup kind, Dialect dialect);

  // A record met before it was read: its id waits in `ids`, and requests carry kPending | place.
  struct pendingRecords {
    IdNumbers numbers;           // every id met: its walk number, kUnreadRecord or pending mark
    std::vector<long long> ids;  // ids met in this batch, not read yet
    uint32_t next = 0;           // the walk number of the next record read
  };
  static constexpr uint32_t kPending = 1u << 31;
  static bool isPending(uint32_t n) { return n >= kPending && n < IdNumbers::kAbsent; }

  // The number a request (or visitor) carries for `id`: the record's walk number when it was read
  // before, a pending mark otherwise.
  static uint32_t numberOf(pendingRecords& records, long long id);
  // Numbers a record just read; false when it was not pending (read already).
  static bool numberRead(pendingRecords& records, long long id);
  // Marks the pending ids no statement returned as unread; empties the pending list.
  static void settle(pendingRecords& records);
  // The final number of a pending mark, after settle.
  static uint32_t resolve(const pendingRecords& records, uint32_t number);

  Result<void> runSqlite(const PageRequestsCallback& cb);
  Result<void> runPostgres(const PageRequestsCallback& cb);
  Result<void> runMysql(const PageRequestsCallback& cb);
  // Gives the batch's requests their numbers from the raw ids read for them.
  void numberRequests(PageRequestBatch& batch);
  // Reads the records the batch names that no batch before it brought, then hands it over.
  Result<void> deliver(PageRequestBatch& batch, const PageRequestsCallback& cb);
  // Reads the records of `ids` through the C interface of the walk's engine, calling `onRow`
  // with each row found.
  template <typename F>
  void readRecords(lookup kind, const std::vector<long long>& ids, F&& onRow);
  void loadUserAgents(PageRequestBatch& batch);
  void loadVisitors(PageRequestBatch& batch);
  void loadPages(PageRequestBatch& batch);

  Connection& conn_;
  Dialect dialect_;
  long long property_;
  std::string from_, to_;
  size_t blockSize_;
  pendingRecords visitors_, pages_, userAgents_;
  std::vector<long long> rawVisitors_, rawPages_;  // ids of the batch's requests, in order
  // The look-ups of the walk's engine, while it runs.
  std::unique_ptr<sqliteLookups> sqliteLookups_;
  std::unique_ptr<postgresLookups> postgresLookups_;
  std::unique_ptr<mysqlLookups> mysqlLookups_;
};

}  // namespace hitloom::database
