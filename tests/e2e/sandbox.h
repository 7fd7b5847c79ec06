// The real binary as in production: this test process moves itself into
// private mount and network namespaces (loopback up) before any test runs,
// and each test bind-mounts a temporary folder over the agent's fixed paths.
// Peers started by the test run in the same namespaces.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/test_env.h"

namespace e2e {

// True when the namespaces are in place (the process runs as root).
bool SandboxReady();
std::string SandboxSkipReason();

// A temporary root mirroring the fixed layout, bind-mounted over
// /etc/opt/zelkor, /var/opt/zelkor, /opt/zelkor and /etc/ssl/servercerts.
class AgentSandbox {
 public:
  AgentSandbox();
  ~AgentSandbox();

  const std::string& root() const { return root_; }
  // The production paths (as the agent sees them) for reading and writing.
  platform::Paths paths() const;

  // Starts the agent; stdout and stderr go to files under the root.
  void StartAgent(const std::vector<std::string>& extra_env = {});
  testing_support::Child& agent() { return agent_; }
  std::string Stderr() const;
  std::string Log() const;
  // Log lines without their date and time; checks each line's form.
  std::vector<std::string> LogMessages() const;
  // Waits until the log holds `text`, or the agent exits, or the timeout.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout);

 private:
  testing_support::TempDir dir_;
  std::string root_;
  testing_support::Child agent_;
};

// Splits a log into messages, asserting the "YYYY/MM/DD HH:MM:SS " form of
// every line.
std::vector<std::string> SplitLogLines(const std::string& raw);

}  // namespace e2e
