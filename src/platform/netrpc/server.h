// Server: the net/rpc endpoint over HTTP, wire-compatible with Go's
// net/rpc DialHTTP clients.
//
// One TCP listener (IPv6 dual-stack, else IPv4) serves plain HTTP/1.x:
//  - CONNECT /_goRPC_  -> "HTTP/1.0 200 Connected to Go RPC\n\n", after
//    which the connection carries the gob call stream until either side
//    closes it; an open call stream has no idle limit;
//  - any other method on /_goRPC_ -> 405 "405 must CONNECT\n";
//  - /debug/rpc -> the HTML status page (services, methods, call counts);
//  - anything else -> 404 "404 page not found\n".
// HTTP requests have a header size limit and a read time-out.
//
// Calls run on the server's threads (see call_threads.h), at most maxCalls
// at once, several at once per connection; the thread that reads a call
// runs it and writes its reply, so a quick call costs no thread hop, and a
// call that runs past callHandOver has the I/O and the calls behind it
// handed to other threads. Replies carry
// the request's Seq, so they may come back out of order; replies that end
// while another is being written go out with the next write. Back-pressure
// instead of unbounded queues: a connection with maxPendingPerConnection
// calls not yet answered stops decoding, and past maxConnections the
// listener stops accepting. A reply write that makes no progress for
// writeStall closes the connection. Threads beyond one end after
// idleThreadExit without work.
//
// A malformed gob stream ends its connection with one log line.
//
// Thread-safety: Register before Listen; Stop from any thread but the
// server's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/gob/decoder.h"
#include "platform/gob/types.h"

namespace platform::netrpc {

struct Options {
  size_t maxConnections = 4096;
  size_t maxCalls = 64;
  size_t maxPendingPerConnection = 64;
  std::chrono::milliseconds writeStall{std::chrono::seconds(30)};
  std::chrono::milliseconds httpReadTimeout{std::chrono::seconds(30)};
  size_t httpHeaderLimit = 8 * 1024;
  size_t httpBodyLimit = 64 * 1024;
  std::chrono::milliseconds idleThreadExit{std::chrono::seconds(10)};
  // A call that runs longer than this has the connection's I/O and the
  // calls waiting behind it handed to other threads (see call_threads.h).
  std::chrono::microseconds callHandOver{std::chrono::milliseconds(2)};
  gob::Limits gob;
};

// What a method hands back. A non-empty error replaces the reply on the
// wire. onReplyWritten, if set, is called exactly once: true when the whole
// reply has been written to the connection, false when it could not be
// (caller gone, write failed or stalled, server stopped).
struct Reply {
  std::string error;
  gob::Value value;
  std::function<void(bool delivered)> onReplyWritten;
};

struct Method {
  std::string name;
  const gob::Type* argType;
  const gob::Type* replyType;
  // How the status page names the types, e.g. "main.Args" and "*main.Reply".
  std::string argTypeName;
  std::string replyTypeName;
  std::function<Reply(const gob::Value& arg)> call;
};

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Fails with net/rpc's texts for a duplicate or method-less service.
  Status Register(std::string service, std::vector<Method> methods);

  // Binds every local address on `port` (0 picks one) and starts serving on
  // a thread of the server's own. Returns the bound port.
  Result<uint16_t> Start(uint16_t port);
  // Blocks until the server has stopped.
  void Wait();
  // Closes the listener and every connection; waits for running calls.
  void Stop();

  // The /debug/rpc page as it would be served now.
  std::string DebugPage() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::netrpc
