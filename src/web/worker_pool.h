#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace hitloom::web {

// A fixed set of threads that run posted tasks in the order posted.
class WorkerPool {
 public:
  // Starts `threads` threads (at least one). A positive `niceness` lowers their scheduling
  // priority, so that work of a normal priority on other threads goes first on a busy machine.
  explicit WorkerPool(unsigned threads, int niceness = 0);
  ~WorkerPool();  // Stop
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; after Stop the task is dropped (destroyed unrun). Thread-safe.
  void Post(std::function<void()> task);

  // Lets running tasks finish, drops the queued ones and joins the threads. Called by one thread.
  void Stop();

 private:
  void loop(int niceness);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The machine's cores, at least one.
unsigned CoreCount();

}  // namespace hitloom::web
