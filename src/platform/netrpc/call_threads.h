// CallThreads: the threads that run the server's io_context, and the gate
// through which every call runs on them.
//
// There is no separate call pool: the thread that reads requests runs
// their calls itself, one after another, and writes their replies, so a
// quick call costs no thread hop and no wake-up of another thread. The
// io_context is built for one thread at a time (concurrency hint 1): a
// thread that takes a ready handler does not wake another to wait on the
// sockets meanwhile, which on a small machine cost a context switch or
// two per call. Calls may block (file I/O, a collection waiting for the
// previous one), so a watchdog keeps the I/O side and the other calls
// going:
//  - every handOver it looks at the threads inside a call; a thread found
//    in the same call as at its previous look has been in it for at least
//    handOver, and the watchdog then hands the sockets and the calls still
//    waiting to other threads (waking an idle one or starting one), so
//    calls run concurrently and no slow call holds up another for longer
//    than about two handOver periods;
//  - at most maxCalls calls run at once; the rest wait in a FIFO and run
//    on the next thread that finishes one, so there are at most
//    maxCalls + 1 call threads, plus the watchdog.
// Threads beyond the first end after idleExit without work, so an idle
// process holds one call thread and the watchdog, which sleeps while no
// call runs; when the last extra thread ends, freed memory is given back
// to the system (malloc_trim).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

  // `io` must have been built with concurrency hint 1.
  CallThreads(boost::asio::io_context& io, size_t maxCalls, std::chrono::milliseconds idleExit,
              std::chrono::microseconds handOver);
  ~CallThreads();
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  // Starts the first thread, which runs until the io_context is stopped,
  // and the watchdog.
  void Start();
  // Queues `calls` in order and runs them: on the calling thread when it is
  // one of these threads, else on one of them.
  void Run(std::vector<Call> calls);
  // Blocks until no call runs or waits.
  void WaitIdle();
  // After io.stop(): joins every thread.
  void Join();

 private:
  // One call thread. Guarded by mu_.
  struct Worker {
    std::thread thread;
    bool inCall = false;
    uint64_t calls = 0;     // calls this thread has started
    uint64_t seen = 0;      // `calls` at the watchdog's previous look
    bool handedOver = false;  // the watchdog has acted on the current call
    bool finished = false;
  };
  using WorkerIt = std::list<Worker>::iterator;

  void Drain();
  void Watch();
  // Caller holds mu_. False when no thread could be started.
  bool SpawnLocked();
  void Main(WorkerIt self, bool first);
  void ReapLocked(std::vector<std::thread>& reaped);

  boost::asio::io_context& io_;
  const size_t max_calls_;
  const std::chrono::milliseconds idle_exit_;
  const std::chrono::microseconds hand_over_;

  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::condition_variable watch_cv_;
  size_t running_ = 0;  // calls inside call(), one per thread that runs one
  std::deque<Call> ready_;
  std::list<Worker> workers_;
  size_t live_ = 0;  // workers started and not finished
  bool watch_parked_ = false;
  bool stopping_ = false;
  bool joined_ = false;
  std::thread watchdog_;
};

}  // namespace platform::netrpc
