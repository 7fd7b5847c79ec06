// The directory proxy user's name and password, asked anew at every
// discovery attempt from the proxy credential tool (env.paths.credentialTool,
// run once with "username" and once with "password"; "dummy reader" on its
// standard input; its whole standard output is the value, less every line
// feed and tab). Nothing here is logged, and the password never appears on
// a command line.
#pragma once

#include <string>

#include "platform/env.h"
#include "platform/error.h"

namespace tarq {

struct Credentials {
  std::string user;
  std::string password;  // wiped when the record goes

  Credentials() = default;
  Credentials(const Credentials&) = default;
  Credentials(Credentials&&) = default;
  Credentials& operator=(const Credentials&) = default;
  Credentials& operator=(Credentials&&) = default;
  ~Credentials();
  void WipePassword();  // overwrites the bytes, then empties it
};

// On success either field may be empty (the tool printed nothing); the
// caller refuses empty ones. The tool's run is bounded by
// env.waits.credentialTool and its output by kMaxCredentialToolOutput.
platform::Result<Credentials> GetUserNamePwd(const platform::Env& env);

inline constexpr std::size_t kMaxCredentialToolOutput = 1 << 20;

}  // namespace tarq
