#pragma once

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/connection.h"
#include "database/engine.h"
#include "database/records.h"

namespace hitloom::database {

// The SQL of every storage operation, over one connection. The statements of the import's hot
// path are prepared on first use and reused for the life of this object, which a transaction
// keeps until it ends. Every failure is thrown, as soci::soci_error or as an EngineFailure that
// carries its own error (a record not found); Database turns both into errors of their kind.
class Statements {
 public:
  explicit Statements(Connection& conn);
  ~Statements();

  int64_t InsertProperty(std::string_view name);
  Property PropertyByName(std::string_view name);
  Property PropertyById(int64_t id);
  std::vector<Property> AllProperties();
  // The highest entry id above `after`, of `property` when given; `after` when there is none.
  int64_t LatestEntryId(std::optional<int64_t> property, int64_t after);

  // A lookup returns the lowest matching id, or nullopt when there is none.
  std::optional<int64_t> FindUserAgent(std::string_view value);
  // Stores the user agent, or returns the stored one (bnew false) when another writer stored it
  // first.
  FoundRow InsertUserAgent(const UserAgent& record);
  std::optional<int64_t> FindVisitor(std::string_view address, int64_t userAgent);
  // Stores the visitor with its address, user agent, resource views, first-seen time and
  // geolocation.
  int64_t InsertVisitor(const Visitor& visitor);
  // Raises resource_views and keeps the earlier first_seen.
  void UpdateVisitor(int64_t id, int64_t resourceViews, TimePoint seen);
  void UpdateVisitorGeolocation(int64_t id, std::string_view country, std::string_view countryCode,
                                std::string_view region, std::string_view city);
  std::optional<int64_t> FindPage(std::string_view path);
  // Stores the page, or returns the stored one (bnew false) when another writer stored it first.
  FoundRow InsertPage(std::string_view path);
  // The engine's bulk writer over these statements, made on first use.
  BulkWriter& bulk();

  void ReadPageRequests(const RequestRange& range,
                        const std::function<Result<void>(PageRequestSource&)>& use);
  void WalkUserAgents(int64_t blockSize, const UserAgentsCallback& cb);
  void DeleteUserAgents(std::span<const int64_t> ids);
  std::vector<int64_t> OldEntryIds(TimePoint before, int64_t limit);
  // Drops whole months of entries before `before` where the engine keeps them apart; returns
  // the entries that went.
  int64_t DropEntryMonthsBefore(TimePoint before);
  int64_t DeleteEntries(std::span<const int64_t> ids);
  std::vector<int64_t> UnusedIds(Unused table, int64_t after, int64_t limit);
  int64_t DeleteUnused(Unused table, std::span<const int64_t> ids);
  std::optional<TimePoint> EarliestEntryTime();
  void CreateRetentionIndexes();

  // Traffic counts (traffic.h).
  std::vector<TrafficCount> TrafficCounts(const CountRange& range);
  std::vector<TrafficCount> BrowserPageViews(std::span<const int64_t> properties,
                                             std::span<const TimePoint> periods);
  std::vector<KeyedCount> KeyedCounts(const CountRange& range, Facet facet, bool totals);
  int64_t DeleteCountsBefore(TimePoint before);
  // The import ledger (LedgerRow).
  std::vector<LedgerRow> LedgerRows(int64_t property, std::string_view head, int64_t headLength);
  int64_t WriteLedgerRow(int64_t property, const LedgerRow& row);

  // The marks of the months of stored entries (MonthMark). Every write of entries raises them in
  // its own transaction, after the write.
  //
  // Raises Appends of the months of `entries` (stored just before).
  void MarkAppends(std::span<const RawLogEntry> entries);
  // Raises Appends of the months of `counts` (added just before): a build carries its range's
  // traffic counts, and lines that store no entry change them too. Keyed counts always come
  // with their lines' counts, so these mark them as well.
  void MarkCountedMonths(std::span<const TrafficCount> counts);
  // Raises Removals of every month (entries were just deleted).
  void MarkRemovals();
  // Creates the marks of these months of `property` where there are none.
  void EnsureMonthMarks(int64_t property, std::span<const int64_t> months);
  // The marks of `property`'s months in [first, last], in order.
  std::vector<MonthMark> MonthMarks(int64_t property, int64_t first, int64_t last);

 private:
  struct Hot;  // the prepared statements of the import's hot path

  // Raises Appends of these (property, month) pairs, making their marks where there are none.
  void raiseAppends(const std::set<std::pair<int64_t, int64_t>>& months);

  // Runs `sql` with " IN (...)" of `ids` appended as bound parameters where it holds "{ids}";
  // returns the affected rows.
  int64_t runWithIds(std::string_view sql, std::span<const int64_t> ids);
  // The first column of every row of a query that yields ids.
  std::vector<int64_t> selectIds(const std::string& sql, const std::string* param);

  // A text as this engine can store it.
  std::string text(std::string_view s) const;
  // The text of a time as this engine takes it in a parameter.
  std::string timeParam(TimePoint t) const;

  Connection& conn_;
  std::unique_ptr<Hot> hot_;
  std::unique_ptr<BulkWriter> bulk_;
};

}  // namespace hitloom::database
