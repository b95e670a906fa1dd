#include "aggregator/build.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "database/database.h"

namespace hitloom::aggregator {
namespace {

// Batches between the walk and the builder. Two in flight keep both threads busy while bounding
// memory to a few batches. Batches the builder is done with go back to the walk, which refills
// them in the room they already have: fresh memory costs page faults, and a batch is read again
// and again.
class batchQueue {
 public:
  static constexpr size_t kCapacity = 2;

  // Queues `batch` and leaves a used one in its place, when there is one. False when the
  // consumer has gone.
  bool Push(database::PageRequestBatch& batch) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return queue_.size() < kCapacity || abandoned_; });
    if (abandoned_) return false;
    queue_.push_back(std::move(batch));
    if (!used_.empty()) {
      batch = std::move(used_.back());
      used_.pop_back();
    }
    changed_.notify_all();
    return true;
  }
  // Takes back a batch the consumer is done with.
  void GiveBack(database::PageRequestBatch&& batch) {
    std::lock_guard lock(mu_);
    if (used_.size() < kCapacity) used_.push_back(std::move(batch));
  }
  // The next batch, or nullopt once the producer has finished and all were taken.
  std::optional<database::PageRequestBatch> Pop() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !queue_.empty() || finished_; });
    if (queue_.empty()) return std::nullopt;
    database::PageRequestBatch batch = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return batch;
  }
  void Finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    changed_.notify_all();
  }
  void Abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    queue_.clear();
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<database::PageRequestBatch> queue_;
  std::vector<database::PageRequestBatch> used_;
  bool finished_ = false;
  bool abandoned_ = false;
};

}  // namespace

void AddBatch(Aggregator& agg, const database::PageRequestBatch& batch,
              const std::function<void(const Error&)>& onRefused) {
  for (const auto& agent : batch.UserAgents) agg.AddUserAgent(agent);
  for (const auto& visitor : batch.Visitors) agg.AddVisitor(visitor);
  for (const auto& page : batch.Pages) agg.AddPage(page);
  agg.AddRequests(batch.Requests, onRefused);
}

Result<std::unique_ptr<Aggregator>> Build(database::Database& db, int64_t property, TimePoint from,
                                          TimePoint to, Zone zone, const BuildOptions& options) {
  auto agg = std::make_unique<Aggregator>(from, to, zone);
  batchQueue queue;
  Result<void> walked;
  std::thread walker([&] {
    try {
      walked = db.GetPageRequests(property, from, to, options.blockSize,
                                  [&](database::PageRequestBatch&& batch) -> Result<void> {
                                    if (options.checkpoint) {
                                      if (auto go = options.checkpoint(); !go) return go;
                                    }
                                    if (!queue.Push(batch)) {
                                      return Fail(std::string("session building stopped"));
                                    }
                                    return {};
                                  });
    } catch (const std::exception& e) {
      walked = Fail(std::string(e.what()));
    }
    queue.Finish();
  });
  try {
    while (auto batch = queue.Pop()) {
      AddBatch(*agg, *batch, options.onRefused);
      queue.GiveBack(std::move(*batch));
    }
  } catch (...) {
    queue.Abandon();
    walker.join();
    throw;
  }
  walker.join();
  if (!walked) return Fail(walked.error());
  agg->PostProcess();
  return agg;
}

}  // namespace hitloom::aggregator
