/*
 * Checks the trust-pool helpers against the generated PKI. It covers which PEM blocks are added to
 * an X509_STORE, the byte-order listing of a CA folder, pool building and its failures on a
 * subfolder or a missing folder, and reading the common name of the first PEM block.
 */
#include "platform/tls/trust_pool.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "test_support.h"

namespace {

using tarq_test::Pki;
using tarq_test::TempDir;

std::string Read(const std::string& path) { return *platform::ReadWholeFile(path); }

// Counts only certificate objects and ignores other entries such as CRLs.
int CertCount(X509_STORE* store) {
  int n = 0;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++n;
  }
  return n;
}

// Replaces the first line after BEGIN with a PEM header line.
std::string WithHeader(std::string pem) {
  // Inserts a Proc-Type line and a blank line right after the BEGIN line, so the block carries a
  // PEM header.
  size_t lf = pem.find('\n');
  return pem.insert(lf + 1, "Proc-Type: 4,ENCRYPTED\n\n");
}

// Each case gets a fresh store, so the counts do not accumulate. The Binary case passes length 14
// explicitly because its leading NUL would otherwise end the string.
TEST(TrustPool, AddsOnlyHeaderlessCertificateBlocksThatParse) {
  struct {
    const char* name;
    std::string pem;
    int certs;
  } cases[] = {
      {"TwoCertsWithTextAround", "junk\n" + Read(Pki().caPem) + "between\n" + Read(Pki().otherCaPem) + "tail", 2},
      {"KeyBlockSkipped", Read(Pki().serverKey) + Read(Pki().caPem), 1},
      {"HeaderBlockSkipped", WithHeader(Read(Pki().caPem)) + Read(Pki().otherCaPem), 1},
      {"BrokenBase64Skipped", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n" + Read(Pki().caPem), 1},
      {"NotACertificateSkipped", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 0},
      {"CrlfLines", [] {
         // Turns every LF into CRLF.
         std::string s = Read(Pki().caPem), out;
         for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return out;
       }(), 1},
      {"Empty", "", 0},
      {"Binary", std::string("\x00\x01\xff-----BEGIN ", 14), 0},
  };
  for (const auto& c : cases) {
    platform::tls::X509_STORE_ptr store(X509_STORE_new());
    platform::tls::AddPemCertificates(store.get(), c.pem);
    EXPECT_EQ(CertCount(store.get()), c.certs) << c.name;
  }
}

// B.pem sorts first because 'B' (0x42) is below 'a' (0x61). It is not PEM, so the pool holds only
// the two CAs. Adding a subfolder makes building fail with a read error, and a missing folder
// reports ENOENT.
TEST(TrustPool, FolderEntriesInByteOrderAndASubFolderFails) {
  TempDir dir;
  std::string folder = dir.path() + "/";
  dir.Write("b.pem", Read(Pki().otherCaPem));
  dir.Write("B.pem", "not pem");
  dir.Write("a.pem", Read(Pki().caPem));
  auto entries = platform::tls::ListTrustedCaEntries(folder);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(*entries, (std::vector<std::string>{folder + "B.pem", folder + "a.pem", folder + "b.pem"}));
  auto pool = platform::tls::BuildTrustPool(folder);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(CertCount(pool->get()), 2);

  tarq_test::MustRun("mkdir " + folder + "sub");
  pool = platform::tls::BuildTrustPool(folder);
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().text(), "read " + folder + "sub: is a directory");

  auto missing = platform::tls::BuildTrustPool(folder + "absent/");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ENOENT);
}

// The server certificate comes first, so its CN is returned and the CA after it is ignored. A key
// block in first place gives a TLS error, because the first block must be a certificate.
TEST(TrustPool, ExpectedNameIsTheFirstBlocksCommonName) {
  auto cert = platform::tls::ParseFirstPemBlockCertificate(Read(Pki().serverPem) + Read(Pki().caPem));
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(platform::tls::SubjectCommonName(cert->get()), "srv1.test");

  auto none = platform::tls::ParseFirstPemBlockCertificate("no pem here");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "failed to find any PEM data in certificate input");

  auto key_first = platform::tls::ParseFirstPemBlockCertificate(Read(Pki().serverKey) + Read(Pki().serverPem));
  ASSERT_FALSE(key_first.has_value());
  EXPECT_TRUE(key_first.error().Is(platform::ErrorKind::kTls));
}

}  // namespace
