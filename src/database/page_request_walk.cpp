#include "database/page_request_walk.h"

#include <fmt/format.h>
#include <mysql.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "database/mysql_stream.h"
#include "database/postgres_cursor.h"

namespace hitloom::database {
namespace {

// A time column read as text in a form ParseStoredTime reads on every dialect.
std::string timeAsText(Dialect d, std::string_view column) {
  if (d == Dialect::kSqlite) return std::string(column);
  return "CAST(" + std::string(column) + (d == Dialect::kPostgres ? " AS text)" : " AS CHAR)");
}

constexpr size_t kArenaBlock = 256 * 1024;
// Ids per look-up statement of related records.
constexpr size_t kIdsPerStatement = 4000;

// Gives a walk its look-ups for one run, and takes them away however the run ends.
template <typename T>
class lookupsOfTheRun {
 public:
  lookupsOfTheRun(std::unique_ptr<T>& slot, std::unique_ptr<T> lookups) : slot_(slot) {
    slot_ = std::move(lookups);
  }
  ~lookupsOfTheRun() { slot_.reset(); }

 private:
  std::unique_ptr<T>& slot_;
};

// The ids as a list between `open` and `close`, separated by commas: a PostgreSQL array or an
// SQL list.
std::string idList(const long long* ids, size_t count, char open, char close) {
  std::string out(1, open);
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += close;
  return out;
}

int digits(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

// The stored forms "YYYY-MM-DD HH:MM:SS[.fraction][+00:00|Z]" read without a general parser;
// anything else goes to ParseStoredTime.
TimePoint parseTimeFast(std::string_view s) {
  const char* p = s.data();
  if (s.size() >= 19 && p[4] == '-' && p[7] == '-' && p[10] == ' ' && p[13] == ':' &&
      p[16] == ':') {
    int y = digits(p, 4), mo = digits(p + 5, 2), d = digits(p + 8, 2), h = digits(p + 11, 2),
        mi = digits(p + 14, 2), se = digits(p + 17, 2);
    size_t i = 19;
    int64_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
      int64_t scale = 100000000;
      for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10) {
        nanos += (s[i] - '0') * scale;
      }
    }
    std::string_view rest = s.substr(i);
    if (y >= 0 && mo >= 0 && d >= 0 && h >= 0 && mi >= 0 && se >= 0 &&
        (rest.empty() || rest == "+00:00" || rest == "Z")) {
      auto day = std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(unsigned(mo)) /
                                       std::chrono::day(unsigned(d)));
      return TimePoint(day) + std::chrono::seconds(h * 3600 + mi * 60 + se) +
             std::chrono::nanoseconds(nanos);
    }
  }
  return ParseStoredTime(s).value_or(TimePoint{});
}

}  // namespace

std::string_view TextArena::Store(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > kArenaBlock / 4) {
    large_.push_back(std::make_unique<char[]>(text.size()));
    std::memcpy(large_.back().get(), text.data(), text.size());
    return {large_.back().get(), text.size()};
  }
  if (blocks_.empty() || used_ + text.size() > kArenaBlock) {
    if (!blocks_.empty()) ++current_;
    if (current_ == blocks_.size()) blocks_.push_back(std::make_unique<char[]>(kArenaBlock));
    used_ = 0;
  }
  char* at = blocks_[current_].get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return {at, text.size()};
}

void TextArena::Clear() {
  large_.clear();
  current_ = used_ = 0;
}

void PageRequestBatch::Clear() {
  Requests.clear();
  UserAgents.clear();
  Visitors.clear();
  Pages.clear();
  Texts.Clear();
}

void IdNumbers::Set(long long id, uint32_t number) {
  if (id < 0 || id >= kDirectLimit) {
    others_[id] = number;
    return;
  }
  const size_t page = size_t(id) >> kPageBits;
  if (page >= pages_.size()) pages_.resize(page + 1);
  if (!pages_[page]) {
    pages_[page] = std::make_unique<uint32_t[]>(kPageMask + 1);
    std::fill_n(pages_[page].get(), kPageMask + 1, kAbsent);
  }
  pages_[page][size_t(id) & kPageMask] = number;
}

uint32_t PageRequestWalk::numberOf(pendingRecords& records, long long id) {
  uint32_t number = records.numbers.Find(id);
  if (number == IdNumbers::kAbsent) {
    number = kPending | uint32_t(records.ids.size());
    records.numbers.Set(id, number);
    records.ids.push_back(id);
  }
  return number;
}

bool PageRequestWalk::numberRead(pendingRecords& records, long long id) {
  if (!isPending(records.numbers.Find(id))) return false;
  records.numbers.Set(id, records.next++);
  return true;
}

void PageRequestWalk::settle(pendingRecords& records) {
  for (long long id : records.ids) {
    if (isPending(records.numbers.Find(id))) records.numbers.Set(id, kUnreadRecord);
  }
}

uint32_t PageRequestWalk::resolve(const pendingRecords& records, uint32_t number) {
  return isPending(number) ? records.numbers.Find(records.ids[number - kPending]) : number;
}

std::string PageRequestWalk::selectOf(lookup kind, Dialect dialect) {
  switch (kind) {
    case lookup::kUserAgents:
      return "SELECT \"id\", \"value\", \"operating_system\", \"operating_system_version\", "
             "\"browser\", \"browser_version\", \"device_type\", \"device_arch\", \"device_bits\" "
             "FROM \"user_agents\" WHERE \"id\"";
    case lookup::kVisitors:
      return "SELECT \"id\", \"user_agent\", \"resource_views\", \"address\", " +
             timeAsText(dialect, "\"first_seen\"") +
             ", \"country\", \"country_code\", \"region\", \"city\" FROM \"visitors\" WHERE \"id\"";
    case lookup::kPages:
      return "SELECT \"id\", \"path\" FROM \"pages\" WHERE \"id\"";
  }
  return "";
}

// A row of a look-up statement.
class PageRequestWalk::sqliteRow {
 public:
  explicit sqliteRow(sqlite_api::sqlite3_stmt* st) : st_(st) {}
  long long Int(int column) const { return sqlite_api::sqlite3_column_int64(st_, column); }
  bool IsNull(int column) const {
    return sqlite_api::sqlite3_column_type(st_, column) == SQLITE_NULL;
  }
  // The column's text, valid until the statement moves on; empty for NULL.
  std::string_view View(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite_api::sqlite3_column_text(st_, column));
    return data ? std::string_view(data, size_t(sqlite_api::sqlite3_column_bytes(st_, column)))
                : std::string_view();
  }
  // The column's text kept in `arena`.
  std::string_view Text(int column, TextArena& arena) const { return arena.Store(View(column)); }

 private:
  sqlite_api::sqlite3_stmt* st_;
};

// The look-ups of related records on SQLite: one prepared statement per kind, stepped once per
// id, on the walk's connection. Reading them through the C interface, without SOCI's copies,
// halved the walk's time spent on visitors (a third of the walk before).
struct PageRequestWalk::sqliteLookups {
  using statement = std::unique_ptr<sqlite_api::sqlite3_stmt, int (*)(sqlite_api::sqlite3_stmt*)>;

  explicit sqliteLookups(sqlite_api::sqlite3* connection)
      : db(connection),
        userAgents(prepare(lookup::kUserAgents)),
        visitors(prepare(lookup::kVisitors)),
        pages(prepare(lookup::kPages)) {}

  statement prepare(lookup kind) {
    const std::string sql = selectOf(kind, Dialect::kSqlite) + " = ?1";
    sqlite_api::sqlite3_stmt* st = nullptr;
    check(sqlite_api::sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr));
    return statement(st, sqlite_api::sqlite3_finalize);
  }
  // Failures travel as SOCI's do, so the walk reports them alike on every path.
  void check(int rc) const {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
      throw soci::sqlite3_soci_error(sqlite_api::sqlite3_errmsg(db), rc);
    }
  }
  // Calls `onRow` with the row of each id that has one.
  template <typename F>
  void Read(const statement& st, const std::vector<long long>& ids, F&& onRow) {
    for (long long id : ids) {
      check(sqlite_api::sqlite3_reset(st.get()));
      check(sqlite_api::sqlite3_bind_int64(st.get(), 1, id));
      const int rc = sqlite_api::sqlite3_step(st.get());
      check(rc);
      if (rc == SQLITE_ROW) onRow(sqliteRow(st.get()));
    }
    sqlite_api::sqlite3_reset(st.get());
  }

  const statement& of(lookup kind) const {
    return kind == lookup::kUserAgents ? userAgents : kind == lookup::kVisitors ? visitors : pages;
  }

  sqlite_api::sqlite3* db;
  statement userAgents, visitors, pages;
};

// A row of a look-up statement on PostgreSQL.
class PageRequestWalk::postgresRow {
 public:
  postgresRow(const PostgresRows& rows, size_t row) : rows_(rows), row_(row) {}
  long long Int(int column) const { return rows_.Int(row_, column); }
  bool IsNull(int column) const { return rows_.IsNull(row_, column); }
  // The column's text, valid as long as the rows are; empty for NULL.
  std::string_view View(int column) const { return rows_.Text(row_, column); }
  // The column's text kept in `arena`.
  std::string_view Text(int column, TextArena& arena) const { return arena.Store(View(column)); }

 private:
  const PostgresRows& rows_;
  size_t row_;
};

// The look-ups of related records on PostgreSQL: one statement per kind and chunk of ids, through
// libpq with binary rows, on the walk's connection (in the cursor's transaction). Read through
// SOCI, into strings, they took a third of the walk.
struct PageRequestWalk::postgresLookups {
  explicit postgresLookups(Connection& connection) : conn(connection) {}

  // Calls `onRow` with the row of each id that has one.
  template <typename F>
  void Read(lookup kind, const std::vector<long long>& ids, F&& onRow) {
    for (size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
      const size_t ask = std::min(kIdsPerStatement, ids.size() - at);
      auto rows =
          QueryPostgres(conn, selectOf(kind, Dialect::kPostgres) + " = ANY(CAST($1 AS bigint[]))",
                        {idList(ids.data() + at, ask, '{', '}')});
      // Failures travel as SOCI's do, so the walk reports them alike on every path.
      if (!rows) throw EngineFailure(rows.error());
      for (size_t i = 0; i < rows->size(); ++i) onRow(postgresRow(*rows, i));
    }
  }

  Connection& conn;
};

// A row of a look-up statement on MySQL, in the text protocol.
class PageRequestWalk::mysqlRow {
 public:
  mysqlRow(MYSQL_ROW row, const unsigned long* lengths) : row_(row), lengths_(lengths) {}
  long long Int(int column) const {
    long long value = 0;
    const std::string_view text = View(column);
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  }
  bool IsNull(int column) const { return row_[column] == nullptr; }
  // The column's text, valid until the next row; empty for NULL.
  std::string_view View(int column) const {
    return row_[column] ? std::string_view(row_[column], lengths_[column]) : std::string_view();
  }
  // The column's text kept in `arena`.
  std::string_view Text(int column, TextArena& arena) const { return arena.Store(View(column)); }

 private:
  MYSQL_ROW row_;
  const unsigned long* lengths_;
};

// The look-ups of related records on MySQL: one statement per kind and chunk of ids, its ids
// written into it (numbers the walk read), through the client library, on the walk's connection
// while the range streams on another.
struct PageRequestWalk::mysqlLookups {
  explicit mysqlLookups(Connection& connection) : conn(connection) {}

  // Calls `onRow` with the row of each id that has one.
  template <typename F>
  void Read(lookup kind, const std::vector<long long>& ids, F&& onRow) {
    MYSQL* handle = conn.MysqlHandle();
    auto check = [handle](bool ok) {
      // Failures travel as SOCI's do, so the walk reports them alike on every path.
      if (!ok) throw soci::mysql_soci_error(mysql_error(handle), int(mysql_errno(handle)));
    };
    for (size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
      const size_t ask = std::min(kIdsPerStatement, ids.size() - at);
      const std::string sql =
          selectOf(kind, Dialect::kMysql) + " IN " + idList(ids.data() + at, ask, '(', ')');
      check(mysql_real_query(handle, sql.data(), (unsigned long)sql.size()) == 0);
      std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> result(mysql_use_result(handle),
                                                              mysql_free_result);
      check(result != nullptr);
      while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        onRow(mysqlRow(row, mysql_fetch_lengths(result.get())));
      }
      check(mysql_errno(handle) == 0);
    }
  }

  Connection& conn;
};

PageRequestWalk::~PageRequestWalk() = default;

PageRequestWalk::PageRequestWalk(Connection& conn, int64_t property, std::string from,
                                 std::string to, int64_t blockSize)
    : conn_(conn),
      dialect_(conn.dialect()),
      property_(property),
      from_(std::move(from)),
      to_(std::move(to)),
      blockSize_(size_t(std::max<int64_t>(blockSize, 1))) {}

Result<void> PageRequestWalk::Run(const PageRequestsCallback& cb) {
  switch (dialect_) {
    case Dialect::kSqlite:
      return runSqlite(cb);
    case Dialect::kPostgres:
      return runPostgres(cb);
    case Dialect::kMysql:
      return runMysql(cb);
  }
  return Fail("unknown dialect");
}

// One statement over the whole range: its snapshot sees each entry once, and stepping it costs
// no round trips. The time index yields (time, rowid) order, which is the order delivered; the
// unary plus keeps SQLite off the unique index, which is ordered by property and visitor.
//
// The statement runs on a read-only connection of its own, opened without SQLite's connection
// mutex whatever the process's threading mode: taking the mutex for every column of every row
// cost a tenth of the walk. A database without a file (in memory) is read on the shared one.
Result<void> PageRequestWalk::runSqlite(const PageRequestsCallback& cb) {
  using namespace sqlite_api;  // SOCI declares SQLite's C interface in this namespace
  sqlite3* db = static_cast<soci::sqlite3_session_backend*>(conn_.sql().get_backend())->conn_;
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> own(nullptr, sqlite3_close);
  if (const char* file = sqlite3_db_filename(db, "main"); file && *file) {
    sqlite3* handle = nullptr;
    const int rc =
        sqlite3_open_v2(file, &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    own.reset(handle);
    if (rc != SQLITE_OK) {
      return Fail(fmt::format("opening {} to read: {}", file, sqlite3_errmsg(handle)));
    }
    db = handle;
  }
  // The look-ups share the walk's read transaction, so they see the entries' snapshot.
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(std::string(sqlite3_errmsg(db)));
  }
  struct commitAtEnd {
    sqlite3* db;
    ~commitAtEnd() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  } end{db};
  lookupsOfTheRun<sqliteLookups> lookups(sqliteLookups_, std::make_unique<sqliteLookups>(db));
  const std::string sql =
      "SELECT \"visitor\", \"time\", \"page\", \"query\", \"referrer\" FROM \"raw_log_entries\" "
      "WHERE +\"property\" = ?1 AND \"time\" >= ?2 AND \"time\" < ?3 AND \"status\" = 200 AND "
      "\"method\" = 'GET' ORDER BY \"time\", \"id\"";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return Fail(std::string(sqlite3_errmsg(db)));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
  sqlite3_bind_int64(raw, 1, property_);
  sqlite3_bind_text(raw, 2, from_.data(), int(from_.size()), SQLITE_STATIC);
  sqlite3_bind_text(raw, 3, to_.data(), int(to_.size()), SQLITE_STATIC);

  auto text = [raw](int column) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
    return data ? std::string_view(data, size_t(sqlite3_column_bytes(raw, column)))
                : std::string_view();
  };
  PageRequestBatch batch;
  batch.Requests.reserve(blockSize_);
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    PageRequest& r = batch.Requests.emplace_back();
    rawVisitors_.push_back(sqlite3_column_int64(raw, 0));
    r.Time = parseTimeFast(text(1));
    rawPages_.push_back(sqlite3_column_int64(raw, 2));
    r.Query = batch.Texts.Store(text(3));
    r.Referrer = batch.Texts.Store(text(4));
    if (batch.Requests.size() == blockSize_) {
      if (auto delivered = deliver(batch, cb); !delivered) return delivered;
    }
  }
  if (rc != SQLITE_DONE) return Fail(std::string(sqlite3_errmsg(db)));
  if (batch.Requests.empty()) return {};
  return deliver(batch, cb);
}

// One cursor over the whole range, fetched a batch at a time: keyset pages cost a statement, a plan
// and an incremental sort each (a month of 253,000 page requests: 0.72-1.09 s paged). The look-ups
// between fetches run in the cursor's transaction, so they see its snapshot.
Result<void> PageRequestWalk::runPostgres(const PageRequestsCallback& cb) {
  auto cursor = PostgresCursor::Open(
      conn_,
      "SELECT \"visitor\", \"time\", \"page\", \"query\", \"referrer\" FROM \"raw_log_entries\" "
      "WHERE \"property\" = $1 AND \"time\" >= $2 AND \"time\" < $3 AND \"status\" = 200 AND "
      "\"method\" = 'GET' ORDER BY \"time\", \"id\"",
      {std::to_string(property_), from_, to_});
  if (!cursor) return Fail(cursor.error());
  lookupsOfTheRun<postgresLookups> lookups(postgresLookups_,
                                           std::make_unique<postgresLookups>(conn_));
  PageRequestBatch batch;
  for (;;) {
    auto rows = (*cursor)->Fetch(blockSize_);
    if (!rows) return Fail(rows.error());
    const size_t count = rows->size();
    if (count == 0) return {};
    batch.Requests.resize(count);
    for (size_t i = 0; i < count; ++i) {
      PageRequest& r = batch.Requests[i];
      rawVisitors_.push_back(rows->Int(i, 0));
      r.Time = rows->Time(i, 1);
      rawPages_.push_back(rows->Int(i, 2));
      r.Query = batch.Texts.Store(rows->Text(i, 3));
      r.Referrer = batch.Texts.Store(rows->Text(i, 4));
    }
    if (auto delivered = deliver(batch, cb); !delivered) return delivered;
    if (count < blockSize_) return {};
  }
}

// The same on MySQL: one statement streams the range on a connection of its own, and the look-ups
// run on the walk's connection meanwhile. Paged by keys, a month of 253,000 page requests took
// 1.16-1.78 s, as every page was a statement with its own sort.
Result<void> PageRequestWalk::runMysql(const PageRequestsCallback& cb) {
  auto streaming = conn_.OpenAnother();
  if (!streaming) return Fail(streaming.error());
  auto stream = MysqlStream::Open(
      std::move(*streaming),
      "SELECT \"visitor\", \"time\", \"page\", \"query\", \"referrer\" FROM \"raw_log_entries\" "
      "WHERE \"property\" = ? AND \"time\" >= ? AND \"time\" < ? AND \"status\" = 200 AND "
      "\"method\" = 'GET' ORDER BY \"time\", \"id\"",
      {int64_t(property_), from_, to_});
  if (!stream) return Fail(stream.error());
  lookupsOfTheRun<mysqlLookups> lookups(mysqlLookups_, std::make_unique<mysqlLookups>(conn_));
  MysqlStream& rows = **stream;
  PageRequestBatch batch;
  batch.Requests.reserve(blockSize_);
  for (;;) {
    auto more = rows.Next();
    if (!more) return Fail(more.error());
    if (!*more) break;
    PageRequest& r = batch.Requests.emplace_back();
    rawVisitors_.push_back(rows.Int(0));
    r.Time = rows.Time(1);
    rawPages_.push_back(rows.Int(2));
    r.Query = batch.Texts.Store(rows.Text(3));
    r.Referrer = batch.Texts.Store(rows.Text(4));
    if (batch.Requests.size() == blockSize_) {
      if (auto delivered = deliver(batch, cb); !delivered) return delivered;
    }
  }
  if (batch.Requests.empty()) return {};
  return deliver(batch, cb);
}

// Visitors come in no order, so most look-ups of their numbers miss the cache; fetching a few
// requests ahead overlaps the misses.
void PageRequestWalk::numberRequests(PageRequestBatch& batch) {
  constexpr size_t kAhead = 16;
  const size_t count = batch.Requests.size();
  for (size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) visitors_.numbers.Prefetch(rawVisitors_[i + kAhead]);
    PageRequest& r = batch.Requests[i];
    r.Visitor = numberOf(visitors_, rawVisitors_[i]);
    r.Page = numberOf(pages_, rawPages_[i]);
  }
  rawVisitors_.clear();
  rawPages_.clear();
}

Result<void> PageRequestWalk::deliver(PageRequestBatch& batch, const PageRequestsCallback& cb) {
  numberRequests(batch);
  loadVisitors(batch);
  loadUserAgents(batch);
  loadPages(batch);
  for (StoredVisitor& v : batch.Visitors) v.UserAgent = resolve(userAgents_, v.UserAgent);
  if (!visitors_.ids.empty() || !pages_.ids.empty()) {
    for (PageRequest& r : batch.Requests) {
      r.Visitor = resolve(visitors_, r.Visitor);
      r.Page = resolve(pages_, r.Page);
    }
  }
  for (pendingRecords* records : {&visitors_, &pages_, &userAgents_}) records->ids.clear();
  auto delivered = cb(std::move(batch));
  batch.Clear();
  return delivered;
}

template <typename F>
void PageRequestWalk::readRecords(lookup kind, const std::vector<long long>& ids, F&& onRow) {
  if (sqliteLookups_) {
    sqliteLookups_->Read(sqliteLookups_->of(kind), ids, onRow);
  } else if (postgresLookups_) {
    postgresLookups_->Read(kind, ids, onRow);
  } else if (mysqlLookups_) {
    mysqlLookups_->Read(kind, ids, onRow);
  }
}

void PageRequestWalk::loadUserAgents(PageRequestBatch& batch) {
  const std::vector<long long>& ids = userAgents_.ids;
  readRecords(lookup::kUserAgents, ids, [&](const auto& row) {
    if (!numberRead(userAgents_, row.Int(0))) return;
    batch.UserAgents.push_back(StoredUserAgent{
        row.Int(0), row.Text(1, batch.Texts), row.Text(2, batch.Texts), row.Text(3, batch.Texts),
        row.Text(4, batch.Texts), row.Text(5, batch.Texts), row.Text(6, batch.Texts),
        row.Text(7, batch.Texts), row.Text(8, batch.Texts)});
  });
  settle(userAgents_);
}

void PageRequestWalk::loadVisitors(PageRequestBatch& batch) {
  const std::vector<long long>& ids = visitors_.ids;
  readRecords(lookup::kVisitors, ids, [&](const auto& row) {
    if (!numberRead(visitors_, row.Int(0))) return;
    StoredVisitor v;
    v.ID = row.Int(0);
    v.UserAgent = numberOf(userAgents_, row.Int(1));
    v.ResourceViews = row.Int(2);
    v.Address = row.Text(3, batch.Texts);
    v.FirstSeen = row.IsNull(4) ? TimePoint{} : parseTimeFast(row.View(4));
    v.Country = row.Text(5, batch.Texts);
    v.CountryCode = row.Text(6, batch.Texts);
    v.Region = row.Text(7, batch.Texts);
    v.City = row.Text(8, batch.Texts);
    batch.Visitors.push_back(v);
  });
  settle(visitors_);
}

void PageRequestWalk::loadPages(PageRequestBatch& batch) {
  const std::vector<long long>& ids = pages_.ids;
  readRecords(lookup::kPages, ids, [&](const auto& row) {
    if (!numberRead(pages_, row.Int(0))) return;
    batch.Pages.push_back(StoredPage{row.Int(0), row.Text(1, batch.Texts)});
  });
  settle(pages_);
}

}  // namespace hitloom::database
