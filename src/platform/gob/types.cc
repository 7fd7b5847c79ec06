/*
 * Provides the basic Types as function-local statics, whose references stay valid for the
 * program's lifetime, plus name lookup on struct fields and construction of zero Values.
 */
#include "platform/gob/types.h"

namespace platform::gob {

// Linear search; when names repeat, the first field wins.
int Type::FieldIndex(std::string_view n) const {
  for (size_t k = 0; k < fields.size(); ++k) {
    if (fields[k].name == n) return static_cast<int>(k);
  }
  return -1;
}

const Type& BoolType() {
  static const Type t{Kind::kBool, "bool", {}};
  return t;
}
const Type& IntType() {
  static const Type t{Kind::kInt, "int", {}};
  return t;
}
const Type& UintType() {
  static const Type t{Kind::kUint, "uint", {}};
  return t;
}
const Type& FloatType() {
  static const Type t{Kind::kFloat, "float64", {}};
  return t;
}
const Type& BytesType() {
  static const Type t{Kind::kBytes, "[]uint8", {}};
  return t;
}
const Type& StringType() {
  static const Type t{Kind::kString, "string", {}};
  return t;
}
const Type& InterfaceType() {
  static const Type t{Kind::kInterface, "interface", {}};
  return t;
}

Value Value::Zero(const Type& t) {
  Value v;
  if (t.kind == Kind::kStruct) {
    v.fields.reserve(t.fields.size());
    // Recursion builds one zero Value per field, nested structs included; a non-struct Type yields
    // a default Value with every member zero or empty.
    for (const Field& f : t.fields) v.fields.push_back(Zero(*f.type));
  }
  return v;
}

}  // namespace platform::gob
