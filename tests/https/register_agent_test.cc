// The registration records on their own: the exact request bytes and the
// answer decoding rules.
#include <gtest/gtest.h>

#include "model/register_agent.h"

namespace {

TEST(RegisterAgentReqTest, CompactWithExactEscaping) {
  struct Case {
    const char* name;
    model::RegisterAgentReq req;
    std::string json;
  };
  const Case cases[] = {
      {"Empty", {"", "", ""}, R"({"name":"","host":"","guid":""})"},
      {"Plain", {"SRV1", "h.example:8000", "0f1e"}, R"({"name":"SRV1","host":"h.example:8000","guid":"0f1e"})"},
      {"Controls", {"a\r\n\t\x01\x1f", "\"\\", "\x7f"}, R"({"name":"a\r\n\t\u0001\u001f","host":"\"\\","guid":")" "\x7f" R"("})"},
      {"HtmlAndSeparators", {"<&>", "\xe2\x80\xa8\xe2\x80\xa9", "\xc3\xa9"},
       R"({"name":"\u003c\u0026\u003e","host":"\u2028\u2029","guid":")" "\xc3\xa9" R"("})"},
      {"InvalidUtf8", {"\xff", "\xc3", "a\xed\xa0\x80"}, R"({"name":"\ufffd","host":"\ufffd","guid":"a\ufffd\ufffd\ufffd"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = model::EncodeRegisterAgentReq(c.req);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, c.json);
  }
  EXPECT_EQ(model::FormatWithNames({"S", "h:1", "g"}), "{Name:S Host:h:1 GUID:g}");
}

TEST(RegisterAgentRespTest, Decoding) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string optIn;
  };
  const Case cases[] = {
      {"Exact", R"({"opt-in":"yes"})", true, "yes"},
      {"Capitals", R"({"OPT-IN":"no"})", true, "no"},
      {"ExactWinsOverLaterFold", R"({"opt-in":"yes","Opt-in":"no"})", true, "yes"},
      {"ExactWinsOverEarlierFold", R"({"Opt-in":"no","opt-in":"yes"})", true, "yes"},
      {"NullMember", R"({"opt-in":null})", true, ""},
      {"NullBody", "null", true, ""},
      {"BlanksAround", " \n{\"opt-in\":\"y\"}\t", true, "y"},
      {"Empty", "", false, ""},
      {"OnlyBlanks", "  ", false, ""},
      {"Number", R"({"opt-in":1})", false, ""},
      {"Object", R"({"opt-in":{}})", false, ""},
      {"String", R"("yes")", false, ""},
      {"Array", R"([{"opt-in":"yes"}])", false, ""},
      {"TwoValues", R"({} {})", false, ""},
      {"Truncated", R"({"opt-in":"ye)", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = model::DecodeRegisterAgentResp(c.body);
    ASSERT_EQ(resp.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(resp->OptIn, c.optIn);
  }
}

}  // namespace
