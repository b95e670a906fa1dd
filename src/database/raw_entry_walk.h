#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/connection.h"
#include "database/database.h"
#include "database/page_requests.h"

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

namespace hitloom::database {

// The walk that session building reads: the raw entries of a property in a time range with status
// 200 and method "GET", in (time, id) order, as ids and the two texts sessions need, with the
// user agents, visitors and pages they name read once per walk (each batch brings only those not
// met before). SQLite reads the range with one statement, a consistent snapshot, straight through
// the C interface; the servers read it in keyset pages of the block size.
class PageRequestWalk {
 public:
  PageRequestWalk(Connection& conn, int64_t property, std::string from, std::string to,
                  int64_t blockSize);

  Result<void> Run(const PageRequestsCallback& cb);

 private:
  Result<void> runSqlite(const PageRequestsCallback& cb);
  Result<void> runServer(const PageRequestsCallback& cb);
  // Reads the records the batch names that no batch before it brought, then hands it over.
  Result<void> deliver(PageRequestBatch& batch, const PageRequestsCallback& cb);
  void loadUserAgents(PageRequestBatch& batch, const std::vector<long long>& ids);
  void loadVisitors(PageRequestBatch& batch, const std::vector<long long>& ids);
  void loadPages(PageRequestBatch& batch, const std::vector<long long>& ids);
  // A condition "<column> is one of the ids in :ids" and the text that binds :ids.
  std::string idListCondition(std::string_view column) const;
  std::string idListParam(const long long* ids, size_t count) const;

  Connection& conn_;
  Dialect dialect_;
  long long property_;
  std::string from_, to_;
  size_t blockSize_;
  std::unordered_set<long long> seenVisitors_, seenPages_, seenUserAgents_;
};

}  // namespace hitloom::database
