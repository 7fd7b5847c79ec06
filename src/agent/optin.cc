// Handler.TelemetryOptInHandler: stores a new opt-in in the settings file.
#include "agent/handler.h"
#include "agent/settings.h"
#include "platform/fs.h"
#include "platform/log/logger.h"
#include "platform/log/record.h"

namespace agent {
namespace {

void Refuse(RPCResp& resp, const char* code, const std::string& message, const std::string& detail_label,
            const std::string& detail) {
  platform::Logf("{}, {} : {}", message, detail_label, detail);
  FillErrorReply(resp, code, message);
}

}  // namespace

platform::Status Handler::TelemetryOptInHandler(const OptInReq& req, RPCResp& resp, CallContext&) {
  EnterMethodFrame(agent_);
  platform::Logf("Received the OptIn change request : {}", platform::FormatRecord({{"OptInInfo", platform::LogSafe(req.OptInInfo)}}, false));

  // Read, change and write under one lock, so a write from start-up cannot
  // slip in between and be lost.
  std::lock_guard lock(agent_.settingsFileMutex);
  auto content = platform::ReadWholeFile(agent_.env.paths.telemetrySettings);
  if (!content) {
    Refuse(resp, kErrOpeningTelConf, "Error while reading the telemetry conf file", "err", content.error().text());
    return {};
  }
  TelemetryConf conf;
  if (auto st = DecodeTelemetryConf(*content, conf); !st) {
    Refuse(resp, kErrUnmarshallingFailed, "Error in Unmarshalling the telemety conf", "data", platform::LogSafe(FormatTelemetryConf(conf)));
    return {};
  }
  conf.OptIn = req.OptInInfo;
  // Encoding two texts cannot fail, so "Error in marshalling the OptIn data"
  // (ErrMarshallingFailed) has no way to happen here.
  if (auto st = WriteTelemetrySettingsLocked(agent_, EncodeTelemetryConf(conf)); !st) {
    Refuse(resp, kErrTelConfigWriteFailed, "Error while writing the conf file", "err", st.error().text());
    return {};
  }
  FillSuccessReply(resp);
  return {};
}

}  // namespace agent
