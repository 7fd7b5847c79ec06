// The endpoint as callers see it: Go's net/rpc client, raw sockets, and the
// C++ client, against a server whose methods are test doubles.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/rpc_server.h"
#include "platform/log/logger.h"
#include "platform/netrpc/client.h"
#include "platform/netrpc/protocol.h"
#include "rpc/go_peer.h"
#include "support/raw_conn.h"

namespace {

using namespace std::chrono_literals;
namespace gob = platform::gob;
namespace netrpc = platform::netrpc;

// What the doubles saw and how their replies fared.
struct Seen {
  // mu guards runIds, ports and delivered; cv is notified after every push to delivered so
  // WaitDelivered can wake.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint64_t> runIds;
  std::vector<std::string> ports;
  std::vector<bool> delivered;  // onReplyWritten outcomes, in order
  // running counts optIn calls now inside the double; maxRunning keeps the highest value it
  // reached, so a peak above 1 shows calls overlapped.
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};

  void Delivered(bool d) {
    std::lock_guard l(mu);
    delivered.push_back(d);
    cv.notify_all();
  }
  // Waits up to 10s for at least n outcomes and returns the nth one, counting from 1; nullopt
  // means fewer than n arrived in time.
  std::optional<bool> WaitDelivered(size_t n) {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 10s, [&] { return delivered.size() >= n; })) return std::nullopt;
    return delivered[n - 1];
  }
};

inline constexpr uint64_t kBigReply = 7;   // RunID asking for a large document
inline constexpr uint64_t kSlowCall = 99;  // RunID asking for a slow call

// Every double captures seen by reference, so seen must outlive any server built from these
// methods.
agent::RpcMethods Doubles(Seen& seen) {
  agent::RpcMethods m;
  // Records the RunID, sleeps 500ms for kSlowCall, and replies with 8 << 20 = 8388608 bytes of 'x'
  // for kBigReply or a small JSON body otherwise.
  m.getTelemetry = [&seen](const agent::GetHealthReq& a, agent::RPCResp& r, agent::CallContext& ctx) {
    {
      std::lock_guard l(seen.mu);
      seen.runIds.push_back(a.RunID);
    }
    if (a.RunID == kSlowCall) std::this_thread::sleep_for(500ms);
    agent::FillSuccessReply(r, a.RunID == kBigReply ? std::string(8 << 20, 'x') : R"({"data":[]})");
    // The hook is installed per call, so each telemetry reply adds exactly one outcome to
    // seen.delivered once the server knows whether the write succeeded.
    ctx.onReplyWritten = [&seen](bool d) { seen.Delivered(d); };
    return platform::Status{};
  };
  // Holds each call for 20ms after counting it, so calls that run at the same time are sure to
  // overlap inside this window.
  m.optIn = [&seen](const agent::OptInReq& a, agent::RPCResp& r, agent::CallContext&) -> platform::Status {
    const int now = ++seen.running;
    // compare_exchange_weak reloads prev on failure, so the loop ends once maxRunning is at least
    // now: with prev 2 and now 3 the swap succeeds, and if another call already stored 4, prev
    // becomes 4 and the loop stops.
    for (int prev = seen.maxRunning; now > prev && !seen.maxRunning.compare_exchange_weak(prev, now);) {
    }
    std::this_thread::sleep_for(20ms);
    --seen.running;
    // Fills an error reply and also returns a failure; the Go client test expects the returned
    // text "boom" in CallError and none of the filled reply (code 0, JsonBytes null).
    if (a.OptInInfo == "fail") {
      agent::FillErrorReply(r, agent::kErrOpeningTelConf, "Error while reading the telemetry conf file");
      return platform::Fail(platform::Error::Generic("boom"));
    }
    agent::FillSuccessReply(r, a.OptInInfo);
    return {};
  };
  // Leaves the reply untouched, which the Go client sees as HttpRespCode 0 and JsonBytes null.
  m.updateAgentConfig = [&seen](const agent::AgtPobInfo& a, agent::RPCResp&, agent::CallContext&) {
    std::lock_guard l(seen.mu);
    seen.ports.push_back(a.Asi.AgtPort);
    return platform::Status{};
  };
  return m;
}

// Yields an empty string when the file cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

using Raw = testing_support::RawConn;

// Builds one net/rpc request as raw gob: a RequestType header with field 0 set to the method and
// field 1 to the sequence number, followed by the argument; callers pass one encoder for all calls
// on a connection so their bytes form one gob stream.
std::string CallBytes(std::string_view method, const gob::Type& t, const gob::Value& v, uint64_t seq,
                      gob::Encoder& enc) {
  gob::Value h = gob::Value::Zero(netrpc::RequestType());
  h.fields[0].s = std::string(method);
  h.fields[1].u = seq;
  std::string out;
  enc.Encode(netrpc::RequestType(), h, out);
  enc.Encode(t, v, out);
  return out;
}

class Endpoint : public ::testing::Test {
 protected:
  // Runs once per process: it finds the Go client, sends the logger to a per-pid file, and starts
  // one shared server on port 0 so the system picks a free port.
  static void SetUpTestSuite() {
    std::string err;
    go_ = rpctest::GoClient(&err);
    ASSERT_FALSE(go_.empty()) << err;
    // Each test runs in a process of its own, several at once: one log each.
    log_ = std::string(TEST_BINARY_DIR) + "/rpc-endpoint-" + std::to_string(getpid()) + ".log";
    // O_TRUNC starts the log empty; the malformed-stream test measures only what is added after
    // its own size snapshot.
    int fd = open(log_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
    platform::Logger::Instance().SetDestination(std::make_shared<platform::FileHandle>(fd));
    // Both are freed in TearDownTestSuite, with the server deleted first because its methods refer
    // to *seen_.
    seen_ = new Seen;
    server_ = new agent::RpcServer(Doubles(*seen_));
    ASSERT_TRUE(server_->Register());
    auto port = server_->Start(0);
    ASSERT_TRUE(port) << port.error().text();
    port_ = *port;
    addr_ = "127.0.0.1:" + std::to_string(port_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete seen_;
    platform::Logger::Instance().ResetToStderr();
    unlink(log_.c_str());
  }

  // Runs the Go client through the shell with stderr merged into the returned output; the client
  // path is single-quoted.
  static std::string Go(const std::string& args, int* status = nullptr) {
    return rpctest::Shell("'" + go_ + "' " + args + " 2>&1", status);
  }
  static std::string GoCall(const std::string& method, const std::string& arg) {
    return Go("call -addr " + addr_ + " -method " + method + " -arg '" + arg + "'");
  }
  // The endpoint still answers a well-behaved caller.
  static void ExpectServing() {
    // The opt-in double echoes its argument, so "alive" must come back as JsonBytes with code 200.
    EXPECT_EQ(GoCall("Handler.TelemetryOptInHandler", "alive"),
              R"({"Err":false,"HttpErrorCode":"","HttpOrigErrNil":true,"HttpErrorMessage":"","HttpRespCode":200,"JsonBytes":"alive","CallError":""})"
              "\n");
  }

  static inline std::string go_, log_, addr_;
  static inline uint16_t port_ = 0;
  static inline Seen* seen_ = nullptr;
  static inline agent::RpcServer* server_ = nullptr;
};

// The Go client prints each reply as one JSON line; the cases cover a success, an echo, an
// untouched reply, a failed call and the three routing errors.
TEST_F(Endpoint, GoClientGetsEachReplyFieldByField) {
  struct Case {
    const char* name;
    const char* method;
    const char* arg;
    const char* json;
  };
  // The first RunID is the largest uint64 value, and the check after the loop shows it reached the
  // double unchanged.
  const Case cases[] = {
      {"collection", "Handler.GetTelemetryHandler", "18446744073709551615",
       R"({"Err":false,"HttpErrorCode":"","HttpOrigErrNil":true,"HttpErrorMessage":"","HttpRespCode":200,"JsonBytes":"{\"data\":[]}","CallError":""})"},
      {"opt-in", "Handler.TelemetryOptInHandler", "yes",
       R"({"Err":false,"HttpErrorCode":"","HttpOrigErrNil":true,"HttpErrorMessage":"","HttpRespCode":200,"JsonBytes":"yes","CallError":""})"},
      {"empty reply", "Handler.UpdateAgentConfig", "8443",
       R"({"Err":false,"HttpErrorCode":"","HttpOrigErrNil":true,"HttpErrorMessage":"","HttpRespCode":0,"JsonBytes":null,"CallError":""})"},
      {"failure text replaces the filled error reply", "Handler.TelemetryOptInHandler", "fail",
       R"({"Err":false,"HttpErrorCode":"","HttpOrigErrNil":true,"HttpErrorMessage":"","HttpRespCode":0,"JsonBytes":null,"CallError":"boom"})"},
      {"unknown method", "Handler.Nope", "",
       R"({"Err":false,"HttpErrorCode":"","HttpOrigErrNil":true,"HttpErrorMessage":"","HttpRespCode":0,"JsonBytes":null,"CallError":"rpc: can't find method Handler.Nope"})"},
      {"unknown service", "Other.GetTelemetryHandler", "",
       R"({"Err":false,"HttpErrorCode":"","HttpOrigErrNil":true,"HttpErrorMessage":"","HttpRespCode":0,"JsonBytes":null,"CallError":"rpc: can't find service Other.GetTelemetryHandler"})"},
      {"no dot", "Handler", "",
       R"({"Err":false,"HttpErrorCode":"","HttpOrigErrNil":true,"HttpErrorMessage":"","HttpRespCode":0,"JsonBytes":null,"CallError":"rpc: service/method request ill-formed: Handler"})"},
  };
  // The Go client ends each printed reply with a newline.
  for (const Case& c : cases) EXPECT_EQ(GoCall(c.method, c.arg), std::string(c.json) + "\n") << c.name;
  // The lock is held until the test ends, covering both searches.
  std::lock_guard l(seen_->mu);
  EXPECT_NE(std::find(seen_->runIds.begin(), seen_->runIds.end(), UINT64_MAX), seen_->runIds.end());
  EXPECT_NE(std::find(seen_->ports.begin(), seen_->ports.end(), "8443"), seen_->ports.end());
}

// 6 connections of 10 calls must give 60 good replies and 1 connection of 10 must give 10; a peak
// above 1 in the second run proves calls on a single connection overlap.
TEST_F(Endpoint, CallsRunConcurrentlyOnOneAndOnManyConnections) {
  seen_->maxRunning = 0;
  std::string out = Go("concurrent -addr " + addr_ + " -conns 6 -calls 10");
  EXPECT_EQ(out, "{\"bad\":[],\"ok\":60}\n");
  EXPECT_GT(seen_->maxRunning.load(), 1);

  seen_->maxRunning = 0;
  out = Go("concurrent -addr " + addr_ + " -conns 1 -calls 10");
  EXPECT_EQ(out, "{\"bad\":[],\"ok\":10}\n");
  EXPECT_GT(seen_->maxRunning.load(), 1) << "calls on one connection ran one after another";
}

TEST_F(Endpoint, SlowCallDoesNotHoldUpTheCallsReadWithIt) {
  // Both calls arrive in one write, so one thread reads them together and
  // starts the slow one first: the quick one must still be answered on its
  // own, before the slow one ends.
  gob::Encoder enc;
  // The slow call goes first with sequence 0 and the quick one second with sequence 1, both
  // encoded into a single buffer sent at once.
  std::string calls = CallBytes("Handler.GetTelemetryHandler", agent::GetHealthReqType(),
                                agent::ToValue(agent::GetHealthReq{kSlowCall}), 0, enc);
  calls += CallBytes("Handler.UpdateAgentConfig", agent::AgtPobInfoType(),
                     agent::ToValue(agent::AgtPobInfo{agent::AgtSpecInfo{"9"}}), 1, enc);
  Raw r(port_);
  r.Send("CONNECT /_goRPC_ HTTP/1.0\n\n");
  ASSERT_NE(r.Recv(3s, "\n\n").find("200 Connected"), std::string::npos);
  ASSERT_TRUE(r.Send(calls));
  // Reads until the quick reply's method name shows up; the slow reply's name must not be in the
  // bytes read so far.
  const std::string first = r.Recv(3s, "Handler.UpdateAgentConfig");
  EXPECT_NE(first.find("Handler.UpdateAgentConfig"), std::string::npos);
  EXPECT_EQ(first.find("Handler.GetTelemetryHandler"), std::string::npos)
      << "the quick reply waited for the slow call";
  EXPECT_NE(r.Recv(3s, "Handler.GetTelemetryHandler").find("Handler.GetTelemetryHandler"), std::string::npos);
}

TEST_F(Endpoint, StatusPageIsNetRpcsPage) {
  // A fresh server and Go's own net/rpc server with the same receiver,
  // before any call: the pages must be equal byte for byte.
  Seen seen;
  agent::RpcServer fresh(Doubles(seen));
  ASSERT_TRUE(fresh.Register());
  auto port = fresh.Start(0);
  ASSERT_TRUE(port);
  // Captures the page of a server that has taken no calls, so every count on it is zero.
  const std::string ours = Go("debug -addr 127.0.0.1:" + std::to_string(*port));

  // Go's reference server, stopped by its pid at the end.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // The child runs the Go reference server with stdout on the pipe; its first output line is the
  // address it listens on.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    execl(go_.c_str(), go_.c_str(), "refserver", "-addr", "127.0.0.1:0", static_cast<char*>(nullptr));
    // Reached only if execl fails.
    _exit(127);
  }
  close(out[1]);
  std::string ref_addr;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') ref_addr += ch;
  close(out[0]);
  const std::string theirs = Go("debug -addr " + ref_addr);
  // SIGTERM stops the reference server and waitpid reaps it before the pages are compared.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(ours, theirs);
  // The page lists methods with Go type names, so the server must present its types under main.
  EXPECT_NE(ours.find("UpdateAgentConfig(main.AgtPobInfo, *main.RPCResp) error"), std::string::npos) << ours;
  fresh.Stop();
}

// A fresh server starts with zero counts: three UpdateAgentConfig calls must show 3, the unknown
// method adds to no row, and GetTelemetryHandler stays at 0; the search includes the exact markup
// between the cells.
TEST_F(Endpoint, StatusPageCountsCalls) {
  Seen seen;
  agent::RpcServer fresh(Doubles(seen));
  ASSERT_TRUE(fresh.Register());
  const std::string addr = "127.0.0.1:" + std::to_string(*fresh.Start(0));
  for (int i = 0; i < 3; ++i) Go("call -addr " + addr + " -method Handler.UpdateAgentConfig -arg 1");
  Go("call -addr " + addr + " -method Handler.Nope -arg 1");
  const std::string page = Go("debug -addr " + addr);
  EXPECT_NE(page.find("UpdateAgentConfig(main.AgtPobInfo, *main.RPCResp) error</td>\n\t\t\t<td align=center>3</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("GetTelemetryHandler(main.GetHealthReq, *main.RPCResp) error</td>\n\t\t\t<td align=center>0</td>"),
            std::string::npos)
      << page;
}

TEST_F(Endpoint, HttpRoutes) {
  struct Case {
    const char* name;
    const char* request;
    const char* status_line;
    const char* body;
  };
  // Each case names the request, the expected status line and text that must start the body right
  // after the blank line.
  const Case cases[] = {
      {"GET on the connect path", "GET /_goRPC_ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n", "405 must CONNECT\n"},
      {"unknown path", "GET /debug HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found\r\n",
       "404 page not found\n"},
      {"CONNECT elsewhere", "CONNECT /other HTTP/1.0\n\n", "HTTP/1.0 404 Not Found\r\n", "404 page not found\n"},
      {"status page with a query", "GET /debug/rpc?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", "<html>"},
  };
  // Each case uses its own connection, since the requests close or end it.
  for (const Case& c : cases) {
    Raw r(port_);
    ASSERT_TRUE(r.ok());
    r.Send(c.request);
    // With no marker, Recv reads until the peer closes or 3s pass.
    const std::string got = r.Recv(3s);
    EXPECT_EQ(got.substr(0, std::strlen(c.status_line)), c.status_line) << c.name << "\n" << got;
    EXPECT_NE(got.find(std::string("\r\n\r\n") + c.body), std::string::npos) << c.name << "\n" << got;
  }
  // CONNECT on the RPC path must be answered with this exact line and nothing more.
  Raw r(port_);
  r.Send("CONNECT /_goRPC_ HTTP/1.0\n\n");
  EXPECT_EQ(r.Recv(3s, "\n\n"), "HTTP/1.0 200 Connected to Go RPC\n\n");
}

TEST_F(Endpoint, MalformedStreamEndsOnlyThatConnectionWithOneLogLine) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each byte string breaks the stream in the way its name says; the bytes are sent after a good
  // CONNECT.
  const Case cases[] = {
      {"absurd message length", std::string("\xf8\x7f\xff\xff\xff\xff\xff\xff\xff", 9)},
      {"unknown type id", std::string("\x03\xff\x8c\x00", 4)},
      {"string length beyond the message", std::string("\x06\x0c\x00\xfc\x7f\xff\xff", 7)},
      {"header that is not a struct", std::string("\x03\x04\x00\x02", 4)},
  };
  for (const Case& c : cases) {
    // The log is shared by every test in this process, so only the growth from this size is
    // checked.
    const size_t before = ReadFile(log_).size();
    Raw r(port_);
    r.Send("CONNECT /_goRPC_ HTTP/1.0\n\n");
    ASSERT_EQ(r.Recv(3s, "\n\n"), "HTTP/1.0 200 Connected to Go RPC\n\n");
    r.Send(c.bytes);
    // Nothing may come back, and the server must close its end.
    EXPECT_EQ(r.Recv(3s), "") << c.name;
    EXPECT_TRUE(r.PeerClosed()) << c.name;
    const std::string added = ReadFile(log_).substr(before);
    // Exactly one log line per broken connection.
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << c.name << ": " << added;
    EXPECT_NE(added.find("rpc: closing connection from 127.0.0.1:"), std::string::npos) << added;
  }
  // The shared server must still answer after all four connections were cut.
  ExpectServing();
}

TEST_F(Endpoint, TruncatedStreamThenCloseLeavesServerServing) {
  gob::Encoder enc;
  std::string call = CallBytes("Handler.TelemetryOptInHandler", agent::OptInReqType(),
                               agent::ToValue(agent::OptInReq{"x"}), 1, enc);
  Raw r(port_);
  r.Send("CONNECT /_goRPC_ HTTP/1.0\n\n");
  r.Recv(3s, "\n\n");
  // The last 3 bytes are cut off and the socket closed, so the server hits end of stream in the
  // middle of a message.
  r.Send(call.substr(0, call.size() - 3));
  r.Close();
  ExpectServing();
}

// The hog shrinks its receive buffer to 4096 bytes and never reads, while asking for 64 replies of
// 8388608 bytes each, far more than the socket buffers can hold.
TEST_F(Endpoint, ClientThatNeverReadsDoesNotStopOthers) {
  Raw hog(port_);
  hog.ShrinkReceiveBuffer();
  hog.Send("CONNECT /_goRPC_ HTTP/1.0\n\n");
  hog.Recv(3s, "\n\n");
  gob::Encoder enc;
  std::string calls;
  for (uint64_t seq = 0; seq < 64; ++seq) {
    calls += CallBytes("Handler.GetTelemetryHandler", agent::GetHealthReqType(),
                       agent::ToValue(agent::GetHealthReq{kBigReply}), seq, enc);
  }
  hog.Send(calls);
  // Gives the server time to fill the hog's buffers and stall on its writes before another client
  // is tried.
  std::this_thread::sleep_for(300ms);
  ExpectServing();
  // Closing the hog must leave the server able to serve.
  hog.Close();
  ExpectServing();
}

TEST_F(Endpoint, ThousandIdleConnectionsDoNotStopOthers) {
  std::vector<std::unique_ptr<Raw>> idle;
  // 500 connections (even i) send CONNECT and 500 send nothing; none sends a call.
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(idle.back()->ok()) << i;
    if (i % 2 == 0) idle.back()->Send("CONNECT /_goRPC_ HTTP/1.0\n\n");
  }
  ExpectServing();
}

TEST_F(Endpoint, ReplyWrittenIsReportedOnce) {
  // Delivered: the C++ client reads the reply.
  size_t n;
  {
    // Earlier tests in this process have recorded outcomes already, so n is the baseline.
    std::lock_guard l(seen_->mu);
    n = seen_->delivered.size();
  }
  auto client = netrpc::Client::Dial(*netrpc::ParseHostPort(addr_), 5s);
  ASSERT_TRUE(client) << client.error().text();
  gob::Value reply;
  ASSERT_TRUE((*client)->Call("Handler.GetTelemetryHandler", agent::GetHealthReqType(),
                              agent::ToValue(agent::GetHealthReq{1}), agent::RPCRespType(), reply));
  EXPECT_EQ(agent::RPCRespFrom(reply).JsonBytes, R"({"data":[]})");
  // The reply was read by the C++ client, so the next outcome must be true.
  EXPECT_EQ(seen_->WaitDelivered(n + 1), std::optional<bool>(true));

  // Not delivered: the caller hangs up while the call runs.
  Raw r(port_);
  r.Send("CONNECT /_goRPC_ HTTP/1.0\n\n");
  r.Recv(3s, "\n\n");
  gob::Encoder enc;
  r.Send(CallBytes("Handler.GetTelemetryHandler", agent::GetHealthReqType(),
                   agent::ToValue(agent::GetHealthReq{kSlowCall}), 0, enc));
  // 100ms lets the 500ms slow call start before the caller hangs up.
  std::this_thread::sleep_for(100ms);
  r.Close();
  // The reply cannot be written to a closed connection, so the next outcome must be false.
  EXPECT_EQ(seen_->WaitDelivered(n + 2), std::optional<bool>(false));
  // 700ms outlasts the rest of the slow call, so a second report would have arrived by now.
  std::this_thread::sleep_for(700ms);
  std::lock_guard l(seen_->mu);
  EXPECT_EQ(seen_->delivered.size(), n + 2) << "a reply was reported twice";
}

// Short limits make the time-outs observable.
TEST(EndpointLimits, StalledReplyAndSlowHeaderAreCut) {
  Seen seen;
  // Both limits are 300ms so each cut shows well within Recv's 3s.
  netrpc::Options o;
  o.writeStall = 300ms;
  o.httpReadTimeout = 300ms;
  agent::RpcServer server(Doubles(seen), o);
  ASSERT_TRUE(server.Register());
  const uint16_t port = *server.Start(0);

  Raw slow(port);
  // The header is never finished; the server must close the connection once httpReadTimeout
  // passes.
  slow.Send("GET /debug/rpc HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  EXPECT_EQ(slow.Recv(3s), "");
  EXPECT_TRUE(slow.PeerClosed()) << "a trickled header held the connection";

  // The big reply cannot drain into the hog's small buffer, so writeStall cuts it and the only
  // outcome this fresh Seen records is false.
  Raw hog(port);
  hog.ShrinkReceiveBuffer();
  hog.Send("CONNECT /_goRPC_ HTTP/1.0\n\n");
  hog.Recv(3s, "\n\n");
  gob::Encoder enc;
  hog.Send(CallBytes("Handler.GetTelemetryHandler", agent::GetHealthReqType(),
                     agent::ToValue(agent::GetHealthReq{kBigReply}), 0, enc));
  EXPECT_EQ(seen.WaitDelivered(1), std::optional<bool>(false));
}

TEST(EndpointStart, SetUpRPCServerLogsABusyPortAndReturns) {
  Seen seen;
  agent::RpcServer holder(Doubles(seen));
  ASSERT_TRUE(holder.Register());
  // The holder keeps the port busy for the agent started below.
  const uint16_t port = *holder.Start(0);
  const std::string log = std::string(TEST_BINARY_DIR) + "/rpc-setup.log";
  int fd = open(log.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  platform::Logger::Instance().SetDestination(std::make_shared<platform::FileHandle>(fd));
  platform::Env env = platform::Env::Production();
  env.ports.rpc = port;
  agent::Agent a(env);
  // setUpRPCServer returns because the port is taken.
  agent::setUpRPCServer(a);  // returns: it cannot serve
  platform::Logger::Instance().ResetToStderr();
  const std::string text = ReadFile(log);
  // The expected log text must match byte for byte, including the port number and trailing
  // newline.
  EXPECT_NE(text.find(" not abole to open port : " + std::to_string(port) + "\n"), std::string::npos) << text;
  // Startup must not get as far as logging that it starts.
  EXPECT_EQ(text.find("Starting RPC server"), std::string::npos) << text;
}

TEST(EndpointStart, BusyPortIsReported) {
  Seen seen;
  agent::RpcServer first(Doubles(seen));
  ASSERT_TRUE(first.Register());
  const uint16_t port = *first.Start(0);
  agent::RpcServer second(Doubles(seen));
  ASSERT_TRUE(second.Register());
  // Starting on a port already held must fail.
  EXPECT_FALSE(second.Start(port));
  // A second Register on the same server must fail.
  EXPECT_FALSE(second.Register()) << "a service registered twice";
}

}  // namespace
