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
#include "database/engine.h"

// Internal to the database package: connections and their pool.
namespace hitloom::database {

// Where to connect: the engine and the connect string of its SOCI backend.
struct Target {
  const Engine* engine;
  std::string connectString;
};

// Reads "engine://params" into a target, or the URL errors users see.
Result<Target> ParseUrl(std::string_view url);

// One open session, set up for our SQL by its engine (Engine::SetUp).
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Open(const Target& target);
  // A new session with the same target and set-up.
  Result<std::unique_ptr<Connection>> OpenAnother() const { return Open(target_); }

  // Begins a transaction that holds `lock` until Commit or Rollback (Engine::BeginLocked).
  // Throws soci::soci_error.
  void BeginLocked(Lock lock, const std::function<void()>& onWait) {
    engine_.BeginLocked(*this, lock, onWait);
  }
  // End the transaction (begun by BeginLocked or not) and release its lock. Throw soci_error.
  void Commit();
  void Rollback();

  soci::session& sql() { return session_; }
  const Engine& engine() const { return engine_; }
  std::chrono::steady_clock::time_point openedAt() const { return openedAt_; }

  // After an INSERT that skips duplicates and stored all but `refused` rows: the message of a
  // refusal other than a duplicate key, or nullopt (Engine::RefusalsOtherThanDuplicates).
  std::optional<std::string> RefusalsOtherThanDuplicates(int64_t refused) {
    return engine_.RefusalsOtherThanDuplicates(*this, refused);
  }
  std::optional<std::string> RefusalOtherThanDuplicate() { return RefusalsOtherThanDuplicates(1); }

  // A lock the session holds beyond its transaction (an engine's session-level lock), for the
  // engine to release after the transaction ends.
  std::optional<Lock>& sessionLock() { return sessionLock_; }

 private:
  explicit Connection(Target target) : target_(std::move(target)), engine_(*target_.engine) {}

  soci::session session_;
  Target target_;
  const Engine& engine_;
  std::optional<Lock> sessionLock_;
  std::chrono::steady_clock::time_point openedAt_ = std::chrono::steady_clock::now();
};

// Hands out connections; a connection open for a second or longer is closed instead of reused,
// so that the server never keeps a stale connection for long. Safe for concurrent use.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  explicit ConnectionPool(Target target) : target_(std::move(target)) {}

  const Engine& engine() const { return *target_.engine; }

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

// The value of `result`, or its error thrown as an EngineFailure.
template <typename T>
T ValueOrThrow(Result<T> result) {
  if (!result) throw EngineFailure(result.error());
  return std::move(*result);
}

// Ids per look-up statement of the records a page-request walk reads.
inline constexpr size_t kIdsPerLookup = 4000;
// Ids per statement of a run of records read whole (PageRequestSource::ReadRun), where the engine
// hands over a statement's rows at once.
inline constexpr long long kIdsPerRun = 50000;

// The SOCI error as an error value: the engine's message, and its kind (a lost or refused
// connection is unavailable; the rest as the engine's code says, Engine::KindOf). An
// EngineFailure gives back its own error.
Error EngineError(const Engine& engine, const soci::soci_error& e);

}  // namespace hitloom::database
