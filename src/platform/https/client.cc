#include "platform/https/client.h"

#include <array>
#include <cctype>
#include <charconv>
#include <climits>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

namespace platform::https {
namespace {

Result<void> GlobalInit() {
  // curl_global_init is not thread-safe on every build; run it exactly once.
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) {
    return Fail(Error(ErrorKind::kHttp, 0, fmt::format("curl_global_init: {}", curl_easy_strerror(rc))));
  }
  return {};
}

// What one request has seen so far. libcurl reports each response of a
// redirect chain through the header callback; only the last one, the one
// not followed, is the answer.
struct Exchange {
  size_t limit = 0;
  std::string body;
  bool overLimit = false;
  long status = 0;
  bool sawLocation = false;
  // Invariant: true once the status line and headers of a response that
  // will not be followed have arrived. A failure after that point is a
  // failure to read the body, not a failure to get an answer.
  bool answered = false;
};

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response: "HTTP/1.1 200 OK".
    ex->status = 0;
    ex->sawLocation = false;
    ex->answered = false;
    ex->body.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      long code = 0;
      auto digits = line.substr(sp + 1, 3);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
      if (ec == std::errc() && p == digits.data() + digits.size()) ex->status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    bool followed = IsFollowedRedirect(ex->status) && ex->sawLocation;
    if (ex->status >= 200 && !followed) ex->answered = true;
  } else if (StartsWithFold(line, "location:")) {
    ex->sawLocation = true;
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (ex->limit != 0 && ex->body.size() + n > ex->limit) {
    ex->overLimit = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  ex->body.append(data, n);
  return n;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The only place where TLS settings reach a connection: libcurl hands over
// each new connection's SSL_CTX after its own set-up and before the
// handshake.
struct TlsInstaller {
  static CURLcode Install(CURL*, void* ssl_ctx, void* self) {
    auto* client = static_cast<Client*>(self);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    // Replaces whatever store libcurl prepared: only the pool is trusted.
    SSL_CTX_set1_cert_store(ctx, client->trust_.get());
    // Every certificate of the pool is an anchor, self-signed or not.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
    const ClientCertificate& cert = client->options_.certificate;
    if (cert.empty()) return CURLE_OK;
    if (SSL_CTX_use_certificate(ctx, cert.chain.front().get()) != 1) return CURLE_SSL_CERTPROBLEM;
    for (size_t i = 1; i < cert.chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, cert.chain[i].get()) != 1) return CURLE_SSL_CERTPROBLEM;
    }
    if (SSL_CTX_use_PrivateKey(ctx, cert.key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
    return CURLE_OK;
  }
};

void Client::HandleDeleter::operator()(void* h) const { curl_easy_cleanup(static_cast<CURL*>(h)); }

Client::Client(Options options) : options_(std::move(options)) {
  X509_STORE_up_ref(options_.trust);
  trust_.reset(options_.trust);
}

Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::Create(Options options) {
  if (!options.trust) return Fail(Error::Generic("https client without a trust pool"));
  if (auto st = GlobalInit(); !st) return Fail(st.error());
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Result<Client::Handle> Client::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Handle h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  CURL* c = curl_easy_init();
  if (!c) return Fail(Error(ErrorKind::kHttp, kNoAnswer, "curl_easy_init failed"));
  Handle h(c);
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(c, opt, value) == CURLE_OK; };
  set(CURLOPT_NOSIGNAL, 1L);  // several threads; time-outs must not use signals
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROXY, "");  // an empty proxy also overrides *_proxy variables
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  set(CURLOPT_SSL_CTX_FUNCTION, &TlsInstaller::Install);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  set(CURLOPT_MAXAGE_CONN, LONG_MAX / 1000);  // idle connections are kept
  set(CURLOPT_USERAGENT, "telemetry-agent/1.0");
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  if (!ok) return Fail(Error(ErrorKind::kHttp, kNoAnswer, "configuring the https client failed"));
  return h;
}

void Client::Release(Handle h) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(h));
}

Result<Response> Client::Post(const std::string& url, std::string_view content_type,
                              std::string_view body) {
  auto handle = Acquire();
  if (!handle) return Fail(handle.error());
  CURL* c = static_cast<CURL*>(handle->get());

  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const std::string& h : {fmt::format("Content-Type: {}", content_type),
                               std::string("Expect:")}) {  // no 100-continue round trip
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return Fail(Error(ErrorKind::kHttp, kNoAnswer, "out of memory"));
    headers.release();
    headers.reset(next);
  }
  Exchange ex;
  ex.limit = options_.maxBodyBytes;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  // Nothing of this request may outlive it in the pooled handle.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_easy_setopt(c, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  Release(std::move(*handle));

  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
    if (ex.overLimit) reason = fmt::format("answer body larger than {} bytes", ex.limit);
    int code = ex.answered ? kBodyUnreadable : kNoAnswer;
    return Fail(Error(ErrorKind::kHttp, code, fmt::format("Post \"{}\": {}", url, reason)));
  }
  return Response{status, std::move(ex.body)};
}

}  // namespace platform::https
