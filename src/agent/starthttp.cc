#include "agent/starthttp.h"

#include <optional>

#include <openssl/crypto.h>

#include "platform/fs.h"
#include "platform/https/client.h"
#include "platform/log/logger.h"
#include "platform/tls/trust_pool.h"

namespace agent {

// Where InitClient stops, and what it leaves behind:
//   trusted CA folder or server certificate failure: nothing set
//   server key file failure: yavServerDNS set, no client
//   key and certificate don't pair: both set, the client offers no
//     certificate, the pairing error is returned
platform::Status InitClient(Agent& agent) {
  const platform::Paths& paths = agent.env.paths;

  platform::tls::X509_STORE_ptr pool(X509_STORE_new());
  if (!pool) return platform::Fail(platform::Error(platform::ErrorKind::kTls, 0, "X509_STORE_new failed"));

  auto entries = platform::tls::ListTrustedCaEntries(paths.trustedCaDir);
  if (!entries) {
    platform::Logf("Error while reading directory {} {} ", paths.trustedCaDir, entries.error().text());
    return platform::Fail(entries.error());
  }
  for (const std::string& path : *entries) {
    auto pem = platform::ReadWholeFile(path);
    if (!pem) {
      platform::Logf("Error while reading file {} with error {}", path, pem.error().text());
      return platform::Fail(pem.error());
    }
    platform::Logf("Adding file {} to caCertPool in agent client ", path);
    platform::tls::AddPemCertificates(pool.get(), *pem);
  }

  auto cert_pem = platform::ReadWholeFile(paths.serverCert);
  if (!cert_pem) {
    platform::Logf("Error while reading servercert file, err : {}", cert_pem.error().text());
    return platform::Fail(cert_pem.error());
  }
  auto leaf = platform::tls::ParseFirstPemBlockCertificate(*cert_pem);
  if (!leaf) {
    platform::Logf("Error while parsing client cert {}\n", leaf.error().text());
    return platform::Fail(leaf.error());
  }
  agent.state.yavServerDNS = platform::tls::SubjectCommonName(leaf->get());
  platform::Logf("yavServerDNS {}\n", agent.state.yavServerDNS);

  auto key_pem = platform::ReadWholeFile(paths.serverKey);
  if (!key_pem) {
    platform::Logf("Error while reading serverkey file, err : {}", key_pem.error().text());
    return platform::Fail(key_pem.error());
  }

  platform::https::Options options;
  std::optional<platform::Error> pairing_error;
  if (auto pair = platform::https::LoadClientCertificate(*cert_pem, *key_pem); pair) {
    options.certificate = std::move(*pair);
  } else {
    pairing_error = pair.error();  // held: the client is still built, offering nothing
  }
  // The key's text is not needed any more; don't keep it in freed memory.
  OPENSSL_cleanse(key_pem->data(), key_pem->size());

  options.trust = pool.get();
  options.timeout = agent.env.waits.httpsRequest;
  options.maxBodyBytes = kMaxAnswerBodyBytes;
  auto client = platform::https::Client::Create(std::move(options));
  if (!client) {
    platform::Logf("Error while creating https client, err : {}", client.error().text());
    return platform::Fail(client.error());
  }
  agent.state.telemetryClient = std::move(*client);

  platform::Logf("yav server dns name from cert is {}\n", agent.state.yavServerDNS);
  if (pairing_error) return platform::Fail(std::move(*pairing_error));
  return {};
}

}  // namespace agent
