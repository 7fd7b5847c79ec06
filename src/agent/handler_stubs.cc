// Placeholder bodies until each method lands in its own file.
#include "agent/handler.h"

namespace agent {

platform::Status Handler::GetTelemetryHandler(const GetHealthReq&, RPCResp&, CallContext&) {
  EnterMethodFrame(agent_);
  return {};
}

platform::Status Handler::TelemetryOptInHandler(const OptInReq&, RPCResp&, CallContext&) {
  EnterMethodFrame(agent_);
  return {};
}

platform::Status Handler::UpdateAgentConfig(const AgtPobInfo&, RPCResp&, CallContext&) {
  EnterMethodFrame(agent_);
  return {};
}

}  // namespace agent
