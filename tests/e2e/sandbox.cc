#include "e2e/sandbox.h"

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace e2e {
namespace {

std::string g_skip_reason = "namespaces not set up";
bool g_ready = false;

bool MountTmpfs(const std::string& where) {
  fs::create_directories(where);
  return ::mount("tmpfs", where.c_str(), "tmpfs", 0, "mode=0755") == 0;
}

// Runs once per test process, before any test and while the process has a
// single thread (a requirement of unshare for the mount namespace).
class NamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      g_skip_reason = "end-to-end tests need root (private namespaces and bind mounts)";
      return;
    }
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
      g_skip_reason = std::string("unshare failed: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      g_skip_reason = "cannot make mounts private";
      return;
    }
    if (std::system("ip link set lo up") != 0) {
      g_skip_reason = "cannot bring loopback up";
      return;
    }
    // Fresh, empty trees over the agent's fixed locations. Only this
    // process and its children see them.
    for (const char* p : {"/etc/opt", "/var/opt", "/opt"}) {
      if (!MountTmpfs(p)) {
        g_skip_reason = std::string("cannot mount tmpfs on ") + p;
        return;
      }
    }
    if (!fs::exists("/etc/ssl/servercerts")) {
      // Creating the folder would change the host; cover /etc/ssl instead
      // and keep its system certificates visible under it.
      bool had_ssl = fs::exists("/etc/ssl");
      std::string keep = "/tmp/.e2e-etc-ssl";
      if (had_ssl) {
        fs::create_directories(keep);
        ::mount("/etc/ssl", keep.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
      }
      if (!MountTmpfs("/etc/ssl")) {
        g_skip_reason = "cannot mount tmpfs on /etc/ssl";
        return;
      }
      if (had_ssl) {
        for (const auto& e : fs::directory_iterator(keep)) {
          fs::path target = fs::path("/etc/ssl") / e.path().filename();
          if (e.is_directory()) {
            fs::create_directories(target);
            ::mount(e.path().c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
          }
        }
      }
    }
    g_ready = true;
  }
};

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

void BindOver(const std::string& from, const std::string& to) {
  fs::create_directories(from);
  fs::create_directories(to);
  ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << "bind " << from << " -> " << to;
}

}  // namespace

bool SandboxReady() { return g_ready; }
std::string SandboxSkipReason() { return g_skip_reason; }

AgentSandbox::AgentSandbox() : root_(dir_.path()) {
  if (!g_ready) return;
  // Each test is its own process (ctest runs them one by one), so the
  // mounts vanish with it.
  BindOver(root_ + "/etc/opt/zelkor", "/etc/opt/zelkor");
  BindOver(root_ + "/var/opt/zelkor", "/var/opt/zelkor");
  BindOver(root_ + "/opt/zelkor", "/opt/zelkor");
  BindOver(root_ + "/etc/ssl/servercerts", "/etc/ssl/servercerts");
  for (const char* d : {"/var/opt/zelkor/log/telemetry", "/etc/opt/zelkor/telemetry/config",
                        "/etc/opt/zelkor/coreagent", "/etc/opt/zelkor/Oberlumina/conf", "/etc/opt/zelkor/certs",
                        "/var/opt/zelkor/telemetry/data", "/opt/zelkor/sentrel/bin"}) {
    fs::create_directories(d);
  }
}

AgentSandbox::~AgentSandbox() {
  agent_.Kill();
  for (const char* p : {"/etc/ssl/servercerts", "/opt/zelkor", "/var/opt/zelkor", "/etc/opt/zelkor"}) {
    ::umount2(p, MNT_DETACH);
  }
}

platform::Paths AgentSandbox::paths() const { return platform::Paths{}; }

void AgentSandbox::StartAgent(const std::vector<std::string>& extra_env) {
  agent_.Start({AGENT_BINARY}, root_ + "/agent.stdout", root_ + "/agent.stderr", extra_env);
}

std::string AgentSandbox::Stderr() const { return testing_support::ReadFile(root_ + "/agent.stderr"); }
std::string AgentSandbox::Log() const { return testing_support::ReadFile(paths().logFile); }

std::vector<std::string> SplitLogLines(const std::string& raw) {
  static const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t nl = raw.find('\n', pos);
    EXPECT_NE(nl, std::string::npos) << "the log ends in a torn line";
    if (nl == std::string::npos) nl = raw.size();
    std::string line = raw.substr(pos, nl - pos);
    pos = nl + 1;
    // A message may carry its own line feeds; only lines that start a
    // message have the prefix, so continuation lines are joined back.
    if (std::regex_search(line, kLine)) {
      out.push_back(line.substr(20));
    } else {
      ADD_FAILURE() << "log line without date and time: " << line;
      out.push_back(line);
    }
  }
  return out;
}

std::vector<std::string> AgentSandbox::LogMessages() const { return SplitLogLines(Log()); }

bool AgentSandbox::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Log().find(text) != std::string::npos) return true;
    if (!agent_.running() || agent_.Wait(std::chrono::milliseconds(0))) {
      return Log().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace e2e
