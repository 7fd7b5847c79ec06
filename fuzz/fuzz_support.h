// Shared by the fuzz targets: invariant checks that stop the run with a
// readable reason, a quiet log, and a scratch file for readers that only
// take a path.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "platform/log/logger.h"

// An invariant the code under test promises; a violation is a finding, so
// the run stops here and libFuzzer keeps the input.
#define FUZZ_CHECK(cond, ...)                                                  \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "invariant failed at %s:%d: %s\n", __FILE__,       \
                   __LINE__, #cond);                                           \
      fuzzing::Explain(__VA_ARGS__);                                           \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

namespace fuzzing {

inline void Explain() {}
inline void Explain(std::string_view what) {
  std::fprintf(stderr, "  %.*s\n", static_cast<int>(what.size()), what.data());
}

// The code under test logs freely; millions of lines on the terminal would
// only slow the run down.
inline void QuietLog() {
  static const bool done = [] {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) platform::Logger::Instance().SetDestination(std::make_shared<platform::FileHandle>(fd));
    return true;
  }();
  (void)done;
}

// One file per process under /dev/shm (or /tmp), rewritten for each input.
class ScratchFile {
 public:
  ScratchFile() {
    std::string dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    path_ = dir + "/agent-fuzz-" + std::to_string(::getpid()) + ".txt";
  }
  ~ScratchFile() { ::unlink(path_.c_str()); }

  const std::string& Write(std::string_view content) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return path_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace fuzzing
