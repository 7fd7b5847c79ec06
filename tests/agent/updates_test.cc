/*
 * Tests the agent handler's telemetry opt-in and agent-port updates against a temporary
 * environment. The fixture swaps the agent's telemetry-server registration for a lambda that
 * records each address and port under a mutex and can be made to fail, so tests can count
 * registrations. OptIn and Port wrap the two handler calls, expect each to return true, and hand
 * back the reply. Log reads the agent's log file back as message text. Opt-in tests check the
 * stored settings file, the reply codes and the log; port tests check when a change registers and
 * which port is kept.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <thread>

#include "agent/handler.h"
#include "agent/settings.h"
#include "support/test_env.h"

using namespace testing_support;

// Fields are built in declaration order: temp folder, environment over it, agent over that
// environment, handler over the agent. Reordering them would hand unbuilt objects to constructors.
class UpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handler calls may come from several threads, so the mutex guards the shared list. The call
    // is recorded before the failure check, so failed registrations still count.
    agent.registerWithTelemetryServer = [this](const std::string& addr, const std::string& port)
        -> platform::Result<std::string> {
      std::lock_guard lock(mu);
      registrations.emplace_back(addr, port);
      if (registrationFails) return platform::Fail(platform::Error::Generic("status 500"));
      return std::string("yes");
    };
    // Every registration the tests expect carries this address as its first element.
    agent.state.telemetryServerAddr = "tele:19000";
  }
  // Points the logger singleton back at standard error, so later tests do not keep writing to this
  // fixture's log file.
  void TearDown() override { platform::Logger::Instance().ResetToStderr(); }

  std::vector<std::string> Log() {
    std::vector<std::string> out;
    std::string raw = ReadFile(agent.env.paths.logFile);
    size_t pos = 0;
    while (pos < raw.size()) {
      size_t nl = raw.find('\n', pos);
      // Drops a fixed 20-character prefix from each line so tests compare only the message text; a
      // file of N newline-terminated lines gives N entries.
      out.push_back(raw.substr(pos + 20, nl - pos - 20));
      pos = nl + 1;
    }
    return out;
  }
  agent::RPCResp OptIn(const std::string& v) {
    agent::RPCResp r;
    agent::CallContext ctx;
    // EXPECT_TRUE records a failure when the handler returns false but does not stop the test, so
    // the reply's fields are still returned and checked.
    EXPECT_TRUE(handler.TelemetryOptInHandler(agent::OptInReq{v}, r, ctx));
    return r;
  }
  agent::RPCResp Port(const std::string& v) {
    agent::RPCResp r;
    agent::CallContext ctx;
    EXPECT_TRUE(handler.UpdateAgentConfig(agent::AgtPobInfo{agent::AgtSpecInfo{v}}, r, ctx));
    return r;
  }

  TempDir dir;
  TestEnv te{dir.path()};
  agent::Agent agent{te.env};
  agent::Handler handler{agent};
  // registrations keeps every (address, port) pair the lambda saw, in call order;
  // registrationFails makes the lambda return an error after recording.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> registrations;
  bool registrationFails = false;
};

// Each pass rewrites the file with an old opt-in, a guid and an extra member. The new value must
// be stored exactly and the guid kept. The file must equal a fresh encoding of the read-back conf
// byte for byte.
TEST_F(UpdatesTest, OptInOfAnyTextIsStoredUnchanged) {
  const std::string settings = agent.env.paths.telemetrySettings;
  for (std::string v : {std::string(""), std::string("yes"), std::string("h\xc3\xa9 \"q\" <a>&b"),
                        std::string("line\nbreak")}) {
    WriteFile(settings, R"({"opt-in":"old","guid":"g-1","extra":true})");
    auto r = OptIn(v);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.HttpRespCode, 200);
    EXPECT_TRUE(r.HttpErrorCode.empty() && r.HttpErrorMessage.empty() && r.JsonBytes.empty());
    agent::TelemetryConf conf;
    ASSERT_TRUE(agent::readTelemetryConf(agent, conf));
    EXPECT_EQ(conf.OptIn, v);
    EXPECT_EQ(conf.GUID, "g-1");
    EXPECT_EQ(ReadFile(settings), agent::EncodeTelemetryConf(conf));
  }
  // Log entries 0, 1 and 3 come from the first, second and fourth values; the embedded line feed
  // must appear as a backslash followed by n.
  EXPECT_EQ(Log().at(0), "Received the OptIn change request : {}");
  EXPECT_EQ(Log().at(1), "Received the OptIn change request : {yes}");
  // Caller text cannot forge a log line of its own.
  EXPECT_EQ(Log().at(3), "Received the OptIn change request : {line\\nbreak}");
}

// For a missing file and for a guid that is a number, the reply is a 500 with the case's code and
// message. The last log line carries the detail. The file is left as it was: still absent, or with
// unchanged bytes.
TEST_F(UpdatesTest, OptInFailuresGiveTheirCodesAndKeepTheFile) {
  const std::string settings = agent.env.paths.telemetrySettings;
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string code, message, line;
  } cases[] = {
      {"missing", std::nullopt, "ErrOpeningTelConf", "Error while reading the telemetry conf file",
       "Error while reading the telemetry conf file, err : open " + settings + ": no such file or directory"},
      {"undecodable", R"({"opt-in":"yes","guid":7})", "ErrUnmarshallingFailed", "Error in Unmarshalling the telemety conf",
       "Error in Unmarshalling the telemety conf, data : {OptIn:yes GUID:}"},
  };
  for (const auto& c : cases) {
    // Removing first gives each case a known start; std::filesystem::remove returns false rather
    // than failing when the file is already gone.
    std::filesystem::remove(settings);
    if (c.content) WriteFile(settings, *c.content);
    auto r = OptIn("yes");
    EXPECT_TRUE(r.Err) << c.name;
    EXPECT_EQ(r.HttpRespCode, 500) << c.name;
    EXPECT_EQ(r.HttpErrorCode, c.code) << c.name;
    EXPECT_EQ(r.HttpErrorMessage, c.message) << c.name;
    EXPECT_EQ(Log().back(), c.line) << c.name;
    EXPECT_EQ(std::filesystem::exists(settings), c.content.has_value()) << c.name;
    if (c.content) EXPECT_EQ(ReadFile(settings), *c.content);
  }
}

// A file holding JSON null is accepted as an empty conf: the rewrite stores the new opt-in and an
// empty guid in one-space indented layout.
TEST_F(UpdatesTest, OptInOnNullFileWritesEmptyGuid) {
  WriteFile(agent.env.paths.telemetrySettings, "null");
  EXPECT_EQ(OptIn("yes").HttpRespCode, 200);
  EXPECT_EQ(ReadFile(agent.env.paths.telemetrySettings), "{\n \"opt-in\": \"yes\",\n \"guid\": \"\"\n}");
}

TEST_F(UpdatesTest, OptInWriteFailureKeepsOldContent) {
  // Root ignores permission bits, so the folder is made read-only through a mount instead, and
  // mounting needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a read-only folder";
  const std::string settings = agent.env.paths.telemetrySettings;
  const std::string folder = std::filesystem::path(settings).parent_path();
  WriteFile(settings, R"({"opt-in":"old","guid":"g"})");
  // A read-only bind mount refuses the write even to root.
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace";
  // Makes every mount private inside the new namespace, so the bind mounts below do not spread to
  // the rest of the system.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  // A bind of the folder onto itself, then a remount of that bind as read-only; the read-only flag
  // cannot be set in the call that creates the bind.
  ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  auto r = OptIn("new");
  ::umount2(folder.c_str(), MNT_DETACH);
  EXPECT_EQ(r.HttpErrorCode, "ErrTelConfigWriteFailed");
  EXPECT_EQ(r.HttpErrorMessage, "Error while writing the conf file");
  EXPECT_EQ(r.HttpRespCode, 500);
  // rfind at position 0 only checks the prefix, because the system error text after it varies.
  EXPECT_EQ(Log().back().rfind("Error while writing the conf file, err : ", 0), 0u) << Log().back();
  EXPECT_EQ(ReadFile(settings), R"({"opt-in":"old","guid":"g"})");
}

// Each step sets the stored port, sends an update, and checks whether the hook ran with the fixed
// address and the new port, then which port is stored. With an empty stored port nothing registers
// and the port is not adopted. Otherwise any byte difference registers and stores the new value,
// including an empty port and "08000" against "8000".
TEST_F(UpdatesTest, AgentPortRules) {
  struct Step {
    std::string current;  // agentPort before the call
    std::string port;     // the port in the call
    bool registers;
    std::string after;
  } steps[] = {
      {"", "9000", false, ""},          // start-up has not read the port yet
      {"8000", "8000", false, "8000"},  // unchanged
      {"8000", "9000", true, "9000"},   // changed
      {"8000", "", true, ""},           // empty counts as a change
      {"8000", "08000", true, "08000"}, // compared byte for byte
  };
  for (const auto& s : steps) {
    registrations.clear();
    agent.state.agentPort.Set(s.current);
    auto r = Port(s.port);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.HttpRespCode, 0) << "the empty reply";
    EXPECT_EQ(registrations.size(), s.registers ? 1u : 0u) << s.current << "->" << s.port;
    if (s.registers) EXPECT_EQ(registrations[0], std::make_pair(std::string("tele:19000"), s.port));
    EXPECT_EQ(agent.state.agentPort.Get(), s.after);
  }
  // Only the first step's request is checked in the log, where the whole request is written in a
  // nested field form.
  EXPECT_EQ(Log().at(0), "agent config - {Asi:{AgtPort:9000}}");
}

// A failing registration does not stop the new port from being stored, and the reply is still the
// empty one.
TEST_F(UpdatesTest, FailedRegistrationStillAdoptsThePort) {
  registrationFails = true;
  agent.state.agentPort.Set("8000");
  EXPECT_EQ(Port("9000").HttpRespCode, 0);
  EXPECT_EQ(agent.state.agentPort.Get(), "9000");
}

// Eight threads send the same change at once and only one registration is allowed. The check of
// the stored port, the registration and the store must not interleave between callers; later
// threads must find 9000 already stored.
TEST_F(UpdatesTest, OverlappingUpdatesForOnePortRegisterOnce) {
  agent.state.agentPort.Set("8000");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([this] { Port("9000"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(registrations.size(), 1u);
  EXPECT_EQ(agent.state.agentPort.Get(), "9000");
}
