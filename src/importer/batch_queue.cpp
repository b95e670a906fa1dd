/*
 * One mutex guards the deque and both flags. Producer and consumer share one condition variable,
 * so every change wakes all waiters and each rechecks its own condition.
 */
#include "importer/batch_queue.h"

namespace hitloom::importer {

bool BatchQueue::Push(Batch&& batch) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return aborted_ || batches_.size() < capacity_; });
  if (aborted_) return false;
  batches_.push_back(std::move(batch));
  changed_.notify_all();
  return true;
}

std::optional<Batch> BatchQueue::Pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return aborted_ || closed_ || !batches_.empty(); });
  // After Close, batches still queued keep coming out; nullopt follows only when none is left.
  if (aborted_ || batches_.empty()) return std::nullopt;
  Batch batch = std::move(batches_.front());
  batches_.pop_front();
  changed_.notify_all();
  return batch;
}

void BatchQueue::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void BatchQueue::Abort() {
  std::lock_guard lock(mutex_);
  aborted_ = true;
  batches_.clear();
  changed_.notify_all();
}

}  // namespace hitloom::importer
