// The HTTPS client of the telemetry server connection, on libcurl with its
// OpenSSL backend.
//
// Fixed behaviour, not configurable by callers:
//   - the server is verified against the given trust pool only (never the
//     system store; a certificate in the pool is an anchor even when it is
//     not self-signed) and against the host of each request's URL;
//   - the client certificate chain and key, when given, are installed into
//     each connection's SSL_CTX from memory (no file ever holds the key) and
//     offered when the server asks; an empty certificate offers nothing;
//   - one overall time limit per request covers connecting, the handshake,
//     sending, waiting and reading the whole body;
//   - no proxy, even when the environment names one; HTTP/1.1 only; gzip
//     content coding accepted and decoded; https only, redirects included;
//     redirects followed, at most 10 in a row;
//   - idle connections are kept and reused.
//
// Thread safety: Post() may be called from any number of threads at once.
// Each call borrows an easy handle (with its connection cache) from a pool,
// so concurrent requests never share a handle and sequential ones reuse
// connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/error.h"
#include "platform/tls/trust_pool.h"

namespace platform::https {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EVP_PKEY_ptr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// A client certificate: the chain (leaf first) and the leaf's private key.
// Default-constructed it is empty, and the client offers no certificate.
struct ClientCertificate {
  std::vector<tls::X509_ptr> chain;
  EVP_PKEY_ptr key;

  bool empty() const { return chain.empty() || !key; }
};

// Forms the client certificate from PEM texts the way servers' own key
// pairs are read: the chain is every "CERTIFICATE" block of `cert_pem` in
// order; the key is the first block of `key_pem` whose type is
// "PRIVATE KEY" or ends in " PRIVATE KEY" (PKCS #8, PKCS #1 or SEC 1); the
// key must match the leaf. Errors are of kind kTls and never quote key bytes.
Result<ClientCertificate> LoadClientCertificate(std::string_view cert_pem,
                                                std::string_view key_pem);

struct Options {
  // Borrowed: the client takes its own reference. Must not be null.
  X509_STORE* trust = nullptr;
  ClientCertificate certificate;
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  // Largest answer body accepted, after gzip decoding; 0 means no limit.
  size_t maxBodyBytes = 0;
};

struct Response {
  long status = 0;
  std::string body;  // whole and decoded
};

// Error codes (kind ErrorKind::kHttp) that tell a caller what went wrong.
enum FailureCode : int {
  kNoAnswer = 1,        // no status and headers came: connect, TLS, time-out, redirects
  kBodyUnreadable = 2,  // headers came, the body could not be read whole
};

inline bool IsNoAnswer(const Error& e) { return e.Is(ErrorKind::kHttp) && e.code() == kNoAnswer; }
inline bool IsBodyUnreadable(const Error& e) {
  return e.Is(ErrorKind::kHttp) && e.code() == kBodyUnreadable;
}

class Client {
 public:
  static Result<std::shared_ptr<Client>> Create(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one POST with the body of known length and a Content-Type header,
  // and reads the whole answer. An error is either kNoAnswer or
  // kBodyUnreadable; its text is "Post \"<url>\": <reason>".
  Result<Response> Post(const std::string& url, std::string_view content_type,
                        std::string_view body);

  // Whether a client certificate is installed (for tests and diagnostics).
  bool offersCertificate() const { return !options_.certificate.empty(); }

 private:
  explicit Client(Options options);

  struct HandleDeleter {
    void operator()(void* h) const;
  };
  using Handle = std::unique_ptr<void, HandleDeleter>;  // a CURL*

  friend struct TlsInstaller;  // libcurl's SSL_CTX callback

  Result<Handle> Acquire();
  void Release(Handle h);

  Options options_;
  tls::X509_STORE_ptr trust_;  // our own reference to options_.trust
  std::mutex mu_;
  std::vector<Handle> idle_;
};

}  // namespace platform::https
