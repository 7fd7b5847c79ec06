// The agent's whole life through the real binary and real peers: slapd,
// the mutual-TLS telemetry server, the Go net/rpc client, file producers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "e2e/stack_fixture.h"

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace e2e {
namespace {

// Index of `line` in `lines` at or after `from`, or npos.
size_t Find(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i] == line) return i;
  return std::string::npos;
}

// Producers drop telemetry files while collections run. Each file carries
// an id; the test counts each id across every document received.
class Producers {
 public:
  // `direct`: the producer writes straight into the spool (a collection may
  // see the file half-written); otherwise it writes elsewhere and renames.
  void Start(int count, int files_each, bool direct_for_odd) {
    fs::create_directories("/var/opt/zelkor/telemetry/incoming");
    for (int p = 0; p < count; ++p) {
      threads_.emplace_back([this, p, files_each, direct_for_odd] {
        for (int i = 0; i < files_each; ++i) {
          std::string id = "p" + std::to_string(p) + "-" + std::to_string(i);
          std::string body = "{\"YAVService\":\"svc" + std::to_string(p) + "\",\"timestamp\":" + std::to_string(i) +
                             ",\"id\":\"" + id + "\"}";
          std::string name = id + ".json";
          if (direct_for_odd && p % 2 == 1) {
            WriteFile(std::string(kSpoolDir) + name, body);
          } else {
            std::string tmp = "/var/opt/zelkor/telemetry/incoming/" + name;
            WriteFile(tmp, body);
            fs::rename(tmp, std::string(kSpoolDir) + name);
          }
          {
            std::lock_guard l(mu_);
            ids_.insert(id);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(3 + (i % 7)));
        }
      });
    }
  }
  void Join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  std::set<std::string> ids() {
    std::lock_guard l(mu_);
    return ids_;
  }

 private:
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::set<std::string> ids_;
};

// How often each id occurs in a telemetry document.
void CountIds(const std::string& doc, std::map<std::string, int>& seen) {
  static const std::regex kId(R"re("id": "(p\d+-\d+)")re");
  for (std::sregex_iterator it(doc.begin(), doc.end(), kId), end; it != end; ++it) ++seen[(*it)[1]];
}

size_t SpoolCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(kSpoolDir)) ++n;
  return n;
}

}  // namespace

class LifeE2E : public StackTest {};

// Existing GUID; the telemetry server answers another opt-in; opt-in and
// port updates through the Go client; SIGTERM.
TEST_F(LifeE2E, ExistingGuidRegistersUpdatesAndStopsOnSigterm) {
  Up({"--stored-optin", "yes", "--optin", "later"});
  StartAndWaitRunning();

  // Discovery, registration and the answered opt-in, in this order.
  auto lines = box_.LogMessages();
  size_t at = Find(lines, "Attribute telemetry-server-info not found, ctx CN=localhost,OU=servers,O=acme");
  ASSERT_NE(at, std::string::npos) << box_.Log();
  for (const char* l : {"Telemetry server cn=tele1,ou=infra,o=acme", "Telemetry server 127.0.0.1",
                        "Telemetry server 127.0.0.1:19000",
                        "Registered agent with telemetry server : {Name:localhost Host:srv1.test:8000 "
                        "GUID:0f5c2a8e-7d41-4b6e-9a3c-2e1f5b7d8c90}",
                        "Opt-in information is set to later", "Agent started Successfully"}) {
    at = Find(lines, l, at + 1);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << l << "\n" << box_.Log();
  }
  EXPECT_EQ(CountOf(lines, "Starting RPC server in port no 65302"), 1u);
  EXPECT_EQ(CountOf(lines, "ldap admin bind succeeded"), 1u);
  auto regs = stack().Registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].path, "/api/v1/telemetry/register");
  EXPECT_EQ(regs[0].body, std::string(R"({"name":"localhost","host":"srv1.test:8000","guid":")") + kGuid + "\"}");
  EXPECT_EQ(ReadFile(kSettingsFile), SettingsForm("\"later\"", std::string("\"") + kGuid + "\""));

  // Opt-in through RPC: the file changes, the GUID stays.
  Reply optin = Call("Handler.TelemetryOptInHandler", "maybe");
  ASSERT_TRUE(optin.ok) << optin.raw;
  EXPECT_FALSE(optin.err);
  EXPECT_EQ(optin.respCode, 200);
  EXPECT_EQ(ReadFile(kSettingsFile), SettingsForm("\"maybe\"", std::string("\"") + kGuid + "\""));

  // A changed port registers once with it; the same port again does not.
  Reply port = Call("Handler.UpdateAgentConfig", "9443");
  ASSERT_TRUE(port.ok) << port.raw;
  EXPECT_FALSE(port.err);
  EXPECT_EQ(port.respCode, 0);
  ASSERT_EQ(stack().Registrations().size(), 2u);
  EXPECT_EQ(stack().Registrations()[1].body,
            std::string(R"({"name":"localhost","host":"srv1.test:9443","guid":")") + kGuid + "\"}");
  EXPECT_EQ(Call("Handler.UpdateAgentConfig", "9443").respCode, 0);
  EXPECT_EQ(stack().Registrations().size(), 2u);

  box_.agent().Signal(SIGTERM);
  EXPECT_EQ(box_.agent().Wait(10s), 0);
  lines = box_.LogMessages();  // every line in the date-time form
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Shutting down Telemetry agent");
  EXPECT_EQ(CountOf(lines, "agent config - {Asi:{AgtPort:9443}}"), 2u);
}

// Collections while four producers write (two of them straight into the
// spool folder): every file is delivered exactly once, none is lost.
// A caller that reads its reply and hangs up at once must not make the
// agent think the reply was lost (the files would then come again).
TEST_F(LifeE2E, CollectionsWhileProducersWriteDeliverEachFileOnce) {
  Up();
  StartAndWaitRunning();
  Producers producers;
  producers.Start(4, 60, /*direct_for_odd=*/true);
  std::map<std::string, int> seen;
  std::atomic<bool> producing = true;
  std::thread joiner([&] {
    producers.Join();
    producing = false;
  });
  int collections = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    bool done_before = !producing;
    std::string doc;
    Reply r = Collect(&doc);
    ASSERT_TRUE(r.ok) << r.raw;
    ASSERT_FALSE(r.err) << r.raw;
    ASSERT_EQ(r.respCode, 200) << r.raw;
    if (!doc.empty()) {
      EXPECT_NE(doc.find(std::string("\"ServerGUID\": \"") + kGuid + "\""), std::string::npos) << doc;
      CountIds(doc, seen);
    }
    ++collections;
    if (done_before && SpoolCount() == 0) break;
    std::this_thread::sleep_for(30ms);
  }
  joiner.join();
  auto ids = producers.ids();
  ASSERT_EQ(ids.size(), 240u);
  for (const auto& id : ids) EXPECT_EQ(seen[id], 1) << id << " over " << collections << " collections";
  EXPECT_EQ(seen.size(), ids.size());
  EXPECT_EQ(SpoolCount(), 0u);

}

// No GUID stored: the agent makes one, stores it and registers with it.
// The server answers the stored opt-in: no line, no second write. SIGINT.
TEST_F(LifeE2E, FreshGuidIsMadeStoredAndRegisteredThenSigintStops) {
  Up({"--guid", "", "--stored-optin", "yes", "--optin", "yes"});
  StartAndWaitRunning();
  std::string content = ReadFile(kSettingsFile);
  static const std::regex kForm("^\\{\n \"opt-in\": \"yes\",\n \"guid\": \"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                "[89ab][0-9a-f]{3}-[0-9a-f]{12})\"\n\\}$");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(content, m, kForm)) << content;
  const std::string guid = m[1];
  auto regs = stack().Registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].body, R"({"name":"localhost","host":"srv1.test:8000","guid":")" + guid + "\"}");
  auto lines = box_.LogMessages();
  for (const auto& l : lines) EXPECT_EQ(l.rfind("Opt-in information is set to", 0), std::string::npos) << l;

  std::string doc;
  WriteFile(std::string(kSpoolDir) + "one", R"({"YAVService":"s","timestamp":1})");
  Reply r = Collect(&doc);
  ASSERT_EQ(r.respCode, 200) << r.raw;
  EXPECT_NE(doc.find("\"ServerGUID\": \"" + guid + "\""), std::string::npos) << doc;

  box_.agent().Signal(SIGINT);
  EXPECT_EQ(box_.agent().Wait(10s), 0);
  lines = box_.LogMessages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Shutting down Telemetry agent");
  EXPECT_EQ(ReadFile(kSettingsFile), content);
}

// The first discovery finds no attribute (opt-in forced to "no"), the
// attribute is added during the 120 s wait (1.2 s under the fast clock),
// the second attempt succeeds and the answered opt-in is stored.
TEST_F(LifeE2E, DiscoveryFailsOnceWithoutAttributeThenSucceeds) {
  Up({"--no-attribute", "--stored-optin", "yes", "--optin", "yes"});
  box_.StartAgent(kFastClock);
  ASSERT_TRUE(box_.WaitForLog("going to sleep for 120 seconds.", 20s)) << box_.Log();
  EXPECT_EQ(ReadFile(kSettingsFile), SettingsForm("\"no\"", std::string("\"") + kGuid + "\""));
  ASSERT_TRUE(stack().AddAttribute());
  ASSERT_TRUE(box_.WaitForLog("Agent started Successfully", 30s)) << box_.Log();

  auto lines = box_.LogMessages();
  std::vector<std::string> expected_order = {
      "Attribute telemetry-server-info not found, ctx CN=localhost,OU=servers,O=acme",
      "Attribute telemetry-server-info not found, ctx OU=servers,O=acme",
      "Attribute telemetry-server-info not found, ctx O=acme",
      "Attribute telemetry-server-info not found, setting opt-in information to \"no\"",
      "Unable to fetch Telemetry configuration, going to sleep for 120 seconds.",
      "Telemetry server cn=tele1,ou=infra,o=acme",
      "Telemetry server 127.0.0.1",
      "Telemetry server 127.0.0.1:19000",
      "Opt-in information is set to yes",
      "Agent started Successfully"};
  size_t at = 0;
  for (const auto& l : expected_order) {
    at = Find(lines, l, at);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << l << "\n" << box_.Log();
  }
  size_t sleeps = 0;
  for (const auto& l : lines) sleeps += l.rfind("Unable to fetch Telemetry configuration", 0) == 0;
  EXPECT_EQ(sleeps, 1u);
  EXPECT_EQ(ReadFile(kSettingsFile), SettingsForm("\"yes\"", std::string("\"") + kGuid + "\""));
  EXPECT_EQ(stack().Registrations().size(), 1u);
}

// Two failed attempts: 120 and 240 s of waits (fast clock), status 32, and
// the RPC port was never opened.
TEST_F(LifeE2E, DiscoveryFailingTwiceExits32WithoutRpc) {
  Up({"--no-attribute", "--stored-optin", "no"});
  box_.StartAgent(kFastClock);
  bool port_seen = false;
  std::optional<int> status;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(status = box_.agent().Wait(0ms)) && std::chrono::steady_clock::now() < deadline) {
    port_seen = port_seen || PortOpen(65302);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(status, 32) << box_.Log();
  EXPECT_FALSE(port_seen);
  auto lines = box_.LogMessages();
  std::vector<std::string> tail(lines.end() - std::min<size_t>(lines.size(), 1), lines.end());
  EXPECT_EQ(tail, std::vector<std::string>{"Unable to fetch Telemetry configuration, Giving up!!! Shutting down...."});
  EXPECT_EQ(CountOf(lines, "Unable to fetch Telemetry configuration, going to sleep for 120 seconds."), 1u);
  EXPECT_EQ(CountOf(lines, "Unable to fetch Telemetry configuration, going to sleep for 240 seconds."), 1u);
  // Already "no": no forced line, no write.
  EXPECT_EQ(CountOf(lines, "Attribute telemetry-server-info not found, setting opt-in information to \"no\""), 0u);
  EXPECT_EQ(ReadFile(kSettingsFile), std::string("{\"opt-in\":\"no\",\"guid\":\"") + kGuid + "\"}");
  EXPECT_EQ(stack().Registrations().size(), 0u);
}

// Registration that fails ends the agent with 32; the RPC endpoint answers
// while the registration is still being retried.
TEST_F(LifeE2E, RegistrationFailingExits32WithRpcOpenUntilThen) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string last_line;
    size_t requests;
  } cases[] = {
      {"seven slow 503s",
       {"--telemetry-script", "SCRIPT"},
       "Telemetry responded with error while registering agent localhost: status code = 503, error = busy\n",
       7},
      {"no telemetry server", {"--no-telemetry"}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    for (auto& a : args)
      if (a == "SCRIPT") {
        a = box_.root() + "/slow503.json";
        WriteFile(a, R"({"responses":[{"status":503,"body":"busy","delay":0.4}]})");
      }
    Up(args);
    fs::remove(box_.paths().logFile);
    box_.StartAgent(kFastClock);
    // While the registration is retried, a Go caller is served.
    ASSERT_TRUE(WaitForPort(65302, 20s)) << box_.Log();
    Reply r = Call("Handler.TelemetryOptInHandler", "during-registration");
    EXPECT_EQ(r.respCode, 200) << r.raw;
    ASSERT_EQ(box_.agent().Wait(60s), 32) << box_.Log();
    auto lines = box_.LogMessages();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "Cannot register to telemetry server. Exiting.");
    if (!c.last_line.empty()) {
      // A message ending in a line feed gets no second one.
      EXPECT_NE(box_.Log().find(c.last_line + "20"), std::string::npos) << box_.Log();
    } else {
      EXPECT_EQ(lines[lines.size() - 2].rfind("Error sending request to CTS, URI: "
                                              "https://127.0.0.1:19000/api/v1/telemetry/register, err: ",
                                              0),
                0u)
          << box_.Log();
    }
    EXPECT_EQ(stack().Registrations().size(), c.requests);
    EXPECT_FALSE(PortOpen(65302));
  }
}

}  // namespace e2e
