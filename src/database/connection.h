#pragma once

#include <soci/soci.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct pg_conn;
struct st_mysql;

// Internal to the database package: connections, their pool and the dialect differences.
namespace hitloom::database {

enum class Dialect { kSqlite, kPostgres, kMysql };

std::string_view DialectName(Dialect dialect);

// Where to connect: the dialect and the connect string of its SOCI backend.
struct Target {
  Dialect dialect;
  std::string connectString;
};

// Reads "dialect://params" into a target, or the URL errors users see.
Result<Target> ParseUrl(std::string_view url);

// Turns a postgres:// URL into the PostgreSQL client's "key=value ..." connection text: host,
// port, user, dbname and password, those present, in this order. Values holding a white-space
// byte (any that isspace() takes), a quote or a backslash are single-quoted with escapes; others
// are written as they are.
Result<std::string> FormatParamsForPostgres(std::string_view url);

// The SQLite URI ("file:...") that opens exactly the file named `file`, relative to the working
// directory unless absolute: every byte but letters, digits and "-_.~" is percent-encoded, so
// blanks, quotes, backslashes, "=", "?" and "#" are parts of the name and never options.
std::string SqliteFileUri(std::string_view file);

// The locks a database holds for its clients across processes.
enum class Lock {
  kWriter,     // one importing (or otherwise bulk-writing) transaction at a time
  kMigration,  // one schema migration at a time
};

// One open session, set up for our SQL: SQLite in WAL mode with foreign keys on and a 60 s busy
// timeout, PostgreSQL with its notices silenced, MySQL with ANSI quotes (so that one SQL text
// serves all) and READ COMMITTED, so that a statement sees rows other sessions committed while
// its transaction ran.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Open(const Target& target);
  // A new session with the same target and set-up.
  Result<std::unique_ptr<Connection>> OpenAnother() const { return Open(target_); }

  // Begins a transaction that holds `lock` until Commit or Rollback: pg_advisory_xact_lock on
  // PostgreSQL, GET_LOCK (named after the database) on MySQL, BEGIN IMMEDIATE on SQLite, where
  // both locks are the database's one write lock. Readers are never blocked by it. When another
  // session holds the lock, calls `onWait` once (when set) and waits for it without a limit.
  // Throws soci::soci_error.
  void BeginLocked(Lock lock, const std::function<void()>& onWait);
  // End the transaction (begun by BeginLocked or not) and release its lock. Throw soci_error.
  void Commit();
  void Rollback();

  soci::session& sql() { return session_; }
  // The PostgreSQL client's own handle of a PostgreSQL session, for what SOCI does not offer.
  pg_conn* PostgresHandle();
  // The MySQL client's own handle of a MySQL session.
  st_mysql* MysqlHandle();
  Dialect dialect() const { return dialect_; }
  std::chrono::steady_clock::time_point openedAt() const { return openedAt_; }

  // After a MySQL INSERT IGNORE that stored nothing: the message of a warning other than a
  // duplicate key (a foreign key, a truncation, ...), which must not pass in silence, or nullopt
  // when the row was refused as a duplicate. Always nullopt on other dialects.
  std::optional<std::string> RefusalOtherThanDuplicate() { return RefusalsOtherThanDuplicates(1); }
  // The same after a multi-row INSERT IGNORE that stored all but `refused` rows: nullopt when
  // exactly `refused` rows were refused, each as a duplicate.
  std::optional<std::string> RefusalsOtherThanDuplicates(int64_t refused);

  // MySQL: runs a statement whose text holds its values (no placeholders), in two steps, so that
  // the caller can make its next statement while the server runs this one. SendMysqlText sends
  // it; FinishMysqlText waits for its result and returns the rows it affected. Nothing else may
  // use the connection in between. Both throw soci::soci_error as the session's statements do.
  void SendMysqlText(std::string_view sql);
  int64_t FinishMysqlText();

 private:
  explicit Connection(Target target) : target_(std::move(target)), dialect_(target_.dialect) {}

  // MySQL's GET_LOCK name of `lock` in this database.
  static std::string mysqlLockName(Lock lock);
  void releaseMysqlLock();

  soci::session session_;
  Target target_;
  Dialect dialect_;
  std::optional<Lock> mysqlLockHeld_;  // GET_LOCK outlives transactions; released explicitly
  std::chrono::steady_clock::time_point openedAt_ = std::chrono::steady_clock::now();
};

// Hands out connections; a connection open for a second or longer is closed instead of reused,
// so that the server never keeps a stale connection for long. Safe for concurrent use.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  explicit ConnectionPool(Target target) : target_(std::move(target)) {}

  Dialect dialect() const { return target_.dialect; }

  // A connection taken from the pool; it goes back when the lease ends.
  class Lease {
   public:
    Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (conn_) pool_->release(std::move(conn_));
    }
    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }
    // Takes the connection out of the pool for good (a transaction owns it).
    std::unique_ptr<Connection> Detach() { return std::move(conn_); }

   private:
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<Connection> conn_;
  };

  Result<Lease> Acquire();

 private:
  void release(std::unique_ptr<Connection> conn);

  Target target_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// The engine's own message of a SOCI error, without the library's and backend's decorations.
std::string EngineMessage(const soci::soci_error& e);

// A failure met on an engine's own interface (libpq, SQLite's C API), thrown where SOCI's are so
// that every path reports alike; unlike a plain soci_error it keeps the error's kind.
class EngineFailure : public soci::soci_error {
 public:
  explicit EngineFailure(Error error)
      : soci::soci_error(error.message()), error_(std::move(error)) {}
  const Error& error() const { return error_; }

 private:
  Error error_;
};

// The kind of a PostgreSQL failure with this SQLSTATE.
ErrorKind PostgresErrorKind(std::string_view sqlstate);

// The SOCI error as an error value: the engine's message, and its kind from the engine's code
// (a lost or refused connection, a busy or locked database, a lock wait or statement that timed
// out are unavailable; a full disk or memory exhausted; the rest internal). An EngineFailure
// gives back its own error.
Error EngineError(const soci::soci_error& e);

}  // namespace hitloom::database
