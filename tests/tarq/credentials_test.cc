/*
 * Tests tarq::GetUserNamePwd and the platform::RunCapture call beneath it. GetUserNamePwd runs the
 * credential tool once with the argument "username" and, only when that run succeeds and prints
 * something, a second time with "password". Each parameterized case writes a shell script that
 * first records its argument list and its standard input in files beside itself, then runs the
 * case body. The test can therefore check both the returned values or error and exactly what the
 * tool was given. Bounds tests cover a missing tool, a tool that outlives the two-second wait,
 * oversized output, leaked descriptors and input the child never reads.
 */
#include "tarq/credentials.h"

#include <csignal>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process/run.h"
#include "test_support.h"

namespace {

using tarq_test::TempDir;

// An unreadable file gives the fallback, so a record file the tool never wrote compares as
// "<missing>" instead of failing the test at the read.
std::string ReadOr(const std::string& path, const std::string& fallback = "<missing>") {
  auto c = platform::ReadWholeFile(path);
  return c ? *c : fallback;
}

// Running (or stopped), as opposed to gone or a zombie awaiting whoever
// inherited it.
bool Running(pid_t pid) {
  std::string stat = ReadOr("/proc/" + std::to_string(pid) + "/stat", "");
  // /proc/<pid>/stat reads "pid (comm) state ...", and the state letter sits two characters after
  // the last ')'. rfind is used because the command name may itself contain ')'. For example, "123
  // (sleep) S 1" has ')' at index 10, so stat[12] is 'S' and the result is true. A process that is
  // already gone leaves the read empty, which gives false.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

size_t OpenFdCount() {
  // The directory iterator holds one descriptor of its own while counting, so only comparing two
  // counts taken the same way is meaningful.
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Sets only the tool path and a two-second wait; the hanging-tool test looks for that wait as
// "2000 ms" in the error text.
platform::Env ToolEnv(const std::string& tool) {
  platform::Env env;
  env.paths.credentialTool = tool;
  env.waits.credentialTool = std::chrono::seconds(2);
  return env;
}

// When ok is false, the case expects a kProcess error whose code equals errorCode. passwordRun
// says whether a second run with "password" must have left its record files.
struct ToolCase {
  const char* name;
  std::string script;  // body after "#!/bin/sh\n"; $1 is username or password
  std::string user, password;
  bool ok = true;
  int errorCode = 0;
  bool passwordRun = true;
};

std::vector<ToolCase> ToolCases() {
  // The expected values pin the trimming rules: tabs and line feeds are removed and carriage
  // returns stay. When the password run prints nothing, the name is returned exactly as printed,
  // line feed included. A tool killed by SIGKILL is expected to report the negated signal number
  // as its code.
  return {
      {"LineFeedsRemoved", "case $1 in username) printf 'admin\\n';; password) printf 'pw\\n';; esac",
       "admin", "pw"},
      {"TabsAndLineFeedsRemovedCarriageReturnsStay",
       "case $1 in username) printf 'ad\\tmin\\r\\n';; password) printf 'p\\tw\\n x\\r\\n';; esac", "admin\r",
       "pw x\r"},
      {"PasswordRunFails", "case $1 in username) printf 'admin\\n';; password) exit 1;; esac", "", "", false, 1},
      {"UsernameRunFailsWithStatus3", "exit 3", "", "", false, 3, false},
      {"NothingForUsernameStopsThere", "true", "", "", true, 0, false},
      {"NothingForPasswordKeepsNameAsPrinted",
       "case $1 in username) printf 'admin\\n';; esac", "admin\n", ""},
      {"KilledBySignal", "kill -9 $$", "", "", false, -SIGKILL, false},
  };
}

class CredentialToolTest : public ::testing::TestWithParam<ToolCase> {};

TEST_P(CredentialToolTest, ValuesAndErrors) {
  const ToolCase& c = GetParam();
  TempDir dir;
  // The script prefix copies all of stdin into stdin-<arg> and writes "$#|" and each argument
  // followed by '|' into args-<arg>. A run with the single argument "username" therefore leaves
  // "1|username|".
  std::string tool = dir.Write("tool",
                               "#!/bin/sh\nhere=$(dirname \"$0\")\ncat > \"$here/stdin-$1\"\n"
                               "printf '%s|' \"$#\" \"$@\" > \"$here/args-$1\"\n" + c.script + "\n",
                               0755);
  auto creds = tarq::GetUserNamePwd(ToolEnv(tool));
  if (c.ok) {
    ASSERT_TRUE(creds.has_value()) << creds.error().text();
    EXPECT_EQ(creds->user, c.user);
    EXPECT_EQ(creds->password, c.password);
  } else {
    ASSERT_FALSE(creds.has_value());
    // The error code carries the tool's exit status, or the negated signal number when the tool
    // was killed.
    EXPECT_TRUE(creds.error().Is(platform::ErrorKind::kProcess)) << creds.error().text();
    EXPECT_EQ(creds.error().code(), c.errorCode) << creds.error().text();
  }
  // What the tool saw: exactly one argument and the 12 bytes on stdin.
  EXPECT_EQ(ReadOr(dir.File("args-username")), "1|username|");
  // The username run happens in every case, even the ones whose script fails at once, so its
  // record files must always exist.
  EXPECT_EQ(ReadOr(dir.File("stdin-username")), "dummy reader");
  if (c.passwordRun) {
    EXPECT_EQ(ReadOr(dir.File("args-password")), "1|password|");
    EXPECT_EQ(ReadOr(dir.File("stdin-password")), "dummy reader");
  } else {
    // Cases where the username run fails or prints nothing must leave no password record at all.
    EXPECT_EQ(ReadOr(dir.File("args-password")), "<missing>") << "tool must not run a second time";
  }
}

// The name generator uses each case's own name, so a failure report names the case.
INSTANTIATE_TEST_SUITE_P(Tool, CredentialToolTest, ::testing::ValuesIn(ToolCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CredentialToolBounds, MissingToolIsAnErrnoError) {
  TempDir dir;
  auto creds = tarq::GetUserNamePwd(ToolEnv(dir.File("no-such-tool")));
  ASSERT_FALSE(creds.has_value());
  EXPECT_TRUE(creds.error().Is(platform::ErrorKind::kErrno));
  // The exec failure is reported as an errno error whose text has the form "fork/exec <path>: no
  // such file or directory".
  EXPECT_EQ(creds.error().text(), "fork/exec " + dir.File("no-such-tool") + ": no such file or directory");
}

TEST(CredentialToolBounds, HangingToolIsKilledAndReaped) {
  TempDir dir;
  // The tool starts a grandchild that also holds standard output open.
  std::string tool = dir.Write("tool",
                               "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\n"
                               "sleep 100 &\necho $! > \"$(dirname \"$0\")/child\"\nsleep 100\n",
                               0755);
  // The grandchild keeps the tool's standard output open, so waiting for end of output alone would
  // block for the full 100 seconds.
  size_t fds_before = OpenFdCount();
  auto start = std::chrono::steady_clock::now();
  auto creds = tarq::GetUserNamePwd(ToolEnv(tool));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(creds.has_value());
  EXPECT_TRUE(creds.error().Is(platform::ErrorKind::kProcess));
  EXPECT_NE(creds.error().text().find("did not end within 2000 ms"), std::string::npos) << creds.error().text();
  // The ten-second bound leaves room above the two-second wait and the kill, and still fails if
  // the call waited for either sleep to finish.
  EXPECT_LT(took, std::chrono::seconds(10));
  // Reaped (a zombie would still answer kill 0), and its group is gone too.
  pid_t pid = std::stoi(ReadOr(dir.File("pid"), "0"));
  pid_t grandchild = std::stoi(ReadOr(dir.File("child"), "0"));
  ASSERT_GT(pid, 0);
  // kill with signal 0 fails with ESRCH only once the process has also been reaped; an unreaped
  // zombie would still answer.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  ASSERT_GT(grandchild, 0);
  // The grandchild is not the caller's child, so it may linger briefly before it ends. The loop
  // polls up to 100 × 10 ms = 1 s, and Running counts a zombie as ended.
  for (int i = 0; i < 100 && Running(grandchild); ++i) usleep(10000);
  EXPECT_FALSE(Running(grandchild)) << "the tool's process group was not ended";
  EXPECT_EQ(OpenFdCount(), fds_before);
}

TEST(CredentialToolBounds, MegabytesOfOutputAreRefused) {
  TempDir dir;
  // This prints 5,000,000 zero bytes, well above the 1,048,576-byte limit named in the expected
  // error.
  std::string tool = dir.Write("tool", "#!/bin/sh\nhead -c 5000000 /dev/zero\n", 0755);
  size_t fds_before = OpenFdCount();
  auto creds = tarq::GetUserNamePwd(ToolEnv(tool));
  ASSERT_FALSE(creds.has_value());
  EXPECT_NE(creds.error().text().find("printed more than 1048576 bytes"), std::string::npos)
      << creds.error().text();
  // An equal descriptor count shows that the pipes to the refused tool were closed.
  EXPECT_EQ(OpenFdCount(), fds_before);
}

TEST(RunCapture, ChildSeesOnlyItsStandardStreams) {
  // A descriptor someone opened without close-on-exec must not reach it.
  int leaky = ::open("/dev/null", O_RDONLY);
  // The descriptor is opened without O_CLOEXEC, so only the child-side setup can keep it out of
  // the child.
  ASSERT_GE(leaky, 0);
  platform::RunOptions opts;
  opts.path = "/bin/sh";
  // ls lists the descriptors of the shell ($$). Anything beyond 0, 1 and 2 would show a leaked
  // descriptor, and the echo to stderr checks where stderr goes.
  opts.args = {"-c", "ls /proc/$$/fd; echo oops >&2"};
  auto out = platform::RunCapture(opts);
  ::close(leaky);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, "0\n1\n2\n");  // stderr went to /dev/null, not into the output
}

TEST(RunCapture, ToolThatIgnoresItsInputStillSucceeds) {
  platform::RunOptions opts;
  opts.path = "/bin/echo";
  opts.args = {"hello"};
  // echo exits without reading its input, so writing the input meets a closed pipe; the run must
  // still succeed with echo's output.
  opts.stdinBytes = std::string(1 << 20, 'x');  // more than a pipe holds
  auto out = platform::RunCapture(opts);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, "hello\n");
}

}  // namespace
