/*
 * Wraps POSIX file calls and reports failures as Error::Errno texts naming the operation and path.
 * Descriptors are owned by the local Fd, which closes them when it leaves scope, so each early
 * return releases them. WriteFileAtomic writes a temporary file beside the target and renames it
 * over it, ReadWholeFile reads until end of file, and ListFolderSorted returns names sorted by
 * byte so callers get a stable order.
 */
#include "platform/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status WriteAllTo(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno, "write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return Fail(Error::Errno(errno, "open", path));
  std::string out;
  struct stat st;
  // The size is only a capacity hint; the loop still reads to end of file, so a file reporting
  // size 0 is read in full too.
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::shared_ptr<FileHandle>> OpenAppend(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::Errno(errno, "open", path));
  return std::make_shared<FileHandle>(fd);
}

Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  std::string dir = ".";
  // The folder to sync after the rename: "/etc/t.json" gives "/etc", "/t.json" gives "/" because
  // the slash is at 0, and a bare name gives ".".
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = path.substr(0, slash == 0 ? 1 : slash);
  std::string tmpl = path + ".tmp-XXXXXX";
  Fd f;
  // The temporary sits next to the target so the rename stays within one file system; mkostemp
  // replaces XXXXXX and creates the file exclusively.
  f.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (f.fd < 0) return Fail(Error::Errno(errno, "open", path));
  // Removes the temporary on each failure after it exists; Fd still closes the descriptor.
  auto cleanup_on_error = [&](Error e) -> Status {
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  };

  struct stat old;
  // An existing file passes on its permission bits and, when they differ from this process's, its
  // owner; a failing fchown aborts the write rather than leave a file with another owner.
  if (::stat(path.c_str(), &old) == 0) {
    if (::fchmod(f.fd, old.st_mode & 07777) != 0) return cleanup_on_error(Error::Errno(errno, "chmod", path));
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(f.fd, old.st_uid, old.st_gid) != 0) {
      return cleanup_on_error(Error::Errno(errno, "chown", path));
    }
  } else {
    // The umask can only be read by setting it, so it is set to 0 and restored at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(f.fd, mode & ~mask) != 0) return cleanup_on_error(Error::Errno(errno, "chmod", path));
  }
  if (auto st = WriteAllTo(f.fd, content, path); !st) return cleanup_on_error(st.error());
  if (::fsync(f.fd) != 0) return cleanup_on_error(Error::Errno(errno, "sync", path));
  // The descriptor is taken out of Fd so the close result can be checked and the destructor
  // doesn't close it again.
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return cleanup_on_error(Error::Errno(errno, "close", path));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return cleanup_on_error(Error::Errno(errno, "rename", path));
  // Make the rename itself durable.
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure to open or sync the folder does not fail the call: the new content is already in
  // place.
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

Result<std::vector<std::string>> ListFolderSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(Error::Errno(errno, "open", dir));
  std::vector<std::string> names;
  // readdir reports errors only through errno, so errno is cleared first to tell the end of the
  // folder from a failure.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::Errno(err, "readdirent", dir));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform
