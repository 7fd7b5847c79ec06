// The endpoint under load, with the agent's real Handler on a temporary
// Env: many Go clients mixing the three methods while producers keep
// filling the spool, and thousands of idle and trickling connections.
// Loopback only; every loop is bounded in count and time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "agent/handler.h"
#include "agent/rpc_server.h"
#include "agent/settings.h"
#include "rpc/go_peer.h"
#include "support/raw_conn.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The Go callers (tests/load/goload), built once per run.
const std::string& GoLoad(std::string* error) {
  static std::once_flag once;
  static std::string path, build_error;
  std::call_once(once, [] { path = rpctest::GoBuild(TEST_SOURCE_DIR "/load/goload", "goload", &build_error); });
  *error = build_error;
  return path;
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}
size_t Fds() { return CountEntries("/proc/self/fd"); }
size_t Threads() { return CountEntries("/proc/self/task"); }
size_t RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// The highest fd and thread counts seen while it runs.
class Sampler {
 public:
  Sampler() : thread_([this] {
      while (!stop_) {
        max_fds_ = std::max(max_fds_.load(), Fds());
        max_threads_ = std::max(max_threads_.load(), Threads());
        std::this_thread::sleep_for(20ms);
      }
    }) {}
  ~Sampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t maxFds() const { return max_fds_; }
  size_t maxThreads() const { return max_threads_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> max_fds_{0}, max_threads_{0};
  std::thread thread_;
};

class Load : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both ends of thousands of loopback connections live in this process.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 16384);
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  void SetUp() override {
    std::string err;
    go_ = GoLoad(&err);
    ASSERT_FALSE(go_.empty()) << err;
    agent_.state.serverGUID = "4c6f6164-0000-4000-8000-000000000001";
    agent_.state.telemetryServerAddr = "tele:19000";
    agent_.state.agentPort.Set("8443");
    agent_.registerWithTelemetryServer = [this](const std::string&, const std::string& port)
        -> platform::Result<std::string> {
      std::lock_guard l(mu_);
      registrations_.push_back(port);
      return std::string("yes");
    };
    testing_support::WriteFile(env_.env.paths.telemetrySettings,
                               agent::EncodeTelemetryConf({"true", agent_.state.serverGUID}));
  }
  void TearDown() override {
    if (server_) server_->Stop();
    platform::Logger::Instance().ResetToStderr();
  }

  uint16_t Serve(platform::netrpc::Options o) {
    server_ = std::make_unique<agent::RpcServer>(agent::RpcMethods::For(handler_), o);
    EXPECT_TRUE(server_->Register());
    auto port = server_->Start(0);
    EXPECT_TRUE(port) << port.error().text();
    addr_ = "127.0.0.1:" + std::to_string(port.value_or(0));
    return port.value_or(0);
  }

  std::string Go(const std::string& args) { return rpctest::Shell("'" + go_ + "' " + args + " -addr " + addr_); }

  testing_support::TempDir tmp_;
  testing_support::TestEnv env_{tmp_.path()};
  agent::Agent agent_{env_.env};
  agent::Handler handler_{agent_};
  std::unique_ptr<agent::RpcServer> server_;
  std::string go_, addr_;
  std::mutex mu_;
  std::vector<std::string> registrations_;
};

platform::netrpc::Options LoadOptions() {
  platform::netrpc::Options o;
  o.idleThreadExit = 200ms;  // so that the idle state is reached quickly
  o.httpReadTimeout = 1s;
  return o;
}

TEST_F(Load, MixedCallsWhileProducersFillTheSpoolDeliverEveryFileOnce) {
  const auto options = LoadOptions();
  Serve(options);
  const std::string ids = tmp_ / "ids.txt";
  // Warm up every path once, then let the call threads end: the idle state.
  ASSERT_EQ(Go("mix -clients 1 -calls 3 -ids " + ids), "{\"failed\":[],\"ok\":3}\n");
  std::this_thread::sleep_for(1s);
  const size_t idle_rss = RssKb();
  const size_t base_threads = Threads(), base_fds = Fds();

  // Producers write each file outside the spool and rename it in whole,
  // each with a unique id, until the callers are done (bounded).
  const std::string staging = tmp_ / "staging";
  fs::create_directories(staging);
  std::atomic<bool> done{false};
  std::atomic<int> produced{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&, p] {
      for (int k = 0; k < 3000 && !done; ++k) {
        const std::string id = "file-" + std::to_string(p) + "-" + std::to_string(k);
        const std::string tmp = staging + "/" + id;
        testing_support::WriteFile(tmp, R"({"YAVService":")" + id + R"(","timestamp":1709647629,"load":[)" +
                                            std::to_string(k) + "]}");
        fs::rename(tmp, env_.env.paths.spoolDir + id + ".json");
        ++produced;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  Sampler sampler;
  const std::string out = Go("mix -clients 64 -calls 10000 -ids " + ids);
  done = true;
  for (auto& t : producers) t.join();
  sampler.Stop();
  EXPECT_EQ(out, "{\"failed\":[],\"ok\":10000}\n");

  // What is left in the spool goes with one last collection.
  ASSERT_EQ(Go("collect -ids " + ids), "{\"failed\":[],\"ok\":1}\n");
  EXPECT_EQ(CountEntries(env_.env.paths.spoolDir.c_str()), 0u);

  std::map<std::string, int> seen;
  std::ifstream in(ids);
  for (std::string line; std::getline(in, line);) ++seen[line];
  EXPECT_EQ(seen.size(), static_cast<size_t>(produced.load()));
  for (auto& [id, n] : seen) EXPECT_EQ(n, 1) << id << " delivered " << n << " times";
  for (int p = 0; p < 2; ++p) EXPECT_TRUE(seen.contains("file-" + std::to_string(p) + "-0")) << "producer " << p;
  {
    std::lock_guard l(mu_);
    EXPECT_FALSE(registrations_.empty()) << "no port change reached registration";
  }

  // Bounded while it ran: call threads by maxCalls (+1 kept for I/O), plus
  // the producers and the sampler; descriptors by the 64 connections (both
  // ends here), the spool files being written and read, and the log.
  EXPECT_LE(sampler.maxThreads(), base_threads + options.maxCalls + 1 + 3);
  EXPECT_LE(sampler.maxFds(), base_fds + 2 * 64 + options.maxCalls * 3 + 16);

  // Afterwards the threads end and memory returns near its idle level.
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(Threads(), base_threads + 1);
  // (A few MB stay: the allocator's arenas and cached thread stacks.) A
  // sanitizer's own allocator and shadow memory keep far more, so the
  // figure says nothing about the agent there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  (void)idle_rss;
#else
  EXPECT_LE(RssKb(), idle_rss + 6 * 1024) << "idle " << idle_rss << " kB";
#endif
}

using testing_support::RawConn;

TEST_F(Load, IdleConnectionsAndSlowlorisHeadersDoNotStopOtherCallers) {
  const auto options = LoadOptions();
  const uint16_t port = Serve(options);
  const std::string ids = tmp_ / "ids.txt";
  const size_t base_threads = Threads(), base_fds = Fds();

  // 2,000 connections: idle call streams (which have no idle limit), idle
  // HTTP connections and headers trickled a byte at a time.
  std::vector<std::unique_ptr<RawConn>> streams, idle, slow;
  for (int i = 0; i < 2000; ++i) {
    auto c = std::make_unique<RawConn>(port);
    ASSERT_TRUE(c->ok()) << "connection " << i;
    switch (i % 4) {
      case 0:
        c->Send("CONNECT /_goRPC_ HTTP/1.0\n\n");
        streams.push_back(std::move(c));
        break;
      case 1: idle.push_back(std::move(c)); break;
      default:
        c->Send("GET /debug/rpc HTTP/1.1\r\nHost: x\r\nX-Slow: ");
        slow.push_back(std::move(c));
    }
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int round = 0; round < 100 && !stop; ++round) {
      for (auto& c : slow) c->Send("a");
      std::this_thread::sleep_for(50ms);
    }
  });
  Sampler sampler;
  EXPECT_EQ(Go("mix -clients 8 -calls 600 -ids " + ids), "{\"failed\":[],\"ok\":600}\n");

  // The header deadline cuts trickled and idle HTTP connections.
  std::this_thread::sleep_for(options.httpReadTimeout + 1s);
  size_t cut = 0;
  for (auto& c : slow) cut += c->ClosedByPeer();
  for (auto& c : idle) cut += c->ClosedByPeer();
  EXPECT_EQ(cut, slow.size() + idle.size());
  stop = true;
  trickle.join();
  EXPECT_EQ(Go("mix -clients 4 -calls 30 -ids " + ids), "{\"failed\":[],\"ok\":30}\n");
  sampler.Stop();

  EXPECT_LE(sampler.maxThreads(), base_threads + options.maxCalls + 1 + 2);
  EXPECT_LE(sampler.maxFds(), base_fds + 2 * 2000 + 2 * 8 + 32);

  // Once the callers hang up, the server lets go of every descriptor.
  streams.clear();
  idle.clear();
  slow.clear();
  size_t fds = Fds();
  for (int i = 0; i < 50 && fds > base_fds + 2; ++i) {
    std::this_thread::sleep_for(100ms);
    fds = Fds();
  }
  EXPECT_LE(fds, base_fds + 2);
}

}  // namespace
