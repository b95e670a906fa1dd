#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/connection.h"
#include "database/database.h"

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
  // True when stored, false when an equal entry was there already.
  bool InsertRawLogEntry(const RawLogEntry& entry);

  // Bulk forms for an import (see Database). SQLite runs the single-row statements above, which
  // cost no round trip there; the servers get a few statements per few hundred rows.
  std::vector<FoundRow> FindOrMakeUserAgents(std::span<const std::string_view> values,
                                             const MakeUserAgent& makeStruct);
  std::vector<FoundRow> FindOrMakePages(std::span<const std::string_view> paths);
  std::vector<FoundRow> FindOrMakeVisitors(std::span<const Visitor> visitors);
  int64_t AddRawLogEntries(std::span<const RawLogEntry> entries);

  void WalkPageRequests(int64_t property, TimePoint from, TimePoint to, int64_t blockSize,
                        const PageRequestsCallback& cb);
  void WalkUserAgents(int64_t blockSize, const UserAgentsCallback& cb);
  void DeleteUserAgents(std::span<const int64_t> ids);
  std::vector<int64_t> OldEntryIds(TimePoint before, int64_t limit);
  int64_t DeleteEntries(std::span<const int64_t> ids);
  std::vector<int64_t> UnusedIds(Operations::Unused table, int64_t after, int64_t limit);
  int64_t DeleteUnused(Operations::Unused table, std::span<const int64_t> ids);
  std::optional<TimePoint> EarliestEntryTime();
  void CreateRetentionIndexes();

 private:
  struct Hot;  // the prepared statements of the import's hot path

  // The ids of the stored rows of `table` whose `column` holds one of `values` (as text() gives
  // them), keyed by that text; the lowest id where there are several.
  std::unordered_map<std::string, int64_t> idsByText(std::string_view table,
                                                     std::string_view column,
                                                     std::span<const std::string> values);
  // Inserts rows of `columns` (each row's values as texts, numbers as decimal), skipping rows
  // refused as duplicates; returns how many were stored. Splits `rows` into statements of at
  // most a few hundred rows and a bounded size.
  int64_t insertRows(std::string_view table, std::span<const std::string_view> columns,
                     std::span<const std::vector<std::string>> rows, bool skipDuplicates);
  // Runs one multi-row statement; returns the affected rows.
  int64_t insertChunk(std::string_view table, std::span<const std::string_view> columns,
                      std::span<const std::vector<std::string>> rows, bool skipDuplicates);
  // Raises resource views and lowers first-seen times of stored visitors in bulk (MySQL).
  void updateVisitors(std::span<const Visitor> visitors, std::span<const int64_t> ids);
  // PostgreSQL's forms of FindOrMakeVisitors and AddRawLogEntries: one statement per slice of
  // up to thousands of rows, each column bound as one array.
  std::vector<FoundRow> findOrMakeVisitorsOnPostgres(std::span<const Visitor> visitors);
  int64_t addRawLogEntriesOnPostgres(std::span<const RawLogEntry> entries);
  // MySQL's form of AddRawLogEntries: multi-row INSERT IGNORE of the entries that do not equal
  // a stored one.
  int64_t addRawLogEntriesOnMysql(std::span<const RawLogEntry> entries);
  // The stored entries in the span of time of `entries` (per property), as keys to compare the
  // new ones with (bulk_mysql.cpp).
  std::unordered_set<std::string> storedEntryKeysOnMysql(std::span<const RawLogEntry> entries);

  // Runs `sql` with " IN (...)" of `ids` appended as bound parameters where it holds "{ids}";
  // returns the affected rows.
  int64_t runWithIds(std::string_view sql, std::span<const int64_t> ids);
  // The first column of every row of a query that yields ids.
  std::vector<int64_t> selectIds(const std::string& sql, const std::string* param);

  // INSERT ... RETURNING "id" that skips a row conflicting with a unique index.
  std::string insertSkippingConflict(std::string_view table, std::string_view columns,
                                     std::string_view values) const;
  // A text as this dialect can store it.
  std::string text(std::string_view s) const;
  // The text of a time as this dialect takes it in a parameter.
  std::string timeParam(TimePoint t) const;

  Connection& conn_;
  std::unique_ptr<Hot> hot_;
};

}  // namespace hitloom::database
