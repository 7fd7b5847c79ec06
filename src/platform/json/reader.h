// JSON as the agent reads it: the whole input is one value with nothing but
// white space after it. Values are parsed into a small tree without
// recursion; nesting deeper than kMaxDepth is an error, so hostile input
// cannot exhaust the stack.
//
// Records are filled with DecodeObject: a member matches a field's key
// exactly or, failing that, regardless of letter case; members of other
// names are ignored; null (for the whole value or for a member) leaves the
// record or field as it was; a value of the wrong type is an error, while
// the other members are still decoded (the first such error is returned).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::json {

inline constexpr int kMaxDepth = 10000;

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

struct Value {
  Type type = Type::kNull;
  bool boolean = false;
  std::string text;  // string contents (unescaped, UTF-8) or the number's literal
  std::vector<Value> items;                             // array elements
  std::vector<std::pair<std::string, Value>> members;  // object members, in order

  // Declared here and the destructor defined below the class: clang (with
  // libstdc++) cannot define them implicitly while `members` names
  // std::pair<std::string, Value> with Value still incomplete.
  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  // Type name as error texts use it: "string", "number", "object", ...
  std::string_view TypeName() const;
};

inline Value::~Value() = default;

Result<Value> Parse(std::string_view input);

// A byte as syntax-error texts show it: the character it would be as a
// code point below U+0100, quoted the way a string literal prints it.
std::string QuoteChar(unsigned char c);

// One field of a record: its JSON key and how a non-null member value is
// stored. `set` returns an error text when the value has the wrong type.
struct Field {
  std::string_view key;
  std::function<std::optional<std::string>(const Value&)> set;
};

Field StringField(std::string_view key, std::string* target);
// An integer field: only an integer literal that fits int64.
Field Int64Field(std::string_view key, int64_t* target);
// A nested record.
Field ObjectField(std::string_view key, std::vector<Field> fields);

// Fills fields from v. v null: nothing happens. v not an object: error.
Status DecodeObject(const Value& v, std::span<const Field> fields);

// Parse and DecodeObject in one step; the parse error when the input is not
// one JSON value.
Status Unmarshal(std::string_view input, std::span<const Field> fields);

}  // namespace platform::json
