/*
 * Runs an absolute-path program with posix_spawn in its own process group, with stdin and stdout
 * on pipes and stderr on /dev/null. RunCapture makes both parent pipe ends non-blocking and loops
 * on poll, feeding stdinBytes and collecting stdout until stdout ends. It then polls waitpid until
 * the child is reaped. The deadline and the output cap are checked on each pass, and crossing
 * either kills the whole group and reaps the child before the error is returned. Fd and Pipe close
 * their descriptors on scope exit.
 */
#include "platform/process/run.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/process/no_sigpipe.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  // Close sets fd to -1, so calling it before destruction is harmless.
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
  int Open() {
    int p[2];
    // Both ends are close-on-exec; the child sees them only as the dup2 copies on 0 and 1, which
    // do not keep that flag.
    if (::pipe2(p, O_CLOEXEC) != 0) return errno;
    read.fd = p[0];
    write.fd = p[1];
    return 0;
  }
};

Error ProcessError(int code, std::string text) {
  return Error(ErrorKind::kProcess, code, std::move(text));
}

// A signal gives code -sig and the name from sigabbrev_np (no "SIG" prefix), or the number when
// the name is unknown; otherwise the exit status is both code and text.
Error StatusError(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    return ProcessError(-sig, fmt::format("signal: {}", name ? name : std::to_string(sig)));
  }
  return ProcessError(WEXITSTATUS(status), fmt::format("exit status {}", WEXITSTATUS(status)));
}

// Spawns the child with its three standard streams wired; returns errno.
int Spawn(const RunOptions& opts, int stdin_fd, int stdout_fd, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  // Standard error is opened by the spawn itself, so no descriptor for it exists in the parent.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors other parts of the process opened without close-on-exec
  // must not reach the tool either.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The agent may block or catch signals for its own use; the tool starts
  // with default dispositions and an empty mask.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Process group 0 makes the child lead a new group whose id equals its pid, which kill(-pid) in
  // KillAndReap relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  // posix_spawn takes char* const[]; the pointed-to strings live in opts for the whole call.
  argv.push_back(const_cast<char*>(opts.path.c_str()));
  for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int err = ::posix_spawn(pid, opts.path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return err;
}

// Ends the child and everything in its process group, then reaps it.
void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::string> RunCapture(const RunOptions& opts) {
  // A path that doesn't start with '/' is refused as ENOENT before any pipe or process is made.
  if (opts.path.empty() || opts.path[0] != '/') {
    return Fail(Error::Errno(ENOENT, "fork/exec", opts.path));
  }
  Pipe in, out;
  if (int err = in.Open()) return Fail(Error::Errno(err, "pipe", opts.path));
  if (int err = out.Open()) return Fail(Error::Errno(err, "pipe", opts.path));

  pid_t pid = -1;
  if (int err = Spawn(opts, in.read.fd, out.write.fd, &pid)) {
    return Fail(Error::Errno(err, "fork/exec", opts.path));
  }
  // The parent drops the child's ends so stdout reaches end of file once the child side closes it,
  // and the child sees end of input once in.write closes.
  in.read.Close();
  out.write.Close();
  ::fcntl(in.write.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(out.read.fd, F_SETFL, O_NONBLOCK);

  const auto deadline = Clock::now() + opts.timeLimit;
  std::string_view to_write = opts.stdinBytes;
  // With no input to send, the child gets end of file at once.
  if (to_write.empty()) in.write.Close();
  std::string output;
  bool out_open = true;
  int status = 0;
  bool reaped = false;
  char buf[16384];

  for (;;) {
    // waitpid is only polled after stdout has ended, and with WNOHANG so the deadline check still
    // runs between attempts.
    if (!out_open) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        reaped = true;
        break;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      KillAndReap(pid);
      return Fail(ProcessError(-1, fmt::format("{} did not end within {} ms", opts.path,
                                               opts.timeLimit.count())));
    }
    struct pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out.read.fd, POLLIN, 0};
    if (in.write.fd >= 0) fds[n++] = {in.write.fd, POLLOUT, 0};
    // Once standard output has ended only the exit is awaited; poll then
    // serves as a short sleep between checks.
    int wait_ms = out_open ? static_cast<int>(std::min<long>(left.count(), 1000)) : 5;
    // With no descriptors to watch, poll is only a sleep of at most 5 ms.
    int pr = ::poll(fds, n, n == 0 ? std::min(wait_ms, 5) : wait_ms);
    if (pr < 0 && errno != EINTR) {
      int err = errno;
      KillAndReap(pid);
      return Fail(Error::Errno(err, "poll", opts.path));
    }
    // Timeouts and EINTR loop back to the deadline check.
    if (pr <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.write.fd) {
        ScopedNoSigpipe no_sigpipe;
        // If the child closed its stdin, this write fails with EPIPE instead of raising SIGPIPE,
        // and the branch below closes the write end.
        ssize_t w = ::write(in.write.fd, to_write.data(), to_write.size());
        if (w > 0) to_write.remove_prefix(static_cast<size_t>(w));
        // A tool that does not read its input is no failure of ours.
        if (to_write.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) in.write.Close();
      } else {
        ssize_t r = ::read(out.read.fd, buf, sizeof buf);
        if (r > 0) {
          // The check runs before appending, so a read that would cross the cap fails even though
          // part of it would fit; e.g. 1040000 bytes held plus 16384 read exceeds 1048576.
          if (output.size() + static_cast<size_t>(r) > opts.maxStdoutBytes) {
            KillAndReap(pid);
            return Fail(ProcessError(-1, fmt::format("{} printed more than {} bytes", opts.path,
                                                     opts.maxStdoutBytes)));
          }
          output.append(buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          out_open = false;
          out.read.Close();
        }
      }
    }
  }
  if (!reaped) KillAndReap(pid);
  // Only a normal exit with status 0 returns the output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(StatusError(status));
  return output;
}

}  // namespace platform
