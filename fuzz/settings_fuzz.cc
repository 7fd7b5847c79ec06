// The settings-file readers on any content. Input: one selector byte, then
// the file's content.
//  - DecodeTelemetryConf: what it accepts, written back in the settings
//    file's form and decoded again, is the same record; and readTelemetryConf
//    on the same bytes in a file agrees with it.
//  - readConfigFile (the agent configuration): accepts only text the JSON
//    reader parses, and whatever port it returns is what a second read of
//    the same file returns.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/settings.h"
#include "fuzz_support.h"
#include "platform/json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::QuietLog();
  static fuzzing::ScratchFile file;
  static agent::Agent* fixture = [] {
    platform::Env env;
    env.paths.telemetrySettings = file.path();
    env.paths.agentConfig = file.path();
    env.sleep = [](std::chrono::seconds) {};
    return new agent::Agent(std::move(env));
  }();
  if (size < 1) return 0;
  std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  file.Write(content);

  if (data[0] % 2 == 0) {
    agent::TelemetryConf conf;
    auto st = agent::DecodeTelemetryConf(content, conf);
    agent::TelemetryConf viaFile{"untouched", "untouched"};
    auto read = agent::readTelemetryConf(*fixture, viaFile);
    FUZZ_CHECK(read.has_value() == st.has_value(), "reading the file and decoding its bytes disagree");
    if (!st) {
      FUZZ_CHECK(viaFile.OptIn == "untouched" && viaFile.GUID == "untouched", "a failed read changed the record");
      return 0;
    }
    FUZZ_CHECK(viaFile.OptIn == conf.OptIn && viaFile.GUID == conf.GUID);
    const std::string written = agent::EncodeTelemetryConf(conf);
    agent::TelemetryConf back;
    auto again = agent::DecodeTelemetryConf(written, back);
    FUZZ_CHECK(again.has_value(), "the written settings do not decode: " + written);
    FUZZ_CHECK(back.OptIn == conf.OptIn && back.GUID == conf.GUID, "the settings changed in a round trip: " + written);
    FUZZ_CHECK(agent::EncodeTelemetryConf(back) == written, "writing is not stable");
    return 0;
  }

  auto port = agent::readConfigFile(*fixture);
  if (!port) return 0;
  FUZZ_CHECK(platform::json::Parse(content).has_value(), "accepted a configuration that does not parse");
  auto second = agent::readConfigFile(*fixture);
  FUZZ_CHECK(second && *second == *port);
  return 0;
}
