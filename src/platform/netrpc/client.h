// Client: a blocking net/rpc client over HTTP CONNECT, for tools and tests.
// One call at a time per Client; every socket operation is bounded by the
// time-out given to Dial.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/gob/decoder.h"
#include "platform/gob/encoder.h"
#include "platform/gob/types.h"

namespace platform::netrpc {

// Error code (ErrorKind::kGeneric) of a failure text sent by the server in
// place of a reply; the Error's text is that text.
inline constexpr int kRemoteError = 1;

struct HostPort {
  std::string host;
  uint16_t port;
};
// "host:port" or "[v6addr]:port".
Result<HostPort> ParseHostPort(std::string_view s);

class Client {
 public:
  static Result<std::unique_ptr<Client>> Dial(const HostPort& addr, std::chrono::milliseconds timeout);
  ~Client();

  Status Call(std::string_view serviceMethod, const gob::Type& argType, const gob::Value& arg,
              const gob::Type& replyType, gob::Value& reply);

 private:
  explicit Client(int fd) : fd_(fd) {}
  Result<gob::Value> ReadValue(const gob::Type* want);

  int fd_;
  std::string in_;
  gob::Encoder encoder_;
  gob::Decoder decoder_;
  uint64_t seq_ = 0;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};
// A plain GET (HTTP/1.0, connection closed after the answer).
Result<HttpAnswer> HttpGet(const HostPort& addr, std::string_view path, std::chrono::milliseconds timeout);

}  // namespace platform::netrpc
