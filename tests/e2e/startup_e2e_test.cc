// The real binary's start-up failures and its first steps, in the sandbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "e2e/sandbox.h"

using namespace std::chrono_literals;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Holds only the sandbox, without Stack, so no directory or telemetry server is running.
class StartupE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::SandboxReady()) GTEST_SKIP() << e2e::SandboxSkipReason();
  }
  e2e::AgentSandbox box;
};

TEST_F(StartupE2E, MissingLogFolderExits1WithPlainStderrLine) {
  // Without this folder the agent must exit 1 and report only through stderr, and it must not
  // create the folder again.
  std::filesystem::remove_all("/var/opt/zelkor/log");
  WriteFile("/etc/opt/zelkor/telemetry/config/telemetry.json", R"({"opt-in":"yes","guid":"g"})");
  box.StartAgent();
  ASSERT_EQ(box.agent().Wait(20s), 1);
  std::string err = box.Stderr();
  const std::string expected =
      "Failed to open log file. open /var/opt/zelkor/log/telemetry/agent.log: no such file or directory\n";
  // Guards the suffix comparison below, which still lets stderr hold earlier lines.
  ASSERT_GE(err.size(), expected.size());
  EXPECT_EQ(err.substr(err.size() - expected.size()), expected);
  EXPECT_FALSE(std::filesystem::exists("/var/opt/zelkor/log"));
}

TEST_F(StartupE2E, UnusableSettingsFileExits1AndIsNotCreated) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::vector<std::string> lines;
  } cases[] = {
      {"missing",
       std::nullopt,
       {"Error in reading the telemetry conf file, err : open /etc/opt/zelkor/telemetry/config/telemetry.json: "
        "no such file or directory",
        "Error in reading Server GUID from conf file, err : open /etc/opt/zelkor/telemetry/config/telemetry.json: "
        "no such file or directory"}},
      {"undecodable",
       R"({"opt-in":1,"guid":"abc"})",
       {"Error in Unmarshalling the data : {OptIn: GUID:abc}",
        "Error in reading Server GUID from conf file, err : json: cannot unmarshal number 1 into field opt-in of type "
        "string"}},
  };
  for (const auto& c : cases) {
    const std::string settings = "/etc/opt/zelkor/telemetry/config/telemetry.json";
    std::filesystem::remove(settings);
    // Each case starts with neither settings file nor log, so LogMessages holds only this start's
    // lines.
    std::filesystem::remove("/var/opt/zelkor/log/telemetry/agent.log");
    if (c.content) WriteFile(settings, *c.content);
    box.StartAgent();
    ASSERT_EQ(box.agent().Wait(20s), 1) << c.name;
    EXPECT_EQ(box.LogMessages(), c.lines) << c.name;
    // A missing file must not be created, and an undecodable one must stay byte for byte as
    // written.
    EXPECT_EQ(std::filesystem::exists(settings), c.content.has_value()) << c.name;
    if (c.content) EXPECT_EQ(ReadFile(settings), *c.content) << c.name;
  }
}

TEST_F(StartupE2E, GuidIsStoredBeforeDiscoveryAndSigtermThenHasDefaultEffect) {
  const std::string settings = "/etc/opt/zelkor/telemetry/config/telemetry.json";
  WriteFile(settings, R"({"opt-in":"yes"})");
  box.StartAgent();
  // Discovery cannot succeed here (no directory), so the agent waits 120 s
  // after its first attempt: the GUID must be on disk by then.
  ASSERT_TRUE(box.WaitForLog("going to sleep for 120 seconds.", 30s)) << box.Log();
  std::string content = ReadFile(settings);
  // The GUID's value is not known in advance, so only the prefix and the length are checked: the
  // empty-guid form plus 36 characters.
  ASSERT_EQ(content.size(), std::string("{\n \"opt-in\": \"yes\",\n \"guid\": \"\"\n}").size() + 36) << content;
  EXPECT_EQ(content.rfind("{\n \"opt-in\": \"yes\",\n \"guid\": \"", 0), 0u);
  box.agent().Signal(SIGTERM);
  // 128 plus the signal number is the status for a process ended by that signal. The absent
  // shutdown line below confirms no orderly stop ran.
  EXPECT_EQ(box.agent().Wait(10s), 128 + SIGTERM) << "before the running state SIGTERM ends the agent at once";
  EXPECT_EQ(box.Log().find("Shutting down Telemetry agent"), std::string::npos);
}
