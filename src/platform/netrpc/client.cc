/*
 * Implements a blocking net/rpc client and a plain HTTP GET over TCP. Dial connects with a bounded
 * wait, sets the socket to blocking mode with send and receive time-outs, and completes the
 * CONNECT handshake. Call then sends a Request header and an argument, and reads back a Response
 * header and a body. It uses one persistent gob encoder and decoder, whose type definitions build
 * up over the stream. Bytes read past a message stay in in_ for the next read.
 */
#include "platform/netrpc/client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fcntl.h>

#include <fmt/format.h>

#include "platform/netrpc/protocol.h"

namespace platform::netrpc {

// Example: "[::1]:8080" gives host ::1 and port 8080. "db:80" splits at the last colon, and ":80"
// gives host 127.0.0.1.
Result<HostPort> ParseHostPort(std::string_view s) {
  std::string_view host, port;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find("]:");
    if (close == std::string_view::npos) return Fail(Error::Generic(fmt::format("bad address {}", s)));
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return Fail(Error::Generic(fmt::format("address {}: missing port", s)));
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // Rejects an empty or non-numeric port, trailing characters such as "80x", and values above
  // 65535.
  if (ec != std::errc() || ptr != port.data() + port.size() || p > 65535) {
    return Fail(Error::Generic(fmt::format("address {}: bad port", s)));
  }
  return HostPort{host.empty() ? "127.0.0.1" : std::string(host), static_cast<uint16_t>(p)};
}

namespace {

Result<int> Connect(const HostPort& addr, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(addr.port);
  if (int rc = getaddrinfo(addr.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail(Error::Generic(fmt::format("dial tcp {}:{}: {}", addr.host, addr.port, gai_strerror(rc))));
  }
  // Holds the errno of the most recently failed address, which is reported if none connects.
  int last = ECONNREFUSED;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect lets poll bound the wait by the time-out. SO_ERROR then tells whether
    // the connect succeeded.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = poll(&p, 1, static_cast<int>(timeout.count()));
      int err = 0;
      socklen_t len = sizeof err;
      if (rc == 1) {
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      } else {
        if (rc == 0) errno = ETIMEDOUT;
        rc = -1;
      }
    }
    if (rc == 0) {
      // Switches back to blocking mode, with the same time-out on every later recv and send. For
      // example, 2500 ms becomes 2 s and 500000 microseconds.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      freeaddrinfo(res);
      return fd;
    }
    last = errno;
    close(fd);
  }
  freeaddrinfo(res);
  return Fail(Error(ErrorKind::kErrno, last,
                    fmt::format("dial tcp {}:{}: {}", addr.host, addr.port, ErrnoText(last))));
}

Status SendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE.
    ssize_t n = send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(ErrorKind::kErrno, errno, "write: " + ErrnoText(errno)));
    }
    b.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Appends what arrives to `in`; end of stream is an error here.
Status RecvSome(int fd, std::string& in) {
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      in.append(buf, static_cast<size_t>(n));
      return {};
    }
    if (n == 0) return Fail(Error(ErrorKind::kErrno, ECONNRESET, "connection closed by the agent"));
    if (errno == EINTR) continue;
    // With SO_RCVTIMEO set, a time-out shows up as EAGAIN, and it is reported here as ETIMEDOUT.
    const int err = errno == EAGAIN ? ETIMEDOUT : errno;
    return Fail(Error(ErrorKind::kErrno, err, "read: " + ErrnoText(err)));
  }
}

}  // namespace

Client::~Client() { close(fd_); }

Result<std::unique_ptr<Client>> Client::Dial(const HostPort& addr, std::chrono::milliseconds timeout) {
  auto fd = Connect(addr, timeout);
  if (!fd) return Fail(fd.error());
  // The Client owns the descriptor from here on, so its destructor closes it on every failure
  // return below.
  std::unique_ptr<Client> c(new Client(*fd));
  if (Status s = SendAll(*fd, fmt::format("CONNECT {} HTTP/1.0\n\n", kRpcPath)); !s) return Fail(s.error());
  // The status line and a blank line; the call stream starts right after.
  for (;;) {
    // The header ends at the first blank line, written with either LF or CRLF. Any bytes after it
    // start the call stream and stay in in_.
    auto end = c->in_.find("\n\n");
    auto end_crlf = c->in_.find("\r\n\r\n");
    if (end != std::string::npos || end_crlf != std::string::npos) {
      size_t stop = end != std::string::npos ? end + 2 : end_crlf + 4;
      if (end != std::string::npos && end_crlf != std::string::npos) stop = std::min(end + 2, end_crlf + 4);
      std::string head = c->in_.substr(0, stop);
      c->in_.erase(0, stop);
      auto line_end = head.find_first_of("\r\n");
      std::string line = head.substr(0, line_end);
      auto sp = line.find(' ');
      // Example: "HTTP/1.0 200 Connected to Go RPC" yields the text after the first space, which
      // must equal kConnectedStatus as a whole.
      std::string status = sp == std::string::npos ? line : line.substr(sp + 1);
      if (status != kConnectedStatus) {
        return Fail(Error::Generic("unexpected HTTP response: " + status));
      }
      return c;
    }
    // Caps the handshake at 8 KiB, so a peer that never sends a blank line cannot grow in_ without
    // end.
    if (c->in_.size() > 8192) return Fail(Error::Generic("unexpected HTTP response: header too long"));
    if (Status s = RecvSome(c->fd_, c->in_); !s) return Fail(s.error());
  }
}

Result<gob::Value> Client::ReadValue(const gob::Type* want) {
  for (;;) {
    gob::Value v;
    // Decode either fails, reports an incomplete message (nullopt, so more is read), or consumes
    // one message. Type definitions are consumed without a value, and the loop goes on.
    auto step = decoder_.Decode(in_, want, &v);
    if (!step) return Fail(step.error());
    if (!*step) {
      if (Status s = RecvSome(fd_, in_); !s) return Fail(s.error());
      continue;
    }
    in_.erase(0, (*step)->consumed);
    if ((*step)->hasValue) return v;
  }
}

Status Client::Call(std::string_view serviceMethod, const gob::Type& argType, const gob::Value& arg,
                    const gob::Type& replyType, gob::Value& reply) {
  // Sequence numbers start at 0 and rise by one per call. The response must carry the same number.
  const uint64_t seq = seq_++;
  gob::Value header = gob::Value::Zero(RequestType());
  header.fields[0].s = std::string(serviceMethod);
  header.fields[1].u = seq;
  std::string out;
  // The header and the argument share one buffer and go out with one send.
  encoder_.Encode(RequestType(), header, out);
  encoder_.Encode(argType, arg, out);
  if (Status s = SendAll(fd_, out); !s) return s;

  auto resp = ReadValue(&ResponseType());
  if (!resp) return Fail(resp.error());
  if (resp->fields[1].u != seq) {
    return Fail(Error::Generic(fmt::format("reply to call {} while waiting for {}", resp->fields[1].u, seq)));
  }
  const std::string& error = resp->fields[2].s;
  // When Error is set, the body is the empty struct sent instead of a reply. It is still read,
  // with no expected type, so the next call starts at a message boundary.
  auto body = ReadValue(error.empty() ? &replyType : nullptr);
  if (!body) return Fail(body.error());
  // The server's error text becomes the Error's text, with code kRemoteError.
  if (!error.empty()) return Fail(Error(ErrorKind::kGeneric, kRemoteError, error));
  reply = std::move(*body);
  return {};
}

Result<HttpAnswer> HttpGet(const HostPort& addr, std::string_view path, std::chrono::milliseconds timeout) {
  auto fd = Connect(addr, timeout);
  if (!fd) return Fail(fd.error());
  // Closes the socket on every return path.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{*fd};
  if (Status s = SendAll(*fd, fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\n\r\n", path, addr.host)); !s) {
    return Fail(s.error());
  }
  std::string in;
  for (;;) {
    Status s = RecvSome(*fd, in);
    if (!s) {
      // RecvSome reports end of stream as ECONNRESET, which for HTTP/1.0 marks the end of the
      // answer.
      if (s.error().code() == ECONNRESET) break;  // end of the answer
      return Fail(s.error());
    }
    if (in.size() > 16 * 1024 * 1024) return Fail(Error::Generic("answer too long"));
  }
  auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos || in.compare(0, 5, "HTTP/") != 0) {
    return Fail(Error::Generic("malformed HTTP answer"));
  }
  HttpAnswer a;
  auto sp = in.find(' ');
  // Example: "HTTP/1.0 404 Not Found" gives 404, parsed from the text after the first space.
  a.status = std::atoi(in.c_str() + sp + 1);
  a.body = in.substr(head_end + 4);
  return a;
}

}  // namespace platform::netrpc
