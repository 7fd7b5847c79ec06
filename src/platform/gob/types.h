// The part of the gob type system this agent speaks, shared by the encoder
// and the decoder.
//
// A Type describes a local (C++ side) type: one of the basic kinds, or a
// struct of named fields. The encoder sends a struct Type's definition once
// per stream and then values of it; the decoder uses a Type as the schema a
// remote value is decoded into (fields matched by name, the rest skipped).
//
// A Value is the data of one Type: the member that belongs to the kind is
// used; a struct Value holds one Value per field, in the Type's field order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::gob {

// Predefined type ids of every gob stream.
inline constexpr int kIdBool = 1;
inline constexpr int kIdInt = 2;
inline constexpr int kIdUint = 3;
inline constexpr int kIdFloat = 4;
inline constexpr int kIdBytes = 5;
inline constexpr int kIdString = 6;
inline constexpr int kIdComplex = 7;
inline constexpr int kIdInterface = 8;
inline constexpr int kIdWireType = 16;
// Ids below this are reserved; each stream direction numbers its own types
// from here.
inline constexpr int kFirstUserId = 65;

enum class Kind { kBool, kInt, kUint, kFloat, kBytes, kString, kInterface, kStruct };

struct Type;

struct Field {
  std::string name;
  const Type* type;
};

struct Type {
  Kind kind;
  std::string name;           // struct name as sent in its definition
  std::vector<Field> fields;  // kStruct only

  // Index of the field with this exact name, or -1.
  int FieldIndex(std::string_view n) const;
};

// The basic types (a named Go string type is a plain string on the wire).
const Type& BoolType();
const Type& IntType();
const Type& UintType();
const Type& FloatType();
const Type& BytesType();
const Type& StringType();
// An interface field; this codec only ever sends it nil.
const Type& InterfaceType();

struct Value {
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;              // kString and kBytes
  std::vector<Value> fields;  // kStruct: one per Type field

  // The zero Value of `t` (structs get their zero fields).
  static Value Zero(const Type& t);
};

}  // namespace platform::gob
