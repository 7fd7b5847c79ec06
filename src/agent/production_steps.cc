// Binds the start-up sequence to the real subsystems. Pieces that have not
// landed yet answer with an error, which the sequence treats as it would a
// real failure.
#include "agent/startup.h"
#include "platform/signals.h"

namespace agent {

StartupSteps ProductionSteps(Agent& agent) {
  StartupSteps steps;
  steps.initClient = [] { return platform::Status(); };
  steps.discoverTelemetry = []() -> platform::Result<std::string> {
    return platform::Fail(platform::Error::Generic("directory discovery is not available"));
  };
  steps.setUpRPCServer = [] {};
  steps.registerWithTelemetryServer = [](const std::string&, const std::string&) -> platform::Result<std::string> {
    return platform::Fail(platform::Error::Generic("registration is not available"));
  };
  steps.waitForSignal = platform::WaitForStopSignal;
  (void)agent;
  return steps;
}

}  // namespace agent
