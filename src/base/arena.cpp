#include "base/arena.h"

namespace hitloom {

char* Arena::allocateFallback(size_t bytes) {
  if (bytes > blockSize_ / 4) {
    // The rest of the current block stays in use for the small allocations to come.
    large_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    largeBytes_ += bytes;
    return large_.back().get();
  }
  // The rest of the current block is wasted: at most a quarter of it.
  if (nextBlock_ == blocks_.size())
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(blockSize_));
  next_ = blocks_[nextBlock_++].get();
  remaining_ = blockSize_;
  char* at = next_;
  next_ += bytes;
  remaining_ -= bytes;
  return at;
}

}  // namespace hitloom
