#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/flat_map.h"
#include "base/time.h"
#include "database/page_requests.h"
#include "store/month_file.h"

namespace hitloom::store {

// The page requests of a range read from its month files (consecutive months, in order; each is
// read whole when the walk comes to it, or when the reading ahead does, and freed once its rows
// are read, so a long range holds at most two months in memory), with
// the records they name read from the database: user agents and pages as the database's walk
// reads them, visitors (whose resource views, first-seen time and place change with later
// imports) once per month, as runs of ids where the month's visitors lie close together.
//
// Reading a month's visitors takes a tenth of the walk (a year of a busy site: 0.8 s of 4.3), so
// with `ahead` the visitors of the next month are read while the walk is in the current one, on
// a thread and a reading session of their own (from the first month on, when the range has more
// than one); when that session fails, the walk reads them on `records` as it would without it.
class MonthSource final : public database::PageRequestSource {
 public:
  // Calls its argument with a reading session of the database (Database::ReadRecords);
  // returns the session's error.
  using ReadingSession =
      std::function<Result<void>(const std::function<Result<void>(database::RecordSource&)>&)>;

  MonthSource(std::vector<MonthFileHandle> months, TimePoint from, TimePoint to,
              database::RecordSource& records, ReadingSession ahead = {});
  ~MonthSource() override;

  // Why a month could not be read (MonthFileHandle::Read), once one could not: the walk then
  // ended early and delivered less than the range holds.
  const std::optional<Error>& Failure() const { return failure_; }
  // The path of the month that could not be read.
  const std::string& FailedPath() const { return failedPath_; }
  // Whether Next delivered any request before it ended.
  bool Delivered() const { return delivered_; }

  size_t Next(size_t max, database::PageRequestBatch& batch, database::RequestIds& ids) override;
  void Read(database::RecordKind kind, std::span<const long long> ids,
            const database::RecordCallback& onRow) override;
  void ReadRun(database::RecordKind kind, long long first, long long last,
               const database::RecordCallback& onRow) override;

 private:
  struct keptVisitor;
  class keptRow;
  struct loadedVisitors;
  class idSet;
  class aheadReader;

  // Moves to the month of `month_`, with the visitors it names that no month before did, and
  // starts reading those of the next month ahead.
  void enterMonth();
  // The visitors of month `month` that no month before it named, ascending.
  std::vector<long long> newVisitors(size_t month);
  // Month `month`'s file, read when first asked for; null once a month could not be read.
  const MonthFile* file(size_t month);
  static void loadVisitors(database::RecordSource& records, std::span<const long long> ids,
                           loadedVisitors& into);

  std::vector<MonthFileHandle> months_;
  std::vector<std::optional<MonthFile>> files_;  // read and not yet freed
  std::optional<Error> failure_;
  std::string failedPath_;
  bool delivered_ = false;
  TimePoint from_, to_;
  database::RecordSource& records_;
  size_t month_ = 0;  // the month Next reads
  size_t row_ = 0;    // its next row
  bool entered_ = false;
  std::unique_ptr<idSet> seen_;  // visitors read for an earlier month
  // The visitors read for the months the current batch reaches; dropped as the walk moves on.
  std::vector<std::unique_ptr<loadedVisitors>> loaded_;
  std::unique_ptr<aheadReader> ahead_;  // null without a session for reading ahead
  // The new visitors of the next month, being read ahead; kept for reading them on `records_`
  // should the reading ahead fail.
  std::optional<std::vector<long long>> next_;
  bool startNext_ = false;  // the next month's reading starts with the next batch
};

}  // namespace hitloom::store
