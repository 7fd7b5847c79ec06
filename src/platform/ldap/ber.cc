/*
 * Encodes and decodes the BER elements that LDAP messages are built from. The writers join tag,
 * length and content by concatenation. Reader takes whole elements off the front of a borrowed
 * buffer by narrowing a view, so the buffer must outlive it and every Element it returns.
 * ParseHeader returns a header size, 0 for more bytes needed, or -1 for malformed, so a caller can
 * read a header before the body has arrived.
 */
#include "platform/ldap/ber.h"

namespace platform::ldap::ber {

// Lengths below 128 take one byte. Longer lengths are a byte holding the high bit plus the byte
// count, then the big-endian bytes: 300 gives 0x82 0x01 0x2c. Zero stays in the short form, so the
// loop never yields an empty byte list.
std::string EncodeLength(size_t length) {
  if (length < 0x80) return std::string(1, static_cast<char>(length));
  std::string bytes;
  for (size_t l = length; l > 0; l >>= 8) bytes.insert(bytes.begin(), static_cast<char>(l & 0xff));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

std::string Tlv(uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  out += EncodeLength(content.size());
  out.append(content);
  return out;
}

std::string Integer(uint8_t tag, int64_t value) {
  // Minimal two's complement: drop leading bytes that only repeat the sign.
  std::string bytes;
  // All eight bytes go in big-endian first. Then 128 trims to 00 80, because dropping that 00
  // would make the top bit read as negative, while -1 trims to a single ff.
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((value >> shift) & 0xff));
  size_t start = 0;
  while (start + 1 < bytes.size()) {
    auto b0 = static_cast<uint8_t>(bytes[start]);
    auto b1 = static_cast<uint8_t>(bytes[start + 1]);
    if ((b0 == 0x00 && !(b1 & 0x80)) || (b0 == 0xff && (b1 & 0x80))) {
      ++start;
    } else {
      break;
    }
  }
  return Tlv(tag, std::string_view(bytes).substr(start));
}

int ParseHeader(std::string_view header, size_t* length) {
  if (header.size() < 2) return 0;
  auto tag = static_cast<uint8_t>(header[0]);
  if ((tag & 0x1f) == 0x1f) return -1;  // multi-byte tags are not used by LDAP
  auto first = static_cast<uint8_t>(header[1]);
  if (first < 0x80) {
    *length = first;
    return 2;
  }
  size_t count = first & 0x7f;
  if (count == 0 || count > 4) return -1;  // indefinite, or beyond any sane size
  if (header.size() < 2 + count) return 0;
  size_t l = 0;
  // Big-endian accumulation; with at most four bytes the value fits in 32 bits.
  for (size_t i = 0; i < count; ++i) l = (l << 8) | static_cast<uint8_t>(header[2 + i]);
  *length = l;
  return static_cast<int>(2 + count);
}

std::optional<Element> Reader::Next() {
  size_t length = 0;
  int header = ParseHeader(data_, &length);
  if (header <= 0) return std::nullopt;
  // Compares against the bytes that remain rather than adding header and length, so a huge
  // declared length cannot overflow; a truncated element leaves data_ untouched.
  if (length > data_.size() - static_cast<size_t>(header)) return std::nullopt;
  Element e{static_cast<uint8_t>(data_[0]), data_.substr(static_cast<size_t>(header), length)};
  data_.remove_prefix(static_cast<size_t>(header) + length);
  return e;
}

std::optional<Element> Reader::Expect(uint8_t tag) {
  if (PeekTag() != tag) return std::nullopt;
  return Next();
}

std::optional<int64_t> DecodeInteger(std::string_view content) {
  if (content.empty() || content.size() > 8) return std::nullopt;
  // Sign-extending the first byte and shifting in the rest turns ff 7f into -1 * 256 + 127 = -129.
  int64_t v = static_cast<int8_t>(content[0]);  // sign-extends
  for (size_t i = 1; i < content.size(); ++i) v = (v << 8) | static_cast<uint8_t>(content[i]);
  return v;
}

std::optional<int64_t> Reader::ExpectInteger(uint8_t tag) {
  auto e = Expect(tag);
  if (!e) return std::nullopt;
  return DecodeInteger(e->content);
}

}  // namespace platform::ldap::ber
