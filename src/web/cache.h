#pragma once

// The cache of built sessions: one build per property and time range, shared by all report pages
// of that range.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "aggregator/aggregator.h"
#include "base/error.h"
#include "base/time.h"
#include "database/records.h"
#include "web/property_and_time_range.h"

namespace hitloom::web {

// Everything computed once for one property and range. A build is made by one thread and then
// shared, read-only, by every request of that range for as long as anyone holds it.
//
// An answer that outlives its request (an export written as it is read) keeps its build with
// shared_from_this.
//
// Contract for state added here later (per-build views and the like): it must be safe to read and
// add concurrently (its own lock), and MemoryUsage must count it, so the cache's budget sees it.
struct CachedBuild : std::enable_shared_from_this<CachedBuild> {
  // `monthMarks`: the marks of the range's months when the build began reading.
  explicit CachedBuild(std::shared_ptr<const aggregator::Aggregator> aggregator,
                       std::vector<database::MonthMark> monthMarks = {});
  // Frees the sessions and gives the freed memory back to the system (malloc_trim): without it
  // the resident size of the server would never fall after a large build is dropped.
  ~CachedBuild();
  CachedBuild(const CachedBuild&) = delete;
  CachedBuild& operator=(const CachedBuild&) = delete;

  // Bytes this build holds: everything reachable only through it. May grow while the build is
  // cached; the cache reads it again on every insertion and every Cleanup. Thread-safe.
  size_t MemoryUsage() const;

  // Never null; never changed after construction, except for the views it memoises, which
  // its MemoryUsage counts.
  const std::shared_ptr<const aggregator::Aggregator> agg;
  // The marks (database::MonthMark) of the months the range touches that had any when the build
  // began reading: once they differ from the database's, entries of the range were stored or
  // deleted since, and the build is out of date.
  const std::vector<database::MonthMark> monthMarks;
};

struct BuildCacheOptions {
  // Bytes that the stored builds may hold together. Beyond it the least recently used builds are
  // dropped, but never the most recently used one: a build larger than the whole budget is kept
  // alone (with a warning in the log) until another build replaces it.
  size_t memoryBudget = size_t(1024) << 20;
  // A build is dropped by the first Cleanup at or after `timeout` past its storing.
  Duration timeout = std::chrono::minutes(15);
  // Distinct builds that may run or wait to run at once; a miss beyond them is refused.
  size_t maxBuildsInFlight = 16;
};

// The cache of builds, keyed by property and range, with at most one build per key at any time.
//
// Thread-safe. One short lock guards the map; it is never held while a build runs, while a
// waiter is called, or while a dropped build is freed, so a hit never waits behind a build.
class BuildCache {
 public:
  using Build = std::shared_ptr<const CachedBuild>;
  // Makes the build of a key. Runs on the thread that `schedule` chose, with no lock held.
  using Builder = std::function<Result<Build>()>;
  // Receives the outcome of a build that the caller waited for. Called once, on the thread that
  // ran the build, with no lock held; must not block.
  using Ready = std::function<void(const Result<Build>&)>;
  // Runs a task later, on some thread (a worker pool). Must not run the task inside the call.
  using Schedule = std::function<void(std::function<void()>)>;

  BuildCache(BuildCacheOptions options, Schedule schedule);
  // Builds still running must have finished (stop the pool that `schedule` feeds first).
  ~BuildCache();
  BuildCache(const BuildCache&) = delete;
  BuildCache& operator=(const BuildCache&) = delete;

  enum class Outcome {
    kHit,      // `build` holds the stored build; `ready` is not called
    kJoined,   // a build of the key was running; `ready` is called when it ends
    kStarted,  // a build was scheduled with `builder`; `ready` is called when it ends
    kRefused,  // `maxBuildsInFlight` builds are running; nothing was scheduled or will be called
  };
  struct Lookup {
    Outcome outcome;
    Build build;  // set for kHit only
  };

  // The stored build of `key`, or a place among the waiters of its one build. A successful build
  // is stored at `now` of its end (wall clock), even when it is larger than the budget; a failed
  // build stores nothing and its waiters all get the error.
  Lookup Get(const propertyAndTimeRange& key, const Builder& builder, Ready ready);

  // Drops the builds stored at or before `now` minus the timeout, reads every build's size again
  // and drops least recently used builds until the rest fit the budget.
  void Cleanup(TimePoint now);

  // The stored builds with their keys, for a caller that decides which are out of date.
  std::vector<std::pair<propertyAndTimeRange, Build>> Stored() const;
  // Drops the build stored under `key` if it still is `build` (a newer one stays).
  void Drop(const propertyAndTimeRange& key, const Build& build);

  struct Stats {
    size_t stored = 0;           // builds held
    size_t bytes = 0;            // their MemoryUsage when last read
    size_t buildsInFlight = 0;   // running or waiting to run
    uint64_t buildsStarted = 0;  // since construction
    uint64_t evicted = 0;        // dropped for the budget, since construction
  };
  Stats GetStats() const;

 private:
  struct entry {
    Build build;
    TimePoint stored;
    size_t bytes = 0;
    std::list<propertyAndTimeRange>::iterator lru;
  };
  struct flight {
    std::vector<Ready> waiters;
  };

  void finish(const propertyAndTimeRange& key, const Result<Build>& result);
  // Drops least recently used entries until the stored bytes fit or one is left; moves them into
  // `dropped` so that they are freed after the lock is released. Caller holds mutex_.
  void evictLocked(std::vector<Build>& dropped);

  const BuildCacheOptions options_;
  const Schedule schedule_;
  mutable std::mutex mutex_;
  std::map<propertyAndTimeRange, entry> entries_;
  std::list<propertyAndTimeRange> lru_;  // front: least recently used
  std::map<propertyAndTimeRange, flight> inFlight_;
  size_t bytes_ = 0;
  uint64_t buildsStarted_ = 0;
  uint64_t evicted_ = 0;
};

}  // namespace hitloom::web
