#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/growing_array.h"

namespace hitloom {

// A map from 64-bit keys to 32-bit values in one open-addressing array (linear probing, at most
// half full). A look-up touches one or two adjacent slots where a node-based map chases pointers;
// session building keys it by stored ids, reports by pairs of text ids. Its slots are a
// GrowingArray, so a map of 2 MiB and more lies in huge pages. Not thread-safe; a reader of a
// finished map may share it.
class FlatMap {
 public:
  FlatMap() : slots_(emptySlots(16)) {}

  // The value of `key`, after storing `value` under it when the key is new (`inserted` says which).
  uint32_t FindOrAdd(uint64_t key, uint32_t value, bool& inserted) {
    return place(key, value, inserted).value;
  }

  // Stores `value` under `key`, replacing the value the key had.
  void Put(uint64_t key, uint32_t value) {
    bool inserted;
    place(key, value, inserted).value = value;
  }

  // The value of `key`, or nullptr.
  const uint32_t* Find(uint64_t key) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = slotOf(key, mask);; i = (i + 1) & mask) {
      const slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }

  size_t Size() const { return size_; }
  size_t MemoryUsage() const { return slots_.capacity() * sizeof(slot); }

 private:
  struct slot {
    uint64_t key = 0;
    uint32_t value = 0;
    bool used = false;
  };

  // The slot of `key`, made with `value` when the key is new.
  slot& place(uint64_t key, uint32_t value, bool& inserted) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = slotOf(key, mask);; i = (i + 1) & mask) {
      slot& s = slots_[i];
      if (!s.used) {
        s = slot{key, value, true};
        ++size_;
        inserted = true;
        return s;
      }
      if (s.key == key) {
        inserted = false;
        return s;
      }
    }
  }

  static size_t slotOf(uint64_t key, size_t mask) {
    uint64_t h = key * 0x9E3779B97F4A7C15ull;
    return size_t(h ^ (h >> 32)) & mask;
  }

  static GrowingArray<slot> emptySlots(size_t count) {
    GrowingArray<slot> slots;
    slots.resize_for_overwrite(count);
    std::memset(static_cast<void*>(slots.data()), 0, count * sizeof(slot));
    return slots;
  }

  void grow() {
    GrowingArray<slot> old = emptySlots(slots_.size() * 2);
    std::swap(old, slots_);
    const size_t mask = slots_.size() - 1;
    for (const slot& s : old) {
      if (!s.used) continue;
      size_t i = slotOf(s.key, mask);
      while (slots_[i].used) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  GrowingArray<slot> slots_;
  size_t size_ = 0;
};

}  // namespace hitloom
