// Handler.UpdateAgentConfig: a changed agent port is registered with the
// telemetry server and then adopted, whatever the registration's outcome.
#include "agent/handler.h"
#include "platform/log/logger.h"
#include "platform/log/record.h"

namespace agent {

platform::Status Handler::UpdateAgentConfig(const AgtPobInfo& req, RPCResp&, CallContext&) {
  EnterMethodFrame(agent_);
  const std::string& port = req.Asi.AgtPort;
  platform::Logf("agent config - {}",
                 platform::FormatRecord({{"Asi", platform::FormatRecord({{"AgtPort", platform::LogSafe(port)}}, true)}}, true));

  // Updates run one at a time: the same port is never registered twice at
  // once, and the last update to finish is the port that stays.
  std::lock_guard lock(agent_.portUpdateMutex);
  std::string current = agent_.state.agentPort.Get();
  // Empty: start-up has not read the port yet, so there is nothing to change.
  if (current.empty() || current == port) return {};

  if (agent_.registerWithTelemetryServer) {
    // The outcome is not used: registration logs its own failures.
    (void)agent_.registerWithTelemetryServer(agent_.state.telemetryServerAddr, port);
  }
  agent_.state.agentPort.Set(port);
  return {};
}

}  // namespace agent
