#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "database/page_requests.h"
#include "database/records.h"
#include "database/traffic.h"

namespace hitloom::database {

class ConnectionPool;

// For a process about to write much to SQLite (an import): its page caches take their pages from
// one region of huge pages, reserved at once, instead of allocating each page and faulting it in
// as a cache grows (25,000 faults of about 10 us each in an import of 1M lines). The pages used
// stay with the process, so a long-running one (the server) does not call it. Call before the
// first database is opened; afterwards, and for the other engines, it changes nothing.
void ReserveSqlitePageCache();

class Statements;

// Where a read of a Database goes when it has a read copy (Database::New): the copy, or the
// primary, for a read that must see a write just made.
enum class ReadFrom { kCopy, kPrimary };

// The storage operations, over SQLite, PostgreSQL or MySQL/MariaDB. Two kinds of handle run them:
// a Database, which takes a pooled connection for each operation and commits it on its own, and a
// Transaction, bound to one connection until it ends, whose statements are prepared once and
// reused, so a long import pays for each statement's preparation only once.
class Operations {
 public:
  virtual ~Operations() = default;

  Result<Property> AddProperty(std::string_view name);
  Result<Property> GetPropertyByName(std::string_view name);
  Result<Property> GetPropertyById(int64_t id);
  Result<std::vector<Property>> GetProperties();

  // Returns the id of the user agent with this string, or stores a new one classified by
  // `makeStruct` (only called when the row is new).
  Result<FoundRow> FindOrMakeUserAgent(std::string_view userAgent, const MakeUserAgent& makeStruct);

  // Returns the visitor with this address and user agent, raising its resource views by
  // `resourceViews` and lowering its first-seen time to `seen` when that is earlier; or stores a
  // new visitor with these values and empty geolocation.
  Result<FoundRow> FindOrMakeVisitor(std::string_view address, int64_t userAgentIdx,
                                     int64_t resourceViews, TimePoint seen);

  // Writes all four geolocation columns of the visitor, empty texts included.
  Result<void> SetVisitorGeolocation(int64_t id, std::string_view country,
                                     std::string_view countryCode, std::string_view region,
                                     std::string_view city);

  Result<FoundRow> FindOrMakePage(std::string_view path);

  // Stores the entry's eight data columns (its Time must be set). Returns true when the row was
  // stored and false when an equal entry (same property, visitor, time, status, method, page,
  // query and referrer) was already there; a duplicate is skipped without failing, so the
  // transaction stays usable on every engine.
  Result<bool> AddRawLogEntry(const RawLogEntry& entry);

  // Bulk forms of the four operations above, for an import: the servers get a few statements per
  // few hundred rows instead of a round trip per row. Results are in the order of the input,
  // whose items must be distinct. Meant for a transaction handle; on the plain handle a failure
  // may leave part of the rows stored.
  //
  // The ids of these user-agent strings; those not stored yet are stored, classified by
  // `makeStruct`, with bnew set. Safe against another writer storing the same string meanwhile.
  Result<std::vector<FoundRow>> FindOrMakeUserAgents(std::span<const std::string_view> values,
                                                     const MakeUserAgent& makeStruct);
  // For each visitor (Address and UserAgentID; the walk's relation members are not read): the
  // stored one, with its resource views raised by ResourceViews and its first-seen time lowered
  // to FirstSeen when that is earlier, as FindOrMakeVisitor does; or a new one (bnew) stored with
  // these values and the record's four geolocation texts.
  Result<std::vector<FoundRow>> FindOrMakeVisitors(std::span<const Visitor> visitors);
  // The ids of these paths, storing those not stored yet (bnew).
  Result<std::vector<FoundRow>> FindOrMakePages(std::span<const std::string_view> paths);
  // Stores the entries as AddRawLogEntry does, skipping each that equals a stored entry or an
  // earlier one of `entries`; returns how many were stored, so the rest are the duplicates.
  Result<int64_t> AddRawLogEntries(std::span<const RawLogEntry> entries);

  // Building and the store read from the database's read copy when it has one (Database::New):
  // the page requests, their month marks and the traffic counts. The copy may lag behind the
  // primary; what it delivers is always one consistent state of it.
  //
  // What session building reads: calls `cb` with consecutive batches of at most `blockSize` of
  // the property's entries with status 200 and method "GET" whose time lies in [from, to), in
  // (time, id) order, each batch with the user agents, visitors and pages it names that no
  // earlier batch brought (records.h). Every such entry is delivered exactly once. Stops at
  // the first error.
  Result<void> GetPageRequests(int64_t propertyIndex, TimePoint from, TimePoint to,
                               int64_t blockSize, const PageRequestsCallback& cb);
  // Opens a read of the page requests of `range` and of the records they name, for a caller
  // that walks them its own way (the store of page requests; WalkPageRequests), and hands it
  // to `use`. What the read throws inside `use` comes back as an error of its kind.
  Result<void> ReadPageRequests(const RequestRange& range,
                                const std::function<Result<void>(PageRequestSource&)>& use);
  // Opens a read of records alone (no page request), for a caller that has the requests from
  // elsewhere (the store's month files), and hands it to `use`, as ReadPageRequests does.
  Result<void> ReadRecords(const std::function<Result<void>(RecordSource&)>& use);

  // The highest id of any stored entry, 0 when there is none. Writers take turns under the
  // writer lock, so entries stored later have higher ids.
  Result<int64_t> LatestEntryId();
  // The highest id of the property's entries above `after`, or `after` when there is none.
  // Reads only the entries stored after `after`, so it stays cheap on a large table.
  Result<int64_t> LatestEntryIdAfter(int64_t propertyId, int64_t after);

  // The marks of `property`'s months from `first` to `last` (yyyymm) that have any (MonthMark),
  // in order of month.
  Result<std::vector<MonthMark>> MonthMarks(int64_t property, int64_t first, int64_t last,
                                            ReadFrom from = ReadFrom::kCopy);
  // Gives these months of `property` marks where they have none (months stored before marks
  // were kept, or without entries).
  Result<void> EnsureMonthMarks(int64_t property, std::span<const int64_t> months);

  // The import ledger (LedgerRow). The rows of `property` whose head is `head`, or whose head is
  // shorter than `headLength` bytes (logs that were short when read), in no order.
  Result<std::vector<LedgerRow>> LedgerRows(int64_t property, std::string_view head,
                                            int64_t headLength);
  // Writes `row` for `property`: over the row of its ID, or when that is 0 over the row of its
  // head, or as a new row. Meant for the transaction that stores the lines it covers.
  // Returns the row's id.
  Result<int64_t> WriteLedgerRow(int64_t property, const LedgerRow& row);

  // For each visitor (Address and UserAgentID), whether one is stored; those stored get their
  // resource views raised by ResourceViews and their first-seen time lowered to FirstSeen, as
  // FindOrMakeVisitor does. Nothing is stored anew. Returns how many were stored.
  Result<int64_t> RaiseStoredVisitors(std::span<const Visitor> visitors);

  // Calls `cb` with consecutive batches of at most `blockSize` user agents in ascending id order.
  Result<void> AllUserAgents(int64_t blockSize, const UserAgentsCallback& cb);

  // Deletes these user agents in one statement; their visitors and those visitors' raw entries
  // go with them.
  Result<void> DeleteUserAgents(std::span<const int64_t> ids);

  // Retention, in steps that each fit a short transaction (see retention.h).
  //
  // Creates the indexes these look-ups need where they are missing (the first run only).
  Result<void> CreateRetentionIndexes();
  // The ids of up to `limit` entries whose time is before `before`, oldest first.
  Result<std::vector<int64_t>> OldEntryIds(TimePoint before, int64_t limit);
  // Drops the months of entries that end by `before`, where the engine keeps each month apart
  // (PostgreSQL's partitions): one catalogue change per month instead of a deletion per entry.
  // Returns how many entries went; 0 elsewhere, where OldEntryIds and DeleteEntries do it all.
  Result<int64_t> DropEntryMonthsBefore(TimePoint before);
  // Deletes these entries; returns how many went.
  Result<int64_t> DeleteEntries(std::span<const int64_t> ids);
  // The ids, ascending and above `after`, of up to `limit` rows of `table` that no row
  // references: visitors without entries, pages without entries, user agents without visitors.
  Result<std::vector<int64_t>> UnusedIds(Unused table, int64_t after, int64_t limit);
  // Deletes those of these rows that still nothing references (so a row found unused before an
  // entry came to name it stays, with its entries); returns how many went.
  Result<int64_t> DeleteUnused(Unused table, std::span<const int64_t> ids);
  // The earliest time of any stored entry, nullopt when there is none. An index look-up.
  Result<std::optional<TimePoint>> EarliestEntryTime();

  // Traffic counts: what they hold, and the contract of each, is in traffic.h.
  Result<void> AddTrafficCounts(std::span<const TrafficCount> counts);
  Result<void> AddKeyedCounts(std::span<const KeyedCount> counts);
  Result<std::vector<TrafficCount>> TrafficCounts(const CountRange& range);
  Result<std::vector<TrafficCount>> BrowserPageViews(std::span<const int64_t> properties,
                                                     std::span<const TimePoint> periods);
  Result<std::vector<KeyedCount>> KeyedCountsByBucket(const CountRange& range, Facet facet);
  Result<std::vector<KeyedCount>> KeyedCountTotals(const CountRange& range, Facet facet);
  // Deletes every property's counts of the buckets that end by `before` (retention); returns
  // how many rows went.
  Result<int64_t> DeleteCountsBefore(TimePoint before);

 protected:
  Operations() = default;
  Operations(Operations&&) = default;
  Operations& operator=(Operations&&) = default;

  // Runs `op` on the statements of this handle and turns what it throws into an error.
  virtual Result<void> withStatements(const std::function<void(Statements&)>& op) = 0;
  // The same for a read that may go to a read copy.
  virtual Result<void> withReadStatements(const std::function<void(Statements&)>& op) {
    return withStatements(op);
  }

 private:
  template <typename T, typename Op>
  Result<T> run(Op&& op);
  template <typename T, typename Op>
  Result<T> runRead(Op&& op);
};

// A transaction: holds the database's writer lock until it ends, so transactions (imports,
// maintenance) write one at a time, across processes, while readers go on unhindered. Used by
// one thread at a time. Rolled back when dropped before Commit.
class Transaction final : public Operations {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  ~Transaction() override;

  // End the transaction, whatever they return (a Commit that fails rolls back). Both fail once
  // it has ended.
  Result<void> Commit();
  Result<void> Rollback();

 private:
  friend class Database;
  struct State;
  explicit Transaction(std::unique_ptr<State> state);
  Result<void> withStatements(const std::function<void(Statements&)>& op) override;
  std::unique_ptr<State> state_;  // null once ended
};

// The database: a pool of connections that is safe for concurrent use. Each operation takes a
// connection (one open for a second or longer is replaced when next taken) and commits on its own.
class Database final : public Operations, public RequestReader {
 public:
  // Opens the database named by `url` ("sqlite3://file", "postgres://...", "mysql://dsn") and
  // brings its schema up to date. Processes that start together take turns at the migration,
  // and one that finds the schema complete changes nothing and waits for no one. Fails with
  // "migrating table '<table>' failed: <cause>" when the migration fails.
  //
  // `readUrl`, when not empty, names a read copy of the same server engine (a streaming
  // replica), which the reads of building and the store go to. It is not migrated: it follows
  // the primary's schema. It is not reached at opening either, so a copy that is away fails
  // only those reads, as an unavailable database.
  static Result<std::unique_ptr<Database>> New(std::string_view url, std::string_view readUrl = {});

  ~Database() override;
  Database(const Database&) = delete;

  // GetPageRequests.
  Result<void> ReadRequests(int64_t property, TimePoint from, TimePoint to, int64_t blockSize,
                            const PageRequestsCallback& cb) override {
    return GetPageRequests(property, from, to, blockSize, cb);
  }
  Database& operator=(const Database&) = delete;

  // Begins a transaction. When another transaction holds the writer lock, calls `onWait` once
  // (when set) and waits for it, without a limit.
  Result<Transaction> BeginTransaction(const std::function<void()>& onWait = {});

 private:
  Database(std::shared_ptr<ConnectionPool> pool, std::shared_ptr<ConnectionPool> readPool);
  Result<void> withStatements(const std::function<void(Statements&)>& op) override;
  Result<void> withReadStatements(const std::function<void(Statements&)>& op) override;
  static Result<void> withPool(ConnectionPool& pool, const std::function<void(Statements&)>& op);

  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<ConnectionPool> readPool_;  // pool_ itself without a read copy
};

}  // namespace hitloom::database
