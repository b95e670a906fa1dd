#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/arena.h"

namespace hitloom::aggregator {

// The number of an interned text within one Aggregator. Equal texts have equal ids, so reports
// compare and hash dimension values as numbers and turn them into text only for the rows shown.
using TextId = uint32_t;

// Interned texts: each distinct text is stored once, in large blocks, and named by a dense id
// (0 is always the empty text). Not thread-safe while texts are added; a finished table may be
// read by any number of threads.
class TextTable {
 public:
  TextTable();
  TextTable(TextTable&&) noexcept = default;
  TextTable& operator=(TextTable&&) noexcept = default;

  // The id of `text`, storing it when it is new.
  TextId Intern(std::string_view text);

  // The text of an id made by this table; valid as long as the table.
  std::string_view operator[](TextId id) const { return views_[id]; }

  size_t Size() const { return views_.size(); }
  size_t MemoryUsage() const;

 private:
  void grow();
  std::string_view store(std::string_view text);

  Arena bytes_;                          // the texts, in blocks of 64 KiB
  std::vector<std::string_view> views_;  // id -> text
  std::vector<uint32_t> hashes_;         // id -> hash of the text, spares rehashing
  std::vector<uint32_t> slots_;          // open addressing over ids + 1; 0 is free
};

}  // namespace hitloom::aggregator
