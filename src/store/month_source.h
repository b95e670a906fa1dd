#pragma once

#include <cstdint>
#include <memory>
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
// closed once its rows are read, so a long range never holds all of its files mapped), with
// the records they name read from the database: user agents and pages as the database's walk
// reads them, visitors (whose resource views, first-seen time and place change with later
// imports) once per month, as runs of ids where the month's visitors lie close together.
class MonthSource final : public database::PageRequestSource {
 public:
  MonthSource(std::vector<MonthFile> months, TimePoint from, TimePoint to,
              database::PageRequestSource& records);
  ~MonthSource() override;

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

  // Moves to the month of `month_` and reads the visitors it names that no month before did.
  void enterMonth();
  void loadVisitors(std::span<const long long> ids, loadedVisitors& into);

  std::vector<MonthFile> months_;
  TimePoint from_, to_;
  database::PageRequestSource& records_;
  size_t month_ = 0;  // the month Next reads
  size_t row_ = 0;    // its next row
  bool entered_ = false;
  std::unique_ptr<idSet> seen_;  // visitors read for an earlier month
  // The visitors read for the months the current batch reaches; dropped as the walk moves on.
  std::vector<std::unique_ptr<loadedVisitors>> loaded_;
};

}  // namespace hitloom::store
