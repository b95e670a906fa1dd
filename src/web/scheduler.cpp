/*
 * Runs a job on a thread of its own, sleeping on a condition variable between ticks so that Stop
 * ends the wait at once.
 */
#include "web/scheduler.h"

namespace hitloom::web {

PeriodicJob::PeriodicJob(std::chrono::milliseconds interval, std::function<void()> job,
                         std::optional<std::chrono::milliseconds> firstAfter)
    : interval_(interval), firstAfter_(firstAfter.value_or(interval)), job_(std::move(job)) {}

PeriodicJob::~PeriodicJob() { Stop(); }

void PeriodicJob::Start() {
  std::lock_guard lock(mutex_);
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
}

void PeriodicJob::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PeriodicJob::loop() {
  // Ticks keep to a fixed grid from the start, however long each run takes.
  auto next = std::chrono::steady_clock::now() + firstAfter_;
  std::unique_lock lock(mutex_);
  while (true) {
    if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    lock.unlock();
    job_();
    lock.lock();
    // With a 10 s interval, a run due at 10 that ends at 34 moves next to 40: the ticks at 20 and
    // 30 are skipped, not made up.
    next += interval_;
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += interval_;
  }
}

}  // namespace hitloom::web
