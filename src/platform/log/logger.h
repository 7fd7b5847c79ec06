// The process-wide line logger.
//
// Each line is "YYYY/MM/DD HH:MM:SS message" in local time, with a line feed
// added unless the message ends with one. A line is written whole with one
// write() on the destination, under a mutex, so lines from concurrent threads
// never interleave. The destination is standard error until SetDestination()
// hands the logger an open file; a destination that is replaced stays open
// until the last writer using it is done, so swapping never tears a line.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace platform {

// An owned file descriptor, closed when the last reference goes.
class FileHandle {
 public:
  explicit FileHandle(int fd, bool owned = true) : fd_(fd), owned_(owned) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

class Logger {
 public:
  static Logger& Instance();

  void SetDestination(std::shared_ptr<FileHandle> dest);
  std::shared_ptr<FileHandle> Destination() const;
  // Back to standard error (tests use it between cases).
  void ResetToStderr();

  void Print(std::string_view message);

  // The line as it would be written now: prefix, message, line end.
  static std::string FormatLine(std::string_view message);

 private:
  Logger();
  mutable std::mutex mu_;
  std::shared_ptr<FileHandle> dest_;
};

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Logger::Instance().Print(fmt::format(f, std::forward<Args>(args)...));
}

inline void Log(std::string_view message) { Logger::Instance().Print(message); }

// Writes "text\n" on standard error without date and time, for lines that
// cannot reach the logger ("Failed to open log file. ...").
void PrintToStderr(std::string_view text);

}  // namespace platform
