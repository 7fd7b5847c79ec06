#include "tarq/directory_config.h"

#include <cerrno>
#include <functional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/log/logger.h"

namespace tarq {
namespace {

constexpr std::string_view kServerNameKey = "hux.server-name";
constexpr std::string_view kServerContextKey = "hux.server-context";
constexpr std::string_view kTreeNameKey = "base.tree-name";
constexpr std::string_view kLooseServerNameKey = "server-name";

// An open file, closed on every way out.
class LineFile {
 public:
  static platform::Result<LineFile> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return platform::Fail(platform::Error::Errno(errno, "open", path));
    return LineFile(fd, path);
  }
  LineFile(LineFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  LineFile(const LineFile&) = delete;
  ~LineFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Calls `on_line` for each line in file order until it returns false or
  // the file ends. Memory stays bounded by kMaxLineBytes whatever the file
  // holds. Returns the read error, if reading stopped on one.
  platform::Status ForEachLine(const std::function<bool(std::string_view)>& on_line) {
    std::string line;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return platform::Fail(platform::Error::Errno(errno, "read", path_));
      }
      if (n == 0) break;
      std::string_view chunk(buf, static_cast<size_t>(n));
      while (!chunk.empty()) {
        size_t lf = chunk.find('\n');
        std::string_view piece = chunk.substr(0, lf);
        // Invariant: `line` never exceeds kMaxLineBytes - 1 bytes, so a
        // line together with its line feed fits in kMaxLineBytes.
        if (line.size() + piece.size() > kMaxLineBytes - 1) return TooLong();
        line.append(piece);
        if (lf == std::string_view::npos) break;
        chunk.remove_prefix(lf + 1);
        if (!on_line(WithoutCr(line))) return {};
        line.clear();
      }
    }
    if (!line.empty()) on_line(WithoutCr(line));
    return {};
  }

 private:
  LineFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  static std::string_view WithoutCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  platform::Status TooLong() const {
    return platform::Fail(platform::Error::Generic(
        fmt::format("read {}: line longer than {} bytes", path_, kMaxLineBytes - 1)));
  }

  int fd_;
  std::string path_;
};

// The text between the first and the second "=" (to the line end when there
// is only one); nullopt-like false when the line holds no "=".
bool SecondPiece(std::string_view line, std::string* out) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view rest = line.substr(eq + 1);
  *out = std::string(rest.substr(0, rest.find('=')));
  return true;
}

// Everything after the first "=".
bool AfterFirstEquals(std::string_view line, std::string* out) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *out = std::string(line.substr(eq + 1));
  return true;
}

}  // namespace

platform::Result<ServerCxt> GetServerCxt(const platform::Paths& paths) {
  auto file = LineFile::Open(paths.directoryConfig);
  if (!file) return platform::Fail(file.error());

  std::string name, context, tree;
  auto read = file->ForEachLine([&](std::string_view line) {
    // A line may feed more than one value; the last matching line wins.
    if (line.find(kServerNameKey) != std::string_view::npos) SecondPiece(line, &name);
    if (line.find(kServerContextKey) != std::string_view::npos) AfterFirstEquals(line, &context);
    if (line.find(kTreeNameKey) != std::string_view::npos) AfterFirstEquals(line, &tree);
    return true;
  });
  if (!read) return platform::Fail(read.error());

  if (name.empty() || context.empty() || tree.empty()) {
    return platform::Fail(platform::Error::Generic(
        "Failed to get server FDN from hux.conf, unable to find server-name, server-context, "
        "and tree-name (one or more)"));
  }
  ServerCxt cxt;
  cxt.serverFdn = fmt::format(".CN={}.", name) + context + fmt::format(".T={}.", tree);
  cxt.serverName = std::move(name);
  return cxt;
}

std::string GetServerName(const platform::Paths& paths) {
  auto file = LineFile::Open(paths.directoryConfig);
  if (!file) {
    platform::Logf("Failed to get server name, error = {}", file.error().text());
    return "";
  }
  std::string name;
  bool found = false;
  auto read = file->ForEachLine([&](std::string_view line) {
    if (line.find(kLooseServerNameKey) == std::string_view::npos) return true;
    found = SecondPiece(line, &name);
    return !found;  // the first usable line wins
  });
  if (found) return name;
  if (!read) platform::Logf("Failed to get server name, error = {}", read.error().text());
  return "";
}

}  // namespace tarq
