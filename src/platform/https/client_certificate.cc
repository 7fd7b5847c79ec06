// Forming the client certificate (chain and key) from PEM texts.
#include <functional>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "platform/https/client.h"

namespace platform::https {
namespace {

// Every error built here is of kind kTls with code 0, and its text names PEM block types and chain
// positions only.
Error TlsError(std::string text) { return Error(ErrorKind::kTls, 0, std::move(text)); }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Calls `visit(type, der)` for each PEM block of `pem` in order until it
// returns false. Text around blocks and malformed blocks are passed over.
// The DER buffer is wiped after each call, since it may hold a key.
void ForEachPemBlock(std::string_view pem,
                     const std::function<bool(std::string_view, std::string_view)>& visit) {
  // Empty input reports no blocks, which callers turn into "failed to find any PEM data".
  if (pem.empty()) return;
  // If the memory BIO cannot be created, the input is treated as empty.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_FLAG_SECURE puts the decoded bytes in OpenSSL's secure heap, which is why they are
    // released below with OPENSSL_secure_clear_free.
    if (PEM_read_bio_ex(bio.get(), &name, &header, &data, &len, PEM_FLAG_SECURE) != 1) {
      // The last error is read before the queue is cleared, so later OpenSSL calls start with an
      // empty queue and the reason still decides whether to stop.
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      // No further "-----BEGIN" line: done. Anything else was one
      // malformed block, which is skipped like text around blocks.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) return;
      // Without this, a failure of another kind at the end of the buffer would loop forever.
      if (BIO_eof(bio.get())) return;
      continue;
    }
    // The views are valid only during the call, so a visitor must copy whatever it keeps.
    bool more = visit(name, std::string_view(reinterpret_cast<char*>(data), static_cast<size_t>(len)));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_secure_clear_free(data, static_cast<size_t>(len));
    if (!more) return;
  }
}

// For example {"EC PARAMETERS", "X"} gives "[EC PARAMETERS X]", and an empty list gives "[]".
std::string JoinTypes(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) out.push_back(' ');
    out += types[i];
  }
  out.push_back(']');
  return out;
}

// The suffix test also accepts labels such as "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE KEY". The
// latter later fails d2i_AutoPrivateKey and ends as "failed to parse private key".
bool IsKeyType(std::string_view type) { return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY"); }

}  // namespace

Result<ClientCertificate> LoadClientCertificate(std::string_view cert_pem, std::string_view key_pem) {
  std::vector<std::string> ders;
  std::vector<std::string> skipped;
  // The first pass only copies the DER of each certificate block, in order, and records every
  // other type for the error text. Parsing waits until a key block has been found.
  ForEachPemBlock(cert_pem, [&](std::string_view type, std::string_view der) {
    if (type == "CERTIFICATE") {
      ders.emplace_back(der);
    } else {
      skipped.emplace_back(type);
    }
    return true;
  });
  if (ders.empty()) {
    if (skipped.empty()) return Fail(TlsError("failed to find any PEM data in certificate input"));
    // A lone key block in the certificate input suggests the two inputs were swapped.
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
      return Fail(TlsError(
          "failed to find certificate PEM data in certificate input, but did find a private key; "
          "PEM inputs may have been switched"));
    }
    return Fail(TlsError(fmt::format(
        "failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks "
        "of the following types: {}",
        JoinTypes(skipped))));
  }

  EVP_PKEY_ptr key;
  bool found_key = false;
  skipped.clear();
  // The visitor stops at the first key block. If that block does not parse, found_key is still
  // true and key stays null, so the error comes from the null-key check below.
  ForEachPemBlock(key_pem, [&](std::string_view type, std::string_view der) {
    if (!IsKeyType(type)) {
      skipped.emplace_back(type);
      return true;
    }
    found_key = true;
    // PKCS #8, PKCS #1 (RSA) and SEC 1 (EC) are told apart by their ASN.1.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    return false;
  });
  if (!found_key) {
    if (skipped.empty()) return Fail(TlsError("failed to find any PEM data in key input"));
    // Mirrors the swap check: a lone certificate block in the key input.
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return Fail(TlsError("found a certificate rather than a key in the PEM for the private key"));
    }
    return Fail(TlsError(fmt::format(
        "failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping "
        "PEM blocks of the following types: {}",
        JoinTypes(skipped))));
  }

  ClientCertificate out;
  for (size_t i = 0; i < ders.size(); ++i) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(ders[i].data());
    tls::X509_ptr cert(d2i_X509(nullptr, &p, static_cast<long>(ders[i].size())));
    if (!cert) {
      // Chain positions count from 1, so a bad leaf is reported as certificate 1.
      return Fail(TlsError(fmt::format("failed to parse certificate {} of the chain: {}", i + 1,
                                       tls::DrainOpenSslErrors("malformed certificate"))));
    }
    out.chain.push_back(std::move(cert));
  }
  // This check runs only after every certificate has parsed, so a malformed certificate is
  // reported before an unparsable key.
  if (!key) return Fail(TlsError("failed to parse private key"));
  // front() exists because ders was non-empty. The check compares the leaf's public key with the
  // private key.
  if (X509_check_private_key(out.chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail(TlsError("private key does not match public key"));
  }
  out.key = std::move(key);
  return out;
}

}  // namespace platform::https
