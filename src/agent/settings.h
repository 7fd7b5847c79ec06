// The telemetry settings file and the agent configuration file.
//
// The settings file holds the opt-in and the server GUID. Every writer
// produces exactly this form (UTF-8, values escaped as the JSON writer
// does, no line feed after the closing brace):
//
//   {
//    "opt-in": "<OptIn>",
//    "guid": "<GUID>"
//   }
//
// Writes are serialised through Agent::settingsFileMutex and atomic (new
// file, fsync, rename), so concurrent writers never interleave and a failed
// write leaves the previous content intact. A new file gets mode 0644 less
// the umask; an existing one keeps its mode and owner.
//
// The agent configuration file is only read: {"Asi": {"agtport": "8000"}}.
#pragma once

#include <string>

#include "agent/records.h"
#include "agent/state.h"
#include "platform/error.h"

namespace agent {

// The written form of the settings file.
std::string EncodeTelemetryConf(const TelemetryConf& conf);

// Decodes settings file content into `conf` (which is left partly filled
// when a member has the wrong type).
platform::Status DecodeTelemetryConf(std::string_view content, TelemetryConf& conf);

// "{OptIn:<opt-in> GUID:<guid>}", the record as log lines print it.
std::string FormatTelemetryConf(const TelemetryConf& conf);

// Replaces the settings file with `content` (serialised, atomic).
platform::Status WriteTelemetrySettings(Agent& agent, std::string_view content);
// The same for a caller that already holds agent.settingsFileMutex, for a
// read-modify-write that must not interleave with other writers.
platform::Status WriteTelemetrySettingsLocked(Agent& agent, std::string_view content);

// Fills `conf` from the settings file; `conf` changes only on success.
platform::Status readTelemetryConf(const Agent& agent, TelemetryConf& conf);

// Puts a new server GUID into conf.GUID (kept even if storing fails) and
// stores the record.
platform::Status GenerateAndStoreServerGUID(Agent& agent, TelemetryConf& conf);

// Stores a settings file holding exactly these two values.
platform::Status UpdateOptinConfigInfo(Agent& agent, const std::string& guid, const std::string& optIn);

// The agent port from the agent configuration file; logs nothing and
// applies no default.
platform::Result<std::string> readConfigFile(const Agent& agent);

// A new RFC 4122 version 4 UUID, in its 36-character lower-case text form,
// from the kernel's random source.
platform::Result<std::string> NewServerGUID();

}  // namespace agent
