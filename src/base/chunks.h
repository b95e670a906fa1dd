#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace hitloom {

// Splits `items` into consecutive pieces of `size` (the last holds the remainder), in order.
// The pieces view `items`, which must outlive them.
template <typename T>
std::vector<std::span<const T>> chunksOf(std::span<const T> items, size_t size) {
  std::vector<std::span<const T>> chunks;
  for (size_t start = 0; start < items.size(); start += size) {
    chunks.push_back(items.subspan(start, std::min(size, items.size() - start)));
  }
  return chunks;
}

}  // namespace hitloom
