// InitClient: the one HTTPS client to the telemetry server, and this
// server's TLS name.
//
// Reads the trusted CA folder (every entry, in byte order of name; any
// entry that can't be read stops the set-up), the server certificate file
// (its first PEM block gives yavServerDNS) and the server key file. The
// client trusts only the folder's certificates and offers the server
// certificate chain with its key. A key that doesn't match the certificate
// doesn't stop the set-up: the client is built offering no certificate and
// the pairing error is returned afterwards. Every failure is logged once;
// the key's content never reaches a log line or an error text.
//
// Runs once, on the main thread, before the log file is open (its lines go
// to standard error) and before any other thread exists.
#pragma once

#include <cstddef>

#include "agent/state.h"
#include "platform/error.h"

namespace agent {

// Answers of the telemetry server are a small JSON object; a body beyond
// this size is refused while it is read, so a faulty or hostile server can't
// make the agent hold (and parse) an unbounded answer.
inline constexpr std::size_t kMaxAnswerBodyBytes = 1 << 20;

// Sets agent.state.yavServerDNS and agent.state.telemetryClient (see the
// table in starthttp.cc for which are set on which failure).
platform::Status InitClient(Agent& agent);

}  // namespace agent
