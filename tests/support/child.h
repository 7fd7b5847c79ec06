// A child process for tests: started with fork/exec, its standard output
// and error sent to files, stopped and reaped by the owner.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

// Owns at most one child process at a time; copying is deleted, and destruction kills and reaps a
// child still running.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path,
        const std::vector<std::string>& extra_env = {}) {
    Start(argv, out_path, err_path, extra_env);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Kill(); }

  // Kills and reaps any earlier child first, then clears the old status so running() reflects the
  // new one; if fork fails pid_ is -1 and running() is false.
  void Start(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path,
             const std::vector<std::string>& extra_env = {}) {
    Kill();
    status_.reset();
    pid_ = ::fork();
    if (pid_ == 0) {
      // In the child, output files are truncated, stdin comes from /dev/null, and the child gets a
      // process group of its own.
      int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::setpgid(0, 0);
      // Entries are "NAME=value" strings handed to putenv before exec.
      for (const auto& e : extra_env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      // argv[0] must be a path, since execv does not search PATH; exit code 127 means exec failed.
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }

  pid_t pid() const { return pid_; }
  // False before any start, after a failed fork, and once Wait has reaped the child.
  bool running() const { return pid_ > 0 && !status_; }

  void Signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }

  // Exit status (or 128 + signal), or nullopt after the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    // Polls with WNOHANG every 10ms until the child is reaped or the timeout passes.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // A child killed by SIGKILL (9) reports 128 + 9 = 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After reaping, later calls return the stored status without calling waitpid again.
    return status_;
  }

  // Sends SIGKILL to the child's pid only, then waits up to 10s to reap it.
  void Kill() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace testing_support
