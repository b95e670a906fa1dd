#include "aggregator/flat_map.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace hitloom::aggregator {
namespace {

// Both halves vary, like the pairs of text ids that report rows are keyed by.
uint64_t keyOf(uint64_t i) { return i * 0x100000001ull; }

// The map grows from 16 slots in a small block to mappings of several MiB; every key keeps its
// value on the way, a key never added is absent, and adding a key again finds its first value.
TEST(FlatMap, KeepsEveryKeyAsItGrowsIntoLargeBlocks) {
  constexpr uint64_t kCount = 300'000;  // 1M slots at the end: 16 MiB
  FlatMap map;
  bool inserted = false;
  for (uint64_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(map.FindOrAdd(keyOf(i), uint32_t(i), inserted), uint32_t(i));
    ASSERT_TRUE(inserted) << i;
  }
  EXPECT_EQ(map.Size(), kCount);
  size_t wrong = 0;
  for (uint64_t i = 0; i < kCount; ++i) {
    const uint32_t* found = map.Find(keyOf(i));
    wrong += !found || *found != i;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(map.Find(keyOf(kCount)), nullptr);
  EXPECT_EQ(map.FindOrAdd(keyOf(7), 1, inserted), 7u);
  EXPECT_FALSE(inserted);
}

}  // namespace
}  // namespace hitloom::aggregator
