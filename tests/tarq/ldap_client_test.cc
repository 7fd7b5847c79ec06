// Our LDAP client against scripted peers: what reaches the wire before the
// peer is verified, and hostile answers.
#include "platform/ldap/client.h"

#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "platform/ldap/ber.h"
#include "platform/process/no_sigpipe.h"
#include "tarq/connection.h"
#include "tarq/discover.h"
#include "test_support.h"

namespace {

namespace ber = platform::ldap::ber;
using tarq_test::LogCapture;
using tarq_test::Pki;
using tarq_test::TempDir;

// Builds an LDAPResult body under the given operation tag: an enumerated result code, then an
// empty matched DN and an empty diagnostic message. For example, Result(0x61, 0) is a successful
// bind response.
std::string Result(uint8_t op, int code) {
  return ber::Tlv(op, ber::Integer(ber::kEnumerated, code) + ber::OctetString("") + ber::OctetString(""));
}
// Wraps an operation in an LDAPMessage SEQUENCE that starts with the integer message ID.
std::string Message(int id, const std::string& op) {
  return ber::Tlv(ber::kSequence, ber::Integer(ber::kInteger, id) + op);
}

// One scripted LDAP peer on 127.0.0.1 serving a single connection: TLS at
// connect, or plain with StartTLS answered, with the given certificate.
// Records the plain bytes it received and what it decrypted.
class FakePeer {
 public:
  // kTlsAtConnect starts the TLS handshake at once. kStartTls first answers one plain message with
  // a StartTLS success and then starts the handshake.
  enum class Mode { kTlsAtConnect, kStartTls };
  using Script = std::function<void(FakePeer&)>;

  // The constructor binds to loopback port 0 so the kernel picks a free port, then reads that port
  // back. It starts the serving thread before returning, so the port is accepting by the time the
  // test dials.
  FakePeer(Mode mode, std::string cert, std::string key, Script script = {})
      : mode_(mode), cert_(std::move(cert)), key_(std::move(key)), script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Joining in the destructor keeps the serving thread from outliving the members it uses.
  ~FakePeer() { Join(); }

  // Tests call Join before reading the records, because the serving thread fills plain_, tls_ and
  // handshake_done_ without any locking.
  void Join() {
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }
  uint16_t port() const { return port_; }
  bool handshakeDone() const { return handshake_done_; }
  // These records are only meaningful after Join.
  const std::string& plainReceived() const { return plain_; }
  const std::string& tlsReceived() const { return tls_; }

  // For scripts: one whole LDAP message ("" when the client closed), and
  // raw bytes to send.
  std::string ReadMessage() {
    std::string m;
    char h[6];
    // The first two bytes hold the tag and the first length byte.
    if (!Read(h, 2)) return "";
    size_t len = 0;
    int used = ber::ParseHeader(std::string_view(h, 2), &len);
    // A result of 0 means ParseHeader needs the long-form length bytes, whose count is the low
    // seven bits of the second byte. For example, 0x82 means two more bytes follow.
    if (used == 0) {
      size_t extra = static_cast<uint8_t>(h[1]) & 0x7f;
      if (!Read(h + 2, extra)) return "";
      used = ber::ParseHeader(std::string_view(h, 2 + extra), &len);
    }
    // Negative results and bodies over 1 << 20 bytes are treated like a closed client and give "".
    if (used <= 0 || len > 1 << 20) return "";
    m.assign(h, static_cast<size_t>(used));
    std::string body(len, '\0');
    if (!Read(body.data(), len)) return "";
    return m + body;
  }
  void Send(std::string_view bytes) {
    // Once the handshake has set ssl_, replies go through TLS; before that they go straight to the
    // socket. MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE.
    if (ssl_) {
      SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
  }
  // Takes the bind request without checking it and answers message ID 1 with a successful bind
  // response (tag 0x61).
  void AnswerBind() {
    ReadMessage();
    Send(Message(1, Result(0x61, 0)));
  }

 private:
  // Reads exactly n bytes or returns false on close or error. Every chunk is recorded in plain_
  // before TLS and in tls_ after it, and these records are what the wire tests inspect.
  bool Read(char* out, size_t n) {
    while (n > 0) {
      ssize_t r = ssl_ ? SSL_read(ssl_, out, static_cast<int>(n)) : ::recv(fd_, out, n, 0);
      if (r <= 0) return false;
      (ssl_ ? tls_ : plain_).append(out, static_cast<size_t>(r));
      out += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  void Serve() {
    // This guard covers the whole serving thread, so SSL_write to a client that has gone cannot
    // end the test process.
    platform::ScopedNoSigpipe no_sigpipe;  // the client may close at any point
    struct pollfd p = {listen_fd_, POLLIN, 0};
    // If no client arrives within 10 s the thread ends, so Join cannot hang.
    if (::poll(&p, 1, 10000) != 1) return;
    fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) return;
    // In StartTLS mode the first message is taken as the StartTLS request without checking it, and
    // is answered with an extended response (tag 0x78) carrying success. If the client closes
    // first, no reply is sent and the handshake then fails.
    if (mode_ == Mode::kStartTls) {
      if (!ReadMessage().empty()) {
        Send(Message(1, ber::Tlv(0x78, ber::Integer(ber::kEnumerated, 0) + ber::OctetString("") +
                                           ber::OctetString(""))));
      }
    }
    // The context loads the certificate chain and key given to the constructor for each
    // connection.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert_.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd_);
    // handshake_done_ and ssl_ are set only after a completed accept. A client that rejects the
    // certificate aborts the handshake, so handshakeDone stays false and tls_ stays empty.
    if (SSL_accept(ssl) == 1) {
      handshake_done_ = true;
      ssl_ = ssl;
      if (script_) {
        script_(*this);
      } else {
        // Without a script, the peer drains decrypted bytes one at a time into tls_ until the
        // client closes.
        char buf[4096];
        while (Read(buf, 1)) {
        }
      }
    }
    // The socket is closed right after the script or drain returns, which the hostile-answer cases
    // rely on as the peer closing.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ssl_ = nullptr;
    ::close(fd_);
  }

  Mode mode_;
  std::string cert_, key_;
  Script script_;
  int listen_fd_ = -1;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  uint16_t port_ = 0;
  std::thread thread_;
  bool handshake_done_ = false;
  std::string plain_, tls_;
};

// The bind carries the password: a peer that fails verification must
// never see it, neither on the LDAPS port nor after StartTLS.
TEST(LdapClientWire, BindIsNeverSentBeforeThePeerIsVerified) {
  TempDir dir;
  // The test starts from the production Env and overrides only the trust paths, the connect wait
  // and the ports.
  platform::Env env = platform::Env::Production();
  env.paths.trustedCaDir = Pki().caDir;
  // The client expects srv1.test from the test CA. Both peers present a certificate from the other
  // CA, so each one fails verification.
  env.paths.serverCert = Pki().serverPem;  // expects srv1.test from the test CA
  env.waits.ldapConnect = std::chrono::seconds(5);
  FakePeer ldaps(FakePeer::Mode::kTlsAtConnect, Pki().otherCaServerPem, Pki().otherCaServerKey);
  FakePeer ldap(FakePeer::Mode::kStartTls, Pki().otherCaServerPem, Pki().otherCaServerKey);
  env.ports.ldaps = ldaps.port();
  env.ports.ldap = ldap.port();
  LogCapture log;

  // A distinctive password lets the checks below search the raw bytes for it.
  auto conn = tarq::GetLDAPConn(env, "127.0.0.1", "cn=proxy,o=acme", "s3cret-password");
  // Both peers are joined before their records are read.
  ldaps.Join();
  ldap.Join();
  ASSERT_FALSE(conn.has_value());
  EXPECT_NE(conn.error().text().find("failed to verify certificate"), std::string::npos) << conn.error().text();

  // Neither handshake completes, so neither peer ever decrypts anything.
  EXPECT_FALSE(ldaps.handshakeDone());
  EXPECT_FALSE(ldap.handshakeDone());
  EXPECT_EQ(ldaps.tlsReceived(), "");
  EXPECT_EQ(ldap.tlsReceived(), "");
  // In clear, the LDAP port saw exactly the StartTLS request and then the
  // handshake's first flight; no bind request, no password.
  std::string start_tls = Message(1, ber::Tlv(0x77, ber::OctetString("1.3.6.1.4.1.1466.20037", 0x80)));
  // The expected prefix is an extended request (tag 0x77) whose requestName, with context tag
  // 0x80, carries the StartTLS OID.
  EXPECT_TRUE(ldap.plainReceived().starts_with(start_tls));
  for (const auto* peer : {&ldaps, &ldap}) {
    // Neither the password nor the bind DN may appear anywhere in the clear bytes either peer
    // received.
    EXPECT_EQ(peer->plainReceived().find("s3cret-password"), std::string::npos);
    EXPECT_EQ(peer->plainReceived().find("cn=proxy,o=acme"), std::string::npos);
  }
}

TEST(LdapClientWire, BindRefusedOnAnUnsecuredConnection) {
  FakePeer peer(FakePeer::Mode::kStartTls, Pki().serverPem, Pki().serverKey);
  // Dial makes a plain connection with no TLS at all. The peer waits to read a StartTLS request
  // from it.
  auto conn = platform::ldap::Conn::Dial("127.0.0.1:" + std::to_string(peer.port()), std::chrono::seconds(5));
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  // Bind must refuse on the client side, because the connection was never secured.
  auto bound = (*conn)->Bind("cn=proxy,o=acme", "s3cret-password");
  ASSERT_FALSE(bound.has_value());
  (*conn)->Close();
  // Close lets the peer's read see end of stream, so its thread finishes before Join.
  peer.Join();
  EXPECT_EQ(peer.plainReceived().find("s3cret-password"), std::string::npos);
}

struct HostileCase {
  const char* name;
  // Each answer is sent after the bind has been answered and the search request has been read.
  std::string answer;  // sent in reply to the search, then the peer closes
  int code;
  const char* detail;
};

// Builds a search result entry (tag 0x64) for "o=acme" with the given attribute list, under
// message ID 2, the ID of the search that follows the bind.
std::string Entry(const std::string& attrs) {
  return Message(2, ber::Tlv(0x64, ber::OctetString("o=acme") + ber::Tlv(ber::kSequence, attrs)));
}

std::vector<HostileCase> HostileCases() {
  // A valid attribute holding the single value "cn=x".
  std::string attr = ber::Tlv(ber::kSequence, ber::OctetString("telemetry-server-info") +
                                                  ber::Tlv(ber::kSet, ber::OctetString("cn=x")));
  // Malformed answers are expected as code 205 and a connection closed early as 200. An
  // unsolicited notice (message ID 0) carrying result 52 is reported with that result's own code.
  // Both truncated cases start like a valid entry: one stops after the whole entry without a
  // search-done message, the other stops after 10 bytes.
  return {
      {"Garbage", "HTTP/1.0 400 Bad Request\r\n\r\n", 205, "answer is not an LDAP message"},
      {"HugeLength", std::string("\x30\x84\x7f\xff\xff\xff", 6), 205, "exceeds the limit"},
      {"IndefiniteLength", std::string("\x30\x80\x02\x01\x02", 5), 205, "malformed message header"},
      {"TooManyLengthBytes", std::string("\x30\x88\x00\x00\x00\x00\x00\x00\x00\x05", 10), 205,
       "malformed message header"},
      {"ClosedMidSearch", Entry(attr), 200, "connection closed by peer"},
      {"ClosedMidMessage", Entry(attr).substr(0, 10), 200, "connection closed by peer"},
      {"InnerLengthBeyondMessage", Message(2, std::string("\x64\x7f\x04\x01x", 5)), 205, "malformed LDAP message"},
      {"AttributeLengthLies",
       Message(2, ber::Tlv(0x64, ber::OctetString("o=acme") + std::string("\x30\x05\x30\x7f\x04", 5) + "ab")), 205,
       "malformed attribute"},
      {"UnknownMessageId", Message(9, Result(0x65, 0)), 205, "unknown message ID"},
      {"NoticeOfDisconnection", Message(0, Result(0x78, 52)), 52, "\"Unavailable\""},
  };
}

class LdapHostileAnswerTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(LdapHostileAnswerTest, GivesAnErrorAndClosesTheConnection) {
  const HostileCase& c = GetParam();
  // The script answers the bind, reads the search and sends the case's answer. Serve then closes
  // the socket as soon as the script returns.
  FakePeer peer(FakePeer::Mode::kTlsAtConnect, Pki().serverPem, Pki().serverKey, [&](FakePeer& p) {
    p.AnswerBind();
    p.ReadMessage();
    p.Send(c.answer);
  });
  auto roots = platform::tls::BuildTrustPool(Pki().caDir);
  ASSERT_TRUE(roots.has_value());
  // Trusts the test CA and expects the peer to be named srv1.test, which the peer's certificate
  // matches.
  platform::ldap::TlsConfig tls{std::move(*roots), "srv1.test"};
  auto conn = platform::ldap::Conn::DialTls("127.0.0.1:" + std::to_string(peer.port()), tls, std::chrono::seconds(5));
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  ASSERT_TRUE((*conn)->Bind("cn=proxy,o=acme", "pw").has_value());
  auto entries = (*conn)->SearchBase({"o=acme", "(objectClass=*)", {"telemetry-server-info"}});
  ASSERT_FALSE(entries.has_value());
  EXPECT_TRUE(entries.error().Is(platform::ErrorKind::kLdap));
  EXPECT_EQ(entries.error().code(), c.code) << entries.error().text();
  EXPECT_NE(entries.error().text().find(c.detail), std::string::npos) << entries.error().text();
  // Every one of these failures must also leave the connection closed.
  EXPECT_TRUE((*conn)->closed());
  peer.Join();
}

INSTANTIATE_TEST_SUITE_P(Answers, LdapHostileAnswerTest, ::testing::ValuesIn(HostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A container whose attribute comes back without any value counts as one
// without the attribute, so the walk goes on to the next container.
TEST(SearchTelemetry, AttributeWithoutValueIsAttributeNotFound) {
  // This peer succeeds only if the search request carries the container filter. It then answers
  // with an entry whose telemetry-server-info has an empty value set.
  FakePeer peer(FakePeer::Mode::kTlsAtConnect, Pki().serverPem, Pki().serverKey, [](FakePeer& p) {
    p.AnswerBind();
    std::string request = p.ReadMessage();
    // The container filter goes out as an or-filter of five equality matches.
    std::string filter = ber::Tlv(0xa1, [] {
      std::string items;
      for (const char* cls : {"Organization", "OrganizationalUnit", "Country", "Locality", "Domain"}) {
        items += ber::Tlv(0xa3, ber::OctetString("objectClass") + ber::OctetString(cls));
      }
      return items;
    }());
    // If the filter is missing, the script returns and the socket closes. The client then sees a
    // closed connection, which fails the kind check below.
    if (request.find(filter) == std::string::npos) return;  // the client then sees a closed connection
    p.Send(Entry(ber::Tlv(ber::kSequence, ber::OctetString("telemetry-server-info") + ber::Tlv(ber::kSet, ""))));
    // A successful search-done (tag 0x65) for message 2 ends the search, so the empty attribute is
    // the only result.
    p.Send(Message(2, Result(0x65, 0)));
    // Waits for the client's next message or close, so the peer does not close while the client is
    // still reading.
    p.ReadMessage();
  });
  auto roots = platform::tls::BuildTrustPool(Pki().caDir);
  ASSERT_TRUE(roots.has_value());
  platform::ldap::TlsConfig tls{std::move(*roots), "srv1.test"};
  auto conn = platform::ldap::Conn::DialTls("127.0.0.1:" + std::to_string(peer.port()), tls, std::chrono::seconds(5));
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  ASSERT_TRUE((*conn)->Bind("cn=proxy,o=acme", "pw").has_value());
  auto value = tarq::SearchTelemetry(**conn, "O=acme", "telemetry-server-info");
  ASSERT_FALSE(value.has_value());
  EXPECT_TRUE(value.error().Is(platform::ErrorKind::kAttributeNotFound)) << value.error().text();
  // The error text names the context exactly as it was passed in.
  EXPECT_EQ(value.error().text(), "Attribute telemetry-server-info not found, ctx O=acme");
  (*conn)->Close();
  peer.Join();
}

TEST(LdapClientConnect, UnreachableAddressGivesUpAtTheConnectLimit) {
  // 192.0.2.0/24 is reserved for documentation: nothing answers there.
  auto start = std::chrono::steady_clock::now();
  // Nothing answers at a documentation address, so only the 300 ms connect limit can end the dial;
  // the five-second bound checks that the limit was applied.
  auto conn = platform::ldap::Conn::Dial("192.0.2.1:636", std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().code(), 200);
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
