#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace hitloom {

// Hands items from producing threads to consuming ones, first in first out. At most `capacity`
// items wait, so a producer faster than its consumer waits instead of filling memory. Either side
// may end the exchange: the producer with Close when it has no more, either side with Abort when
// it failed, so that the other never waits for ever. Thread-safe.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Queues `item`, waiting while the queue is full. Returns false when the exchange was aborted
  // (before or during the wait); `item` is then left as it was.
  bool Push(T&& item) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return aborted_ || items_.size() < capacity_; });
    if (aborted_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }

  // The oldest item, waiting while none is queued; nullopt once the queue is closed and empty,
  // or aborted (queued items are then dropped).
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return aborted_ || closed_ || !items_.empty(); });
    if (aborted_ || items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    changed_.notify_all();
    return item;
  }

  // No more items will come; those queued are still handed out.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  // Ends the exchange at once: waiting calls return, Push refuses and Pop yields nothing. The
  // queued items are destroyed here.
  void Abort() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      aborted_ = true;
      dropped.swap(items_);
      changed_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<T> items_;
  const size_t capacity_;
  bool closed_ = false;
  bool aborted_ = false;
};

}  // namespace hitloom
