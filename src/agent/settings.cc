/*
 * Reads and writes the agent's JSON files: the telemetry settings, holding the opt-in and the
 * GUID, and the agent configuration, whose Asi.agtport gives the agent port. Settings writes go
 * through WriteFileAtomic under settingsFileMutex. WriteTelemetrySettingsLocked serves callers
 * that already hold the lock across a read, change and write. New server GUIDs are random
 * version-4 UUIDs built from getrandom bytes.
 */
#include "agent/settings.h"

#include <cerrno>
#include <sys/random.h>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/log/logger.h"
#include "platform/log/record.h"

namespace agent {

namespace json = platform::json;

// With OptIn "yes" and GUID "g" the output is {\n "opt-in": "yes",\n "guid": "g"\n}, indented one
// blank, with both values JSON-quoted.
std::string EncodeTelemetryConf(const TelemetryConf& conf) {
  std::string out = "{\n \"opt-in\": ";
  json::AppendQuoted(out, conf.OptIn);
  out += ",\n \"guid\": ";
  json::AppendQuoted(out, conf.GUID);
  out += "\n}";
  return out;
}

// The fields point into conf, so Unmarshal writes the decoded values straight into the caller's
// record.
platform::Status DecodeTelemetryConf(std::string_view content, TelemetryConf& conf) {
  const json::Field fields[] = {json::StringField("opt-in", &conf.OptIn),
                                json::StringField("guid", &conf.GUID)};
  return json::Unmarshal(content, fields);
}

std::string FormatTelemetryConf(const TelemetryConf& conf) {
  return platform::FormatRecord({{"OptIn", conf.OptIn}, {"GUID", conf.GUID}}, true);
}

// The caller must already hold agent.settingsFileMutex. The file is written with mode 0644.
platform::Status WriteTelemetrySettingsLocked(Agent& agent, std::string_view content) {
  return platform::WriteFileAtomic(agent.env.paths.telemetrySettings, content, 0644);
}

platform::Status WriteTelemetrySettings(Agent& agent, std::string_view content) {
  std::lock_guard lock(agent.settingsFileMutex);
  return WriteTelemetrySettingsLocked(agent, content);
}

// The file is decoded into a separate record that is moved into conf only on success, so conf is
// left untouched on any failure.
platform::Status readTelemetryConf(const Agent& agent, TelemetryConf& conf) {
  auto content = platform::ReadWholeFile(agent.env.paths.telemetrySettings);
  if (!content) {
    platform::Logf("Error in reading the telemetry conf file, err : {}", content.error().text());
    return platform::Fail(content.error());
  }
  TelemetryConf fresh;
  if (auto st = DecodeTelemetryConf(*content, fresh); !st) {
    platform::Logf("Error in Unmarshalling the data : {}", FormatTelemetryConf(fresh));
    return st;
  }
  conf = std::move(fresh);
  return {};
}

namespace {

platform::Status StoreConf(Agent& agent, const TelemetryConf& conf) {
  // Encoding a record of two texts cannot fail; the write can.
  if (auto st = WriteTelemetrySettings(agent, EncodeTelemetryConf(conf)); !st) {
    platform::Log("Error in writing the conf file");
    return st;
  }
  return {};
}

}  // namespace

// conf.GUID is set before the write, so when the write fails conf holds the new GUID and the file
// does not.
platform::Status GenerateAndStoreServerGUID(Agent& agent, TelemetryConf& conf) {
  auto guid = NewServerGUID();
  if (!guid) {
    platform::Logf("Error in generating the server GUID, err : {}", guid.error().text());
    return platform::Fail(guid.error());
  }
  conf.GUID = *guid;
  return StoreConf(agent, conf);
}

platform::Status UpdateOptinConfigInfo(Agent& agent, const std::string& guid, const std::string& optIn) {
  // The braces follow member order, OptIn then GUID, while the parameters come as guid then optIn.
  return StoreConf(agent, TelemetryConf{optIn, guid});
}

// Failures are returned without being logged. The caller decides whether to report them.
platform::Result<std::string> readConfigFile(const Agent& agent) {
  auto content = platform::ReadWholeFile(agent.env.paths.agentConfig);
  if (!content) return platform::Fail(content.error());
  AgtPobInfo info;
  const json::Field fields[] = {
      json::ObjectField("Asi", {json::StringField("agtport", &info.Asi.AgtPort)})};
  if (auto st = json::Unmarshal(*content, fields); !st) return platform::Fail(st.error());
  return info.Asi.AgtPort;
}

platform::Result<std::string> NewServerGUID() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps filling from where it stopped.
  // An interrupted call is retried, and any other error fails the call.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Fail(platform::Error(platform::ErrorKind::kErrno, errno,
                                            "getrandom: " + platform::ErrnoText(errno)));
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // The 16 bytes become 36 characters in 8-4-4-4-12 groups of hex digits. After the masks above,
  // the 13th digit is always 4 and the 17th is one of 8, 9, a or b.
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
}

}  // namespace agent
