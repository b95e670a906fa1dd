#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace hitloom {

// Memory for many small objects that are freed together: allocating is a pointer bump in the
// current block, and nothing is freed one by one. Blocks never move, so what was allocated stays
// where it is until Reset or the arena's end, even when the arena itself is moved (to another
// thread, say). An allocation larger than a quarter of a block gets a block of its own, so it
// wastes no more than a quarter of a block. Not thread-safe.
class Arena {
 public:
  // `blockSize` is the size of the shared blocks; a few pages at least, for the bump to pay.
  explicit Arena(size_t blockSize = 4096) : blockSize_(blockSize) {}
  // A moved-from arena is empty, with its block size, and can be used again.
  Arena(Arena&& other) noexcept : blockSize_(other.blockSize_) { swap(other); }
  Arena& operator=(Arena&& other) noexcept {
    Arena gone(std::move(other));
    swap(gone);
    return *this;
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Room for `bytes` (> 0) bytes, without any alignment.
  char* Allocate(size_t bytes) {
    if (bytes <= remaining_) {
      char* at = next_;
      next_ += bytes;
      remaining_ -= bytes;
      return at;
    }
    return allocateFallback(bytes);
  }

  // Room for `bytes` (> 0) bytes, aligned for any object (alignof(std::max_align_t)).
  char* AllocateAligned(size_t bytes) {
    const size_t slop = -reinterpret_cast<uintptr_t>(next_) & (kAlign - 1);
    if (bytes + slop <= remaining_) {
      char* at = next_ + slop;
      next_ += bytes + slop;
      remaining_ -= bytes + slop;
      return at;
    }
    return allocateFallback(bytes);  // a fresh block starts aligned
  }

  // A copy of `text` in the arena; "" is an empty view that points nowhere.
  std::string_view Copy(std::string_view text) {
    if (text.empty()) return {};
    char* at = Allocate(text.size());
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
  }

  // Forgets every allocation (pointers into the arena dangle from here on). The shared blocks are
  // kept and filled again from the first, so an arena refilled to the same size allocates
  // nothing; the blocks of large allocations are freed.
  void Reset() {
    large_.clear();
    largeBytes_ = 0;
    nextBlock_ = 0;
    next_ = nullptr;
    remaining_ = 0;
  }

  // The bytes held: the blocks and the lists of them.
  size_t MemoryUsage() const {
    return blocks_.size() * blockSize_ + largeBytes_ +
           (blocks_.capacity() + large_.capacity()) * sizeof(void*);
  }

 private:
  // What operator new guarantees, and so where every block starts.
  static constexpr size_t kAlign = alignof(std::max_align_t);
  static_assert(kAlign <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  char* allocateFallback(size_t bytes);
  void swap(Arena& other) noexcept {
    std::swap(blockSize_, other.blockSize_);
    std::swap(blocks_, other.blocks_);
    std::swap(nextBlock_, other.nextBlock_);
    std::swap(next_, other.next_);
    std::swap(remaining_, other.remaining_);
    std::swap(large_, other.large_);
    std::swap(largeBytes_, other.largeBytes_);
  }

  size_t blockSize_ = 4096;
  std::vector<std::unique_ptr<char[]>> blocks_;  // shared blocks, kept by Reset
  size_t nextBlock_ = 0;                         // the block that the current one is followed by
  char* next_ = nullptr;                         // the free room of the current block
  size_t remaining_ = 0;
  std::vector<std::unique_ptr<char[]>> large_;  // one allocation each
  size_t largeBytes_ = 0;
};

}  // namespace hitloom
