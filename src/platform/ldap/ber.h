// The BER subset that LDAP messages use: single-byte tags, definite lengths
// of at most four length bytes. The writer builds elements by
// concatenation; the reader walks a buffer that is already complete, never
// reads outside it and never allocates from a length it was told.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ldap::ber {

// Universal tags and the class/constructed bits of the identifier byte.
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kEnumerated = 0x0a;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
inline constexpr uint8_t kApplication = 0x40;
inline constexpr uint8_t kContext = 0x80;
inline constexpr uint8_t kConstructed = 0x20;

std::string EncodeLength(size_t length);
std::string Tlv(uint8_t tag, std::string_view content);
std::string Integer(uint8_t tag, int64_t value);
inline std::string OctetString(std::string_view s, uint8_t tag = kOctetString) { return Tlv(tag, s); }
inline std::string Boolean(bool b) { return Tlv(kBoolean, std::string_view(b ? "\xff" : "\x00", 1)); }

struct Element {
  uint8_t tag = 0;
  std::string_view content;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Done() const { return data_.empty(); }
  // The next element, or nullopt when the data is malformed or truncated.
  std::optional<Element> Next();
  // The next element when it carries `tag`.
  std::optional<Element> Expect(uint8_t tag);
  std::optional<int64_t> ExpectInteger(uint8_t tag);
  // Peeks at the next identifier byte (0 when done).
  uint8_t PeekTag() const { return data_.empty() ? 0 : static_cast<uint8_t>(data_[0]); }

 private:
  std::string_view data_;
};

// Decodes an integer's content octets (two's complement, at most 8 bytes).
std::optional<int64_t> DecodeInteger(std::string_view content);

// Parses an identifier byte and a length from the start of `header`.
// Returns the header size and sets *length, 0 when more bytes are needed,
// or -1 when the header is malformed (multi-byte tag, indefinite length,
// more than four length bytes).
int ParseHeader(std::string_view header, size_t* length);

}  // namespace platform::ldap::ber
