// Finds the telemetry server's address in the directory: from this
// server's object up through its containers, nearest first, to the first
// one holding "telemetry-server-info"; that value names the telemetry
// server object, whose "networkAddress" gives the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/ldap/client.h"

namespace tarq {

inline constexpr std::string_view kTelemetryAttribute = "telemetry-server-info";
inline constexpr std::string_view kNetworkAddressAttribute = "networkAddress";

// Elements of a dotted FDN (".CN=a.OU=b.T=tree."), the tree dropped when
// there are two or more; "\." does not separate, "\\." does.
std::vector<std::string> SplitFDN(std::string_view fdn);

// The host of one networkAddress value of the "13#ldap:" form (NULs removed
// first): the text between its first and second ":", after the last "/"
// ("13#ldap://192.0.2.7:389" -> "192.0.2.7"); nullopt for any other form.
std::optional<std::string> HostOfNetworkAddress(std::string_view value);

// "CN=a,OU=b"; "FDN is empty" for an empty text.
platform::Result<std::string> GetFdnLdapFormat(std::string_view fdn);

// The first value of the first attribute of the container `base`, or
// AttributeNotFound(base, attribute) when it is no container, lacks the
// attribute, or the attribute came back without a value.
platform::Result<std::string> SearchTelemetry(platform::ldap::Conn& conn, const std::string& base,
                                              std::string_view attribute);

// The host of the first "13#ldap:" network address of the WMZServer object
// `dn` (NULs removed first); "" when no value has that form.
platform::Result<std::string> SearchNwAddress(platform::ldap::Conn& conn, const std::string& dn,
                                              std::string_view attribute);

// The telemetry server's address ("<host>" + env.ports.telemetrySuffix).
// AttributeNotFound is returned unchanged when no container holds the
// attribute, so the caller can tell it apart.
platform::Result<std::string> DiscoverTelemetry(const platform::Env& env);

}  // namespace tarq
