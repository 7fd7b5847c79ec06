/*
 * Runs submitted tasks on threads kept in a list, started only when no worker is idle and fewer
 * than max_threads_ are live. A worker that waits idle_exit_ without work, or finds the pool
 * stopped with an empty queue, records its own list iterator in finished_. A later Submit or
 * Shutdown moves those threads out under mu_ and joins them after releasing it. Shutdown first
 * waits for the queue to drain and running tasks to end, then sets stopped_ and waits until every
 * thread has finished.
 */
#include "platform/netrpc/worker_pool.h"

namespace platform::netrpc {

// A zero limit is raised to one so that queued tasks always get a thread.
WorkerPool::WorkerPool(size_t maxThreads, std::chrono::milliseconds idleExit)
    : max_threads_(maxThreads == 0 ? 1 : maxThreads), idle_exit_(idleExit) {}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::ReapLocked(std::vector<std::thread>& out) {
  for (auto it : finished_) {
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  finished_.clear();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> reaped;
  {
    std::unique_lock lock(mu_);
    if (stopped_) {
      lock.unlock();
      task();
      return;
    }
    ReapLocked(reaped);
    queue_.push_back(std::move(task));
    if (idle_ > 0) {
      work_cv_.notify_one();
    } else if (threads_.size() - finished_.size() < max_threads_) {
      threads_.emplace_back();
      // The thread gets its own list iterator; std::list iterators stay valid while other elements
      // are erased.
      auto self = std::prev(threads_.end());
      *self = std::thread([this, self] { Work(self); });
    }
  }
  for (auto& t : reaped) t.join();
}

void WorkerPool::Work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      const bool woke = work_cv_.wait_for(lock, idle_exit_, [&] { return !queue_.empty() || stopped_; });
      --idle_;
      // woke is false only when the timeout passed with the queue still empty and the pool not
      // stopped.
      if (!woke || (stopped_ && queue_.empty())) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    // The task's captures are destroyed before mu_ is retaken, so a destructor that calls Submit
    // does not deadlock on the non-recursive mutex.
    task = nullptr;
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) drained_cv_.notify_all();
  }
  finished_.push_back(self);
  drained_cv_.notify_all();
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> all;
  {
    std::unique_lock lock(mu_);
    drained_cv_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
    stopped_ = true;
    work_cv_.notify_all();
    drained_cv_.wait(lock, [&] { return finished_.size() == threads_.size(); });
    ReapLocked(all);
  }
  for (auto& t : all) t.join();
}

}  // namespace platform::netrpc
