// The agent's start-up sequence, run on the main thread:
//
//   1. build the HTTPS client (its lines go to standard error)
//   2. open the agent log file and make it the log's destination  -> 1
//   3-5. load the settings file, make and store a GUID if it has none -> 1
//   6. discover the telemetry server: two attempts, waits of 120 and 240 s -> 32
//   7. start the RPC service on its own thread
//   8. read the agent port ("8000" when the file can't be read)
//   9. register with the telemetry server                        -> 32
//  10. store the answered opt-in when it differs from the loaded one
//  11-13. "Agent started Successfully", wait for SIGINT/SIGTERM, exit 0
//
// The steps that reach other subsystems come in through StartupSteps so
// in-process tests can replace them.
#pragma once

#include <functional>
#include <string>

#include "agent/state.h"
#include "platform/error.h"

namespace agent {

inline constexpr int kExitOk = 0;
inline constexpr int kExitSetup = 1;
inline constexpr int kExitTelemetry = 32;

struct StartupSteps {
  std::function<platform::Status()> initClient;
  std::function<platform::Result<std::string>()> discoverTelemetry;
  // Runs the RPC service; does not return while it serves.
  std::function<void()> setUpRPCServer;
  // Returns the opt-in that the telemetry server answered.
  std::function<platform::Result<std::string>(const std::string& address, const std::string& port)>
      registerWithTelemetryServer;
  std::function<void()> waitForSignal;
};

// The real subsystems.
StartupSteps ProductionSteps(Agent& agent);

// Runs the sequence and returns the exit status. On a fatal failure it
// returns at once; the caller ends the process without waiting for the RPC
// thread.
int RunAgent(Agent& agent, StartupSteps& steps);

}  // namespace agent
