// Opt-in and agent-port updates through the Go client against the running
// agent, with the real telemetry server recording the registrations.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <sys/mount.h>

#include "e2e/stack_fixture.h"

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace e2e {

class UpdatesE2E : public StackTest {};

// Any text is stored exactly, in the file's escaped form, and the next
// start of the agent loads it: the server answering that same text makes
// no "Opt-in information" line and no write.
TEST_F(UpdatesE2E, OptInOfAnyTextIsStoredAndLoadedByTheNextStart) {
  struct Case {
    const char* name;
    std::string optin;
    std::string json;  // as the file must hold it
  } cases[] = {
      {"empty", "", "\"\""},
      {"unicode", "ja-\xC3\xBC-\xE6\x97\xA5\xE6\x9C\xAC \xE2\x80\xA8", "\"ja-\xC3\xBC-\xE6\x97\xA5\xE6\x9C\xAC \\u2028\""},
      {"quotes and markup", "a\"b\\c<d>&e", "\"a\\\"b\\\\c\\u003cd\\u003e\\u0026e\""},
  };
  Up();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartAndWaitRunning();
    Reply r = Call("Handler.TelemetryOptInHandler", c.optin);
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_FALSE(r.err) << r.raw;
    EXPECT_EQ(r.respCode, 200);
    const std::string stored = SettingsForm(c.json, std::string("\"") + kGuid + "\"");
    EXPECT_EQ(ReadFile(kSettingsFile), stored);

    // Restart with the server answering the same text.
    box_.agent().Signal(SIGTERM);
    ASSERT_EQ(box_.agent().Wait(10s), 0);
    fs::remove(box_.paths().logFile);
    stack().SetScript(R"({"responses":[{"status":200,"body":"{\"opt-in\":)" + [&] {
      std::string esc;
      for (char ch : c.json) {
        if (ch == '"' || ch == '\\') esc += '\\';
        esc += ch;
      }
      return esc;
    }() + "}\"}]}");
    StartAndWaitRunning();
    for (const auto& l : box_.LogMessages())
      EXPECT_EQ(l.rfind("Opt-in information is set to", 0), std::string::npos) << l;
    EXPECT_EQ(ReadFile(kSettingsFile), stored);
    box_.agent().Signal(SIGTERM);
    ASSERT_EQ(box_.agent().Wait(10s), 0);
    fs::remove(box_.paths().logFile);
  }
}

// Failures of the settings file: the error reply, and the file as it was.
TEST_F(UpdatesE2E, OptInFailuresAnswerTheCodeAndLeaveTheFileIntact) {
  const std::string dir = fs::path(kSettingsFile).parent_path();
  const std::string before = std::string("{\"opt-in\":\"yes\",\"guid\":\"") + kGuid + "\"}";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string code, message;
    std::optional<std::string> file_after;  // nullopt: must not exist
  } cases[] = {
      {"missing file", [&] { fs::remove(kSettingsFile); }, [&] { WriteFile(kSettingsFile, before); },
       "ErrOpeningTelConf", "Error while reading the telemetry conf file", std::nullopt},
      {"undecodable file", [&] { WriteFile(kSettingsFile, "{\"opt-in\":7}"); }, [&] { WriteFile(kSettingsFile, before); },
       "ErrUnmarshallingFailed", "Error in Unmarshalling the telemety conf", "{\"opt-in\":7}"},
      {"read-only folder",
       [&] {
         ASSERT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
         ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
       },
       [&] { ::umount2(dir.c_str(), MNT_DETACH); }, "ErrTelConfigWriteFailed", "Error while writing the conf file",
       before},
      {"full folder",
       [&] {
         ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8k,mode=0755"), 0);
         WriteFile(kSettingsFile, before);
         // Fill what is left: the new content has nowhere to go.
         int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
         std::string block(1024, 'x');
         while (::write(fd, block.data(), block.size()) > 0) {
         }
         ::close(fd);
       },
       [&] { ::umount2(dir.c_str(), MNT_DETACH); }, "ErrTelConfigWriteFailed", "Error while writing the conf file",
       before},
  };
  Up();
  StartAndWaitRunning();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(kSettingsFile, before);
    c.arrange();
    if (HasFatalFailure()) return;
    Reply r = Call("Handler.TelemetryOptInHandler", std::string(5000, 'n'));
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.respCode, 500);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.callError, "");
    if (c.file_after) {
      EXPECT_EQ(ReadFile(kSettingsFile), *c.file_after);
    } else {
      EXPECT_FALSE(fs::exists(kSettingsFile));
    }
    c.undo();
  }
  auto lines = box_.LogMessages();
  size_t failures = 0;
  for (const auto& l : lines) {
    failures += l.rfind("Error while reading the telemetry conf file, err : open " + std::string(kSettingsFile), 0) == 0;
    failures += l.rfind("Error in Unmarshalling the telemety conf, data : {OptIn: GUID:}", 0) == 0;
    failures += l.rfind("Error while writing the conf file, err : ", 0) == 0;
  }
  EXPECT_EQ(failures, 4u) << box_.Log();
}

// A settings file holding null is read as an empty record.
TEST_F(UpdatesE2E, NullSettingsFileIsRewrittenWithTheOptInAndAnEmptyGuid) {
  Up();
  StartAndWaitRunning();
  WriteFile(kSettingsFile, "null");
  Reply r = Call("Handler.TelemetryOptInHandler", "x");
  EXPECT_EQ(r.respCode, 200) << r.raw;
  EXPECT_EQ(ReadFile(kSettingsFile), SettingsForm("\"x\"", "\"\""));
}

// Unchanged port: a log line and nothing at the telemetry server. Changed
// port: one registration with it, adopted even when the server answers 500.
TEST_F(UpdatesE2E, PortUpdatesRegisterOnlyOnChangeAndAdoptThePortWhateverTheAnswer) {
  Up({"--agent-port", "8000"});
  StartAndWaitRunning();
  ASSERT_EQ(stack().Registrations().size(), 1u);
  auto body = [](const std::string& port) {
    return std::string(R"({"name":"localhost","host":"srv1.test:)") + port + R"(","guid":")" + kGuid + "\"}";
  };
  struct Step {
    const char* name;
    std::string port;
    int status;  // the server's answer
    size_t requests_after;
  } steps[] = {
      {"unchanged", "8000", 200, 1}, {"changed", "9001", 200, 2},     {"same again", "9001", 200, 2},
      {"changed, server 500", "9002", 500, 3}, {"adopted after 500", "9002", 200, 3}, {"empty counts as a change", "", 200, 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    stack().SetScript("{\"responses\":[{\"status\":" + std::to_string(s.status) + ",\"body\":\"{}\"}]}");
    Reply r = Call("Handler.UpdateAgentConfig", s.port);
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.respCode, 0);  // the empty reply
    auto regs = stack().Registrations();
    ASSERT_EQ(regs.size(), s.requests_after);
    if (s.requests_after > 1) EXPECT_EQ(regs.back().body, body(s.port));
  }
  auto lines = box_.LogMessages();
  EXPECT_EQ(CountOf(lines, "agent config - {Asi:{AgtPort:8000}}"), 1u);
  EXPECT_EQ(CountOf(lines, "agent config - {Asi:{AgtPort:9001}}"), 2u);
  EXPECT_EQ(CountOf(lines, "Telemetry responded with error while registering agent localhost: status code = 500, "
                           "error = {}"),
            1u)
      << box_.Log();
}

}  // namespace e2e
