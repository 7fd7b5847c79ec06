// Internals shared by the HTTP side (server.cc) and the call stream
// (rpc_conn.cc). The io_context is run by the threads of CallThreads:
// the acceptor and each HTTP session keep to a strand of their own; a call
// stream guards its state with its own mutexes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <utility>  // Boost 1.74 Asio uses std::exchange without it
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include "platform/netrpc/server.h"
#include "platform/netrpc/call_threads.h"

namespace platform::netrpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct MethodEntry {
  Method method;
  std::string fullName;  // "Service.Method", as replies echo it
  mutable std::atomic<uint64_t> calls{0};
};

struct Service {
  std::string name;
  std::map<std::string, std::unique_ptr<MethodEntry>> methods;  // by name
};

// Anything the server must be able to close on Stop.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void Close() = 0;
};

struct Server::Impl {
  explicit Impl(Options o);

  const Options options;
  std::map<std::string, Service> services;

  // Declared before io so that sessions destroyed with io's pending
  // handlers still find them alive.
  std::mutex conns_mu;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  std::atomic<size_t> open_conns{0};
  std::atomic<bool> stopping{false};

  // One thread at a time takes handlers: see call_threads.h.
  asio::io_context io{1};
  CallThreads threads{io, options.maxCalls, options.idleThreadExit, options.callHandOver};
  asio::strand<asio::io_context::executor_type> accept_strand{io.get_executor()};
  std::optional<tcp::acceptor> acceptor;
  bool accept_paused = false;  // accept_strand only
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::mutex wait_mu;
  std::condition_variable wait_cv;
  bool started = false;
  bool stopped = false;

  const MethodEntry* Find(std::string_view service_method, std::string& error) const;
  std::string DebugPage() const;

  void Accept();
  void Track(const std::shared_ptr<Conn>& c);
  // Called from destructors on any thread.
  void Untrack(Conn* c);
};

// Hands a socket that has been answered with the CONNECT status line to the
// call stream; `leftover` holds bytes already read past the HTTP header.
void StartRpcConn(Server::Impl* impl, tcp::socket socket, std::string leftover);

}  // namespace platform::netrpc
