/*
 * Opens an LDAP connection to a directory host and binds with given credentials. TLS settings come
 * from the trusted CA folder and the common name of the server certificate file. LDAPS on the
 * configured port is tried first; if that fails, a plain connection on the LDAP port is upgraded
 * with StartTls. A failed upgrade or bind closes the connection and returns the error.
 */
#include "tarq/connection.h"

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/log/logger.h"
#include "platform/tls/trust_pool.h"

namespace tarq {

platform::Result<platform::ldap::TlsConfig> BuildDirectoryTls(const platform::Paths& paths) {
  // A trust-pool or certificate error fails the whole config; no partial config is returned.
  auto roots = platform::tls::BuildTrustPool(paths.trustedCaDir);
  if (!roots) return platform::Fail(roots.error());
  auto pem = platform::ReadWholeFile(paths.serverCert);
  if (!pem) return platform::Fail(pem.error());
  auto cert = platform::tls::ParseFirstPemBlockCertificate(*pem);
  if (!cert) return platform::Fail(cert.error());
  platform::ldap::TlsConfig tls;
  tls.roots = std::move(*roots);
  // The connection must present this name, taken from the local server certificate's subject.
  tls.expectedName = platform::tls::SubjectCommonName(cert->get());
  return tls;
}

std::string AddressFor(const std::string& host, uint16_t port) {
  // A host containing any ':' is used as given, with no port added; "dc1" with 636 becomes
  // "dc1:636".
  if (host.find(':') != std::string::npos) return host;
  return fmt::format("{}:{}", host, port);
}

platform::Result<LdapConnPtr> GetSecureLdapConnection(const platform::Env& env,
                                                      const std::string& host) {
  auto tls = BuildDirectoryTls(env.paths);
  if (!tls) return platform::Fail(tls.error());
  return platform::ldap::Conn::DialTls(AddressFor(host, env.ports.ldaps), *tls,
                                       env.waits.ldapConnect);
}

platform::Result<LdapConnPtr> GetLDAPConn(const platform::Env& env, const std::string& host,
                                          const std::string& user, const std::string& password) {
  // Empty user or password is refused before any network traffic.
  if (user.empty() || password.empty()) {
    return platform::Fail(platform::Error::Generic("Incomplete ldap creds provided"));
  }
  LdapConnPtr conn;  // closes on every way out unless handed back
  if (auto secure = GetSecureLdapConnection(env, host)) {
    conn = std::move(*secure);
  } else {
    // The port in this line is fixed text, whatever port was used.
    platform::Logf("Failed to stablish connection over port: 636, err: {}", secure.error().text());
    auto plain = platform::ldap::Conn::Dial(AddressFor(host, env.ports.ldap), env.waits.ldapConnect);
    if (!plain) {
      platform::Logf("Failed to connect, err: {}", plain.error().text());
      return platform::Fail(plain.error());
    }
    conn = std::move(*plain);
    // The TLS config is built again here; an error from that build is turned into a failed Status,
    // so it takes the same close-and-return path as a failed StartTls.
    auto tls = BuildDirectoryTls(env.paths);
    platform::Status upgraded = tls ? conn->StartTls(*tls) : platform::Status(platform::Fail(tls.error()));
    if (!upgraded) {
      platform::Logf("Failed to connect, err: {}", upgraded.error().text());
      conn->Close();
      return platform::Fail(upgraded.error());
    }
  }
  // Both the LDAPS path and the StartTls path reach the bind, so credentials are only ever sent
  // over TLS.
  if (auto bound = conn->Bind(user, password); !bound) {
    platform::Logf("Bind failed for user: {}, err: {}", user, bound.error().text());
    conn->Close();
    return platform::Fail(bound.error());
  }
  platform::Log("ldap admin bind succeeded");
  return conn;
}

}  // namespace tarq
