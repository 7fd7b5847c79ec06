// Helpers shared by the directory discovery tests: temporary folders, log
// capture, test certificates made with the openssl CLI, the fake proxy
// credential tool, and a real slapd started once per test process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/env.h"
#include "support/test_env.h"

namespace tarq_test {

using testing_support::LogCapture;
using testing_support::TempDir;

// Runs a shell command line for test set-up; fails the test on a non-zero
// status.
void MustRun(const std::string& command);

// A port on 127.0.0.1 that nobody listens on (just released).
uint16_t FreePort();

// Certificates for the tests, made once per process with the openssl CLI.
struct TestPki {
  std::string dir;
  std::string caPem;          // the test CA
  std::string serverPem;      // CN srv1.test, SAN srv1.test, localhost, 127.0.0.1; by the CA
  std::string serverKey;
  std::string otherCaPem;     // a CA that signed nothing we trust
  std::string otherNamePem;   // CN other.test, by the CA
  std::string otherCaServerPem;  // CN srv1.test, by the other CA
  std::string otherCaServerKey;
  std::string caDir;          // trusted CA folder holding only caPem (ends with "/")
  std::string otherCaDir;     // trusted CA folder holding only otherCaPem
};
const TestPki& Pki();

// The real directory server: LDAPS and LDAP (StartTLS) on 127.0.0.1 at
// free high ports, schema and seeded tree from tests/tarq/slapd/.
struct Slapd {
  uint16_t ldapsPort = 0;
  uint16_t ldapPort = 0;
  pid_t pid = -1;
  std::string dir;
};
const Slapd& SharedSlapd();  // started on first use, stopped at exit

// The fake proxy credential tool: a shell script printing `user` for
// "username" and `password` for "password" (printf %b escapes apply), and
// recording its arguments and standard input beside itself.
std::string WriteCredentialTool(const TempDir& dir, const std::string& user,
                                const std::string& password);

// An Env whose paths point into `dir`, with the slapd ports, the test PKI
// and a credential tool that binds as the proxy user.
platform::Env DirectoryEnv(const TempDir& dir);

// Writes the directory server configuration file for `serverName`, context
// and tree into env.paths.directoryConfig.
void WriteDirectoryConfig(const platform::Env& env, const std::string& serverName,
                          const std::string& context, const std::string& tree = "TREE");

}  // namespace tarq_test
