#include "base/flat_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace hitloom {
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

// Keys that differ only in bits a weak hash would drop, and the key 0 that an empty slot holds:
// every one is its own key, whatever slot it probes from, and an absent key stops at a gap.
TEST(FlatMap, TellsCollidingAndEdgeKeysApart) {
  std::vector<uint64_t> keys = {0, 1, UINT64_MAX, uint64_t(1) << 63};
  for (uint64_t i = 1; i <= 64; ++i) keys.push_back(i << 32);     // only the high half varies
  for (uint64_t i = 1; i < 64; ++i) keys.push_back(i << 58 | 1);  // only the top six bits vary
  FlatMap map;
  bool inserted = false;
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(map.Find(keys[i]), nullptr) << keys[i];
    EXPECT_EQ(map.FindOrAdd(keys[i], uint32_t(i), inserted), uint32_t(i));
    EXPECT_TRUE(inserted) << keys[i];
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint32_t* found = map.Find(keys[i]);
    ASSERT_NE(found, nullptr) << keys[i];
    EXPECT_EQ(*found, uint32_t(i)) << keys[i];
    EXPECT_EQ(map.FindOrAdd(keys[i], 999, inserted), uint32_t(i));
    EXPECT_FALSE(inserted);
  }
  EXPECT_EQ(map.Size(), keys.size());
  EXPECT_EQ(map.Find(2), nullptr);

  // Put replaces the value of a key it finds, and adds one it does not.
  map.Put(UINT64_MAX, 7);
  map.Put(2, 8);
  EXPECT_EQ(*map.Find(UINT64_MAX), 7u);
  EXPECT_EQ(*map.Find(2), 8u);
  EXPECT_EQ(*map.Find(0), 0u);
  EXPECT_EQ(map.Size(), keys.size() + 1);
  EXPECT_EQ(map.Find(uint64_t(65) << 32), nullptr);
}

}  // namespace
}  // namespace hitloom
