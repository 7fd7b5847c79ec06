// The text rules of discovery: SplitFDN, GetFdnLdapFormat and the
// networkAddress parser. Input: one selector byte, then the text.
//  - SplitFDN: the elements, joined with ".", are the text right after its
//    first character; no element holds an unescaped "."; the tree goes
//    only when there were two or more.
//  - GetFdnLdapFormat: "FDN is empty" exactly for an empty text, else the
//    elements joined with ",".
//  - HostOfNetworkAddress: a value only for the "13#ldap:" form (NULs
//    ignored); the host is a piece of the value holding no ":" or "/".
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tarq/discover.h"

namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

void CheckSplit(std::string_view fdn) {
  const auto elements = tarq::SplitFDN(fdn);
  const std::string joined = Join(elements, ".");
  if (!elements.empty()) {
    FUZZ_CHECK(fdn.size() > joined.size() && fdn.substr(1, joined.size()) == joined,
               "the elements are not the text after its first character");
    FUZZ_CHECK(fdn.size() > 1 + joined.size() && fdn[1 + joined.size()] == '.', "an element does not end at a dot");
  }
  // An escape is judged on the whole text: the backslash may be the first
  // character, which no element holds.
  size_t at = 1;
  for (const auto& e : elements) {
    for (size_t i = at; i < at + e.size(); ++i) {
      if (fdn[i] != '.') continue;
      const bool escaped = fdn[i - 1] == '\\' && !(i >= 2 && fdn[i - 2] == '\\');
      FUZZ_CHECK(escaped, "an element holds an unescaped dot: " + e);
    }
    at += e.size() + 1;
  }
  auto ldap = tarq::GetFdnLdapFormat(fdn);
  FUZZ_CHECK(ldap.has_value() != fdn.empty(), "only an empty FDN may fail");
  if (ldap) FUZZ_CHECK(*ldap == Join(elements, ","));
}

void CheckAddress(std::string_view value) {
  std::string clean(value);
  clean.erase(std::remove(clean.begin(), clean.end(), '\0'), clean.end());
  auto host = tarq::HostOfNetworkAddress(value);
  FUZZ_CHECK(host.has_value() == clean.starts_with("13#ldap:"), "the form test is wrong");
  if (!host) return;
  FUZZ_CHECK(host->find_first_of(":/") == std::string::npos, "the host holds ':' or '/': " + *host);
  FUZZ_CHECK(clean.find(*host) != std::string::npos, "the host is not part of the value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    CheckSplit(text);
  } else {
    CheckAddress(text);
  }
  return 0;
}
