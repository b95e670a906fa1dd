#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace hitloom {
namespace {

// Move-only, like the batches the queue carries.
using Item = std::unique_ptr<int>;

Item itemOf(int value) { return std::make_unique<int>(value); }

TEST(BoundedQueue, HandsOutEveryItemInOrderThenEndsWhenClosed) {
  BoundedQueue<Item> queue(2);
  auto producer = std::async(std::launch::async, [&queue] {
    for (int i = 1; i <= 5; ++i)
      if (!queue.Push(itemOf(i))) return false;
    queue.Close();
    return true;
  });
  for (int i = 1; i <= 5; ++i) {
    std::optional<Item> item = queue.Pop();
    ASSERT_TRUE(item) << i;
    EXPECT_EQ(**item, i);
  }
  EXPECT_FALSE(queue.Pop());
  EXPECT_TRUE(producer.get());
}

// Closing leaves what is queued to be handed out, and releases a consumer waiting on an empty
// queue.
TEST(BoundedQueue, ClosedQueueHandsOutWhatItHoldsThenNothing) {
  BoundedQueue<Item> queue(3);
  ASSERT_TRUE(queue.Push(itemOf(1)));
  ASSERT_TRUE(queue.Push(itemOf(2)));
  queue.Close();
  EXPECT_EQ(**queue.Pop(), 1);
  EXPECT_EQ(**queue.Pop(), 2);
  EXPECT_FALSE(queue.Pop());

  BoundedQueue<Item> empty(1);
  auto waiting = std::async(std::launch::async, [&empty] { return empty.Pop().has_value(); });
  empty.Close();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

// A consumer that failed must release a producer waiting on a full queue, and a producer that
// failed a consumer waiting on an empty one.
TEST(BoundedQueue, AbortReleasesTheOtherSide) {
  BoundedQueue<Item> full(1);
  ASSERT_TRUE(full.Push(itemOf(1)));
  auto blocked = std::async(std::launch::async, [&full] { return full.Push(itemOf(2)); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  full.Abort();
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(full.Pop());  // queued items are dropped
  Item refused = itemOf(3);
  EXPECT_FALSE(full.Push(std::move(refused)));
  ASSERT_TRUE(refused);  // and a refused one stays with its caller
  EXPECT_EQ(*refused, 3);

  BoundedQueue<Item> empty(1);
  auto waiting = std::async(std::launch::async, [&empty] { return empty.Pop().has_value(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  empty.Abort();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

}  // namespace
}  // namespace hitloom
