#include <fmt/format.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/mman.h>

#include "database/connection.h"
#include "database/database.h"
#include "database/sqlite/sqlite.h"

namespace hitloom::database::sqlite {
namespace {

// The page cache of each connection, in KiB.
constexpr size_t kCacheKiB = 65536;

sqlite_api::sqlite3* handleOf(Connection& conn) {
  return static_cast<soci::sqlite3_session_backend*>(conn.sql().get_backend())->conn_;
}

// Runs one statement on the native handle; SQLITE_BUSY comes back as a code, not a throw.
int exec(sqlite_api::sqlite3* db, const char* sql) {
  int rc = sqlite_api::sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY)
    throw soci::sqlite3_soci_error(std::string("sqlite3_exec: ") + sqlite_api::sqlite3_errmsg(db),
                                   rc);
  return rc;
}

// SQLite serialises every call on a connection with a mutex of its own, and counts every
// allocation under a global one. A connection here is used by one thread at a time (see
// Database), so both only cost time: about a twentieth of an import, measured. Takes effect only
// before SQLite's first use in the process; afterwards SQLite refuses it and nothing changes.
void configureOnce() {
  static const bool configured = [] {
    sqlite_api::sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    sqlite_api::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

class SqliteEngine final : public Engine {
 public:
  std::string_view Name() const override { return "sqlite3"; }

  Result<std::string> ConnectString(std::string_view, std::string_view params) const override {
    // SQLite takes both for a database that vanishes when the connection closes: every import
    // would be lost without a word.
    if (params.empty() || params == ":memory:")
      return Fail(fmt::format(
          "sqlite3:// needs the name of a database file, \"{}\" keeps nothing after the process "
          "ends",
          params));
    return FileUri(params);
  }

  const soci::backend_factory& Backend() const override {
    configureOnce();  // before the first connection opens
    return *soci::factory_sqlite3();
  }

  void SetUp(Connection& conn) const override {
    sqlite_api::sqlite3_busy_timeout(handleOf(conn), kBusyMillis);
    // A reader never fails a writer's commit in WAL mode, and a writer never blocks readers.
    // The mode is kept in the file, so existing databases switch on their next open.
    exec(handleOf(conn), "PRAGMA journal_mode = WAL");
    conn.sql() << "PRAGMA foreign_keys = ON";
    // The default page cache (2 MiB) turns an import or a month's walk into a stream of small
    // reads and writes of the indexes; 64 MiB keeps a month's indexes in memory.
    conn.sql() << fmt::format("PRAGMA cache_size = -{}", kCacheKiB);
  }

  // Both locks are the database's one write lock, taken by BEGIN IMMEDIATE.
  void BeginLocked(Connection& conn, Lock, const std::function<void()>& onWait) const override {
    sqlite_api::sqlite3* db = handleOf(conn);
    sqlite_api::sqlite3_busy_timeout(db, 0);
    int rc = exec(db, "BEGIN IMMEDIATE");
    sqlite_api::sqlite3_busy_timeout(db, kBusyMillis);
    if (rc == SQLITE_BUSY) {
      if (onWait) onWait();
      while (exec(db, "BEGIN IMMEDIATE") == SQLITE_BUSY) {
      }
    }
  }

  ErrorKind KindOf(const soci::soci_error& e) const override {
    auto* sqlite = dynamic_cast<const soci::sqlite3_soci_error*>(&e);
    if (!sqlite) return ErrorKind::kInternal;
    switch (sqlite->result() & 0xff) {  // the primary code of an extended one
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
      case SQLITE_CANTOPEN:
      case SQLITE_IOERR:
        return ErrorKind::kUnavailable;
      case SQLITE_FULL:
      case SQLITE_NOMEM:
        return ErrorKind::kResourceExhausted;
      default:
        return ErrorKind::kInternal;
    }
  }

  // SQLite's declared types are the reference form of the schema.
  std::string ColumnType(ColumnKind kind) const override {
    return kind == ColumnKind::kText ? "text" : kind == ColumnKind::kTime ? "datetime" : "integer";
  }
  std::string ColumnsQuery() const override { return "SELECT name FROM pragma_table_info(:t)"; }
  std::string IndexesQuery() const override {
    return "SELECT name FROM sqlite_master WHERE type = 'index'";
  }

  std::string Greater(std::string_view a, std::string_view b) const override {
    return fmt::format("max({}, {})", a, b);
  }
  std::string IntegerSum(std::string_view column) const override {
    return fmt::format("SUM(\"{}\")", column);
  }

  // Times are kept in our text form, which sorts like time, so min() of two texts is the earlier.
  std::string TimeAsText(std::string_view expression) const override {
    return std::string(expression);
  }
  std::string EarlierTime(std::string_view column, std::string_view param) const override {
    return fmt::format("min(\"{}\", {})", column, param);
  }
  std::string TimeParam(TimePoint t) const override { return FormatStoredTime(t); }

  std::unique_ptr<BulkWriter> NewBulkWriter(Connection& conn,
                                            Statements& statements) const override {
    return sqlite::NewBulkWriter(conn, statements);
  }
  std::unique_ptr<PageRequestSource> OpenPageRequests(Connection& conn,
                                                      const RequestRange& range) const override {
    return sqlite::OpenPageRequests(conn, range);
  }
};

}  // namespace

const Engine& TheEngine() {
  static const SqliteEngine engine;
  return engine;
}

std::string FileUri(std::string_view file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : file) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      uri += char(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

}  // namespace hitloom::database::sqlite

namespace hitloom::database {

// Pages that do not fit the region (larger pages, caches beyond it) are allocated as before.
void ReserveSqlitePageCache() {
  constexpr size_t kPageSize = 4096;  // SQLite's default page size
  constexpr size_t kSlots = sqlite::kCacheKiB * 1024 / kPageSize;
  constexpr size_t kHugePage = 2 << 20;
  int header = 0;
  if (sqlite_api::sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) return;
  const size_t slot = (kPageSize + size_t(header) + 7) & ~size_t(7);
  const size_t bytes = slot * kSlots;
  void* raw =
      mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return;
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1);
  void* region = reinterpret_cast<void*>(aligned);
  madvise(region, bytes, MADV_HUGEPAGE);
  if (sqlite_api::sqlite3_config(SQLITE_CONFIG_PAGECACHE, region, int(slot), int(kSlots)) !=
      SQLITE_OK) {
    munmap(raw, bytes + kHugePage);
  }
}

}  // namespace hitloom::database
