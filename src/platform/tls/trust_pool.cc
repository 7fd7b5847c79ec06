/*
 * Builds OpenSSL trust stores from PEM files and reads names from certificates. NextPemBlock scans
 * text for BEGIN/END pairs, checks that both lines name the same type, and decodes the base64 body
 * with DecodeBase64. ParseDer accepts a block only when it is exactly one DER certificate.
 * AddPemCertificates feeds qualifying blocks to a store. BuildTrustPool lists the folder and
 * applies AddPemCertificates to each file in order. ParseFirstPemBlockCertificate and
 * SubjectCommonName supply the expected server name, and DrainOpenSslErrors turns OpenSSL's
 * per-thread error queue into text.
 */
#include "platform/tls/trust_pool.h"

#include <optional>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "platform/fs.h"

namespace platform::tls {
namespace {

struct PemBlock {
  std::string type;
  bool hasHeaders = false;
  std::string bytes;
};

// Line up to '\n' with trailing blanks, tabs and carriage returns cut; the
// rest after the '\n' (empty when there is none).
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  size_t lf = data.find('\n');
  std::string_view line = data.substr(0, lf);
  // With no '\n' the whole input is the line and rest is empty, which ends callers' scans.
  std::string_view rest = lf == std::string_view::npos ? std::string_view() : data.substr(lf + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return {line, rest};
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded base64; line breaks, blanks and tabs are skipped.
std::optional<std::string> DecodeBase64(std::string_view in) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean.push_back(c);
  }
  // Whitespace is dropped first, so only the count of real characters must be a multiple of 4.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      // '=' is padding only in the last group and only in its third or fourth place, so at most
      // two bytes are cut.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = Base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Each group of four 6-bit values gives 24 bits; e.g. 8 characters ending in "==" give 3 + 1 =
    // 4 bytes.
    uint32_t q = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(q >> 16));
    if (pad < 2) out.push_back(static_cast<char>((q >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(q & 0xff));
  }
  return out;
}

// Finds the next well-formed PEM block in `data` and advances `data` past
// it. Malformed candidates are skipped, as is text around blocks.
std::optional<PemBlock> NextPemBlock(std::string_view& data) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "\n-----END ";
  constexpr std::string_view kDashes = "-----";
  std::string_view rest = data;
  for (;;) {
    if (rest.starts_with(kBegin)) {
      rest.remove_prefix(kBegin.size());
    } else if (size_t at = rest.find("\n-----BEGIN "); at != std::string_view::npos) {
      rest.remove_prefix(at + 1 + kBegin.size());
    } else {
      data = {};
      return std::nullopt;
    }
    auto [type_line, after_type] = GetLine(rest);
    rest = after_type;
    // A BEGIN line without closing dashes is skipped, and the search resumes from the next line.
    if (!type_line.ends_with(kDashes)) continue;
    type_line.remove_suffix(kDashes.size());

    PemBlock block;
    block.type = std::string(type_line);
    // Header lines ("Key: value") come first.
    bool truncated = false;
    for (;;) {
      // Running out of text while reading headers ends the whole scan, not just this candidate.
      if (rest.empty()) {
        truncated = true;
        break;
      }
      auto [line, next] = GetLine(rest);
      // Any line containing ':' counts as a header, so the first line without one starts the body.
      if (line.find(':') == std::string_view::npos) break;
      block.hasHeaders = true;
      rest = next;
    }
    if (truncated) {
      data = {};
      return std::nullopt;
    }
    size_t end_index, trailer_index;
    // An END line directly after the BEGIN line means an empty body; kEnd without its leading
    // newline is matched here because the BEGIN line's newline was already consumed.
    if (!block.hasHeaders && rest.starts_with(kEnd.substr(1))) {
      end_index = 0;
      trailer_index = kEnd.size() - 1;
    } else {
      end_index = rest.find(kEnd);
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + kEnd.size();
    }
    std::string_view trailer = rest.substr(trailer_index);
    size_t trailer_len = type_line.size() + kDashes.size();
    // The END line must name the same type as the BEGIN line and end with dashes, with only
    // trailing blanks after.
    if (trailer.size() < trailer_len) continue;
    std::string_view rest_of_end_line = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (!trailer.starts_with(type_line) || !trailer.ends_with(kDashes)) continue;
    if (!GetLine(rest_of_end_line).first.empty()) continue;
    // A body that isn't valid base64 skips the candidate, and scanning goes on after it.
    auto bytes = DecodeBase64(rest.substr(0, end_index));
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    // end_index + kEnd.size() - 1 lands on the END line, and GetLine drops the rest of that line,
    // so data starts at the next line.
    data = GetLine(rest.substr(end_index + kEnd.size() - 1)).second;
    return block;
  }
}

// The certificate when `der` is exactly one DER X.509 certificate.
X509_ptr ParseDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Bytes left after one certificate make the parse count as failed.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  return cert;
}

}  // namespace

std::string DrainOpenSslErrors(std::string_view fallback) {
  std::string text;
  // ERR_get_error pops the oldest entry first, so messages come out in queue order and the queue
  // ends empty.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

Result<std::vector<std::string>> ListTrustedCaEntries(const std::string& dir) {
  auto names = ListFolderSorted(dir);
  if (!names) return Fail(names.error());
  std::vector<std::string> paths;
  paths.reserve(names->size());
  // Names are appended directly, so dir must already end with "/".
  for (const auto& name : *names) paths.push_back(dir + name);
  return paths;
}

void AddPemCertificates(X509_STORE* store, std::string_view pem) {
  while (auto block = NextPemBlock(pem)) {
    if (block->type != "CERTIFICATE" || block->hasHeaders) continue;
    // The store takes its own reference, so cert can free its copy here.
    if (X509_ptr cert = ParseDer(block->bytes)) X509_STORE_add_cert(store, cert.get());
  }
  ERR_clear_error();  // certificates that don't parse are passed over silently
}

Result<X509_STORE_ptr> BuildTrustPool(const std::string& dir) {
  auto entries = ListTrustedCaEntries(dir);
  if (!entries) return Fail(entries.error());
  X509_STORE_ptr store(X509_STORE_new());
  if (!store) return Fail(Error(ErrorKind::kTls, 0, DrainOpenSslErrors("out of memory")));
  for (const auto& path : *entries) {
    auto content = ReadWholeFile(path);
    // The first file that can't be read fails the build, and the partly filled store is freed.
    if (!content) return Fail(content.error());
    AddPemCertificates(store.get(), *content);
  }
  return store;
}

Result<X509_ptr> ParseFirstPemBlockCertificate(std::string_view pem) {
  auto block = NextPemBlock(pem);
  if (!block) return Fail(Error(ErrorKind::kTls, 0, "failed to find any PEM data in certificate input"));
  // Old queued errors are cleared first, so the message below describes only this parse; when
  // d2i_X509 succeeded but bytes were left over, the queue stays empty and the fallback "trailing
  // data" is used.
  ERR_clear_error();
  X509_ptr cert = ParseDer(block->bytes);
  if (!cert) {
    return Fail(Error(ErrorKind::kTls, 0,
                      "x509: malformed certificate: " + DrainOpenSslErrors("trailing data")));
  }
  return cert;
}

std::string SubjectCommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  if (!subject) return "";
  int last = -1;
  // Starting at -1, each call finds the next common-name entry after i, so last ends at the final
  // one.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) last = i;
  if (last < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the buffer, which is freed with OPENSSL_free once copied.
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return cn;
}

}  // namespace platform::tls
