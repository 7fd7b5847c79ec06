// telemetry-ctl: the administrator's client of the agent's RPC endpoint.
//
//   telemetry-ctl [--addr host:port] collect | optin VALUE | port VALUE | status
//
// Prints the reply record field by field (and the document on collect);
// status prints the endpoint's status page. Exits 1 when the agent cannot
// be reached or answers with an error, 2 on a usage error.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/records.h"
#include "agent/rpc_server.h"
#include "platform/netrpc/client.h"
#include "platform/netrpc/protocol.h"

namespace {

namespace gob = platform::gob;
namespace netrpc = platform::netrpc;
using namespace std::chrono_literals;

int Usage() {
  std::fputs(
      "usage: telemetry-ctl [--addr host:port] collect | optin VALUE | port VALUE | status\n"
      "  default address 127.0.0.1:65302\n",
      stderr);
  return 2;
}

int Status(const netrpc::HostPort& addr) {
  auto page = netrpc::HttpGet(addr, netrpc::kDebugPath, 10s);
  if (!page) {
    fmt::print(stderr, "telemetry-ctl: agent not reachable at {}:{}: {}\n", addr.host, addr.port, page.error().text());
    return 1;
  }
  if (page->status != 200) {
    fmt::print(stderr, "telemetry-ctl: status page answered HTTP {}\n", page->status);
    return 1;
  }
  fmt::print("{}\n", page->body);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string where = "127.0.0.1:65302";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--addr" && i + 1 < args.size()) {
      where = args[i + 1];
      args.erase(args.begin() + i, args.begin() + i + 2);
      --i;
    } else if (args[i].starts_with("--addr=")) {
      where = args[i].substr(7);
      args.erase(args.begin() + i);
      --i;
    }
  }
  auto addr = netrpc::ParseHostPort(where);
  if (!addr) {
    fmt::print(stderr, "telemetry-ctl: {}\n", addr.error().text());
    return 2;
  }
  if (args.empty()) return Usage();
  const std::string& cmd = args[0];
  if (cmd == "status" && args.size() == 1) return Status(*addr);

  std::string method;
  const gob::Type* type = nullptr;
  gob::Value arg;
  if (cmd == "collect" && args.size() == 1) {
    method = "Handler.GetTelemetryHandler";
    type = &agent::GetHealthReqType();
    arg = agent::ToValue(agent::GetHealthReq{});
  } else if (cmd == "optin" && args.size() == 2) {
    method = "Handler.TelemetryOptInHandler";
    type = &agent::OptInReqType();
    arg = agent::ToValue(agent::OptInReq{args[1]});
  } else if (cmd == "port" && args.size() == 2) {
    method = "Handler.UpdateAgentConfig";
    type = &agent::AgtPobInfoType();
    agent::AgtPobInfo info;
    info.Asi.AgtPort = args[1];
    arg = agent::ToValue(info);
  } else {
    return Usage();
  }

  // Collection and port updates can take as long as the agent's own
  // outbound requests; wait generously.
  auto client = netrpc::Client::Dial(*addr, 330s);
  if (!client) {
    fmt::print(stderr, "telemetry-ctl: agent not reachable at {}: {}\n", where, client.error().text());
    return 1;
  }
  gob::Value value;
  if (auto s = (*client)->Call(method, *type, arg, agent::RPCRespType(), value); !s) {
    fmt::print(stderr, "telemetry-ctl: {} failed: {}\n", method, s.error().text());
    return 1;
  }
  const agent::RPCResp r = agent::RPCRespFrom(value);
  fmt::print("Err: {}\nHttpErrorCode: {}\nHttpErrorMessage: {}\nHttpRespCode: {}\n", r.Err, r.HttpErrorCode,
             r.HttpErrorMessage, r.HttpRespCode);
  if (cmd == "collect") fmt::print("JsonBytes:\n{}\n", r.JsonBytes);
  if (r.Err) {
    fmt::print(stderr, "telemetry-ctl: the agent answered {}: {}\n", r.HttpErrorCode, r.HttpErrorMessage);
    return 1;
  }
  return 0;
}
