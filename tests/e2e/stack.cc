/*
 * Drives one test's peers and the Go client from C++. Stack runs stack-up.sh under the sandbox
 * root when constructed and stack-down.sh when destroyed. In between it rewrites the telemetry
 * server's script file and reads back its record file. RunGo runs the Go client, which
 * GoClientPath builds or reuses once per process. Call and Collect turn the client's output into a
 * Reply through ParseReply, which reads fields with StringMember and a regex. WaitUntil polls
 * every 20 ms and underlies WaitForPort and WaitForRegistrations.
 */
#include "e2e/stack.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rpc/go_peer.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

// Single-quotes s for the shell, closing and reopening the quotes around each embedded quote: it's
// becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Reads two hex digits per byte, so "4142" gives "AB".
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The value of a string member in the compact JSON the Go client prints
// (json.Marshal: only \" \\ \n \r \t \u00XX and \u003c-style escapes).
std::string StringMember(const std::string& json, const std::string& key) {
  // Takes the first "key":" match and copies up to the next unescaped quote; an absent key gives
  // an empty string.
  std::string head = "\"" + key + "\":\"";
  size_t pos = json.find(head);
  if (pos == std::string::npos) return {};
  std::string out;
  for (size_t i = pos + head.size(); i < json.size() && json[i] != '"'; ++i) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i];
      continue;
    }
    char e = json[++i];
    if (e == 'n') out += '\n';
    else if (e == 'r') out += '\r';
    else if (e == 't') out += '\t';
    else if (e == 'u' && i + 4 < json.size()) {
      unsigned cp = std::stoul(json.substr(i + 1, 4), nullptr, 16);
      i += 4;
      if (cp < 0x80) out += static_cast<char>(cp);
      else if (cp < 0x800) out += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
      else
        out += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                static_cast<char>(0x80 | (cp & 0x3F))};
    } else out += e;
  }
  return out;
}

// Built into the build folder once, whichever test process gets there
// first; the others wait on the lock and reuse it.
const std::string& GoClientPath(std::string* error) {
  // Both the path and the build error are cached for the whole process. done is set before
  // building, so a failed build is not retried and later calls get the same empty path and error.
  static std::string path, build_error;
  static bool done = false;
  if (!done) {
    done = true;
    const std::string dir = TEST_BINARY_DIR;
    const std::string bin = dir + "/goclient";
    const std::string src = std::string(TEST_SOURCE_DIR) + "/peers/goclient/main.go";
    int lock = ::open((dir + "/goclient.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    // The lock is held across both the freshness check and the build. A process that waited
    // therefore finds the finished binary fresh and does not build it again.
    if (lock >= 0) ::flock(lock, LOCK_EX);
    std::error_code ec;
    // The binary counts as fresh only if it exists and is no older than main.go.
    bool fresh = fs::exists(bin, ec) && fs::last_write_time(bin, ec) >= fs::last_write_time(src, ec);
    if (fresh) {
      path = bin;
    } else {
      const std::string& built = rpctest::GoClient(&build_error);  // go build -o bin
      path = built;
    }
    if (lock >= 0) ::close(lock);
  }
  if (error) *error = build_error;
  return path;
}

}  // namespace

Stack::Stack(const AgentSandbox& box, const std::vector<std::string>& args) : root_(box.root() + "/stack") {
  std::string cmd = std::string(TEST_SOURCE_DIR) + "/peers/stack-up.sh " + Quote(root_);
  for (const auto& a : args) cmd += " " + Quote(a);
  int status = 0;
  // Stderr is merged into the output, which is kept as error() only when stack-up.sh exits
  // non-zero.
  std::string out = rpctest::Shell(cmd + " 2>&1", &status);
  up_ = status == 0;
  if (!up_) error_ = out;
}

// Runs whether or not up() is true.
Stack::~Stack() { rpctest::Shell(std::string(TEST_SOURCE_DIR) + "/peers/stack-down.sh " + Quote(root_)); }

void Stack::SetScript(const std::string& json) {
  // Whole or not at all: the server may read it at any moment.
  std::string tmp = root_ + "/telemetry/script.json.tmp";
  testing_support::WriteFile(tmp, json);
  // The temporary file sits in the same folder, so the rename stays on one file system and swaps
  // the script in a single step.
  fs::rename(tmp, root_ + "/telemetry/script.json");
}

std::vector<Registration> Stack::Registrations() const {
  // Only lines holding a request event, with path and body_hex in that order, are matched; all
  // other lines are skipped.
  static const std::regex kRequest(R"re("event": "request".*"path": "([^"]*)".*"body_hex": "([0-9a-f]*)")re");
  std::vector<Registration> out;
  // Rereads the record from the start on every call, so repeated calls see the server's newer
  // requests.
  std::ifstream in(root_ + "/telemetry/record.jsonl");
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, kRequest)) out.push_back({m[1], Unhex(m[2])});
  }
  return out;
}

bool Stack::WaitForRegistrations(size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Registrations().size() >= n; }, timeout);
}

bool Stack::AddAttribute() {
  std::string ldif =
      "dn: ou=servers,o=acme\nchangetype: modify\nadd: telemetry-server-info\n"
      "telemetry-server-info: cn=tele1,ou=infra,o=acme\n";
  testing_support::WriteFile(root_ + "/add.ldif", ldif);
  int status = 0;
  rpctest::Shell("ldapmodify -x -H ldap://127.0.0.1:389 -D cn=admin,o=acme -w secret -f " + Quote(root_ + "/add.ldif") +
                     " >/dev/null 2>&1",
                 &status);
  return status == 0;
}

GoResult RunGo(const std::vector<std::string>& args) {
  std::string error;
  const std::string& bin = GoClientPath(&error);
  // A failed build shows up as status -1, with the build's error text in out.
  if (bin.empty()) return {-1, "goclient build failed: " + error};
  std::string cmd = Quote(bin);
  for (const auto& a : args) cmd += " " + Quote(a);
  GoResult r;
  r.out = rpctest::Shell(cmd + " 2>&1", &r.status);
  return r;
}

namespace {
Reply ParseReply(const GoResult& g) {
  Reply r;
  r.raw = g.out;
  // ok stays false unless the client exited 0 and its output starts with {"Err":. In that case
  // err, code and message keep their defaults and respCode stays -1.
  if (g.status != 0 || g.out.find("{\"Err\":") != 0) return r;
  r.ok = true;
  r.err = g.out.find("\"Err\":true") != std::string::npos;
  r.code = StringMember(g.out, "HttpErrorCode");
  r.message = StringMember(g.out, "HttpErrorMessage");
  r.callError = StringMember(g.out, "CallError");
  std::smatch m;
  static const std::regex kCode(R"("HttpRespCode":(-?\d+))");
  if (std::regex_search(g.out, m, kCode)) r.respCode = std::stol(m[1]);
  return r;
}
}  // namespace

Reply Call(const std::string& method, const std::string& arg) {
  return ParseReply(RunGo({"call", "-addr", kRpcAddr, "-method", method, "-arg", arg}));
}

Reply Collect(std::string* doc) {
  char tmpl[] = "/tmp/e2e-doc-XXXXXX";
  // mkstemp only reserves a unique name, and the file is removed right away. The file then exists
  // afterwards only if the client wrote a document; otherwise *doc is empty.
  int fd = ::mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  ::unlink(tmpl);
  Reply r = ParseReply(RunGo({"collect", "-addr", kRpcAddr, "-out", tmpl}));
  if (doc) *doc = fs::exists(tmpl) ? testing_support::ReadFile(tmpl) : std::string();
  ::unlink(tmpl);
  return r;
}

bool PortOpen(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If socket fails it returns -1, connect rejects that, and the result is false.
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // done is checked before the deadline, so a condition that already holds succeeds even with a
  // zero timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  return WaitUntil([port] { return PortOpen(port); }, timeout);
}

}  // namespace e2e
