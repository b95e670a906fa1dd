// An import's rows on SQLite: in process, a statement costs no round trip, so the reused
// single-row statements of Statements serve, and the entries go through SQLite's own interface.

#include <soci/sqlite3/soci-sqlite3.h>

#include <chrono>
#include <optional>

#include "database/connection.h"
#include "database/sqlite/sqlite.h"
#include "database/statements.h"
#include "database/traffic_sql.h"

namespace hitloom::database::sqlite {
namespace {

// The import's most frequent statement on SQLite, on SQLite's own interface: the values are
// bound where they lie, without the copies SOCI makes of each, which were a good part of the
// cost of storing an entry.
class NativeEntryInsert {
 public:
  NativeEntryInsert(sqlite_api::sqlite3* db, const std::string& sql) : db_(db) {
    const int rc = sqlite_api::sqlite3_prepare_v3(db, sql.c_str(), int(sql.size()),
                                                  SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
    if (rc != SQLITE_OK) throw soci::sqlite3_soci_error(sqlite_api::sqlite3_errmsg(db), rc);
  }
  ~NativeEntryInsert() { sqlite_api::sqlite3_finalize(st_); }
  NativeEntryInsert(const NativeEntryInsert&) = delete;
  NativeEntryInsert& operator=(const NativeEntryInsert&) = delete;

  // Stores the entry, with its time as `time`; false when an equal one was stored already.
  bool Run(const RawLogEntry& e, std::string_view time) {
    bindInt(1, e.PropertyID);
    bindInt(2, e.VisitorID);
    bindText(3, time);
    bindInt(4, e.Status);
    bindText(5, e.Method);
    bindInt(6, e.PageID);
    bindText(7, e.Query);
    bindText(8, e.Referrer);
    const int rc = sqlite_api::sqlite3_step(st_);
    const bool stored = rc == SQLITE_DONE && sqlite_api::sqlite3_changes(db_) > 0;
    // The message is read before the reset, which may replace it.
    std::string failure = rc == SQLITE_DONE ? "" : sqlite_api::sqlite3_errmsg(db_);
    sqlite_api::sqlite3_reset(st_);
    if (rc != SQLITE_DONE) throw soci::sqlite3_soci_error(failure, rc);
    return stored;
  }

 private:
  void bindInt(int index, int64_t value) {
    check(sqlite_api::sqlite3_bind_int64(st_, index, value));
  }
  // The text stays where it is until the step that reads it is over.
  void bindText(int index, std::string_view text) {
    check(sqlite_api::sqlite3_bind_text(st_, index, text.data(), int(text.size()), SQLITE_STATIC));
  }
  void check(int rc) {
    if (rc != SQLITE_OK) throw soci::sqlite3_soci_error(sqlite_api::sqlite3_errmsg(db_), rc);
  }

  sqlite_api::sqlite3* db_;
  sqlite_api::sqlite3_stmt* st_ = nullptr;
};

// Stored time texts of entries, which come in time order, each second in a text of its own: the
// date is formatted once a day and a whole second's time of day by hand, into the same text
// FormatStoredTime makes. Fractions and years outside 0-9999 take FormatStoredTime itself.
class EntryTimeText {
 public:
  std::string_view Of(TimePoint t) {
    using std::chrono::days, std::chrono::seconds;
    const auto day = std::chrono::floor<days>(t);
    const auto secondOfDay = std::chrono::duration_cast<seconds>(t - day);
    if (t - day != secondOfDay) return general(t);
    if (day_ != day) {
      text_ = FormatStoredTime(TimePoint(day));
      // The time of day sits at the same place in every text of this length.
      if (text_.size() != kWholeSecondLength) return general(t);
      day_ = day;
    }
    const auto n = secondOfDay.count();
    writeTwoDigits(11, n / 3600);
    writeTwoDigits(14, n / 60 % 60);
    writeTwoDigits(17, n % 60);
    return text_;
  }

 private:
  static constexpr size_t kWholeSecondLength = sizeof("2023-10-10 19:37:53+00:00") - 1;

  void writeTwoDigits(size_t at, int64_t value) {
    text_[at] = char('0' + value / 10);
    text_[at + 1] = char('0' + value % 10);
  }
  std::string_view general(TimePoint t) {
    text_ = FormatStoredTime(t);
    day_.reset();
    return text_;
  }

  std::optional<std::chrono::sys_days> day_;  // the date that text_ holds, when it is whole
  std::string text_;
};

class SqliteBulkWriter final : public BulkWriter {
 public:
  SqliteBulkWriter(Connection& conn, Statements& statements)
      : conn_(conn), statements_(statements) {}

  std::vector<FoundRow> FindOrMakeUserAgents(std::span<const std::string_view> values,
                                             const MakeUserAgent& makeStruct) override {
    std::vector<FoundRow> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      if (auto found = statements_.FindUserAgent(values[i])) {
        out[i] = {*found, false};
        continue;
      }
      UserAgent record = makeStruct(values[i]);
      record.Value = std::string(values[i]);
      out[i] = statements_.InsertUserAgent(record);
    }
    return out;
  }

  std::vector<FoundRow> FindOrMakePages(std::span<const std::string_view> paths) override {
    std::vector<FoundRow> out(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      if (auto found = statements_.FindPage(paths[i])) {
        out[i] = {*found, false};
        continue;
      }
      out[i] = statements_.InsertPage(paths[i]);
    }
    return out;
  }

  std::vector<FoundRow> FindOrMakeVisitors(std::span<const Visitor> visitors) override {
    std::vector<FoundRow> out(visitors.size());
    for (size_t i = 0; i < visitors.size(); ++i) {
      const Visitor& v = visitors[i];
      if (auto found = statements_.FindVisitor(v.Address, v.UserAgentID)) {
        statements_.UpdateVisitor(*found, v.ResourceViews, v.FirstSeen);
        out[i] = {*found, false};
        continue;
      }
      out[i] = {statements_.InsertVisitor(v), true};
    }
    return out;
  }

  void AddTrafficCounts(std::span<const TrafficCount> counts) override {
    WriteTrafficCountsByRow(conn_, counts);
  }
  void AddKeyedCounts(std::span<const KeyedCount> counts) override {
    WriteKeyedCountsByRow(conn_, counts);
  }

  int64_t AddRawLogEntries(std::span<const RawLogEntry> entries) override {
    if (!insert_) {
      auto* backend = static_cast<soci::sqlite3_session_backend*>(conn_.sql().get_backend());
      insert_.emplace(backend->conn_,
                      "INSERT INTO \"raw_log_entries\" (\"property\", \"visitor\", \"time\", "
                      "\"status\", \"method\", \"page\", \"query\", \"referrer\") VALUES (?, ?, ?, "
                      "?, ?, ?, ?, ?) ON CONFLICT DO NOTHING");
    }
    int64_t stored = 0;
    for (const RawLogEntry& e : entries) stored += insert_->Run(e, entryTime_.Of(*e.Time));
    return stored;
  }

 private:
  Connection& conn_;
  Statements& statements_;
  std::optional<NativeEntryInsert> insert_;
  EntryTimeText entryTime_;
};

}  // namespace

std::unique_ptr<BulkWriter> NewBulkWriter(Connection& conn, Statements& statements) {
  return std::make_unique<SqliteBulkWriter>(conn, statements);
}

}  // namespace hitloom::database::sqlite
