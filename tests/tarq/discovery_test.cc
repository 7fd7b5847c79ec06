// Directory discovery against a real slapd (LDAPS and LDAP + StartTLS).
#include "tarq/discover.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tarq/connection.h"
#include "test_support.h"

namespace {

using tarq_test::DirectoryEnv;
using tarq_test::LogCapture;
using tarq_test::Pki;
using tarq_test::TempDir;
using tarq_test::WriteDirectoryConfig;

// The bind DN and password the connection tests pass straight to GetLDAPConn.
constexpr const char* kProxy = "cn=proxy,o=acme";
constexpr const char* kProxyPassword = "proxypw";

class DirectoryTest : public ::testing::Test {
 protected:
  // Each test gets a fresh Env under its own temporary folder and then changes its ports or paths
  // before calling the code under test.
  void SetUp() override { env_ = DirectoryEnv(dir_); }
  TempDir dir_;
  platform::Env env_;
};

// --- connection --------------------------------------------------------

TEST_F(DirectoryTest, LdapsSucceedsWithOneConnectAndNoFallback) {
  // A single success line shows that the LDAPS attempt worked at once and no StartTLS attempt
  // followed.
  LogCapture log;
  auto conn = tarq::GetLDAPConn(env_, "localhost", kProxy, kProxyPassword);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_TRUE((*conn)->secured());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"ldap admin bind succeeded"});
}

TEST_F(DirectoryTest, ClosedLdapsPortFallsBackToStartTls) {
  // With the LDAPS port taken from FreePort, the first dial is expected to fail, after which
  // GetLDAPConn logs that failure and connects over LDAP with StartTLS.
  env_.ports.ldaps = tarq_test::FreePort();
  LogCapture log;
  auto conn = tarq::GetLDAPConn(env_, "localhost", kProxy, kProxyPassword);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << log.All();
  // The failure line always names port 636, whatever port was actually dialed.
  EXPECT_TRUE(lines[0].starts_with("Failed to stablish connection over port: 636, err: LDAP Result Code 200 "
                                   "\"Network Error\": dial tcp localhost:"))
      << lines[0];
  EXPECT_EQ(lines[1], "ldap admin bind succeeded");
}

TEST_F(DirectoryTest, HostWithPortIsUsedUnchangedForBothWays) {
  // LDAPS at the plain port fails its handshake; StartTLS on the same port works.
  LogCapture log;
  // A host that already carries a port is dialed as given by both attempts, so the changed ports
  // below must have no effect. LDAPS to the plain port fails its TLS handshake, and StartTLS on
  // that same port succeeds.
  std::string host = "localhost:" + std::to_string(env_.ports.ldap);
  env_.ports.ldaps = tarq_test::FreePort();
  env_.ports.ldap = tarq_test::FreePort();
  auto conn = tarq::GetLDAPConn(env_, host, kProxy, kProxyPassword);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << log.All();
  EXPECT_NE(lines[0].find("tls: handshake failed"), std::string::npos) << lines[0];
}

TEST_F(DirectoryTest, BothPortsClosed) {
  env_.ports.ldaps = tarq_test::FreePort();
  env_.ports.ldap = tarq_test::FreePort();
  LogCapture log;
  // The returned error is the second (StartTLS) attempt's error, naming env_.ports.ldap, with the
  // network error code 200.
  auto conn = tarq::GetLDAPConn(env_, "127.0.0.1", kProxy, kProxyPassword);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().code(), 200);
  std::string expected = "LDAP Result Code 200 \"Network Error\": dial tcp 127.0.0.1:" +
                         std::to_string(env_.ports.ldap) + ": connect: connection refused";
  EXPECT_EQ(conn.error().text(), expected);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << log.All();
  EXPECT_TRUE(lines[0].starts_with("Failed to stablish connection over port: 636, err: ")) << lines[0];
  // The second log line repeats the returned error text exactly, after "Failed to connect, err: ".
  EXPECT_EQ(lines[1], "Failed to connect, err: " + expected);
}

struct RefusedCase {
  const char* name;
  bool wrongName;  // else wrong CA
  const char* detail;
};

class DirectoryRefusalTest : public DirectoryTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(DirectoryRefusalTest, RefusedOnLdapsAndAfterStartTls) {
  // One case swaps in a certificate file that expects another host name; the other swaps in a CA
  // folder without slapd's issuer. Either way, both attempts must refuse the peer.
  if (GetParam().wrongName) {
    env_.paths.serverCert = Pki().otherNamePem;  // expects other.test; slapd is srv1.test
  } else {
    env_.paths.trustedCaDir = Pki().otherCaDir;
  }
  LogCapture log;
  auto conn = tarq::GetLDAPConn(env_, "localhost", kProxy, kProxyPassword);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().code(), 200);
  EXPECT_NE(conn.error().text().find(GetParam().detail), std::string::npos) << conn.error().text();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << log.All();
  EXPECT_TRUE(lines[0].starts_with("Failed to stablish connection over port: 636, err: ")) << lines[0];
  EXPECT_NE(lines[0].find(GetParam().detail), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "Failed to connect, err: " + conn.error().text());
}

INSTANTIATE_TEST_SUITE_P(Tls, DirectoryRefusalTest,
                         ::testing::Values(RefusedCase{"WrongName", true, "failed to verify certificate for other.test: hostname mismatch"},
                                           RefusedCase{"WrongCa", false, "failed to verify certificate for srv1.test: self-signed certificate in certificate chain"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirectoryTest, ServerCertFileStartingWithAKeyFailsBothWays) {
  // The certificate file starts with the private key and then holds the certificate. The expected
  // kTls error and two log lines show that both attempts fail on it.
  env_.paths.serverCert = dir_.Write("servercert.pem", *platform::ReadWholeFile(Pki().serverKey) +
                                                          *platform::ReadWholeFile(Pki().serverPem));
  LogCapture log;
  auto conn = tarq::GetLDAPConn(env_, "localhost", kProxy, kProxyPassword);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Is(platform::ErrorKind::kTls)) << conn.error().text();
  EXPECT_EQ(log.Lines().size(), 2u) << log.All();
}

TEST_F(DirectoryTest, WrongPasswordIsCode49AndNothingIsHandedBack) {
  LogCapture log;
  // A wrong password reaches slapd and comes back as LDAP result 49, with no connection returned.
  auto conn = tarq::GetLDAPConn(env_, "localhost", kProxy, "wrong");
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Is(platform::ErrorKind::kLdap));
  EXPECT_EQ(conn.error().code(), 49);
  EXPECT_EQ(conn.error().text(), "LDAP Result Code 49 \"Invalid Credentials\": ");
  // The bind failure line names the user DN but never the password.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Bind failed for user: cn=proxy,o=acme, err: LDAP Result "
                                                  "Code 49 \"Invalid Credentials\": "});
}

TEST_F(DirectoryTest, EmptyCredentialsAreRefusedBeforeAnyConnect) {
  // Port 1 would make both dials fail and log, so an empty log proves that the credentials are
  // checked before any connect.
  env_.ports.ldaps = env_.ports.ldap = 1;  // would log connect failures if tried
  LogCapture log;
  // An empty user and an empty password are each refused on their own.
  for (auto [user, pw] : {std::pair{"", "x"}, std::pair{"x", ""}}) {
    auto conn = tarq::GetLDAPConn(env_, "localhost", user, pw);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().text(), "Incomplete ldap creds provided");
  }
  EXPECT_TRUE(log.Lines().empty());
}

// --- discovery ---------------------------------------------------------

struct WalkCase {
  const char* name;
  std::string context;  // where the server object "localhost" lives
  // expectedLog is the full sequence of log lines, in order. An empty address means the case
  // expects the error described by the last three fields.
  std::vector<std::string> expectedLog;
  std::string address;  // "" when an error is expected
  platform::ErrorKind errorKind = platform::ErrorKind::kGeneric;
  int errorCode = 0;
  std::string errorText;
};

// This is the message GetLDAPConn's caller logs for each context that lacks the attribute; the
// last one tried is also the error text.
std::string Anf(const std::string& ctx) {
  return "Attribute telemetry-server-info not found, ctx " + ctx;
}

std::vector<WalkCase> WalkCases() {
  // Each walk binds, tries the server object's DN (the dotted context turned into commas) and then
  // each parent container in turn. At the first one holding telemetry-server-info, it logs the
  // referenced DN, reads that object's address and logs the address before and after ":19000" is
  // appended. A missing address gives a bare ":19000". A referenced object without networkAddress,
  // or one that does not exist, ends the walk with that error. When no container holds the
  // attribute, the result is kAttributeNotFound naming the topmost context, here "O=bare".
  return {
      {"TopmostContainer",
       "OU=plain.O=acme",
       {"ldap admin bind succeeded", Anf("CN=localhost,OU=plain,O=acme"), Anf("OU=plain,O=acme"),
        "Telemetry server cn=tele-top,ou=infra,o=acme", "Telemetry server 192.0.2.10",
        "Telemetry server 192.0.2.10:19000"},
       "192.0.2.10:19000"},
      {"MiddleContainer",
       "OU=inner.OU=mid.O=acme",
       {"ldap admin bind succeeded", Anf("CN=localhost,OU=inner,OU=mid,O=acme"), Anf("OU=inner,OU=mid,O=acme"),
        "Telemetry server cn=tele-mid,ou=infra,o=acme", "Telemetry server 192.0.2.20",
        "Telemetry server 192.0.2.20:19000"},
       "192.0.2.20:19000"},
      {"NearestContainerWithNulBytesInAddress",
       "OU=near.O=acme",
       {"ldap admin bind succeeded", Anf("CN=localhost,OU=near,O=acme"),
        "Telemetry server cn=tele-near,ou=infra,o=acme", "Telemetry server 192.0.2.30",
        "Telemetry server 192.0.2.30:19000"},
       "192.0.2.30:19000"},
      {"NoLdapAddressGivesBarePort",
       "OU=noprefix.O=acme",
       {"ldap admin bind succeeded", Anf("CN=localhost,OU=noprefix,O=acme"),
        "Telemetry server cn=tele-none,ou=infra,o=acme", "Telemetry server ", "Telemetry server :19000"},
       ":19000"},
      {"TelemetryObjectWithoutAddress",
       "OU=noaddr.O=acme",
       {"ldap admin bind succeeded", Anf("CN=localhost,OU=noaddr,O=acme"),
        "Telemetry server cn=tele-noaddr,ou=infra,o=acme", "Telemetry server ",
        "Telemetry server error Updated entry networkAddress not found"},
       "", platform::ErrorKind::kGeneric, 0, "Updated entry networkAddress not found\n"},
      {"TelemetryObjectMissingEndsTheWalk",
       "OU=dangling.O=acme",
       {"ldap admin bind succeeded", Anf("CN=localhost,OU=dangling,O=acme"),
        "Telemetry server cn=gone,ou=infra,o=acme", "Telemetry server ",
        "Telemetry server error LDAP Result Code 32 \"No Such Object\": "},
       "", platform::ErrorKind::kLdap, 32, "LDAP Result Code 32 \"No Such Object\": "},
      {"NoContainerHoldsTheAttribute",
       "OU=x.O=bare",
       {"ldap admin bind succeeded", Anf("CN=localhost,OU=x,O=bare"), Anf("OU=x,O=bare"), Anf("O=bare")},
       "", platform::ErrorKind::kAttributeNotFound, 0, Anf("O=bare")},
  };
}

class DiscoveryWalkTest : public DirectoryTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(DiscoveryWalkTest, WalksUpToTheFirstContainerWithTheAttribute) {
  const WalkCase& c = GetParam();
  // Writes the server name and dotted context into the directory config that DiscoverTelemetry
  // reads.
  WriteDirectoryConfig(env_, "localhost", c.context);
  LogCapture log;
  auto address = tarq::DiscoverTelemetry(env_);
  if (!c.address.empty()) {
    ASSERT_TRUE(address.has_value()) << address.error().text();
    EXPECT_EQ(*address, c.address);
  } else {
    ASSERT_FALSE(address.has_value());
    EXPECT_EQ(address.error().kind(), c.errorKind);
    EXPECT_EQ(address.error().code(), c.errorCode);
    EXPECT_EQ(address.error().text(), c.errorText);
  }
  // The whole log is compared, so an extra or missing search step fails the case even when the
  // address is right.
  EXPECT_EQ(log.Lines(), c.expectedLog) << log.All();
}

INSTANTIATE_TEST_SUITE_P(Directory, DiscoveryWalkTest, ::testing::ValuesIn(WalkCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// When the topmost container does not exist, its search returns LDAP code 32, and that ends the
// walk instead of an attribute-not-found result. The four lines are the bind line, two not-found
// lines and the error text itself.
TEST_F(DirectoryTest, MissingTopmostContainerIsCode32NotAttributeNotFound) {
  WriteDirectoryConfig(env_, "localhost", "OU=x.O=gone");
  LogCapture log;
  auto address = tarq::DiscoverTelemetry(env_);
  ASSERT_FALSE(address.has_value());
  EXPECT_TRUE(address.error().Is(platform::ErrorKind::kLdap)) << address.error().text();
  EXPECT_EQ(address.error().code(), 32);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u) << log.All();
  EXPECT_EQ(lines[3], address.error().text());
}

TEST_F(DirectoryTest, ConnectionFailureIsLoggedWithTwoBlanks) {
  WriteDirectoryConfig(env_, "localhost", "OU=plain.O=acme");
  // The tool prints the proxy DN and a wrong password, so the bind fails with 49. The "\\n" in the
  // C++ source reaches the script as "\n".
  env_.paths.credentialTool = tarq_test::WriteCredentialTool(dir_, "cn=proxy,o=acme\\n", "bad\\n");
  LogCapture log;
  auto address = tarq::DiscoverTelemetry(env_);
  ASSERT_FALSE(address.has_value());
  EXPECT_EQ(address.error().code(), 49);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << log.All();
  // Two blanks separate the fixed prefix from the error text.
  EXPECT_EQ(lines[1], "Error getting ldap connection  " + address.error().text());
}

TEST_F(DirectoryTest, FailingCredentialToolEndsDiscoverySilently) {
  WriteDirectoryConfig(env_, "localhost", "OU=plain.O=acme");
  // A tool failure is returned as "exit status 1" before any connection attempt, and discovery
  // logs nothing.
  env_.paths.credentialTool = dir_.Write("failing-tool", "#!/bin/sh\nexit 1\n", 0755);
  LogCapture log;
  auto address = tarq::DiscoverTelemetry(env_);
  ASSERT_FALSE(address.has_value());
  EXPECT_EQ(address.error().text(), "exit status 1");
  EXPECT_TRUE(log.Lines().empty()) << log.All();
}

TEST_F(DirectoryTest, ToolPrintingNothingGivesIncompleteCreds) {
  WriteDirectoryConfig(env_, "localhost", "OU=plain.O=acme");
  // A tool that prints nothing yields empty credentials, which GetLDAPConn refuses before
  // connecting; discovery logs that with the same two-blank prefix.
  env_.paths.credentialTool = tarq_test::WriteCredentialTool(dir_, "", "");
  LogCapture log;
  auto address = tarq::DiscoverTelemetry(env_);
  ASSERT_FALSE(address.has_value());
  EXPECT_EQ(address.error().text(), "Incomplete ldap creds provided");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error getting ldap connection  Incomplete ldap creds provided"});
}

TEST_F(DirectoryTest, MissingConfigFileEndsDiscoverySilently) {
  // The fixture writes no config, so discovery stops at the open with ENOENT and without logging.
  LogCapture log;
  auto address = tarq::DiscoverTelemetry(env_);
  ASSERT_FALSE(address.has_value());
  EXPECT_EQ(address.error().code(), ENOENT);
  EXPECT_TRUE(log.Lines().empty());
}

// --- FDN helpers (pure) ------------------------------------------------

TEST(Fdn, SplitAndLdapFormat) {
  // The leading '.' and trailing '.' are dropped and the rest is split on unescaped dots; a
  // backslash-escaped dot stays inside its element, and an escaped backslash ("\\\\") lets the
  // following dot split. The last element is dropped when there is more than one, so
  // ".CN=SRV1.T=TREE." gives {"CN=SRV1"} while ".T=TREE." keeps "T=TREE". Empty elements stay, and
  // the DN joins the elements with commas.
  struct {
    std::string fdn;
    std::vector<std::string> elements;
    std::string dn;
  } cases[] = {
      {".CN=SRV1.OU=servers.O=acme.T=ACME-TREE.", {"CN=SRV1", "OU=servers", "O=acme"}, "CN=SRV1,OU=servers,O=acme"},
      {R"(.CN=SRV\.1.O=acme.T=TREE.)", {R"(CN=SRV\.1)", "O=acme"}, R"(CN=SRV\.1,O=acme)"},
      {R"(.CN=A\\.O=acme.T=TREE.)", {R"(CN=A\\)", "O=acme"}, R"(CN=A\\,O=acme)"},
      {".CN=SRV1.T=TREE.", {"CN=SRV1"}, "CN=SRV1"},
      {".T=TREE.", {"T=TREE"}, "T=TREE"},
      {".A..B.T.", {"A", "", "B"}, "A,,B"},
      {".", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarq::SplitFDN(c.fdn), c.elements) << c.fdn;
    auto dn = tarq::GetFdnLdapFormat(c.fdn);
    ASSERT_TRUE(dn.has_value());
    EXPECT_EQ(*dn, c.dn) << c.fdn;
  }
  // "" is an error, while "." is accepted and gives an empty DN.
  auto empty = tarq::GetFdnLdapFormat("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "FDN is empty");
}

}  // namespace
