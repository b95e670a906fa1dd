#include <fmt/format.h>
#include <mysql.h>
#include <soci/mysql/soci-mysql.h>

#include "database/connection.h"
#include "database/mysql/mysql.h"
#include "database/url.h"

namespace hitloom::database::mysql {
namespace {

// The code of a refused duplicate key.
constexpr unsigned kDuplicateEntry = 1062;

// Seconds one GET_LOCK call waits before it is asked again; the wait has no limit.
constexpr int kLockPollSeconds = 3600;

// GET_LOCK's name of `lock`, without the database's part.
std::string lockName(Lock lock) {
  return lock == Lock::kWriter ? "hitloom.write." : "hitloom.migrate.";
}

// MySQL/MariaDB keeps texts as BLOB: bytes compare exactly (no case folding, no trailing-space
// padding, no charset refusing a byte of a log line), and MariaDB indexes long BLOBs uniquely
// through its own hash that it checks against the values.
class MysqlEngine final : public Engine {
 public:
  std::string_view Name() const override { return "mysql"; }

  Result<std::string> ConnectString(std::string_view, std::string_view params) const override {
    return MysqlConnectString(params);
  }

  const soci::backend_factory& Backend() const override { return *soci::factory_mysql(); }

  // ANSI quotes (so that one SQL text serves all) and READ COMMITTED: a find-or-create that
  // skipped a conflicting insert must then read the row that the other session committed, which
  // REPEATABLE READ's snapshot would hide.
  void SetUp(Connection& conn) const override {
    conn.sql() << "SET SESSION sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES,PIPES_AS_CONCAT'), "
                  "time_zone = '+00:00', max_error_count = 65535";
    conn.sql() << "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED";
  }

  // GET_LOCK outlives transactions, so it is held by the session until AfterTransaction.
  void BeginLocked(Connection& conn, Lock lock,
                   const std::function<void()>& onWait) const override {
    // Lock names are server-wide, so the name carries the database's.
    std::string name = lockName(lock);
    const std::string sql = "SELECT GET_LOCK(CONCAT(:name, MD5(COALESCE(DATABASE(), ''))), :t)";
    int got = 0, timeout = 0;
    soci::indicator ind = soci::i_ok;
    conn.sql() << sql, soci::use(name, "name"), soci::use(timeout, "t"), soci::into(got, ind);
    if (ind == soci::i_ok && got == 0) {
      if (onWait) onWait();
      timeout = kLockPollSeconds;
      do {
        conn.sql() << sql, soci::use(name, "name"), soci::use(timeout, "t"), soci::into(got, ind);
      } while (ind == soci::i_ok && got == 0);
    }
    if (ind != soci::i_ok) throw soci::soci_error("GET_LOCK failed");
    conn.sessionLock() = lock;
    conn.sql().begin();
  }

  void AfterTransaction(Connection& conn) const override {
    if (!conn.sessionLock()) return;
    std::string name = lockName(*conn.sessionLock());
    conn.sessionLock().reset();
    conn.sql() << "DO RELEASE_LOCK(CONCAT(:name, MD5(COALESCE(DATABASE(), ''))))", soci::use(name);
  }

  ErrorKind KindOf(const soci::soci_error& e) const override {
    auto* mysql = dynamic_cast<const soci::mysql_soci_error*>(&e);
    if (!mysql) return ErrorKind::kInternal;
    switch (int(mysql->err_num_)) {
      case 1040:  // too many connections
      case 1205:  // lock wait timeout
      case 1213:  // deadlock
      case 2002:  // can't connect through the socket
      case 2003:  // can't connect to the server
      case 2006:  // server has gone away
      case 2013:  // lost connection during a query
        return ErrorKind::kUnavailable;
      case 1021:  // disk full
      case 1037:  // out of memory
      case 1041:  // out of resources
        return ErrorKind::kResourceExhausted;
      default:
        return ErrorKind::kInternal;
    }
  }

  // INSERT IGNORE turns every refusal into a warning, so the warnings tell a duplicate from the
  // rest.
  std::optional<std::string> RefusalsOtherThanDuplicates(Connection& conn,
                                                         int64_t refused) const override {
    if (refused == 0) return std::nullopt;
    if (mysql_warning_count(HandleOf(conn)) == 0) return "the row was not stored";
    soci::rowset<soci::row> rows = conn.sql().prepare << "SHOW WARNINGS";
    int64_t duplicates = 0;
    for (const soci::row& row : rows) {
      std::string message = row.get<std::string>(2, "");
      if (row.get<unsigned int>(1, 0) != kDuplicateEntry) return message;
      ++duplicates;
    }
    if (duplicates != refused) return "the row was not stored";
    return std::nullopt;
  }

  std::string ColumnType(ColumnKind kind) const override {
    switch (kind) {
      case ColumnKind::kId:
        return "bigint NOT NULL AUTO_INCREMENT";
      case ColumnKind::kInteger:
        return "bigint";
      case ColumnKind::kText:
        return "blob";
      case ColumnKind::kTime:
        return "datetime(6)";
    }
    return "";
  }
  std::string_view TableOptions() const override { return " ENGINE=InnoDB"; }
  // An ordinary index holds a prefix of a BLOB; unique ones use MariaDB's hash.
  std::string IndexPart(std::string_view column, bool unique, bool longText) const override {
    if (!unique && column == "address") return "\"address\"(255)";
    return Engine::IndexPart(column, unique, longText);
  }
  std::string ColumnsQuery() const override {
    return "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() "
           "AND table_name = :t";
  }
  std::string IndexesQuery() const override {
    return "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = "
           "DATABASE()";
  }
  // InnoDB keeps an index of its own for each foreign key.
  bool IndexesForeignKeys() const override { return true; }

  std::string InsertSkippingConflicts(std::string_view table,
                                      std::string_view rows) const override {
    return fmt::format("INSERT IGNORE INTO \"{}\" {}", table, rows);
  }
  std::string InsertAdding(std::string_view table, std::string_view rows,
                           std::span<const std::string_view>,
                           std::span<const std::string_view> added,
                           std::string_view greatest) const override {
    std::string sets;
    for (std::string_view a : added)
      sets += fmt::format("{0}\"{1}\" = \"{1}\" + VALUES(\"{1}\")", sets.empty() ? "" : ", ", a);
    if (!greatest.empty())
      sets += fmt::format(", \"{0}\" = GREATEST(\"{0}\", VALUES(\"{0}\"))", greatest);
    return fmt::format("INSERT INTO \"{}\" {} ON DUPLICATE KEY UPDATE {}", table, rows, sets);
  }
  std::string IntegerSum(std::string_view column) const override {
    return fmt::format("CAST(SUM(\"{}\") AS SIGNED)", column);
  }
  std::string TimeAsText(std::string_view expression) const override {
    return fmt::format("CAST({} AS CHAR)", expression);
  }
  std::string EarlierTime(std::string_view column, std::string_view param) const override {
    return fmt::format("LEAST(\"{}\", CAST({} AS datetime(6)))", column, param);
  }
  std::string TimeParam(TimePoint t) const override { return ServerTimeText(t); }

  std::unique_ptr<BulkWriter> NewBulkWriter(Connection& conn,
                                            Statements& statements) const override {
    return mysql::NewBulkWriter(conn, statements);
  }
  std::unique_ptr<PageRequestSource> OpenPageRequests(Connection& conn,
                                                      const RequestRange& range) const override {
    return mysql::OpenPageRequests(conn, range);
  }
};

}  // namespace

const Engine& TheEngine() {
  static const MysqlEngine engine;
  return engine;
}

st_mysql* HandleOf(Connection& conn) {
  return static_cast<soci::mysql_session_backend*>(conn.sql().get_backend())->conn_;
}

}  // namespace hitloom::database::mysql
