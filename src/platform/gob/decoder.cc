/*
 * Decodes a Go gob stream against a local Type description. Each message is a length-prefixed
 * frame holding either a type definition (negative id), kept in types_ for later messages, or a
 * value whose wire type Compatible checks against the wanted Type before DecodeValue reads it.
 * Only basic values and struct fields with matching names are stored into Value; slices, arrays,
 * maps, interfaces and opaque encoded values are read and discarded. Reader bounds each read by
 * what the current message holds, and limits_ caps message size, nesting depth, names and type
 * counts. Incomplete input yields no step and rolls back that attempt's definitions, so the caller
 * can retry with more bytes.
 */
#include "platform/gob/decoder.h"

#include <bit>

#include <fmt/format.h>

namespace platform::gob {

namespace {

// Malformed marks broken or over-limit input, Mismatch a readable stream whose types don't fit the
// receiver; Compatible tells them apart by code.
Error Malformed(std::string text) {
  return Error(ErrorKind::kGob, kMalformed, "gob: " + std::move(text));
}
Error Mismatch(std::string text) {
  return Error(ErrorKind::kGob, kMismatch, "gob: " + std::move(text));
}

// Decodes a gob unsigned integer at the front of `b`; returns its value and
// size, nullopt if incomplete. A length byte claiming more than 8 bytes is
// malformed.
Result<std::optional<std::pair<uint64_t, size_t>>> PeekUint(std::string_view b) {
  // Empty input is incomplete rather than an error, so the caller can wait for more bytes.
  if (b.empty()) return std::nullopt;
  const auto first = static_cast<unsigned char>(b[0]);
  // Values below 128 are their own single byte.
  if (first < 0x80) return std::pair<uint64_t, size_t>{first, 1};
  // Otherwise the first byte is the negated byte count: 0xFE means two big-endian bytes follow, so
  // FE 01 00 reads as 256 with size 3.
  const size_t n = 256 - first;
  // More than eight bytes can't fit in uint64; a first byte of 0xF7 would claim nine.
  if (n > 8) return Fail(Malformed("encoded unsigned integer out of range"));
  if (b.size() < 1 + n) return std::nullopt;
  uint64_t x = 0;
  for (size_t k = 1; k <= n; ++k) x = (x << 8) | static_cast<unsigned char>(b[k]);
  return std::pair<uint64_t, size_t>{x, 1 + n};
}

// Gob's signed form: the low bit is the sign, the rest the magnitude, complemented when negative;
// 4 gives 2 and 3 gives ~1, which is -2.
int64_t ToInt(uint64_t u) {
  const auto i = static_cast<int64_t>(u >> 1);
  return (u & 1) ? ~i : i;
}

}  // namespace

// An oversize count fails as soon as the header is readable, before its body has arrived, so the
// caller never waits for or buffers those bytes.
Result<std::optional<Frame>> NextFrame(std::string_view buffered, size_t maxMessage) {
  auto head = PeekUint(buffered);
  if (!head) return Fail(head.error());
  if (!*head) return std::nullopt;
  const auto [count, size] = **head;
  if (count > maxMessage) {
    return Fail(Malformed(fmt::format("message of {} bytes exceeds the limit of {}", count, maxMessage)));
  }
  // size is at most buffered.size() because PeekUint returns a pair only when those bytes are
  // present, so the subtraction cannot wrap.
  if (buffered.size() - size < count) return std::nullopt;
  return Frame{size, static_cast<size_t>(count)};
}

// Passes only between Reader and Decode, turning a stream that ends mid-value into a retry instead
// of a failure.
inline constexpr int kNeedMore = 3;  // internal: the stream ends mid-value

// A cursor over the current message; every read is checked against what is
// left of it. NextMessage moves on to the following message of the stream.
class Decoder::Reader {
 public:
  Reader(std::string_view stream, size_t maxTotal) : stream_(stream), max_total_(maxTotal) {}
  size_t Remaining() const { return b_.size(); }
  size_t Consumed() const { return consumed_; }

  Status NextMessage() {
    // The limit is what remains of maxTotal over all messages this Reader has read, clamped at
    // zero: with maxTotal 1000 and 600 consumed, the next body may hold at most 400 bytes.
    auto frame = NextFrame(stream_, max_total_ - std::min(max_total_, consumed_));
    if (!frame) return platform::Fail(frame.error());
    if (!*frame) return platform::Fail(Error(ErrorKind::kGob, kNeedMore, "gob: need more input"));
    // b_ holds the body only; stream_ moves past header and body, so the next call sees the
    // following frame.
    b_ = stream_.substr((*frame)->headerSize, (*frame)->bodySize);
    const size_t used = (*frame)->headerSize + (*frame)->bodySize;
    stream_.remove_prefix(used);
    consumed_ += used;
    return {};
  }

  Result<uint64_t> Uint() {
    auto v = PeekUint(b_);
    if (!v) return Fail(v.error());
    // Inside a message, running short is malformed, unlike at frame level where it means more
    // input is needed.
    if (!*v) return Fail(Malformed("unexpected end of message"));
    b_.remove_prefix((*v)->second);
    return (*v)->first;
  }
  Result<int64_t> Int() {
    auto u = Uint();
    if (!u) return Fail(u.error());
    return ToInt(*u);
  }
  // A count that must be covered by at least `min_each` bytes per item.
  Result<size_t> Count(size_t min_each, std::string_view what) {
    auto n = Uint();
    if (!n) return Fail(n.error());
    // Each item needs at least min_each bytes, so a count larger than the rest can hold is refused
    // before any loop runs: with 10 bytes left and min_each 2, at most 5 is accepted.
    if (*n > Remaining() / min_each) {
      return Fail(Malformed(fmt::format("{} length {} exceeds input size {}", what, *n, Remaining())));
    }
    return static_cast<size_t>(*n);
  }
  Result<std::string_view> Bytes(std::string_view what) {
    auto n = Count(1, what);
    if (!n) return Fail(n.error());
    // Count with min_each 1 guarantees n bytes remain, so substr takes exactly n.
    std::string_view s = b_.substr(0, *n);
    b_.remove_prefix(*n);
    return s;
  }
  Status Skip(size_t n) {
    if (n > b_.size()) return Fail(Malformed("unexpected end of message"));
    b_.remove_prefix(n);
    return {};
  }

 private:
  std::string_view stream_;
  std::string_view b_;
  size_t max_total_;
  size_t consumed_ = 0;
};

namespace {

// Walks a struct encoding of `nfields` fields: calls on_field(index) for
// each field present, in order, until the terminating zero delta.
template <class F>
Status ReadFields(auto& r, size_t nfields, F&& on_field) {
  // num starts at -1 so a first delta of 1 selects field 0; deltas only add, so field numbers rise
  // and each field is visited at most once.
  int64_t num = -1;
  for (;;) {
    auto delta = r.Uint();
    if (!delta) return Fail(delta.error());
    if (*delta == 0) return {};
    // Testing the delta against nfields first keeps a huge delta from turning negative in the
    // cast; with nfields 2, deltas 1 and 1 visit fields 0 and 1, and a third delta of 1 would
    // reach 2 and is refused.
    if (*delta > nfields || num + static_cast<int64_t>(*delta) >= static_cast<int64_t>(nfields)) {
      return Fail(Malformed("bad data: field numbers out of bounds"));
    }
    num += static_cast<int64_t>(*delta);
    if (Status s = on_field(static_cast<size_t>(num)); !s) return s;
  }
}

// Local kinds spelled as Go types for mismatch messages.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int64";
    case Kind::kUint: return "uint64";
    case Kind::kFloat: return "float64";
    case Kind::kBytes: return "[]uint8";
    case Kind::kString: return "string";
    case Kind::kInterface: return "interface";
    case Kind::kStruct: return "struct";
  }
  return "?";
}

// The basic type id each local kind must receive; kStruct maps to 0 because Compatible matches
// structs by their fields before this is consulted.
int BasicIdOf(Kind k) {
  switch (k) {
    case Kind::kBool: return kIdBool;
    case Kind::kInt: return kIdInt;
    case Kind::kUint: return kIdUint;
    case Kind::kFloat: return kIdFloat;
    case Kind::kBytes: return kIdBytes;
    case Kind::kString: return kIdString;
    case Kind::kInterface: return kIdInterface;
    case Kind::kStruct: return 0;
  }
  return 0;
}

}  // namespace

Result<int> Decoder::ReadTypeId(Reader& r) {
  auto id = r.Int();
  if (!id) return Fail(id.error());
  // Bounds the id to 0..2^30 so narrowing it to int loses nothing; a negative id would be a
  // definition, which a type reference cannot be.
  if (*id < 0 || *id > (1 << 30)) return Fail(Malformed("unknown type id or corrupted data"));
  return static_cast<int>(*id);
}

// CommonType has two fields, Name and Id; only the name is kept, for error messages.
Status Decoder::ReadCommon(Reader& r, WireType& wt) {
  return ReadFields(r, 2, [&](size_t f) -> Status {
    if (f == 0) {
      auto name = r.Bytes("type name");
      if (!name) return Fail(name.error());
      if (name->size() > limits_.maxName) return Fail(Malformed("type name too long"));
      wt.name.assign(*name);
      return {};
    }
    auto id = r.Int();  // repeats the defined id; not needed
    if (!id) return Fail(id.error());
    return {};
  });
}

Status Decoder::DefineType(int64_t id, Reader& r) {
  // Ids below kFirstUserId belong to the predefined types and a repeated id is refused, so a
  // stream cannot redefine a type it has already used.
  if (id < kFirstUserId || id > (1 << 30) || types_.contains(static_cast<int>(id))) {
    return Fail(Malformed("duplicate type received"));
  }
  // maxTypes bounds the memory spent on definitions.
  if (types_.size() >= limits_.maxTypes) return Fail(Malformed("too many types defined"));

  WireType wt{};
  int forms = 0;
  auto read_id = [&](int& into) -> Status {
    auto v = ReadTypeId(r);
    if (!v) return Fail(v.error());
    into = *v;
    return {};
  };
  // A wireType is a struct of seven alternatives; the form number picks how its body is read.
  Status s = ReadFields(r, 7, [&](size_t form) -> Status {
    ++forms;
    switch (form) {
      case 0:  // ArrayT {CommonType, Elem, Len}
        wt.form = WireType::Form::kArray;
        return ReadFields(r, 3, [&](size_t f) -> Status {
          if (f == 0) return ReadCommon(r, wt);
          if (f == 1) return read_id(wt.elem);
          auto len = r.Int();
          if (!len) return Fail(len.error());
          if (*len < 0) return Fail(Malformed("negative array length"));
          wt.len = *len;
          return {};
        });
      case 1:  // SliceT {CommonType, Elem}
        wt.form = WireType::Form::kSlice;
        return ReadFields(r, 2, [&](size_t f) -> Status {
          return f == 0 ? ReadCommon(r, wt) : read_id(wt.elem);
        });
      case 2:  // StructT {CommonType, Field []fieldType{Name, Id}}
        wt.form = WireType::Form::kStruct;
        return ReadFields(r, 2, [&](size_t f) -> Status {
          if (f == 0) return ReadCommon(r, wt);
          auto n = r.Count(1, "field list");
          if (!n) return Fail(n.error());
          // type_fields_ counts fields over all stored types, so the cap holds for the whole
          // stream; checking before reading any field refuses an oversized list at once.
          if (type_fields_ + wt.fields.size() + *n > limits_.maxTypeFields) {
            return Fail(Malformed("too many struct fields defined"));
          }
          for (size_t k = 0; k < *n; ++k) {
            std::pair<std::string, int> field;
            // Each fieldType is {Name, Id}: field 0 the name, field 1 the type id.
            Status fs = ReadFields(r, 2, [&](size_t ff) -> Status {
              if (ff == 1) return read_id(field.second);
              auto name = r.Bytes("field name");
              if (!name) return Fail(name.error());
              if (name->size() > limits_.maxName) return Fail(Malformed("field name too long"));
              field.first.assign(*name);
              return {};
            });
            if (!fs) return fs;
            wt.fields.push_back(std::move(field));
          }
          return {};
        });
      case 3:  // MapT {CommonType, Key, Elem}
        wt.form = WireType::Form::kMap;
        return ReadFields(r, 3, [&](size_t f) -> Status {
          if (f == 0) return ReadCommon(r, wt);
          return read_id(f == 1 ? wt.key : wt.elem);
        });
      // The three marshaler forms share one layout and their values are later skipped as opaque
      // bytes.
      default:  // GobEncoderT, BinaryMarshalerT, TextMarshalerT {CommonType}
        wt.form = WireType::Form::kGobEncoder;
        return ReadFields(r, 1, [&](size_t) { return ReadCommon(r, wt); });
    }
  });
  if (!s) return s;
  // Zero forms is an empty wireType and more than one can't describe a single type.
  if (forms != 1) return Fail(Malformed("bad data: undefined type"));
  // Counters are updated only after success, so a failed definition leaves no trace.
  type_fields_ += wt.fields.size();
  types_.emplace(static_cast<int>(id), std::move(wt));
  // Lets Decode remove this type if the attempt runs out of input.
  defined_now_.push_back(static_cast<int>(id));
  return {};
}

// Names the wire type for mismatch messages: Go spellings for predefined ids, the sent name for
// defined types, and "id N" when a type is unknown or unnamed.
std::string Decoder::RemoteName(int id) const {
  switch (id) {
    case kIdBool: return "bool";
    case kIdInt: return "int";
    case kIdUint: return "uint";
    case kIdFloat: return "float";
    case kIdBytes: return "[]byte";
    case kIdString: return "string";
    case kIdComplex: return "complex";
    case kIdInterface: return "interface";
  }
  auto it = types_.find(id);
  if (it == types_.end()) return fmt::format("id {}", id);
  return it->second.name.empty() ? fmt::format("id {}", id) : it->second.name;
}

// Runs before any value is read and before out is reset, so a refusal leaves the output as it was.
Status Decoder::Compatible(const Type& local, int wireId, int depth) const {
  if (depth > limits_.maxDepth) return Fail(Malformed("invalid nesting depth"));
  if (local.kind != Kind::kStruct) {
    // Non-struct kinds need the exact basic id: an int64 receiver does not accept a wire uint.
    if (BasicIdOf(local.kind) == wireId) return {};
    return Fail(Mismatch(fmt::format("decoding into local type {}, received remote type {}",
                                     KindName(local.kind), RemoteName(wireId))));
  }
  auto it = types_.find(wireId);
  if (it == types_.end() || it->second.form != WireType::Form::kStruct) {
    // An id above the predefined range that was never defined is corrupt input, not merely a
    // different type.
    if (it == types_.end() && wireId > kIdInterface) {
      return Fail(Malformed("unknown type id or corrupted data"));
    }
    return Fail(Mismatch(fmt::format("decoding into local type {}, received remote type {}",
                                     local.name, RemoteName(wireId))));
  }
  const WireType& wt = it->second;
  bool matched = false;
  // Fields are matched by name; wire fields the local type lacks are allowed and skipped when
  // decoding.
  for (const auto& [name, id] : wt.fields) {
    const int li = local.FieldIndex(name);
    if (li < 0) continue;
    matched = true;
    const Type& lt = *local.fields[li].type;
    if (Status s = Compatible(lt, id, depth + 1); !s) {
      // Malformed errors pass through unchanged; a mismatch is reported with the struct and field
      // names, such as "wrong type (int64) for received field T.Count".
      if (s.error().code() == kMalformed) return s;
      return Fail(Mismatch(fmt::format("wrong type ({}) for received field {}.{}",
                                       lt.kind == Kind::kStruct ? lt.name : KindName(lt.kind),
                                       wt.name, name)));
    }
  }
  // Two non-empty structs sharing no field name are refused, while an empty struct on either side
  // is accepted.
  if (!matched && !local.fields.empty() && !wt.fields.empty()) {
    return Fail(Mismatch("type mismatch: no fields matched compiling decoder for " + local.name));
  }
  return {};
}

// Reads past an interface value: its concrete type name, any type definitions, the concrete type
// id and the value's byte count, then skips those bytes without decoding them.
Status Decoder::SkipInterface(Reader& r) {
  auto name = r.Bytes("interface type name");
  if (!name) return Fail(name.error());
  // An empty name is a nil interface with nothing after it.
  if (name->empty()) return {};  // nil
  if (name->size() > limits_.maxName) return Fail(Malformed("interface type name too long"));
  // The concrete type may be defined before its id, inline or in messages
  // of its own that interrupt this one.
  for (;;) {
    // When the current message is used up, the next frame continues it; if that frame hasn't
    // arrived, the need-more error travels up to Decode.
    if (r.Remaining() == 0) {
      if (Status s = r.NextMessage(); !s) return s;
    }
    auto id = r.Int();
    if (!id) return Fail(id.error());
    // A non-negative id is the concrete type; negative ids are definitions to record first.
    if (*id >= 0) break;
    if (Status s = DefineType(-*id, r); !s) return s;
    if (r.Remaining() > 0) {
      if (auto c = r.Uint(); !c) return Fail(c.error());
    }
  }
  auto value = r.Count(1, "interface value");
  if (!value) return Fail(value.error());
  // The value is skipped by its length, so its type need not be understood here.
  return r.Skip(*value);
}

// Fields with no local counterpart, or with no receiver at all, are read with null targets and so
// discarded.
Status Decoder::DecodeStruct(Reader& r, const WireType& wt, const Type* want, Value* out, int depth) {
  return ReadFields(r, wt.fields.size(), [&](size_t f) -> Status {
    const auto& [name, id] = wt.fields[f];
    const int li = want ? want->FieldIndex(name) : -1;
    if (li < 0) return DecodeValue(r, id, nullptr, nullptr, depth + 1);
    return DecodeValue(r, id, want->fields[li].type, &out->fields[li], depth + 1);
  });
}

Status Decoder::DecodeValue(Reader& r, int id, const Type* want, Value* out, int depth) {
  // Each nested value adds one to depth, so a deeply nested wire type cannot exhaust the stack.
  if (depth > limits_.maxDepth) return Fail(Malformed("invalid nesting depth"));
  // An interface is skipped whether or not the receiver has a field for it:
  // this codec never accepts a concrete value inside one.
  if (want && want->kind == Kind::kInterface) want = nullptr;
  switch (id) {
    case kIdBool:
    case kIdUint:
    // The three integer-like ids share one unsigned encoding; all views are stored so the
    // receiver's kind uses its own: a wire 3 yields b true, u 3 and i -2.
    case kIdInt: {
      auto u = r.Uint();
      if (!u) return Fail(u.error());
      if (want) {
        out->b = *u != 0;
        out->u = *u;
        out->i = ToInt(*u);
      }
      return {};
    }
    case kIdFloat: {
      auto u = r.Uint();
      if (!u) return Fail(u.error());
      // Gob sends a float's bytes reversed, so they are swapped back before reinterpretation: 1.0
      // arrives as 0xF03F and becomes 0x3FF0000000000000.
      if (want) out->f = std::bit_cast<double>(__builtin_bswap64(*u));
      return {};
    }
    case kIdComplex:
      // A complex is two floats; no local kind receives it, so both are discarded.
      for (int k = 0; k < 2; ++k) {
        if (auto u = r.Uint(); !u) return Fail(u.error());
      }
      return {};
    case kIdBytes:
    case kIdString: {
      auto s = r.Bytes("string");
      if (!s) return Fail(s.error());
      if (want) out->s.assign(*s);
      return {};
    }
    case kIdInterface:
      return SkipInterface(r);
  }
  // Other ids are defined types; only structs can store anything, the rest are read and skipped.
  auto it = types_.find(id);
  if (it == types_.end()) return Fail(Malformed("unknown type id or corrupted data"));
  const WireType& wt = it->second;
  switch (wt.form) {
    case WireType::Form::kStruct:
      return DecodeStruct(r, wt, want, out, depth);
    case WireType::Form::kSlice: {
      auto n = r.Count(1, "slice");
      if (!n) return Fail(n.error());
      for (size_t k = 0; k < *n; ++k) {
        if (Status s = DecodeValue(r, wt.elem, nullptr, nullptr, depth + 1); !s) return s;
      }
      return {};
    }
    case WireType::Form::kArray: {
      auto n = r.Count(1, "array");
      if (!n) return Fail(n.error());
      // An array must carry exactly its declared length.
      if (static_cast<int64_t>(*n) != wt.len) return Fail(Malformed("length mismatch in ignoreArray"));
      for (size_t k = 0; k < *n; ++k) {
        if (Status s = DecodeValue(r, wt.elem, nullptr, nullptr, depth + 1); !s) return s;
      }
      return {};
    }
    case WireType::Form::kMap: {
      // Each map entry needs a key and a value, so at least two bytes.
      auto n = r.Count(2, "map");
      if (!n) return Fail(n.error());
      for (size_t k = 0; k < *n; ++k) {
        if (Status s = DecodeValue(r, wt.key, nullptr, nullptr, depth + 1); !s) return s;
        if (Status s = DecodeValue(r, wt.elem, nullptr, nullptr, depth + 1); !s) return s;
      }
      return {};
    }
    case WireType::Form::kGobEncoder: {
      auto s = r.Bytes("encoded value");
      if (!s) return Fail(s.error());
      return {};
    }
  }
  return Fail(Malformed("unknown type id or corrupted data"));
}

// Returns nullopt when the stream holds less than one whole message; otherwise the step's consumed
// count tells how many bytes to drop before the next call, and types_ carries definitions over to
// later messages.
Result<std::optional<Decoder::Step>> Decoder::Decode(std::string_view stream, const Type* want, Value* out) {
  defined_now_.clear();
  Reader r(stream, limits_.maxMessage);
  if (Status s = r.NextMessage(); !s) {
    if (s.error().code() == kNeedMore) return std::nullopt;
    return Fail(s.error());
  }
  auto got = Message(r, want, out);
  // Need-more arrives here when an interface value spans frames not yet received.
  if (!got && got.error().code() == kNeedMore) {
    // Forget what this attempt defined; it will be read again.
    for (int id : defined_now_) {
      // Without this rollback the retry would meet these ids again and fail as duplicate types.
      type_fields_ -= types_.at(id).fields.size();
      types_.erase(id);
    }
    defined_now_.clear();
    return std::nullopt;
  }
  if (!got) return Fail(got.error());
  return Step{r.Consumed(), *got};
}

// The result is true only when a value was decoded; a definition or an empty message gives false.
Result<bool> Decoder::Message(Reader& r, const Type* want, Value* out) {
  if (r.Remaining() == 0) return false;  // the gob form tolerates empty messages
  auto id = r.Int();
  if (!id) return Fail(id.error());
  if (*id < 0) {
    // Bound before negating: -INT64_MIN does not exist.
    if (*id < -(int64_t{1} << 30)) return Fail(Malformed("unknown type id or corrupted data"));
    if (Status s = DefineType(-*id, r); !s) return Fail(s.error());
    // A definition must fill its whole message.
    if (r.Remaining() > 0) return Fail(Malformed("extra data in buffer"));
    return false;
  }
  // Id 0 is no type, and ids above 2^30 are outside the accepted range.
  if (*id == 0 || *id > (1 << 30)) return Fail(Malformed("unknown type id or corrupted data"));
  const int wire = static_cast<int>(*id);
  if (want) {
    // After this check out is reset to the zero value, so local fields missing from the stream
    // read as zero.
    if (Status s = Compatible(*want, wire, 0); !s) return Fail(s.error());
    *out = Value::Zero(*want);
  }
  const auto it = types_.find(wire);
  const bool is_struct = it != types_.end() && it->second.form == WireType::Form::kStruct;
  if (!is_struct) {
    if (wire > kIdInterface && it == types_.end()) {
      return Fail(Malformed("unknown type id or corrupted data"));
    }
    // A top-level non-struct is sent as a struct of one field.
    auto delta = r.Uint();
    if (!delta) return Fail(delta.error());
    // Only a zero delta may precede a lone value.
    if (*delta != 0) return Fail(Malformed("decode: corrupted data: non-zero delta for singleton"));
  }
  if (Status s = DecodeValue(r, wire, want, out, 0); !s) return Fail(s.error());
  return true;
}

}  // namespace platform::gob
