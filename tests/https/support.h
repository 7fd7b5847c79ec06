// Test peers and helpers of the HTTPS client and registration tests: the
// certificates (made once per process by tests/peers/make_test_certs.sh),
// the scripted telemetry server (tests/peers/telemetry_server.py), a
// capture of the process log, and agents built over a temporary folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "agent/state.h"
#include "platform/json/reader.h"
#include "support/test_env.h"

namespace https_test {

// The folder of generated certificates ("<dir>/ca.pem", ...).
const std::string& CertDir();
std::string Cert(const std::string& name);  // CertDir() + "/" + name

using testing_support::LogCapture;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

class TelemetryServer {
 public:
  struct Config {
    std::string cert = "server.pem";  // in CertDir()
    std::string key = "server.key";
    bool clientAuth = true;           // require a certificate from ca.pem
    std::string script = R"({"responses":[{"status":200,"body":"{\"opt-in\":\"yes\"}"}]})";
  };
  explicit TelemetryServer(Config config);
  ~TelemetryServer();
  TelemetryServer(const TelemetryServer&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Recorded events of this kind ("request", "handshake-failed", "reset"),
  // waiting up to 5 s for at least `min_count` of them.
  std::vector<platform::json::Value> Events(const std::string& kind, size_t min_count = 0) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// A member of a recorded event ("" when missing or not a string).
std::string Member(const platform::json::Value& v, const std::string& name);
// The value of a recorded request header ("" when missing).
std::string Header(const platform::json::Value& request, const std::string& name);
// The recorded body bytes.
std::string Body(const platform::json::Value& request);

// A port on 127.0.0.1 where nothing listens.
uint16_t UnusedPort();

// Records every requested sleep and returns at once.
struct SleepLog {
  std::mutex mu;
  std::vector<std::chrono::seconds> waits;
  size_t count() {
    std::lock_guard lock(mu);
    return waits.size();
  }
};

// An agent whose paths point into `root`: certs/ (trusted CA folder),
// servercert.pem, serverkey.pem, hux.conf, ...; sleeps go to `sleeps`.
std::unique_ptr<agent::Agent> MakeAgent(const std::string& root, SleepLog* sleeps);

}  // namespace https_test
