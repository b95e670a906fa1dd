#include "database/schema.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <vector>

namespace hitloom::database {
namespace {

// The column kinds are declared by each engine (Engine::ColumnType).
using Kind = ColumnKind;

struct Column {
  std::string_view name;
  Kind kind;
  bool notNull = false;
};

struct ForeignKey {
  std::string_view name, column, references, onDelete;
};

struct Table {
  std::string_view name;
  std::vector<Column> columns;
  std::vector<ForeignKey> foreignKeys;
};

struct Index {
  std::string_view name, table;
  bool unique;
  std::vector<std::string_view> columns;
  std::set<std::string_view> longTexts;  // columns indexed through a digest on PostgreSQL
  // Made by the first retention run, not by the migration: imports of a database that deletes
  // nothing do not pay for them. They lie over a foreign key alone, and InnoDB keeps an index of
  // its own for each such key, so MySQL needs none of them.
  bool forRetention = false;
};

const std::vector<Table>& tables() {
  static const std::vector<Table> t = {
      {"properties", {{"id", Kind::kId}, {"name", Kind::kText}}, {}},
      {"user_agents",
       {{"id", Kind::kId},
        {"value", Kind::kText},
        {"operating_system", Kind::kText},
        {"operating_system_version", Kind::kText},
        {"browser", Kind::kText},
        {"browser_version", Kind::kText},
        {"device_type", Kind::kText},
        {"device_arch", Kind::kText},
        {"device_bits", Kind::kText}},
       {}},
      {"pages", {{"id", Kind::kId}, {"path", Kind::kText}}, {}},
      {"visitors",
       {{"id", Kind::kId},
        {"address", Kind::kText},
        {"user_agent", Kind::kInteger, true},
        {"resource_views", Kind::kInteger, true},
        {"first_seen", Kind::kTime, true},
        {"country", Kind::kText},
        {"country_code", Kind::kText},
        {"region", Kind::kText},
        {"city", Kind::kText}},
       {{"fk_user_agents_visitors", "user_agent", "user_agents", "CASCADE"}}},
      {"raw_log_entries",
       {{"id", Kind::kId},
        {"property", Kind::kInteger, true},
        {"visitor", Kind::kInteger, true},
        {"time", Kind::kTime},
        {"status", Kind::kInteger, true},
        {"method", Kind::kText, true},
        {"page", Kind::kInteger, true},
        {"query", Kind::kText},
        {"referrer", Kind::kText}},
       {{"fk_properties_raw_log_entries", "property", "properties", "CASCADE"},
        {"fk_visitors_raw_log_entries", "visitor", "visitors", "CASCADE"},
        {"fk_pages_raw_log_entries", "page", "pages", "RESTRICT"}}},
      // Marks of each property's months, which every write of their entries moves (see
      // records.h, MonthMark).
      {"entry_months",
       {{"id", Kind::kId},
        {"property", Kind::kInteger, true},
        {"month", Kind::kInteger, true},
        {"appends", Kind::kInteger, true},
        {"removals", Kind::kInteger, true}},
       {{"fk_properties_entry_months", "property", "properties", "CASCADE"}}},
      // Traffic counts (traffic.h): every line read, by bucket of 15 minutes; the method is its
      // number among the counted methods, so that every key column is an integer.
      {"traffic_counts",
       {{"id", Kind::kId},
        {"property", Kind::kInteger, true},
        {"bucket", Kind::kInteger, true},
        {"kind", Kind::kInteger, true},
        {"status", Kind::kInteger, true},
        {"method", Kind::kInteger, true},
        {"hits", Kind::kInteger, true},
        {"bytes", Kind::kInteger, true}},
       {{"fk_properties_traffic_counts", "property", "properties", "CASCADE"}}},
      // Their lines by a key: the key and detail are texts of any length, so the unique index
      // lies over a 64-bit digest of both instead.
      {"traffic_keys",
       {{"id", Kind::kId},
        {"property", Kind::kInteger, true},
        {"bucket", Kind::kInteger, true},
        {"facet", Kind::kInteger, true},
        {"key_digest", Kind::kInteger, true},
        {"key", Kind::kText, true},
        {"detail", Kind::kText, true},
        {"hits", Kind::kInteger, true},
        {"pages", Kind::kInteger, true},
        {"partial", Kind::kInteger, true},
        {"bytes", Kind::kInteger, true},
        {"last_seen", Kind::kInteger, true}},
       {{"fk_properties_traffic_keys", "property", "properties", "CASCADE"}}},
      // How far each log was read into each property (records.h, LedgerRow).
      {"import_ledger",
       {{"id", Kind::kId},
        {"property", Kind::kInteger, true},
        {"head", Kind::kText, true},
        {"head_length", Kind::kInteger, true},
        {"read_to", Kind::kInteger, true}},
       {{"fk_properties_import_ledger", "property", "properties", "CASCADE"}}},
  };
  return t;
}

const std::vector<Index>& indexes() {
  static const std::vector<Index> i = {
      {"idx_properties_name", "properties", true, {"name"}, {}},
      {"idx_user_agents_value", "user_agents", true, {"value"}, {"value"}},
      {"idx_pages_path", "pages", true, {"path"}, {"path"}},
      {"visitor_address_useragent", "visitors", false, {"address", "user_agent"}, {}},
      {"idx_raw_log_entries_time", "raw_log_entries", false, {"time"}, {}},
      {"idx_entry_months", "entry_months", true, {"property", "month"}, {}},
      {"idx_traffic_counts",
       "traffic_counts",
       true,
       {"property", "bucket", "kind", "status", "method"},
       {}},
      {"idx_traffic_keys", "traffic_keys", true, {"property", "facet", "bucket", "key_digest"}, {}},
      {"idx_import_ledger", "import_ledger", true, {"property", "head"}, {}},
      {"rle_unique",
       "raw_log_entries",
       true,
       {"property", "visitor", "time", "status", "method", "page", "query", "referrer"},
       {"query", "referrer"}},
      // Deleting a visitor, page or user agent looks up the rows that reference it; without
      // these each such look-up of a retention run reads the whole referencing table.
      {"idx_raw_log_entries_visitor", "raw_log_entries", false, {"visitor"}, {}, true},
      {"idx_raw_log_entries_page", "raw_log_entries", false, {"page"}, {}, true},
      {"idx_visitors_user_agent", "visitors", false, {"user_agent"}, {}, true},
  };
  return i;
}

std::string typeOf(const Engine& engine, const Column& c) {
  std::string type = engine.ColumnType(c.kind);
  return c.notNull ? type + " NOT NULL" : type;
}

std::string createTable(const Engine& engine, const Table& t) {
  const std::string_view partitionColumn = engine.PartitionColumn(t.name);
  std::vector<std::string> parts;
  for (const Column& c : t.columns)
    parts.push_back(fmt::format("\"{}\" {}", c.name, typeOf(engine, c)));
  if (partitionColumn.empty()) parts.push_back("PRIMARY KEY (\"id\")");
  for (const ForeignKey& fk : t.foreignKeys)
    parts.push_back(fmt::format(
        "CONSTRAINT \"{}\" FOREIGN KEY (\"{}\") REFERENCES \"{}\"(\"id\") ON DELETE {} ON UPDATE "
        "CASCADE",
        fk.name, fk.column, fk.references, fk.onDelete));
  std::string sql = fmt::format("CREATE TABLE \"{}\" ({})", t.name, fmt::join(parts, ","));
  if (!partitionColumn.empty()) sql += fmt::format(" PARTITION BY RANGE (\"{}\")", partitionColumn);
  return sql + std::string(engine.TableOptions());
}

std::string createIndex(const Engine& engine, const Index& index) {
  std::string parts;
  for (std::string_view c : index.columns)
    parts +=
        (parts.empty() ? "" : ",") + engine.IndexPart(c, index.unique, index.longTexts.contains(c));
  return fmt::format("CREATE {}INDEX IF NOT EXISTS \"{}\" ON \"{}\" ({})",
                     index.unique ? "UNIQUE " : "", index.name, index.table, parts);
}

std::set<std::string> existingColumns(Connection& conn, std::string_view table) {
  std::string t(table);
  std::set<std::string> out;
  soci::rowset<soci::row> rows = (conn.sql().prepare << conn.engine().ColumnsQuery(), soci::use(t));
  for (const auto& row : rows) out.insert(row.get<std::string>(0));
  return out;
}

std::set<std::string> existingIndexes(Connection& conn) {
  std::set<std::string> out;
  soci::rowset<soci::row> rows = conn.sql().prepare << conn.engine().IndexesQuery();
  for (const auto& row : rows) out.insert(row.get<std::string>(0));
  return out;
}

// Whether every table, column, index (and PostgreSQL's digest function) is there. Only reads
// the catalogue: a process that starts while another imports must not wait for table locks
// that even a no-op "CREATE INDEX IF NOT EXISTS" takes on the servers.
bool schemaComplete(Connection& conn) {
  if (!conn.engine().SchemaPrerequisite(conn).empty()) return false;
  for (const Table& table : tables()) {
    std::set<std::string> columns = existingColumns(conn, table.name);
    for (const Column& c : table.columns)
      if (!columns.contains(std::string(c.name))) return false;
  }
  std::set<std::string> names = existingIndexes(conn);
  for (const Index& index : indexes())
    if (!index.forRetention && !names.contains(std::string(index.name))) return false;
  return true;
}

void migrateTable(Connection& conn, const Table& table) {
  const Engine& engine = conn.engine();
  std::set<std::string> columns = existingColumns(conn, table.name);
  if (columns.empty()) {
    conn.sql() << createTable(engine, table);
    if (!engine.PartitionColumn(table.name).empty())
      conn.sql() << fmt::format("CREATE INDEX \"idx_{0}_id\" ON \"{0}\" (\"id\")", table.name);
  } else {
    for (const Column& c : table.columns) {
      if (columns.contains(std::string(c.name))) continue;
      // A column added to a table with rows cannot start NOT NULL without a default.
      Column nullable = c;
      nullable.notNull = false;
      conn.sql() << fmt::format("ALTER TABLE \"{}\" ADD COLUMN \"{}\" {}", table.name, c.name,
                                typeOf(engine, nullable));
    }
  }
  for (const Index& index : indexes())
    if (index.table == table.name && !index.forRetention) conn.sql() << createIndex(engine, index);
}

}  // namespace

Result<void> CreateRetentionIndexes(Connection& conn) {
  if (conn.engine().IndexesForeignKeys()) return {};
  try {
    std::set<std::string> names = existingIndexes(conn);
    for (const Index& index : indexes())
      if (index.forRetention && !names.contains(std::string(index.name)))
        conn.sql() << createIndex(conn.engine(), index);
  } catch (const soci::soci_error& e) {
    return Fail(EngineError(conn.engine(), e).Wrap("creating the indexes retention needs"));
  }
  return {};
}

Result<void> Migrate(Connection& conn, std::string& failedTable) {
  failedTable = tables().front().name;
  try {
    if (schemaComplete(conn)) return {};
    // Processes that start together take turns; the later one then finds the work done.
    conn.BeginLocked(Lock::kMigration, {});
  } catch (const soci::soci_error& e) {
    return Fail(EngineError(conn.engine(), e));
  }
  auto failed = [&](std::string_view table, const soci::soci_error& e) -> Result<void> {
    failedTable = table;
    Error error = EngineError(conn.engine(), e);
    try {
      conn.Rollback();
    } catch (const soci::soci_error&) {
      // The connection is gone; the server ends the transaction and its lock itself.
    }
    return Fail(error);
  };
  try {
    if (std::string first = conn.engine().SchemaPrerequisite(conn); !first.empty())
      conn.sql() << first;
  } catch (const soci::soci_error& e) {
    return failed("user_agents", e);
  }
  for (const Table& table : tables()) {
    try {
      migrateTable(conn, table);
    } catch (const soci::soci_error& e) {
      return failed(table.name, e);
    }
  }
  try {
    conn.Commit();
  } catch (const soci::soci_error& e) {
    return failed(tables().back().name, e);
  }
  return {};
}

}  // namespace hitloom::database
