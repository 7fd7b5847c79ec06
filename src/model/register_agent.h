// The registration records exchanged with the telemetry server.
//
// RegisterAgentReq is the request body: one compact JSON object with
// exactly the members "name", "host", "guid", in that order, all strings
// (empty ones included), no line break after it.
//
// RegisterAgentResp is the answer: "opt-in" (matched exactly, else without
// regard to letter case) must be a string or null; other members are
// ignored; a missing member, a null member or a null body leave it empty.
// An empty body, text that isn't one JSON value, or a value other than an
// object or null is an error.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace model {

struct RegisterAgentReq {
  std::string Name;  // "name": the directory server's name
  std::string Host;  // "host": this server's TLS name, ":", the agent port
  std::string GUID;  // "guid": the server GUID
};

struct RegisterAgentResp {
  std::string OptIn;  // "opt-in"
};

platform::Result<std::string> EncodeRegisterAgentReq(const RegisterAgentReq& req);

// The "%+v" form: {Name:... Host:... GUID:...}.
std::string FormatWithNames(const RegisterAgentReq& req);

platform::Result<RegisterAgentResp> DecodeRegisterAgentResp(std::string_view body);

}  // namespace model
