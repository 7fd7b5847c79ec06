/*
 * Serialises Types and Values into gob bytes: the primitive writers build unsigned, signed and
 * string encodings, EncodeStruct and EncodeField walk a Value alongside its Type, and Encoder
 * keeps the stream's table of struct ids. Encode first numbers each struct reachable from the Type
 * that this encoder has not seen yet, writes one definition message for each of them, then writes
 * the value message, whose body starts with the type id. sent_ persists across calls and is keyed
 * by the Type's address, so each distinct Type object gets its own id and Encode calls must follow
 * wire order.
 */
#include "platform/gob/encoder.h"

#include <bit>
#include <cstring>

namespace platform::gob {

// Values below 0x80 take one byte; larger ones are written as the negated byte count followed by
// the big-endian bytes without leading zeros, e.g. 256 becomes FE 01 00.
void AppendUint(std::string& out, uint64_t x) {
  if (x < 0x80) {
    out.push_back(static_cast<char>(x));
    return;
  }
  unsigned char buf[8];
  int n = 0;
  while (x != 0) {
    buf[7 - n] = static_cast<unsigned char>(x & 0xff);
    x >>= 8;
    ++n;
  }
  out.push_back(static_cast<char>(-n));
  out.append(reinterpret_cast<const char*>(buf + 8 - n), n);
}

void AppendInt(std::string& out, int64_t x) {
  // The sign goes in the low bit: 3 becomes 6, -1 becomes 1 (~(-1) is 0, shifted, then ORed with
  // 1), and -65 becomes 129.
  uint64_t u = x < 0 ? (~static_cast<uint64_t>(x) << 1) | 1 : static_cast<uint64_t>(x) << 1;
  AppendUint(out, u);
}

void AppendString(std::string& out, std::string_view s) {
  AppendUint(out, s.size());
  out.append(s);
}

void AppendMessage(std::string& out, std::string_view body) {
  AppendUint(out, body.size());
  out.append(body);
}

namespace {

// Only TypeId calls this, and only for non-struct kinds, so the 0 for kStruct is not used there.
int BasicId(Kind k) {
  switch (k) {
    case Kind::kBool: return kIdBool;
    case Kind::kInt: return kIdInt;
    case Kind::kUint: return kIdUint;
    case Kind::kFloat: return kIdFloat;
    case Kind::kBytes: return kIdBytes;
    case Kind::kString: return kIdString;
    case Kind::kInterface: return kIdInterface;
    case Kind::kStruct: break;
  }
  return 0;
}

uint64_t FloatBits(double f) {
  // Byte-reversed so that the exponent goes first and trailing zero bytes
  // of the mantissa vanish.
  return __builtin_bswap64(std::bit_cast<uint64_t>(f));
}

// Decides which fields EncodeStruct may leave out; interfaces count as zero, so an interface field
// inside a struct is never written.
bool IsZero(const Type& t, const Value& v) {
  switch (t.kind) {
    case Kind::kBool: return !v.b;
    case Kind::kInt: return v.i == 0;
    case Kind::kUint: return v.u == 0;
    case Kind::kFloat: return v.f == 0;
    case Kind::kBytes:
    case Kind::kString: return v.s.empty();
    case Kind::kInterface: return true;
    case Kind::kStruct: return false;  // nested structs are always sent
  }
  return true;
}

void EncodeStruct(const Type& t, const Value& v, std::string& out);

void EncodeField(const Type& t, const Value& v, std::string& out) {
  switch (t.kind) {
    case Kind::kBool: AppendUint(out, v.b ? 1 : 0); break;
    case Kind::kInt: AppendInt(out, v.i); break;
    case Kind::kUint: AppendUint(out, v.u); break;
    case Kind::kFloat: AppendUint(out, FloatBits(v.f)); break;
    case Kind::kBytes:
    case Kind::kString: AppendString(out, v.s); break;
    case Kind::kInterface: AppendUint(out, 0); break;  // nil: empty name
    case Kind::kStruct: EncodeStruct(t, v, out); break;
  }
}

// Each written field is prefixed by its distance from the previously written index, starting from
// -1: writing fields 0 and 2 emits deltas 1 then 2, and a final 0 closes the struct.
void EncodeStruct(const Type& t, const Value& v, std::string& out) {
  int last = -1;
  for (size_t k = 0; k < t.fields.size(); ++k) {
    const Type& ft = *t.fields[k].type;
    const Value& fv = k < v.fields.size() ? v.fields[k] : Value{};
    // A Value with fewer fields than its Type treats the missing ones as default Values, which
    // IsZero drops, except struct fields, which are still sent as their zero struct.
    if (k >= v.fields.size() && ft.kind == Kind::kStruct) {
      AppendUint(out, k - last);
      last = static_cast<int>(k);
      EncodeStruct(ft, Value::Zero(ft), out);
      continue;
    }
    if (IsZero(ft, fv)) continue;
    AppendUint(out, k - last);
    last = static_cast<int>(k);
    EncodeField(ft, fv, out);
  }
  AppendUint(out, 0);
}

}  // namespace

// Struct ids come from sent_ through at(), which throws for a struct that AssignIds has not
// numbered, so ids must be assigned before any value or field refers to them.
int Encoder::TypeId(const Type& t) const {
  if (t.kind != Kind::kStruct) return BasicId(t.kind);
  return sent_.at(&t);
}

void Encoder::AssignIds(const Type& t, std::vector<const Type*>& order) {
  if (t.kind != Kind::kStruct || sent_.contains(&t)) return;
  // Pre-order: a struct is numbered before the structs its fields name, and
  // the definitions go out in the same order.
  sent_[&t] = next_id_++;
  order.push_back(&t);
  for (const Field& f : t.fields) AssignIds(*f.type, order);
}

void Encoder::SendDefinition(const Type& t, std::string& out) const {
  const int id = sent_.at(&t);
  // wireType{StructT: &structType{CommonType{Name, Id}, Field: [...]}}
  std::string body;
  // A negative leading id marks a type definition rather than a value.
  AppendInt(body, -id);
  AppendUint(body, 3);  // wireType field 2: StructT
  AppendUint(body, 1);  // structType field 0: CommonType
  int last = -1;
  if (!t.name.empty()) {
    AppendUint(body, 1);
    AppendString(body, t.name);
    last = 0;
  }
  // The Id field sits at index 1, so its delta is 2 when the empty name was left out and 1 after a
  // name; the fieldType entries below follow the same rule.
  AppendUint(body, 1 - last);
  AppendInt(body, id);
  AppendUint(body, 0);  // end CommonType
  if (!t.fields.empty()) {
    AppendUint(body, 1);  // structType field 1: Field
    // A slice is sent as its element count followed by the elements, each one a fieldType struct.
    AppendUint(body, t.fields.size());
    for (const Field& f : t.fields) {
      int flast = -1;
      if (!f.name.empty()) {
        AppendUint(body, 1);
        AppendString(body, f.name);
        flast = 0;
      }
      AppendUint(body, 1 - flast);
      // Nested struct ids resolve here because AssignIds numbered the whole tree before any
      // definition is sent.
      AppendInt(body, TypeId(*f.type));
      AppendUint(body, 0);  // end fieldType
    }
  }
  AppendUint(body, 0);  // end structType
  AppendUint(body, 0);  // end wireType
  AppendMessage(out, body);
}

void Encoder::Encode(const Type& t, const Value& v, std::string& out) {
  std::vector<const Type*> fresh;
  // fresh lists only structs new to this stream, so repeated Encode calls with one Type send its
  // definitions once.
  AssignIds(t, fresh);
  for (const Type* d : fresh) SendDefinition(*d, out);
  std::string body;
  AppendInt(body, TypeId(t));
  if (t.kind == Kind::kStruct) {
    EncodeStruct(t, v, body);
  } else {
    AppendUint(body, 0);  // a top-level non-struct is a one-field struct
    EncodeField(t, v, body);
  }
  AppendMessage(out, body);
}

}  // namespace platform::gob
