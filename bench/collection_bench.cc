// Telemetry collection, in-process: Handler::GetTelemetryHandler over a
// real spool folder, then the delivered reply's deletions.
//
//   (a) 10,000 files of about 2 KB against the plain baseline of reading
//       every file to /dev/null and deleting it (cat, then rm, via xargs),
//       measured in the same run on the same set;
//   (b) one 200 MB file;
//   (c) 100 files of 1 MB;
// for (b) and (c) the throughput of the whole call (read, check, re-layout)
// and of the check and re-layout alone on bytes already in memory, and the
// peak resident memory of the process against the document size.
//
// Usage: collection_bench [work-folder]   (default: a new folder in /tmp)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include "agent/collection.h"
#include "agent/handler.h"
#include "platform/json/relayout.h"
#include "platform/log/logger.h"
#include "platform/memory.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds (user + system) of this process, or of its waited-for
// children: the machine is shared, so wall time alone says little.
double CpuSeconds(int who) {
  struct rusage u;
  ::getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A producer's record, pretty-printed with two blanks, grown with metric
// entries to about `target` bytes.
std::string Record(size_t target, unsigned seed) {
  std::string s = fmt::format(
      "{{\n  \"YAVService\": \"storage-monitor-{}\",\n  \"timestamp\": {},\n  \"host\": \"srv-{:04d}.example.net\",\n"
      "  \"note\": \"<b>disk</b> & inode usage\",\n  \"metrics\": [\n",
      seed % 97, 1709647629 + seed, seed % 10000);
  unsigned i = 0;
  while (s.size() + 200 < target) {
    s += fmt::format(
        "{}    {{\n      \"name\": \"disk.used.{}\",\n      \"value\": {}.{:02d},\n      \"unit\": \"percent\",\n"
        "      \"tags\": {{\"mount\": \"/var/lib/{}\", \"fs\": \"ext4\", \"ok\": true, \"limit\": null}},\n"
        "      \"samples\": [{}, {}, {}]\n    }}",
        i == 0 ? "" : ",\n", i, (seed + i) % 100, i % 100, i % 13, i * 7 % 1000, i * 11 % 1000, i * 13 % 1000);
    ++i;
  }
  s += "\n  ]\n}\n";
  return s;
}

void WriteSpool(const std::string& dir, size_t files, size_t size) {
  fs::create_directories(dir);
  for (size_t i = 0; i < files; ++i) {
    std::ofstream(fmt::format("{}/t{:06d}.json", dir, i), std::ios::binary) << Record(size, static_cast<unsigned>(i));
  }
}

// One large file written in slices, so the bench never holds it whole.
void WriteBigFile(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out << "{\n  \"YAVService\": \"bulk\",\n  \"timestamp\": 1709647629,\n  \"batches\": [\n";
  size_t written = 0;
  for (unsigned i = 0; written + 4096 < size; ++i) {
    std::string slice = (i ? ",\n" : "") + Record(std::min<size_t>(1 << 20, size - written - 2048), i);
    written += slice.size();
    out << slice;
  }
  out << "\n  ]\n}\n";
}

struct Outcome {
  double seconds = 0;
  double cpuSeconds = 0;
  size_t documentBytes = 0;
  long peakKb = 0;
};

Outcome Collect(agent::Handler& handler) {
  ResetPeakRss();
  agent::RPCResp resp;
  agent::CallContext ctx;
  const double c0 = CpuSeconds(RUSAGE_SELF);
  auto t0 = Clock::now();
  auto st = handler.GetTelemetryHandler(agent::GetHealthReq{}, resp, ctx);
  auto t1 = Clock::now();
  Outcome o;
  o.seconds = Seconds(t1 - t0);
  o.cpuSeconds = CpuSeconds(RUSAGE_SELF) - c0;
  o.documentBytes = resp.JsonBytes.size();
  o.peakKb = StatusKb("VmHWM:");
  if (!st || resp.HttpRespCode != 200) {
    fmt::print(stderr, "collection failed\n");
    std::exit(1);
  }
  if (ctx.onReplyWritten) ctx.onReplyWritten(true);
  return o;
}

double RunShell(const std::string& cmd) {
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", cmd);
    std::exit(1);
  }
  return Seconds(Clock::now() - t0);
}

// Check and re-layout alone, on bytes already in memory, into an output
// buffer that is already backed (the first round pays for fresh pages and
// is not counted): the speed of the code itself.
double InMemoryGBps(const std::vector<std::string>& paths) {
  std::vector<std::string> contents;
  size_t total = 0;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    total += contents.back().size();
  }
  static constexpr platform::json::MemberRule kMembers[] = {{"YAVService", platform::json::MemberType::kString},
                                                     {"timestamp", platform::json::MemberType::kInt64}};
  static constexpr platform::json::RecordRules kRules{"TelemetryInfoFormat", kMembers};
  std::vector<double> runs;
  std::string out;
  out.reserve(total * 8);
  platform::PreferHugePages(out.data(), out.capacity());
  for (int round = 0; round < 4; ++round) {
    out.clear();
    const double c0 = CpuSeconds(RUSAGE_SELF);
    for (const auto& c : contents) {
      if (!platform::json::RelayoutValue(out, c, 3, kRules)) std::exit(1);
    }
    if (round > 0) runs.push_back(total / (CpuSeconds(RUSAGE_SELF) - c0) / 1e9);
  }
  return Median(runs);
}

void LargeCase(const char* label, agent::Handler& handler, const std::string& spool, size_t files, size_t size) {
  std::vector<double> runs, cpuRuns;
  Outcome last;
  size_t input = 0;
  double gbpsInMemory = 0;
  for (int round = 0; round < 3; ++round) {
    fs::create_directories(spool);
    if (files == 1) {
      WriteBigFile(spool + "big.json", size);
    } else {
      WriteSpool(spool, files, size);
    }
    input = 0;
    std::vector<std::string> paths;
    for (const auto& e : fs::directory_iterator(spool)) {
      input += fs::file_size(e.path());
      paths.push_back(e.path().string());
    }
    if (round == 0) gbpsInMemory = InMemoryGBps(paths);
    last = Collect(handler);
    runs.push_back(input / last.seconds / 1e9);
    cpuRuns.push_back(input / last.cpuSeconds / 1e9);
  }
  double docMb = last.documentBytes / 1e6;
  double peakMb = last.peakKb * 1024 / 1e6;
  fmt::print("({}) input {:.1f} MB, document {:.1f} MB\n", label, input / 1e6, docMb);
  fmt::print("    whole call (read, check, re-layout, fresh document pages): {:.2f} GB/s wall, {:.2f} GB/s per CPU second\n",
             Median(runs), Median(cpuRuns));
  fmt::print("    check and re-layout alone, in memory, warm output:      {:.2f} GB/s per CPU second\n", gbpsInMemory);
  fmt::print("    peak RSS {:.1f} MB; limit 1.3 x document + 16 MB = {:.1f} MB ({:.2f} x document)\n", peakMb,
             1.3 * docMb + 16.78, peakMb / docMb);
}

}  // namespace

int main(int argc, char** argv) {
  std::string work;
  if (argc > 1) {
    work = argv[1];
    fs::create_directories(work);
  } else {
    std::string tmpl = "/tmp/collection-bench-XXXXXX";
    work = ::mkdtemp(tmpl.data());
  }
  const std::string spool = work + "/spool/";
  platform::Env env;
  env.paths.spoolDir = spool;
  env.paths.logFile = work + "/agent.log";
  env.sleep = [](std::chrono::seconds) {};
  agent::Agent agent(env);
  agent.state.serverGUID = "6f0b5a3e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  agent::Handler handler(agent);

  fmt::print("process RSS before: {:.1f} MB\n", StatusKb("VmRSS:") * 1024 / 1e6);

  // (a) many small files against cat + rm over the same set.
  {
    const size_t kFiles = 10000;
    std::vector<double> base, ours, baseCpu, oursCpu;
    size_t bytes = 0;
    for (int round = 0; round < 3; ++round) {
      WriteSpool(spool, kFiles, 2048);
      bytes = 0;
      for (const auto& e : fs::directory_iterator(spool)) bytes += fs::file_size(e.path());
      double k0 = CpuSeconds(RUSAGE_CHILDREN);
      base.push_back(RunShell(fmt::format("cd {} && find . -maxdepth 1 -type f -print0 | xargs -0 cat > /dev/null && "
                                          "find . -maxdepth 1 -type f -print0 | xargs -0 rm -f",
                                          spool)));
      baseCpu.push_back(CpuSeconds(RUSAGE_CHILDREN) - k0);
      WriteSpool(spool, kFiles, 2048);
      double c0 = CpuSeconds(RUSAGE_SELF);
      auto t0 = Clock::now();
      Collect(handler);
      ours.push_back(Seconds(Clock::now() - t0));
      oursCpu.push_back(CpuSeconds(RUSAGE_SELF) - c0);
      if (!fs::is_empty(spool)) {
        fmt::print(stderr, "spool not emptied\n");
        return 1;
      }
    }
    fmt::print("(a) {} files, {:.1f} MB (median of 3)\n", kFiles, bytes / 1e6);
    fmt::print("    wall: collection incl. deletion {:.3f} s, cat+rm baseline {:.3f} s, ratio {:.2f}\n", Median(ours),
               Median(base), Median(ours) / Median(base));
    fmt::print("    CPU:  collection incl. deletion {:.3f} s, cat+rm baseline {:.3f} s, ratio {:.2f}\n",
               Median(oursCpu), Median(baseCpu), Median(oursCpu) / Median(baseCpu));
  }

  LargeCase("b", handler, spool, 1, size_t{200} << 20);
  LargeCase("c", handler, spool, 100, size_t{1} << 20);

  platform::Logger::Instance().ResetToStderr();
  if (argc <= 1) fs::remove_all(work);
  return 0;
}
