// The agent's whole world for one test: tests/peers/stack-up.sh run inside
// this test process's namespaces (after AgentSandbox has bind-mounted the
// fixed paths), slapd on 636/389 and the scripted telemetry server on
// 19000; and the Go net/rpc client against the agent on 65302.
#pragma once

#include <cstdlib>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "e2e/sandbox.h"

namespace e2e {

inline constexpr const char* kSettingsFile = "/etc/opt/zelkor/telemetry/config/telemetry.json";
inline constexpr const char* kSpoolDir = "/var/opt/zelkor/telemetry/data/";
inline constexpr const char* kRpcAddr = "127.0.0.1:65302";
// Sleeps of the agent 100 times shorter: 120 s become 1.2 s, the
// registration's 10 s waits 0.1 s. Set from outside, never in the agent.
// Under AddressSanitizer the preloaded library comes before the sanitizer's
// runtime, which it must be told to accept.
inline const std::vector<std::string> kFastClock = [] {
  std::vector<std::string> env = {"LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                                  "FAKETIME=+0 x100"};
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
  return env;
}();

// One request that reached the telemetry server.
struct Registration {
  std::string path;
  std::string body;  // raw bytes
};

class Stack {
 public:
  // `args`: stack-up.sh options (see its header).
  Stack(const AgentSandbox& box, const std::vector<std::string>& args = {});
  ~Stack();
  bool up() const { return up_; }
  const std::string& error() const { return error_; }
  const std::string& root() const { return root_; }

  // Replaces the telemetry server's script (read again on its next request).
  void SetScript(const std::string& json);
  std::vector<Registration> Registrations() const;
  // Waits until the telemetry server has seen `n` requests.
  bool WaitForRegistrations(size_t n, std::chrono::milliseconds timeout) const;
  // Adds telemetry-server-info to ou=servers,o=acme as the directory admin.
  bool AddAttribute();

 private:
  std::string root_;
  bool up_ = false;
  std::string error_;
};

// The Go client (tests/peers/goclient), built once per build folder.
struct GoResult {
  int status = -1;
  std::string out;
};
GoResult RunGo(const std::vector<std::string>& args);

// A reply as the Go caller received it.
struct Reply {
  bool ok = false;  // the client ran and printed a reply
  bool err = false;
  std::string code;     // HttpErrorCode
  std::string message;  // HttpErrorMessage
  long respCode = -1;
  std::string callError;  // text the caller got instead of a reply
  std::string raw;
};
Reply Call(const std::string& method, const std::string& arg);
// One collection; the document (if any) in *doc.
Reply Collect(std::string* doc);
bool WaitForPort(int port, std::chrono::milliseconds timeout);
// Checks `done` every 20 ms until it holds (true) or `timeout` has passed.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
bool PortOpen(int port);

}  // namespace e2e
