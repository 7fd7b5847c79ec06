// The local type the gob decoder target reads values into (selector 1),
// with every kind the codec knows, nested once; the seed maker writes its
// seeds with the same type.
#pragma once

#include "platform/gob/types.h"

namespace fuzzing {

inline const platform::gob::Type& GobInnerType() {
  namespace gob = platform::gob;
  static const gob::Type t{gob::Kind::kStruct, "Inner",
                           {{"S", &gob::StringType()}, {"I", &gob::IntType()}, {"B", &gob::BytesType()}}};
  return t;
}

inline const platform::gob::Type& GobRichType() {
  namespace gob = platform::gob;
  static const gob::Type t{gob::Kind::kStruct,
                           "Rich",
                           {{"B", &gob::BoolType()},
                            {"I", &gob::IntType()},
                            {"U", &gob::UintType()},
                            {"F", &gob::FloatType()},
                            {"Bs", &gob::BytesType()},
                            {"S", &gob::StringType()},
                            {"X", &gob::InterfaceType()},
                            {"N", &GobInnerType()}}};
  return t;
}

}  // namespace fuzzing
