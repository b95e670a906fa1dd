/*
 * Gives each distinct text a dense id, found again through a hash table with linear probing. A
 * slot holds id + 1, so 0 can mean free; views_ and hashes_ are parallel arrays indexed by id.
 * Intern probes, appends on a miss and then grows the slots if needed, so ids never change.
 */
#include "aggregator/texts.h"

#include <cstring>

namespace hitloom::aggregator {
namespace {

constexpr size_t kBlockSize = 64 * 1024;

uint32_t hashOf(std::string_view text) {
  // FNV-1a over 8 bytes at a time: texts are short paths, agents and referrers.
  uint64_t h = 0xcbf29ce484222325ull;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    h = (h ^ word) * 0x100000001b3ull;
    // Multiplying carries only upwards; this folds high bits down to where the slot mask reads
    // them.
    h ^= h >> 29;
  }
  for (; i < text.size(); ++i) h = (h ^ uint8_t(text[i])) * 0x100000001b3ull;
  h ^= h >> 32;
  return uint32_t(h);
}

}  // namespace

// The slot count must stay a power of two for the masks. Interning "" first makes it id 0.
TextTable::TextTable() : bytes_(kBlockSize), slots_(64, 0) { Intern(""); }

std::string_view TextTable::store(std::string_view text) {
  if (text.empty()) return std::string_view("", 0);
  return bytes_.Copy(text);
}

TextId TextTable::Intern(std::string_view text) {
  const uint32_t hash = hashOf(text);
  size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask) {
    const uint32_t id = slots_[i] - 1;
    if (hashes_[id] == hash && views_[id] == text) return id;
  }
  const TextId id = TextId(views_.size());
  views_.push_back(store(text));
  hashes_.push_back(hash);
  slots_[i] = id + 1;
  // At most half full, so every probe meets a free slot: the 33rd text (66 > 64) doubles 64 slots
  // to 128.
  if (views_.size() * 2 > slots_.size()) grow();
  return id;
}

void TextTable::grow() {
  std::vector<uint32_t> slots(slots_.size() * 2, 0);
  const size_t mask = slots.size() - 1;
  for (uint32_t id = 0; id < views_.size(); ++id) {
    size_t i = hashes_[id] & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = id + 1;
  }
  slots_.swap(slots);
}

size_t TextTable::MemoryUsage() const {
  return bytes_.MemoryUsage() + views_.capacity() * sizeof(std::string_view) +
         hashes_.capacity() * sizeof(uint32_t) + slots_.capacity() * sizeof(uint32_t);
}

}  // namespace hitloom::aggregator
