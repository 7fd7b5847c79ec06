// Records that travel on the RPC connection and in the agent's own files.
// Field names are the wire names: the RPC framework carries records by
// field name, the JSON files by the keys given beside each field.
#pragma once

#include <cstdint>
#include <string>

namespace agent {

// Argument of Handler.GetTelemetryHandler. Nothing reads RunID.
struct GetHealthReq {
  uint64_t RunID = 0;
};

// Argument of Handler.TelemetryOptInHandler.
struct OptInReq {
  std::string OptInInfo;
};

// The agent configuration file (JSON keys "Asi" and "agtport") and the
// argument of Handler.UpdateAgentConfig.
struct AgtSpecInfo {
  std::string AgtPort;
};
struct AgtPobInfo {
  AgtSpecInfo Asi;
};

// The telemetry settings file (JSON keys "opt-in" and "guid").
struct TelemetryConf {
  std::string OptIn;
  std::string GUID;
};

using ErrorCodeT = std::string;

// Reply record of every RPC method, in wire field order. HttpOrigErr is an
// error interface on the wire and is nil in every reply the agent sends, so
// it has no member here.
struct RPCResp {
  bool Err = false;
  ErrorCodeT HttpErrorCode;
  std::string HttpErrorMessage;
  int64_t HttpRespCode = 0;
  std::string JsonBytes;
};

inline constexpr const char* kErrInternalError = "ErrInternalError";
inline constexpr const char* kErrOpeningTelConf = "ErrOpeningTelConf";
inline constexpr const char* kErrUnmarshallingFailed = "ErrUnmarshallingFailed";
inline constexpr const char* kErrMarshallingFailed = "ErrMarshallingFailed";
inline constexpr const char* kErrTelConfigWriteFailed = "ErrTelConfigWriteFailed";

inline void FillErrorReply(RPCResp& r, const ErrorCodeT& code, const std::string& message) {
  r.Err = true;
  r.HttpErrorCode = code;
  r.HttpErrorMessage = message;
  r.HttpRespCode = 500;
  r.JsonBytes.clear();
}

inline void FillSuccessReply(RPCResp& r, std::string document = {}) {
  r.Err = false;
  r.HttpErrorCode.clear();
  r.HttpErrorMessage.clear();
  r.HttpRespCode = 200;
  r.JsonBytes = std::move(document);
}

}  // namespace agent
