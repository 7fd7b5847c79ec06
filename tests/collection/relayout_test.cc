// The spool-file check and re-layout on its own: verdicts and error texts,
// the exact layout, and that feeding a file in pieces changes nothing.
#include <gtest/gtest.h>

#include <string>

#include "platform/json/relayout.h"

namespace json = platform::json;

namespace {

constexpr json::MemberRule kMembers[] = {
    {"YAVService", json::MemberType::kString},
    {"timestamp", json::MemberType::kInt64},
};
constexpr json::RecordRules kRules{"TelemetryInfoFormat", kMembers};

struct Outcome {
  std::string out;
  std::string error;  // empty when accepted
};

// Runs one whole input through RelayoutValue, which appends to `out`, so `out` starts as `prefix`.
// For example, VerdictsAndErrorTexts passes "kept" so it can check that a rejected input appends
// nothing. `depth` sets the starting indentation: at depth 3, members get 16 spaces (four levels
// of 4), the closing brace gets 12, and the opening brace gets none.
Outcome Whole(const std::string& in, int depth = 0, std::string prefix = {}) {
  Outcome o{std::move(prefix), {}};
  auto st = json::RelayoutValue(o.out, in, depth, kRules);
  // The error text is copied only on failure, so an empty `error` means the input was accepted.
  if (!st) o.error = st.error().text();
  return o;
}

// Feeds `in` in pieces of `piece` bytes the way the spool reader does:
// what Feed leaves over is passed again in front of the next piece.
Outcome Pieces(const std::string& in, size_t piece, int depth = 0) {
  Outcome o;
  // The streaming form writes into the same `out` as it goes, so the output can be compared byte
  // for byte with Whole's.
  json::Relayout r(o.out, depth, kRules);
  std::string pending;
  size_t pos = 0;
  // Feeding stops at the first failure; later bytes are never offered.
  while (pos < in.size() && !r.Failed()) {
    pending += in.substr(pos, piece);
    pos += piece;
    // Feed returns how many bytes it consumed; the rest must be offered again in front of the next
    // piece.
    size_t used = r.Feed(pending);
    pending.erase(0, used);
    // A UTF-8 sequence has at most 4 bytes, so an unfinished one leaves at most 3 bytes waiting;
    // more would mean Feed holds back input for other reasons.
    if (!r.Failed()) EXPECT_LT(pending.size(), 4u) << "only a split UTF-8 sequence may wait";
  }
  // Finish is always called to get the verdict. After a failure the leftover is dropped rather
  // than fed again; otherwise Finish gets the last unconsumed bytes.
  auto st = r.Finish(r.Failed() ? std::string() : pending);
  if (!st) o.error = st.error().text();
  return o;
}

struct VerdictCase {
  const char* name;
  std::string in;
  std::string error;  // empty: accepted
};

// These field phrases are built from kRules: the record name, the member name and its MemberType.
const std::string kTsField = "field TelemetryInfoFormat.timestamp of type int64";
const std::string kSvcField = "field TelemetryInfoFormat.YAVService of type string";

// The cases fix several orders. The first type error wins over later ones, and a syntax error
// anywhere wins over an earlier type error. Rejected numbers are quoted as written, e.g. 1e3. At
// end of input, literal and number errors report a ' ' character. Names only match at the top
// level of an object, but there they match regardless of case or escape spelling. The depth cases
// reject 100000 and 10001 levels.
std::vector<VerdictCase> VerdictCases() {
  return {
      {"valid", R"({"YAVService":"svc","timestamp":1700000000,"extra":[1,{"a":null}]})", ""},
      {"null", "null", ""},
      {"empty_object", " {} ", ""},
      {"members_null", R"({"YAVService":null,"timestamp":null})", ""},
      {"no_known_members", R"({"a":"b"})", ""},
      {"timestamp_min", R"({"timestamp":-9223372036854775808})", ""},
      {"timestamp_minus_zero", R"({"timestamp":-0})", ""},
      {"timestamp_fraction", R"({"timestamp":1.5})", "json: cannot unmarshal number 1.5 into " + kTsField},
      {"timestamp_exponent", R"({"timestamp":1e3})", "json: cannot unmarshal number 1e3 into " + kTsField},
      {"timestamp_string", R"({"timestamp":"123"})", "json: cannot unmarshal string into " + kTsField},
      {"timestamp_too_big", R"({"timestamp":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into " + kTsField},
      {"timestamp_bool", R"({"timestamp":true})", "json: cannot unmarshal bool into " + kTsField},
      {"timestamp_object", R"({"timestamp":{}})", "json: cannot unmarshal object into " + kTsField},
      {"service_number", R"({"YAVService":7})", "json: cannot unmarshal number into " + kSvcField},
      {"service_array", R"({"YAVService":["a"]})", "json: cannot unmarshal array into " + kSvcField},
      {"lower_case_name", R"({"yavservice":7})", "json: cannot unmarshal number into " + kSvcField},
      {"upper_case_name", R"({"TIMESTAMP":"x"})", "json: cannot unmarshal string into " + kTsField},
      {"escaped_name", R"({"time\u0073tamp":"x"})", "json: cannot unmarshal string into " + kTsField},
      {"long_s_name", "{\"time\xc5\xbftamp\":\"x\"}", "json: cannot unmarshal string into " + kTsField},
      {"nested_name_ignored", R"({"a":{"timestamp":"x","YAVService":1}})", ""},
      {"names_in_top_array_ignored", R"([{"timestamp":"x"}])",
       "json: cannot unmarshal array into value of type TelemetryInfoFormat"},
      {"duplicate_second_bad", R"({"timestamp":1,"timestamp":"x"})",
       "json: cannot unmarshal string into " + kTsField},
      {"first_type_error_wins", R"({"timestamp":"x","YAVService":1})",
       "json: cannot unmarshal string into " + kTsField},
      {"syntax_beats_type", R"({"timestamp":"x",})",
       "invalid character '}' looking for beginning of object key string"},
      {"top_string", R"("abc")", "json: cannot unmarshal string into value of type TelemetryInfoFormat"},
      {"top_number", "12", "json: cannot unmarshal number into value of type TelemetryInfoFormat"},
      {"top_bool", "false", "json: cannot unmarshal bool into value of type TelemetryInfoFormat"},
      {"empty", "", "unexpected end of JSON input"},
      {"white_space_only", " \n\t\r ", "unexpected end of JSON input"},
      {"text_after_value", "{} x", "invalid character 'x' after top-level value"},
      {"two_values", "null null", "invalid character 'n' after top-level value"},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0", 9), "invalid character '\\u0089' looking for beginning of value"},
      {"nul_byte", std::string("\0", 1), "invalid character '\\x00' looking for beginning of value"},
      {"byte_order_mark", "\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"open_object", R"({"a":1)", "unexpected end of JSON input"},
      {"open_string", R"({"a":"bc)", "unexpected end of JSON input"},
      {"cut_literal", "tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"bad_literal", "nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"lone_minus", "-", "invalid character ' ' in numeric literal"},
      {"cut_fraction", R"({"a":1.})", "invalid character '}' after decimal point in numeric literal"},
      {"cut_exponent", "1e", "invalid character ' ' in exponent of numeric literal"},
      {"leading_zero", R"({"timestamp":01})", "invalid character '1' after object key:value pair"},
      {"missing_colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"array_separator", R"({"a":[1 2]})", "invalid character '2' after array element"},
      {"trailing_comma_array", R"({"a":[1,]})", "invalid character ']' looking for beginning of value"},
      {"control_in_string", "{\"a\":\"x\ny\"}", "invalid character '\\n' in string literal"},
      {"bad_escape", R"({"a":"\x"})", "invalid character 'x' in string escape code"},
      {"bad_unicode_escape", R"({"a":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {"single_quote", "{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"invalid_utf8_kept_valid", "{\"a\":\"\xff\xfe\"}", ""},
      {"ten_thousand_digits", "{\"n\":" + std::string(10000, '7') + "}", ""},
      {"deep_100000", std::string(100000, '['), "invalid character '[' exceeded max depth"},
      {"deep_100000_in_member", "{\"a\":" + std::string(100000, '['), "invalid character '[' exceeded max depth"},
      {"deep_10001", std::string(10001, '[') + std::string(10001, ']'), "invalid character '[' exceeded max depth"},
  };
}

// Every case starts at depth 3 with "kept" already in `out`. For rejected inputs, `out` must still
// be exactly "kept". Accepted outputs are not compared here; the layout test covers them.
TEST(RelayoutTest, VerdictsAndErrorTexts) {
  for (const auto& c : VerdictCases()) {
    Outcome o = Whole(c.in, 3, "kept");
    EXPECT_EQ(o.error, c.error) << c.name;
    if (!c.error.empty()) EXPECT_EQ(o.out, "kept") << c.name << ": a rejected value must leave nothing behind";
  }
}

// Pieces of 1, 2, 3, 5 and 7 bytes split tokens, escapes and UTF-8 sequences at every offset. The
// extra case adds 2-, 3- and 4-byte sequences plus a stray byte. Both error text and output must
// match the whole-input run.
TEST(RelayoutTest, PiecesGiveTheSameResultAsTheWhole) {
  auto cases = VerdictCases();
  cases.push_back({"utf8_everywhere", "{\"\xc3\xa9\":\"\xe2\x80\xa8\xf0\x9f\x98\x80\xc3\xa9\xe2\x82\xac\xff\"}", ""});
  for (const auto& c : cases) {
    // The limit drops deep_100000, deep_100000_in_member and deep_10001 (20002 bytes). It keeps
    // ten_thousand_digits, which is about 10006 bytes.
    if (c.in.size() > 20000) continue;  // the deep cases cost too much byte by byte
    Outcome whole = Whole(c.in, 3);
    for (size_t piece : {1, 2, 3, 5, 7}) {
      Outcome o = Pieces(c.in, piece, 3);
      EXPECT_EQ(o.error, whole.error) << c.name << " piece " << piece;
      EXPECT_EQ(o.out, whole.out) << c.name << " piece " << piece;
    }
  }
}

// The object plus 9999 brackets makes 10000 levels, which is accepted. By contrast, deep_10001
// with 10001 levels is rejected. The 14-byte prefix covers the brace, a newline, 4 spaces, "a", ":
// ", "[", a newline and one space of the next indent.
TEST(RelayoutTest, NestingOfExactlyTheLimitIsAccepted) {
  std::string obj = "{\"a\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
  Outcome o = Whole(obj);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out.substr(0, 14), "{\n    \"a\": [\n ");
}

TEST(RelayoutTest, LayoutKeepsOrderDuplicatesAndNumberForms) {
  struct Case {
    const char* name;
    std::string in;
    int depth;
    std::string out;
  } cases[] = {
      {"nested", R"({"b":[1,2,{}],"a":{"c":[]},"b":"x"})", 0,
       "{\n"
       "    \"b\": [\n"
       "        1,\n"
       "        2,\n"
       "        {}\n"
       "    ],\n"
       "    \"a\": {\n"
       "        \"c\": []\n"
       "    },\n"
       "    \"b\": \"x\"\n"
       "}"},
      {"white_space_dropped", " { \"a\" : [ ] ,\n\t\"b\" : { } } \n", 0, "{\n    \"a\": [],\n    \"b\": {}\n}"},
      {"number_forms", R"({"n":[1.0E+2,-0,1e-7,0.50,12345678901234567890123]})", 0,
       "{\n    \"n\": [\n        1.0E+2,\n        -0,\n        1e-7,\n        0.50,\n"
       "        12345678901234567890123\n    ]\n}"},
      {"at_depth_three", R"({"a":[true,false,null]})", 3,
       "{\n                \"a\": [\n                    true,\n                    false,\n"
       "                    null\n                ]\n            }"},
      {"html_and_separators", "{\"s\":\"<a href=\\\"x\\\">&\xe2\x80\xa8\xe2\x80\xa9</a>\"}", 0,
       "{\n    \"s\": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u2028\\u2029\\u003c/a\\u003e\"\n}"},
      {"escapes_as_written", R"({"e":"\u00E9\/\n\"\\\ud83d\ude00"})", 0,
       "{\n    \"e\": \"\\u00E9\\/\\n\\\"\\\\\\ud83d\\ude00\"\n}"},
      {"html_in_keys", R"({"<k>":1})", 0, "{\n    \"\\u003ck\\u003e\": 1\n}"},
      {"invalid_utf8", "{\"a\":\"x\xffy\xe2\x82z\xc3\xa9\"}", 0,
       "{\n    \"a\": \"x\\ufffdy\\ufffd\\ufffdz\xc3\xa9\"\n}"},
      {"scalar_null", " null ", 3, "null"},
  };
  // Whole is called without a prefix, so `out` holds only the layout and must equal the expected
  // text exactly.
  for (const auto& c : cases) {
    Outcome o = Whole(c.in, c.depth);
    EXPECT_EQ(o.error, "") << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
  }
}

}  // namespace
