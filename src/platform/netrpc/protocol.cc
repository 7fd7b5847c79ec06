/*
 * Defines the gob struct types of the net/rpc request and response headers. Each is built once on
 * first use and returned by reference for the life of the program.
 */
#include "platform/netrpc/protocol.h"

namespace platform::netrpc {

const gob::Type& RequestType() {
  static const gob::Type t{gob::Kind::kStruct, "Request",
                           {{"ServiceMethod", &gob::StringType()}, {"Seq", &gob::UintType()}}};
  return t;
}

const gob::Type& ResponseType() {
  // Field order is relied on: callers read Seq and Error as fields[1] and fields[2].
  static const gob::Type t{gob::Kind::kStruct, "Response",
                           {{"ServiceMethod", &gob::StringType()},
                            {"Seq", &gob::UintType()},
                            {"Error", &gob::StringType()}}};
  return t;
}

const gob::Type& InvalidReplyType() {
  static const gob::Type t{gob::Kind::kStruct, "", {}};
  return t;
}

}  // namespace platform::netrpc
