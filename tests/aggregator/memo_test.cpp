#include "aggregator/memo.h"

#include <gtest/gtest.h>

namespace hitloom::aggregator {
namespace {

std::shared_ptr<const void> value(int v) { return std::make_shared<const int>(v); }
int read(const std::shared_ptr<const void>& p) { return *static_cast<const int*>(p.get()); }

TEST(ViewMemo, KeepsValuesWithinItsBudgetDroppingTheLeastRecentlyUsed) {
  ViewMemo memo(2000);
  const size_t empty = memo.MemoryUsage();
  memo.Store("a", value(1), 500);
  memo.Store("b", value(2), 500);
  EXPECT_GT(memo.MemoryUsage(), empty + 1000);
  ASSERT_TRUE(memo.Find("a"));  // now "b" is the least recently used
  memo.Store("c", value(3), 900);
  EXPECT_EQ(read(memo.Find("a")), 1);
  EXPECT_EQ(memo.Find("b"), nullptr);
  EXPECT_EQ(read(memo.Find("c")), 3);
  EXPECT_LE(memo.MemoryUsage(), empty + 2000);

  memo.Store("a", value(4), 100);  // replacing counts the new size only
  EXPECT_EQ(read(memo.Find("a")), 4);
  memo.Store("huge", value(5), 5000);  // larger than the whole budget: not kept, nothing dropped
  EXPECT_EQ(memo.Find("huge"), nullptr);
  EXPECT_TRUE(memo.Find("c"));
  EXPECT_EQ(memo.Size(), 2u);

  memo.Clear();
  EXPECT_EQ(memo.Size(), 0u);
  EXPECT_EQ(memo.Find("a"), nullptr);
  EXPECT_EQ(memo.Find("c"), nullptr);
  EXPECT_EQ(memo.MemoryUsage(), empty);
}

}  // namespace
}  // namespace hitloom::aggregator
