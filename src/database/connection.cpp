#include "database/connection.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/mman.h>

namespace hitloom::database {
namespace {

// A connection older than this is replaced rather than reused.
constexpr auto kMaxConnectionLifetime = std::chrono::seconds(1);

// MySQL's code for a refused duplicate key.
constexpr unsigned kMysqlDuplicateEntry = 1062;

// How long an SQLite statement waits for another connection's write lock before it fails.
constexpr int kSqliteBusyMillis = 60'000;

// The page cache of each SQLite connection, in KiB.
constexpr size_t kSqliteCacheKiB = 65536;

// PostgreSQL advisory-lock keys ("hitloom" and a number); advisory locks are per database.
constexpr long long kPostgresLockKeys[] = {0x686974'6c6f6f6d'01, 0x686974'6c6f6f6d'02};

// Seconds one GET_LOCK call waits on MySQL before it is asked again; the wait has no limit.
constexpr int kMysqlLockPollSeconds = 3600;

sqlite_api::sqlite3* sqliteHandle(soci::session& session) {
  return static_cast<soci::sqlite3_session_backend*>(session.get_backend())->conn_;
}

// Runs one statement on the native SQLite handle; SQLITE_BUSY comes back as a code, not a throw.
int sqliteExec(sqlite_api::sqlite3* db, const char* sql) {
  int rc = sqlite_api::sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY)
    throw soci::sqlite3_soci_error(std::string("sqlite3_exec: ") + sqlite_api::sqlite3_errmsg(db),
                                   rc);
  return rc;
}

// SQLite serialises every call on a connection with a mutex of its own, and counts every
// allocation under a global one. A connection here is used by one thread at a time (see
// Database), so both only cost time: about a twentieth of an import, measured. Takes effect only
// before SQLite's first use in the process; afterwards SQLite refuses it and nothing changes.
void configureSqliteOnce() {
  static const bool configured = [] {
    sqlite_api::sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    sqlite_api::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

void ignoreNotice(void*, const char*) {}

const soci::backend_factory& factoryOf(Dialect dialect) {
  switch (dialect) {
    case Dialect::kSqlite:
      return *soci::factory_sqlite3();
    case Dialect::kPostgres:
      return *soci::factory_postgresql();
    case Dialect::kMysql:
      return *soci::factory_mysql();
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
  if (size_t pos = msg.find("ERROR:  "); pos != std::string::npos)
    return firstLine(msg.substr(pos + 8));
  if (size_t pos = msg.find("FATAL:  "); pos != std::string::npos)
    return firstLine(msg.substr(pos + 8));
  // SQLite: "sqlite3_statement_backend::loadOne: UNIQUE constraint failed: properties.name"
  if (msg.starts_with("sqlite3_")) {
    if (size_t pos = msg.find(": "); pos != std::string::npos) msg.erase(0, pos + 2);
  }
  return firstLine(msg);
}

namespace {

ErrorKind sqliteKind(int code) {
  switch (code & 0xff) {  // the primary code of an extended one
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
      return ErrorKind::kUnavailable;
    case SQLITE_FULL:
    case SQLITE_NOMEM:
      return ErrorKind::kResourceExhausted;
    default:
      return ErrorKind::kInternal;
  }
}

ErrorKind mysqlKind(int code) {
  switch (code) {
    case 1040:  // too many connections
    case 1205:  // lock wait timeout
    case 1213:  // deadlock
    case 2002:  // can't connect through the socket
    case 2003:  // can't connect to the server
    case 2006:  // server has gone away
    case 2013:  // lost connection during a query
      return ErrorKind::kUnavailable;
    case 1021:  // disk full
    case 1037:  // out of memory
    case 1041:  // out of resources
      return ErrorKind::kResourceExhausted;
    default:
      return ErrorKind::kInternal;
  }
}

}  // namespace

ErrorKind PostgresErrorKind(std::string_view sqlstate) {
  // Class 08: connection exceptions; 53: insufficient resources; 57P: the server shutting down or
  // starting; 40001 and 40P01: serialization failure and deadlock; 55P03: a lock not available;
  // 57014: a statement cancelled by its timeout.
  if (sqlstate.starts_with("08") || sqlstate.starts_with("57P") || sqlstate == "40001" ||
      sqlstate == "40P01" || sqlstate == "55P03" || sqlstate == "57014")
    return ErrorKind::kUnavailable;
  if (sqlstate.starts_with("53")) return ErrorKind::kResourceExhausted;
  return ErrorKind::kInternal;
}

Error EngineError(const soci::soci_error& e) {
  if (auto* failure = dynamic_cast<const EngineFailure*>(&e)) return failure->error();
  ErrorKind kind = ErrorKind::kInternal;
  if (e.get_error_category() == soci::soci_error::connection_error) {
    kind = ErrorKind::kUnavailable;
  } else if (auto* sqlite = dynamic_cast<const soci::sqlite3_soci_error*>(&e)) {
    kind = sqliteKind(sqlite->result());
  } else if (auto* postgres = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
    kind = PostgresErrorKind(postgres->sqlstate());
  } else if (auto* mysql = dynamic_cast<const soci::mysql_soci_error*>(&e)) {
    kind = mysqlKind(int(mysql->err_num_));
  }
  return Error(EngineMessage(e), kind);
}

// Pages that do not fit the region (larger pages, caches beyond it) are allocated as before.
void ReserveSqlitePageCache() {
  constexpr size_t kPageSize = 4096;  // SQLite's default page size
  constexpr size_t kSlots = kSqliteCacheKiB * 1024 / kPageSize;
  constexpr size_t kHugePage = 2 << 20;
  int header = 0;
  if (sqlite_api::sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) return;
  const size_t slot = (kPageSize + size_t(header) + 7) & ~size_t(7);
  const size_t bytes = slot * kSlots;
  void* raw =
      mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return;
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1);
  void* region = reinterpret_cast<void*>(aligned);
  madvise(region, bytes, MADV_HUGEPAGE);
  if (sqlite_api::sqlite3_config(SQLITE_CONFIG_PAGECACHE, region, int(slot), int(kSlots)) !=
      SQLITE_OK) {
    munmap(raw, bytes + kHugePage);
  }
}

Result<std::unique_ptr<Connection>> Connection::Open(const Target& target) {
  std::unique_ptr<Connection> conn(new Connection(target));
  if (target.dialect == Dialect::kSqlite) configureSqliteOnce();
  try {
    conn->session_.open(factoryOf(target.dialect), target.connectString);
  } catch (const soci::soci_error& e) {
    // A server that is down or refuses the login, or a file that cannot be opened.
    return Fail(Error::Unavailable(EngineMessage(e)));
  }
  try {
    switch (target.dialect) {
      case Dialect::kSqlite:
        sqlite_api::sqlite3_busy_timeout(sqliteHandle(conn->session_), kSqliteBusyMillis);
        // A reader never fails a writer's commit in WAL mode, and a writer never blocks readers.
        // The mode is kept in the file, so existing databases switch on their next open.
        sqliteExec(sqliteHandle(conn->session_), "PRAGMA journal_mode = WAL");
        conn->session_ << "PRAGMA foreign_keys = ON";
        // The default page cache (2 MiB) turns an import or a month's walk into a stream of
        // small reads and writes of the indexes; 64 MiB keeps a month's indexes in memory.
        conn->session_ << fmt::format("PRAGMA cache_size = -{}", kSqliteCacheKiB);
        break;
      case Dialect::kPostgres: {
        auto* backend =
            static_cast<soci::postgresql_session_backend*>(conn->session_.get_backend());
        PQsetNoticeProcessor(backend->conn_, ignoreNotice, nullptr);
        break;
      }
      case Dialect::kMysql:
        conn->session_
            << "SET SESSION sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES,PIPES_AS_CONCAT'), "
               "time_zone = '+00:00', max_error_count = 65535";
        // A find-or-create that skipped a conflicting insert must then read the row that the
        // other session committed, which REPEATABLE READ's snapshot would hide.
        conn->session_ << "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED";
        break;
    }
  } catch (const soci::soci_error& e) {
    return Fail(EngineError(e));
  }
  return conn;
}

std::string Connection::mysqlLockName(Lock lock) {
  return lock == Lock::kWriter ? "hitloom.write." : "hitloom.migrate.";
}

void Connection::BeginLocked(Lock lock, const std::function<void()>& onWait) {
  auto waiting = [&] {
    if (onWait) onWait();
  };
  switch (dialect_) {
    case Dialect::kSqlite: {
      sqlite_api::sqlite3* db = sqliteHandle(session_);
      sqlite_api::sqlite3_busy_timeout(db, 0);
      int rc = sqliteExec(db, "BEGIN IMMEDIATE");
      sqlite_api::sqlite3_busy_timeout(db, kSqliteBusyMillis);
      if (rc == SQLITE_BUSY) {
        waiting();
        while (sqliteExec(db, "BEGIN IMMEDIATE") == SQLITE_BUSY) {
        }
      }
      return;
    }
    case Dialect::kPostgres: {
      long long key = kPostgresLockKeys[int(lock)];
      int got = 0;
      session_.begin();
      session_ << "SELECT CASE WHEN pg_try_advisory_xact_lock(:k) THEN 1 ELSE 0 END",
          soci::use(key), soci::into(got);
      if (!got) {
        waiting();
        session_ << "SELECT 1 FROM (SELECT pg_advisory_xact_lock(:k)) AS locked", soci::use(key),
            soci::into(got);
      }
      return;
    }
    case Dialect::kMysql: {
      // Lock names are server-wide, so the name carries the database's.
      std::string name = mysqlLockName(lock);
      const std::string sql = "SELECT GET_LOCK(CONCAT(:name, MD5(COALESCE(DATABASE(), ''))), :t)";
      int got = 0, timeout = 0;
      soci::indicator ind = soci::i_ok;
      session_ << sql, soci::use(name, "name"), soci::use(timeout, "t"), soci::into(got, ind);
      if (ind == soci::i_ok && got == 0) {
        waiting();
        timeout = kMysqlLockPollSeconds;
        do {
          session_ << sql, soci::use(name, "name"), soci::use(timeout, "t"), soci::into(got, ind);
        } while (ind == soci::i_ok && got == 0);
      }
      if (ind != soci::i_ok) throw soci::soci_error("GET_LOCK failed");
      mysqlLockHeld_ = lock;
      session_.begin();
      return;
    }
  }
}

void Connection::releaseMysqlLock() {
  if (!mysqlLockHeld_) return;
  std::string name = mysqlLockName(*mysqlLockHeld_);
  mysqlLockHeld_.reset();
  session_ << "DO RELEASE_LOCK(CONCAT(:name, MD5(COALESCE(DATABASE(), ''))))", soci::use(name);
}

void Connection::Commit() {
  session_.commit();
  releaseMysqlLock();
}

void Connection::Rollback() {
  session_.rollback();
  releaseMysqlLock();
}

std::optional<std::string> Connection::RefusalsOtherThanDuplicates(int64_t refused) {
  if (dialect_ != Dialect::kMysql || refused == 0) return std::nullopt;
  auto* backend = static_cast<soci::mysql_session_backend*>(session_.get_backend());
  if (mysql_warning_count(backend->conn_) == 0) return "the row was not stored";
  soci::rowset<soci::row> rows = session_.prepare << "SHOW WARNINGS";
  int64_t duplicates = 0;
  for (const soci::row& row : rows) {
    std::string message = row.get<std::string>(2, "");
    if (row.get<unsigned int>(1, 0) != kMysqlDuplicateEntry) return message;
    ++duplicates;
  }
  if (duplicates != refused) return "the row was not stored";
  return std::nullopt;
}

pg_conn* Connection::PostgresHandle() {
  return static_cast<soci::postgresql_session_backend*>(session_.get_backend())->conn_;
}

st_mysql* Connection::MysqlHandle() {
  return static_cast<soci::mysql_session_backend*>(session_.get_backend())->conn_;
}

void Connection::SendMysqlText(std::string_view sql) {
  MYSQL* handle = MysqlHandle();
  if (mysql_send_query(handle, sql.data(), (unsigned long)sql.size()) != 0)
    throw soci::mysql_soci_error(mysql_error(handle), int(mysql_errno(handle)));
}

int64_t Connection::FinishMysqlText() {
  MYSQL* handle = MysqlHandle();
  if (mysql_read_query_result(handle) != 0)
    throw soci::mysql_soci_error(mysql_error(handle), int(mysql_errno(handle)));
  return int64_t(mysql_affected_rows(handle));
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
