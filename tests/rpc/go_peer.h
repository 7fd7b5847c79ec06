// The Go peer of these tests: tests/peers/goclient, built once per test
// binary with the local toolchain only (no module downloads), and a way to
// run it and capture its output.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace rpctest {

inline std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Builds the Go program in `source` (a folder of main package files) into
// TEST_BINARY_DIR/`name` with the local toolchain only: no modules, no
// downloads. Returns the binary's path, or "" with the compiler's output in
// *error.
inline std::string GoBuild(const std::string& source, const std::string& name, std::string* error) {
  const std::string dir = TEST_BINARY_DIR;
  const std::string bin = dir + "/" + name;
  const std::string cmd = "cd '" + source + "' && env GO111MODULE=off GOTOOLCHAIN=local GOPROXY=off GOFLAGS= GOCACHE='" +
                          dir + "/gocache' GOPATH='" + dir + "/gopath' go build -o '" + bin + "' . 2>&1";
  int status = 0;
  *error = Shell(cmd, &status);
  return status == 0 ? bin : std::string();
}

// Path of the built goclient, or "" if the build failed (the message is in
// *error).
inline const std::string& GoClient(std::string* error = nullptr) {
  static std::once_flag once;
  static std::string path, build_error;
  std::call_once(once, [] { path = GoBuild(TEST_SOURCE_DIR "/peers/goclient", "goclient", &build_error); });
  if (error) *error = build_error;
  return path;
}

}  // namespace rpctest
