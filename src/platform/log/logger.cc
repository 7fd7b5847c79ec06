/*
 * Writes log lines with a local-time prefix to a swappable destination held by a singleton that is
 * never freed. Print formats outside mu_ and writes under it, so each line goes out whole before
 * another thread's starts.
 */
#include "platform/log/logger.h"

#include <cerrno>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace platform {
namespace {

// Loops until every byte is out, because write() may accept only part of the buffer. EINTR
// retries, and any other error drops the rest.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log write
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

FileHandle::~FileHandle() {
  // Descriptors made with owned false, such as standard error here, are left open.
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Logger& Logger::Instance() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

// Standard error is wrapped as not owned, so replacing or resetting the destination never closes
// descriptor 2.
Logger::Logger() : dest_(std::make_shared<FileHandle>(STDERR_FILENO, false)) {}

void Logger::SetDestination(std::shared_ptr<FileHandle> dest) {
  std::lock_guard lock(mu_);
  dest_ = std::move(dest);
}

std::shared_ptr<FileHandle> Logger::Destination() const {
  std::lock_guard lock(mu_);
  return dest_;
}

void Logger::ResetToStderr() { SetDestination(std::make_shared<FileHandle>(STDERR_FILENO, false)); }

std::string Logger::FormatLine(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  // A message that already ends in a line feed keeps just that one. An empty message still yields
  // the prefix and a line feed.
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Logger::Print(std::string_view message) {
  std::string line = FormatLine(message);
  std::lock_guard lock(mu_);
  WriteAll(dest_->fd(), line);
}

// Bypasses mu_ and the logger's destination, and writes straight to descriptor 2.
void PrintToStderr(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

}  // namespace platform
