// The agent under many callers at once, and killed at random moments.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "e2e/stack_fixture.h"

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace e2e {

class StressE2E : public StackTest {};

// 64 connections, each with 4 opt-in calls in flight at once: every call
// is answered, every call's line is in the log exactly once, whole and in
// the date-time form, and the settings file holds one of the values.
TEST_F(StressE2E, SixtyFourConcurrentCallersLoseNoLogLine) {
  Up();
  StartAndWaitRunning();
  for (int i = 0; i < 8; ++i)
    WriteFile(std::string(kSpoolDir) + "f" + std::to_string(i), R"({"YAVService":"s","timestamp":1})");
  std::thread collector([] {
    for (int i = 0; i < 16; ++i) Collect(nullptr);
  });
  GoResult g = RunGo({"storm", "-addr", kRpcAddr, "-method", "Handler.TelemetryOptInHandler", "-conns", "64", "-calls",
                      "4", "-prefix", "v"});
  collector.join();
  ASSERT_EQ(g.status, 0) << g.out;
  EXPECT_NE(g.out.find("{\"bad\":[],\"ok\":256}"), std::string::npos) << g.out;

  auto lines = box_.LogMessages();  // asserts the form of every line
  std::set<std::string> values;
  for (int i = 0; i < 64; ++i)
    for (int j = 0; j < 4; ++j) {
      std::string v = "v-" + std::to_string(i) + "-" + std::to_string(j);
      values.insert(v);
      EXPECT_EQ(CountOf(lines, "Received the OptIn change request : {" + v + "}"), 1u) << v;
    }
  static const std::regex kForm("^\\{\n \"opt-in\": \"(v-\\d+-\\d)\",\n \"guid\": \"" + std::string(kGuid) + "\"\n\\}$");
  std::smatch m;
  std::string content = ReadFile(kSettingsFile);
  ASSERT_TRUE(std::regex_match(content, m, kForm)) << content;
  EXPECT_TRUE(values.count(m[1]));
  // Nothing but known line families: a torn line would show up here.
  for (const auto& l : lines) {
    bool known = false;
    for (const char* p : {"Received the OptIn change request : {v-", "Json file /var/opt/zelkor/telemetry/data/f",
                          "No telemetry file available", "Attribute telemetry-server-info not found, ctx ",
                          "Telemetry server ", "ldap admin bind succeeded", "Starting RPC server in port no 65302",
                          "Registered agent with telemetry server : ", "Agent started Successfully"})
      known = known || l.rfind(p, 0) == 0;
    EXPECT_TRUE(known) << "unexpected line: " << l;
  }
}

// SIGKILL during opt-in writes and collections, ten rounds: after each,
// the settings file is whole and valid, and every spool file that no
// caller received is still in the folder.
TEST_F(StressE2E, KilledAtRandomMomentsLeavesSettingsWholeAndLosesNoSpoolFile) {
  Up();
  std::mt19937 rng(20240611);
  static const std::regex kForm("^\\{\n \"opt-in\": \"(yes|k-\\d+-\\d+-\\d+)\",\n \"guid\": \"" + std::string(kGuid) +
                                "\"\n\\}$");
  static const std::regex kId(R"re("id": "(r\d+-\d+)")re");
  std::set<std::string> delivered;
  std::set<std::string> produced;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StartAndWaitRunning();
    for (int i = 0; i < 40; ++i) {
      std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
      WriteFile(std::string(kSpoolDir) + id, R"({"YAVService":"s","timestamp":1,"id":")" + id + "\"}");
      produced.insert(id);
    }
    std::atomic<bool> stop = false;
    std::thread storm([&] {
      RunGo({"storm", "-addr", kRpcAddr, "-conns", "8", "-calls", "50", "-prefix", "k-" + std::to_string(round)});
    });
    std::thread collector([&] {
      while (!stop) {
        std::string doc;
        Reply r = Collect(&doc);
        if (!r.ok) break;  // the agent is gone
        for (std::sregex_iterator it(doc.begin(), doc.end(), kId), end; it != end; ++it) delivered.insert((*it)[1]);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(rng)));
    box_.agent().Signal(SIGKILL);
    ASSERT_EQ(box_.agent().Wait(10s), 128 + SIGKILL);
    stop = true;
    storm.join();
    collector.join();

    std::string content = ReadFile(kSettingsFile);
    EXPECT_TRUE(std::regex_match(content, kForm)) << content;
    for (const auto& id : produced) {
      if (!delivered.count(id)) EXPECT_TRUE(fs::exists(std::string(kSpoolDir) + id)) << id << " lost";
    }
  }
  // A final run hands over what is left, once.
  StartAndWaitRunning();
  std::string doc;
  Reply r = Collect(&doc);
  ASSERT_EQ(r.respCode, 200) << r.raw;
  for (std::sregex_iterator it(doc.begin(), doc.end(), kId), end; it != end; ++it) {
    EXPECT_FALSE(delivered.count((*it)[1])) << (*it)[1] << " delivered twice";
    delivered.insert((*it)[1]);
  }
  EXPECT_EQ(delivered, produced);
}

}  // namespace e2e
