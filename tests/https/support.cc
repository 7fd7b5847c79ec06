/*
 * Test helpers for the HTTPS client and registration tests. A folder of test certificates is
 * generated by a shell script and shared by concurrent test processes through a file lock.
 * TelemetryServer runs a Python peer as a child process: it writes the response script and an
 * empty record file, learns the port from the child's first output line, and Events then polls the
 * JSON lines the peer appends to that record. Member, Header and Body read fields out of those
 * recorded events. MakeAgent builds an agent whose paths all sit under one root and whose sleeps
 * go into a SleepLog.
 */
#include "support.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/log/logger.h"

namespace https_test {
namespace fs = std::filesystem;

// Made once and shared by every test process of this build (ctest runs each
// test in a process of its own): kept under the build folder, guarded by a
// lock, and made anew after a day, well before the certificates expire.
const std::string& CertDir() {
  // The lambda runs once per process because it initialises a function-local static. If it throws,
  // the static stays uninitialised, so the next call tries again. The exclusive flock makes other
  // processes wait while one of them regenerates the folder.
  static const std::string dir = [] {
    std::string d = std::string(TEST_BINARY_DIR) + "/https-test-certs";
    // The lock file sits beside the folder, not inside it, because remove_all below deletes the
    // whole folder.
    int lock = ::open((d + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("locking the test certificates failed");
    struct stat st;
    // The "ready" marker is written only after the script succeeds. A folder left by an
    // interrupted run has no marker and counts as stale. The age limit is 24 * 3600 = 86400
    // seconds since the marker's mtime.
    bool fresh = ::stat((d + "/ready").c_str(), &st) == 0 && ::time(nullptr) - st.st_mtime < 24 * 3600;
    if (!fresh) {
      std::error_code ec;
      // The error_code overload keeps a missing folder from throwing on the first run.
      fs::remove_all(d, ec);
      std::string cmd = fmt::format("/bin/sh {}/peers/make_test_certs.sh {} >/dev/null 2>&1", TEST_SOURCE_DIR, d);
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("making test certificates failed");
      WriteFile(d + "/ready", "");
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return d;
  }();
  return dir;
}

// Only joins the path. Calling it may trigger certificate generation through CertDir, but the
// named file is never checked to exist.
std::string Cert(const std::string& name) { return CertDir() + "/" + name; }


// The constructor does not return until the child has printed "PORT <n>". Otherwise it kills the
// child and throws, so every constructed server has a live peer and a known port.
TelemetryServer::TelemetryServer(Config config) {
  std::string script = dir_.path() + "/script.json";
  std::string record = dir_.path() + "/record.jsonl";
  WriteFile(script, config.script);
  WriteFile(record, "");
  // The certificate paths go through Cert, so constructing a server is enough to make sure the
  // certificates exist.
  std::vector<std::string> args = {"/usr/bin/python3", std::string(TEST_SOURCE_DIR) + "/peers/telemetry_server.py",
                                   "--cert", Cert(config.cert), "--key", Cert(config.key),
                                   "--script", script, "--record", record};
  // With client auth on, the peer trusts only ca.pem for client certificates. Otherwise the flag
  // tells it to ask for none.
  if (config.clientAuth) {
    args.insert(args.end(), {"--client-ca", Cert("ca.pem")});
  } else {
    args.push_back("--no-client-auth");
  }
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd program. dup2 below clears that flag on the
  // new stdout, so only stdout stays connected.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;  // built before fork: the child only calls async-signal-safe functions
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // In the child, an execv failure ends the child with status 127 without returning into the test.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end has just been closed, so read returns 0 once the child exits, instead
  // of blocking.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // Reading stops at the first newline, at end of file or a read error, or when poll sees no data
  // for 10 seconds. Bytes after the newline stay in line but are not used.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // A constructor that throws gets no destructor call, so the child must be killed and reaped
  // here.
  if (!line.starts_with("PORT ")) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("telemetry server did not start: " + line);
  }
  // substr(5) skips "PORT ", and stoi stops at the newline. For example, "PORT 40123\n" gives
  // 40123.
  port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
}

// pid_ stays -1 when fork failed, so there is no process to stop.
TelemetryServer::~TelemetryServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 250 tries with 20 ms sleeps give 5 seconds for a clean exit before SIGKILL.
  for (int i = 0; i < 250; ++i) {  // 5 s, then no more patience
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Each pass rereads and reparses the whole record file. Lines that fail to parse, such as a
// half-written last line, are skipped. With the default min_count of 0, the first pass always
// returns.
std::vector<platform::json::Value> TelemetryServer::Events(const std::string& kind, size_t min_count) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<platform::json::Value> out;
    std::istringstream in(ReadFile(dir_.path() + "/record.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto v = platform::json::Parse(line);
      if (v && Member(*v, "event") == kind) out.push_back(std::move(*v));
    }
    if (out.size() >= min_count || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Returns the text of the first member with this name whose value is a string. A later duplicate
// is never reached.
std::string Member(const platform::json::Value& v, const std::string& name) {
  for (const auto& [k, m] : v.members) {
    if (k == name && m.type == platform::json::Type::kString) return m.text;
  }
  return "";
}

// Headers are expected as an array of two-item [name, value] arrays. Names match
// case-insensitively and the first match wins. Items of any other size are skipped.
std::string Header(const platform::json::Value& request, const std::string& name) {
  for (const auto& [k, m] : request.members) {
    if (k != "headers") continue;
    for (const auto& pair : m.items) {
      if (pair.items.size() == 2 && strcasecmp(pair.items[0].text.c_str(), name.c_str()) == 0) {
        return pair.items[1].text;
      }
    }
  }
  return "";
}

// Two hex digits become one byte, so "4869" gives "Hi". The i + 1 < size bound drops a trailing
// odd digit.
std::string Body(const platform::json::Value& request) {
  std::string hex = Member(request, "body_hex");
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Binding port 0 makes the kernel choose a free loopback port, which getsockname then reads back.
uint16_t UnusedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);  // never listened on: connecting is refused
  return ntohs(a.sin_port);
}

// Starts from the production Env and points every path under root. The sleep lambda keeps the raw
// SleepLog pointer, so sleeps must outlive the agent.
std::unique_ptr<agent::Agent> MakeAgent(const std::string& root, SleepLog* sleeps) {
  platform::Env env = platform::Env::Production();
  env.paths.trustedCaDir = root + "/certs/";
  env.paths.serverCert = root + "/servercert.pem";
  env.paths.serverKey = root + "/serverkey.pem";
  env.paths.directoryConfig = root + "/hux.conf";
  env.paths.logFile = root + "/agent.log";
  env.paths.telemetrySettings = root + "/telemetry.json";
  env.paths.agentConfig = root + "/configipc.conf";
  env.paths.spoolDir = root + "/spool/";
  env.sleep = [sleeps](std::chrono::seconds d) {
    std::lock_guard lock(sleeps->mu);
    sleeps->waits.push_back(d);
  };
  // Only the trusted-CA folder is created. The other paths are left for each test to fill.
  fs::create_directories(env.paths.trustedCaDir);
  return std::make_unique<agent::Agent>(std::move(env));
}

}  // namespace https_test
