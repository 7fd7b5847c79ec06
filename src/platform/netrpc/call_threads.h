// CallThreads: the threads that run the server's io_context, and the gate
// through which every call runs on them.
//
// There is no separate call pool: the thread that reads a request runs its
// call (leader/follower, by way of Asio's scheduler, which hands the
// reactor to another thread while a handler runs), so a call costs no
// thread hop. Calls may block (file I/O, a collection waiting for the
// previous one), so two bounds keep the I/O side alive:
//  - at most maxCalls calls run at once; a call past that waits in a FIFO
//    and runs on the next thread that finishes one;
//  - at least one thread is never inside a call: when the last free thread
//    starts one, another is started (so at most maxCalls + 1 threads).
// Threads beyond the first end after idleExit without work, so an idle
// process holds one thread; when the last of them ends, freed memory is
// given back to the system (malloc_trim).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>  // Boost 1.74 Asio uses std::exchange without it
#include <vector>

#include <boost/asio/io_context.hpp>

namespace platform::netrpc {

class CallThreads {
 public:
  using Call = std::function<void()>;

  CallThreads(boost::asio::io_context& io, size_t maxCalls, std::chrono::milliseconds idleExit);
  ~CallThreads();
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  // Starts the first thread, which runs until the io_context is stopped.
  void Start();
  // Runs `call` on the calling thread, which must be one of these threads,
  // or queues it when maxCalls are running.
  void RunHere(Call call);
  // Runs `call` on one of these threads, or queues it.
  void Post(Call call);
  // Blocks until no call runs or waits.
  void WaitIdle();
  // After io.stop(): joins every thread.
  void Join();

 private:
  bool Admit(Call& call);
  void Run(Call call);
  void Spawn();
  void Main(std::list<std::thread>::iterator self, bool first);

  boost::asio::io_context& io_;
  const size_t max_calls_;
  const std::chrono::milliseconds idle_exit_;

  std::mutex calls_mu_;
  std::condition_variable idle_cv_;
  size_t running_ = 0;
  std::deque<Call> waiting_;

  // Threads not inside a call; kept >= 1 while any thread runs.
  std::atomic<size_t> free_{0};
  std::mutex threads_mu_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;
  size_t live_ = 0;  // threads started and not finished
  bool joined_ = false;
};

}  // namespace platform::netrpc
