// The method frame: every call makes the log file at its path the log's
// destination, whatever happened to that file since the previous call.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "agent/handler.h"
#include "platform/log/logger.h"
#include "support/test_env.h"

namespace {

using namespace testing_support;

struct FrameCase {
  const char* name;
  // Changes the log file between two calls.
  std::function<void(const std::string& log)> between;
  // Where the second call's line must land, and where it must not.
  const char* landsIn;  // suffix of the log path ("" for the path itself)
  const char* notIn;    // nullptr: no other file to check
  bool failsToOpen;
};

TEST(MethodFrame, EachCallWritesToTheFileNowAtThePath) {
  const FrameCase cases[] = {
      {"unchanged", [](const std::string&) {}, "", nullptr, false},
      {"removed", [](const std::string& log) { ::unlink(log.c_str()); }, "", nullptr, false},
      {"rotated by rename", [](const std::string& log) { std::rename(log.c_str(), (log + ".1").c_str()); }, "",
       ".1", false},
      {"recreated in place",
       [](const std::string& log) {
         ::unlink(log.c_str());
         WriteFile(log, "");
       },
       "", nullptr, false},
      {"mode changed",  // the frame opens it afresh rather than trust the old handle
       [](const std::string& log) { ::chmod(log.c_str(), 0600); }, "", nullptr, false},
      {"path is no longer a file: the old destination keeps the lines",
       [](const std::string& log) {
         std::rename(log.c_str(), (log + ".old").c_str());
         ::mkdir(log.c_str(), 0755);
       },
       ".old", nullptr, true},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestEnv te{dir.path()};
    agent::Agent agent{te.env};
    const std::string& log = agent.env.paths.logFile;

    agent::EnterMethodFrame(agent);
    platform::Log("first call");
    c.between(log);
    testing::internal::CaptureStderr();
    agent::EnterMethodFrame(agent);
    agent::EnterMethodFrame(agent);  // a frame that fails says so at each call
    platform::Log("second call");
    const std::string err = testing::internal::GetCapturedStderr();
    platform::Logger::Instance().ResetToStderr();

    const std::string target = log + c.landsIn;
    EXPECT_NE(ReadFile(target).find("second call"), std::string::npos) << target;
    if (c.notIn) EXPECT_EQ(ReadFile(log + c.notIn).find("second call"), std::string::npos);
    if (c.failsToOpen) {
      const std::string line = "Failed to open log file. open " + log + ": is a directory\n";
      EXPECT_EQ(err, line + line);
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

}  // namespace
