#include <sys/stat.h>

#include <mutex>

#include "agent/handler.h"
#include "platform/fs.h"

namespace agent {

namespace {

// The log file the frame last made the log's destination, and what its
// path named on disk then. Guarded by mu.
struct CurrentLogFile {
  std::mutex mu;
  std::string path;
  std::weak_ptr<platform::FileHandle> handle;  // the log owns it
  struct stat st{};
};

// Whether `now` (the path's present state) is the file behind `cur` as it
// was opened: same file, and nothing that decides whether it opens (mode,
// owner) changed, so reopening would give the same file back.
bool SameFile(const CurrentLogFile& cur, const struct stat& now) {
  return now.st_dev == cur.st.st_dev && now.st_ino == cur.st.st_ino && now.st_mode == cur.st.st_mode &&
         now.st_uid == cur.st.st_uid && now.st_gid == cur.st.st_gid;
}

}  // namespace

// Reopening the log file at every call would cost an open and a close; a
// stat of the path tells whether the file is still the one in use (not
// removed, rotated or recreated), and only then is reopening skipped.
void EnterMethodFrame(const Agent& agent) {
  static CurrentLogFile cur;
  const std::string& path = agent.env.paths.logFile;
  struct stat now;
  const bool present = ::stat(path.c_str(), &now) == 0;
  std::lock_guard lock(cur.mu);
  if (present && cur.path == path && SameFile(cur, now) && !cur.handle.expired() &&
      platform::Logger::Instance().Destination() == cur.handle.lock()) {
    return;
  }
  auto file = platform::OpenAppend(path, 0666);
  if (!file) {
    platform::PrintToStderr("Failed to open log file. " + file.error().text());
    return;
  }
  cur.path = path;
  cur.handle = *file;
  if (::fstat((*file)->fd(), &cur.st) != 0) cur.handle.reset();  // unknown: reopen next time
  platform::Logger::Instance().SetDestination(std::move(*file));
}

}  // namespace agent
