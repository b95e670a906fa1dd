#include "web/cache.h"

#include <malloc.h>
#include <spdlog/spdlog.h>

#include <new>
#include <utility>

namespace hitloom::web {
namespace {

// A build that throws (out of memory) must still release its waiters and its place in flight.
Result<BuildCache::Build> runBuilder(const BuildCache::Builder& builder) {
  try {
    return builder();
  } catch (...) {
    return Fail(CurrentExceptionError().Wrap("build failed"));
  }
}

}  // namespace

CachedBuild::CachedBuild(std::shared_ptr<const aggregator::Aggregator> aggregator,
                         std::vector<database::MonthMark> monthMarks)
    : agg(std::move(aggregator)), monthMarks(std::move(monthMarks)) {}

CachedBuild::~CachedBuild() {
  // The members are freed after this body; free the sessions first so the trim sees them gone.
  const_cast<std::shared_ptr<const aggregator::Aggregator>&>(agg).reset();
  ::malloc_trim(0);
}

size_t CachedBuild::MemoryUsage() const {
  return sizeof(*this) + monthMarks.capacity() * sizeof(database::MonthMark) + agg->MemoryUsage();
}

BuildCache::BuildCache(BuildCacheOptions options, Schedule schedule)
    : options_(options), schedule_(std::move(schedule)) {}

BuildCache::~BuildCache() = default;

BuildCache::Lookup BuildCache::Get(const propertyAndTimeRange& key, const Builder& builder,
                                   Ready ready) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      lru_.splice(lru_.end(), lru_, it->second.lru);
      return {Outcome::kHit, it->second.build};
    }
    if (auto it = inFlight_.find(key); it != inFlight_.end()) {
      it->second.waiters.push_back(std::move(ready));
      return {Outcome::kJoined, nullptr};
    }
    if (inFlight_.size() >= options_.maxBuildsInFlight) return {Outcome::kRefused, nullptr};
    inFlight_[key].waiters.push_back(std::move(ready));
    ++buildsStarted_;
  }
  schedule_([this, key, builder] { finish(key, runBuilder(builder)); });
  return {Outcome::kStarted, nullptr};
}

void BuildCache::finish(const propertyAndTimeRange& key, const Result<Build>& result) {
  std::vector<Ready> waiters;
  std::vector<Build> dropped;
  size_t tooLarge = 0;  // bytes of a new build beyond the whole budget
  {
    std::lock_guard lock(mutex_);
    auto it = inFlight_.find(key);
    waiters = std::move(it->second.waiters);
    inFlight_.erase(it);
    if (result && *result) {
      tooLarge = (*result)->MemoryUsage();
      lru_.push_back(key);
      entries_[key] = entry{*result, TimePoint(std::chrono::system_clock::now()), tooLarge,
                            std::prev(lru_.end())};
      if (tooLarge <= options_.memoryBudget) tooLarge = 0;
      // Sizes of stored builds may have grown since they were stored.
      bytes_ = 0;
      for (auto& [k, e] : entries_) bytes_ += e.bytes = e.build->MemoryUsage();
      evictLocked(dropped);
    }
  }
  if (tooLarge > 0)
    spdlog::warn(
        "cache: a build of {} MiB exceeds the whole cache memory budget of {} MiB; it is kept "
        "alone until another build replaces it: raise the budget (cache memory)",
        (tooLarge + (1 << 20) - 1) >> 20, options_.memoryBudget >> 20);
  if (!dropped.empty())
    spdlog::debug("cache: dropped {} builds over the memory budget", dropped.size());
  for (Ready& ready : waiters) ready(result);
  // `dropped` frees the evicted builds here, outside the lock, unless a request still holds one.
}

void BuildCache::evictLocked(std::vector<Build>& dropped) {
  // The most recently used build stays even alone over the budget: dropping it would make every
  // request of its range build it again.
  while (bytes_ > options_.memoryBudget && lru_.size() > 1) {
    auto it = entries_.find(lru_.front());
    bytes_ -= it->second.bytes;
    dropped.push_back(std::move(it->second.build));
    entries_.erase(it);
    lru_.pop_front();
    ++evicted_;
  }
}

void BuildCache::Cleanup(TimePoint now) {
  std::vector<Build> dropped;
  {
    std::lock_guard lock(mutex_);
    const TimePoint threshold = now - options_.timeout;
    bytes_ = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.stored > threshold) {
        bytes_ += it->second.bytes = it->second.build->MemoryUsage();
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->second.build));
      lru_.erase(it->second.lru);
      it = entries_.erase(it);
    }
    evictLocked(dropped);
  }
}

std::vector<std::pair<propertyAndTimeRange, BuildCache::Build>> BuildCache::Stored() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<propertyAndTimeRange, Build>> stored;
  stored.reserve(entries_.size());
  for (const auto& [key, e] : entries_) stored.emplace_back(key, e.build);
  return stored;
}

void BuildCache::Drop(const propertyAndTimeRange& key, const Build& build) {
  Build dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.build != build) return;
  dropped = std::move(it->second.build);
  bytes_ -= std::min(bytes_, it->second.bytes);
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

BuildCache::Stats BuildCache::GetStats() const {
  std::lock_guard lock(mutex_);
  return Stats{entries_.size(), bytes_, inFlight_.size(), buildsStarted_, evicted_};
}

}  // namespace hitloom::web
