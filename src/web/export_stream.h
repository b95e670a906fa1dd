#pragma once

// An export's body made as it is sent: the view's rows a page at a time, formatted on a worker
// into pieces of about kExportPieceBytes, each made only once the one before it was written. An
// export then holds a page and a piece beside the build it reads, however large it is and however
// slowly it is read.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "reports/report.h"
#include "table/table.h"
#include "web/export.h"
#include "web/http.h"
#include "web/worker_pool.h"

namespace hitloom::web {

inline constexpr size_t kExportPieceBytes = size_t(64) << 10;

// A number of exports that may run at once: each holds its slot until its stream is gone (sent
// whole, cut, or its reader gone). Thread-safe.
class ExportSlots {
 public:
  explicit ExportSlots(size_t most) : most_(most) {}
  // A slot, held for as long as the result lives; null when every slot is taken.
  std::shared_ptr<void> Take();

 private:
  const size_t most_;
  std::shared_ptr<std::atomic<size_t>> used_ = std::make_shared<std::atomic<size_t>>(0);
};

// Runs the streams' work on a pool while it is open; once closed (the site stops), work is
// dropped, so no stream outlives the pool in use. Thread-safe.
class StreamRunner {
 public:
  explicit StreamRunner(WorkerPool& pool) : pool_(&pool) {}
  void Post(std::function<void()> task);
  void Close();

 private:
  std::mutex mutex_;
  WorkerPool* pool_;
};

// What an export stream reads: the rows (which read the report, which reads the build's
// aggregator: each kept alive here), their first page, read already so that a failure still had
// its own answer, and the writer of the format.
struct ExportParts {
  std::shared_ptr<const void> build;
  std::unique_ptr<reports::Report> report;
  std::unique_ptr<reports::TableRows> rows;
  table::SerializedTable first;
  ExportWriter writer;
  std::shared_ptr<void> slot;  // released with the stream
};

// The rows per page an export reads; the first page is read with as many.
inline constexpr size_t kExportRowsPerPage = 250;

std::shared_ptr<BodyStream> MakeExportStream(ExportParts parts,
                                             std::shared_ptr<StreamRunner> runner);

}  // namespace hitloom::web
