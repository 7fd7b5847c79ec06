// Encoder: writes values as a gob stream, one direction of one connection.
//
// Each Encode appends whole messages to `out`: first, the definitions of the
// value's struct types this encoder has not sent yet (outer type first, ids
// numbered from 65 in the order first used), then the value itself. Fields
// that hold their zero value are left out, as the gob form requires; nested
// structs are always sent. Interface fields are always sent as nil.
//
// Not thread-safe: the definitions sent are part of the stream's state, so
// the caller encodes in the order the bytes go on the wire.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/gob/types.h"

namespace platform::gob {

class Encoder {
 public:
  void Encode(const Type& t, const Value& v, std::string& out);

 private:
  int TypeId(const Type& t) const;
  void AssignIds(const Type& t, std::vector<const Type*>& order);
  void SendDefinition(const Type& t, std::string& out) const;

  std::unordered_map<const Type*, int> sent_;
  int next_id_ = kFirstUserId;
};

// Primitive writers, exposed for tests and hand-built streams.
void AppendUint(std::string& out, uint64_t x);
void AppendInt(std::string& out, int64_t x);
void AppendString(std::string& out, std::string_view s);
// Prefixes `body` with its byte count, the delimiting of every message.
void AppendMessage(std::string& out, std::string_view body);

}  // namespace platform::gob
