#include "model/register_agent.h"

#include <array>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/log/record.h"

namespace model {

platform::Result<std::string> EncodeRegisterAgentReq(const RegisterAgentReq& req) {
  // Plain strings always encode (invalid UTF-8 becomes \ufffd), so this
  // never fails; the Result leaves room for fields that could.
  std::string out = "{\"name\":";
  platform::json::AppendQuoted(out, req.Name);
  out += ",\"host\":";
  platform::json::AppendQuoted(out, req.Host);
  out += ",\"guid\":";
  platform::json::AppendQuoted(out, req.GUID);
  out += '}';
  return out;
}

std::string FormatWithNames(const RegisterAgentReq& req) {
  return platform::FormatRecord({{"Name", req.Name}, {"Host", req.Host}, {"GUID", req.GUID}}, true);
}

platform::Result<RegisterAgentResp> DecodeRegisterAgentResp(std::string_view body) {
  constexpr std::string_view kOptIn = "opt-in";
  auto value = platform::json::Parse(body);
  if (!value) return platform::Fail(value.error());
  // A member named exactly "opt-in" wins over any that differ only in
  // letter case: when one is present, the others are not looked at (not
  // even for their type).
  if (value->type == platform::json::Type::kObject) {
    bool exact = false;
    for (const auto& member : value->members) exact = exact || member.first == kOptIn;
    if (exact) {
      std::erase_if(value->members, [&](const auto& member) { return member.first != kOptIn; });
    }
  }
  RegisterAgentResp resp;
  std::array fields{platform::json::StringField(kOptIn, &resp.OptIn)};
  if (auto st = platform::json::DecodeObject(*value, fields); !st) return platform::Fail(st.error());
  return resp;
}

}  // namespace model
