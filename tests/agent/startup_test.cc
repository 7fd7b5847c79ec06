/*
 * Drives agent::RunAgent with fake subsystems and checks the start-up sequence: exit codes, the
 * count of discovery attempts and the sleeps between them, and when the opt-in is forced to "no"
 * or stored. It also covers the default agent port, fatal settings failures, and a real SIGTERM
 * ending the wait. Discovery answers come from a scripted list, one per call; registration returns
 * a fixed result and records its arguments. Log lines are read back from the agent's log file with
 * a fixed 20-character prefix cut off.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "agent/settings.h"
#include "agent/startup.h"
#include "platform/json/writer.h"
#include "platform/signals.h"
#include "support/test_env.h"

using namespace testing_support;
using platform::Error;
using platform::Fail;

namespace {

// Fakes for the subsystems the start-up sequence reaches. Each records what
// it was asked; discovery and registration answer from a script.
struct FakeSubsystems {
  // One entry per expected discovery call. The at() call throws if RunAgent asks more often than
  // scripted.
  std::vector<platform::Result<std::string>> discoveries;
  size_t discoveryCalls = 0;
  // The default equals the opt-in in the settings file written by SetUp.
  platform::Result<std::string> registration = std::string("yes");
  // Each registration's address and agent port, in call order.
  std::vector<std::pair<std::string, std::string>> registrations;
  // Shared with the detached RPC thread, which may outlive the fakes.
  std::shared_ptr<std::atomic<bool>> rpcStarted = std::make_shared<std::atomic<bool>>(false);
  bool signalled = false;

  agent::StartupSteps Steps() {
    agent::StartupSteps s;
    s.initClient = [] { return platform::Status(); };
    // Each call consumes the next scripted answer.
    s.discoverTelemetry = [this]() -> platform::Result<std::string> {
      return discoveries.at(discoveryCalls++);
    };
    // Captures the shared flag by value rather than this, so a late write from the RPC thread
    // lands in memory that still exists.
    s.setUpRPCServer = [flag = rpcStarted] { *flag = true; };
    s.registerWithTelemetryServer = [this](const std::string& a, const std::string& p) {
      registrations.emplace_back(a, p);
      return registration;
    };
    // Returns at once, so RunAgent goes straight on to shutdown.
    s.waitForSignal = [this] { signalled = true; };
    return s;
  }
};

}  // namespace

class StartupTest : public ::testing::Test {
 protected:
  // Baseline for every test: opt-in "yes", guid "guid-1" and agent port "8443".
  void SetUp() override {
    WriteFile(agent.env.paths.telemetrySettings, R"({"opt-in":"yes","guid":"guid-1"})");
    WriteFile(agent.env.paths.agentConfig, R"({"Asi":{"agtport":"8443"}})");
  }
  // The run sends the process-wide logger to the agent's log file. Resetting it keeps later tests
  // from writing into a removed temporary folder.
  void TearDown() override { platform::Logger::Instance().ResetToStderr(); }

  std::vector<std::string> LogLines() {
    LogCaptureReader r{agent.env.paths.logFile};
    return r.Lines();
  }
  struct LogCaptureReader {
    std::string path;
    std::vector<std::string> Lines() const {
      std::vector<std::string> out;
      std::string raw = ReadFile(path);
      size_t pos = 0;
      while (pos < raw.size()) {
        size_t nl = raw.find('\n', pos);
        EXPECT_NE(nl, std::string::npos) << "every line ends with a line feed";
        // A final line without a line feed is still taken, up to the end of the file, after the
        // failed expectation.
        if (nl == std::string::npos) nl = raw.size();
        std::string line = raw.substr(pos, nl - pos);
        EXPECT_GE(line.size(), 20u);
        // The 20-character prefix is cut so that only the message is compared. A shorter line
        // fails the check above and yields "".
        out.push_back(line.substr(std::min<size_t>(20, line.size())));
        pos = nl + 1;
      }
      return out;
    }
  };

  // These are constructed before SetUp runs, so the paths SetUp writes to already exist.
  TempDir dir;
  TestEnv te{dir.path()};
  agent::Agent agent{te.env};
  FakeSubsystems fakes;
};

TEST_F(StartupTest, WholeSequenceToRunningAndStop) {
  fakes.discoveries = {std::string("tele.example:19000")};
  auto steps = fakes.Steps();
  EXPECT_EQ(agent::RunAgent(agent, steps), agent::kExitOk);
  EXPECT_TRUE(fakes.signalled);
  // The RPC server is started on a thread that may not have run yet, so the test polls up to 100
  // times at 5 ms intervals.
  for (int i = 0; i < 100 && !*fakes.rpcStarted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(*fakes.rpcStarted);
  ASSERT_EQ(fakes.registrations.size(), 1u);
  // The port passed to registration comes from the agent config written in SetUp.
  EXPECT_EQ(fakes.registrations[0], std::make_pair(std::string("tele.example:19000"), std::string("8443")));
  EXPECT_EQ(agent.state.serverGUID, "guid-1");
  EXPECT_EQ(agent.state.agentPort.Get(), "8443");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Agent started Successfully", "Shutting down Telemetry agent"}));
  // Success on the first attempt asks for no sleep.
  EXPECT_TRUE(te.sleeps->empty());
}

TEST_F(StartupTest, MissingGuidIsMadeAndStoredBeforeDiscovery) {
  WriteFile(agent.env.paths.telemetrySettings, R"({"opt-in":"yes","guid":""})");
  std::string guidSeenByDiscovery;
  fakes.discoveries = {std::string("t:19000")};
  auto steps = fakes.Steps();
  // Reads the settings file at the moment discovery runs, which proves the new GUID was already
  // stored by then.
  steps.discoverTelemetry = [&]() -> platform::Result<std::string> {
    guidSeenByDiscovery = ReadFile(agent.env.paths.telemetrySettings);
    return std::string("t:19000");
  };
  ASSERT_EQ(agent::RunAgent(agent, steps), agent::kExitOk);
  ASSERT_EQ(agent.state.serverGUID.size(), 36u);
  EXPECT_EQ(guidSeenByDiscovery, "{\n \"opt-in\": \"yes\",\n \"guid\": \"" + agent.state.serverGUID + "\"\n}");
}

TEST_F(StartupTest, DiscoveryFailingTwiceWithNoAttributeForcesOptInOnceAndExits32) {
  // Both scripted attempts fail with AttributeNotFound, so discovery is attempted exactly twice.
  fakes.discoveries = {Fail(Error::AttributeNotFound("O=acme", "telemetry-server-info")),
                       Fail(Error::AttributeNotFound("O=acme", "telemetry-server-info"))};
  auto steps = fakes.Steps();
  EXPECT_EQ(agent::RunAgent(agent, steps), agent::kExitTelemetry);
  EXPECT_EQ(fakes.discoveryCalls, 2u);
  EXPECT_FALSE(*fakes.rpcStarted);
  EXPECT_TRUE(fakes.registrations.empty());
  // The waits double, 120 s and then 240 s, and the second failure ends the run. The forced opt-in
  // line appears once although both attempts failed.
  EXPECT_EQ(*te.sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(120), std::chrono::seconds(240)}));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "Attribute telemetry-server-info not found, setting opt-in information to \"no\"",
                            "Unable to fetch Telemetry configuration, going to sleep for 120 seconds.",
                            "Unable to fetch Telemetry configuration, going to sleep for 240 seconds.",
                            "Unable to fetch Telemetry configuration, Giving up!!! Shutting down....",
                        }));
  // The forced "no" is stored, and the guid is kept.
  EXPECT_EQ(ReadFile(agent.env.paths.telemetrySettings), "{\n \"opt-in\": \"no\",\n \"guid\": \"guid-1\"\n}");
}

TEST_F(StartupTest, ForcedOptInDependsOnErrorKindAndExactText) {
  struct Case {
    const char* name;
    std::string optIn;
    bool attributeMissing;
    // The opt-in is forced whenever the attribute is missing and the held value is not exactly
    // "no": "No" and "no " count as different.
    bool forced;
  } cases[] = {
      {"yes_attribute_missing", "yes", true, true},
      {"No_differs_in_case", "No", true, true},
      {"no_trailing_blank", "no ", true, true},
      {"already_no", "no", true, false},
      {"other_error", "yes", false, false},
  };
  for (const auto& c : cases) {
    TempDir d;
    TestEnv e{d.path()};
    agent::Agent a{e.env};
    // json::Quote builds the member, so values such as "no " reach the file exactly.
    std::string original = "{\"opt-in\":" + platform::json::Quote(c.optIn) + ",\"guid\":\"g\"}";
    WriteFile(a.env.paths.telemetrySettings, original);
    FakeSubsystems f;
    // The first attempt fails with the chosen error and the second succeeds, which gives exactly
    // one 120 s sleep per case.
    f.discoveries = {c.attributeMissing ? Fail(Error::AttributeNotFound("O=a", "telemetry-server-info"))
                                        : Fail(Error(platform::ErrorKind::kLdap, 32, "LDAP Result Code 32 \"No Such Object\": ")),
                     std::string("t:19000")};
    // Registration answers with the opt-in the agent holds after the first attempt, so the answer
    // never differs from it.
    f.registration = std::string(c.forced ? "no" : c.optIn);
    auto steps = f.Steps();
    ASSERT_EQ(agent::RunAgent(a, steps), agent::kExitOk) << c.name;
    std::string raw = ReadFile(a.env.paths.logFile);
    EXPECT_EQ(raw.find("setting opt-in information") != std::string::npos, c.forced) << c.name;
    // The settings file changes only when the opt-in was forced.
    EXPECT_EQ(ReadFile(a.env.paths.telemetrySettings) != original, c.forced) << c.name;
    // The answer equals the record held (forced or loaded): no store line.
    EXPECT_EQ(raw.find("Opt-in information is set to"), std::string::npos) << c.name;
    EXPECT_EQ(*e.sleeps, std::vector<std::chrono::seconds>{std::chrono::seconds(120)}) << c.name;
  }
}

TEST_F(StartupTest, AnsweredOptInStoredOnlyWhenItDiffers) {
  fakes.discoveries = {std::string("t:19000")};
  // "YES" differs from the stored "yes" by case, so it is logged and written to the file.
  fakes.registration = std::string("YES");
  auto steps = fakes.Steps();
  ASSERT_EQ(agent::RunAgent(agent, steps), agent::kExitOk);
  auto lines = LogLines();
  EXPECT_EQ(lines.at(0), "Opt-in information is set to YES");
  EXPECT_EQ(ReadFile(agent.env.paths.telemetrySettings), "{\n \"opt-in\": \"YES\",\n \"guid\": \"guid-1\"\n}");
}

TEST_F(StartupTest, RegistrationFailureExits32AfterRpcStarted) {
  fakes.discoveries = {std::string("t:19000")};
  // A failed registration exits with kExitTelemetry, yet the RPC server was started before it, as
  // the poll below confirms.
  fakes.registration = Fail(Error::Generic("no answer"));
  auto steps = fakes.Steps();
  EXPECT_EQ(agent::RunAgent(agent, steps), agent::kExitTelemetry);
  EXPECT_EQ(LogLines().back(), "Cannot register to telemetry server. Exiting.");
  for (int i = 0; i < 100 && !*fakes.rpcStarted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(*fakes.rpcStarted);
}

TEST_F(StartupTest, AgentPortDefaultsOnlyWhenTheFileFails) {
  // A missing file or a numeric port falls back to "8000" and logs a line. An object without the
  // port reads as "" with success, and that empty port is passed on unchanged.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string port;
    bool line;
  } cases[] = {
      {"missing", std::nullopt, "8000", true},
      {"number", R"({"Asi":{"agtport":8000}})", "8000", true},
      {"no_port", R"({"Asi":{}})", "", false},
  };
  for (const auto& c : cases) {
    TempDir d;
    TestEnv e{d.path()};
    agent::Agent a{e.env};
    WriteFile(a.env.paths.telemetrySettings, R"({"opt-in":"yes","guid":"g"})");
    if (c.file) WriteFile(a.env.paths.agentConfig, *c.file);
    FakeSubsystems f;
    f.discoveries = {std::string("t:19000")};
    auto steps = f.Steps();
    ASSERT_EQ(agent::RunAgent(a, steps), agent::kExitOk) << c.name;
    EXPECT_EQ(f.registrations.at(0).second, c.port) << c.name;
    std::string raw = ReadFile(a.env.paths.logFile);
    EXPECT_EQ(raw.find("proceeding with default port") != std::string::npos, c.line) << c.name;
  }
}

TEST_F(StartupTest, FatalSettingsFailuresExit1) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;
    std::string lastLine;
  } cases[] = {
      {"missing", std::nullopt, "Error in reading Server GUID from conf file, err : open "},
      {"undecodable", "{", "Error in reading Server GUID from conf file, err : unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    TempDir d;
    TestEnv e{d.path()};
    agent::Agent a{e.env};
    if (c.settings) WriteFile(a.env.paths.telemetrySettings, *c.settings);
    FakeSubsystems f;
    auto steps = f.Steps();
    // An unreadable or undecodable settings file exits with kExitSetup before any discovery,
    // leaving exactly two log lines.
    ASSERT_EQ(agent::RunAgent(a, steps), agent::kExitSetup) << c.name;
    LogCaptureReader r{a.env.paths.logFile};
    auto lines = r.Lines();
    ASSERT_EQ(lines.size(), 2u) << c.name;
    // rfind(x, 0) == 0 is a prefix test. The missing case compares only up to "open ", since the
    // path follows.
    EXPECT_EQ(lines[1].rfind(c.lastLine, 0), 0u) << c.name << ": " << lines[1];
    EXPECT_EQ(f.discoveryCalls, 0u);
    // A missing settings file is not created by the failed start.
    EXPECT_EQ(std::filesystem::exists(a.env.paths.telemetrySettings), c.settings.has_value());
  }
}

TEST_F(StartupTest, RealStopSignalEndsTheWait) {
  fakes.discoveries = {std::string("t:19000")};
  auto steps = fakes.Steps();
  // The real waiter is used, so RunAgent runs on an async thread until the signal arrives.
  steps.waitForSignal = platform::WaitForStopSignal;
  auto result = std::async(std::launch::async, [&] { return agent::RunAgent(agent, steps); });
  // Wait for the running state, then signal the process.
  for (int i = 0; i < 500; ++i) {
    // Polls up to 500 times at 5 ms for the running line, then waits 50 ms more so that RunAgent
    // reaches the wait before SIGTERM is sent.
    if (ReadFile(agent.env.paths.logFile).find("Agent started Successfully") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(::getpid(), SIGTERM);
  // get() blocks until RunAgent returns. The signal ends the wait, and the run exits normally.
  EXPECT_EQ(result.get(), agent::kExitOk);
  EXPECT_EQ(LogLines().back(), "Shutting down Telemetry agent");
}
