#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace hitloom::web {

// Runs one job at a fixed interval on a thread of its own, the first run `firstAfter` after
// Start (one interval when not given). Start and Stop are called by one thread.
class PeriodicJob {
 public:
  PeriodicJob(std::chrono::milliseconds interval, std::function<void()> job,
              std::optional<std::chrono::milliseconds> firstAfter = std::nullopt);
  ~PeriodicJob();  // stops
  PeriodicJob(const PeriodicJob&) = delete;
  PeriodicJob& operator=(const PeriodicJob&) = delete;

  void Start();

  // No further runs start; returns once a run under way has finished.
  void Stop();

 private:
  void loop();

  std::chrono::milliseconds interval_;
  std::chrono::milliseconds firstAfter_;
  std::function<void()> job_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace hitloom::web
