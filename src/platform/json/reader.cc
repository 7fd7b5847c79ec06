/*
 * Parses JSON text into a tree of Value nodes and copies chosen members into caller variables.
 * Parser::Run walks the input once, keeping open containers on an explicit stack, and calls
 * ParseString and ParseNumber for scalars. Syntax errors name the offending byte through
 * QuoteChar. The Field factories capture a key view and a target pointer, so both must outlive the
 * Field. DecodeObject matches object members to fields and calls their setters, and Unmarshal runs
 * Parse and then DecodeObject.
 */
#include "platform/json/reader.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/json/writer.h"

namespace platform::json {
namespace {

// Every parse and decode error is of kind kJson with code 0.
Error JsonError(std::string text) { return Error(ErrorKind::kJson, 0, std::move(text)); }

// Only the four white-space characters that JSON allows; std::isspace would also accept \v and \f.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The cast keeps bytes of 0x80 and above from reaching QuoteChar as negative values.
std::string Quoted(char c) { return QuoteChar(static_cast<unsigned char>(c)); }

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  Result<Value> Run() {
    Value root;
    // Explicit stack of open containers; each frame points at the value
    // being filled. Pointers stay valid: a container's children vector is
    // only appended to while it is the innermost open frame.
    std::vector<Value*> stack;
    Value* slot = &root;  // where the next value goes
    for (;;) {
      SkipSpace();
      // Reached for empty input or after a separator, for example "[1,".
      if (pos_ >= in_.size()) return Fail(JsonError("unexpected end of JSON input"));
      char c = in_[pos_];
      bool opened = false;
      switch (c) {
        case '{':
        case '[':
          // The stack size is the number of open containers, so with kMaxDepth at 10000 the
          // 10001st nested bracket fails.
          if (static_cast<int>(stack.size()) >= kMaxDepth) {
            return Fail(JsonError(fmt::format("invalid character {} exceeded max depth", Quoted(c))));
          }
          slot->type = c == '{' ? Type::kObject : Type::kArray;
          ++pos_;
          stack.push_back(slot);
          opened = true;
          break;
        case '"': {
          slot->type = Type::kString;
          auto s = ParseString();
          if (!s) return Fail(s.error());
          slot->text = std::move(*s);
          break;
        }
        case 't':
        case 'f':
        case 'n': {
          // The literal is checked byte by byte through At. For "tru" at the end, the blank yields
          // "invalid character ' ' in literal true (expecting 'e')".
          std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
          for (size_t k = 0; k < word.size(); ++k) {
            if (At(pos_ + k) != word[k]) {
              return Fail(JsonError(fmt::format("invalid character {} in literal {} (expecting {})",
                                                Quoted(At(pos_ + k)), word, Quoted(word[k]))));
            }
          }
          pos_ += word.size();
          slot->type = c == 'n' ? Type::kNull : Type::kBool;
          // A null also gets boolean false.
          slot->boolean = c == 't';
          break;
        }
        default:
          // Any other leading byte, such as '+' or '.', falls through to the beginning-of-value
          // error.
          if (c == '-' || (c >= '0' && c <= '9')) {
            auto n = ParseNumber();
            if (!n) return Fail(n.error());
            slot->type = Type::kNumber;
            slot->text = std::move(*n);
            break;
          }
          return Fail(JsonError(fmt::format("invalid character {} looking for beginning of value", Quoted(c))));
      }

      // After a value (or an opening bracket): find where the next one goes.
      bool first_in_container = opened;
      for (;;) {
        // Once the stack is empty the root is complete and only white space may follow. "1 2"
        // fails on '2' after the top-level value.
        if (stack.empty()) {
          SkipSpace();
          if (pos_ < in_.size()) {
            return Fail(JsonError(fmt::format("invalid character {} after top-level value", Quoted(in_[pos_]))));
          }
          return root;
        }
        Value* top = stack.back();
        SkipSpace();
        if (pos_ >= in_.size()) return Fail(JsonError("unexpected end of JSON input"));
        char d = in_[pos_];
        bool is_obj = top->type == Type::kObject;
        // A closing bracket completes a value in the parent, so the loop goes on to look for the
        // parent's separator or bracket. "[]" closes at once.
        if (d == (is_obj ? '}' : ']')) {
          ++pos_;
          stack.pop_back();
          first_in_container = false;
          continue;
        }
        // Right after an opening bracket no comma is expected. Every later element needs one, so
        // "[1,]" appends an item and then fails on ']' looking for the beginning of a value.
        if (!first_in_container) {
          if (d != ',') {
            return Fail(JsonError(fmt::format("invalid character {} after {}", Quoted(d),
                                              is_obj ? "object key:value pair" : "array element")));
          }
          ++pos_;
          SkipSpace();
          if (pos_ >= in_.size()) return Fail(JsonError("unexpected end of JSON input"));
        }
        if (is_obj) {
          if (in_[pos_] != '"') {
            return Fail(JsonError(fmt::format("invalid character {} looking for beginning of object key string",
                                              Quoted(in_[pos_]))));
          }
          auto key = ParseString();
          if (!key) return Fail(key.error());
          SkipSpace();
          if (pos_ >= in_.size()) return Fail(JsonError("unexpected end of JSON input"));
          if (in_[pos_] != ':') {
            return Fail(JsonError(fmt::format("invalid character {} after object key", Quoted(in_[pos_]))));
          }
          ++pos_;
          // Members keep input order, and duplicate keys are all kept. slot always points at the
          // element just appended, so growing the vector cannot leave it dangling.
          top->members.emplace_back(std::move(*key), Value{});
          slot = &top->members.back().second;
        } else {
          top->items.emplace_back();
          slot = &top->items.back();
        }
        break;
      }
    }
  }

 private:
  // The end of input reads as a blank: it ends a number and completes
  // nothing else, so a number, literal or escape cut short fails on that
  // blank, while an open string or container is an unexpected end.
  char At(size_t p) const { return p < in_.size() ? in_[p] : ' '; }

  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

  // Returns the literal text unconverted. Conversion is done by Int64Field.
  Result<std::string> ParseNumber() {
    size_t start = pos_;
    auto digit = [&](size_t p) { return p < in_.size() && in_[p] >= '0' && in_[p] <= '9'; };
    auto bad = [&](std::string_view where) -> Result<std::string> {
      return Fail(JsonError(fmt::format("invalid character {} {}", Quoted(At(pos_)), where)));
    };
    if (in_[pos_] == '-') ++pos_;
    // A bare "-" or "-x" fails here, and At reports the byte after the sign.
    if (!digit(pos_)) return bad("in numeric literal");
    // A leading zero ends the integer part, so "01" reads as 0 and the top level then fails on the
    // '1'.
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digit(pos_)) return bad("after decimal point in numeric literal");
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digit(pos_)) return bad("in exponent of numeric literal");
      while (digit(pos_)) ++pos_;
    }
    return std::string(in_.substr(start, pos_ - start));
  }

  // Returns -1 when fewer than four bytes remain or any byte is not hex; otherwise a value from 0
  // to 0xFFFF.
  int Hex4(size_t p) const {
    if (p + 4 > in_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char h = in_[p + k];
      int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // At an opening quote; returns the decoded contents. Invalid UTF-8 and
  // lone surrogates become U+FFFD.
  Result<std::string> ParseString() {
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= in_.size()) return Fail(JsonError("unexpected end of JSON input"));
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Raw bytes below 0x20 must be escaped. DEL and bytes of 0x80 and above are accepted here.
      if (c < 0x20) {
        return Fail(JsonError(fmt::format("invalid character {} in string literal", Quoted(static_cast<char>(c)))));
      }
      if (c == '\\') {
        // At returns a blank past the end, so a trailing backslash fails with "invalid character '
        // ' in string escape code".
        char e = At(pos_ + 1);
        pos_ += 2;
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            int cp = Hex4(pos_);
            if (cp < 0) {
              // Report the first byte that is not a hex digit, as it stands.
              size_t bad = pos_;
              while (bad < in_.size() && bad < pos_ + 4 && std::isxdigit(static_cast<unsigned char>(in_[bad]))) ++bad;
              return Fail(JsonError(
                  fmt::format("invalid character {} in \\u hexadecimal character escape", Quoted(At(bad)))));
            }
            pos_ += 4;
            uint32_t code = static_cast<uint32_t>(cp);
            if (code >= 0xD800 && code < 0xDC00) {
              int lo = (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') ? Hex4(pos_ + 2) : -1;
              if (lo >= 0xDC00 && lo < 0xE000) {
                code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
                pos_ += 6;
              } else {
                // An unpaired high surrogate becomes U+FFFD. Any escape after it is read on its
                // own in the next pass.
                code = 0xFFFD;
              }
            } else if (code >= 0xDC00 && code < 0xE000) {
              code = 0xFFFD;
            }
            AppendUtf8(out, code);
            break;
          }
          default:
            return Fail(JsonError(fmt::format("invalid character {} in string escape code", Quoted(e))));
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      // When no valid sequence starts here, one byte is replaced with U+FFFD and skipped, so each
      // bad byte gets its own replacement.
      size_t len = ValidUtf8Prefix(in_.substr(pos_));
      if (len == 0) {
        AppendUtf8(out, 0xFFFD);
        ++pos_;
      } else {
        out.append(in_.data() + pos_, len);
        pos_ += len;
      }
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
};

// Folds ASCII letters only; bytes of 0x80 and above must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// For example, 1.5 given to int64 field "n" yields "json: cannot unmarshal number 1.5 into field n
// of type int64".
std::string TypeMismatch(const Value& v, std::string_view key, std::string_view want) {
  std::string what(v.TypeName());
  if (v.type == Type::kNumber) what += " " + v.text;
  return fmt::format("json: cannot unmarshal {} into field {} of type {}", what, key, want);
}

}  // namespace

std::string_view Value::TypeName() const {
  switch (type) {
    case Type::kNull: return "null";
    case Type::kBool: return "bool";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
  }
  return "value";
}

std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  // U+0080..U+009F are controls, U+00A0 and U+00AD are not printable.
  if (c < 0xa1 || c == 0xad) return fmt::format("'\\u{:04x}'", c);
  std::string s = "'";
  // The two-byte UTF-8 form of code point c: for 0xE9, 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  s.push_back(static_cast<char>(0xC0 | (c >> 6)));
  s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  s.push_back('\'');
  return s;
}

// Each call uses a fresh Parser, because the parser's position only moves forward.
Result<Value> Parse(std::string_view input) { return Parser(input).Run(); }

// The lambda keeps the key view and the target pointer, so both must stay valid as long as the
// Field is used.
Field StringField(std::string_view key, std::string* target) {
  return Field{key, [key, target](const Value& v) -> std::optional<std::string> {
                 if (v.type != Type::kString) return TypeMismatch(v, key, "string");
                 *target = v.text;
                 return std::nullopt;
               }};
}

Field Int64Field(std::string_view key, int64_t* target) {
  return Field{key, [key, target](const Value& v) -> std::optional<std::string> {
                 if (v.type != Type::kNumber) return TypeMismatch(v, key, "int64");
                 int64_t n = 0;
                 const char* b = v.text.data();
                 const char* e = b + v.text.size();
                 // A fraction or exponent such as "1.5" or "1e3" stops from_chars early, so p !=
                 // e. Values outside int64 set ec. Both report a type mismatch.
                 auto [p, ec] = std::from_chars(b, e, n);
                 if (ec != std::errc() || p != e) return TypeMismatch(v, key, "int64");
                 *target = n;
                 return std::nullopt;
               }};
}

Field ObjectField(std::string_view key, std::vector<Field> fields) {
  return Field{key, [key, fields = std::move(fields)](const Value& v) -> std::optional<std::string> {
                 if (v.type != Type::kObject) return TypeMismatch(v, key, "object");
                 auto st = DecodeObject(v, fields);
                 // The nested error text is passed on unchanged, so it names the inner key without
                 // the outer one.
                 if (!st) return st.error().text();
                 return std::nullopt;
               }};
}

Status DecodeObject(const Value& v, std::span<const Field> fields) {
  // A null for the whole value leaves every target untouched.
  if (v.type == Type::kNull) return {};
  if (v.type != Type::kObject) {
    return Fail(JsonError(fmt::format("json: cannot unmarshal {} into a record", v.TypeName())));
  }
  std::optional<std::string> first_error;
  // Each member tries an exact match first, then a case-insensitive one, and the first field in
  // list order wins. Duplicate members are each applied in turn, so the last non-null one decides
  // a field.
  for (const auto& [name, value] : v.members) {
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == name) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields) {
        if (EqualFold(f.key, name)) {
          match = &f;
          break;
        }
      }
    }
    if (!match || value.type == Type::kNull) continue;
    // Decoding goes on after a mismatch, and only the first error text is kept.
    if (auto err = match->set(value); err && !first_error) first_error = std::move(err);
  }
  if (first_error) return Fail(JsonError(*first_error));
  return {};
}

Status Unmarshal(std::string_view input, std::span<const Field> fields) {
  auto v = Parse(input);
  if (!v) return Fail(v.error());
  return DecodeObject(*v, fields);
}

}  // namespace platform::json
