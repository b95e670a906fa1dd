/*
 * Gives tests throwaway databases and folders, and reaches those databases through the program's
 * own connection layer. The constructor of a database makes a unique name, turns it into a URL,
 * and the query helpers work from that URL. On the server engines a second, administrative URL
 * creates the database and later drops it. Each statement opens its own connection, so no session
 * is shared between calls. Setup and query failures are thrown as exceptions, while the
 * destructors swallow theirs.
 */
#include "test_databases.h"

#include <fmt/format.h>
#include <soci/soci.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "database/connection.h"

namespace hitloom::testing {
namespace {

// An unset variable reads as an empty string, so callers treat unset and empty alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

database::Target targetOf(const std::string& url) {
  auto target = database::ParseUrl(url);
  if (!target) throw std::runtime_error(target.error().message());
  return *target;
}

void execOn(const std::string& url, const std::string& sql) {
  database::Target t = targetOf(url);
  auto conn = database::Connection::Open(t);
  if (!conn) throw std::runtime_error(conn.error().message());
  (*conn)->sql() << sql;
}

// A test server outlives the runs that use it, and a run cut short leaves its databases
// behind; process ids come round again, so a random part keeps a new name from meeting one.
std::string uniqueName() {
  // The counter is atomic because test threads may create databases at the same time, while the
  // random part is drawn once per process. Process 4242 with 0x1a2b gives
  // hitloom_t_4242_00001a2b_0, then the same with _1. Only lower-case letters, digits and
  // underscores occur, so the name can stand unquoted in SQL and PostgreSQL's case folding leaves
  // it unchanged.
  static std::atomic<int> counter{0};
  static const unsigned run = std::random_device{}();
  return fmt::format("hitloom_t_{}_{:08x}_{}", getpid(), run, counter++);
}

}  // namespace

std::vector<std::string> AvailableEngines() {
  std::vector<std::string> engines = {"sqlite3"};
  if (!env("HITLOOM_TEST_POSTGRES_URL").empty()) engines.push_back("postgres");
  if (!env("HITLOOM_TEST_MYSQL_URL").empty()) engines.push_back("mysql");
  return engines;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "hitloom-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so the string must be writable, and it holds the real
  // path only after the call.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TestDatabase::TestDatabase(const std::string& engine) : engine_(engine) {
  name_ = uniqueName();
  if (engine == "sqlite3") {
    // Only a path is chosen here; no file is created yet.
    file_ = (std::filesystem::temp_directory_path() / (name_ + ".db")).string();
    url_ = "sqlite3://" + file_;
  } else if (engine == "postgres") {
    adminUrl_ = env("HITLOOM_TEST_POSTGRES_URL");
    execOn(adminUrl_, "CREATE DATABASE " + name_);
    url_ = adminUrl_.substr(0, adminUrl_.rfind('/') + 1) + name_;
  } else if (engine == "mysql") {
    adminUrl_ = env("HITLOOM_TEST_MYSQL_URL");
    execOn(adminUrl_, "CREATE DATABASE " + name_);
    url_ = adminUrl_.substr(0, adminUrl_.rfind('/') + 1) + name_;
  } else {
    throw std::runtime_error("unknown engine " + engine);
  }
}

TestDatabase::~TestDatabase() {
  try {
    if (engine_ == "sqlite3") {
      // SQLite may leave journal, WAL and shared-memory files beside the database. Removing one
      // that does not exist just fails, and the result is ignored.
      for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        std::remove((file_ + suffix).c_str());
    } else {
      // The drop goes through the administrative URL because a server refuses or complicates
      // dropping the database a session is using. FORCE makes PostgreSQL end sessions that are
      // still open instead of refusing.
      execOn(adminUrl_, engine_ == "postgres" ? "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"
                                              : "DROP DATABASE IF EXISTS " + name_);
    }
  } catch (const std::exception&) {
    // A database left behind is only clutter on a test server.
  }
}

std::string TestDatabase::ReplicaUrl() const {
  const std::string replica = env("HITLOOM_TEST_POSTGRES_REPLICA_URL");
  if (engine_ != "postgres" || replica.empty()) return "";
  return replica.substr(0, replica.rfind('/') + 1) + name_;
}

bool TestDatabase::WaitForReplica(std::chrono::milliseconds limit) const {
  const std::string replica = ReplicaUrl();
  if (replica.empty()) return false;
  // The goal is read from the primary once, before the loop, so later writes do not move it.
  const std::string written = Column("SELECT CAST(pg_current_wal_lsn() AS text)").at(0);
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    try {
      auto conn = database::Connection::Open(targetOf(replica));
      if (conn) {
        // The positions are compared as pg_lsn, since text would order them wrongly: "0/9000000"
        // sorts after "0/10000000".
        int replayed = 0;
        (*conn)->sql() << "SELECT CASE WHEN pg_last_wal_replay_lsn() >= CAST(:lsn AS pg_lsn) "
                          "THEN 1 ELSE 0 END",
            soci::use(written), soci::into(replayed);
        if (replayed) return true;
      }
    } catch (const std::exception&) {
      // The database itself is not there until the replica replays its creation.
    }
    // The limit is checked only after a try and this pause, so even a zero limit gets one try.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

void TestDatabase::Exec(const std::string& sql) const { execOn(url_, sql); }

std::vector<std::string> TestDatabase::Column(const std::string& sql) const {
  auto conn = database::Connection::Open(targetOf(url_));
  if (!conn) throw std::runtime_error(conn.error().message());
  std::vector<std::string> out;
  soci::rowset<soci::row> rows = (*conn)->sql().prepare << sql;
  for (const soci::row& row : rows) {
    // Nulls are handled first because soci throws when a null is read into a plain value.
    if (row.get_indicator(0) == soci::i_null) {
      out.push_back("NULL");
      continue;
    }
    // soci's row.get needs the C++ type that matches the column's reported type, hence one case
    // for each kind.
    switch (row.get_properties(0).get_data_type()) {
      case soci::dt_string:
      case soci::dt_blob:
      case soci::dt_xml:
        out.push_back(row.get<std::string>(0));
        break;
      case soci::dt_double:
        out.push_back(fmt::format("{}", row.get<double>(0)));
        break;
      case soci::dt_integer:
        out.push_back(std::to_string(row.get<int>(0)));
        break;
      case soci::dt_long_long:
        out.push_back(std::to_string(row.get<long long>(0)));
        break;
      case soci::dt_unsigned_long_long:
        out.push_back(std::to_string(row.get<unsigned long long>(0)));
        break;
      case soci::dt_date: {
        std::tm tm = row.get<std::tm>(0);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        out.push_back(buf);
        break;
      }
    }
  }
  return out;
}

}  // namespace hitloom::testing
