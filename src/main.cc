// telemetry-agent: takes no arguments and reads no environment; everything
// it needs is at fixed paths (see platform/env.h).
#include <csignal>
#include <cstdlib>

#include "agent/startup.h"
#include "platform/env.h"

int main() {
  // A caller that hangs up mid-reply must cost a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  static agent::Agent agent(platform::Env::Production());
  agent::StartupSteps steps = agent::ProductionSteps(agent);
  int status = agent::RunAgent(agent, steps);
  // Threads still serving RPC calls are not waited for.
  std::_Exit(status);
}
