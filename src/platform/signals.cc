#include "platform/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

// The write end is touched only by the handler; a signal that finds the
// pipe full is dropped, which is fine: one pending signal is enough.
int g_signal_pipe[2] = {-1, -1};
// The write end as the handler sees it. The handler may run on any thread,
// so it reads the descriptor through a lock-free atomic (async-signal-safe)
// published before the handler is installed, never the plain array.
std::atomic<int> g_signal_write{-1};

void OnStopSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_signal_write.load(std::memory_order_acquire), &b, 1);
  errno = saved;
}

}  // namespace

void WaitForStopSignal() {
  if (g_signal_pipe[0] < 0) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      ::pause();  // no pipe: fall back to the default effect of the signals
      return;
    }
    // The read end blocks; only the write end must never block the handler.
    ::fcntl(g_signal_pipe[0], F_SETFL, 0);
    g_signal_write.store(g_signal_pipe[1], std::memory_order_release);
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  unsigned char b;
  while (::read(g_signal_pipe[0], &b, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace platform
