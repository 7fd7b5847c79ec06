// Test fixture for the end-to-end tests that need the whole stack: the
// sandbox, the peers of stack-up.sh, and helpers on the agent's log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>

#include "e2e/sandbox.h"
#include "e2e/stack.h"

namespace e2e {

using namespace std::chrono_literals;

inline constexpr const char* kGuid = "0f5c2a8e-7d41-4b6e-9a3c-2e1f5b7d8c90";  // stack-up.sh's default

// The settings file as the agent writes it.
inline std::string SettingsForm(const std::string& optin_json, const std::string& guid_json) {
  return "{\n \"opt-in\": " + optin_json + ",\n \"guid\": " + guid_json + "\n}";
}

inline size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SandboxReady()) GTEST_SKIP() << SandboxSkipReason();
  }
  void TearDown() override {
    if (!HasFailure()) return;
    // The agent's own account of the failure, its last lines.
    std::string log = box_.Log();
    size_t from = log.size();
    for (int n = 0; n < 80 && from > 0; ++n) from = log.rfind('\n', from - 1) == std::string::npos ? 0 : log.rfind('\n', from - 1);
    // The whole log is kept in the build folder for a closer look.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string keep = std::string(TEST_BINARY_DIR) + "/e2e-logs/" + info->test_suite_name() + "." + info->name() + ".log";
    testing_support::WriteFile(keep, log);
    std::cerr << "--- agent.log (tail; whole: " << keep << ") ---\n" << log.substr(from) << "\n--- agent stderr ---\n" << box_.Stderr() << "\n";
  }
  void Up(const std::vector<std::string>& args = {}) {
    stack_.reset();
    stack_.emplace(box_, args);
    ASSERT_TRUE(stack_->up()) << stack_->error();
  }
  void StartAndWaitRunning(const std::vector<std::string>& env = {}) {
    box_.StartAgent(env);
    ASSERT_TRUE(box_.WaitForLog("Agent started Successfully", 30s)) << box_.Log() << box_.Stderr();
    ASSERT_TRUE(WaitForPort(65302, 10s));
  }
  Stack& stack() { return *stack_; }

  AgentSandbox box_;
  std::optional<Stack> stack_;  // after box_: the peers stop before the mounts go
};

}  // namespace e2e
