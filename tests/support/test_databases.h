#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace hitloom::testing {

// The engines tests can run on now: "sqlite3" always, "postgres" and "mysql" when the test script
// started their servers (HITLOOM_TEST_POSTGRES_URL, HITLOOM_TEST_MYSQL_URL).
std::vector<std::string> AvailableEngines();

// A new, empty database on one engine, dropped again when this object goes away. Every instance
// is its own database, so tests may run in parallel.
class TestDatabase {
 public:
  explicit TestDatabase(const std::string& engine);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // The URL hitloom takes (DATABASE_URL) for this database.
  const std::string& url() const { return url_; }
  const std::string& engine() const { return engine_; }
  // For SQLite, the database file; empty otherwise.
  const std::string& file() const { return file_; }

  // This database on the test PostgreSQL's streaming replica (HITLOOM_TEST_POSTGRES_REPLICA_URL),
  // or "" without one.
  std::string ReplicaUrl() const;
  // Waits, at most `limit`, until the replica has replayed everything the primary wrote so far;
  // false when it has not by then.
  bool WaitForReplica(std::chrono::milliseconds limit) const;

  // Runs one SQL statement on the database outside hitloom (to inspect or to break things).
  void Exec(const std::string& sql) const;
  // Runs a query and returns the first column of every row as text ("NULL" for nulls).
  std::vector<std::string> Column(const std::string& sql) const;

 private:
  std::string engine_, url_, file_, name_, adminUrl_;
};

// A fresh temporary folder, removed with everything in it when this object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace hitloom::testing
