// Serves the RPC endpoint for bench/rpc_bench.sh and prints its address.
//
//   rpc_bench_server empty     every method answers the empty reply at once:
//                              the cost of the endpoint alone
//   rpc_bench_server handler   the agent's real Handler on an Env under a
//                              fresh temporary folder with an empty spool
//
// Runs until SIGTERM or SIGINT, then stops the server and removes the folder.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "agent/handler.h"
#include "agent/rpc_server.h"
#include "support/test_env.h"

int main(int argc, char** argv) {
  const bool real = argc > 1 && std::strcmp(argv[1], "handler") == 0;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // inherited by every server thread

  testing_support::TempDir dir;
  testing_support::TestEnv test_env(dir.path());
  agent::Agent agent(test_env.env);
  agent.state.serverGUID = "bench-guid";
  agent.state.agentPort.Set("8443");
  agent::Handler handler(agent);

  agent::RpcMethods m;
  if (real) {
    m = agent::RpcMethods::For(handler);
  } else {
    m.getTelemetry = [](const agent::GetHealthReq&, agent::RPCResp&, agent::CallContext&) {
      return platform::Status{};
    };
    m.optIn = [](const agent::OptInReq&, agent::RPCResp&, agent::CallContext&) { return platform::Status{}; };
    m.updateAgentConfig = [](const agent::AgtPobInfo&, agent::RPCResp&, agent::CallContext&) {
      return platform::Status{};
    };
  }
  auto server = std::make_unique<agent::RpcServer>(m);
  if (!server->Register()) return 1;
  auto port = server->Start(0);
  if (!port) return 1;
  std::printf("127.0.0.1:%u\n", *port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server->Stop();
  server.reset();
  platform::Logger::Instance().ResetToStderr();
  return 0;
}
