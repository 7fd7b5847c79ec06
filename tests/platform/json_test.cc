/*
 * Checks the JSON writer's escaping, which inputs the reader accepts, the reader's exact
 * syntax-error texts (and that the spool re-layout gives the same texts), the nesting limit,
 * string decoding, and how Unmarshal matches object members to fields.
 */
#include <gtest/gtest.h>

#include "platform/json/reader.h"
#include "platform/json/relayout.h"
#include "platform/json/writer.h"

namespace json = platform::json;

TEST(JsonWriterTest, EscapesExactly) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote_backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"line_controls", "\n\r\t", R"("\n\r\t")"},
      {"other_controls", std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")"},
      {"html", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"utf8_kept", "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"invalid_bytes", "a\xff\xc3", R"("a\ufffd\ufffd")"},
      {"surrogate_encoded", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"nul", std::string("\0", 1), R"("\u0000")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Quote(c.in), c.out) << c.name;
  }
}

// Exactly one value may appear, with whitespace allowed around it. A 10000-digit number is
// accepted, so the reader puts no limit on the length of number text.
TEST(JsonReaderTest, AcceptsOnlyOneValue) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
  } cases[] = {
      {"object", R"({"a":1})", true},
      {"spaces_around", " \n\t{ }\r\n ", true},
      {"null", "null", true},
      {"empty", "", false},
      {"only_space", "   ", false},
      {"two_values", "{} {}", false},
      {"trailing_text", "{}x", false},
      {"truncated", R"({"a":)", false},
      {"trailing_comma", R"({"a":1,})", false},
      {"leading_zero", "01", false},
      {"bad_escape", R"("\x")", false},
      {"control_in_string", "\"a\x01\"", false},
      {"binary", std::string("\x00\xff\x10", 3), false},
      {"big_number", std::string(10000, '9'), true},
      {"exponent", "-1.5e+10", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Parse(c.in).has_value(), c.ok) << c.name;
  }
}

// The reader and the spool-file re-layout report a syntax error in the
// same words (found by fuzz/json_relayout_fuzz.cc).
TEST(JsonReaderTest, SyntaxErrorTextsMatchTheRelayout) {
  // Truncated input is reported as an invalid ' ' when it ends inside a literal, number or escape.
  // It is reported as an unexpected end when it ends inside a string or an open object.
  struct Case {
    const char* name;
    std::string in;
    std::string text;
  } cases[] = {
      {"after_member", R"({"k": "v"y})", "invalid character 'y' after object key:value pair"},
      {"after_element", "[1 2]", "invalid character '2' after array element"},
      {"number_sign", "-x", "invalid character 'x' in numeric literal"},
      {"number_point", "1.e", "invalid character 'e' after decimal point in numeric literal"},
      {"number_exponent", "1eV", "invalid character 'V' in exponent of numeric literal"},
      {"number_exponent_sign", "1e+V", "invalid character 'V' in exponent of numeric literal"},
      {"bad_hex_escape", "\"\\u12\x10\"", "invalid character '\\x10' in \\u hexadecimal character escape"},
      {"cut_literal", "t", "invalid character ' ' in literal true (expecting 'r')"},
      {"cut_number", "-", "invalid character ' ' in numeric literal"},
      {"cut_fraction", "1.", "invalid character ' ' after decimal point in numeric literal"},
      {"cut_exponent", "[1e", "invalid character ' ' in exponent of numeric literal"},
      {"cut_escape", "\"\\", "invalid character ' ' in string escape code"},
      {"cut_hex_escape", "\"\\u1", "invalid character ' ' in \\u hexadecimal character escape"},
      {"cut_string", "\"abc", "unexpected end of JSON input"},
      {"cut_object", "{\"a\":1", "unexpected end of JSON input"},
      {"too_deep", std::string(10001, '['), "invalid character '[' exceeded max depth"},
      {"non_ascii", "\xcb", "invalid character '\xc3\x8b' looking for beginning of value"},
  };
  // A rule set named "Any" with an empty list, so the re-layout reports only syntax, as the reader
  // does.
  static constexpr platform::json::RecordRules kAny{"Any", {}};
  for (const auto& c : cases) {
    auto parsed = json::Parse(c.in);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().text(), c.text) << c.name;
    std::string out;
    auto relaid = platform::json::RelayoutValue(out, c.in, 0, kAny);
    ASSERT_FALSE(relaid.has_value()) << c.name;
    EXPECT_EQ(relaid.error().text(), c.text) << c.name;
  }
}

// A run of kMaxDepth opening brackets closed again must still parse. So the limit is reached only
// beyond kMaxDepth levels, and 100000 levels fail with an error rather than overflowing the stack.
TEST(JsonReaderTest, DeepNestingIsAnErrorNotACrash) {
  std::string deep(100000, '[');
  auto r = json::Parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid character '[' exceeded max depth");
  std::string ok = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::Parse(ok));
}

TEST(JsonReaderTest, DecodesStringsWithEscapesAndReplacement) {
  auto v = json::Parse(R"("a\u00e9\ud83d\ude00\ud800x\n")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text, "a\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx\n");
  auto bad = json::Parse("\"\xff\"");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->text, "\xef\xbf\xbd");
}

// n starts at 7, so a case that leaves it untouched shows 7 afterwards.
struct Rec {
  std::string a;
  std::string b;
  int64_t n = 7;
};

static platform::Status DecodeRec(const std::string& in, Rec& r) {
  const json::Field f[] = {json::StringField("opt-in", &r.a), json::StringField("guid", &r.b),
                           json::Int64Field("n", &r.n)};
  return json::Unmarshal(in, f);
}

// Names match case-insensitively, and a later duplicate overwrites an earlier one. A null member
// leaves the earlier value, and a top-level null decodes nothing without error. A wrong-typed
// member fails the call, yet the other fields are still filled. Int64Field takes INT64_MIN but
// rejects 2^63, fractions and exponents, leaving 7.
TEST(JsonReaderTest, RecordMatchingRules) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::string a, b;
    int64_t n;
  } cases[] = {
      {"exact", R"({"opt-in":"yes","guid":"g"})", true, "yes", "g", 7},
      {"case_insensitive", R"({"OPT-IN":"yes","Guid":"g"})", true, "yes", "g", 7},
      {"later_wins", R"({"opt-in":"a","opt-in":"b"})", true, "b", "", 7},
      {"fold_then_exact_later_wins", R"({"opt-in":"a","OPT-IN":"b"})", true, "b", "", 7},
      {"null_member_skipped", R"({"opt-in":"a","opt-in":null})", true, "a", "", 7},
      {"null_top", "null", true, "", "", 7},
      {"unknown_ignored", R"({"x":{"opt-in":"deep"},"guid":"g"})", true, "", "g", 7},
      {"wrong_type_others_decoded", R"({"opt-in":1,"guid":"g"})", false, "", "g", 7},
      {"array_top", "[]", false, "", "", 7},
      {"string_top", R"("x")", false, "", "", 7},
      {"int_ok", R"({"n":-9223372036854775808})", true, "", "", INT64_MIN},
      {"int_overflow", R"({"n":9223372036854775808})", false, "", "", 7},
      {"int_fraction", R"({"n":1.0})", false, "", "", 7},
      {"int_exponent", R"({"n":1e3})", false, "", "", 7},
  };
  for (const auto& c : cases) {
    Rec r;
    auto st = DecodeRec(c.in, r);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    EXPECT_EQ(r.a, c.a) << c.name;
    EXPECT_EQ(r.b, c.b) << c.name;
    EXPECT_EQ(r.n, c.n) << c.name;
  }
}
