// WorkerPool: runs tasks on at most maxThreads threads, started on demand
// and ended after idleExit without work, so an idle process holds no call
// threads. Tasks beyond the running ones wait in FIFO order.
//
// After Shutdown() (which waits for every queued and running task), Submit
// runs the task on the caller's thread, so a late task is never lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::netrpc {

class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, std::chrono::milliseconds idleExit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  void Shutdown();

 private:
  void Work(std::list<std::thread>::iterator self);
  void ReapLocked(std::vector<std::thread>& out);

  const size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable drained_cv_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool stopped_ = false;
};

}  // namespace platform::netrpc
