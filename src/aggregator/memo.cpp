/*
 * Pairs a list in order of use with a hash index into it, both guarded by one mutex. Find moves a
 * hit to the front; Store drops entries from the back until the new one fits. bytes_ stays the sum
 * of the counts kept in the entries.
 */
#include "aggregator/memo.h"

namespace hitloom::aggregator {
namespace {

// Per entry: a list node, a hash node and a bucket, besides the key's own bytes.
constexpr size_t kEntryOverhead = 96;

// A 900-byte value under a key of capacity 31 counts as 900 + 31 + 96 = 1027, so a budget of 1000
// refuses it.
size_t entryBytes(const std::string& key, size_t valueBytes) {
  return valueBytes + key.capacity() + kEntryOverhead;
}

}  // namespace

std::shared_ptr<const void> ViewMemo::Find(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // Splicing relinks the node without moving it, so the iterators and key views in index_ stay
  // valid.
  byUse_.splice(byUse_.begin(), byUse_, it->second);
  return it->second->value;
}

void ViewMemo::Store(std::string key, std::shared_ptr<const void> value, size_t bytes) {
  const size_t counted = entryBytes(key, bytes);
  if (counted > budget_) return;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    bytes_ -= it->second->bytes;
    byUse_.erase(it->second);
    index_.erase(it);
  }
  while (!byUse_.empty() && bytes_ + counted > budget_) dropOldest();
  byUse_.push_front(entry{std::move(key), std::move(value), counted});
  // The index key must view the string inside the list node, since the argument has been moved
  // from.
  index_.emplace(byUse_.front().key, byUse_.begin());
  bytes_ += counted;
}

// The caller holds mu_ and has checked that the list is not empty.
void ViewMemo::dropOldest() {
  entry& last = byUse_.back();
  bytes_ -= last.bytes;
  index_.erase(last.key);
  byUse_.pop_back();
}

void ViewMemo::Clear() {
  std::lock_guard lock(mu_);
  index_.clear();
  byUse_.clear();
  bytes_ = 0;
}

size_t ViewMemo::Size() const {
  std::lock_guard lock(mu_);
  return byUse_.size();
}

size_t ViewMemo::MemoryUsage() const {
  std::lock_guard lock(mu_);
  return sizeof(*this) + bytes_;
}

}  // namespace hitloom::aggregator
