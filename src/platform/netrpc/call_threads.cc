#include "platform/netrpc/call_threads.h"

#include <malloc.h>

#include <system_error>

#include <boost/asio/post.hpp>

#include "platform/log/logger.h"

namespace platform::netrpc {

CallThreads::CallThreads(boost::asio::io_context& io, size_t maxCalls, std::chrono::milliseconds idleExit)
    : io_(io), max_calls_(maxCalls == 0 ? 1 : maxCalls), idle_exit_(idleExit) {}

CallThreads::~CallThreads() { Join(); }

void CallThreads::Start() {
  // Up to maxCalls + 1 threads allocate here; glibc would give them up to
  // eight arenas per core, and an arena's pages stay resident after a
  // burst even when trimmed. Two arenas keep contention low on this
  // workload and memory near its idle level afterwards.
  static std::once_flag arenas;
  std::call_once(arenas, [] { ::mallopt(M_ARENA_MAX, 2); });
  std::lock_guard lock(threads_mu_);
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  ++live_;
  free_.fetch_add(1);
  *self = std::thread([this, self] { Main(self, true); });
}

bool CallThreads::Admit(Call& call) {
  std::lock_guard lock(calls_mu_);
  if (running_ >= max_calls_) {
    waiting_.push_back(std::move(call));
    return false;
  }
  ++running_;
  return true;
}

void CallThreads::RunHere(Call call) {
  if (Admit(call)) Run(std::move(call));
}

void CallThreads::Post(Call call) {
  if (Admit(call)) boost::asio::post(io_, [this, call = std::move(call)]() mutable { Run(std::move(call)); });
}

void CallThreads::Run(Call call) {
  // This thread is about to be held by a call: if it was the last free one,
  // start another so that I/O goes on.
  if (free_.fetch_sub(1) == 1) Spawn();
  for (;;) {
    call();
    call = nullptr;
    std::lock_guard lock(calls_mu_);
    if (waiting_.empty()) {
      if (--running_ == 0) idle_cv_.notify_all();
      break;
    }
    call = std::move(waiting_.front());
    waiting_.pop_front();
  }
  free_.fetch_add(1);
}

void CallThreads::WaitIdle() {
  std::unique_lock lock(calls_mu_);
  idle_cv_.wait(lock, [&] { return running_ == 0 && waiting_.empty(); });
}

void CallThreads::Spawn() {
  std::vector<std::thread> reaped;
  {
    std::lock_guard lock(threads_mu_);
    if (joined_) return;
    for (auto it : finished_) {
      reaped.push_back(std::move(*it));
      threads_.erase(it);
    }
    finished_.clear();
    // Another thread may have come free or been started meanwhile.
    if (free_.load() == 0 && live_ < max_calls_ + 1) {
      threads_.emplace_back();
      auto self = std::prev(threads_.end());
      try {
        *self = std::thread([this, self] { Main(self, false); });
        ++live_;
        free_.fetch_add(1);
      } catch (const std::system_error& e) {
        // Out of threads: calls still run, with less overlap.
        threads_.erase(self);
        Logf("rpc: cannot start a call thread: {}", e.what());
      }
    }
  }
  for (auto& t : reaped) t.join();
}

void CallThreads::Main(std::list<std::thread>::iterator self, bool first) {
  if (first) {
    io_.run();  // until stopped; the server holds a work guard
  } else {
    for (;;) {
      if (io_.run_one_for(idle_exit_) > 0) continue;
      if (io_.stopped()) break;
      // Idle for idleExit: leave, unless this is the last free thread.
      size_t f = free_.load();
      while (f > 1 && !free_.compare_exchange_weak(f, f - 1)) {
      }
      if (f > 1) {
        bool last_extra;
        {
          std::lock_guard lock(threads_mu_);
          last_extra = --live_ == 1;
          if (!joined_) finished_.push_back(self);
        }
        // The burst is over: hand the memory its calls used back to the
        // system, which the allocator's per-thread arenas would otherwise
        // keep.
        if (last_extra) ::malloc_trim(0);
        return;
      }
    }
  }
  std::lock_guard lock(threads_mu_);
  free_.fetch_sub(1);
  --live_;
  if (!joined_) finished_.push_back(self);
}

void CallThreads::Join() {
  std::list<std::thread> all;
  {
    std::lock_guard lock(threads_mu_);
    joined_ = true;
    all.splice(all.end(), threads_);
    finished_.clear();
  }
  for (auto& t : all) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace platform::netrpc
