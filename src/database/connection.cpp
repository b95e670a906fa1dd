#include "database/connection.h"

#include <libpq-fe.h>
#include <mysql.h>

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>

namespace hitloom::database {
namespace {

// A connection older than this is replaced rather than reused.
constexpr auto kMaxConnectionLifetime = std::chrono::seconds(1);

// MySQL's code for a refused duplicate key.
constexpr unsigned kMysqlDuplicateEntry = 1062;

void ignoreNotice(void*, const char*) {}

const soci::backend_factory& factoryOf(Dialect dialect) {
  switch (dialect) {
    case Dialect::kSqlite: return *soci::factory_sqlite3();
    case Dialect::kPostgres: return *soci::factory_postgresql();
    case Dialect::kMysql: return *soci::factory_mysql();
  }
  return *soci::factory_sqlite3();
}

std::string firstLine(std::string s) {
  if (size_t nl = s.find('\n'); nl != std::string::npos) s.erase(nl);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::string EngineMessage(const soci::soci_error& e) {
  std::string msg = e.get_error_message();
  // PostgreSQL: "Cannot execute query. ERROR:  duplicate key value ...\nDETAIL: ..."
  if (size_t pos = msg.find("ERROR:  "); pos != std::string::npos) return firstLine(msg.substr(pos + 8));
  if (size_t pos = msg.find("FATAL:  "); pos != std::string::npos) return firstLine(msg.substr(pos + 8));
  // SQLite: "sqlite3_statement_backend::loadOne: UNIQUE constraint failed: properties.name"
  if (msg.starts_with("sqlite3_")) {
    if (size_t pos = msg.find(": "); pos != std::string::npos) msg.erase(0, pos + 2);
  }
  return firstLine(msg);
}

Result<std::unique_ptr<Connection>> Connection::Open(const Target& target) {
  std::unique_ptr<Connection> conn(new Connection(target.dialect));
  try {
    conn->session_.open(factoryOf(target.dialect), target.connectString);
    switch (target.dialect) {
      case Dialect::kSqlite:
        conn->session_ << "PRAGMA foreign_keys = ON";
        // The default page cache (2 MiB) turns an import or a month's walk into a stream of
        // small reads and writes of the indexes; 64 MiB keeps a month's indexes in memory.
        conn->session_ << "PRAGMA cache_size = -65536";
        break;
      case Dialect::kPostgres: {
        auto* backend = static_cast<soci::postgresql_session_backend*>(conn->session_.get_backend());
        PQsetNoticeProcessor(backend->conn_, ignoreNotice, nullptr);
        break;
      }
      case Dialect::kMysql:
        conn->session_ << "SET SESSION sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES,PIPES_AS_CONCAT'), "
                          "time_zone = '+00:00'";
        break;
    }
  } catch (const soci::soci_error& e) {
    return Fail(EngineMessage(e));
  }
  return conn;
}

std::optional<std::string> Connection::RefusalOtherThanDuplicate() {
  if (dialect_ != Dialect::kMysql) return std::nullopt;
  auto* backend = static_cast<soci::mysql_session_backend*>(session_.get_backend());
  if (mysql_warning_count(backend->conn_) == 0) return "the row was not stored";
  soci::rowset<soci::row> rows = session_.prepare << "SHOW WARNINGS";
  bool duplicate = false;
  for (const soci::row& row : rows) {
    std::string message = row.get<std::string>(2, "");
    if (row.get<unsigned int>(1, 0) != kMysqlDuplicateEntry) return message;
    duplicate = true;
  }
  return duplicate ? std::nullopt : std::optional<std::string>("the row was not stored");
}

Result<ConnectionPool::Lease> ConnectionPool::Acquire() {
  {
    std::lock_guard lock(mu_);
    while (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      if (std::chrono::steady_clock::now() - conn->openedAt() < kMaxConnectionLifetime)
        return Lease(shared_from_this(), std::move(conn));
    }
  }
  auto conn = Connection::Open(target_);
  if (!conn) return Fail(conn.error());
  return Lease(shared_from_this(), std::move(*conn));
}

void ConnectionPool::release(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(conn));
}

}  // namespace hitloom::database
