// Decoder: reads one direction of a gob stream, treating it as hostile.
//
// The stream is a sequence of messages, each a byte count and that many
// bytes. Decode takes the bytes received so far and consumes one message:
// it either defines a type (kept for the rest of the stream) or carries one
// value. A value holding an interface may continue into following messages
// (the concrete type's definition travels between its parts); Decode then
// consumes them too, or, if they have not all arrived, consumes nothing and
// forgets the types it met, so the call can be repeated with more bytes.
// A value is decoded into a local Type: struct
// fields are matched by name, fields the local type lacks are skipped, and
// basic kinds must agree exactly (int with int, string with string ...).
//
// Errors are ErrorKind::kGob with one of two codes:
//  - kMalformed: the bytes break the gob form or a limit below. The stream
//    cannot be resynchronised; the caller ends the connection.
//  - kMismatch: a well-formed value that does not fit the local type. The
//    message has been consumed and the stream is still usable.
//
// Limits: a message (and a value spread over several) is at most
// Limits::maxMessage bytes (checked from its
// byte count, before anything is read or allocated); every count and length
// inside it is checked against the bytes actually left in the message
// before use; values nest at most maxDepth deep; a stream defines at most
// maxTypes types with maxTypeFields fields between them, and names are at
// most maxName bytes. So a decoder never holds more than one message plus
// its bounded type table.
//
// Not thread-safe; one Decoder per stream direction.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/gob/types.h"

namespace platform::gob {

inline constexpr int kMalformed = 1;
inline constexpr int kMismatch = 2;

struct Limits {
  size_t maxMessage = 64 * 1024;
  int maxDepth = 64;
  size_t maxTypes = 256;
  size_t maxTypeFields = 4096;
  size_t maxName = 1024;
};

struct Frame {
  size_t headerSize;  // bytes of the byte count
  size_t bodySize;    // bytes of the message that follow
};

// The first message in `buffered`, or nullopt if its byte count or body has
// not fully arrived yet. Fails (kMalformed) on a count that is not a valid
// gob unsigned integer or exceeds maxMessage.
Result<std::optional<Frame>> NextFrame(std::string_view buffered, size_t maxMessage);

class Decoder {
 public:
  explicit Decoder(Limits limits = {}) : limits_(limits) {}

  struct Step {
    size_t consumed;  // bytes of `stream` used
    bool hasValue;    // false: the message only defined a type (or was empty)
  };
  // Consumes the first message of `stream` (bytes as received, counts
  // included). A value is decoded into `*out` as `*want`; want == nullptr
  // discards it. nullopt: more bytes are needed, nothing was consumed.
  Result<std::optional<Step>> Decode(std::string_view stream, const Type* want, Value* out);

  const Limits& limits() const { return limits_; }

 private:
  struct WireType {
    enum class Form { kArray, kSlice, kStruct, kMap, kGobEncoder } form;
    std::string name;
    int elem = 0;
    int key = 0;
    int64_t len = 0;
    std::vector<std::pair<std::string, int>> fields;
  };
  class Reader;

  Status DefineType(int64_t id, Reader& r);
  Status ReadCommon(Reader& r, WireType& wt);
  Result<int> ReadTypeId(Reader& r);
  Status Compatible(const Type& local, int wireId, int depth) const;
  Status DecodeValue(Reader& r, int id, const Type* want, Value* out, int depth);
  Status DecodeStruct(Reader& r, const WireType& wt, const Type* want, Value* out, int depth);
  Status SkipInterface(Reader& r);
  std::string RemoteName(int id) const;

  Result<bool> Message(Reader& r, const Type* want, Value* out);

  Limits limits_;
  std::unordered_map<int, WireType> types_;
  std::vector<int> defined_now_;  // ids defined by the Decode in progress
  size_t type_fields_ = 0;
};

}  // namespace platform::gob
