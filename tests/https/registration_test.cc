// RegisterWithTelemetryServer against a real mutual-TLS server: the
// request as it arrives, the answers and how each is judged, the shared
// retry counter (waits are recorded, not slept), the log lines, and TLS
// refusals on both sides.
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent/registration.h"
#include "agent/starthttp.h"
#include "platform/https/client.h"
#include "support.h"

namespace https_test {
namespace {

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The server's number of the connection that carried a request.
std::string Conn(const platform::json::Value& request) {
  for (const auto& [k, v] : request.members) {
    if (k == "conn") return v.text;
  }
  return "";
}

// An installed agent: trusted root, EC client chain and key, server name
// SRV1, GUID guid-1, client built by InitClient.
class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override { Install("client-ec-sec1.key"); }

  void Install(const std::string& key) {
    agent_ = MakeAgent(dir_.path(), &sleeps_);
    WriteFile(dir_.path() + "/certs/ca.pem", ReadFile(Cert("ca.pem")));
    WriteFile(dir_.path() + "/servercert.pem", ReadFile(Cert("client-ec-chain.pem")));
    WriteFile(dir_.path() + "/serverkey.pem", ReadFile(Cert(key)));
    WriteFile(dir_.path() + "/hux.conf", "hux.server-name=SRV1\nhux.server-context=OU=a\n");
    initStatus_ = agent::InitClient(*agent_);
    agent_->state.serverGUID = "guid-1";
  }

  platform::Result<std::string> Register(const std::string& address, const std::string& port = "8000") {
    return agent::RegisterWithTelemetryServer(*agent_, address, port);
  }

  static std::string Url(const std::string& address) {
    return "https://" + address + "/api/v1/telemetry/register";
  }

  TempDir dir_;
  SleepLog sleeps_;
  std::unique_ptr<agent::Agent> agent_;
  platform::Status initStatus_;
};

TEST_F(RegistrationTest, RequestAsSent) {
  TelemetryServer server({});
  LogCapture log;
  auto optIn = Register(server.address());
  ASSERT_TRUE(optIn.has_value()) << optIn.error().text();
  EXPECT_EQ(*optIn, "yes");

  auto requests = server.Events("request", 1);
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(Member(r, "method"), "POST");
  EXPECT_EQ(Member(r, "path"), "/api/v1/telemetry/register");
  EXPECT_EQ(Member(r, "version"), "HTTP/1.1");
  const std::string body = R"({"name":"SRV1","host":"agent.example.test:8000","guid":"guid-1"})";
  EXPECT_EQ(Body(r), body);
  EXPECT_EQ(Header(r, "Content-Type"), "application/json");
  EXPECT_EQ(Header(r, "Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(Header(r, "Transfer-Encoding"), "");
  EXPECT_EQ(Header(r, "Expect"), "");
  EXPECT_NE(Header(r, "Accept-Encoding").find("gzip"), std::string::npos);
  EXPECT_EQ(Header(r, "Host"), server.address());
  // The server trusts only the root: the intermediate must have come from us.
  EXPECT_EQ(Member(r, "peer_cn"), "agent.example.test");
  EXPECT_EQ(Member(r, "peer_issuer_cn"), "Test Intermediate CA");

  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "Registered agent with telemetry server : {Name:SRV1 Host:agent.example.test:8000 "
                             "GUID:guid-1}"});
  EXPECT_EQ(sleeps_.count(), 0u);
}

TEST_F(RegistrationTest, BodyEscapingAndEmptyValues) {
  TelemetryServer server({});
  // The server name comes from the directory configuration file, unchanged.
  WriteFile(dir_.path() + "/hux.conf", "hux.server-name=<a&b> \"q\\\t\n");
  agent_->state.serverGUID = std::string("g\xe2\x80\xa8\xff", 5);
  agent_->state.yavServerDNS = "";
  ASSERT_TRUE(Register(server.address(), "").has_value());
  auto requests = server.Events("request", 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Body(requests[0]),
            R"({"name":"\u003ca\u0026b\u003e \"q\\\t","host":":","guid":"g\u2028\ufffd"})");
}

TEST_F(RegistrationTest, ConnectionsAreReused) {
  TelemetryServer server({});
  ASSERT_TRUE(Register(server.address()).has_value());
  ASSERT_TRUE(Register(server.address()).has_value());
  auto requests = server.Events("request", 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Conn(requests[0]), Conn(requests[1]));
}

TEST_F(RegistrationTest, ConcurrentRegistrationsShareTheClient) {
  TelemetryServer server({});
  constexpr int kThreads = 8, kEach = 4;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = Register(server.address());
        if (r && *r == "yes") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  auto requests = server.Events("request", kThreads * kEach);
  EXPECT_EQ(requests.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> conns;
  for (const auto& r : requests) conns.insert(Conn(r));
  EXPECT_LE(conns.size(), static_cast<size_t>(kThreads)) << "idle connections were not reused";
}

// One scripted exchange and what the caller and the log see.
struct AnswerCase {
  std::string name;
  std::string responses;  // JSON array of script entries
  std::string error;      // "" = success; else a part of the error text
  std::string optIn;
  size_t requests;        // requests that reached the server
  size_t waits;           // retry waits
  std::string line;       // the one log line; "{url}" is the URL; a trailing "*" makes it a prefix
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

const std::string kRegistered =
    "Registered agent with telemetry server : {Name:SRV1 Host:agent.example.test:8000 GUID:guid-1}";
const std::string kUnmarshal = "Error unmarshalling(JSON) response for agent registration SRV1";
const std::string kReadError =
    "Error while reading telemetry response for agent SRV1 registration, err: Post \"{url}\": *";
const std::string kNoAnswer = "Error sending request to CTS, URI: {url}, err: Post \"{url}\": *";

std::string Status(int code, const std::string& body) {
  return "Telemetry responded with error while registering agent SRV1: status code = " + std::to_string(code) +
         ", error = " + body;
}

std::string Repeat(const std::string& entry, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + entry;
  return out;
}

const std::string k503 = R"({"status":503,"body":"busy"})";
const std::string kYes = R"({"status":200,"body":"{\"opt-in\":\"yes\"}"})";

std::vector<AnswerCase> AnswerCases() {
  return {
      {"OptIn", "[" + kYes + "]", "", "yes", 1, 0, kRegistered},
      {"OptInKeyInCapitals", R"([{"status":200,"body":"{\"OPT-IN\":\"no\"}"}])", "", "no", 1, 0, kRegistered},
      {"ExactKeyBeatsCapitals", R"([{"status":200,"body":"{\"opt-in\":\"yes\",\"Opt-In\":\"no\"}"}])", "", "yes", 1,
       0, kRegistered},
      {"ExactKeyBeatsCapitalsOfWrongType", R"([{"status":200,"body":"{\"OPT-IN\":7,\"opt-in\":\"no\"}"}])", "",
       "no", 1, 0, kRegistered},
      {"OtherMembersIgnored", R"([{"status":200,"body":"{\"a\":[1,{}],\"opt-in\":\"yes\",\"b\":null}"}])", "",
       "yes", 1, 0, kRegistered},
      {"EmptyObject", R"([{"status":200,"body":"{}"}])", "", "", 1, 0, kRegistered},
      {"JsonNull", R"([{"status":200,"body":"null"}])", "", "", 1, 0, kRegistered},
      {"OptInNull", R"([{"status":200,"body":"{\"opt-in\":null}"}])", "", "", 1, 0, kRegistered},
      {"Status600IsSuccess", R"([{"status":600,"body":"{\"opt-in\":\"yes\"}"}])", "", "yes", 1, 0, kRegistered},
      {"Status299IsSuccess", R"([{"status":299,"body":"{\"opt-in\":\"no\"}"}])", "", "no", 1, 0, kRegistered},
      {"GzipAnswer", R"([{"status":200,"body":"{\"opt-in\":\"yes\"}","gzip":true}])", "", "yes", 1, 0, kRegistered},
      {"RedirectFollowedWithBody",
       R"([{"status":307,"headers":{"Location":"/moved"}},)" + kYes + "]", "", "yes", 2, 0, kRegistered},
      {"NoContent204", R"([{"status":204}])", "unexpected end", "", 1, 0, kUnmarshal},
      {"MalformedJson", R"([{"status":200,"body":"{\"opt-in\":"}])", "unexpected end", "", 1, 0, kUnmarshal},
      {"TrailingGarbage", R"([{"status":200,"body":"{} x"}])", "", "", 1, 0, kUnmarshal},
      {"OptInNotString", R"([{"status":200,"body":"{\"opt-in\":true}"}])", "", "", 1, 0, kUnmarshal},
      {"TopLevelArray", R"([{"status":200,"body":"[]"}])", "", "", 1, 0, kUnmarshal},
      {"Status404Once", R"([{"status":404,"body":"not here"}])", "404", "", 1, 0, Status(404, "not here")},
      {"Status300NotFollowed", R"([{"status":300,"body":"pick one"}])", "300", "", 1, 0, Status(300, "pick one")},
      {"Status599", R"([{"status":599,"body":""}])", "599", "", 1, 0, Status(599, "")},
      {"Seven503", "[" + k503 + "]", "503", "", 7, 6, Status(503, "busy")},
      {"Seven504", R"([{"status":504,"body":"late"}])", "504", "", 7, 6, Status(504, "late")},
      {"Six503Then200", "[" + Repeat(k503, 6) + "," + kYes + "]", "", "yes", 7, 6, kRegistered},
      {"BodyCutMidway", R"([{"status":200,"body":"{\"opt-in\":\"yes\"}","cut":true}])", "Post", "", 1, 0,
       kReadError},
      {"BodyCutOn503NotRetried", R"([{"status":503,"body":"busy busy busy","cut":true}])", "Post", "", 1, 0,
       kReadError},
      {"BadGzip", R"([{"status":200,"body":"not gzip","headers":{"Content-Encoding":"gzip"}}])", "Post", "", 1, 0,
       kReadError},
      {"Body100MB", R"([{"status":200,"body_size":100000000}])", "answer body larger than 1048576 bytes", "", 1, 0,
       kReadError},
      {"BodyJustUnderLimit", R"([{"status":200,"body_size":1048576}])", "", "yes", 1, 0, kRegistered},
      {"Three503ThenUnreachable", "[" + Repeat(k503, 2) + R"(,{"status":503,"stop_serving":true}])", "Post", "", 3,
       4, kNoAnswer},
      {"Four503ThenUnreachable", "[" + Repeat(k503, 3) + R"(,{"status":503,"stop_serving":true}])", "Post", "", 4,
       4, kNoAnswer},
  };
}

class AnswerTest : public RegistrationTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, JudgedAndLogged) {
  const AnswerCase& c = GetParam();
  TelemetryServer server({.script = R"({"responses":)" + c.responses + "}"});
  LogCapture log;
  auto optIn = Register(server.address());
  if (c.line == kRegistered) {
    ASSERT_TRUE(optIn.has_value()) << optIn.error().text();
    EXPECT_EQ(*optIn, c.optIn);
  } else {
    ASSERT_FALSE(optIn.has_value()) << *optIn;
    EXPECT_NE(optIn.error().text().find(c.error), std::string::npos) << optIn.error().text();
  }
  EXPECT_EQ(server.Events("request", c.requests).size(), c.requests);
  EXPECT_EQ(sleeps_.count(), c.waits);
  for (auto w : sleeps_.waits) EXPECT_EQ(w, std::chrono::seconds(10));

  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << log.Raw();
  std::string want = Replace(c.line, "{url}", Url(server.address()));
  if (want.ends_with("*")) {
    want.pop_back();
    EXPECT_TRUE(lines[0].starts_with(want)) << lines[0];
    EXPECT_GT(lines[0].size(), want.size());
  } else {
    EXPECT_EQ(lines[0], want);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerTest, ::testing::ValuesIn(AnswerCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(RegistrationTest, RedirectKeepsMethodAndBody) {
  TelemetryServer server({.script = R"({"responses":[{"status":308,"headers":{"Location":"/moved"}},)" + kYes + "]}"});
  ASSERT_TRUE(Register(server.address()).has_value());
  auto requests = server.Events("request", 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Member(requests[1], "method"), "POST");
  EXPECT_EQ(Member(requests[1], "path"), "/moved");
  EXPECT_EQ(Body(requests[1]), Body(requests[0]));
  EXPECT_EQ(Header(requests[1], "Content-Type"), "application/json");
}

// The per-request limit (1 s here) covers waiting for the answer, which
// counts as no answer, and reading its body, which counts as a read failure.
TEST_F(RegistrationTest, TimeLimitCoversWaitAndBody) {
  agent_->state.telemetryClient.reset();
  agent_->env.waits.httpsRequest = std::chrono::seconds(1);
  ASSERT_TRUE(agent::InitClient(*agent_).has_value());
  {
    TelemetryServer server({.script = R"({"responses":[{"status":200,"body":"{}","delay":30}]})"});
    LogCapture log;
    auto r = Register(server.address());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(platform::https::IsNoAnswer(r.error())) << r.error().text();
    EXPECT_EQ(server.Events("request", 5).size(), 5u);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
  {
    TelemetryServer server({.script = R"({"responses":[{"status":200,"body_size":4096,"stall":true}]})"});
    LogCapture log;
    auto r = Register(server.address());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(platform::https::IsBodyUnreadable(r.error())) << r.error().text();
    EXPECT_EQ(server.Events("request").size(), 1u);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Error while reading telemetry response for agent SRV1 registration, err: "));
  }
}

TEST_F(RegistrationTest, UnreachableServerFiveAttempts) {
  std::string address = "127.0.0.1:" + std::to_string(UnusedPort());
  LogCapture log;
  auto r = Register(address);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::https::IsNoAnswer(r.error()));
  EXPECT_EQ(sleeps_.count(), 4u);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << log.Raw();
  EXPECT_EQ(lines[0], "Error sending request to CTS, URI: " + Url(address) + ", err: " + r.error().text());
}

// Certificates that one side must refuse: every attempt dies in the
// handshake, so the call spends its five attempts on "no answer".
struct RefusalCase {
  std::string name;
  std::string serverCert;
  std::string clientKey;
  // Part of the server's handshake error; "" when the client gives up only
  // after the handshake (the host name is checked once it is done).
  std::string serverSees;
  std::string clientSees;  // part of the returned error
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public RegistrationTest, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  void SetUp() override { Install(GetParam().clientKey); }
};

TEST_P(RefusalTest, NoAnswerAfterFiveHandshakes) {
  const RefusalCase& c = GetParam();
  TelemetryServer server({.cert = c.serverCert});
  LogCapture log;
  auto r = Register(server.address());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find(c.clientSees), std::string::npos) << r.error().text();
  EXPECT_TRUE(platform::https::IsNoAnswer(r.error())) << r.error().text();
  EXPECT_EQ(sleeps_.count(), 4u);
  EXPECT_EQ(server.Events("request").size(), 0u);
  if (!c.serverSees.empty()) {
    auto failed = server.Events("handshake-failed", 5);
    ASSERT_EQ(failed.size(), 5u);
    EXPECT_NE(Member(failed[0], "error").find(c.serverSees), std::string::npos) << Member(failed[0], "error");
  }
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << log.Raw();
  EXPECT_TRUE(lines[0].starts_with("Error sending request to CTS, URI: " + Url(server.address()) + ", err: "));
}

INSTANTIATE_TEST_SUITE_P(
    Tls, RefusalTest,
    ::testing::Values(RefusalCase{"ServerCertFromAnotherCa", "server-ca2.pem", "client-ec-sec1.key", "ALERT",
                                  "unable to get local issuer certificate"},
                      RefusalCase{"ServerCertForAnotherName", "server-other.pem", "client-ec-sec1.key", "",
                                  "no alternative certificate subject name matches target host name '127.0.0.1'"},
                      RefusalCase{"KeyNotMatchingCertificate", "server.pem", "stray.key",
                                  "PEER_DID_NOT_RETURN_A_CERTIFICATE", "Post \""}),
    [](const auto& info) { return info.param.name; });

TEST_F(RegistrationTest, KeyNotMatchingCertificateStillBuildsClient) {
  Install("stray.key");
  ASSERT_FALSE(initStatus_.has_value());
  ASSERT_NE(agent_->state.telemetryClient, nullptr);
  EXPECT_FALSE(agent_->state.telemetryClient->offersCertificate());
}

TEST_F(RegistrationTest, EmptyTrustPoolRefusesEveryServer) {
  std::filesystem::remove(dir_.path() + "/certs/ca.pem");
  agent_ = MakeAgent(dir_.path(), &sleeps_);
  ASSERT_TRUE(agent::InitClient(*agent_).has_value());
  TelemetryServer server({});
  auto r = Register(server.address());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::https::IsNoAnswer(r.error()));
  EXPECT_EQ(server.Events("request").size(), 0u);
}

TEST_F(RegistrationTest, WithoutClientFailsAtOnce) {
  agent_->state.telemetryClient.reset();
  LogCapture log;
  auto r = Register("127.0.0.1:1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "HTTPS client not initialised");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "Error registering agent with telemetry server: HTTPS client not initialised"});
  EXPECT_EQ(sleeps_.count(), 0u);
}

TEST_F(RegistrationTest, AddressesThatFormNoUrl) {
  struct Case {
    std::string address, quoted;
  };
  for (const Case& c : std::vector<Case>{{"", R"("")"},
                                         {"host:1/x", R"("host:1/x")"},
                                         {"host :1", R"("host :1")"},
                                         {"user@host:1", R"("user@host:1")"},
                                         {"host:1?q", R"("host:1?q")"},
                                         {"host:1#f", R"("host:1#f")"},
                                         {"host\n:1", R"("host\n:1")"},
                                         {"h\xc3\xa9:1", "\"h\xc3\xa9:1\""}}) {
    SCOPED_TRACE(c.quoted);
    LogCapture log;
    auto r = Register(c.address);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "invalid telemetry server address " + c.quoted);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{
                               "Error registering agent with telemetry server: invalid address " + c.quoted});
  }
  EXPECT_EQ(sleeps_.count(), 0u);
}

}  // namespace
}  // namespace https_test
