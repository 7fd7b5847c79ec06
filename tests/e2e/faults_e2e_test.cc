// A spool or log folder that is read-only or full while the agent runs: the
// agent keeps answering, with the documented lines and replies, and loses
// nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/mount.h>
#include <unistd.h>

#include "e2e/stack_fixture.h"

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::WriteFile;

namespace e2e {
namespace {

constexpr const char* kSpool = "/var/opt/zelkor/telemetry/data";
constexpr const char* kLogDir = "/var/opt/zelkor/log/telemetry";

void BindReadOnly(const std::string& dir) {
  ASSERT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
}

void FillFolder(const std::string& dir) {
  int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
  std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

}  // namespace

class FaultsE2E : public StackTest {};

TEST_F(FaultsE2E, ReadOnlySpoolDeliversButKeepsFilesForTheNextCollection) {
  Up();
  StartAndWaitRunning();
  WriteFile(std::string(kSpool) + "/a.json", R"({"YAVService":"a"})");
  BindReadOnly(kSpool);
  if (HasFatalFailure()) return;
  std::string doc;
  Reply r = Collect(&doc);
  ::umount2(kSpool, MNT_DETACH);
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(r.respCode, 200);
  EXPECT_NE(doc.find("\"YAVService\": \"a\""), std::string::npos) << doc;
  EXPECT_TRUE(fs::exists(std::string(kSpool) + "/a.json"));
  bool logged = false;
  for (const auto& l : box_.LogMessages()) {
    logged |= l.rfind("Error while removing the json file : " + std::string(kSpool) + "/a.json, err: ", 0) == 0;
  }
  EXPECT_TRUE(logged) << box_.Log();

  // Writable again: the file comes once more, and then it is gone.
  doc.clear();
  r = Collect(&doc);
  EXPECT_EQ(r.respCode, 200);
  EXPECT_NE(doc.find("\"YAVService\": \"a\""), std::string::npos) << doc;
  // Deleted once the reply has left the agent, which may be a moment after
  // the caller has read it.
  EXPECT_TRUE(WaitUntil([] { return !fs::exists(std::string(kSpool) + "/a.json"); }, std::chrono::seconds(10)));
}

TEST_F(FaultsE2E, FullOrReadOnlyLogFolderDoesNotStopTheAgent) {
  Up();
  StartAndWaitRunning();
  // Full: a small file system under the log, filled up. Each call reopens
  // the log there; its lines are lost, the calls are still answered.
  ASSERT_EQ(::mount("tmpfs", kLogDir, "tmpfs", 0, "size=64k,mode=0750"), 0);
  FillFolder(kLogDir);
  WriteFile(std::string(kSpool) + "/b.json", R"({"YAVService":"b"})");
  std::string doc;
  Reply r = Collect(&doc);
  EXPECT_EQ(r.respCode, 200) << r.raw;
  EXPECT_NE(doc.find("\"YAVService\": \"b\""), std::string::npos);
  EXPECT_EQ(Call("Handler.TelemetryOptInHandler", "yes").respCode, 200);
  ::umount2(kLogDir, MNT_DETACH);

  // Read-only: the log cannot be opened; each call says so on standard
  // error, without date and time, and is answered all the same.
  BindReadOnly(kLogDir);
  if (HasFatalFailure()) return;
  r = Call("Handler.TelemetryOptInHandler", "no");
  ::umount2(kLogDir, MNT_DETACH);
  EXPECT_EQ(r.respCode, 200) << r.raw;
  EXPECT_NE(box_.Stderr().find("Failed to open log file. open /var/opt/zelkor/log/telemetry/agent.log: "
                               "read-only file system\n"),
            std::string::npos)
      << box_.Stderr();
  EXPECT_TRUE(box_.agent().running());

  // And back to normal: the next call's lines reach the log file again.
  EXPECT_EQ(Call("Handler.TelemetryOptInHandler", "again").respCode, 200);
  EXPECT_TRUE(box_.WaitForLog("Received the OptIn change request : {again}", 5s)) << box_.Log();
}

}  // namespace e2e
