#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "database/connection.h"
#include "database/postgres/postgres.h"

struct pg_result;

namespace hitloom::database::postgres {

// Rows of one fetch, in PostgreSQL's binary form.
class Rows {
 public:
  explicit Rows(pg_result* result);
  Rows(Rows&&) noexcept;
  ~Rows();

  size_t size() const { return rows_; }
  bool IsNull(size_t row, int column) const;
  // A bigint column.
  int64_t Int(size_t row, int column) const;
  // A text column; empty for NULL. Valid as long as the rows are.
  std::string_view Text(size_t row, int column) const;
  // A timestamp column (without time zone, read as UTC).
  TimePoint Time(size_t row, int column) const;

 private:
  pg_result* result_;
  size_t rows_;
};

// Runs `sql` with its text parameters ($1, $2, ...) and returns its rows in binary form.
Result<Rows> Query(Connection& conn, std::string_view sql, const std::vector<std::string>& params);

// A forward-only cursor over one query on a PostgreSQL connection, fetched in chunks in binary
// form. A single statement sees one snapshot and is planned once, where paging by keys plans and
// starts a statement (with its sort) for every page; between fetches the connection is free for
// other statements of the same transaction.
//
// Outside a transaction, the cursor opens its own (repeatable read, read only) and ends it when
// it closes; inside one, it only closes the cursor.
class Cursor {
 public:
  // Declares the cursor for `sql` with its text parameters ($1, $2, ...).
  static Result<std::unique_ptr<Cursor>> Open(Connection& conn, std::string_view sql,
                                              const std::vector<std::string>& params);
  ~Cursor();

  // The next `rows` rows; fewer (none) at the end.
  Result<Rows> Fetch(size_t rows);

 private:
  Cursor(Connection& conn, bool ownTransaction) : conn_(conn), ownTransaction_(ownTransaction) {}

  Connection& conn_;
  bool ownTransaction_;
};

}  // namespace hitloom::database::postgres
