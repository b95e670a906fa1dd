#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace hitloom {

// An array of trivially copyable elements in one block, for the large arrays of a build. Blocks
// of 2 MiB and more are mappings of their own, aligned to 2 MiB and marked for transparent huge
// pages: a build writes and reads its sessions and page views all over, and with 4 KiB pages each
// fresh page costs a fault and most reads a TLB miss. Measured on a month of 10M lines, building
// sessions took 0.55 s this way against 0.9-1.2 s in blocks from realloc. Growing makes a new
// mapping of its own, also aligned, and moves the pages there (a plain remap may land off the
// boundary and split them), so growing touches no page twice, huge pages or not. Smaller blocks
// start on a cache line, so an element of 64 bytes (a report's row) lies in one line, not across
// two; growing copies them, as realloc's blocks cannot be aligned. Not thread-safe.
template <typename T>
class GrowingArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowingArray() = default;
  GrowingArray(GrowingArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  GrowingArray& operator=(GrowingArray&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  GrowingArray(const GrowingArray&) = delete;
  GrowingArray& operator=(const GrowingArray&) = delete;
  ~GrowingArray() { release(data_, capacity_); }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  std::span<const T> view() const { return {data_, size_}; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  void push_back(const T& value) {
    if (size_ == capacity_) reallocate(capacity_ ? capacity_ * 2 : 64);
    data_[size_++] = value;
  }
  // Makes the size `n`, at most the size, and gives the whole huge pages beyond it back to the
  // system (a mapped block keeps its room): the memory of an array that shrinks as it is read
  // falls with it.
  void truncate(size_t n) {
    size_ = n;
    if (!isMapped(capacity_)) return;
    const uintptr_t start = reinterpret_cast<uintptr_t>(data_);
    const uintptr_t begin = (start + n * sizeof(T) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = start + mappedBytes(capacity_);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
  // Makes the size `n` in a block of about that room; elements beyond the old size are left
  // uninitialised, for the caller to write.
  void resize_for_overwrite(size_t n) {
    reallocate(n);
    size_ = n;
  }

 private:
  static constexpr size_t kHugePage = size_t(2) << 20;
  static constexpr size_t kLine = 64;

  static size_t mappedBytes(size_t capacity) {
    return (capacity * sizeof(T) + kHugePage - 1) & ~(kHugePage - 1);
  }
  static bool isMapped(size_t capacity) { return capacity * sizeof(T) >= kHugePage; }

  // A mapping of `bytes` (a multiple of kHugePage) that starts on a huge-page boundary.
  static T* map(size_t bytes) {
    void* raw = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) munmap(raw, aligned - start);
    if (const size_t tail = start + kHugePage - aligned; tail > 0) {
      munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    }
    // Only advice: without huge pages the block works the same, only slower.
    madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<T*>(aligned);
  }

  // Moves the pages of the mapping `from` to `to` (a mapping of `bytes`, from map()), growing or
  // shrinking it: no byte is copied and no page touched, and as both start on a huge-page
  // boundary, huge pages move whole.
  static T* remap(T* from, size_t fromBytes, T* to, size_t bytes) {
    void* moved = mremap(from, fromBytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, to);
    if (moved == MAP_FAILED) {
      munmap(to, bytes);
      throw std::bad_alloc();
    }
    return static_cast<T*>(moved);
  }

  static void release(T* data, size_t capacity) {
    if (!data) return;
    if (isMapped(capacity)) {
      munmap(data, mappedBytes(capacity));
    } else {
      std::free(data);
    }
  }

  // Copies what fits into `to` (room for `capacity`) and frees the old block.
  void copyInto(T* to, size_t capacity) {
    if (!data_) return;
    std::memcpy(static_cast<void*>(to), data_, std::min(size_, capacity) * sizeof(T));
    release(data_, capacity_);
  }

  void reallocate(size_t capacity) {
    if (capacity == 0) {
      release(data_, capacity_);
      data_ = nullptr;
      capacity_ = 0;
      return;
    }
    T* moved;
    if (isMapped(capacity)) {
      // The whole mapping is room, so the capacity rounds up to it.
      const size_t bytes = mappedBytes(capacity);
      moved = map(bytes);
      if (isMapped(capacity_)) {
        moved = remap(data_, mappedBytes(capacity_), moved, bytes);
      } else {
        copyInto(moved, capacity);
      }
      capacity = bytes / sizeof(T);
    } else {
      const size_t bytes = (capacity * sizeof(T) + kLine - 1) & ~(kLine - 1);
      moved = static_cast<T*>(std::aligned_alloc(kLine, bytes));
      if (!moved) throw std::bad_alloc();
      copyInto(moved, capacity);
    }
    data_ = moved;
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace hitloom
