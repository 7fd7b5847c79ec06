// InitClient against real certificate files: which lines reach the log,
// which Agent values are set, and what is returned, for good and bad
// trusted CA folders, certificate files and key files.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "agent/starthttp.h"
#include "platform/https/client.h"
#include "support.h"

namespace https_test {
namespace {
namespace fs = std::filesystem;

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Binary bytes that hold no PEM block.
std::string Binary(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 131 + 7) % 256));
  return s;
}

// A PEM-looking block whose content isn't base64 of a certificate.
std::string GarbagePem() { return "-----BEGIN CERTIFICATE-----\nnot base64 at all!!\n-----END CERTIFICATE-----\n"; }

// About 32 MB of base64-looking text inside one block.
std::string Enormous() {
  std::string s = "-----BEGIN CERTIFICATE-----\n";
  std::string line(64, 'A');
  line.push_back('\n');
  s.reserve(32 << 20);
  while (s.size() < (32u << 20)) s += line;
  return s + "-----END CERTIFICATE-----\n";
}

struct Files {
  std::string root;
  std::string ca(const std::string& name) const { return root + "/certs/" + name; }
  std::string cert() const { return root + "/servercert.pem"; }
  std::string key() const { return root + "/serverkey.pem"; }
};

// The usual installation: the root CA in the folder, the EC leaf with its
// intermediate, the SEC 1 key.
void Standard(const Files& f) {
  WriteFile(f.ca("ca.pem"), ReadFile(Cert("ca.pem")));
  WriteFile(f.cert(), ReadFile(Cert("client-ec-chain.pem")));
  WriteFile(f.key(), ReadFile(Cert("client-ec-sec1.key")));
}

struct InitCase {
  std::string name;
  std::function<void(const Files&)> setup;  // runs after Standard()
  std::string error;                        // "" = success; else a part of the error text
  // Exact lines; "{root}" is the agent folder; a line ending in "*" is a prefix.
  std::vector<std::string> lines;
  std::string yav;
  bool client;
  bool offersCertificate;
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

const std::string kAddCa = "Adding file {root}/certs/ca.pem to caCertPool in agent client ";
const std::string kYav = "yavServerDNS agent.example.test";
const std::string kYavEnd = "yav server dns name from cert is agent.example.test";

std::vector<InitCase> Cases() {
  return {
      {"EcChainSec1Key", [](const Files&) {}, "", {kAddCa, kYav, kYavEnd}, "agent.example.test", true, true},
      {"EcPkcs8Key", [](const Files& f) { WriteFile(f.key(), ReadFile(Cert("client-ec.key"))); }, "",
       {kAddCa, kYav, kYavEnd}, "agent.example.test", true, true},
      {"RsaPkcs1Key",
       [](const Files& f) {
         WriteFile(f.cert(), ReadFile(Cert("client-rsa-chain.pem")));
         WriteFile(f.key(), ReadFile(Cert("client-rsa-pkcs1.key")));
       },
       "",
       {kAddCa, "yavServerDNS rsa-agent.example.test", "yav server dns name from cert is rsa-agent.example.test"},
       "rsa-agent.example.test", true, true},
      {"RsaPkcs8Key",
       [](const Files& f) {
         WriteFile(f.cert(), ReadFile(Cert("client-rsa-chain.pem")));
         WriteFile(f.key(), ReadFile(Cert("client-rsa.key")));
       },
       "",
       {kAddCa, "yavServerDNS rsa-agent.example.test", "yav server dns name from cert is rsa-agent.example.test"},
       "rsa-agent.example.test", true, true},
      {"KeyAfterTextAndCertificate",
       [](const Files& f) {
         WriteFile(f.key(), "some words\n" + ReadFile(Cert("inter.pem")) + ReadFile(Cert("client-ec-sec1.key")));
       },
       "", {kAddCa, kYav, kYavEnd}, "agent.example.test", true, true},
      {"CaEntriesInByteOrderHiddenIncluded",
       [](const Files& f) {
         fs::remove(f.ca("ca.pem"));
         WriteFile(f.ca("b.pem"), ReadFile(Cert("ca.pem")));
         WriteFile(f.ca("a.txt"), "");
         WriteFile(f.ca(".hidden"), ReadFile(Cert("inter.pem")));
         WriteFile(f.ca("B"), GarbagePem());
       },
       "",
       {"Adding file {root}/certs/.hidden to caCertPool in agent client ",
        "Adding file {root}/certs/B to caCertPool in agent client ",
        "Adding file {root}/certs/a.txt to caCertPool in agent client ",
        "Adding file {root}/certs/b.pem to caCertPool in agent client ", kYav, kYavEnd},
       "agent.example.test", true, true},
      {"EmptyCaFolder", [](const Files& f) { fs::remove(f.ca("ca.pem")); }, "", {kYav, kYavEnd},
       "agent.example.test", true, true},
      {"CaFileWithoutCertificates",
       [](const Files& f) { WriteFile(f.ca("notes.txt"), "no certificates\n" + ReadFile(Cert("stray.key"))); },
       "",
       {kAddCa, "Adding file {root}/certs/notes.txt to caCertPool in agent client ", kYav, kYavEnd},
       "agent.example.test", true, true},
      {"CaSymlinkToFile",
       [](const Files& f) { fs::create_symlink(Cert("ca2.pem"), f.ca("link.pem")); },
       "",
       {kAddCa, "Adding file {root}/certs/link.pem to caCertPool in agent client ", kYav, kYavEnd},
       "agent.example.test", true, true},
      {"EnormousCaFile", [](const Files& f) { WriteFile(f.ca("big.pem"), Enormous() + ReadFile(Cert("ca.pem"))); },
       "",
       {"Adding file {root}/certs/big.pem to caCertPool in agent client ", kAddCa, kYav, kYavEnd},
       "agent.example.test", true, true},
      {"CaFolderMissing", [](const Files& f) { fs::remove_all(f.root + "/certs"); },
       "no such file or directory",
       {"Error while reading directory {root}/certs/ open {root}/certs/: no such file or directory "}, "",
       false, false},
      {"CaSubFolderStopsTheBuild",
       [](const Files& f) {
         fs::create_directory(f.ca("sub"));
         WriteFile(f.ca("z.pem"), ReadFile(Cert("ca.pem")));
       },
       "is a directory",
       {kAddCa, "Error while reading file {root}/certs/sub with error read {root}/certs/sub: is a directory"}, "",
       false, false},
      {"CaDanglingSymlink", [](const Files& f) { fs::create_symlink(f.root + "/nowhere", f.ca("dangling")); },
       "no such file or directory",
       {kAddCa,
        "Error while reading file {root}/certs/dangling with error open {root}/certs/dangling: no such file or "
        "directory"},
       "", false, false},
      {"ServerCertMissing", [](const Files& f) { fs::remove(f.cert()); }, "no such file or directory",
       {kAddCa, "Error while reading servercert file, err : open {root}/servercert.pem: no such file or directory"},
       "", false, false},
      {"ServerCertEmpty", [](const Files& f) { WriteFile(f.cert(), ""); }, "PEM",
       {kAddCa, "Error while parsing client cert *"}, "", false, false},
      {"ServerCertBinary", [](const Files& f) { WriteFile(f.cert(), Binary(4096)); }, "PEM",
       {kAddCa, "Error while parsing client cert *"}, "", false, false},
      {"ServerCertGarbagePem", [](const Files& f) { WriteFile(f.cert(), GarbagePem()); }, "PEM",
       {kAddCa, "Error while parsing client cert *"}, "", false, false},
      {"ServerCertKeyFirst",
       [](const Files& f) { WriteFile(f.cert(), ReadFile(Cert("client-ec-sec1.key")) + ReadFile(Cert("client-ec-chain.pem"))); },
       "malformed certificate", {kAddCa, "Error while parsing client cert *"}, "", false, false},
      {"ServerCertEnormousTail",
       [](const Files& f) {
         WriteFile(f.cert(), ReadFile(Cert("client-ec-chain.pem")) + std::string(32 << 20, 'x'));
       },
       "", {kAddCa, kYav, kYavEnd}, "agent.example.test", true, true},
      {"CertWithoutCommonName",
       [](const Files& f) {
         WriteFile(f.cert(), ReadFile(Cert("nocn-chain.pem")));
         WriteFile(f.key(), ReadFile(Cert("nocn.key")));
       },
       "", {kAddCa, "yavServerDNS ", "yav server dns name from cert is "}, "", true, true},
      {"ServerKeyMissing", [](const Files& f) { fs::remove(f.key()); }, "no such file or directory",
       {kAddCa, kYav, "Error while reading serverkey file, err : open {root}/serverkey.pem: no such file or directory"},
       "agent.example.test", false, false},
      {"KeyOfAnotherCertificate", [](const Files& f) { WriteFile(f.key(), ReadFile(Cert("stray.key"))); },
       "private key does not match public key", {kAddCa, kYav, kYavEnd}, "agent.example.test", true, false},
      {"KeyFileEmpty", [](const Files& f) { WriteFile(f.key(), ""); }, "failed to find any PEM data in key input",
       {kAddCa, kYav, kYavEnd}, "agent.example.test", true, false},
      {"KeyFileBinary", [](const Files& f) { WriteFile(f.key(), Binary(4096)); },
       "failed to find any PEM data in key input", {kAddCa, kYav, kYavEnd}, "agent.example.test", true, false},
      {"KeyFileHoldsCertificate", [](const Files& f) { WriteFile(f.key(), ReadFile(Cert("client-ec.pem"))); },
       "found a certificate rather than a key", {kAddCa, kYav, kYavEnd}, "agent.example.test", true, false},
      {"KeyFileEnormous", [](const Files& f) { WriteFile(f.key(), Enormous()); },
       "found a certificate rather than a key",
       {kAddCa, kYav, kYavEnd}, "agent.example.test", true, false},
      {"KeyBlockCorrupt",
       [](const Files& f) {
         WriteFile(f.key(), "-----BEGIN EC PRIVATE KEY-----\nAAAAAAAAAAAA\n-----END EC PRIVATE KEY-----\n");
       },
       "failed to parse private key", {kAddCa, kYav, kYavEnd}, "agent.example.test", true, false},
  };
}

// Pieces of every test key's base64 text: none may ever reach a log line.
std::vector<std::string> KeyFragments() {
  std::vector<std::string> out;
  for (const char* k : {"client-ec.key", "client-ec-sec1.key", "client-rsa.key", "client-rsa-pkcs1.key",
                        "nocn.key", "stray.key", "server.key"}) {
    std::string pem = ReadFile(Cert(k));
    size_t body = pem.find('\n') + 1;
    out.push_back(pem.substr(body, 24));
  }
  return out;
}

class InitClientTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitClientTest, LogsSetsAndReturns) {
  const InitCase& c = GetParam();
  TempDir dir;
  SleepLog sleeps;
  auto agent = MakeAgent(dir.path(), &sleeps);
  Files files{dir.path()};
  Standard(files);
  c.setup(files);

  LogCapture log;
  platform::Status st = agent::InitClient(*agent);

  if (c.error.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().text();
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
  }
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), c.lines.size()) << log.Raw();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string want = Replace(c.lines[i], "{root}", dir.path());
    if (want.ends_with("*")) {
      want.pop_back();
      EXPECT_TRUE(lines[i].starts_with(want)) << lines[i];
      EXPECT_GT(lines[i].size(), want.size()) << "the error text is missing";
    } else {
      EXPECT_EQ(lines[i], want);
    }
  }
  EXPECT_EQ(agent->state.yavServerDNS, c.yav);
  ASSERT_EQ(agent->state.telemetryClient != nullptr, c.client);
  if (c.client) EXPECT_EQ(agent->state.telemetryClient->offersCertificate(), c.offersCertificate);

  std::string raw = log.Raw();
  for (const std::string& fragment : KeyFragments()) {
    EXPECT_EQ(raw.find(fragment), std::string::npos) << "key material in the log";
    if (!st) EXPECT_EQ(st.error().text().find(fragment), std::string::npos) << "key material in the error";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, InitClientTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace https_test
