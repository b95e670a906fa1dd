#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "database/connection.h"
#include "database/mysql/mysql.h"

namespace hitloom::database::mysql {

// The rows of one statement on a MySQL connection, read in binary form as the server sends them,
// none of them kept by the client or the server beyond the row at hand. The statement owns its
// connection, which is busy until the last row is read. Integer columns read as integers,
// date-times as times, and every other column as bytes.
//
// One statement reads a range in one plan and one sort, where paging by keys plans and sorts for
// every page; a server-side cursor would copy the whole result into a temporary table first.
class Stream {
 public:
  using Param = std::variant<int64_t, std::string>;

  // Executes `sql` with its parameters (?, in order) on `conn`.
  static Result<std::unique_ptr<Stream>> Open(std::unique_ptr<Connection> conn,
                                              const std::string& sql,
                                              const std::vector<Param>& params);
  // Closes the connection: rows not read yet are never sent.
  ~Stream();

  // Moves to the next row; false after the last.
  Result<bool> Next();

  // The current row's columns.
  bool IsNull(int column) const;
  int64_t Int(int column) const;
  // Valid until the next call of Next.
  std::string_view Text(int column) const;
  // A date-time read as UTC.
  TimePoint Time(int column) const;

 private:
  struct state;
  explicit Stream(std::unique_ptr<state> s);

  std::unique_ptr<state> s_;
};

}  // namespace hitloom::database::mysql
