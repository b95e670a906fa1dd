#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "importer/batch.h"

namespace hitloom::importer {

// Hands batches from the reading thread to the database thread. At most `capacity` batches
// wait, so a reader faster than the database waits instead of filling memory. Either side may
// end the exchange: the reader with Close when the input is done, either side with Abort when it
// failed, so that the other never waits for ever. Safe for one producer and one consumer.
class BatchQueue {
 public:
  explicit BatchQueue(size_t capacity) : capacity_(capacity) {}
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Queues `batch`, waiting while the queue is full. Returns false, dropping the batch, when the
  // exchange was aborted (before or during the wait).
  bool Push(Batch&& batch);

  // The oldest batch, waiting while none is queued; nullopt once the queue is closed and empty,
  // or aborted (queued batches are then dropped).
  std::optional<Batch> Pop();

  // No more batches will come; those queued are still handed out.
  void Close();

  // Ends the exchange at once: waiting calls return, Push refuses and Pop yields nothing.
  void Abort();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> batches_;
  size_t capacity_;
  bool closed_ = false;
  bool aborted_ = false;
};

}  // namespace hitloom::importer
