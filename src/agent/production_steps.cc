// Binds the start-up sequence to the real subsystems.
#include "agent/registration.h"
#include "agent/rpc_server.h"
#include "agent/starthttp.h"
#include "agent/startup.h"
#include "platform/signals.h"
#include "tarq/discover.h"

namespace agent {

// Every lambda captures agent by reference, so the returned steps must not outlive it. The
// registration callable is stored on the agent before it is copied into
// steps.registerWithTelemetryServer, so the step and the agent's member call the same function.
StartupSteps ProductionSteps(Agent& agent) {
  agent.registerWithTelemetryServer = [&agent](const std::string& address, const std::string& port) {
    return RegisterWithTelemetryServer(agent, address, port);
  };
  StartupSteps steps;
  steps.initClient = [&agent] { return InitClient(agent); };
  steps.discoverTelemetry = [&agent] { return tarq::DiscoverTelemetry(agent.env); };
  steps.setUpRPCServer = [&agent] { setUpRPCServer(agent); };
  steps.registerWithTelemetryServer = agent.registerWithTelemetryServer;
  steps.waitForSignal = platform::WaitForStopSignal;
  return steps;
}

}  // namespace agent
