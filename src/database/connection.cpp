#include "database/connection.h"

namespace hitloom::database {
namespace {

// A connection older than this is replaced rather than reused.
constexpr auto kMaxConnectionLifetime = std::chrono::seconds(1);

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

Error EngineError(const Engine& engine, const soci::soci_error& e) {
  if (auto* failure = dynamic_cast<const EngineFailure*>(&e)) return failure->error();
  const ErrorKind kind = e.get_error_category() == soci::soci_error::connection_error
                             ? ErrorKind::kUnavailable
                             : engine.KindOf(e);
  return Error(EngineMessage(e), kind);
}

Result<std::unique_ptr<Connection>> Connection::Open(const Target& target) {
  std::unique_ptr<Connection> conn(new Connection(target));
  try {
    conn->session_.open(target.engine->Backend(), target.connectString);
  } catch (const soci::soci_error& e) {
    // A server that is down or refuses the login, or a file that cannot be opened.
    return Fail(Error::Unavailable(EngineMessage(e)));
  }
  try {
    target.engine->SetUp(*conn);
  } catch (const soci::soci_error& e) {
    return Fail(EngineError(*target.engine, e));
  }
  return conn;
}

void Connection::Commit() {
  session_.commit();
  engine_.AfterTransaction(*this);
}

void Connection::Rollback() {
  session_.rollback();
  engine_.AfterTransaction(*this);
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
