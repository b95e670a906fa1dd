#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hitloom::aggregator {

// Results computed from one finished Aggregator (report views), kept with it so that a view asked
// for again is not computed again. Values are opaque here: the layer that computes them stores
// and reads them under its own keys. The memo holds at most `budget` bytes as counted by the
// callers: storing past it drops the least recently used values first, and a value larger than
// the whole budget is not kept. Safe for concurrent use.
class ViewMemo {
 public:
  static constexpr size_t kDefaultBudget = 8 << 20;

  explicit ViewMemo(size_t budget = kDefaultBudget) : budget_(budget) {}

  // The value stored under `key`, or null.
  std::shared_ptr<const void> Find(std::string_view key);

  // Stores `value` under `key` (replacing what was there), counting `bytes` for it.
  void Store(std::string key, std::shared_ptr<const void> value, size_t bytes);

  // Drops every value.
  void Clear();

  // Bytes held: the values as counted by Store, plus the keys and the memo's own bookkeeping.
  size_t MemoryUsage() const;

  // Number of values held.
  size_t Size() const;

 private:
  struct entry {
    std::string key;
    std::shared_ptr<const void> value;
    size_t bytes;
  };
  void dropOldest();

  mutable std::mutex mu_;
  size_t budget_;
  size_t bytes_ = 0;
  std::list<entry> byUse_;  // most recently used first
  std::unordered_map<std::string_view, std::list<entry>::iterator> index_;
};

}  // namespace hitloom::aggregator
