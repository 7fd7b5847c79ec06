// Test helpers: a temporary folder that mirrors the agent's fixed layout,
// and a capture of the process-wide log.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/env.h"
#include "platform/log/logger.h"

namespace testing_support {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "agent-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& rel) const { return File(rel); }
  // Writes `content` to File(name) with `mode`; returns the path.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    std::string p = File(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An Env whose every path lies under `root`, with the same layout as
// production, and a sleep that only records the waits asked for.
struct TestEnv {
  explicit TestEnv(const std::filesystem::path& root) {
    auto r = root.string();
    env.paths.logFile = r + "/var/opt/zelkor/log/telemetry/agent.log";
    env.paths.telemetrySettings = r + "/etc/opt/zelkor/telemetry/config/telemetry.json";
    env.paths.agentConfig = r + "/etc/opt/zelkor/coreagent/.configipc.conf";
    env.paths.directoryConfig = r + "/etc/opt/zelkor/Oberlumina/conf/hux.conf";
    env.paths.trustedCaDir = r + "/etc/opt/zelkor/certs/";
    env.paths.serverCert = r + "/etc/ssl/servercerts/servercert.pem";
    env.paths.serverKey = r + "/etc/ssl/servercerts/serverkey.pem";
    env.paths.spoolDir = r + "/var/opt/zelkor/telemetry/data/";
    env.paths.credentialTool = r + "/opt/zelkor/sentrel/bin/st_get_logon";
    for (const auto* p : {&env.paths.logFile, &env.paths.telemetrySettings, &env.paths.agentConfig,
                          &env.paths.directoryConfig, &env.paths.serverCert, &env.paths.credentialTool}) {
      std::filesystem::create_directories(std::filesystem::path(*p).parent_path());
    }
    std::filesystem::create_directories(env.paths.trustedCaDir);
    std::filesystem::create_directories(env.paths.spoolDir);
    env.sleep = [this](std::chrono::seconds d) { sleeps->push_back(d); };
  }
  platform::Env env;
  std::shared_ptr<std::vector<std::chrono::seconds>> sleeps = std::make_shared<std::vector<std::chrono::seconds>>();
};

// Sends the log to a file for the life of the object (by default one in a
// folder of its own); Lines() gives the messages without their date and
// time prefix.
class LogCapture {
 public:
  LogCapture() : LogCapture(std::string()) {}
  explicit LogCapture(std::string path) : path_(path.empty() ? own_.File("agent.log") : std::move(path)) {
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    platform::Logger::Instance().SetDestination(std::make_shared<platform::FileHandle>(fd));
  }
  ~LogCapture() { platform::Logger::Instance().ResetToStderr(); }

  std::string Raw() const { return ReadFile(path_); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::string raw = Raw();
    size_t pos = 0;
    while (pos < raw.size()) {
      size_t nl = raw.find('\n', pos);
      if (nl == std::string::npos) nl = raw.size();
      std::string line = raw.substr(pos, nl - pos);
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
      pos = nl + 1;
    }
    return out;
  }
  // Every message, each followed by a line feed.
  std::string All() const {
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
  }

 private:
  TempDir own_;
  std::string path_;
};

}  // namespace testing_support
