#include "web/export_stream.h"

#include <spdlog/spdlog.h>

#include <new>
#include <optional>
#include <string>
#include <utility>

namespace hitloom::web {
namespace {

class exportStream final : public BodyStream, public std::enable_shared_from_this<exportStream> {
 public:
  exportStream(ExportParts parts, std::shared_ptr<StreamRunner> runner)
      : parts_(std::move(parts)), runner_(std::move(runner)) {}
  ~exportStream() override {
    // The rows read the report: they go first.
    parts_.rows.reset();
    parts_.report.reset();
  }

  void Next(Deliver deliver) override {
    runner_->Post([self = shared_from_this(), deliver = std::move(deliver)] {
      std::optional<std::string> piece;
      try {
        piece = self->piece();
      } catch (const std::bad_alloc&) {
        spdlog::warn("an export ran out of memory and was cut");
      } catch (const std::exception& e) {
        // Escaping, it would end the worker's thread and the process with it.
        spdlog::error("an export failed and was cut: {}", e.what());
      }
      deliver(std::move(piece));
    });
  }

 private:
  // The next piece: whole pages until it holds kExportPieceBytes, the file's tail after the
  // last; empty once that was handed out; nullopt when a page could not be made.
  std::optional<std::string> piece() {
    std::string out;
    if (finished_) return out;
    if (!started_) {
      started_ = true;
      parts_.writer.Head(parts_.first, out);
      parts_.writer.Rows(parts_.first, out);
      more_ = parts_.first.Rows.size() == kExportRowsPerPage;
      parts_.first = {};
    }
    while (more_ && out.size() < kExportPieceBytes) {
      auto page = parts_.rows->Next(kExportRowsPerPage);
      if (!page) {
        spdlog::critical("an export was cut: {}", page.error().message());
        return std::nullopt;
      }
      parts_.writer.Rows(*page, out);
      more_ = page->Rows.size() == kExportRowsPerPage;
    }
    if (!more_) {
      parts_.writer.Tail(out);
      finished_ = true;
    }
    return out;
  }

  ExportParts parts_;
  std::shared_ptr<StreamRunner> runner_;
  bool started_ = false;
  bool more_ = false;  // rows may follow the last page read
  bool finished_ = false;
};

}  // namespace

std::shared_ptr<void> ExportSlots::Take() {
  size_t used = used_->load();
  do {
    if (used >= most_) return nullptr;
  } while (!used_->compare_exchange_weak(used, used + 1));
  // Not null, so that the caller can test it; the count is given back with the last copy.
  return std::shared_ptr<void>(used_.get(), [used = used_](void*) { --*used; });
}

void StreamRunner::Post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (pool_ != nullptr) pool_->Post(std::move(task));
}

void StreamRunner::Close() {
  std::lock_guard lock(mutex_);
  pool_ = nullptr;
}

std::shared_ptr<BodyStream> MakeExportStream(ExportParts parts,
                                             std::shared_ptr<StreamRunner> runner) {
  return std::make_shared<exportStream>(std::move(parts), std::move(runner));
}

}  // namespace hitloom::web
