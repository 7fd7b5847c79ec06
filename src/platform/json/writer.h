// JSON text as the agent writes it. Strings are escaped exactly so:
// quotation mark and backslash with a backslash; line feed, carriage return
// and tab as \n, \r, \t; other characters below U+0020, '<', '>', '&',
// U+2028 and U+2029 as \u escapes with lower-case hex digits; every byte
// that is not part of valid UTF-8 as \ufffd. Everything else is copied.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::json {

// Appends s as a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Appends the escaped body of a JSON string literal (no quotes). `raw` is
// the text between the quotes of a valid JSON string as it stood in a file:
// its escapes are kept as written, while '<', '>', '&', U+2028 and U+2029
// are escaped and invalid UTF-8 becomes \ufffd.
void AppendReescapedLiteral(std::string& out, std::string_view raw);

// Appends the UTF-8 encoding of the code point cp.
void AppendUtf8(std::string& out, uint32_t cp);

// Length of the valid UTF-8 sequence at the start of s, or 0 if s does not
// start with one. s must not be empty.
size_t ValidUtf8Prefix(std::string_view s);

}  // namespace platform::json
