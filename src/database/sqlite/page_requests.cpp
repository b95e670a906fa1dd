#include <soci/sqlite3/soci-sqlite3.h>

#include <memory>
#include <string>

#include "database/connection.h"
#include "database/sqlite/sqlite.h"

namespace hitloom::database::sqlite {
namespace {

using namespace sqlite_api;  // SOCI declares SQLite's C interface in this namespace

using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// Failures travel as SOCI's do, so that every path reports them alike.
[[noreturn]] void fail(sqlite3* db, int rc) {
  throw soci::sqlite3_soci_error(sqlite3_errmsg(db), rc);
}

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) fail(db, rc);
}

Statement prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  check(db, sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &st, nullptr));
  return Statement(st, sqlite3_finalize);
}

// The column's text, valid until the statement moves on; empty for NULL.
std::string_view textOf(sqlite3_stmt* st, int column) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
  return data ? std::string_view(data, size_t(sqlite3_column_bytes(st, column)))
              : std::string_view();
}

class Row final : public RecordRow {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  long long Int(int column) const override { return sqlite3_column_int64(st_, column); }
  bool IsNull(int column) const override { return sqlite3_column_type(st_, column) == SQLITE_NULL; }
  std::string_view View(int column) const override { return textOf(st_, column); }

 private:
  sqlite3_stmt* st_;
};

// One statement over the whole range: its snapshot sees each entry once, and stepping it costs
// no round trips.
//
// The statement runs on a read-only connection of its own, opened without SQLite's connection
// mutex whatever the process's threading mode: taking the mutex for every column of every row
// cost a tenth of the walk. A database without a file (in memory) is read on the shared one.
//
// The look-ups of records run in the same read transaction, so they see the entries' snapshot:
// one prepared statement per kind, stepped once per id. Reading them through the C interface,
// without SOCI's copies, halved the walk's time spent on visitors (a third of the walk before).
class Source final : public PageRequestSource {
 public:
  Source(Connection& conn, const RequestRange& range)
      : from_(FormatStoredTime(range.From)), to_(FormatStoredTime(range.To)) {
    db_ = static_cast<soci::sqlite3_session_backend*>(conn.sql().get_backend())->conn_;
    if (const char* file = sqlite3_db_filename(db_, "main"); file && *file) {
      sqlite3* handle = nullptr;
      const int rc =
          sqlite3_open_v2(file, &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
      own_.reset(handle);
      if (rc != SQLITE_OK) {
        throw soci::sqlite3_soci_error(
            std::string("opening ") + file + " to read: " + sqlite3_errmsg(handle), rc);
      }
      db_ = handle;
      // Without it a read that meets a writer's commit or checkpoint fails at once with
      // "database is locked" (seen on reads beside a retention run).
      sqlite3_busy_timeout(db_, kBusyMillis);
    }
    requests_ = prepare(db_, requestsSelect(range.AfterEntry > 0));
    sqlite3_bind_int64(requests_.get(), 1, range.Property);
    sqlite3_bind_text(requests_.get(), 2, from_.data(), int(from_.size()), SQLITE_STATIC);
    sqlite3_bind_text(requests_.get(), 3, to_.data(), int(to_.size()), SQLITE_STATIC);
    if (range.AfterEntry > 0) sqlite3_bind_int64(requests_.get(), 4, range.AfterEntry);
    for (RecordKind kind : {RecordKind::kUserAgents, RecordKind::kVisitors, RecordKind::kPages}) {
      lookups_[int(kind)] = prepare(db_, RecordSelect(kind, TheEngine()) + " = ?1");
      runs_[int(kind)] = prepare(db_, RecordSelect(kind, TheEngine()) + " BETWEEN ?1 AND ?2");
    }
    check(db_, sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr));
    inTransaction_ = true;
  }

  ~Source() override {
    requests_.reset();
    for (Statement& st : lookups_) st.reset();
    for (Statement& st : runs_) st.reset();
    if (inTransaction_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }

  size_t Next(size_t max, PageRequestBatch& batch, RequestIds& ids) override {
    sqlite3_stmt* st = requests_.get();
    size_t read = 0;
    while (read < max) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail(db_, rc);
      PageRequest& r = batch.Requests.emplace_back();
      ids.Visitors.push_back(sqlite3_column_int64(st, 0));
      r.Time = ParseStoredTime(textOf(st, 1)).value_or(TimePoint{});
      ids.Pages.push_back(sqlite3_column_int64(st, 2));
      r.Query = batch.Texts.Copy(textOf(st, 3));
      r.Referrer = batch.Texts.Copy(textOf(st, 4));
      ids.Entries.push_back(sqlite3_column_int64(st, 5));
      ++read;
    }
    return read;
  }

  void Read(RecordKind kind, std::span<const long long> ids, const RecordCallback& onRow) override {
    sqlite3_stmt* st = lookups_[int(kind)].get();
    for (long long id : ids) {
      check(db_, sqlite3_reset(st));
      check(db_, sqlite3_bind_int64(st, 1, id));
      const int rc = sqlite3_step(st);
      check(db_, rc);
      if (rc == SQLITE_ROW) onRow(Row(st));
    }
    sqlite3_reset(st);
  }

  void ReadRun(RecordKind kind, long long first, long long last,
               const RecordCallback& onRow) override {
    sqlite3_stmt* st = runs_[int(kind)].get();
    check(db_, sqlite3_reset(st));
    check(db_, sqlite3_bind_int64(st, 1, first));
    check(db_, sqlite3_bind_int64(st, 2, last));
    for (int rc = sqlite3_step(st); rc != SQLITE_DONE; rc = sqlite3_step(st)) {
      if (rc != SQLITE_ROW) fail(db_, rc);
      onRow(Row(st));
    }
    sqlite3_reset(st);
  }

 private:
  // The time index yields (time, rowid) order, which is the order delivered; the unary plus keeps
  // SQLite off the unique index, which is ordered by property and visitor. A read of the entries
  // after a given one (those stored since) walks the rowids from there instead, and sorts the
  // few it finds.
  static std::string requestsSelect(bool afterEntry) {
    std::string sql =
        "SELECT \"visitor\", \"time\", \"page\", \"query\", \"referrer\", \"id\" FROM "
        "\"raw_log_entries\" WHERE ";
    sql += afterEntry ? "\"id\" > ?4 AND +\"property\" = ?1 AND +\"time\" >= ?2 AND +\"time\" < ?3"
                      : "+\"property\" = ?1 AND \"time\" >= ?2 AND \"time\" < ?3";
    return sql + " AND \"status\" = 200 AND \"method\" = 'GET' ORDER BY \"time\", \"id\"";
  }

  std::string from_, to_;
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> own_{nullptr, sqlite3_close};
  sqlite3* db_ = nullptr;
  bool inTransaction_ = false;
  Statement requests_{nullptr, sqlite3_finalize};
  Statement lookups_[3] = {
      {nullptr, sqlite3_finalize}, {nullptr, sqlite3_finalize}, {nullptr, sqlite3_finalize}};
  Statement runs_[3] = {
      {nullptr, sqlite3_finalize}, {nullptr, sqlite3_finalize}, {nullptr, sqlite3_finalize}};
};

}  // namespace

std::unique_ptr<PageRequestSource> OpenPageRequests(Connection& conn, const RequestRange& range) {
  return std::make_unique<Source>(conn, range);
}

}  // namespace hitloom::database::sqlite
