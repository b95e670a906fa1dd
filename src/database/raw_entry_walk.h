#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "database/connection.h"
#include "database/database.h"

namespace hitloom::database {

// One walk over the raw entries of a property in a time range, in batches ordered by (time, id).
// Each batch is read with one statement, continuing after the last row of the batch before
// (keyset paging, so rows stored meanwhile are neither skipped nor repeated); the user agents,
// visitors and pages it names are then read with one statement per kind. Related records are
// kept for the whole walk, so every entry of a visitor shares one record.
class RawEntryWalk {
 public:
  RawEntryWalk(Connection& conn, int64_t property, std::string from, std::string to,
               int64_t blockSize);

  Result<void> Run(const RawEntriesCallback& cb);

 private:
  // Reads the next batch into the column vectors; returns the number of rows.
  size_t fetchBatch(bool first);
  size_t fetchBatchSqlite(bool first, const std::string& sql);
  // SQL selecting the `column` of the entries between the batch's first and last time.
  std::string window(std::string_view column) const;
  void loadUserAgents();
  void loadVisitors();
  void loadPages();
  void assemble(size_t rows);

  Connection& conn_;
  Dialect dialect_;
  long long property_, limit_;
  std::string from_, to_;
  size_t blockSize_;

  // The batch, column by column, and where the next batch starts.
  std::vector<long long> ids_, visitors_, statuses_, pages_;
  std::vector<std::string> times_, methods_, queries_, referrers_;
  std::vector<soci::indicator> timeInd_, queryInd_, refInd_;
  std::string lastTime_, windowFrom_, windowTo_;
  long long lastId_ = 0;

  std::unordered_map<long long, std::shared_ptr<const UserAgent>> userAgents_;
  std::unordered_map<long long, std::shared_ptr<const Visitor>> visitorRecords_;
  std::unordered_map<long long, std::shared_ptr<const Page>> pageRecords_;
  std::vector<RawLogEntry> batch_;
};

}  // namespace hitloom::database
