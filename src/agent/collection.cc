#include "agent/collection.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/handler.h"
#include "platform/json/relayout.h"
#include "platform/json/writer.h"
#include "platform/log/logger.h"
#include "platform/log/record.h"
#include "platform/memory.h"

namespace agent {
namespace {

constexpr const char* kReadDirFailed = "Error in reading the direcotry or no json file found";
constexpr const char* kNoTelemetryFile = "No telemetry file available";
constexpr const char* kProcessingFailed = "Error in processing json";
constexpr const char* kMarshalFailed = "Error while Marshal the response";

constexpr platform::json::MemberRule kTelemetryInfoMembers[] = {
    {"YAVService", platform::json::MemberType::kString},
    {"timestamp", platform::json::MemberType::kInt64},
};
constexpr platform::json::RecordRules kTelemetryInfoFormat{"TelemetryInfoFormat", kTelemetryInfoMembers};

// A file's value sits inside the document object, its "Telemetry" list and
// the list element's object.
constexpr int kFileValueDepth = 3;
constexpr std::string_view kFirstElementOpen = "[\n        {\n            \"ServiceTelemetryInfo\": ";
constexpr std::string_view kNextElementOpen = ",\n        {\n            \"ServiceTelemetryInfo\": ";
constexpr std::string_view kElementClose = "\n        }";

// A rejected file modified more recently than this is taken to be still in
// the making and is left for the next collection.
constexpr std::chrono::seconds kInProgressAge{2};

constexpr size_t kReadPiece = size_t{1} << 20;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool RecentlyModified(const struct timespec& mtime) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto age = std::chrono::seconds(now.tv_sec - mtime.tv_sec) +
                   std::chrono::nanoseconds(now.tv_nsec - mtime.tv_nsec);
  // A time stamp far in the future says nothing about a write in progress.
  return age < kInProgressAge && age > -kInProgressAge;
}

// Feeds the open file to `r` piece by piece; the bytes Feed left over (a
// split UTF-8 sequence) move to the front of the buffer for the next read.
// False when a read failed.
bool StreamFile(int fd, platform::json::Relayout& r, std::vector<char>& buf, std::string_view& rest) {
  size_t carry = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data() + carry, buf.size() - carry);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      rest = std::string_view(buf.data(), carry);
      return true;
    }
    const size_t have = carry + static_cast<size_t>(n);
    const size_t used = r.Feed(std::string_view(buf.data(), have));
    if (r.Failed()) {
      rest = {};
      return true;
    }
    carry = have - used;
    std::memmove(buf.data(), buf.data() + used, carry);
  }
}

struct Examined {
  platform::Status verdict;
  bool remove = true;
};

// Tests one file and, when it passes, leaves its element in the document.
Examined ExamineFile(TelemetryData& data, const std::string& path, std::vector<char>& buf) {
  const size_t mark = data.json.size();
  data.json.append(data.accepted == 0 ? kFirstElementOpen : kNextElementOpen);

  Examined result;
  struct stat st{};
  bool haveStat = false;
  bool isLink = false;
  bool read = false;
  // O_NOFOLLOW: a link in the spool must not make us hand out a file from
  // elsewhere. O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.fd >= 0) {
    haveStat = ::fstat(f.fd, &st) == 0;
    if (haveStat && S_ISREG(st.st_mode)) {
      ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      platform::json::Relayout relayout(data.json, kFileValueDepth, kTelemetryInfoFormat);
      std::string_view rest;
      read = StreamFile(f.fd, relayout, buf, rest);
      if (read) result.verdict = relayout.Finish(rest);
      haveStat = ::fstat(f.fd, &st) == 0;  // the latest modification time
    }
  } else {
    isLink = errno == ELOOP;
    haveStat = ::lstat(path.c_str(), &st) == 0;
    isLink = isLink || (haveStat && S_ISLNK(st.st_mode));
  }
  if (!read) {
    // What cannot be read counts as empty content.
    data.json.resize(mark);
    std::string none;
    result.verdict = platform::json::RelayoutValue(none, {}, kFileValueDepth, kTelemetryInfoFormat);
  }

  if (result.verdict) {
    data.json.append(kElementClose);
    ++data.accepted;
    return result;
  }
  data.json.resize(mark);
  platform::Logf(
      "Error while unmarshal the json, file : {} is not json or format is not as per telemetry, err : {}",
      platform::LogSafe(path),
      result.verdict.error().text());
  result.remove = isLink || !haveStat || !RecentlyModified(st.st_mtim);
  return result;
}

// The spool claim of one collection. Taken before the listing; given back
// when the reply's fate is known, from whichever thread learns it.
class SpoolClaim {
 public:
  explicit SpoolClaim(Agent& agent) : agent_(agent) {
    std::unique_lock lock(agent_.collectionMutex);
    agent_.collectionIdle.wait(lock, [this] { return !agent_.collectionBusy; });
    agent_.collectionBusy = true;
  }
  SpoolClaim(const SpoolClaim&) = delete;
  SpoolClaim& operator=(const SpoolClaim&) = delete;
  ~SpoolClaim() { Release(); }

  void Release() {
    if (released_.exchange(true)) return;
    {
      std::lock_guard lock(agent_.collectionMutex);
      agent_.collectionBusy = false;
    }
    agent_.collectionIdle.notify_one();
  }

 private:
  Agent& agent_;
  std::atomic<bool> released_{false};
};

}  // namespace

platform::Status readDir(const std::string& spoolDir, std::vector<std::string>& paths) {
  Fd dir(::open(spoolDir.c_str(), O_RDONLY | O_CLOEXEC));
  if (dir.fd < 0) {
    platform::Error err = platform::Error::Errno(errno, "open", spoolDir);
    platform::Logf("failed opening directory: {}, err: {}", spoolDir, err.text());
    return platform::Fail(std::move(err));
  }
  // The entries are read straight from the kernel: this runs at every
  // collection, mostly on an empty spool, where opendir's checks would
  // double the system calls. A listing that fails at once (not a folder)
  // yields nothing; one that fails part-way keeps what it had.
  alignas(struct dirent64) char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::getdents64(dir.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
      off += e->d_reclen;
      const char* name = e->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone already
        if (S_ISDIR(st.st_mode)) type = DT_DIR;
      }
      if (type == DT_DIR) continue;
      paths.push_back(spoolDir + name);
    }
  }
  return {};
}

size_t SpoolSizeHint(const std::vector<std::string>& paths) {
  size_t total = 0;
  for (const auto& path : paths) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<size_t>(st.st_size);
  }
  return total;
}

void BeginTelemetryDocument(TelemetryData& data, size_t sizeHint) {
  std::string& doc = data.json;
  doc.clear();
  // Re-laid values grow with indentation, commonly to three or four times
  // the file's size when a pretty-printed file sits three levels deep.
  // Reserved room that is never written costs address space only, while
  // growing later would copy the whole document and, for that moment, hold
  // it twice. So ask for plenty, then settle for less.
  for (size_t room : {sizeHint * 8, sizeHint * 4, sizeHint * 2, sizeHint, size_t{0}}) {
    try {
      doc.reserve(room + 4096);
      platform::PreferHugePages(doc.data(), doc.capacity());
      break;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
  doc.append("{\n    \"ServerGUID\": ");
  platform::json::AppendQuoted(doc, data.GUID);
  doc.append(",\n    \"Timestamp\": ");
  platform::json::AppendQuoted(doc, data.Timestamp);
  doc.append(",\n    \"Telemetry\": ");
}

std::vector<std::string> consolidateJson(TelemetryData& data, const std::vector<std::string>& paths) {
  std::vector<std::string> removable;
  removable.reserve(paths.size());
  std::vector<char> buf(kReadPiece);
  for (const auto& path : paths) {
    platform::Logf("Json file {}", platform::LogSafe(path));
    if (ExamineFile(data, path, buf).remove) removable.push_back(path);
  }
  return removable;
}

void FinishTelemetryDocument(TelemetryData& data) {
  data.json.append(data.accepted == 0 ? "null" : "\n    ]");
  data.json.append("\n}");
}

void removeJson(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (::unlink(path.c_str()) != 0) {
      platform::Logf("Error while removing the json file : {}, err: {}", platform::LogSafe(path),
                     platform::LogSafe(platform::Error::Errno(errno, "remove", path).text()));
    }
  }
}

std::string FormatTimestamp(std::chrono::system_clock::time_point now,
                            std::chrono::steady_clock::duration sinceStart) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<nanoseconds>(now.time_since_epoch());
  const auto wholeSeconds = floor<seconds>(sinceEpoch);
  const long nanos = static_cast<long>((sinceEpoch - wholeSeconds).count());
  const time_t secs = static_cast<time_t>(wholeSeconds.count());
  struct tm tm{};
  ::localtime_r(&secs, &tm);

  std::string s = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09d}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    s += '.';
    s += fraction;
  }
  const long offset = tm.tm_gmtoff;
  const long absOffset = offset < 0 ? -offset : offset;
  s += fmt::format(" {}{:02d}{:02d} {}", offset < 0 ? '-' : '+', absOffset / 3600, absOffset / 60 % 60,
                   tm.tm_zone ? tm.tm_zone : "");
  const long long elapsed = duration_cast<nanoseconds>(sinceStart).count();
  const unsigned long long absElapsed =
      elapsed < 0 ? 0ULL - static_cast<unsigned long long>(elapsed) : static_cast<unsigned long long>(elapsed);
  s += fmt::format(" m={}{}.{:09d}", elapsed < 0 ? '-' : '+', absElapsed / 1000000000ULL,
                   absElapsed % 1000000000ULL);
  return s;
}

platform::Status Handler::GetTelemetryHandler(const GetHealthReq&, RPCResp& resp, CallContext& ctx) {
  EnterMethodFrame(agent_);
  auto claim = std::make_shared<SpoolClaim>(agent_);

  std::vector<std::string> paths;
  if (auto listed = readDir(agent_.env.paths.spoolDir, paths); !listed) {
    platform::Log(kReadDirFailed);
    FillErrorReply(resp, kErrInternalError, kReadDirFailed);
    return listed;
  }
  if (paths.empty()) {
    platform::Log(kNoTelemetryFile);
    FillSuccessReply(resp);
    return {};
  }

  // The document is written front to back, so its time stamp is taken as
  // its assembly starts.
  TelemetryData data;
  data.GUID = agent_.state.serverGUID;
  data.Timestamp = FormatTimestamp(std::chrono::system_clock::now(),
                                   std::chrono::steady_clock::now() - agent_.processStart);
  std::vector<std::string> removable;
  bool assembled = true;
  try {
    BeginTelemetryDocument(data, SpoolSizeHint(paths) + paths.size() * 128);
    removable = consolidateJson(data, paths);
    FinishTelemetryDocument(data);
  } catch (const std::bad_alloc&) {
    assembled = false;
  } catch (const std::length_error&) {
    assembled = false;
  }

  if (data.GUID.empty()) {
    platform::Log(kProcessingFailed);
    FillErrorReply(resp, kErrInternalError, kProcessingFailed);
    return {};
  }
  if (!assembled) {
    data.json = std::string();
    platform::Log(kMarshalFailed);
    FillErrorReply(resp, kErrInternalError, kMarshalFailed);
    return platform::Fail(platform::Error(platform::ErrorKind::kJson, 0,
                                          "json: out of memory while writing the telemetry document"));
  }

  FillSuccessReply(resp, std::move(data.json));
  // The files go only once the reply carrying them is out in full; the
  // spool stays claimed until then.
  ctx.onReplyWritten = [claim, removable = std::move(removable)](bool delivered) {
    if (delivered) removeJson(removable);
    claim->Release();
  };
  return {};
}

}  // namespace agent
