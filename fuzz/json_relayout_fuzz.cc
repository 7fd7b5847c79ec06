// The spool-file test and re-layout on any bytes. Input: one byte for the
// base depth, one for how the text is cut into pieces, then the text.
// Checked:
//  - a rejected text leaves the output exactly as it was;
//  - fed in pieces (as files are streamed) the verdict and output are
//    those of the whole text at once;
//  - it accepts exactly what the JSON reader parses and whose record
//    members have the right types (the reader's record decoding as the
//    reference), and syntax errors read the same in both;
//  - an accepted text laid out again parses to the same tree, and laying
//    out the output again changes nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "json_compare.h"
#include "platform/json/reader.h"
#include "platform/json/relayout.h"

namespace {

namespace json = platform::json;

constexpr json::MemberRule kMembers[] = {
    {"YAVService", json::MemberType::kString},
    {"timestamp", json::MemberType::kInt64},
};
constexpr json::RecordRules kRules{"TelemetryInfoFormat", kMembers};
constexpr json::RecordRules kNoRules{"Any", {}};
constexpr std::string_view kMark = "[mark]";

// Streams `text` through a Relayout the way the collection reads a file:
// pieces of varying size, the unconsumed tail carried to the next piece.
platform::Status Streamed(std::string& out, std::string_view text, int depth, uint8_t cuts) {
  json::Relayout r(out, depth, kRules);
  std::string carry;
  size_t at = 0;
  size_t k = 0;
  while (at < text.size()) {
    const size_t piece = 1 + ((cuts >> (k++ % 8)) & 7) * (cuts % 5 + 1);
    std::string buf = carry;
    buf.append(text.substr(at, piece));
    at += std::min(piece, text.size() - at);
    const size_t used = r.Feed(buf);
    FUZZ_CHECK(used <= buf.size());
    if (r.Failed()) return r.Finish();
    FUZZ_CHECK(buf.size() - used <= 3, "Feed left more than a split UTF-8 sequence");
    carry = buf.substr(used);
  }
  return r.Finish(carry);
}

bool IsTypeError(const platform::Error& e) { return e.text().starts_with("json: cannot unmarshal"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::QuietLog();
  if (size < 2) return 0;
  const int depth = data[0] % (json::Relayout::kMaxBaseDepth + 1);
  const uint8_t cuts = data[1];
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::string whole(kMark);
  auto verdict = json::RelayoutValue(whole, text, depth, kRules);
  if (!verdict) FUZZ_CHECK(whole == kMark, "a rejected text changed the output");

  std::string pieces(kMark);
  auto streamed = Streamed(pieces, text, depth, cuts);
  FUZZ_CHECK(streamed.has_value() == verdict.has_value(), "streaming changed the verdict");
  if (!verdict) FUZZ_CHECK(streamed.error().text() == verdict.error().text(), "streaming changed the error text");
  FUZZ_CHECK(pieces == whole, "streaming changed the output");

  std::string plain(kMark);
  auto syntax = json::RelayoutValue(plain, text, depth, kNoRules);
  auto parsed = json::Parse(text);
  // Without rules the only type error left is a top-level value that is no
  // object (or null).
  const bool syntaxOk = syntax.has_value() || IsTypeError(syntax.error());
  FUZZ_CHECK(syntaxOk == parsed.has_value(), "the re-layout and the reader disagree on syntax: " +
                                                           (syntax ? std::string() : syntax.error().text()) + " / " +
                                                           (parsed ? std::string() : parsed.error().text()));
  if (!parsed) {
    FUZZ_CHECK(syntax.error().text() == parsed.error().text(),
               "syntax errors differ: " + syntax.error().text() + " / " + parsed.error().text());
    FUZZ_CHECK(!verdict && !IsTypeError(verdict.error()), "a syntax error reported as a type error");
    return 0;
  }
  FUZZ_CHECK(plain == whole || !verdict, "the rules changed the layout");

  std::string yav;
  int64_t ts = 0;
  const json::Field fields[] = {json::StringField("YAVService", &yav), json::Int64Field("timestamp", &ts)};
  auto record = json::DecodeObject(*parsed, fields);
  FUZZ_CHECK(record.has_value() == verdict.has_value(),
             "the record test and the reader's record decoding disagree: " +
                 (verdict ? std::string("accepted") : verdict.error().text()) + " / " +
                 (record ? std::string("accepted") : record.error().text()));
  if (!verdict) return 0;

  const std::string_view laid = std::string_view(whole).substr(kMark.size());
  auto reparsed = json::Parse(laid);
  FUZZ_CHECK(reparsed.has_value(), "the laid-out text does not parse");
  FUZZ_CHECK(fuzzing::SameJson(*parsed, *reparsed), "the laid-out text means something else");

  std::string twice;
  auto again = json::RelayoutValue(twice, laid, depth, kRules);
  FUZZ_CHECK(again.has_value(), "the laid-out text is rejected");
  FUZZ_CHECK(twice == laid, "laying out twice changes the text");
  return 0;
}
