#pragma once

#include <fmt/format.h>
#include <soci/soci.h>

#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/connection.h"
#include "database/records.h"
#include "database/traffic_sql.h"

// Multi-row statements, shared by the bulk writers of the server engines. On a server a round
// trip per row was the whole cost of an import, so rows go out a few hundred to a statement:
// multi-row INSERTs that skip duplicates, and look-ups of many keys at once. Every failure is
// thrown as soci::soci_error.
namespace hitloom::database {

// Rows per multi-row statement, and keys per look-up statement.
inline constexpr size_t kRowsPerStatement = 500;
inline constexpr size_t kKeysPerLookup = 500;

// A statement whose values are all bound as texts; the engines convert them to the column
// types. Binding keeps references, so the values live in a container that never moves them.
class BoundStatement {
 public:
  explicit BoundStatement(soci::session& sql) : st_(sql) {}

  // The placeholder of a new bound value.
  std::string Bind(std::string value) {
    values_.push_back(std::move(value));
    st_.exchange(soci::use(values_.back()));
    return fmt::format(":p{}", values_.size() - 1);
  }

  soci::statement& Prepare(const std::string& sql) {
    st_.alloc();
    st_.prepare(sql);
    st_.define_and_bind();
    return st_;
  }

  soci::statement& statement() { return st_; }

 private:
  soci::statement st_;
  std::deque<std::string> values_;
};

// Inserts rows of `columns` (each row's values as texts, numbers as decimal), skipping rows
// refused as duplicates when `skipDuplicates`; returns how many were stored. Splits `rows` into
// statements of at most kRowsPerStatement rows and a bounded size.
int64_t InsertRows(Connection& conn, std::string_view table,
                   std::span<const std::string_view> columns,
                   std::span<const std::vector<std::string>> rows, bool skipDuplicates);

// The ids of the stored rows of `table` whose `column` holds one of `values` (as the engine
// stores them), keyed by that text; the lowest id where there are several.
std::unordered_map<std::string, int64_t> IdsByText(Connection& conn, std::string_view table,
                                                   std::string_view column,
                                                   std::span<const std::string> values);

// BulkWriter's FindOrMakeUserAgents and FindOrMakePages by multi-row statements: safe against
// another writer storing the same texts meanwhile.
std::vector<FoundRow> FindOrMakeUserAgentsInBulk(Connection& conn,
                                                 std::span<const std::string_view> values,
                                                 const MakeUserAgent& makeStruct);
std::vector<FoundRow> FindOrMakePagesInBulk(Connection& conn,
                                            std::span<const std::string_view> paths);

// The bulk writer of a server engine: user agents, pages and traffic counts by the multi-row
// statements above; visitors and entries are the engine's own.
class MultiRowBulkWriter : public BulkWriter {
 public:
  explicit MultiRowBulkWriter(Connection& conn) : conn_(conn) {}
  std::vector<FoundRow> FindOrMakeUserAgents(std::span<const std::string_view> values,
                                             const MakeUserAgent& makeStruct) override {
    return FindOrMakeUserAgentsInBulk(conn_, values, makeStruct);
  }
  std::vector<FoundRow> FindOrMakePages(std::span<const std::string_view> paths) override {
    return FindOrMakePagesInBulk(conn_, paths);
  }
  void AddTrafficCounts(std::span<const TrafficCount> counts) override {
    WriteTrafficCounts(conn_, counts);
  }
  void AddKeyedCounts(std::span<const KeyedCount> counts) override {
    WriteKeyedCounts(conn_, counts);
  }

 protected:
  Connection& conn_;
};

}  // namespace hitloom::database
