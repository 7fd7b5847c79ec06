// Handler: the receiver of the RPC service "Handler". Its three methods are
// what callers reach as Handler.GetTelemetryHandler,
// Handler.TelemetryOptInHandler and Handler.UpdateAgentConfig.
//
// A method fills the reply in place and returns a failure value; a failure
// replaces the reply on the wire with its text. CallContext lets a method
// act on the fate of its reply: the RPC server calls onReplyWritten(true)
// once the whole reply has been written to the connection, or (false) when
// it could not be (the caller had gone, or the write failed). Collection
// deletes its spool files only then.
#pragma once

#include <functional>

#include "agent/records.h"
#include "agent/state.h"
#include "platform/error.h"

namespace agent {

struct CallContext {
  // Set by the method if it needs to know; called exactly once by the server.
  std::function<void(bool delivered)> onReplyWritten;
};

class Handler {
 public:
  explicit Handler(Agent& agent) : agent_(agent) {}

  platform::Status GetTelemetryHandler(const GetHealthReq& req, RPCResp& resp, CallContext& ctx);
  platform::Status TelemetryOptInHandler(const OptInReq& req, RPCResp& resp, CallContext& ctx);
  platform::Status UpdateAgentConfig(const AgtPobInfo& req, RPCResp& resp, CallContext& ctx);

  Agent& agent() { return agent_; }

 private:
  Agent& agent_;
};

// The method frame: makes the agent log file now at its path the log's
// destination for the call, reopening it when the file there is not the one
// in use (removed, rotated, recreated, its mode or owner changed); the old
// handle stays valid for lines in flight. When it cannot be opened, prints
// "Failed to open log file. <err>" on standard error and the call goes on
// with the current destination.
void EnterMethodFrame(const Agent& agent);

}  // namespace agent
