// Writes to a pipe or socket whose reader is gone raise SIGPIPE, which
// would end the process. While a ScopedNoSigpipe lives on a thread, such a
// SIGPIPE is held blocked on that thread and discarded when the scope ends,
// so the write fails with EPIPE instead. The process-wide disposition is
// left alone.
#pragma once

#include <signal.h>

namespace platform {

class ScopedNoSigpipe {
 public:
  ScopedNoSigpipe();
  ~ScopedNoSigpipe();
  ScopedNoSigpipe(const ScopedNoSigpipe&) = delete;
  ScopedNoSigpipe& operator=(const ScopedNoSigpipe&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace platform
