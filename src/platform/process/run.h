// Runs a program by absolute path, never through a shell, and returns what
// it printed on standard output.
//
// The child gets `args` as argv[1..] (argv[0] is the path), `stdinBytes` on
// standard input (then end of file), /dev/null as standard error, and the
// caller's environment and working directory. It runs in a process group of
// its own so that a time-out ends it together with anything it started.
// Every descriptor the runner opens is close-on-exec, so the child inherits
// only its three standard streams from us; the child is always reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

struct RunOptions {
  std::string path;                 // absolute; no search path is used
  std::vector<std::string> args;    // argv[1..]
  std::string stdinBytes;
  std::chrono::milliseconds timeLimit{30000};
  std::size_t maxStdoutBytes = 1 << 20;
};

// The child's whole standard output when it exited with status 0.
// Errors (kind kProcess unless said otherwise):
//   could not start      -> kErrno, "fork/exec <path>: <errno text>"
//   non-zero exit status -> code = status, "exit status <n>"
//   ended by a signal    -> code = -signal, "signal: <name>"
//   ran past timeLimit   -> killed; "<path> did not end within <n> ms"
//   printed too much     -> killed; "<path> printed more than <n> bytes"
Result<std::string> RunCapture(const RunOptions& opts);

}  // namespace platform
