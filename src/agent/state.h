// The process-wide Agent state and the Agent that owns it.
//
// telemetryClient, yavServerDNS, serverGUID and telemetryServerAddr are
// written only by the start-up sequence before the RPC service starts and
// are read-only afterwards. agentPort is written later too (start-up and the
// agent-port update), so it is guarded and read as a copy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/env.h"
#include "platform/error.h"

namespace platform::https {
class Client;
}

namespace agent {

class GuardedText {
 public:
  std::string Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(std::string v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

struct AgentState {
  std::shared_ptr<platform::https::Client> telemetryClient;
  std::string yavServerDNS;
  std::string serverGUID;
  std::string telemetryServerAddr;
  GuardedText agentPort;
};

struct Agent {
  explicit Agent(platform::Env e) : env(std::move(e)) {}

  platform::Env env;
  AgentState state;
  const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();

  // Registration with the telemetry server (address, agent port) -> the
  // answered opt-in. Set before the RPC service starts; the agent-port
  // update registers through it.
  std::function<platform::Result<std::string>(const std::string&, const std::string&)> registerWithTelemetryServer;

  // Serialises every write of the telemetry settings file.
  std::mutex settingsFileMutex;
  // Serialises collections, so two callers never receive the same file.
  // A collection holds the spool from its listing until the fate of its
  // reply is known, which the RPC server learns on another thread; so the
  // claim is the flag collectionBusy (guarded by collectionMutex), not a
  // lock held across threads.
  std::mutex collectionMutex;
  std::condition_variable collectionIdle;
  bool collectionBusy = false;
  // Serialises agent-port re-registrations (see UpdateAgentConfig).
  std::mutex portUpdateMutex;
};

}  // namespace agent
