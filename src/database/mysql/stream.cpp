#include "database/mysql/stream.h"

#include <mysql.h>

#include <cstring>

namespace hitloom::database::mysql {
namespace {

// Room for a text column's value at first; a longer value grows it.
constexpr size_t kInitialTextBytes = 1024;

enum class Kind { kInt, kTime, kBytes };

Kind kindOf(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
      return Kind::kInt;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATE:
      return Kind::kTime;
    default:
      return Kind::kBytes;
  }
}

// Where one result column lands. MYSQL_BIND points into it, so columns never move once bound.
struct column {
  Kind kind = Kind::kBytes;
  long long integer = 0;
  MYSQL_TIME time{};
  std::vector<char> bytes;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool truncated = 0;
};

}  // namespace

struct Stream::state {
  std::unique_ptr<Connection> conn;
  MYSQL_STMT* stmt = nullptr;
  std::vector<column> columns;
  std::vector<MYSQL_BIND> binds;

  // Closing the statement first would read every row left; closing the connection first
  // detaches the statement from it, so that closing it then only frees it.
  ~state() {
    conn.reset();
    if (stmt) mysql_stmt_close(stmt);
  }
  Error failure(std::string_view doing) const {
    return Error(std::string(doing) + ": " + mysql_stmt_error(stmt));
  }
  void bindColumn(size_t i) {
    column& c = columns[i];
    MYSQL_BIND& b = binds[i];
    b = MYSQL_BIND{};
    b.is_null = &c.isNull;
    b.length = &c.length;
    b.error = &c.truncated;
    switch (c.kind) {
      case Kind::kInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.integer;
        break;
      case Kind::kTime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &c.time;
        break;
      case Kind::kBytes:
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = c.bytes.data();
        b.buffer_length = c.bytes.size();
        break;
    }
  }
  // Reads the rest of each column longer than its room, and makes the room fit from now on.
  bool fetchTruncated() {
    for (size_t i = 0; i < columns.size(); ++i) {
      column& c = columns[i];
      if (!c.truncated || c.kind != Kind::kBytes) continue;
      c.bytes.resize(std::max<size_t>(c.length, c.bytes.size() * 2));
      bindColumn(i);
      if (mysql_stmt_fetch_column(stmt, &binds[i], unsigned(i), 0) != 0) return false;
      c.truncated = 0;
    }
    return mysql_stmt_bind_result(stmt, binds.data()) == 0;
  }
};

Stream::Stream(std::unique_ptr<state> s) : s_(std::move(s)) {}
Stream::~Stream() = default;

Result<std::unique_ptr<Stream>> Stream::Open(std::unique_ptr<Connection> conn,
                                             const std::string& sql,
                                             const std::vector<Param>& params) {
  auto s = std::make_unique<state>();
  s->conn = std::move(conn);
  try {
    // The server gives up on a client that takes longer than this to take the next rows, and
    // the reader may pause between rows while its consumer catches up.
    s->conn->sql() << "SET SESSION net_write_timeout = 3600";
  } catch (const soci::soci_error& e) {
    return Fail(EngineError(s->conn->engine(), e));
  }
  s->stmt = mysql_stmt_init(HandleOf(*s->conn));
  if (!s->stmt) return Fail("out of memory for a statement");
  if (mysql_stmt_prepare(s->stmt, sql.data(), sql.size()) != 0) {
    return Fail(s->failure("preparing the read"));
  }

  // Parameters: the values stay where they are until the statement has run.
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<long long> integers(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    if (const auto* n = std::get_if<int64_t>(&params[i])) {
      integers[i] = *n;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &integers[i];
    } else {
      const std::string& text = std::get<std::string>(params[i]);
      lengths[i] = text.size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(text.data());
      b.buffer_length = text.size();
      b.length = &lengths[i];
    }
  }
  if (mysql_stmt_bind_param(s->stmt, binds.data()) != 0 || mysql_stmt_execute(s->stmt) != 0) {
    return Fail(s->failure("reading"));
  }

  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> meta(mysql_stmt_result_metadata(s->stmt),
                                                        mysql_free_result);
  if (!meta) return Fail(s->failure("reading the result's columns"));
  const unsigned count = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  s->columns.resize(count);
  s->binds.resize(count);
  for (unsigned i = 0; i < count; ++i) {
    s->columns[i].kind = kindOf(fields[i].type);
    if (s->columns[i].kind == Kind::kBytes) s->columns[i].bytes.resize(kInitialTextBytes);
    s->bindColumn(i);
  }
  if (mysql_stmt_bind_result(s->stmt, s->binds.data()) != 0) {
    return Fail(s->failure("binding the result"));
  }
  return std::unique_ptr<Stream>(new Stream(std::move(s)));
}

Result<bool> Stream::Next() {
  switch (mysql_stmt_fetch(s_->stmt)) {
    case 0:
      return true;
    case MYSQL_NO_DATA:
      return false;
    case MYSQL_DATA_TRUNCATED:
      if (s_->fetchTruncated()) return true;
      [[fallthrough]];
    default:
      return Fail(s_->failure("reading"));
  }
}

bool Stream::IsNull(int column) const { return s_->columns[size_t(column)].isNull; }

int64_t Stream::Int(int column) const { return s_->columns[size_t(column)].integer; }

std::string_view Stream::Text(int column) const {
  const auto& c = s_->columns[size_t(column)];
  return c.isNull ? std::string_view() : std::string_view(c.bytes.data(), c.length);
}

TimePoint Stream::Time(int column) const {
  const MYSQL_TIME& t = s_->columns[size_t(column)].time;
  const auto day = std::chrono::sys_days(std::chrono::year(int(t.year)) /
                                         std::chrono::month(t.month) / std::chrono::day(t.day));
  return TimePoint(day) + std::chrono::hours(t.hour) + std::chrono::minutes(t.minute) +
         std::chrono::seconds(t.second) + std::chrono::microseconds(t.second_part);
}

}  // namespace hitloom::database::mysql
