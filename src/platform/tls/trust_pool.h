// Trust pools from the trusted CA folder, and the expected TLS name from
// the server certificate file.
//
// A trust pool holds exactly the certificates found in the folder, never
// the system's store: every entry of the folder (sub-folders included, so
// that one fails the build), in byte order of name, is read whole; every
// PEM block of type "CERTIFICATE" without PEM headers that parses as X.509
// is added; other blocks, text around blocks and certificates that don't
// parse are passed over silently.
//
// BuildTrustPool is silent; callers that log per file (the HTTPS client)
// use the per-step functions instead.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "platform/error.h"

namespace platform::tls {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509_ptr = std::unique_ptr<X509, X509Free>;
using X509_STORE_ptr = std::unique_ptr<X509_STORE, X509StoreFree>;

// Full paths of the folder's entries (dir + name; `dir` ends with "/"),
// sorted by byte order of name.
Result<std::vector<std::string>> ListTrustedCaEntries(const std::string& dir);

// Adds every certificate of `pem` that qualifies (see above) to `store`.
void AddPemCertificates(X509_STORE* store, std::string_view pem);

// The whole pool; the first listing or reading error fails it.
Result<X509_STORE_ptr> BuildTrustPool(const std::string& dir);

// The first PEM block, whatever its type, parsed as an X.509 certificate.
// Fails (kind kTls) when `pem` holds no PEM block or the block isn't one.
Result<X509_ptr> ParseFirstPemBlockCertificate(std::string_view pem);

// The Subject common name ("" when there is none; the last one when there
// are several).
std::string SubjectCommonName(X509* cert);

// The text of the OpenSSL errors queued on this thread, oldest first, and
// the queue cleared; `fallback` when it is empty.
std::string DrainOpenSslErrors(std::string_view fallback);

}  // namespace platform::tls
