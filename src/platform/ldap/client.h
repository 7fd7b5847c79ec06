// Our LDAP v3 client: the subset directory discovery needs (RFC 4511):
// connect (plain or TLS), StartTLS, simple bind, base-object search, unbind.
//
// TLS is OpenSSL with the caller's trust store only and verification on;
// the peer must be valid for `TlsConfig::expectedName`, which need not be
// the host connected to. Invariant: Bind() refuses to run on a connection
// whose peer has not been verified, so the password never leaves in clear
// or to an unverified peer.
//
// One request at a time, answered before the next. Only the TCP connect has
// a time limit; requests wait for their answer, but a connection the peer
// closes (or that TCP keep-alive finds dead) ends the wait with an error.
// Answers are bounded: one message at most kMaxMessageBytes, one search at
// most kMaxSearchBytes; malformed answers are errors, never crashes.
//
// Errors are kind kLdap with code() = the result code and the text
// "LDAP Result Code <code> \"<name>\": <detail>"; connect, TLS and transport
// failures use 200 "Network Error", malformed answers 205 "Unexpected
// Response".
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "platform/error.h"
#include "platform/tls/trust_pool.h"

namespace platform::ldap {

inline constexpr int kResultSuccess = 0;
inline constexpr int kResultNetworkError = 200;
inline constexpr int kResultUnexpectedResponse = 205;
inline constexpr std::size_t kMaxMessageBytes = 8u << 20;
inline constexpr std::size_t kMaxSearchBytes = 16u << 20;

// RFC 4511 name of a result code ("Invalid Credentials"), plus our client
// codes; "Unknown" otherwise.
std::string_view ResultCodeName(int code);
Error LdapError(int code, std::string_view detail);

struct TlsConfig {
  tls::X509_STORE_ptr roots;  // the only trusted certificates
  std::string expectedName;   // the peer certificate must be valid for it
};

struct Attribute {
  std::string name;
  std::vector<std::string> values;  // raw octets, in the order sent
};

struct Entry {
  std::string dn;
  std::vector<Attribute> attributes;  // in the order sent
};

// A search filter as text: "(attr=value)", "(|f1 f2 ...)", "(&f1 ...)",
// with redundant outer parentheses allowed ("((objectClass=X))").
// Compiled when the search is sent; a bad filter is an error.
struct SearchRequest {
  std::string baseDn;
  std::string filter;
  std::vector<std::string> attributes;
};

class Conn {
 public:
  // "host:port"; the connect gives up after `connectLimit`.
  static Result<std::unique_ptr<Conn>> Dial(const std::string& address,
                                            std::chrono::milliseconds connectLimit);
  // Connect, then a TLS handshake with the peer verified.
  static Result<std::unique_ptr<Conn>> DialTls(const std::string& address, const TlsConfig& tls,
                                               std::chrono::milliseconds connectLimit);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Extended operation 1.3.6.1.4.1.1466.20037, then a verified handshake on
  // the same connection. On a failed handshake the connection is closed.
  Status StartTls(const TlsConfig& tls);

  // Simple bind, protocol version 3. Only on a verified TLS connection.
  Status Bind(std::string_view name, std::string_view password);

  // Base-object search, aliases never dereferenced, no size or time limit,
  // types only off, no controls. References are passed over.
  Result<std::vector<Entry>> SearchBase(const SearchRequest& request);

  // Sends an unbind (best effort) and ends the connection; idempotent.
  void Close();
  bool closed() const { return fd_ < 0; }
  bool secured() const { return ssl_ != nullptr; }

 private:
  explicit Conn(int fd, std::string host) : fd_(fd), host_(std::move(host)) {}

  Status Handshake(const TlsConfig& tls);
  Status Send(int message_id, std::string_view protocol_op);
  Status ReadExact(char* out, size_t n);
  struct Message {
    int64_t id = 0;
    uint8_t op = 0;       // protocolOp identifier byte
    std::string content;  // protocolOp content octets
  };
  Result<Message> Receive();
  Error Fatal(Error e);  // closes the connection, returns e

  int fd_;
  std::string host_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int next_id_ = 1;
  bool broken_ = false;  // the stream is unusable; Close() sends nothing
};

}  // namespace platform::ldap
