// Readers of the directory server configuration file (key=value lines,
// never written by the agent). Two readers with deliberately different
// rules:
//   GetServerCxt  - discovery: keys "hux.server-name", "hux.server-context",
//                   "base.tree-name"; the last matching line wins; errors are
//                   returned, nothing is logged.
//   GetServerName - registration: key "server-name"; the first matching line
//                   with an "=" wins; failures are only logged.
// In both, a key matches anywhere in a line, case-sensitively, with no
// trimming. Lines end at a line feed (a carriage return before it is
// dropped); a line longer than kMaxLineBytes - 1 bytes (its line feed not
// counted) ends the reading with an error.
#pragma once

#include <cstddef>
#include <string>

#include "platform/env.h"
#include "platform/error.h"

namespace tarq {

inline constexpr std::size_t kMaxLineBytes = 65536;  // one line and its line end

struct ServerCxt {
  std::string serverName;
  std::string serverFdn;  // ".CN=<name>.<context>.T=<tree>."
};

// Reads the file anew on every call. Both fields are non-empty on success.
platform::Result<ServerCxt> GetServerCxt(const platform::Paths& paths);

// The server name, or "" when none was found or the file could not be read
// (then "Failed to get server name, error = <text>" is logged). Safe to call
// from several threads at once.
std::string GetServerName(const platform::Paths& paths);

}  // namespace tarq
