#include "base/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace hitloom {
namespace {

bool aligned(const char* p) {
  return reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t) == 0;
}

// Every allocation keeps its bytes while later ones fill blocks, skip to fresh ones and take
// blocks of their own; aligned ones are aligned wherever the bump stood.
TEST(Arena, KeepsEveryAllocationApartAndAligned) {
  Arena arena(1024);
  struct Piece {
    char* at;
    size_t size;
    char fill;
  };
  std::vector<Piece> pieces;
  // Sizes straddle the quarter-block limit (256) and what is left of a block.
  const size_t sizes[] = {1, 3, 256, 257, 1000, 1024, 5000, 7, 255, 600, 2, 1};
  for (int round = 0; round < 20; ++round) {
    for (size_t size : sizes) {
      const bool wantAligned = (round + size) % 2 == 0;
      char* at = wantAligned ? arena.AllocateAligned(size) : arena.Allocate(size);
      EXPECT_TRUE(!wantAligned || aligned(at)) << size;
      const char fill = char('a' + pieces.size() % 26);
      std::memset(at, fill, size);
      pieces.push_back({at, size, fill});
    }
  }
  for (const Piece& p : pieces)
    ASSERT_EQ(std::string(p.at, p.size), std::string(p.size, p.fill)) << p.size;
}

TEST(Arena, CopiesTextsAndCountsItsBlocks) {
  Arena arena(4096);
  EXPECT_EQ(arena.MemoryUsage(), 0u);
  std::string_view empty = arena.Copy("");
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(arena.MemoryUsage(), 0u);  // no block for nothing

  constexpr std::string_view kText("caf\xC3\xA9\0x", 7);  // any byte, NUL included
  std::string text(kText);
  std::string_view copy = arena.Copy(text);
  text.assign(text.size(), '-');
  EXPECT_EQ(copy, kText);
  EXPECT_GE(arena.MemoryUsage(), 4096u);
  EXPECT_LT(arena.MemoryUsage(), 4096u + 64);

  const std::string big(10000, 'b');
  EXPECT_EQ(arena.Copy(big), big);
  EXPECT_GE(arena.MemoryUsage(), 4096u + 10000);
  EXPECT_EQ(copy, kText);  // a big one leaves the current block alone
}

// Reset keeps the shared blocks and refills them from the first, so refilling an arena to the
// size it had allocates no block; big allocations are given back.
TEST(Arena, ResetReusesBlocksAndFreesBigOnes) {
  Arena arena(1024);
  std::vector<char*> first;
  for (int i = 0; i < 10; ++i) first.push_back(arena.Allocate(200));
  arena.Allocate(5000);
  const size_t full = arena.MemoryUsage();

  arena.Reset();
  EXPECT_EQ(arena.MemoryUsage(), full - 5000);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(arena.Allocate(200), first[size_t(i)]) << i;
  EXPECT_EQ(arena.MemoryUsage(), full - 5000);
}

TEST(Arena, MovedArenaKeepsItsBytesAndLeavesAnEmptyOne) {
  Arena from(1 << 16);
  std::string_view kept = from.Copy("kept");
  Arena to(std::move(from));
  EXPECT_EQ(kept, "kept");
  EXPECT_EQ(to.Copy("more"), "more");
  EXPECT_EQ(kept, "kept");
  // The moved-from arena is empty and usable; it never writes into the blocks it gave away.
  EXPECT_EQ(from.MemoryUsage(), 0u);  // NOLINT(bugprone-use-after-move)
  std::memset(from.Allocate(100), 'x', 100);
  EXPECT_EQ(kept, "kept");
  // ... and it keeps its block size, so a batch refilled after its texts moved away does not fall
  // back to small blocks.
  EXPECT_GE(from.MemoryUsage(), size_t(1) << 16);
}

}  // namespace
}  // namespace hitloom
