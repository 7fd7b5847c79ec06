/*
 * Implements the LDAP connection: a TCP dial with a connect deadline, an optional OpenSSL
 * handshake checked against the caller's store and name, and request/answer exchanges framed as
 * BER messages. Each operation takes the next message ID, encodes its protocol op, writes it with
 * Send, and reads answers with Receive. Receive reads the outer header, bounds the length, then
 * splits out the ID and op. Transport and framing failures go through Fatal, which marks the
 * stream broken and closes it, so later calls fail with "connection closed" and Close sends no
 * unbind. ssl_ stays set only after a completed handshake, and Bind checks for it.
 */
#include "platform/ldap/client.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "platform/ldap/ber.h"
#include "platform/process/no_sigpipe.h"

namespace platform::ldap {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kBindRequest = ber::kApplication | ber::kConstructed | 0;     // 0x60
constexpr uint8_t kBindResponse = ber::kApplication | ber::kConstructed | 1;    // 0x61
constexpr uint8_t kUnbindRequest = ber::kApplication | 2;                       // 0x42
constexpr uint8_t kSearchRequest = ber::kApplication | ber::kConstructed | 3;   // 0x63
constexpr uint8_t kSearchEntry = ber::kApplication | ber::kConstructed | 4;     // 0x64
constexpr uint8_t kSearchDone = ber::kApplication | ber::kConstructed | 5;      // 0x65
constexpr uint8_t kSearchReference = ber::kApplication | ber::kConstructed | 19;  // 0x73
constexpr uint8_t kExtendedRequest = ber::kApplication | ber::kConstructed | 23;  // 0x77
constexpr uint8_t kExtendedResponse = ber::kApplication | ber::kConstructed | 24; // 0x78
constexpr std::string_view kStartTlsOid = "1.3.6.1.4.1.1466.20037";
// Client-side result code reported when a filter text does not compile.
constexpr int kResultFilterCompile = 201;
// Result code Bind reports, before sending anything, on a connection without TLS.
constexpr int kResultConfidentialityRequired = 13;

// Result code and diagnostic of an LDAP answer; matchedDN is required by the parser but then
// dropped.
struct LdapResult {
  int code = 0;
  std::string diagnostic;
};

// resultCode, matchedDN, diagnosticMessage at the start of `content`.
std::optional<LdapResult> ParseResult(std::string_view content) {
  // The three fields must come in this order; anything after them, such as referrals, is left
  // unread.
  ber::Reader r(content);
  auto code = r.ExpectInteger(ber::kEnumerated);
  auto matched = r.Expect(ber::kOctetString);
  auto diagnostic = r.Expect(ber::kOctetString);
  if (!code || !matched || !diagnostic) return std::nullopt;
  // Codes outside 0..65535 count as malformed, so the cast to int is exact.
  if (*code < 0 || *code > 0xffff) return std::nullopt;
  return LdapResult{static_cast<int>(*code), std::string(diagnostic->content)};
}

// RFC 4515 filter text to its BER form. Redundant parentheses around a
// filter are dropped; values may carry \XX escapes.
class FilterCompiler {
 public:
  // Borrows the text, which must outlive the compiler.
  explicit FilterCompiler(std::string_view text) : s_(text) {}

  // The whole text must be one filter: "(a=b)x" parses a filter but stops before x, so it fails.
  std::optional<std::string> Compile() {
    auto f = Filter();
    if (!f || pos_ != s_.size()) return std::nullopt;
    return f;
  }

 private:
  // Recursive descent over one parenthesised filter, advancing pos_; returns its BER encoding, or
  // nullopt, after which pos_ is meaningless.
  std::optional<std::string> Filter() {
    if (!Eat('(')) return std::nullopt;
    std::optional<std::string> out;
    if (pos_ < s_.size() && (s_[pos_] == '|' || s_[pos_] == '&')) {
      // '&' becomes constructed context tag 0xa0 and '|' becomes 0xa1, each holding its
      // sub-filters concatenated.
      uint8_t tag = ber::kContext | ber::kConstructed | (s_[pos_] == '|' ? 1 : 0);
      ++pos_;
      std::string items;
      // Sub-filters must follow directly with no spaces; the loop ends at the first character that
      // is not '('.
      while (pos_ < s_.size() && s_[pos_] == '(') {
        auto item = Filter();
        if (!item) return std::nullopt;
        items += *item;
      }
      // An empty set such as "(&)" is rejected.
      if (items.empty()) return std::nullopt;
      out = ber::Tlv(tag, items);
    } else if (pos_ < s_.size() && s_[pos_] == '!') {
      ++pos_;
      auto item = Filter();
      if (!item) return std::nullopt;
      // Not is 0xa2 wrapping exactly one filter.
      out = ber::Tlv(ber::kContext | ber::kConstructed | 2, *item);
    } else if (pos_ < s_.size() && s_[pos_] == '(') {
      // For "((a=b))" the inner call consumes "(a=b)" and this call's Eat(')') the last
      // parenthesis, giving the same bytes as "(a=b)".
      out = Filter();  // redundant parentheses
    } else {
      out = Item();
    }
    if (!out || !Eat(')')) return std::nullopt;
    return out;
  }

  // Parses attr=value up to the next ')' without consuming it; Filter eats the parenthesis.
  std::optional<std::string> Item() {
    size_t eq = s_.find('=', pos_);
    size_t close = s_.find(')', pos_);
    // The '=' must come before the first ')' and the attribute must be non-empty, so "(=x)" fails.
    if (eq == std::string_view::npos || close == std::string_view::npos || eq > close || eq == pos_) {
      return std::nullopt;
    }
    std::string_view attr = s_.substr(pos_, eq - pos_);
    std::string_view raw = s_.substr(eq + 1, close - eq - 1);
    pos_ = close;
    // A value of "*" alone is a presence test: primitive context tag 0x87 with the attribute name
    // as content.
    if (raw == "*") return ber::Tlv(ber::kContext | 7, attr);  // present
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      // A '*' anywhere else would be a substring match, which this compiler rejects.
      if (c == '*' || c == '(') return std::nullopt;  // substrings are not needed here
      if (c == '\\') {
        // Two characters must follow the backslash: in raw "a\2" i+2 equals the size and fails,
        // while "\4a" decodes to 4*16+10 = 74.
        if (i + 2 >= raw.size()) return std::nullopt;
        int hi = Hex(raw[i + 1]), lo = Hex(raw[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        value.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      value.push_back(c);
    }
    // Equality match 0xa3 holds the attribute and the unescaped value as two octet strings.
    return ber::Tlv(ber::kContext | ber::kConstructed | 3,
                    ber::OctetString(attr) + ber::OctetString(value));
  }

  // -1 marks a non-hex character so the caller can test both digits together.
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool Eat(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// True for textual IPv4 or IPv6 addresses; the buffer is sized for the larger of the two.
bool IsIpLiteral(const std::string& name) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Splits "host:port" at the last ":"; "[v6]:port" loses its brackets.
bool SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  // Splitting at the last colon lets "::1:389" give host "::1" and port "389", and "[::1]:636"
  // gives host "::1".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  // Only an empty port fails here; an empty host such as ":389" is passed on to the resolver.
  return !port->empty();
}

// Idle 60 s, then 6 probes 10 s apart, so a silent peer is noticed after about 60 + 6*10 = 120
// seconds.
void EnableKeepAlive(int fd) {
  // No request has a time limit, but a peer that vanished without closing
  // must still end the wait: keep-alive probes find it within minutes.
  int on = 1, idle = 60, interval = 10, count = 6;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// A connected blocking socket, or the error; nothing stays open on failure.
Result<int> ConnectTcp(const std::string& address, std::chrono::milliseconds limit) {
  // Every failure reads "dial tcp <address>: <what>" under Network Error.
  auto dial_error = [&](std::string_view what) {
    return LdapError(kResultNetworkError, fmt::format("dial tcp {}: {}", address, what));
  };
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) return Fail(dial_error("missing port in address"));

  // One deadline covers every resolved address, so later addresses get only the time the earlier
  // ones left.
  const auto deadline = Clock::now() + limit;
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Fail(dial_error(fmt::format("lookup {}: {}", host, gai_strerror(rc))));
  }
  std::string last = "no address";
  int connected = -1;
  // Tries the resolved addresses in order until one connects; last keeps the most recent failure
  // for the error text.
  for (auto* ai = list; ai && connected < 0; ai = ai->ai_next) {
    // Nonblocking so poll can bound the connect; close-on-exec keeps the socket out of child
    // processes.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = fmt::format("socket: {}", ErrnoText(errno));
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // Assumes a timeout until poll reports the socket writable; SO_ERROR then gives the real
        // outcome, 0 on success.
        err = ETIMEDOUT;
        for (;;) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
          if (left.count() <= 0) break;
          struct pollfd p = {fd, POLLOUT, 0};
          // Clamps the remaining milliseconds to 2^30 to fit poll's int timeout; on EINTR the time
          // is recomputed and the poll retried.
          int pr = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1 << 30)));
          if (pr < 0 && errno == EINTR) continue;
          if (pr > 0) {
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          }
          // A poll result of zero, or any error other than EINTR, leaves err at ETIMEDOUT.
          break;
        }
      }
    }
    if (err != 0) {
      last = err == ETIMEDOUT ? std::string("i/o timeout") : fmt::format("connect: {}", ErrnoText(err));
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The socket is back in blocking mode for Send and ReadExact; disabling Nagle's algorithm
    // sends each short request at once.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    EnableKeepAlive(fd);
    connected = fd;
  }
  ::freeaddrinfo(list);
  // Each failed socket was closed in the loop and the address list is freed, so only the returned
  // descriptor stays open.
  if (connected < 0) return Fail(dial_error(last));
  return connected;
}

// Turns an OpenSSL I/O failure into text, telling apart an orderly close, a close without
// close_notify and a system error; callers zero errno first so a stale value is not reported.
std::string SslIoError(SSL* ssl, int rc, std::string_view op) {
  int e = SSL_get_error(ssl, rc);
  if (e == SSL_ERROR_ZERO_RETURN) return "connection closed by peer";
  if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return "connection closed by peer (no close_notify)";
  }
  if (e == SSL_ERROR_SYSCALL) {
    // Queued OpenSSL errors win; with none and errno still zero, the peer simply closed.
    std::string queued = tls::DrainOpenSslErrors("");
    if (!queued.empty()) return queued;
    return errno != 0 ? fmt::format("{}: {}", op, ErrnoText(errno)) : "connection closed by peer";
  }
  return tls::DrainOpenSslErrors(fmt::format("{} failed (ssl error {})", op, e));
}

}  // namespace

// Names the standard result codes plus the client codes 200, 201 and 205.
std::string_view ResultCodeName(int code) {
  switch (code) {
    case 0: return "Success";
    case 1: return "Operations Error";
    case 2: return "Protocol Error";
    case 3: return "Time Limit Exceeded";
    case 4: return "Size Limit Exceeded";
    case 5: return "Compare False";
    case 6: return "Compare True";
    case 7: return "Auth Method Not Supported";
    case 8: return "Strong Auth Required";
    case 10: return "Referral";
    case 11: return "Admin Limit Exceeded";
    case 12: return "Unavailable Critical Extension";
    case 13: return "Confidentiality Required";
    case 14: return "SASL Bind In Progress";
    case 16: return "No Such Attribute";
    case 17: return "Undefined Attribute Type";
    case 18: return "Inappropriate Matching";
    case 19: return "Constraint Violation";
    case 20: return "Attribute Or Value Exists";
    case 21: return "Invalid Attribute Syntax";
    case 32: return "No Such Object";
    case 33: return "Alias Problem";
    case 34: return "Invalid DN Syntax";
    case 36: return "Alias Dereferencing Problem";
    case 48: return "Inappropriate Authentication";
    case 49: return "Invalid Credentials";
    case 50: return "Insufficient Access Rights";
    case 51: return "Busy";
    case 52: return "Unavailable";
    case 53: return "Unwilling To Perform";
    case 54: return "Loop Detect";
    case 64: return "Naming Violation";
    case 65: return "Object Class Violation";
    case 66: return "Not Allowed On Non Leaf";
    case 67: return "Not Allowed On RDN";
    case 68: return "Entry Already Exists";
    case 69: return "Object Class Modifications Prohibited";
    case 71: return "Affects Multiple DSAs";
    case 80: return "Other";
    case kResultNetworkError: return "Network Error";
    case kResultFilterCompile: return "Filter Compile Error";
    case kResultUnexpectedResponse: return "Unexpected Response";
    default: return "Unknown";
  }
}

// LdapError(49, "x") gives the text LDAP Result Code 49 "Invalid Credentials": x.
Error LdapError(int code, std::string_view detail) {
  return Error(ErrorKind::kLdap, code,
               fmt::format("LDAP Result Code {} \"{}\": {}", code, ResultCodeName(code), detail));
}

// ConnectTcp already checked the address, so the second split only recovers host_.
Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& address,
                                         std::chrono::milliseconds connectLimit) {
  auto fd = ConnectTcp(address, connectLimit);
  if (!fd) return Fail(fd.error());
  std::string host, port;
  SplitHostPort(address, &host, &port);
  return std::unique_ptr<Conn>(new Conn(*fd, host));
}

Result<std::unique_ptr<Conn>> Conn::DialTls(const std::string& address, const TlsConfig& tls,
                                            std::chrono::milliseconds connectLimit) {
  auto conn = Dial(address, connectLimit);
  if (!conn) return Fail(conn.error());
  // A failed handshake has already closed the connection through Fatal; dropping the pointer runs
  // the destructor, whose Close then does nothing.
  if (auto st = (*conn)->Handshake(tls); !st) return Fail(st.error());  // ~Conn closes
  return conn;
}

Conn::~Conn() { Close(); }

// Marks the stream broken before closing so Close skips the unbind on a stream that may be
// mid-message.
Error Conn::Fatal(Error e) {
  broken_ = true;
  Close();
  return e;
}

Status Conn::Handshake(const TlsConfig& tls) {
  auto fail = [&](std::string detail) -> Status {
    return Fail(Fatal(LdapError(kResultNetworkError, detail)));
  };
  // Both checks run before any TLS state exists; failing either still closes the socket through
  // Fatal.
  if (!tls.roots) return fail("tls: no trust pool");
  if (tls.expectedName.empty()) return fail("tls: no expected server name to verify against");
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return fail(tls::DrainOpenSslErrors("tls: cannot make a context"));
  // Only the given roots: the context starts with an empty store and the
  // default paths are never loaded.
  SSL_CTX_set1_cert_store(ctx_, tls.roots.get());
  // With SSL_VERIFY_PEER and no callback, any chain error fails the handshake; SSL_set1_host adds
  // the name check.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx_);
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_set1_host(ssl_, tls.expectedName.c_str()) != 1) {
    return fail(tls::DrainOpenSslErrors("tls: cannot set up the connection"));
  }
  // Server name indication carries host names only, so it is skipped for IP literals; the name
  // check still applies to them.
  if (!IsIpLiteral(tls.expectedName)) SSL_set_tlsext_host_name(ssl_, tls.expectedName.c_str());

  // Keeps a write to a closed peer during the handshake from raising SIGPIPE.
  ScopedNoSigpipe no_sigpipe;
  errno = 0;
  int rc = SSL_connect(ssl_);
  if (rc != 1) {
    // A certificate verification failure is reported as such; otherwise the OpenSSL error queue
    // explains the failure.
    long verify = SSL_get_verify_result(ssl_);
    std::string detail;
    if (verify != X509_V_OK) {
      detail = fmt::format("tls: failed to verify certificate for {}: {}", tls.expectedName,
                           X509_verify_cert_error_string(verify));
      ERR_clear_error();
    } else {
      detail = "tls: handshake failed: " + SslIoError(ssl_, rc, "handshake");
    }
    return fail(detail);
  }
  return {};
}

// Wraps the op in the message SEQUENCE after the ID: ID 1 gives 30, the length, 02 01 01, then the
// op.
Status Conn::Send(int message_id, std::string_view protocol_op) {
  if (fd_ < 0) return Fail(LdapError(kResultNetworkError, "connection closed"));
  std::string message = ber::Tlv(ber::kSequence, ber::Integer(ber::kInteger, message_id) +
                                                     std::string(protocol_op));
  std::string_view left = message;
  ScopedNoSigpipe no_sigpipe;
  Status st;
  // Loops on partial writes; each SSL_write is capped at 2^30 bytes to fit its int length.
  while (!left.empty()) {
    if (ssl_) {
      errno = 0;
      int n = SSL_write(ssl_, left.data(), static_cast<int>(std::min<size_t>(left.size(), 1 << 30)));
      if (n <= 0) {
        st = Fail(LdapError(kResultNetworkError, SslIoError(ssl_, n, "write")));
        break;
      }
      left.remove_prefix(static_cast<size_t>(n));
    } else {
      ssize_t n = ::send(fd_, left.data(), left.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        st = Fail(LdapError(kResultNetworkError, fmt::format("write: {}", ErrnoText(errno))));
        break;
      }
      left.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The message is wiped on the failure path too, since for a bind it holds the password.
  OPENSSL_cleanse(message.data(), message.size());  // a bind carries the password
  // After a failed write, an unknown part of the message has gone out, so the stream is closed.
  if (!st) return Fail(Fatal(st.error()));
  return {};
}

// Reads exactly n bytes or fails and closes the connection; n of zero returns at once.
Status Conn::ReadExact(char* out, size_t n) {
  while (n > 0) {
    if (fd_ < 0) return Fail(LdapError(kResultNetworkError, "connection closed"));
    if (ssl_) {
      errno = 0;
      // At most 1 MiB per SSL_read call.
      int r = SSL_read(ssl_, out, static_cast<int>(std::min<size_t>(n, 1 << 20)));
      if (r <= 0) return Fail(Fatal(LdapError(kResultNetworkError, SslIoError(ssl_, r, "read"))));
      out += r;
      n -= static_cast<size_t>(r);
    } else {
      ssize_t r = ::recv(fd_, out, n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        return Fail(Fatal(LdapError(kResultNetworkError, fmt::format("read: {}", ErrnoText(errno)))));
      }
      // recv returning 0 is an orderly close before the expected bytes arrived.
      if (r == 0) return Fail(Fatal(LdapError(kResultNetworkError, "connection closed by peer")));
      out += r;
      n -= static_cast<size_t>(r);
    }
  }
  return {};
}

Result<Conn::Message> Conn::Receive() {
  auto malformed = [&](std::string_view what) {
    return Fail(Fatal(LdapError(kResultUnexpectedResponse, what)));
  };
  // Room for the tag, the first length byte and up to four more length bytes.
  char header[6];
  if (auto st = ReadExact(header, 2); !st) return Fail(st.error());
  size_t length = 0;
  int used = ber::ParseHeader(std::string_view(header, 2), &length);
  // Zero means a long-form length whose bytes are not yet read: 30 84 reads four more bytes, then
  // parses all six.
  if (used == 0) {
    size_t extra = static_cast<uint8_t>(header[1]) & 0x7f;
    if (extra > 4) return malformed("malformed message header");
    if (auto st = ReadExact(header + 2, extra); !st) return Fail(st.error());
    used = ber::ParseHeader(std::string_view(header, 2 + extra), &length);
  }
  if (used < 0) return malformed("malformed message header");
  if (static_cast<uint8_t>(header[0]) != ber::kSequence) return malformed("answer is not an LDAP message");
  // Checked before allocating, so a declared length of up to 4 GiB is never allocated; 8 MiB is
  // the most accepted.
  if (length > kMaxMessageBytes) {
    return malformed(fmt::format("message of {} bytes exceeds the limit of {}", length, kMaxMessageBytes));
  }
  std::string body(length, '\0');
  if (auto st = ReadExact(body.data(), length); !st) return Fail(st.error());

  ber::Reader r(body);
  auto id = r.ExpectInteger(ber::kInteger);
  // Takes the protocolOp whatever its tag; controls after it are ignored.
  auto op = r.Next();
  if (!id || !op) return malformed("malformed LDAP message");
  Message m;
  m.id = *id;
  m.op = op->tag;
  m.content = std::string(op->content);
  // ID 0 carries unsolicited notifications; the connection is closed and the notification's result
  // code becomes the error code.
  if (m.id == 0) {
    // Unsolicited notification (e.g. notice of disconnection): the server
    // is ending the session.
    auto result = ParseResult(m.content);
    return Fail(Fatal(LdapError(result ? result->code : kResultUnexpectedResponse,
                                result ? result->diagnostic : "unsolicited notification")));
  }
  return m;
}

Status Conn::StartTls(const TlsConfig& tls) {
  if (ssl_) return Fail(LdapError(kResultNetworkError, "TLS already started"));
  // IDs rise with each request; the answer must carry the same ID.
  int id = next_id_++;
  std::string op = ber::Tlv(kExtendedRequest, ber::OctetString(kStartTlsOid, ber::kContext | 0));
  if (auto st = Send(id, op); !st) return st;
  auto m = Receive();
  if (!m) return Fail(m.error());
  if (m->id != id || m->op != kExtendedResponse) {
    return Fail(Fatal(LdapError(kResultUnexpectedResponse, "unexpected answer to StartTLS")));
  }
  auto result = ParseResult(m->content);
  if (!result) return Fail(Fatal(LdapError(kResultUnexpectedResponse, "malformed StartTLS answer")));
  // A non-success StartTLS result leaves the plain connection open and usable.
  if (result->code != kResultSuccess) return Fail(LdapError(result->code, result->diagnostic));
  return Handshake(tls);
}

Status Conn::Bind(std::string_view name, std::string_view password) {
  // ssl_ is set only after a completed handshake, because a failed one closes the connection and
  // clears it. This refusal sends nothing and keeps the connection open.
  if (!ssl_) {
    return Fail(LdapError(kResultConfidentialityRequired,
                          "refusing a simple bind on a connection without verified TLS"));
  }
  int id = next_id_++;
  // Version 3, the DN, then the password as simple authentication under context tag 0x80.
  std::string op = ber::Tlv(kBindRequest, ber::Integer(ber::kInteger, 3) + ber::OctetString(name) +
                                              ber::OctetString(password, ber::kContext | 0));
  auto sent = Send(id, op);
  // op holds the password as well, so it is wiped even when the send failed.
  OPENSSL_cleanse(op.data(), op.size());
  if (!sent) return sent;
  auto m = Receive();
  if (!m) return Fail(m.error());
  if (m->id != id || m->op != kBindResponse) {
    return Fail(Fatal(LdapError(kResultUnexpectedResponse, "unexpected answer to bind")));
  }
  auto result = ParseResult(m->content);
  if (!result) return Fail(Fatal(LdapError(kResultUnexpectedResponse, "malformed bind answer")));
  if (result->code != kResultSuccess) return Fail(LdapError(result->code, result->diagnostic));
  return {};
}

Result<std::vector<Entry>> Conn::SearchBase(const SearchRequest& request) {
  // The filter compiles before anything is sent, so a bad filter leaves the connection open and
  // usable.
  auto filter = FilterCompiler(request.filter).Compile();
  if (!filter) {
    return Fail(LdapError(kResultFilterCompile, fmt::format("invalid filter {}", request.filter)));
  }
  std::string attrs;
  for (const auto& a : request.attributes) attrs += ber::OctetString(a);
  // The two zero integers are the size and time limits, meaning none, and false is typesOnly; an
  // empty attribute list goes as an empty SEQUENCE.
  std::string op = ber::Tlv(
      kSearchRequest, ber::OctetString(request.baseDn) + ber::Integer(ber::kEnumerated, 0) /*base*/ +
                          ber::Integer(ber::kEnumerated, 0) /*never deref*/ +
                          ber::Integer(ber::kInteger, 0) + ber::Integer(ber::kInteger, 0) +
                          ber::Boolean(false) + *filter + ber::Tlv(ber::kSequence, attrs));
  int id = next_id_++;
  if (auto st = Send(id, op); !st) return Fail(st.error());

  std::vector<Entry> entries;
  size_t total = 0;
  auto malformed = [&](std::string_view what) {
    return Fail(Fatal(LdapError(kResultUnexpectedResponse, what)));
  };
  for (;;) {
    auto m = Receive();
    if (!m) return Fail(m.error());
    // Counts content bytes across all answers, so many small entries are bounded as well as one
    // large one.
    total += m->content.size();
    if (total > kMaxSearchBytes) {
      return malformed(fmt::format("search answer exceeds {} bytes", kMaxSearchBytes));
    }
    // Only one request is outstanding, so any other ID is an answer to nothing asked.
    if (m->id != id) return malformed("answer to an unknown message ID");
    if (m->op == kSearchReference) continue;  // other servers are not followed
    if (m->op == kSearchDone) {
      auto result = ParseResult(m->content);
      if (!result) return malformed("malformed search result");
      if (result->code != kResultSuccess) return Fail(LdapError(result->code, result->diagnostic));
      // Entries are returned only when the done message reports success; an error result discards
      // those already read.
      return entries;
    }
    if (m->op != kSearchEntry) return malformed("unexpected answer to search");

    // An entry is a DN and a SEQUENCE of attributes, each a type and a SET of values; data after
    // the list is not read.
    ber::Reader r(m->content);
    auto dn = r.Expect(ber::kOctetString);
    auto list = r.Expect(ber::kSequence);
    if (!dn || !list) return malformed("malformed search entry");
    Entry entry;
    entry.dn = std::string(dn->content);
    ber::Reader attrs_reader(list->content);
    // Reads until the list is exhausted, so an attribute with an empty value set yields an empty
    // values vector.
    while (!attrs_reader.Done()) {
      auto partial = attrs_reader.Expect(ber::kSequence);
      if (!partial) return malformed("malformed attribute in search entry");
      ber::Reader pr(partial->content);
      auto type = pr.Expect(ber::kOctetString);
      auto vals = pr.Expect(ber::kSet);
      if (!type || !vals) return malformed("malformed attribute in search entry");
      Attribute attr;
      attr.name = std::string(type->content);
      ber::Reader vr(vals->content);
      while (!vr.Done()) {
        auto v = vr.Expect(ber::kOctetString);
        if (!v) return malformed("malformed attribute value in search entry");
        attr.values.emplace_back(v->content);
      }
      entry.attributes.push_back(std::move(attr));
    }
    entries.push_back(std::move(entry));
  }
}

// Idempotent: after the first call fd_ is -1.
void Conn::Close() {
  if (fd_ < 0) return;
  if (!broken_) {
    // Best effort and never blocking: a peer that stopped reading must not
    // hold us here.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // The unbind takes a fresh ID and an empty primitive 0x42 op: with next_id_ at 3 it is 30 05
    // 02 01 03 42 00.
    std::string unbind = ber::Tlv(ber::kSequence, ber::Integer(ber::kInteger, next_id_++) +
                                                      ber::Tlv(kUnbindRequest, ""));
    ScopedNoSigpipe no_sigpipe;
    // Writes through TLS only after a completed handshake, then sends close_notify; both results
    // are ignored.
    if (ssl_ && SSL_is_init_finished(ssl_)) {
      SSL_write(ssl_, unbind.data(), static_cast<int>(unbind.size()));
      SSL_shutdown(ssl_);
    } else if (!ssl_) {
      (void)::send(fd_, unbind.data(), unbind.size(), MSG_NOSIGNAL);
    }
  }
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  ::close(fd_);
  fd_ = -1;
  // Clears any errors these calls queued so they are not blamed on a later OpenSSL call on this
  // thread.
  ERR_clear_error();
}

}  // namespace platform::ldap
