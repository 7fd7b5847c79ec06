/*
 * Builds the test certificates with the openssl CLI once per process and starts one real slapd
 * child the first time a test asks for it, seeding it offline with slapadd. The slapd holder is a
 * gtest global environment, so its TearDown stops and reaps the child after all tests. The data
 * directory is removed only after the child has exited. Start needs Pki() first because the slapd
 * config refers to the CA, certificate and key paths. DirectoryEnv combines the PKI, the slapd
 * ports and a fake credential tool into one Env for a test.
 */
#include "test_support.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/log/logger.h"

extern char** environ;

namespace tarq_test {
namespace {

// A missing or unreadable file gives an empty string, so templating and failure messages go on
// without dereferencing an empty optional.
std::string ReadFileOrEmpty(const std::string& path) {
  auto content = platform::ReadWholeFile(path);
  return content ? *content : std::string();
}

// Scanning resumes after the inserted text, so a replacement that contains `from` is not expanded
// again; e.g. Replace("@DIR@/@DIR@", "@DIR@", "/t") yields "/t//t".
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// True only when a loopback TCP connect completes, which means a listener is bound to that port.
bool PortAccepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Started on first use; stopped by the global environment's TearDown.
class SlapdProcess : public ::testing::Environment {
 public:
  // A pid below zero means slapd is not running; a failed spawn leaves it at -1, so a later call
  // tries again.
  const Slapd& Get() {
    if (slapd_.pid < 0) Start();
    return slapd_;
  }
  // Sends SIGTERM and then blocks in waitpid so the child is reaped, and only then drops the
  // directory slapd was using.
  void TearDown() override {
    if (slapd_.pid > 0) {
      ::kill(slapd_.pid, SIGTERM);
      ::waitpid(slapd_.pid, nullptr, 0);
      slapd_.pid = -1;
    }
    dir_.reset();
  }

 private:
  // The placeholders in slapd.conf.in are filled with the temp folder and PKI paths, and both
  // suffixes are loaded offline before the server is launched.
  void Start() {
    const TestPki& pki = Pki();
    dir_ = std::make_unique<TempDir>();
    std::string src = std::string(TEST_SOURCE_DIR) + "/tarq/slapd/";
    std::string dir = dir_->path();
    // The steps are chained with &&, so any failing step makes MustRun fail the test.
    MustRun("cp " + src + "test.schema " + dir + "/ && mkdir " + dir + "/acme " + dir + "/bare");
    std::string conf = ReadFileOrEmpty(src + "slapd.conf.in");
    conf = Replace(conf, "@DIR@", dir);
    conf = Replace(conf, "@CA@", pki.caPem);
    conf = Replace(conf, "@CERT@", pki.serverPem);
    conf = Replace(conf, "@KEY@", pki.serverKey);
    dir_->Write("slapd.conf", conf);
    MustRun("slapadd -q -f " + dir + "/slapd.conf -b o=acme -l " + src + "acme.ldif");
    MustRun("slapadd -q -f " + dir + "/slapd.conf -b o=bare -l " + src + "bare.ldif");

    slapd_.dir = dir;
    // Each call returns a port the kernel chose and then released.
    slapd_.ldapsPort = FreePort();
    slapd_.ldapPort = FreePort();
    std::string urls = "ldaps://127.0.0.1:" + std::to_string(slapd_.ldapsPort) +
                       "/ ldap://127.0.0.1:" + std::to_string(slapd_.ldapPort) + "/";
    std::string conf_path = dir + "/slapd.conf";
    // -d 0: stay in the foreground as our child, so we can stop and reap it.
    const char* argv[] = {"/usr/sbin/slapd", "-d", "0", "-f", conf_path.c_str(), "-h", urls.c_str(), nullptr};
    // Sends stdout to /dev/null and stderr to a truncated slapd.log, which the failure messages
    // below quote.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/slapd.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    // posix_spawn returns an error number rather than setting errno; the cast is needed because
    // its argv is a non-const char* array.
    int err = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // This fatal assertion returns only from Start, so pid stays -1.
    ASSERT_EQ(err, 0) << "cannot start slapd";
    slapd_.pid = pid;
    // Polls every 20 ms for up to 20 s until both listeners accept. A WNOHANG waitpid returns 0
    // while the child runs, so an early exit is reported with the log instead of waiting out the
    // deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(PortAccepts(slapd_.ldapsPort) && PortAccepts(slapd_.ldapPort))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "slapd did not listen: " << ReadFileOrEmpty(dir + "/slapd.log");
      ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "slapd ended: " << ReadFileOrEmpty(dir + "/slapd.log");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  Slapd slapd_;
  std::unique_ptr<TempDir> dir_;
};

// gtest takes ownership of the environment. Registering it during static initialisation makes its
// TearDown run after every test.
SlapdProcess* g_slapd =
    static_cast<SlapdProcess*>(::testing::AddGlobalTestEnvironment(new SlapdProcess));

// Generates P-256 EC keys, two self-signed CAs valid for 30 days, and three leaves, each signed by
// the named CA with SAN entries for its CN, localhost and 127.0.0.1.
TestPki MakePki() {
  // A function-local static, so the folder outlives every path handed out in TestPki.
  static TempDir dir;  // lives for the whole process
  TestPki p;
  p.dir = dir.path();
  std::string d = p.dir;
  auto key = [&](const std::string& name) {
    MustRun("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "/" + name +
            ".key 2>/dev/null");
  };
  auto ca = [&](const std::string& name, const std::string& cn) {
    key(name);
    MustRun("openssl req -x509 -new -key " + d + "/" + name + ".key -subj '/CN=" + cn +
            "' -days 30 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out " +
            d + "/" + name + ".pem 2>/dev/null");
  };
  auto leaf = [&](const std::string& name, const std::string& cn, const std::string& by) {
    key(name);
    d.size();
    // The SAN and key-usage extensions come from this file when the CSR is signed.
    std::string ext = d + "/" + name + ".ext";
    std::ofstream(ext) << "subjectAltName=DNS:" << cn << ",DNS:localhost,IP:127.0.0.1\n"
                       << "extendedKeyUsage=serverAuth,clientAuth\n";
    MustRun("openssl req -new -key " + d + "/" + name + ".key -subj '/CN=" + cn + "' -out " + d + "/" +
            name + ".csr 2>/dev/null");
    // -CAcreateserial creates the CA's serial file on the first signing.
    MustRun("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + by + ".pem -CAkey " + d +
            "/" + by + ".key -CAcreateserial -days 30 -extfile " + ext + " -out " + d + "/" + name +
            ".pem 2>/dev/null");
  };
  ca("ca", "Test CA");
  ca("otherca", "Other Test CA");
  leaf("server", "srv1.test", "ca");
  leaf("othername", "other.test", "ca");
  leaf("othercaserver", "srv1.test", "otherca");
  p.caPem = d + "/ca.pem";
  p.serverPem = d + "/server.pem";
  p.serverKey = d + "/server.key";
  p.otherCaPem = d + "/otherca.pem";
  p.otherNamePem = d + "/othername.pem";
  p.otherCaServerPem = d + "/othercaserver.pem";
  p.otherCaServerKey = d + "/othercaserver.key";
  // Each trusted folder holds exactly one CA, so a test chooses which CA is trusted by choosing a
  // folder.
  MustRun("mkdir " + d + "/trusted " + d + "/othertrusted && cp " + p.caPem + " " + d +
          "/trusted/ && cp " + p.otherCaPem + " " + d + "/othertrusted/");
  p.caDir = d + "/trusted/";
  p.otherCaDir = d + "/othertrusted/";
  // slapd drops no privileges here, but keep the key readable to it anyway.
  ::chmod(p.serverKey.c_str(), 0644);
  return p;
}

}  // namespace

// std::system returns a wait status, so any non-zero exit or shell failure fails here. The fatal
// assertion returns only from MustRun, and callers keep running.
void MustRun(const std::string& command) {
  int rc = std::system(command.c_str());
  ASSERT_EQ(rc, 0) << command;
}

// Binding to port 0 makes the kernel pick an ephemeral port; getsockname reads it back, and close
// releases it.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A static local is initialised once and thread-safely, so the certificates are generated once per
// process.
const TestPki& Pki() {
  static const TestPki pki = MakePki();
  return pki;
}

// The first call starts slapd.
const Slapd& SharedSlapd() { return g_slapd->Get(); }

// The script saves stdin to stdin-<first arg> and writes the argument count and arguments to
// args-<first arg>. The values sit inside single quotes and go through printf %b, so "proxypw\\n"
// in C++ becomes the script text proxypw\n, which prints "proxypw" and a newline.
std::string WriteCredentialTool(const TempDir& dir, const std::string& user, const std::string& password) {
  std::string script =
      "#!/bin/sh\n"
      "here=$(dirname \"$0\")\n"
      "cat > \"$here/stdin-$1\"\n"
      "printf '%s\\n' \"$#\" \"$@\" > \"$here/args-$1\"\n"
      "case \"$1\" in\n"
      "  username) printf '%b' '" + user + "' ;;\n"
      "  password) printf '%b' '" + password + "' ;;\n"
      "esac\n";
  return dir.Write("st_get_logon", script, 0755);
}

// Calls SharedSlapd first so the ports below are live. The no-op sleep keeps retry waits from
// slowing the tests.
platform::Env DirectoryEnv(const TempDir& dir) {
  const Slapd& slapd = SharedSlapd();
  platform::Env env = platform::Env::Production();
  env.paths.directoryConfig = dir.File("hux.conf");
  env.paths.trustedCaDir = Pki().caDir;
  env.paths.serverCert = Pki().serverPem;
  env.paths.credentialTool = WriteCredentialTool(dir, "cn=proxy,o=acme\\n", "proxypw\\n");
  env.ports.ldaps = slapd.ldapsPort;
  env.ports.ldap = slapd.ldapPort;
  env.waits.ldapConnect = std::chrono::seconds(5);
  env.waits.credentialTool = std::chrono::seconds(5);
  env.sleep = [](std::chrono::seconds) {};
  return env;
}

// Truncates and writes three key=value lines; e.g. ("srv1.test", "ctx") with the default tree
// gives hux.server-name=srv1.test, hux.server-context=ctx and base.tree-name=TREE.
void WriteDirectoryConfig(const platform::Env& env, const std::string& serverName,
                          const std::string& context, const std::string& tree) {
  std::ofstream(env.paths.directoryConfig, std::ios::trunc)
      << "hux.server-name=" << serverName << "\n"
      << "hux.server-context=" << context << "\n"
      << "base.tree-name=" << tree << "\n";
}

}  // namespace tarq_test
