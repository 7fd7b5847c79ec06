/*
 * Tests the telemetry settings file and the agent port file: the exact bytes written, which JSON
 * texts a read accepts, and that a failed read leaves both the record and the file untouched. It
 * also covers GUID generation, file modes, failed and concurrent writes, and port parsing. Each
 * test builds a fresh temporary folder, environment, agent and log capture, so no state is shared
 * between tests.
 */
#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <thread>

#include "agent/settings.h"
#include "support/test_env.h"

using namespace testing_support;

// Members are initialised in declaration order, so the folder exists before the environment uses
// its path, and the environment exists before the agent copies it.
class SettingsTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestEnv te{dir.path()};
  agent::Agent agent{te.env};
  LogCapture log{dir / "captured.log"};
  const std::string& settings() { return agent.env.paths.telemetrySettings; }
};

TEST_F(SettingsTest, WrittenFormIsByteExact) {
  ASSERT_TRUE(agent::UpdateOptinConfigInfo(agent, "g-1", "yes <&> \"q\"\n"));
  EXPECT_EQ(ReadFile(settings()),
            "{\n \"opt-in\": \"yes \\u003c\\u0026\\u003e \\\"q\\\"\\n\",\n \"guid\": \"g-1\"\n}");
  // Empty values are still written, with both keys present.
  ASSERT_TRUE(agent::UpdateOptinConfigInfo(agent, "", ""));
  EXPECT_EQ(ReadFile(settings()), "{\n \"opt-in\": \"\",\n \"guid\": \"\"\n}");
}

TEST_F(SettingsTest, ReadAcceptsAndRejectsByTheRules) {
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    std::string optIn, guid;
    std::string logLine;  // expected for failures
  } cases[] = {
      {"plain", R"({"opt-in":"yes","guid":"abc"})", true, "yes", "abc", ""},
      {"capitals", R"({"OPT-IN":"no","GUID":"abc"})", true, "no", "abc", ""},
      {"null_file", "null", true, "", "", ""},
      {"guid_null", R"({"opt-in":"yes","guid":null})", true, "yes", "", ""},
      {"extra_member", R"({"opt-in":"yes","guid":"g","other":[1,2]})", true, "yes", "g", ""},
      {"empty", "", false, "", "", "Error in Unmarshalling the data : {OptIn: GUID:}"},
      {"white_space", " \n ", false, "", "", "Error in Unmarshalling the data : {OptIn: GUID:}"},
      {"number_optin", R"({"opt-in":1,"guid":"abc"})", false, "", "", "Error in Unmarshalling the data : {OptIn: GUID:abc}"},
      {"array", "[]", false, "", "", "Error in Unmarshalling the data : {OptIn: GUID:}"},
      {"truncated", R"({"opt-in":"ye)", false, "", "", "Error in Unmarshalling the data : {OptIn: GUID:}"},
      {"binary", std::string("\x7f\x45\x4c\x46\x00", 5), false, "", "", "Error in Unmarshalling the data : {OptIn: GUID:}"},
      {"deep", std::string(200000, '['), false, "", "", "Error in Unmarshalling the data : {OptIn: GUID:}"},
  };
  // For failures, the log shows the partly decoded temporary record. In number_optin the guid was
  // read before the opt-in failed, yet conf keeps "before". The deep case, 200000 open brackets,
  // must fail with the same line.
  for (const auto& c : cases) {
    WriteFile(settings(), c.content);
    // Presetting both fields to "before" makes an untouched record visible on failure, and shows
    // on success that null or missing members overwrite it with "".
    agent::TelemetryConf conf{"before", "before"};
    auto st = agent::readTelemetryConf(agent, conf);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(conf.OptIn, c.optIn) << c.name;
      EXPECT_EQ(conf.GUID, c.guid) << c.name;
    } else {
      EXPECT_EQ(conf.OptIn, "before") << c.name << ": record must stay unchanged";
      EXPECT_EQ(log.Lines().back(), c.logLine) << c.name;
    }
    EXPECT_EQ(ReadFile(settings()), c.content) << c.name << ": reading never changes the file";
  }
}

TEST_F(SettingsTest, MissingFileIsAnErrorAndIsNotCreated) {
  agent::TelemetryConf conf;
  auto st = agent::readTelemetryConf(agent, conf);
  ASSERT_FALSE(st);
  // A missing file is reported as an errno error, and the log carries the open error text with the
  // path.
  EXPECT_EQ(st.error().kind(), platform::ErrorKind::kErrno);
  EXPECT_EQ(log.Lines().at(0), "Error in reading the telemetry conf file, err : open " + settings() +
                                   ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(settings()));
}

TEST_F(SettingsTest, GeneratedGuidIsVersion4AndStoredWithTheOptIn) {
  // The unknown member "other" is not carried over: the stored file holds only opt-in and guid.
  WriteFile(settings(), R"({"opt-in":"yes","other":1})");
  agent::TelemetryConf conf;
  ASSERT_TRUE(agent::readTelemetryConf(agent, conf));
  ASSERT_TRUE(agent::GenerateAndStoreServerGUID(agent, conf));
  const std::string& g = conf.GUID;
  ASSERT_EQ(g.size(), 36u);
  // Dashes at 8, 13, 18 and 23 give the 8-4-4-4-12 layout. Index 14 is the version digit 4, index
  // 19 is the variant digit (8, 9, a or b), and only lowercase hex digits appear.
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(g[i], '-');
  EXPECT_EQ(g[14], '4');
  EXPECT_NE(std::string("89ab").find(g[19]), std::string::npos);
  EXPECT_EQ(g.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(ReadFile(settings()), "{\n \"opt-in\": \"yes\",\n \"guid\": \"" + g + "\"\n}");

  std::set<std::string> seen;
  // A hundred fresh GUIDs must all differ.
  for (int i = 0; i < 100; ++i) seen.insert(*agent::NewServerGUID());
  EXPECT_EQ(seen.size(), 100u);
}

TEST_F(SettingsTest, WriteKeepsModeOfExistingFileAndCreatesNewWith0644) {
  ASSERT_TRUE(agent::UpdateOptinConfigInfo(agent, "g", "yes"));
  struct stat st;
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and then restored at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // A new file gets 0644 less the umask: umask 022 gives 0644, and umask 077 gives 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  ::chmod(settings().c_str(), 0600);
  ASSERT_TRUE(agent::UpdateOptinConfigInfo(agent, "g", "no"));
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  // After a chmod to 0600, a rewrite keeps the existing file's mode instead of going back to 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(SettingsTest, FailedWriteLeavesOldContentAndLogs) {
  ASSERT_TRUE(agent::UpdateOptinConfigInfo(agent, "g", "yes"));
  std::string before = ReadFile(settings());
  // A folder where the temporary file should go makes every write fail,
  // also for root.
  agent.env.paths.telemetrySettings = dir / "etc/opt/zelkor/telemetry/config/missing/telemetry.json";
  auto st = agent::UpdateOptinConfigInfo(agent, "g", "no");
  ASSERT_FALSE(st);
  EXPECT_EQ(log.Lines().back(), "Error in writing the conf file");
  // The settings file at its original path still holds the bytes from the first write.
  EXPECT_EQ(ReadFile(dir / "etc/opt/zelkor/telemetry/config/telemetry.json"), before);
}

TEST_F(SettingsTest, ConcurrentWritersNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Eight threads write 50 times each. Thread t's opt-in is 1000 + t copies of one letter, so
    // bytes mixed from two writers would show up as mixed letters.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        (void)agent::UpdateOptinConfigInfo(agent, "guid", std::string(1000 + t, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  agent::TelemetryConf conf;
  ASSERT_TRUE(agent::readTelemetryConf(agent, conf));
  ASSERT_FALSE(conf.OptIn.empty());
  // The surviving file must decode, and its opt-in must be a single letter repeated.
  EXPECT_EQ(conf.OptIn, std::string(conf.OptIn.size(), conf.OptIn[0]));
  // Only the settings file may remain in its folder after all the writes.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(settings()).parent_path())) {
    EXPECT_EQ(e.path().filename(), "telemetry.json") << "no temporary file left behind";
  }
}

TEST_F(SettingsTest, AgentPortFile) {
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    std::string port;
  } cases[] = {
      {"plain", R"({"Asi":{"agtport":"8000"}})", true, "8000"},
      {"lower", R"({"asi":{"agtport":"9"}})", true, "9"},
      {"upper", R"({"ASI":{"AGTPORT":"10"}})", true, "10"},
      {"empty_object", "{}", true, ""},
      {"asi_null", R"({"Asi":null})", true, ""},
      {"port_null", R"({"Asi":{"agtport":null}})", true, ""},
      {"number", R"({"Asi":{"agtport":8000}})", false, ""},
      {"asi_string", R"({"Asi":"8000"})", false, ""},
      {"garbage", "not json", false, ""},
  };
  // Keys match in any case at both levels. Missing or null members read as "" with success, while
  // a number, a string in place of the object, or text that is not JSON fails.
  for (const auto& c : cases) {
    WriteFile(agent.env.paths.agentConfig, c.content);
    auto port = agent::readConfigFile(agent);
    EXPECT_EQ(port.has_value(), c.ok) << c.name;
    if (port) EXPECT_EQ(*port, c.port) << c.name;
  }
  std::filesystem::remove(agent.env.paths.agentConfig);
  // A missing port file is a failure too.
  EXPECT_FALSE(agent::readConfigFile(agent));
  // readConfigFile writes nothing to the log in any of these cases.
  EXPECT_TRUE(log.Lines().empty() || log.Lines() == std::vector<std::string>{""});
}
