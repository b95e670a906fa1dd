#include "importer/batch_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace hitloom::importer {
namespace {

Batch batchOf(int entries) {
  Batch batch;
  batch.entries.resize(size_t(entries));
  return batch;
}

TEST(BatchQueue, HandsOutEveryBatchInOrderThenEndsWhenClosed) {
  BatchQueue queue(2);
  auto producer = std::async(std::launch::async, [&queue] {
    for (int i = 1; i <= 5; ++i)
      if (!queue.Push(batchOf(i))) return false;
    queue.Close();
    return true;
  });
  for (int i = 1; i <= 5; ++i) {
    std::optional<Batch> batch = queue.Pop();
    ASSERT_TRUE(batch) << i;
    EXPECT_EQ(batch->entries.size(), size_t(i));
  }
  EXPECT_FALSE(queue.Pop());
  EXPECT_TRUE(producer.get());
}

// A consumer that failed must release a producer waiting on a full queue, and a producer that
// failed a consumer waiting on an empty one.
TEST(BatchQueue, AbortReleasesTheOtherSide) {
  BatchQueue full(1);
  ASSERT_TRUE(full.Push(batchOf(1)));
  auto blocked = std::async(std::launch::async, [&full] { return full.Push(batchOf(2)); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  full.Abort();
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(full.Pop());  // queued batches are dropped
  EXPECT_FALSE(full.Push(batchOf(3)));

  BatchQueue empty(1);
  auto waiting = std::async(std::launch::async, [&empty] { return empty.Pop().has_value(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  empty.Abort();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

}  // namespace
}  // namespace hitloom::importer
