// The JSON reader on any bytes. Checked:
//  - a value it accepts, written back as JSON by the agent's own writer,
//    reads back as the same tree (strings as decoded text, numbers as
//    their literal);
//  - decoding into records never fails on input that does not parse, and
//    a parse error is a kJson error;
//  - a record decoded from a parsed value holds only what the value held.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "json_compare.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace {

namespace json = platform::json;

// The tree back as JSON text, iteratively deep values included.
void Write(const json::Value& v, std::string& out) {
  struct Frame {
    const json::Value* v;
    size_t next;
  };
  std::vector<Frame> stack{{&v, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const json::Value& cur = *f.v;
    if (f.next == 0) {
      switch (cur.type) {
        case json::Type::kNull: out += "null"; stack.pop_back(); continue;
        case json::Type::kBool: out += cur.boolean ? "true" : "false"; stack.pop_back(); continue;
        case json::Type::kNumber: out += cur.text; stack.pop_back(); continue;
        case json::Type::kString: json::AppendQuoted(out, cur.text); stack.pop_back(); continue;
        case json::Type::kArray: out += '['; break;
        case json::Type::kObject: out += '{'; break;
      }
    }
    const size_t n = cur.type == json::Type::kArray ? cur.items.size() : cur.members.size();
    if (f.next == n) {
      out += cur.type == json::Type::kArray ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out += ',';
    const json::Value* child;
    if (cur.type == json::Type::kArray) {
      child = &cur.items[f.next];
    } else {
      json::AppendQuoted(out, cur.members[f.next].first);
      out += ':';
      child = &cur.members[f.next].second;
    }
    ++f.next;
    stack.push_back({child, 0});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::QuietLog();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = json::Parse(input);

  std::string s, inner;
  int64_t n = 0;
  const json::Field fields[] = {json::StringField("s", &s), json::Int64Field("n", &n),
                                json::ObjectField("o", {json::StringField("inner", &inner)})};
  auto decoded = json::Unmarshal(input, fields);

  if (!parsed) {
    FUZZ_CHECK(parsed.error().kind() == platform::ErrorKind::kJson, parsed.error().text());
    FUZZ_CHECK(!decoded, "a record was decoded from input that does not parse");
    return 0;
  }
  FUZZ_CHECK(!decoded || parsed->type == json::Type::kObject || parsed->type == json::Type::kNull,
             "a record was decoded from a value that is no object");
  if (decoded && parsed->type == json::Type::kNull) {
    FUZZ_CHECK(s.empty() && n == 0 && inner.empty(), "null changed the record");
  }

  std::string again;
  Write(*parsed, again);
  auto reparsed = json::Parse(again);
  FUZZ_CHECK(reparsed.has_value(), "the written value does not parse: " + again);
  FUZZ_CHECK(fuzzing::SameJson(*parsed, *reparsed), "the written value reads back differently: " + again);
  return 0;
}
