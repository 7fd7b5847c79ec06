// The real RPC endpoint (HTTP side, CONNECT, call stream) with stand-in
// methods, served on a loopback port for the life of the fuzzing process.
// Each input is one connection: its bytes are written while the replies
// are read, then the write side is shut and the server must close the
// connection. A server that stops answering is a hang, a refused
// connection means the server died: both stop the run.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "agent/rpc_server.h"
#include "fuzz_support.h"
#include "platform/gob/decoder.h"
#include "platform/netrpc/protocol.h"

namespace fuzzing {

// Every reply callback the methods hand out must run exactly once.
inline std::atomic<long> callbacks_open{0};

inline platform::Status Remember(agent::CallContext& ctx, bool want) {
  if (!want) return {};
  callbacks_open.fetch_add(1);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  ctx.onReplyWritten = [fired](bool) {
    FUZZ_CHECK(!fired->exchange(true), "a reply callback ran twice");
    callbacks_open.fetch_sub(1);
  };
  return {};
}

inline agent::RpcMethods StandInMethods() {
  agent::RpcMethods m;
  m.getTelemetry = [](const agent::GetHealthReq& req, agent::RPCResp& resp, agent::CallContext& ctx) {
    agent::FillSuccessReply(resp, std::to_string(req.RunID));
    return Remember(ctx, req.RunID % 2 == 1);
  };
  m.optIn = [](const agent::OptInReq& req, agent::RPCResp& resp, agent::CallContext& ctx) -> platform::Status {
    if (req.OptInInfo == "fail") return platform::Fail(platform::Error::Generic("stand-in failure"));
    agent::FillErrorReply(resp, agent::kErrInternalError, req.OptInInfo);
    return Remember(ctx, !req.OptInInfo.empty());
  };
  m.updateAgentConfig = [](const agent::AgtPobInfo& req, agent::RPCResp& resp, agent::CallContext& ctx) {
    agent::FillSuccessReply(resp, req.Asi.AgtPort);
    return Remember(ctx, false);
  };
  return m;
}

inline uint16_t EndpointPort() {
  static const uint16_t port = [] {
    QuietLog();
    platform::netrpc::Options o;
    // Small limits so that inputs of a few kilobytes reach them.
    o.maxConnections = 64;
    o.maxCalls = 8;
    o.maxPendingPerConnection = 4;
    o.httpHeaderLimit = 2048;
    o.httpBodyLimit = 4096;
    o.writeStall = std::chrono::seconds(5);
    o.httpReadTimeout = std::chrono::seconds(30);  // past the hang limit below
    o.gob.maxMessage = 4096;
    o.gob.maxDepth = 8;
    o.gob.maxTypes = 16;
    o.gob.maxTypeFields = 64;
    o.gob.maxName = 64;
    auto* server = new agent::RpcServer(StandInMethods(), o);  // lives as long as the process
    FUZZ_CHECK(server->Register().has_value());
    auto bound = server->Start(0);
    FUZZ_CHECK(bound.has_value(), "cannot start the endpoint");
    return *bound;
  }();
  return port;
}

// Before a hang is reported: where the connection stands, as the kernel
// sees it, so a stalled peer can be told from a stalled handshake.
inline void DescribeStuck(int fd, uint16_t port, size_t sent, size_t size, size_t got) {
  tcp_info info{};
  socklen_t len = sizeof info;
  ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
  sockaddr_in local{};
  socklen_t llen = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  std::fprintf(stderr, "stuck connection %u -> %u: tcp state %u, retransmits %u, sent %zu of %zu, received %zu\n",
               ntohs(local.sin_port), port, info.tcpi_state, info.tcpi_retransmits, sent, size, got);
  const std::string cmd = "ss -tanoi '( sport = :" + std::to_string(ntohs(local.sin_port)) + " or dport = :" +
                          std::to_string(ntohs(local.sin_port)) + " )' >&2";
  (void)std::system(cmd.c_str());
  const std::string server = "echo listener:; ss -tlnoi '( sport = :" + std::to_string(port) +
                             " )' >&2; echo server side by state:; ss -tan '( sport = :" + std::to_string(port) +
                             " )' | awk 'NR>1{print $1}' | sort | uniq -c >&2";
  (void)std::system(server.c_str());
}

// Sends `input` on a fresh connection, reading all the while; returns all
// the server wrote before it closed the connection.
inline std::string Exchange(std::string_view input) {
  // Without progress for this long, the server is taken to hang. The
  // fuzzer's own timer signal interrupts poll() now and then; that is not
  // the server's doing, so the wait resumes until the deadline.
  constexpr auto kHang = std::chrono::seconds(20);
  const uint16_t port = EndpointPort();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  FUZZ_CHECK(rc == 0 || errno == EINPROGRESS, "the endpoint refuses connections");

  std::string got;
  size_t sent = 0;
  bool shut = false;
  for (;;) {
    if (!shut && sent == input.size()) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    int n;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      n = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (n >= 0 || errno != EINTR) break;
    }
    if (n <= 0) DescribeStuck(fd, port, sent, input.size(), got.size());
    FUZZ_CHECK(n > 0, "the endpoint neither answered nor closed the connection (hang)");
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r == 0) break;
      if (r < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;  // reset by the server: it closed with bytes unread
      }
      got.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (!shut && (p.revents & POLLOUT)) {
      ssize_t w = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        shut = true;  // the server closed first
      }
    }
  }
  ::close(fd);
  return got;
}

// The reply stream after CONNECT must be well-formed gob: a Response
// header, then the reply (RPCResp) or, with Error set, the empty stand-in.
// A tail cut short by the close is allowed.
inline void CheckReplyStream(std::string_view stream) {
  namespace gob = platform::gob;
  gob::Decoder dec;
  bool header = true;
  bool failed = false;
  while (!stream.empty()) {
    gob::Value v;
    const gob::Type* want = header ? &platform::netrpc::ResponseType() : (failed ? nullptr : &agent::RPCRespType());
    auto step = dec.Decode(stream, want, &v);
    FUZZ_CHECK(step.has_value(), "the server wrote a reply stream that does not decode: " +
                                     (step ? std::string() : step.error().text()));
    if (!*step) return;
    stream.remove_prefix((*step)->consumed);
    if (!(*step)->hasValue) continue;
    if (header) failed = !v.fields[2].s.empty();
    header = !header;
  }
}

// Checks what the server wrote for a whole connection.
inline void CheckConversation(std::string_view out) {
  if (out.empty()) return;  // closed before a whole request arrived
  FUZZ_CHECK(out.starts_with("HTTP/1."), "the server wrote something that is not an HTTP response");
  constexpr std::string_view kConnected = "HTTP/1.0 200 Connected to Go RPC\n\n";
  if (size_t at = out.find(kConnected); at != std::string_view::npos) {
    CheckReplyStream(out.substr(at + kConnected.size()));
  }
}

}  // namespace fuzzing
