/*
 * Tests the two readers of the hux.conf directory config, GetServerCxt and GetServerName, which
 * read the same file by different rules. Each case writes the file and runs GetServerCxt, checking
 * either its name and built FDN or its error text, and checks that it logged nothing. It then runs
 * GetServerName on the same file and checks its value and whether it logged exactly one failure
 * line. The cases pin down line endings, blanks, duplicate and loosely matching keys, binary
 * content and the 65,535-byte line limit.
 */
#include "tarq/directory_config.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using tarq_test::LogCapture;
using tarq_test::TempDir;

// GetServerCxt returns this text when the server name, context or tree name is missing or empty.
constexpr const char* kFdnError =
    "Failed to get server FDN from hux.conf, unable to find server-name, server-context, and "
    "tree-name (one or more)";

// An empty cxtError means the case expects GetServerCxt to succeed. looseLogs means GetServerName
// must log exactly one failure line that mentions the long line.
struct ConfigCase {
  const char* name;
  std::string content;
  // GetServerCxt: either both texts or an error text (substring).
  std::string cxtName, cxtFdn, cxtError;
  // GetServerName and whether it logs its failure line.
  std::string looseName;
  bool looseLogs = false;
};

std::string Line(size_t length, char fill = 'x') { return std::string(length, fill); }

// The expected FDN is "." + "CN=" + name + "." + context + ".T=" + tree + ".". For example, SRV1,
// OU=servers.O=acme and ACME-TREE give ".CN=SRV1.OU=servers.O=acme.T=ACME-TREE.".
const std::string kGood = "hux.server-name=SRV1\nhux.server-context=OU=servers.O=acme\nbase.tree-name=ACME-TREE\n";

std::vector<ConfigCase> Cases() {
  // The expected values set the two readers apart. For a repeated key, GetServerCxt keeps the last
  // value and GetServerName the first. GetServerName also accepts a key such as
  // "some-other-server-name". GetServerName only fails when an over-long line comes before the
  // name; a long line after the name still yields "SRV1". For GetServerCxt the limit counts a
  // carriage return as part of the line: 65,534 bytes plus "\r\n" fits, but 65,536 bytes do not,
  // with or without a final line end.
  return {
      {"Plain", kGood, "SRV1", ".CN=SRV1.OU=servers.O=acme.T=ACME-TREE.", "", "SRV1"},
      {"Crlf", "hux.server-name=SRV1\r\nhux.server-context=OU=servers.O=acme\r\nbase.tree-name=ACME-TREE\r\n",
       "SRV1", ".CN=SRV1.OU=servers.O=acme.T=ACME-TREE.", "", "SRV1"},
      {"NoFinalLineEnd", "hux.server-name=SRV1\nhux.server-context=OU=a\nbase.tree-name=T", "SRV1",
       ".CN=SRV1.OU=a.T=T.", "", "SRV1"},
      {"BlanksKept", "hux.server-name = SRV1\nhux.server-context=OU=a\nbase.tree-name=T\n", " SRV1",
       ".CN= SRV1.OU=a.T=T.", "", " SRV1"},
      {"SecondPieceAndWholeContext", "hux.server-name=SRV1=x\nhux.server-context=OU=a.O=b\nbase.tree-name=T=U\n",
       "SRV1", ".CN=SRV1.OU=a.O=b.T=T=U.", "", "SRV1"},
      {"PrefixedKeyMatches", "x.hux.server-name=SRV1\n# hux.server-context=OU=a\nbase.tree-name=T\n", "SRV1",
       ".CN=SRV1.OU=a.T=T.", "", "SRV1"},
      {"LastWinsForDiscoveryFirstForRegistration",
       "hux.server-name=FIRST\nhux.server-name=LAST\nhux.server-context=OU=a\nbase.tree-name=T\n", "LAST",
       ".CN=LAST.OU=a.T=T.", "", "FIRST"},
      {"LooseKeyMatchesOtherServerName", "some-other-server-name=Z\n" + kGood, "SRV1",
       ".CN=SRV1.OU=servers.O=acme.T=ACME-TREE.", "", "Z"},
      {"LineWithoutEqualsIgnored", "hux.server-name\n" + kGood + "hux.server-name\n", "SRV1",
       ".CN=SRV1.OU=servers.O=acme.T=ACME-TREE.", "", "SRV1"},
      {"LaterEmptyValueReplaces", kGood + "base.tree-name=\n", "", "", kFdnError, "SRV1"},
      {"MissingTree", "hux.server-name=SRV1\nhux.server-context=OU=a\n", "", "", kFdnError, "SRV1"},
      {"CaseSensitive", "HUX.SERVER-NAME=SRV1\nhux.server-context=OU=a\nbase.tree-name=T\n", "", "", kFdnError,
       ""},
      {"Empty", "", "", "", kFdnError, ""},
      {"Binary", std::string("\x00\xff\x7f\x01", 4) + "hux.server-name=" + std::string("\x00\x01\n\xfe", 4), "", "", kFdnError,
       std::string("\x00\x01", 2)},
      // 65,535 bytes of text plus its line feed fit the 65,536-byte limit.
      {"LineAtLimit", "hux.server-name=SRV1\nhux.server-context=OU=a\nbase.tree-name=T\n" + Line(65535) + "\n",
       "SRV1", ".CN=SRV1.OU=a.T=T.", "", "SRV1"},
      {"CrlfLineAtLimit", "hux.server-name=SRV1\r\nhux.server-context=OU=a\r\nbase.tree-name=T\r\n" + Line(65534) + "\r\n",
       "SRV1", ".CN=SRV1.OU=a.T=T.", "", "SRV1"},
      {"LineOverLimit", kGood + Line(65536) + "\n", "", "", "line longer than 65535 bytes", "SRV1"},
      {"LongLineBeforeName", Line(65536) + "\n" + kGood, "", "", "line longer than 65535 bytes", "", true},
      {"LastLineAtLimitNoLineEnd", kGood + Line(65535), "SRV1", ".CN=SRV1.OU=servers.O=acme.T=ACME-TREE.", "",
       "SRV1"},
      {"LastLineOverLimitNoLineEnd", kGood + Line(65536), "", "", "line longer than 65535 bytes", "SRV1"},
      {"NoLineEndsAtAll", Line(200000, '='), "", "", "line longer than 65535 bytes", "", true},
  };
}

class DirectoryConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(DirectoryConfigTest, ReadersFollowTheirOwnRules) {
  const ConfigCase& c = GetParam();
  TempDir dir;
  platform::Paths paths;
  paths.directoryConfig = dir.Write("hux.conf", c.content);
  // The capture is set up before either reader runs, so every line either reader logs lands in it.
  LogCapture log;

  auto cxt = tarq::GetServerCxt(paths);
  if (c.cxtError.empty()) {
    ASSERT_TRUE(cxt.has_value()) << cxt.error().text();
    EXPECT_EQ(cxt->serverName, c.cxtName);
    EXPECT_EQ(cxt->serverFdn, c.cxtFdn);
  } else {
    ASSERT_FALSE(cxt.has_value());
    EXPECT_NE(cxt.error().text().find(c.cxtError), std::string::npos) << cxt.error().text();
  }
  // Even the failing cases must stay silent here; only GetServerName logs.
  EXPECT_EQ(log.Lines().size(), 0u) << "GetServerCxt logs nothing";

  // GetServerName gives "" rather than an error when it fails.
  EXPECT_EQ(tarq::GetServerName(paths), c.looseName);
  auto lines = log.Lines();
  if (c.looseLogs) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Failed to get server name, error = ")) << lines[0];
    EXPECT_NE(lines[0].find("line longer"), std::string::npos) << lines[0];
  } else {
    EXPECT_EQ(lines.size(), 0u) << log.All();
  }
}

INSTANTIATE_TEST_SUITE_P(Files, DirectoryConfigTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing file is an errno error with code ENOENT that GetServerCxt returns silently.
// GetServerName instead returns "" and logs the open error text after "Failed to get server name,
// error = ".
TEST(DirectoryConfigMissingFile, CxtReturnsOpenErrorNameLogsIt) {
  TempDir dir;
  platform::Paths paths;
  paths.directoryConfig = dir.File("absent.conf");
  LogCapture log;
  auto cxt = tarq::GetServerCxt(paths);
  ASSERT_FALSE(cxt.has_value());
  EXPECT_TRUE(cxt.error().Is(platform::ErrorKind::kErrno));
  EXPECT_EQ(cxt.error().code(), ENOENT);
  EXPECT_TRUE(log.Lines().empty());

  EXPECT_EQ(tarq::GetServerName(paths), "");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Failed to get server name, error = open " +
                                                  paths.directoryConfig + ": no such file or directory"});
}

TEST(DirectoryConfigFolder, ReadingAFolderIsAnError) {
  TempDir dir;
  platform::Paths paths;
  // Pointing the config path at the temporary folder itself makes reading it fail with EISDIR.
  paths.directoryConfig = dir.path();
  LogCapture log;
  auto cxt = tarq::GetServerCxt(paths);
  ASSERT_FALSE(cxt.has_value());
  // GetServerCxt still logs nothing here, so the single line checked below comes from
  // GetServerName.
  EXPECT_EQ(cxt.error().code(), EISDIR);
  EXPECT_EQ(tarq::GetServerName(paths), "");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("is a directory"), std::string::npos);
}

}  // namespace
