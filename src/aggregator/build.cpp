#include "aggregator/build.h"

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"

namespace hitloom::aggregator {
namespace {

// Batches between the walk and the builder, a few MiB at most. The walk stalls now and then (a
// store's month reads its visitors before its first batch), and with two in flight the builder
// waited for it: eight took a year's build from 5.8 s to 5.5 s.
constexpr size_t kQueuedBatches = 8;

// Batches the builder is done with go back to the walk, which refills them in the room they
// already have: fresh memory costs page faults, and a batch is read again and again.
class usedBatches {
 public:
  void GiveBack(database::PageRequestBatch&& batch) {
    std::lock_guard lock(mu_);
    if (used_.size() < kQueuedBatches) used_.push_back(std::move(batch));
  }
  // Puts a used batch in the place of `batch`, when there is one.
  void TakeInto(database::PageRequestBatch& batch) {
    std::lock_guard lock(mu_);
    if (used_.empty()) return;
    batch = std::move(used_.back());
    used_.pop_back();
  }

 private:
  std::mutex mu_;
  std::vector<database::PageRequestBatch> used_;
};

}  // namespace

void AddBatch(Aggregator& agg, const database::PageRequestBatch& batch,
              const std::function<void(const Error&)>& onRefused) {
  for (const auto& agent : batch.UserAgents) agg.AddUserAgent(agent);
  for (const auto& visitor : batch.Visitors) agg.AddVisitor(visitor);
  for (const auto& page : batch.Pages) agg.AddPage(page);
  agg.AddRequests(batch.Requests, onRefused);
}

Result<std::unique_ptr<Aggregator>> Build(database::RequestReader& reader, int64_t property,
                                          TimePoint from, TimePoint to, Zone zone,
                                          const BuildOptions& options) {
  auto agg = std::make_unique<Aggregator>(from, to, zone);
  BoundedQueue<database::PageRequestBatch> queue(kQueuedBatches);
  usedBatches used;
  Result<void> walked;
  std::thread walker([&] {
    try {
      auto onBatch = [&](database::PageRequestBatch&& batch) -> Result<void> {
        if (options.checkpoint) {
          if (auto go = options.checkpoint(); !go) return go;
        }
        if (!queue.Push(std::move(batch))) return Fail(std::string("session building stopped"));
        used.TakeInto(batch);
        return {};
      };
      walked = reader.ReadRequests(property, from, to, options.blockSize, onBatch);
    } catch (...) {
      walked = Fail(CurrentExceptionError());
    }
    queue.Close();
  });
  try {
    while (auto batch = queue.Pop()) {
      AddBatch(*agg, *batch, options.onRefused);
      used.GiveBack(std::move(*batch));
    }
  } catch (...) {
    queue.Abort();
    walker.join();
    throw;
  }
  walker.join();
  if (!walked) return Fail(walked.error());
  agg->PostProcess(options.requireResources);
  return agg;
}

}  // namespace hitloom::aggregator
