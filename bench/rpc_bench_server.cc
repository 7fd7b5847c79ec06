// Serves the RPC endpoint with empty-reply methods and prints its port, for
// bench/rpc_bench.sh (calls/s and p99 from Go clients, idle RSS).
#include <cstdio>

#include "agent/rpc_server.h"

int main() {
  agent::RpcMethods m;
  m.getTelemetry = [](const agent::GetHealthReq&, agent::RPCResp&, agent::CallContext&) { return platform::Status{}; };
  m.optIn = [](const agent::OptInReq&, agent::RPCResp&, agent::CallContext&) { return platform::Status{}; };
  m.updateAgentConfig = [](const agent::AgtPobInfo&, agent::RPCResp&, agent::CallContext&) {
    return platform::Status{};
  };
  agent::RpcServer server(m);
  if (!server.Register()) return 1;
  auto port = server.Start(0);
  if (!port) return 1;
  std::printf("127.0.0.1:%u\n", *port);
  std::fflush(stdout);
  server.Wait();
}
