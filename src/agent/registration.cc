/*
 * Registers this server with the telemetry server over HTTPS and returns the opt-in from the
 * answer. The client and the address are checked before any request is built. Each pass of the
 * loop then encodes and posts a request and sorts the outcome three ways. An unreadable body, a
 * request that cannot be encoded, a final status or a reply that does not decode ends the call. A
 * missing answer or a busy status leads to a wait and another pass. A decoded reply returns its
 * opt-in.
 */
#include "agent/registration.h"

#include <fmt/format.h>

#include "model/register_agent.h"
#include "platform/https/client.h"
#include "platform/json/writer.h"
#include "platform/log/logger.h"
#include "tarq/directory_config.h"

namespace agent {
namespace {

constexpr std::string_view kScheme = "https://";
constexpr std::string_view kRegisterPath = "/api/v1/telemetry/register";
constexpr int kLastNoAnswerRetry = 3;   // no answer: retried while the counter is at most this
constexpr int kLastBusyRetry = 5;       // 503/504: retried while the counter is at most this

platform::Error Refusal(std::string text) { return platform::Error::Generic(std::move(text)); }

}  // namespace

// Colons are allowed, so "host:port" passes, while "host/x", "user@host" or an address with a
// space or line break fails.
bool IsUsableAddress(std::string_view address) {
  if (address.empty()) return false;
  for (char ch : address) {
    // The cast makes bytes above 0x7f compare as large rather than negative where char is signed,
    // so non-ASCII bytes are rejected by the second test.
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return false;
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
  }
  return true;
}

platform::Result<std::string> RegisterWithTelemetryServer(Agent& agent, const std::string& address,
                                                          const std::string& agentPort) {
  // A copy: the pointer is fixed after start-up, the copy keeps it alive.
  std::shared_ptr<platform::https::Client> client = agent.state.telemetryClient;
  if (!client) {
    platform::Log("Error registering agent with telemetry server: HTTPS client not initialised");
    return platform::Fail(Refusal("HTTPS client not initialised"));
  }
  if (!IsUsableAddress(address)) {
    // Quoted with escapes: the address may hold line breaks.
    std::string quoted = platform::json::Quote(address);
    platform::Logf("Error registering agent with telemetry server: invalid address {}", quoted);
    return platform::Fail(Refusal(fmt::format("invalid telemetry server address {}", quoted)));
  }

  const std::string serverName = tarq::GetServerName(agent.env.paths);
  const std::string url = fmt::format("{}{}{}", kScheme, address, kRegisterPath);
  // The host announced is the agent's DNS name joined to agentPort, e.g. a DNS name "srv" and port
  // "9000" give "srv:9000".
  const std::string host = agent.state.yavServerDNS + ":" + agentPort;
  int retries = 0;

  for (;;) {
    // The record is rebuilt on every pass, so each attempt sends the GUID held in agent.state at
    // that moment.
    model::RegisterAgentReq req{serverName, host, agent.state.serverGUID};
    auto body = model::EncodeRegisterAgentReq(req);
    if (!body) {
      platform::Logf("Error encoding agent structure to json format, err = {}\n", body.error().text());
      return platform::Fail(body.error());
    }

    auto answer = client->Post(url, "application/json", *body);
    if (!answer) {
      const platform::Error& err = answer.error();
      // An answer whose body could not be read is not retried: the call fails at once, whatever
      // the counter.
      if (platform::https::IsBodyUnreadable(err)) {
        platform::Logf("Error while reading telemetry response for agent {} registration, err: {}",
                       serverName, err.text());
        return platform::Fail(err);
      }
      // The test comes before the increment: attempts at counters 0 to 3 are retried and the one
      // at 4 fails, which makes five attempts.
      if (retries > kLastNoAnswerRetry) {
        platform::Logf("Error sending request to CTS, URI: {}, err: {}", url, err.text());
        return platform::Fail(err);
      }
      agent.env.sleep(agent.env.waits.registrationRetry);
      ++retries;
      continue;
    }

    const long status = answer->status;
    // The busy test runs before the status range test, so a 503 or 504 reaches the error branch
    // only once the counter has passed 5. The counter is shared: two earlier no-answer retries
    // leave it at 2, so only four busy retries remain.
    if ((status == 503 || status == 504) && retries <= kLastBusyRetry) {
      agent.env.sleep(agent.env.waits.registrationRetry);
      ++retries;
      continue;
    }
    // Any status from 300 to 599 is final. Anything below 300 or above 599 goes on to decoding as
    // a success.
    if (status >= 300 && status <= 599) {
      platform::Logf("Telemetry responded with error while registering agent {}: status code = {}, error = {}\n",
                     serverName, status, answer->body);
      // The returned error carries the HTTP status as its code.
      return platform::Fail(platform::Error(platform::ErrorKind::kGeneric, static_cast<int>(status),
                                            fmt::format("telemetry server answered status {}", status)));
    }

    auto resp = model::DecodeRegisterAgentResp(answer->body);
    if (!resp) {
      platform::Logf("Error unmarshalling(JSON) response for agent registration {}", serverName);
      return platform::Fail(resp.error());
    }
    // Success is logged only after the reply has decoded, so a logged registration always has an
    // opt-in behind it.
    platform::Logf("Registered agent with telemetry server : {}", model::FormatWithNames(req));
    return resp->OptIn;
  }
}

}  // namespace agent
