#include "base/growing_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>

namespace hitloom {
namespace {

// 12 bytes, so that 2 MiB is no whole number of elements.
struct Triple {
  uint32_t a, b, c;
};

bool holdsSequence(const GrowingArray<Triple>& items, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Triple& item = items[i];
    if (item.a != i || item.b != ~uint32_t(i) || item.c != uint32_t(i * 7)) return false;
  }
  return true;
}

// Blocks of 2 MiB and more are mappings of their own; the contents must survive every move
// between small blocks and mappings, and between mappings of different sizes.
TEST(GrowingArray, KeepsItsElementsAcrossEveryKindOfBlock) {
  constexpr size_t kCount = 3'000'000;  // about 34 MiB: several mapped sizes on the way
  GrowingArray<Triple> items;
  for (size_t i = 0; i < kCount; ++i) {
    items.push_back(Triple{uint32_t(i), ~uint32_t(i), uint32_t(i * 7)});
  }
  ASSERT_EQ(items.size(), kCount);
  EXPECT_GE(items.capacity(), kCount);
  EXPECT_TRUE(holdsSequence(items, kCount));

  GrowingArray<Triple> moved = std::move(items);
  EXPECT_TRUE(items.empty());
  items.resize_for_overwrite(1000);  // from nothing to a small block
  ASSERT_EQ(moved.size(), kCount);
  EXPECT_TRUE(holdsSequence(moved, kCount));

  moved.resize_for_overwrite(kCount / 2);  // a smaller mapping
  EXPECT_TRUE(holdsSequence(moved, kCount / 2));
  moved.resize_for_overwrite(100);  // back to a small block
  EXPECT_EQ(moved.size(), 100u);
  EXPECT_TRUE(holdsSequence(moved, 100));
  moved.push_back(Triple{100, ~uint32_t(100), 700});
  EXPECT_TRUE(holdsSequence(moved, 101));
}

// Truncating gives the pages past the new size back (the process's resident memory falls) and
// keeps the elements below it; the array grows again over the pages it gave back.
TEST(GrowingArray, TruncatingKeepsWhatIsLeftAndGivesTheRestBack) {
  auto residentKiB = [] {
    long pages = 0, resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0L;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
    return resident * 4;
  };
  constexpr size_t kCount = 8'000'000;  // about 92 MiB
  GrowingArray<Triple> items;
  for (size_t i = 0; i < kCount; ++i)
    items.push_back(Triple{uint32_t(i), ~uint32_t(i), uint32_t(i * 7)});
  const long full = residentKiB();
  items.truncate(kCount / 4);
  EXPECT_EQ(items.size(), kCount / 4);
  EXPECT_TRUE(holdsSequence(items, kCount / 4));
  EXPECT_LT(residentKiB(), full - 60 * 1024) << "about 69 MiB were given back";
  for (size_t i = kCount / 4; i < kCount; ++i)
    items.push_back(Triple{uint32_t(i), ~uint32_t(i), uint32_t(i * 7)});
  EXPECT_TRUE(holdsSequence(items, kCount));
}

// A row of 64 bytes must lie in one cache line: every block below 2 MiB, from the first to the
// last before the mappings, starts on a line.
TEST(GrowingArray, SmallBlocksStartOnACacheLine) {
  struct Row {
    uint64_t words[8];
  };
  GrowingArray<Row> rows;
  std::set<size_t> misaligned;
  size_t capacity = 0;
  for (uint64_t i = 0; i < 30'000; ++i) {  // up to 1.9 MiB
    rows.push_back(Row{{i}});
    if (rows.capacity() == capacity) continue;
    capacity = rows.capacity();
    if (reinterpret_cast<uintptr_t>(rows.data()) % 64 != 0) misaligned.insert(capacity);
  }
  EXPECT_TRUE(misaligned.empty()) << "first misaligned capacity " << *misaligned.begin();
  EXPECT_EQ(rows[29'999].words[0], 29'999u);
}

}  // namespace
}  // namespace hitloom
