// Every fixed path, port and wait of the agent, in one place. The binary
// always uses Env::Production(); tests build an Env that points at a
// temporary folder and sleeps briefly. Nothing reads the environment or the
// command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

struct Paths {
  std::string logFile = "/var/opt/zelkor/log/telemetry/agent.log";
  std::string telemetrySettings = "/etc/opt/zelkor/telemetry/config/telemetry.json";
  std::string agentConfig = "/etc/opt/zelkor/coreagent/.configipc.conf";
  std::string directoryConfig = "/etc/opt/zelkor/Oberlumina/conf/hux.conf";
  std::string trustedCaDir = "/etc/opt/zelkor/certs/";
  std::string serverCert = "/etc/ssl/servercerts/servercert.pem";
  std::string serverKey = "/etc/ssl/servercerts/serverkey.pem";
  std::string spoolDir = "/var/opt/zelkor/telemetry/data/";
  std::string credentialTool = "/opt/zelkor/sentrel/bin/st_get_logon";
};

struct Ports {
  uint16_t rpc = 65302;
  uint16_t ldaps = 636;
  uint16_t ldap = 389;
  std::string telemetrySuffix = ":19000";
};

struct Waits {
  std::chrono::seconds discoveryFirst{120};      // doubled after each failure
  std::chrono::seconds registrationRetry{10};
  std::chrono::seconds ldapConnect{60};
  std::chrono::seconds httpsRequest{300};
  std::chrono::seconds credentialTool{30};       // a hung tool must not hold start-up
};

struct Env {
  Paths paths;
  Ports ports;
  Waits waits;
  // How the agent sleeps for `waits`; tests replace it with a short or
  // recording sleep. The argument is the nominal wait.
  std::function<void(std::chrono::seconds)> sleep;

  static Env Production();
};

}  // namespace platform
