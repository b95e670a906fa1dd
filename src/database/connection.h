#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <soci/soci.h>

#include "base/error.h"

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

// One open session, set up for our SQL: SQLite with foreign keys on and a busy timeout,
// PostgreSQL with its notices silenced, MySQL with ANSI quotes so that one SQL text serves all.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Open(const Target& target);

  soci::session& sql() { return session_; }
  Dialect dialect() const { return dialect_; }
  std::chrono::steady_clock::time_point openedAt() const { return openedAt_; }

  // After a MySQL INSERT IGNORE that stored nothing: the message of a warning other than a
  // duplicate key (a foreign key, a truncation, ...), which must not pass in silence, or nullopt
  // when the row was refused as a duplicate. Always nullopt on other dialects.
  std::optional<std::string> RefusalOtherThanDuplicate();

 private:
  explicit Connection(Dialect dialect) : dialect_(dialect) {}

  soci::session session_;
  Dialect dialect_;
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

}  // namespace hitloom::database
