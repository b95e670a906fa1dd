#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace hitloom::aggregator {

// An array that grows in fixed blocks of 2^BlockBits elements. Appending never moves what is
// stored, so a growing build touches its memory once, where a doubling vector copies everything
// and touches about twice the final size in fresh pages. Indexes and references stay valid until
// the array is dropped. Not thread-safe.
template <typename T, size_t BlockBits = 14>
class Chunked {
 public:
  size_t size() const { return size_; }

  T& operator[](size_t i) { return blocks_[i >> BlockBits][i & kMask]; }
  const T& operator[](size_t i) const { return blocks_[i >> BlockBits][i & kMask]; }

  T& push_back(const T& value) {
    if ((size_ & kMask) == 0) blocks_.push_back(std::make_unique_for_overwrite<T[]>(kBlock));
    T& slot = blocks_.back()[size_ & kMask];
    slot = value;
    ++size_;
    return slot;
  }

 private:
  static constexpr size_t kBlock = size_t(1) << BlockBits;
  static constexpr size_t kMask = kBlock - 1;

  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};

}  // namespace hitloom::aggregator
