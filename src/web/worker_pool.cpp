#include "web/worker_pool.h"

#include <sys/resource.h>
#include <unistd.h>

namespace hitloom::web {

WorkerPool::WorkerPool(unsigned threads, int niceness) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i)
    threads_.emplace_back([this, niceness] { loop(niceness); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // `dropped` is destroyed here, outside the lock: its tasks may hold what they answer to.
}

void WorkerPool::loop(int niceness) {
  // On Linux the nice value belongs to the thread that sets it.
  if (niceness > 0) ::setpriority(PRIO_PROCESS, ::gettid(), niceness);
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever the task held is freed before the next wait
    lock.lock();
  }
}

unsigned CoreCount() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace hitloom::web
