#include "platform/json/relayout.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/memory.h"

namespace platform::json {
namespace {

constexpr size_t kIndentWidth = 4;

// A line feed followed by enough blanks for the deepest line, and 16 bytes
// to spare so copies may run in whole 16-byte blocks.
constexpr size_t kIndentTableSize = 1 + kIndentWidth * (kMaxDepth + Relayout::kMaxBaseDepth + 2) + 16;
constexpr std::array<char, kIndentTableSize> MakeIndentTable() {
  std::array<char, kIndentTableSize> t{};
  t[0] = '\n';
  for (size_t i = 1; i < t.size(); ++i) t[i] = ' ';
  return t;
}
constexpr std::array<char, kIndentTableSize> kIndentTable = MakeIndentTable();

struct ByteClasses {
  // Bytes copied unchanged inside a string: printable ASCII other than the
  // quote, the backslash and the three characters that get escaped.
  std::array<bool, 256> plain{};
  std::array<bool, 256> space{};
  std::array<bool, 256> digit{};
};

constexpr ByteClasses MakeClasses() {
  ByteClasses c;
  for (int b = 0x20; b < 0x80; ++b) {
    c.plain[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  }
  c.space[' '] = c.space['\t'] = c.space['\n'] = c.space['\r'] = true;
  for (int b = '0'; b <= '9'; ++b) c.digit[b] = true;
  return c;
}

constexpr ByteClasses kClasses = MakeClasses();

inline bool IsPlain(char c) { return kClasses.plain[static_cast<unsigned char>(c)]; }
inline bool IsSpace(char c) { return kClasses.space[static_cast<unsigned char>(c)]; }
inline bool IsDigit(char c) { return kClasses.digit[static_cast<unsigned char>(c)]; }
inline bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline const char* SkipSpace(const char* p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
  return p;
}

int HexValue(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  return h - 'A' + 10;
}

// Decodes the inside of a syntactically valid string literal.
std::string DecodeLiteral(std::string_view raw) {
  std::string s;
  size_t i = 0;
  auto hex4 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<uint32_t>(HexValue(raw[at + k]));
    return v;
  };
  while (i < raw.size()) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '\\') {
      char e = raw[i + 1];
      i += 2;
      switch (e) {
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          uint32_t cp = hex4(i);
          i += 4;
          if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
            uint32_t lo = hex4(i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            }
          }
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          AppendUtf8(s, cp);
          break;
        }
        default: s.push_back(e); break;  // '"', '\\', '/'
      }
      continue;
    }
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = ValidUtf8Prefix(raw.substr(i));
    if (len == 0) {
      AppendUtf8(s, 0xFFFD);
      ++i;
    } else {
      s.append(raw.substr(i, len));
      i += len;
    }
  }
  return s;
}

// Upper-case fold for matching ASCII keys: ASCII letters, and the two code
// points whose upper case is ASCII (U+017F long s, U+0131 dotless i).
std::string FoldUpper(std::string_view s) {
  std::string f;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'a' && c <= 'z') {
      f.push_back(static_cast<char>(c - 32));
    } else if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
      f.push_back('S');
      ++i;
    } else if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB1) {
      f.push_back('I');
      ++i;
    } else {
      f.push_back(static_cast<char>(c));
    }
  }
  return f;
}

// No matching name is longer than this as written (every character as a
// six-byte \u escape, with room to spare).
constexpr size_t kMaxRawKey = 96;

Error JsonError(std::string text) { return Error(ErrorKind::kJson, 0, std::move(text)); }

// Room that must be free in out_ before Run takes a step: the deepest line
// break and indentation plus a few characters. Runs of string bytes and
// digits are cut to the room there is.
constexpr size_t kStepRoom = kIndentWidth * (kMaxDepth + Relayout::kMaxBaseDepth + 2) + 64;
constexpr size_t kSmallRoom = 16;  // one escape or one quote

#define RELAYOUT_INLINE [[gnu::always_inline]] inline

RELAYOUT_INLINE void Put(char*& w, char c) { *w++ = c; }
RELAYOUT_INLINE void Put(char*& w, const char* s, size_t n) {
  std::memcpy(w, s, n);
  w += n;
}
template <size_t N>
RELAYOUT_INLINE void Put(char*& w, const char (&s)[N]) {
  Put(w, s, N - 1);
}

RELAYOUT_INLINE void Copy16(char* to, const char* from) {
#ifdef __SSE2__
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
#else
  std::memcpy(to, from, 16);
#endif
}

// Copies the run of plain string bytes at p to w, looking at no more than
// n bytes, and returns its length. Whole 16-byte blocks are stored before
// they are looked at, so up to 16 bytes past the run may be written: w
// must have room for n + 16.
RELAYOUT_INLINE size_t CopyPlainRun(const char* p, size_t n, char* w) {
  size_t i = 0;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + i), v);
    // Signed compare: below 0x20 and from 0x80 up both read as less than ' '.
    __m128i special = _mm_cmplt_epi8(v, space);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, lt));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, gt));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, amp));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n && IsPlain(p[i]); ++i) w[i] = p[i];
  return i;
}

}  // namespace

Relayout::Relayout(std::string& out, int baseDepth, RecordRules rules)
    : out_(out),
      mark_(out.size()),
      baseDepth_(static_cast<size_t>(std::clamp(baseDepth, 0, kMaxBaseDepth))),
      rules_(rules) {
  stack_.reserve(64);
}

size_t Relayout::Feed(std::string_view data) {
  const char* p = Drive(data.data(), data.data() + data.size(), false);
  return static_cast<size_t>(p - data.data());
}

Status Relayout::Finish(std::string_view rest) {
  if (state_ != kFailed) Drive(rest.data(), rest.data() + rest.size(), true);
  // The end of input reads as a blank: it ends a number and completes
  // nothing else, so "1." and "tru" fail on that blank, while an open
  // string or container is an unexpected end.
  static constexpr char kBlank = ' ';
  if (state_ != kFailed) Drive(&kBlank, &kBlank + 1, true);
  if (state_ != kFailed && state_ != kEndTop) {
    syntaxError_ = "unexpected end of JSON input";
    state_ = kFailed;
  }
  const std::string& err = state_ == kFailed ? syntaxError_ : typeError_;
  if (err.empty()) return {};
  out_.resize(mark_);
  return platform::Fail(JsonError(err));
}

// Runs the machine with out_ opened up to its capacity, growing it when
// Run stops for want of room.
const char* Relayout::Drive(const char* p, const char* end, bool final) {
  for (;;) {
    const size_t used = out_.size();
    if (out_.capacity() - used < 2 * kStepRoom) {
      out_.reserve(std::max(out_.capacity() * 2, used + 4 * kStepRoom));
      PreferHugePages(out_.data(), out_.capacity());
    }
    suspended_ = false;
    out_.resize_and_overwrite(out_.capacity(), [&](char* buf, size_t n) {
      Out o{buf + used, buf + n};
      p = Run(p, end, final, o);
      return static_cast<size_t>(o.w - buf);
    });
    if (!suspended_) return p;
  }
}

const char* Relayout::Fail(const char* p, std::string_view context) {
  syntaxError_ = fmt::format("invalid character {} {}", QuoteChar(static_cast<unsigned char>(*p)), context);
  state_ = kFailed;
  return p;
}

// Copies in whole blocks; the bytes written past the line's end lie in the
// free room and are overwritten by what follows.
RELAYOUT_INLINE void Relayout::Newline(Out& o, size_t depth) const {
  const size_t n = 1 + kIndentWidth * (baseDepth_ + depth);
  for (size_t i = 0; i < n; i += 16) Copy16(o.w + i, kIndentTable.data() + i);
  o.w += n;
}

int Relayout::CurrentCheck() const {
  if (stack_.empty()) return kCheckTop;
  if (stack_.size() == 1) return memberCheck_;  // kCheckNone inside a top-level array
  return kCheckNone;
}

void Relayout::TypeError(int check, std::string_view what) {
  if (!typeError_.empty()) return;
  if (check == kCheckTop) {
    typeError_ = fmt::format("json: cannot unmarshal {} into value of type {}", what, rules_.recordName);
    return;
  }
  const MemberRule& rule = rules_.members[static_cast<size_t>(check)];
  typeError_ = fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", what, rules_.recordName,
                           rule.key, rule.type == MemberType::kString ? "string" : "int64");
}

int Relayout::MatchKey() const {
  if (keyRaw_.size() > kMaxRawKey) return kCheckNone;
  std::string name = DecodeLiteral(keyRaw_);
  for (size_t i = 0; i < rules_.members.size(); ++i) {
    if (rules_.members[i].key == name) return static_cast<int>(i);
  }
  std::string folded = FoldUpper(name);
  for (size_t i = 0; i < rules_.members.size(); ++i) {
    if (FoldUpper(rules_.members[i].key) == folded) return static_cast<int>(i);
  }
  return kCheckNone;
}

void Relayout::EndString() {
  if (!inKey_) {
    AfterValue();
    return;
  }
  inKey_ = false;
  state_ = kAfterKey;
  if (captureKey_) {
    memberCheck_ = MatchKey();
    captureKey_ = false;
  }
}

void Relayout::EndNumber() {
  if (checkNumber_) {
    checkNumber_ = false;
    int64_t value = 0;
    const char* b = numberText_.data();
    const char* e = b + numberText_.size();
    auto [ptr, ec] = std::from_chars(b, e, value);
    if (!numberIsInteger_ || ec != std::errc() || ptr != e) TypeError(numberCheck_, "number " + numberText_);
  }
  AfterValue();
}

// Inside a string body; returns where it stopped. Stops without progress
// at a UTF-8 lead byte whose sequence may continue in the next piece, or
// (with suspended_ set) when out_ is full.
RELAYOUT_INLINE const char* Relayout::ScanString(const char* p, const char* end, bool final, Out& o) {
  while (p < end) {
    const size_t room = static_cast<size_t>(o.end - o.w);
    if (room <= 2 * kSmallRoom) {
      suspended_ = true;
      return p;
    }
    const size_t avail = static_cast<size_t>(end - p);
    const size_t run = CopyPlainRun(p, std::min(avail, room - 2 * kSmallRoom), o.w);
    o.w += run;
    if (captureKey_) keyRaw_.append(p, run);
    p += run;
    if (p == end) return p;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      Put(o.w, '"');
      EndString();
      return p + 1;
    }
    if (IsPlain(static_cast<char>(c))) continue;  // the run stopped for room
    if (c == '\\') {
      Put(o.w, '\\');
      if (captureKey_) keyRaw_.push_back('\\');
      state_ = kEscape;
      return p + 1;
    }
    if (c < 0x20) return Fail(p, "in string literal");
    if (c < 0x80) {  // '<', '>' or '&'
      Put(o.w, c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026", 6);
      if (captureKey_) keyRaw_.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    const size_t left = static_cast<size_t>(end - p);
    if (left < 4 && !final) return p;  // the sequence may go on in the next piece
    const size_t len = ValidUtf8Prefix(std::string_view(p, left < 4 ? left : 4));
    if (len == 0) {
      Put(o.w, "\\ufffd");
      if (captureKey_) keyRaw_.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
        (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
      Put(o.w, p[2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
    } else {
      Put(o.w, p, len);
    }
    if (captureKey_) keyRaw_.append(p, len);
    p += len;
  }
  return p;
}

const char* Relayout::Run(const char* p, const char* end, bool final, Out& out) {
  // A local cursor the compiler can keep in registers: stores of output
  // bytes through it cannot touch it.
  Out o = out;
  p = Steps(p, end, final, o);
  out = o;
  return p;
}

// Each step leaves state_ exact, so the machine can stop after any step and
// resume there; where the next step is known it is jumped to directly,
// which keeps the common transitions (key, colon, value, comma) free of a
// dispatch on state_.
#define RELAYOUT_NEXT(label)                               \
  do {                                                     \
    if (p == end) return p;                                \
    if (static_cast<size_t>(o.end - o.w) < kStepRoom) {    \
      suspended_ = true;                                   \
      return p;                                            \
    }                                                      \
    goto label;                                            \
  } while (0)

#define RELAYOUT_AFTER_VALUE()    \
  do {                            \
    if (stack_.empty()) {         \
      state_ = kEndTop;           \
      RELAYOUT_NEXT(end_top);     \
    }                             \
    state_ = kEndValue;           \
    RELAYOUT_NEXT(end_value);     \
  } while (0)

RELAYOUT_INLINE const char* Relayout::Steps(const char* p, const char* end, bool final, Out& o) {
dispatch:
  if (p == end) return p;
  if (static_cast<size_t>(o.end - o.w) < kStepRoom) {
    suspended_ = true;
    return p;
  }
  switch (state_) {
    case kBeginValueOrEmpty: goto begin_value_or_empty;
    case kBeginValue: goto begin_value;
    case kBeginKeyOrEmpty: goto begin_key_or_empty;
    case kBeginKey: goto begin_key;
    case kAfterKey: goto after_key;
    case kEndValue: goto end_value;
    case kEndTop: goto end_top;
    case kString: goto in_string;
    case kEscape: goto escape;
    case kHex: goto hex;
    case kNumMinus: goto num_minus;
    case kNumZero: goto num_after_digits;
    case kNumInt:
    case kNumFrac:
    case kNumExp: goto num_digits;
    case kNumDot: goto num_dot;
    case kNumE:
    case kNumESign: goto num_exponent_start;
    case kLiteral: goto literal;
    case kFailed: return p;
  }
  return p;

begin_value_or_empty:
  p = SkipSpace(p, end);
  if (p == end) return p;
  if (*p == ']') {
    Put(o.w, ']');
    stack_.pop_back();
    ++p;
    RELAYOUT_AFTER_VALUE();
  }
  Newline(o, stack_.size());
  state_ = kBeginValue;
  goto begin_value;

begin_value:
  p = SkipSpace(p, end);
  if (p == end) return p;
  {
    const char c = *p;
    const int check = CurrentCheck();
    const bool member = check >= 0;
    const MemberType type = member ? rules_.members[static_cast<size_t>(check)].type : MemberType::kString;
    if (c == '"') {
      if (check == kCheckTop || (member && type != MemberType::kString)) TypeError(check, "string");
      Put(o.w, '"');
      inKey_ = false;
      state_ = kString;
      ++p;
      RELAYOUT_NEXT(in_string);
    }
    if (c == '-' || IsDigit(c)) {
      if (check == kCheckTop || (member && type != MemberType::kInt64)) TypeError(check, "number");
      checkNumber_ = member && type == MemberType::kInt64;
      if (checkNumber_) {
        numberCheck_ = check;
        numberIsInteger_ = true;
        numberText_.assign(1, c);
      }
      Put(o.w, c);
      ++p;
      if (c == '-') {
        state_ = kNumMinus;
        RELAYOUT_NEXT(num_minus);
      }
      if (c == '0') {
        state_ = kNumZero;
        RELAYOUT_NEXT(num_after_digits);
      }
      state_ = kNumInt;
      RELAYOUT_NEXT(num_digits);
    }
    if (c == '{' || c == '[') {
      if (check == kCheckTop ? c == '[' : member) TypeError(check, c == '{' ? "object" : "array");
      if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return Fail(p, "exceeded max depth");
      stack_.push_back(static_cast<uint8_t>(c));
      Put(o.w, c);
      ++p;
      if (c == '{') {
        state_ = kBeginKeyOrEmpty;
        RELAYOUT_NEXT(begin_key_or_empty);
      }
      state_ = kBeginValueOrEmpty;
      RELAYOUT_NEXT(begin_value_or_empty);
    }
    if (c == 't' || c == 'f' || c == 'n') {
      if (c != 'n' && (check == kCheckTop || member)) TypeError(check, "bool");
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
      literalIndex_ = 1;
      state_ = kLiteral;
      ++p;
      RELAYOUT_NEXT(literal);
    }
    return Fail(p, "looking for beginning of value");
  }

begin_key_or_empty:
  p = SkipSpace(p, end);
  if (p == end) return p;
  if (*p == '}') {
    Put(o.w, '}');
    stack_.pop_back();
    ++p;
    RELAYOUT_AFTER_VALUE();
  }
  if (*p != '"') return Fail(p, "looking for beginning of object key string");
  Newline(o, stack_.size());
  goto key;

begin_key:
  p = SkipSpace(p, end);
  if (p == end) return p;
  if (*p != '"') return Fail(p, "looking for beginning of object key string");
  goto key;

key:
  Put(o.w, '"');
  inKey_ = true;
  captureKey_ = stack_.size() == 1;
  if (captureKey_) keyRaw_.clear();
  state_ = kString;
  ++p;
  RELAYOUT_NEXT(in_string);

after_key:
  p = SkipSpace(p, end);
  if (p == end) return p;
  if (*p != ':') return Fail(p, "after object key");
  Put(o.w, ": ");
  state_ = kBeginValue;
  ++p;
  RELAYOUT_NEXT(begin_value);

end_value:
  p = SkipSpace(p, end);
  if (p == end) return p;
  {
    const bool object = stack_.back() == '{';
    const char c = *p;
    if (c == ',') {
      Put(o.w, ',');
      Newline(o, stack_.size());
      ++p;
      if (object) {
        state_ = kBeginKey;
        RELAYOUT_NEXT(begin_key);
      }
      state_ = kBeginValue;
      RELAYOUT_NEXT(begin_value);
    }
    if (c == (object ? '}' : ']')) {
      Newline(o, stack_.size() - 1);
      Put(o.w, c);
      stack_.pop_back();
      ++p;
      RELAYOUT_AFTER_VALUE();
    }
    return Fail(p, object ? "after object key:value pair" : "after array element");
  }

end_top:
  p = SkipSpace(p, end);
  if (p == end) return p;
  return Fail(p, "after top-level value");

in_string: {
  const char* q = ScanString(p, end, final, o);
  // No progress: waiting for the rest of a UTF-8 sequence, or for room.
  if (q == p && state_ == kString) return p;
  p = q;
  if (state_ == kAfterKey) RELAYOUT_NEXT(after_key);
  if (state_ == kEndValue) RELAYOUT_NEXT(end_value);
  goto dispatch;
}

escape: {
  const char c = *p;
  if (c == 'u') {
    hexLeft_ = 4;
    state_ = kHex;
  } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
    state_ = kString;
  } else {
    return Fail(p, "in string escape code");
  }
  Put(o.w, c);
  if (captureKey_) keyRaw_.push_back(c);
  ++p;
  goto dispatch;
}

hex:
  if (!IsHex(*p)) return Fail(p, "in \\u hexadecimal character escape");
  Put(o.w, *p);
  if (captureKey_) keyRaw_.push_back(*p);
  if (--hexLeft_ == 0) state_ = kString;
  ++p;
  goto dispatch;

literal:
  if (*p != literal_[literalIndex_]) {
    return Fail(p, fmt::format("in literal {} (expecting {})", literal_,
                               QuoteChar(static_cast<unsigned char>(literal_[literalIndex_]))));
  }
  ++p;
  if (++literalIndex_ < literal_.size()) RELAYOUT_NEXT(literal);
  Put(o.w, literal_.data(), literal_.size());
  RELAYOUT_AFTER_VALUE();

num_minus:
  if (!IsDigit(*p)) return Fail(p, "in numeric literal");
  state_ = *p == '0' ? kNumZero : kNumInt;
  Put(o.w, *p);
  if (checkNumber_) numberText_.push_back(*p);
  ++p;
  goto dispatch;

num_digits: {  // kNumInt, kNumFrac, kNumExp
  const char* run = p;
  const char* stop = p + std::min(static_cast<size_t>(end - p), static_cast<size_t>(o.end - o.w) - kSmallRoom);
  while (p < stop && IsDigit(*p)) ++p;
  Put(o.w, run, static_cast<size_t>(p - run));
  if (checkNumber_) numberText_.append(run, static_cast<size_t>(p - run));
  if (p == end || IsDigit(*p)) goto dispatch;  // more input, or more room, needed
  if (state_ == kNumExp) {
    EndNumber();
    goto after_number;
  }
  goto num_after_digits;
}

num_after_digits: {  // kNumZero, or the end of a digit run
  const char c = *p;
  if (c == '.' && (state_ == kNumZero || state_ == kNumInt)) {
    state_ = kNumDot;
  } else if (c == 'e' || c == 'E') {
    state_ = kNumE;
  } else {
    EndNumber();  // the byte belongs to what follows the number
    goto after_number;
  }
  numberIsInteger_ = false;
  Put(o.w, c);
  if (checkNumber_) numberText_.push_back(c);
  ++p;
  goto dispatch;
}

after_number:
  if (state_ == kEndValue) RELAYOUT_NEXT(end_value);
  goto dispatch;

num_dot:
  if (!IsDigit(*p)) return Fail(p, "after decimal point in numeric literal");
  state_ = kNumFrac;
  Put(o.w, *p);
  if (checkNumber_) numberText_.push_back(*p);
  ++p;
  goto dispatch;

num_exponent_start: {  // kNumE, kNumESign
  const char c = *p;
  if (IsDigit(c)) {
    state_ = kNumExp;
  } else if ((c == '+' || c == '-') && state_ == kNumE) {
    state_ = kNumESign;
  } else {
    return Fail(p, "in exponent of numeric literal");
  }
  Put(o.w, c);
  if (checkNumber_) numberText_.push_back(c);
  ++p;
  goto dispatch;
}
}

#undef RELAYOUT_AFTER_VALUE
#undef RELAYOUT_NEXT

Status RelayoutValue(std::string& out, std::string_view input, int baseDepth, RecordRules rules) {
  Relayout r(out, baseDepth, rules);
  size_t used = r.Feed(input);
  return r.Finish(input.substr(used));
}

}  // namespace platform::json
