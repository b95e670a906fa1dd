// The build cache: one build per key, waiters, refusal beyond the builds in flight, the memory
// budget and expiry. Builds run on a queue the test drains, so every interleaving is chosen here.
#include "web/cache.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace hitloom::web {
namespace {

using namespace std::chrono_literals;

propertyAndTimeRange key(int64_t property) {
  return propertyAndTimeRange{.propertyId = property, .interval = kIntervalExplicit, .utc = true};
}

BuildCache::Build emptyBuild() {
  return std::make_shared<CachedBuild>(std::make_shared<aggregator::Aggregator>(
      TimePoint(), TimePoint() + 24h, aggregator::Zone::UTC));
}

class BuildCacheTest : public ::testing::Test {
 protected:
  void makeCache(BuildCacheOptions options) {
    cache_ = std::make_unique<BuildCache>(options,
                                          [this](std::function<void()> t) { queue_.push_back(t); });
  }
  void runQueued() {
    auto tasks = std::move(queue_);
    queue_.clear();
    for (auto& t : tasks) t();
  }
  // Gets `k` with a builder that counts its runs and a waiter that records what it got.
  BuildCache::Outcome get(int64_t k, BuildCache::Builder builder = nullptr) {
    if (!builder)
      builder = [this] {
        ++builds_;
        return Result<BuildCache::Build>(emptyBuild());
      };
    auto lookup = cache_->Get(key(k), builder, [this](const Result<BuildCache::Build>& r) {
      got_.push_back(r ? (*r ? "build" : "null") : r.error().message());
    });
    return lookup.outcome;
  }

  std::unique_ptr<BuildCache> cache_;
  std::vector<std::function<void()>> queue_;
  std::vector<std::string> got_;
  int builds_ = 0;
};

TEST_F(BuildCacheTest, ConcurrentMissesShareOneBuildAndAFailureIsNotStored) {
  makeCache({});
  EXPECT_EQ(get(1), BuildCache::Outcome::kStarted);
  EXPECT_EQ(get(1), BuildCache::Outcome::kJoined);
  EXPECT_EQ(get(1), BuildCache::Outcome::kJoined);
  EXPECT_TRUE(got_.empty());
  runQueued();
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(got_, std::vector<std::string>(3, "build"));
  EXPECT_EQ(get(1), BuildCache::Outcome::kHit);
  EXPECT_EQ(got_.size(), 3u);

  auto failing = [this] {
    ++builds_;
    return Result<BuildCache::Build>(Fail("Error getting property by id: no row"));
  };
  EXPECT_EQ(get(2, failing), BuildCache::Outcome::kStarted);
  EXPECT_EQ(get(2, failing), BuildCache::Outcome::kJoined);
  runQueued();
  EXPECT_EQ(got_.back(), "Error getting property by id: no row");
  EXPECT_EQ(got_[got_.size() - 2], "Error getting property by id: no row");
  EXPECT_EQ(get(2), BuildCache::Outcome::kStarted);  // tried again
  runQueued();
  EXPECT_EQ(builds_, 3);
  EXPECT_EQ(cache_->GetStats().stored, 2u);
}

TEST_F(BuildCacheTest, MissesBeyondTheBuildsInFlightAreRefused) {
  makeCache({.maxBuildsInFlight = 16});
  for (int64_t k = 0; k < 16; ++k) EXPECT_EQ(get(k), BuildCache::Outcome::kStarted);
  EXPECT_EQ(get(16), BuildCache::Outcome::kRefused);
  EXPECT_EQ(get(3), BuildCache::Outcome::kJoined);  // waiting for a running build is no new build
  EXPECT_EQ(cache_->GetStats().buildsInFlight, 16u);
  runQueued();
  EXPECT_EQ(got_.size(), 17u);
  EXPECT_EQ(get(16), BuildCache::Outcome::kStarted);
}

TEST_F(BuildCacheTest, TheBudgetDropsTheLeastRecentlyUsedBuild) {
  const size_t one = emptyBuild()->MemoryUsage();
  ASSERT_GT(one, 0u);
  makeCache({.memoryBudget = one * 5 / 2});
  for (int64_t k : {1, 2}) {
    get(k);
    runQueued();
  }
  EXPECT_EQ(get(1), BuildCache::Outcome::kHit);  // 2 is now the least recently used
  get(3);
  runQueued();
  auto stats = cache_->GetStats();
  EXPECT_EQ(stats.stored, 2u);
  EXPECT_EQ(stats.evicted, 1u);
  EXPECT_LE(stats.bytes, one * 5 / 2);
  EXPECT_EQ(get(1), BuildCache::Outcome::kHit);
  EXPECT_EQ(get(3), BuildCache::Outcome::kHit);
  EXPECT_EQ(get(2), BuildCache::Outcome::kStarted);
  runQueued();

  // A build larger than the whole budget is kept while it is the most recent one, every other
  // dropped first: otherwise each request of its range would build it again.
  makeCache({.memoryBudget = one / 2});
  got_.clear();
  get(8);
  runQueued();
  get(9);
  get(9);
  runQueued();
  EXPECT_EQ(got_, std::vector<std::string>(3, "build"));
  stats = cache_->GetStats();
  EXPECT_EQ(stats.stored, 1u);
  EXPECT_EQ(stats.evicted, 1u);
  EXPECT_EQ(get(9), BuildCache::Outcome::kHit);
  EXPECT_EQ(get(8), BuildCache::Outcome::kStarted);
  runQueued();
  EXPECT_EQ(get(8), BuildCache::Outcome::kHit);
  EXPECT_EQ(get(9), BuildCache::Outcome::kStarted);
  cache_->Cleanup(TimePoint(std::chrono::system_clock::now()));
  EXPECT_EQ(cache_->GetStats().stored, 1u);
  runQueued();
}

TEST_F(BuildCacheTest, CleanupDropsExpiredBuilds) {
  makeCache({.timeout = 15min});
  const TimePoint before(std::chrono::system_clock::now());
  get(1);
  runQueued();
  const TimePoint after(std::chrono::system_clock::now());
  cache_->Cleanup(before + 15min - 1s);
  EXPECT_EQ(get(1), BuildCache::Outcome::kHit);
  cache_->Cleanup(after + 15min);
  EXPECT_EQ(cache_->GetStats().stored, 0u);
  EXPECT_EQ(get(1), BuildCache::Outcome::kStarted);
  runQueued();

  makeCache({.timeout = 0min});
  get(1);
  runQueued();
  cache_->Cleanup(TimePoint(std::chrono::system_clock::now()));
  EXPECT_EQ(cache_->GetStats().stored, 0u);
}

// A build runs on its own thread while the cache answers a hit for another key.
TEST(BuildCacheThreads, AHitIsAnsweredWhileAnotherKeyBuilds) {
  std::vector<std::thread> threads;
  BuildCache cache({}, [&](std::function<void()> t) { threads.emplace_back(std::move(t)); });
  std::promise<void> stored;
  cache.Get(
      key(1), [] { return Result<BuildCache::Build>(emptyBuild()); },
      [&](const Result<BuildCache::Build>&) { stored.set_value(); });
  stored.get_future().wait();

  std::promise<void> release, done;
  cache.Get(
      key(2),
      [&] {
        release.get_future().wait();
        return Result<BuildCache::Build>(emptyBuild());
      },
      [&](const Result<BuildCache::Build>&) { done.set_value(); });
  auto hit = cache.Get(key(1), nullptr, nullptr);
  EXPECT_EQ(hit.outcome, BuildCache::Outcome::kHit);
  EXPECT_NE(hit.build, nullptr);
  release.set_value();
  done.get_future().wait();
  for (auto& t : threads) t.join();
  EXPECT_EQ(cache.GetStats().stored, 2u);
}

}  // namespace
}  // namespace hitloom::web
