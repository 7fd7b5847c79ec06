// A bound LDAP connection to the directory server on this machine: LDAPS
// first (env.ports.ldaps), else plain LDAP (env.ports.ldap) upgraded with
// StartTLS, then a simple bind. TLS trusts only the trusted CA folder and
// expects the common name of the server certificate file, not the host.
//
// Invariant: a connection that is not handed back has been closed; only a
// bound connection leaves GetLDAPConn. The password is sent only after the
// peer was verified.
#pragma once

#include <memory>
#include <string>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/ldap/client.h"

namespace tarq {

using LdapConnPtr = std::unique_ptr<platform::ldap::Conn>;

// Trust pool from env.paths.trustedCaDir and expected name from
// env.paths.serverCert, built anew on each call.
platform::Result<platform::ldap::TlsConfig> BuildDirectoryTls(const platform::Paths& paths);

// "host" when it holds a ":", else "host:port".
std::string AddressFor(const std::string& host, uint16_t port);

// LDAPS to `host` (port env.ports.ldaps unless host has one). Logs nothing.
platform::Result<LdapConnPtr> GetSecureLdapConnection(const platform::Env& env,
                                                      const std::string& host);

// A bound connection, logging each failure step; the caller owns it.
platform::Result<LdapConnPtr> GetLDAPConn(const platform::Env& env, const std::string& host,
                                          const std::string& user, const std::string& password);

}  // namespace tarq
