/*
 * Runs the agent's start-up sequence on the main thread and returns its exit status. Loading
 * settings, discovery and registration share one TelemetryConf, so an opt-in forced to "no" during
 * discovery is what the registration answer is later compared with. Steps that reach other
 * subsystems are called through StartupSteps and waits through agent.env, so the order stays fixed
 * here while tests replace the bodies.
 */
#include "agent/startup.h"

#include <thread>

#include "agent/records.h"
#include "agent/settings.h"
#include "platform/fs.h"
#include "platform/log/logger.h"

namespace agent {
namespace {

// Discovery with its retry; false when the agent must give up.
bool DiscoverWithRetry(Agent& agent, StartupSteps& steps, TelemetryConf& conf) {
  // Waits double after each failed attempt: attempt one fails and sleeps 120 s, attempt two fails
  // and sleeps 240 s, then failures reaches 2 and the agent gives up after 360 s of waiting.
  auto wait = agent.env.waits.discoveryFirst;
  int failures = 0;
  for (;;) {
    auto addr = steps.discoverTelemetry();
    // Cleared on failure, so no address from an earlier attempt is kept.
    agent.state.telemetryServerAddr = addr ? *addr : std::string();
    if (addr) return true;

    // A missing attribute is stored as opt-in "no" only once, because conf.OptIn is updated and
    // later failures skip the write; the write's result is ignored and discovery goes on.
    if (addr.error().Is(platform::ErrorKind::kAttributeNotFound) && conf.OptIn != "no") {
      platform::Logf("Attribute telemetry-server-info not found, setting opt-in information to \"{}\"", "no");
      conf.OptIn = "no";
      (void)UpdateOptinConfigInfo(agent, agent.state.serverGUID, "no");
    }
    platform::Logf("Unable to fetch Telemetry configuration, going to sleep for {} seconds.", wait.count());
    agent.env.sleep(wait);
    if (++failures >= 2) {
      platform::Log("Unable to fetch Telemetry configuration, Giving up!!! Shutting down....");
      return false;
    }
    wait *= 2;
  }
}

}  // namespace

int RunAgent(Agent& agent, StartupSteps& steps) {
  // 1. Not acted on: a registration without a client fails later.
  (void)steps.initClient();

  // 2.
  auto log_file = platform::OpenAppend(agent.env.paths.logFile, 0666);
  if (!log_file) {
    platform::PrintToStderr("Failed to open log file. " + log_file.error().text());
    return kExitSetup;
  }
  platform::Logger::Instance().SetDestination(*log_file);

  // 3-5.
  TelemetryConf conf;
  // Any failure to read the settings file ends start-up with status 1.
  if (auto st = readTelemetryConf(agent, conf); !st) {
    platform::Logf("Error in reading Server GUID from conf file, err : {}", st.error().text());
    return kExitSetup;
  }
  // A record without a GUID gets a new one, stored before anything else uses it.
  if (conf.GUID.empty()) {
    if (auto st = GenerateAndStoreServerGUID(agent, conf); !st) {
      platform::Log("Error in setting the GUID, exiting...");
      return kExitSetup;
    }
  }
  agent.state.serverGUID = conf.GUID;

  // 6.
  if (!DiscoverWithRetry(agent, steps, conf)) return kExitTelemetry;

  // 7. Nothing waits for the service to listen; it lives as long as the process.
  std::thread(steps.setUpRPCServer).detach();

  // 8.
  if (auto port = readConfigFile(agent); port) {
    agent.state.agentPort.Set(*port);
  } else {
    platform::Logf("Error while reading conf file err :{}, proceeding with default port", port.error().text());
    agent.state.agentPort.Set("8000");
  }

  // 9.
  auto optIn = steps.registerWithTelemetryServer(agent.state.telemetryServerAddr, agent.state.agentPort.Get());
  // Registration failure is fatal with status 32, while the RPC thread is already running.
  if (!optIn) {
    platform::Log("Cannot register to telemetry server. Exiting.");
    return kExitTelemetry;
  }

  // 10. Compared with the record as loaded (or as forced to "no").
  if (*optIn != conf.OptIn) {
    platform::Logf("Opt-in information is set to {}", *optIn);
    (void)UpdateOptinConfigInfo(agent, agent.state.serverGUID, *optIn);
  }

  // 11-13.
  platform::Log("Agent started Successfully");
  // Blocks here while the RPC thread keeps serving.
  steps.waitForSignal();
  platform::Log("Shutting down Telemetry agent");
  // Any later log lines go to standard error again.
  platform::Logger::Instance().ResetToStderr();
  return kExitOk;
}

}  // namespace agent
