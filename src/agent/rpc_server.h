// The agent's RPC endpoint: service "Handler" with GetTelemetryHandler,
// TelemetryOptInHandler and UpdateAgentConfig, served net/rpc-style on
// env.ports.rpc (see platform/netrpc/server.h for the wire and limits).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agent/handler.h"
#include "agent/records.h"
#include "agent/state.h"
#include "platform/error.h"
#include "platform/gob/types.h"
#include "platform/netrpc/server.h"

namespace agent {

// The three methods, so tests can serve doubles; For() binds a Handler.
struct RpcMethods {
  std::function<platform::Status(const GetHealthReq&, RPCResp&, CallContext&)> getTelemetry;
  std::function<platform::Status(const OptInReq&, RPCResp&, CallContext&)> optIn;
  std::function<platform::Status(const AgtPobInfo&, RPCResp&, CallContext&)> updateAgentConfig;

  static RpcMethods For(Handler& handler);
};

// The records as they travel (field names are the wire names).
const platform::gob::Type& GetHealthReqType();
const platform::gob::Type& OptInReqType();
const platform::gob::Type& AgtPobInfoType();
const platform::gob::Type& RPCRespType();
platform::gob::Value ToValue(const RPCResp& r);
RPCResp RPCRespFrom(const platform::gob::Value& v);
platform::gob::Value ToValue(const GetHealthReq& r);
platform::gob::Value ToValue(const OptInReq& r);
platform::gob::Value ToValue(const AgtPobInfo& r);

class RpcServer {
 public:
  explicit RpcServer(RpcMethods methods, platform::netrpc::Options options = {});
  ~RpcServer();

  // Registers service "Handler"; fails only on a programming error.
  platform::Status Register();
  // Listens on every local address (port 0 picks one); returns the port.
  platform::Result<uint16_t> Start(uint16_t port);
  void Wait();
  void Stop();

 private:
  RpcMethods methods_;
  platform::netrpc::Server server_;
};

// Runs the endpoint for the life of the process; returns only when it
// cannot serve (registration failed, the port could not be opened).
void setUpRPCServer(Agent& agent);

}  // namespace agent
