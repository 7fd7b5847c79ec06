/*
 * Builds brace-enclosed field lists for log lines, and escapes control bytes in outside text.
 */
#include "platform/log/record.h"

namespace platform {

// An empty field list yields "{}". Blanks go only between fields, never after the last.
std::string FormatRecord(std::initializer_list<RecordField> fields, bool with_names) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out.push_back(' ');
    first = false;
    if (with_names) {
      out.append(name);
      out.push_back(':');
    }
    out.append(value);
  }
  out.push_back('}');
  return out;
}

std::string LogSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass through unchanged, so multibyte UTF-8 stays readable. Only 0x00 to
    // 0x1f and 0x7f are escaped.
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\x";
        // Example: byte 0x1b gives high nibble 1 and low nibble b, so it is written as \x1b.
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
      }
    }
  }
  return out;
}

}  // namespace platform
