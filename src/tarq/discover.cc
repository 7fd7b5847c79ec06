/*
 * Turns this server's dotted FDN into an LDAP DN and walks it from the full server path up to the
 * topmost container. Each base is asked for the telemetry attribute, and the first value found
 * names a server object whose network addresses are searched for an LDAP host. One bound
 * connection serves every search, and the password is wiped right after the bind. The result is
 * that host followed by env.ports.telemetrySuffix.
 */
#include "tarq/discover.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "platform/log/logger.h"
#include "tarq/connection.h"
#include "tarq/credentials.h"
#include "tarq/directory_config.h"

namespace tarq {
namespace {

constexpr std::string_view kContainerFilter =
    "(|(objectClass=Organization)(objectClass=OrganizationalUnit)(objectClass=Country)"
    "(objectClass=Locality)(objectClass=Domain))";
constexpr std::string_view kTelemetryServerFilter = "((objectClass=WMZServer))";
// Only network address values with this exact prefix yield a host; other forms are skipped.
constexpr std::string_view kLdapAddressPrefix = "13#ldap:";

// Keeps empty pieces and always returns at least one element: "a,,b" gives {"a","","b"} and ""
// gives {""}. DiscoverTelemetry relies on the result never being empty.
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A `first` at or past the end gives "".
std::string JoinFrom(const std::vector<std::string>& parts, size_t first, std::string_view sep) {
  std::string out;
  for (size_t i = first; i < parts.size(); ++i) {
    if (i > first) out += sep;
    out += parts[i];
  }
  return out;
}

// The host of a "13#ldap:" address: the text between the first and second
// ":", after its last "/" ("13#ldap://192.0.2.7:389" -> "192.0.2.7").
std::string HostOfLdapAddress(std::string_view value) {
  auto pieces = SplitAll(value, ':');
  std::string_view piece = pieces.size() > 1 ? std::string_view(pieces[1]) : std::string_view();
  if (size_t slash = piece.rfind('/'); slash != std::string_view::npos) piece.remove_prefix(slash + 1);
  return std::string(piece);
}

}  // namespace

std::optional<std::string> HostOfNetworkAddress(std::string_view value) {
  std::string clean(value);
  // NULs are removed before the prefix check, so a value padded with zero bytes still matches.
  clean.erase(std::remove(clean.begin(), clean.end(), '\0'), clean.end());
  if (!clean.starts_with(kLdapAddressPrefix)) return std::nullopt;
  return HostOfLdapAddress(clean);
}

std::vector<std::string> SplitFDN(std::string_view fdn) {
  std::vector<std::string> elements;
  // Starting at 1 skips the leading dot. For ".CN=a.OU=b.T=tree." the dots at 5, 10 and 17 give
  // "CN=a", "OU=b" and "T=tree", and the pop leaves {"CN=a","OU=b"}. Text after the final dot
  // becomes no element.
  size_t start = 1;
  for (size_t i = 1; i < fdn.size(); ++i) {
    if (fdn[i] != '.') continue;
    // One backslash before a dot keeps the dot inside the element. Two backslashes are read as an
    // escaped backslash, so the dot separates. The backslashes stay in the element text.
    bool escaped = fdn[i - 1] == '\\' && !(i >= 2 && fdn[i - 2] == '\\');
    if (escaped) continue;
    elements.emplace_back(fdn.substr(start, i - start));
    start = i + 1;
  }
  if (elements.size() >= 2) elements.pop_back();  // the tree
  return elements;
}

platform::Result<std::string> GetFdnLdapFormat(std::string_view fdn) {
  if (fdn.empty()) return platform::Fail(platform::Error::Generic("FDN is empty"));
  // A text with no dot after its first character yields no elements, so "" is returned as success.
  return JoinFrom(SplitFDN(fdn), 0, ",");
}

platform::Result<std::string> SearchTelemetry(platform::ldap::Conn& conn, const std::string& base,
                                              std::string_view attribute) {
  auto entries = conn.SearchBase({base, std::string(kContainerFilter), {std::string(attribute)}});
  if (!entries) return platform::Fail(entries.error());
  // The attribute's name is not compared: the server returns only what was
  // asked for. An attribute without any value counts as absent.
  if (!entries->empty() && !entries->front().attributes.empty() &&
      !entries->front().attributes.front().values.empty()) {
    // Only the first value of the first entry is used; any further values or entries are ignored.
    return entries->front().attributes.front().values.front();
  }
  return platform::Fail(platform::Error::AttributeNotFound(base, attribute));
}

platform::Result<std::string> SearchNwAddress(platform::ldap::Conn& conn, const std::string& dn,
                                              std::string_view attribute) {
  auto entries = conn.SearchBase({dn, std::string(kTelemetryServerFilter), {std::string(attribute)}});
  if (!entries) return platform::Fail(entries.error());
  // An entry without attributes is an error. Entries whose values all have other forms still
  // succeed with "", and DiscoverTelemetry then returns the bare suffix.
  if (entries->empty() || entries->front().attributes.empty()) {
    return platform::Fail(platform::Error::Generic(fmt::format("Updated entry {} not found\n", attribute)));
  }
  for (const auto& entry : *entries) {
    for (const auto& attr : entry.attributes) {
      for (const std::string& value : attr.values) {
        // Entries, attributes and values are scanned in order, and the first value with the LDAP
        // prefix wins.
        if (auto host = HostOfNetworkAddress(value)) return *host;
      }
    }
  }
  return std::string();
}

platform::Result<std::string> DiscoverTelemetry(const platform::Env& env) {
  auto cxt = GetServerCxt(env.paths);
  if (!cxt) return platform::Fail(cxt.error());
  auto creds = GetUserNamePwd(env);
  if (!creds) return platform::Fail(creds.error());

  // The host comes from the server name in the directory configuration, not from the env.
  auto conn = GetLDAPConn(env, cxt->serverName, creds->user, creds->password);
  if (!conn) {
    platform::Logf("Error getting ldap connection  {}", conn.error().text());
    return platform::Fail(conn.error());
  }
  // The password is needed only for the bind. On a failed bind the early return destroys the
  // record, whose destructor wipes it instead.
  creds->WipePassword();  // not kept after the bind

  auto dn = GetFdnLdapFormat(cxt->serverFdn);
  if (!dn) return platform::Fail(dn.error());

  // The server object first, the topmost container last. No escape is
  // honoured in this split.
  auto parts = SplitAll(*dn, ',');
  // Holds the error from the last base tried. When no base holds the attribute, that is the
  // topmost container's AttributeNotFound, returned unchanged.
  std::optional<platform::Error> last_error;
  for (size_t k = 0; k < parts.size(); ++k) {
    // For "CN=s,OU=b,O=acme" the bases are, in turn, "CN=s,OU=b,O=acme", "OU=b,O=acme" and
    // "O=acme".
    std::string base = JoinFrom(parts, k, ",");
    auto server_dn = SearchTelemetry(**conn, base, kTelemetryAttribute);
    if (!server_dn) {
      platform::Log(server_dn.error().text());
      last_error = server_dn.error();
      continue;
    }
    platform::Logf("Telemetry server {}", *server_dn);
    // Once a base holds the attribute the loop ends either way. A failed address search is
    // returned and not retried at a higher container.
    auto host = SearchNwAddress(**conn, *server_dn, kNetworkAddressAttribute);
    platform::Logf("Telemetry server {}", host ? *host : std::string());
    if (!host) {
      platform::Logf("Telemetry server error {}", host.error().text());
      return platform::Fail(host.error());
    }
    std::string address = *host + env.ports.telemetrySuffix;
    platform::Logf("Telemetry server {}", address);
    return address;
  }
  return platform::Fail(*last_error);  // parts is never empty
}

}  // namespace tarq
