#include "database/postgres/cursor.h"

#include <endian.h>
#include <fmt/format.h>
#include <libpq-fe.h>

#include <cstring>

namespace hitloom::database::postgres {
namespace {

// One cursor is open per connection at a time: the walk that declared it closes it.
constexpr std::string_view kCursorName = "hitloom_cursor";

// PostgreSQL counts timestamps in microseconds from 2000-01-01.
constexpr auto kPostgresEpoch = std::chrono::sys_days(std::chrono::year(2000) / 1 / 1);

int64_t bigEndian64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return int64_t(be64toh(v));
}

// The server's message of a failed statement, or the connection's when there is no result; of
// the kind its SQLSTATE says, and unavailable when the connection is lost.
Error failureOf(PGconn* conn, const PGresult* result) {
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* sqlstate = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  std::string message = primary ? primary : PQerrorMessage(conn);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  if (PQstatus(conn) == CONNECTION_BAD) return Error::Unavailable(std::move(message));
  return Error(std::move(message), ErrorKindOf(sqlstate ? sqlstate : ""));
}

using resultPtr = std::unique_ptr<PGresult, void (*)(PGresult*)>;

// Runs a statement without rows to return.
Result<void> command(PGconn* conn, const std::string& sql) {
  resultPtr result(PQexec(conn, sql.c_str()), PQclear);
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) return Fail(failureOf(conn, result.get()));
  return {};
}

}  // namespace

Rows::Rows(pg_result* result) : result_(result), rows_(size_t(PQntuples(result))) {}

Rows::Rows(Rows&& other) noexcept : result_(other.result_), rows_(other.rows_) {
  other.result_ = nullptr;
  other.rows_ = 0;
}

Rows::~Rows() {
  if (result_) PQclear(result_);
}

bool Rows::IsNull(size_t row, int column) const { return PQgetisnull(result_, int(row), column); }

int64_t Rows::Int(size_t row, int column) const {
  return bigEndian64(PQgetvalue(result_, int(row), column));
}

std::string_view Rows::Text(size_t row, int column) const {
  return {PQgetvalue(result_, int(row), column), size_t(PQgetlength(result_, int(row), column))};
}

TimePoint Rows::Time(size_t row, int column) const {
  return TimePoint(kPostgresEpoch) +
         std::chrono::microseconds(bigEndian64(PQgetvalue(result_, int(row), column)));
}

Result<Rows> Query(Connection& conn, std::string_view sql, const std::vector<std::string>& params) {
  PGconn* pg = HandleOf(conn);
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  PGresult* result = PQexecParams(pg, std::string(sql).c_str(), int(values.size()), nullptr,
                                  values.data(), nullptr, nullptr, 1);
  if (PQresultStatus(result) != PGRES_TUPLES_OK) {
    Error failure = failureOf(pg, result);
    PQclear(result);
    return Fail(failure);
  }
  return Rows(result);
}

Result<std::unique_ptr<Cursor>> Cursor::Open(Connection& conn, std::string_view sql,
                                             const std::vector<std::string>& params) {
  PGconn* pg = HandleOf(conn);
  // Binary timestamps are 64-bit counts only where the server says so (every server since 10).
  const char* integerTimes = PQparameterStatus(pg, "integer_datetimes");
  if (!integerTimes || std::string_view(integerTimes) != "on") {
    return Fail("the server sends timestamps as floating-point numbers, which are not supported");
  }
  const bool ownTransaction = PQtransactionStatus(pg) == PQTRANS_IDLE;
  if (ownTransaction) {
    if (auto begun = command(pg, "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY"); !begun) {
      return Fail(begun.error());
    }
  }
  // From here on the destructor ends what was begun, on failure too.
  std::unique_ptr<Cursor> cursor(new Cursor(conn, ownTransaction));
  const std::string declare = fmt::format("DECLARE {} NO SCROLL CURSOR FOR {}", kCursorName, sql);
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  resultPtr result(PQexecParams(pg, declare.c_str(), int(values.size()), nullptr, values.data(),
                                nullptr, nullptr, 0),
                   PQclear);
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return Fail(failureOf(pg, result.get()));
  }
  return cursor;
}

Cursor::~Cursor() {
  PGconn* pg = HandleOf(conn_);
  // A failed transaction refuses CLOSE, and its owner rolls it back anyway.
  if (ownTransaction_) {
    (void)command(pg, "ROLLBACK");
  } else if (PQtransactionStatus(pg) == PQTRANS_INTRANS) {
    (void)command(pg, fmt::format("CLOSE {}", kCursorName));
  }
}

Result<Rows> Cursor::Fetch(size_t rows) {
  return Query(conn_, fmt::format("FETCH FORWARD {} FROM {}", rows, kCursorName), {});
}

}  // namespace hitloom::database::postgres
