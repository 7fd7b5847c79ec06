// RegisterWithTelemetryServer: announces this server to the telemetry
// server and returns the opt-in that it answers.
//
// POSTs {"name","host","guid"} as JSON to
// "https://" + address + "/api/v1/telemetry/register" through the agent's
// HTTPS client. One retry counter, starting at 0, serves two rules: when no
// answer comes, another attempt follows while the counter is at most 3;
// after a 503 or 504, while it is at most 5. Each retry waits
// env.waits.registrationRetry and adds 1. So no answer alone allows 5
// attempts, 503/504 alone 7, and a mix shares the count.
//
// Every failure is logged exactly once and returned; the opt-in is only
// returned on success. Refused before any request: a missing HTTPS client
// (InitClient failed) and an address that can't be the host part of a URL.
//
// Safe to run on several threads at once: each call owns its records and
// counter, and only reads the Agent state.
#pragma once

#include <string>
#include <string_view>

#include "agent/state.h"
#include "platform/error.h"

namespace agent {

platform::Result<std::string> RegisterWithTelemetryServer(Agent& agent, const std::string& address,
                                                          const std::string& agentPort);

// Whether `address` can stand between "https://" and the path: non-empty
// printable ASCII without blanks and without the characters that would end
// or re-shape the authority ("/", "?", "#", "@", "\\").
bool IsUsableAddress(std::string_view address);

}  // namespace agent
