#include "database/schema.h"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace hitloom::database {
namespace {

// The column kinds of our records and their declared type per dialect. SQLite's are the
// reference form. PostgreSQL keeps texts unbounded (long texts are indexed through a digest, see
// below) and times as timestamps holding UTC. MySQL/MariaDB keeps texts as BLOB: bytes compare
// exactly (no case folding, no trailing-space padding, no charset refusing a byte of a log line),
// and MariaDB indexes long BLOBs uniquely through its own hash that it checks against the values.
enum class Kind { kId, kInteger, kText, kTime };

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

// PostgreSQL limits an index row to about 2.7 kB, so long texts are indexed by the SHA-256 of
// their bytes. The digest is declared immutable (the server encoding never changes under a
// database), which an index expression requires; equal digests of different texts are not a
// practical concern.
//
// The first body works in any server encoding. In a UTF-8 database the second gives the same
// bytes (every backslash doubled, then decoded back) from functions that are all immutable, so
// the server inlines it into index expressions and queries instead of calling a function for
// every index entry. Storing entries took 10-25% less time, and refusing duplicates half. Databases
// made with the first body switch over on open; their indexes stay valid, as every digest stays
// the same.
constexpr std::string_view kDigestAnyEncoding = "SELECT sha256(convert_to(t, 'UTF8'))";
constexpr std::string_view kDigestUtf8 =
    R"(SELECT sha256(decode(replace(t, E'\\', E'\\\\'), 'escape')))";

std::string digestFunction(std::string_view body) {
  return fmt::format(
      "CREATE OR REPLACE FUNCTION hitloom_digest(t text) RETURNS bytea "
      "LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$ {} $$",
      body);
}

std::string typeOf(Dialect d, const Column& c) {
  std::string type;
  switch (c.kind) {
    case Kind::kId:
      return d == Dialect::kSqlite     ? "integer"
             : d == Dialect::kPostgres ? "bigint GENERATED BY DEFAULT AS IDENTITY"
                                       : "bigint NOT NULL AUTO_INCREMENT";
    case Kind::kInteger:
      type = d == Dialect::kSqlite ? "integer" : "bigint";
      break;
    case Kind::kText:
      type = d == Dialect::kMysql ? "blob" : "text";
      break;
    case Kind::kTime:
      type = d == Dialect::kSqlite     ? "datetime"
             : d == Dialect::kPostgres ? "timestamp(6)"
                                       : "datetime(6)";
      break;
  }
  return c.notNull ? type + " NOT NULL" : type;
}

std::string createTable(Dialect d, const Table& t) {
  std::string sql = fmt::format("CREATE TABLE \"{}\" (", t.name);
  for (const Column& c : t.columns) sql += fmt::format("\"{}\" {},", c.name, typeOf(d, c));
  sql += "PRIMARY KEY (\"id\")";
  for (const ForeignKey& fk : t.foreignKeys)
    sql += fmt::format(
        ",CONSTRAINT \"{}\" FOREIGN KEY (\"{}\") REFERENCES \"{}\"(\"id\") ON DELETE {} ON UPDATE "
        "CASCADE",
        fk.name, fk.column, fk.references, fk.onDelete);
  sql += ")";
  if (d == Dialect::kMysql) sql += " ENGINE=InnoDB";
  return sql;
}

std::string indexPart(Dialect d, const Index& index, std::string_view column) {
  if (d == Dialect::kPostgres && index.longTexts.contains(column))
    return fmt::format("hitloom_digest(\"{}\")", column);
  // MySQL indexes a prefix of a BLOB in an ordinary index; unique ones use MariaDB's hash.
  if (d == Dialect::kMysql && !index.unique && column == "address") return "\"address\"(255)";
  return fmt::format("\"{}\"", column);
}

std::string createIndex(Dialect d, const Index& index) {
  std::string parts;
  for (std::string_view c : index.columns)
    parts += (parts.empty() ? "" : ",") + indexPart(d, index, c);
  return fmt::format("CREATE {}INDEX IF NOT EXISTS \"{}\" ON \"{}\" ({})",
                     index.unique ? "UNIQUE " : "", index.name, index.table, parts);
}

std::set<std::string> existingColumns(Connection& conn, std::string_view table) {
  std::vector<std::string> names(64);
  std::string t(table);
  soci::session& sql = conn.sql();
  std::set<std::string> out;
  if (conn.dialect() == Dialect::kSqlite) {
    soci::rowset<soci::row> rows =
        (sql.prepare << "SELECT name FROM pragma_table_info(:t)", soci::use(t));
    for (const auto& row : rows) out.insert(row.get<std::string>(0));
    return out;
  }
  std::string schemaCondition = conn.dialect() == Dialect::kPostgres
                                    ? "table_schema = current_schema()"
                                    : "table_schema = DATABASE()";
  soci::rowset<soci::row> rows =
      (sql.prepare << "SELECT column_name FROM information_schema.columns WHERE " +
                          schemaCondition + " AND table_name = :t",
       soci::use(t));
  for (const auto& row : rows) out.insert(row.get<std::string>(0));
  return out;
}

std::set<std::string> existingIndexes(Connection& conn) {
  const char* sql = conn.dialect() == Dialect::kSqlite
                        ? "SELECT name FROM sqlite_master WHERE type = 'index'"
                    : conn.dialect() == Dialect::kPostgres
                        ? "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema()"
                        : "SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
                          "table_schema = DATABASE()";
  std::set<std::string> out;
  soci::rowset<soci::row> rows = conn.sql().prepare << sql;
  for (const auto& row : rows) out.insert(row.get<std::string>(0));
  return out;
}

// The stored digest function: its body, and whether this database's encoding and our rights let
// it take the inlinable body.
struct DigestFunction {
  bool exists = false;
  std::string body;
  bool canSwitch = false;
};

DigestFunction storedDigestFunction(Connection& conn) {
  DigestFunction f;
  std::string encoding;
  conn.sql() << "SELECT current_setting('server_encoding')", soci::into(encoding);
  soci::rowset<soci::row> rows =
      (conn.sql().prepare << "SELECT p.prosrc, CASE WHEN pg_has_role(p.proowner, 'USAGE') "
                             "THEN 1 ELSE 0 END FROM pg_proc p JOIN pg_namespace n ON n.oid = "
                             "p.pronamespace WHERE p.proname = 'hitloom_digest' AND n.nspname = "
                             "current_schema()");
  for (const auto& row : rows) {
    f.exists = true;
    f.body = row.get<std::string>(0);
    f.canSwitch = row.get<int>(1) == 1;
  }
  if (!f.exists) f.canSwitch = true;
  if (encoding != "UTF8") f.canSwitch = false;
  // The server keeps the text between the dollar quotes, blanks included.
  while (!f.body.empty() && f.body.front() == ' ') f.body.erase(0, 1);
  while (!f.body.empty() && f.body.back() == ' ') f.body.pop_back();
  return f;
}

// The statement that brings the digest function to its current form, or "" when it is there.
// A body someone changed by hand is left as it is.
std::string digestFunctionMigration(Connection& conn) {
  DigestFunction f = storedDigestFunction(conn);
  if (!f.exists) return digestFunction(f.canSwitch ? kDigestUtf8 : kDigestAnyEncoding);
  if (f.body == kDigestAnyEncoding && f.canSwitch) return digestFunction(kDigestUtf8);
  return "";
}

// Whether every table, column, index (and PostgreSQL's digest function) is there. Only reads
// the catalogue: a process that starts while another imports must not wait for table locks
// that even a no-op "CREATE INDEX IF NOT EXISTS" takes on the servers.
bool schemaComplete(Connection& conn) {
  if (conn.dialect() == Dialect::kPostgres && !digestFunctionMigration(conn).empty()) return false;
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
  Dialect d = conn.dialect();
  std::set<std::string> columns = existingColumns(conn, table.name);
  if (columns.empty()) {
    conn.sql() << createTable(d, table);
  } else {
    for (const Column& c : table.columns) {
      if (columns.contains(std::string(c.name))) continue;
      // A column added to a table with rows cannot start NOT NULL without a default.
      Column nullable = c;
      nullable.notNull = false;
      conn.sql() << fmt::format("ALTER TABLE \"{}\" ADD COLUMN \"{}\" {}", table.name, c.name,
                                typeOf(d, nullable));
    }
  }
  for (const Index& index : indexes())
    if (index.table == table.name && !index.forRetention) conn.sql() << createIndex(d, index);
}

}  // namespace

std::string TextKeyCondition(Dialect dialect, std::string_view column, std::string_view param) {
  if (dialect == Dialect::kPostgres)
    return fmt::format("hitloom_digest(\"{0}\") = hitloom_digest(:{1}_digest) AND \"{0}\" = :{1}",
                       column, param);
  return fmt::format("\"{}\" = :{}", column, param);
}

Result<void> CreateRetentionIndexes(Connection& conn) {
  if (conn.dialect() == Dialect::kMysql) return {};
  try {
    std::set<std::string> names = existingIndexes(conn);
    for (const Index& index : indexes())
      if (index.forRetention && !names.contains(std::string(index.name)))
        conn.sql() << createIndex(conn.dialect(), index);
  } catch (const soci::soci_error& e) {
    return Fail(EngineError(e).Wrap("creating the indexes retention needs"));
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
    return Fail(EngineError(e));
  }
  auto failed = [&](std::string_view table, const soci::soci_error& e) -> Result<void> {
    failedTable = table;
    Error error = EngineError(e);
    try {
      conn.Rollback();
    } catch (const soci::soci_error&) {
      // The connection is gone; the server ends the transaction and its lock itself.
    }
    return Fail(error);
  };
  if (conn.dialect() == Dialect::kPostgres) {
    try {
      std::string migration = digestFunctionMigration(conn);
      if (!migration.empty()) conn.sql() << migration;
    } catch (const soci::soci_error& e) {
      return failed("user_agents", e);
    }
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
