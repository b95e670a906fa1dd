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

namespace soci {
class backend_factory;
class soci_error;
}  // namespace soci

// Internal to the database package: what sets one storage engine apart. Shared code holds an
// Engine and never asks which one it is; each engine lives in its own folder (sqlite/,
// postgres/, mysql/) with its connection set-up, locks, schema dialect, bulk writer and
// page-request reader.
namespace hitloom::database {

class Connection;
class Statements;

// The locks a database holds for its clients across processes.
enum class Lock {
  kWriter,     // one importing (or otherwise bulk-writing) transaction at a time
  kMigration,  // one schema migration at a time
};

// The column kinds of our records; each engine declares them in its own types.
enum class ColumnKind { kId, kInteger, kText, kTime };

// Writes an import's rows in bulk, with the semantics of the Operations of the same names. One
// lives as long as the statements that made it (a transaction's, or one operation's).
class BulkWriter {
 public:
  virtual ~BulkWriter() = default;
  virtual std::vector<FoundRow> FindOrMakeUserAgents(std::span<const std::string_view> values,
                                                     const MakeUserAgent& makeStruct) = 0;
  virtual std::vector<FoundRow> FindOrMakePages(std::span<const std::string_view> paths) = 0;
  virtual std::vector<FoundRow> FindOrMakeVisitors(std::span<const Visitor> visitors) = 0;
  virtual int64_t AddRawLogEntries(std::span<const RawLogEntry> entries) = 0;
  // Traffic counts (traffic.h), added to the stored ones of the same keys.
  virtual void AddTrafficCounts(std::span<const TrafficCount> counts) = 0;
  virtual void AddKeyedCounts(std::span<const KeyedCount> counts) = 0;
};

// The SELECT of a look-up of `kind` up to its condition on the id ("SELECT ... WHERE "id""),
// with times read as text in `engine`'s form (Engine::TimeAsText).
class Engine;
std::string RecordSelect(RecordKind kind, const Engine& engine);

class Engine {
 public:
  virtual ~Engine() = default;

  // "sqlite3", "postgres" or "mysql": the scheme of its URLs.
  virtual std::string_view Name() const = 0;
  // The connect string of SOCI's backend for `params`, the URL after "<name>://" (`url` whole,
  // for messages), or the error users see.
  virtual Result<std::string> ConnectString(std::string_view url,
                                            std::string_view params) const = 0;

  // Connections.
  virtual const soci::backend_factory& Backend() const = 0;
  // Sets up a session just opened for our SQL. Throws soci::soci_error.
  virtual void SetUp(Connection& conn) const = 0;
  // Begins a transaction that holds `lock` until it ends; readers are never blocked by it. When
  // another session holds the lock, calls `onWait` once (when set) and waits without a limit.
  // Throws soci::soci_error.
  virtual void BeginLocked(Connection& conn, Lock lock,
                           const std::function<void()>& onWait) const = 0;
  // After the transaction ended: releases what the session holds beyond it.
  virtual void AfterTransaction(Connection&) const {}
  // The kind of an error this engine's client reported.
  virtual ErrorKind KindOf(const soci::soci_error& e) const = 0;
  // After a statement that skips duplicates stored all but `refused` rows: the message of a
  // refusal other than a duplicate key, which must not pass in silence, or nullopt.
  virtual std::optional<std::string> RefusalsOtherThanDuplicates(Connection&,
                                                                 int64_t /*refused*/) const {
    return std::nullopt;
  }

  // The schema's dialect.
  virtual std::string ColumnType(ColumnKind kind) const = 0;
  // What follows a CREATE TABLE's column list.
  virtual std::string_view TableOptions() const { return {}; }
  // The column a new `table` is partitioned by (in ranges, a partition per month), or "".
  // A partitioned table has no primary key (each key of it must hold the partition column),
  // and an index on its ids in its place; its ids stay unique, as its identity gives them.
  virtual std::string_view PartitionColumn(std::string_view /*table*/) const { return {}; }
  // Drops the month partitions of raw entries that hold only entries from before `before`;
  // returns how many entries went with them. 0 where the entries are not partitioned.
  virtual int64_t DropEntryMonthsBefore(Connection&, TimePoint /*before*/) const { return 0; }
  // One column of an index; `longText` marks texts that may exceed an index row.
  virtual std::string IndexPart(std::string_view column, bool unique, bool longText) const;
  // The names of the columns of the table bound as :t.
  virtual std::string ColumnsQuery() const = 0;
  // The names of this schema's indexes.
  virtual std::string IndexesQuery() const = 0;
  // A statement the migration runs first when it is not empty (PostgreSQL's digest function).
  virtual std::string SchemaPrerequisite(Connection&) const { return {}; }
  // Whether the engine indexes every foreign key by itself, so that the indexes retention's
  // look-ups need are there already.
  virtual bool IndexesForeignKeys() const { return false; }

  // Pieces of statements.
  //
  // A look-up of `column` = :param that can use the unique index over long texts. Where that
  // index is over a digest (TextKeyBindsDigest), :param_digest is bound to the same value.
  virtual std::string TextKeyCondition(std::string_view column, std::string_view param) const;
  virtual bool TextKeyBindsDigest() const { return false; }
  // What a look-up of many texts compares for the expression `text`: the text itself, or the
  // digest its unique index is over.
  virtual std::string IndexedText(std::string_view text) const { return std::string(text); }
  // An INSERT of `rows` ("(...) VALUES (...)") into `table` that skips rows conflicting with a
  // unique index.
  virtual std::string InsertSkippingConflicts(std::string_view table, std::string_view rows) const;
  // An INSERT of `rows` into `table` ("(...) VALUES (...)") that, for a row conflicting with the
  // unique index over the columns `key`, adds its `added` columns to the stored row's and keeps
  // the greater of its `greatest` column (when named) and the stored one. Counts are written so.
  virtual std::string InsertAdding(std::string_view table, std::string_view rows,
                                   std::span<const std::string_view> key,
                                   std::span<const std::string_view> added,
                                   std::string_view greatest) const;
  // The greater of two integer expressions.
  virtual std::string Greater(std::string_view a, std::string_view b) const;
  // A sum of integers as a 64-bit integer (the servers widen sums to decimals).
  virtual std::string IntegerSum(std::string_view column) const;
  // A time expression as text in a form ParseStoredTime reads.
  virtual std::string TimeAsText(std::string_view expression) const = 0;
  // The earlier of a time column and a time parameter.
  virtual std::string EarlierTime(std::string_view column, std::string_view param) const = 0;
  // A text as this engine can store it.
  virtual std::string StorableText(std::string_view text) const { return std::string(text); }
  // The text of a time as this engine takes it in a parameter.
  virtual std::string TimeParam(TimePoint t) const = 0;

  // The engine's own ways with bulk writes and range reads.
  virtual std::unique_ptr<BulkWriter> NewBulkWriter(Connection& conn,
                                                    Statements& statements) const = 0;
  // Throws soci::soci_error (or an EngineFailure).
  virtual std::unique_ptr<PageRequestSource> OpenPageRequests(Connection& conn,
                                                              const RequestRange& range) const = 0;
};

// Times as the server engines take them in parameters: they keep microseconds in their own
// timestamp types, so the fraction is cut there and the offset, always +00:00, left out.
std::string ServerTimeText(TimePoint t);

// The engine whose URLs start with "<name>://", or null.
const Engine* EngineNamed(std::string_view name);

}  // namespace hitloom::database
