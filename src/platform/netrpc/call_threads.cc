#include "platform/netrpc/call_threads.h"

#include <malloc.h>

#include <algorithm>
#include <system_error>

#include <boost/asio/post.hpp>

#include "platform/log/logger.h"

namespace platform::netrpc {

namespace {

// The CallThreads and worker (a CallThreads::Worker) the current thread
// belongs to, if any.
thread_local const void* tls_owner = nullptr;
thread_local void* tls_worker = nullptr;

// Looks in a row with no call running before the watchdog sleeps until one
// starts.
constexpr int kParkAfterIdleLooks = 50;

// Calls one thread runs back to back before it turns to the sockets and
// to what the calls posted.
constexpr int kCallsPerTurn = 16;

}  // namespace

CallThreads::CallThreads(boost::asio::io_context& io, size_t maxCalls, std::chrono::milliseconds idleExit,
                         std::chrono::microseconds handOver)
    : io_(io),
      max_calls_(maxCalls == 0 ? 1 : maxCalls),
      idle_exit_(idleExit),
      hand_over_(handOver.count() <= 0 ? std::chrono::microseconds(1) : handOver) {}

CallThreads::~CallThreads() { Join(); }

void CallThreads::Start() {
  // Up to maxCalls + 1 threads allocate here; glibc would give them up to
  // eight arenas per core, and an arena's pages stay resident after a
  // burst even when trimmed. Two arenas keep contention low on this
  // workload and memory near its idle level afterwards.
  static std::once_flag arenas;
  std::call_once(arenas, [] { ::mallopt(M_ARENA_MAX, 2); });
  std::lock_guard lock(mu_);
  workers_.emplace_back();
  auto self = std::prev(workers_.end());
  ++live_;
  self->thread = std::thread([this, self] { Main(self, true); });
  watchdog_ = std::thread([this] { Watch(); });
}

void CallThreads::Run(std::vector<Call> calls) {
  if (calls.empty()) return;
  {
    std::lock_guard lock(mu_);
    for (auto& c : calls) ready_.push_back(std::move(c));
  }
  if (tls_owner == this) {
    Drain();
  } else {
    boost::asio::post(io_, [this] { Drain(); });
  }
}

// Runs waiting calls on this thread, up to kCallsPerTurn of them, then
// leaves the rest to a handler of its own: between turns the thread goes
// back to the io_context, so what the calls posted (and the sockets) are
// not held up for long behind the next calls, and the watchdog can hand
// them to another thread.
// Invariant: while calls wait, a call is running or a Drain is queued.
void CallThreads::Drain() {
  Worker outsider;  // a thread of no pool (the server's stop draining leftovers)
  Worker* me = tls_owner == this ? static_cast<Worker*>(tls_worker) : &outsider;
  std::unique_lock lock(mu_);
  for (int turn = 0;; ++turn) {
    if (ready_.empty() || running_ >= max_calls_) return;
    if (turn == kCallsPerTurn) {
      lock.unlock();
      boost::asio::post(io_, [this] { Drain(); });
      return;
    }
    Call call = std::move(ready_.front());
    ready_.pop_front();
    ++running_;
    me->inCall = true;
    ++me->calls;
    me->handedOver = false;
    if (watch_parked_) watch_cv_.notify_one();
    lock.unlock();

    call();
    call = nullptr;  // what the call held goes before the count drops

    lock.lock();
    me->inCall = false;
    --running_;
    if (ready_.empty() && running_ == 0) idle_cv_.notify_all();
  }
}

void CallThreads::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return running_ == 0 && ready_.empty(); });
}

void CallThreads::Watch() {
  std::unique_lock lock(mu_);
  int idle_looks = 0;
  while (!stopping_) {
    if (running_ == 0 && ready_.empty()) {
      if (++idle_looks >= kParkAfterIdleLooks) {
        watch_parked_ = true;
        watch_cv_.wait(lock, [&] { return stopping_ || running_ > 0 || !ready_.empty(); });
        watch_parked_ = false;
        idle_looks = 0;
        for (auto& w : workers_) w.seen = w.calls;
        continue;
      }
    } else {
      idle_looks = 0;
    }
    watch_cv_.wait_for(lock, hand_over_, [&] { return stopping_; });
    if (stopping_) break;

    std::vector<std::thread> reaped;
    ReapLocked(reaped);
    // A thread still in the call it was in at the previous look has held
    // it for at least handOver: its sockets and the waiting calls go to
    // others.
    size_t stuck = 0;
    for (auto& w : workers_) {
      if (w.inCall && w.calls == w.seen && !w.handedOver) {
        w.handedOver = true;
        ++stuck;
      }
      w.seen = w.calls;
    }
    size_t helpers = 0;
    if (stuck > 0) {
      // One for the sockets, one for each waiting call that may start.
      const size_t room = max_calls_ > running_ ? max_calls_ - running_ : 0;
      helpers = 1 + std::min(ready_.size(), room);
      while ((live_ > running_ ? live_ - running_ : 0) < helpers && live_ < max_calls_ + 1) {
        if (!SpawnLocked()) break;
      }
    }
    lock.unlock();
    for (auto& t : reaped) t.join();
    // Posted from outside the io_context, each wakes an idle thread (or
    // the one waiting on the sockets), which then also takes the sockets.
    for (size_t k = 0; k < helpers; ++k) boost::asio::post(io_, [this] { Drain(); });
    lock.lock();
  }
}

bool CallThreads::SpawnLocked() {
  if (joined_) return false;
  workers_.emplace_back();
  auto self = std::prev(workers_.end());
  try {
    self->thread = std::thread([this, self] { Main(self, false); });
  } catch (const std::system_error& e) {
    // Out of threads: calls still run, with less overlap.
    workers_.erase(self);
    Logf("rpc: cannot start a call thread: {}", e.what());
    return false;
  }
  ++live_;
  return true;
}

void CallThreads::ReapLocked(std::vector<std::thread>& reaped) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      reaped.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void CallThreads::Main(WorkerIt self, bool first) {
  tls_owner = this;
  tls_worker = &*self;
  if (first) {
    io_.run();  // until stopped; the server holds a work guard
  } else {
    for (;;) {
      if (io_.run_one_for(idle_exit_) > 0) continue;
      if (io_.stopped()) break;
      // Idle for idleExit: leave, unless no other thread is free.
      bool last_extra;
      {
        std::lock_guard lock(mu_);
        if (live_ <= running_ + 1) continue;
        self->finished = true;
        last_extra = --live_ == 1;
      }
      // This thread may have been the one waiting on the sockets: wake
      // another to take them over.
      boost::asio::post(io_, [] {});
      // The burst is over: hand the memory its calls used back to the
      // system, which the allocator's arenas would otherwise keep.
      if (last_extra) ::malloc_trim(0);
      return;
    }
  }
  std::lock_guard lock(mu_);
  self->finished = true;
  --live_;
}

void CallThreads::Join() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    joined_ = true;
  }
  watch_cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  // Spliced, not destroyed: a thread on its way out still marks its entry.
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    all.splice(all.end(), workers_);
  }
  for (auto& w : all) {
    std::thread& t = w.thread;
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace platform::netrpc
