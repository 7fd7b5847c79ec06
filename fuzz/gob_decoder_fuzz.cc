// The gob decoder on a hostile stream.
//
// Input: one selector byte (which local type values are decoded into) and
// the stream. Checked for every message:
//  - a step consumes at least one byte and no more than there is;
//  - "need more bytes" is state-neutral: asking again gives the same;
//  - a shorter prefix of a message that decodes is never complete (a
//    value is not taken before its last byte);
//  - errors are gob errors with one of the two documented codes;
//  - a value the decoder accepted, encoded by our encoder and decoded by a
//    fresh decoder, is the same value (round trip through our own wire
//    form: the encoder reproduces what the decoder accepts).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "agent/rpc_server.h"
#include "fuzz_support.h"
#include "gob_rich_type.h"
#include "platform/gob/decoder.h"
#include "platform/gob/encoder.h"
#include "platform/netrpc/protocol.h"

namespace {

namespace gob = platform::gob;

const gob::Type* Want(uint8_t selector) {
  switch (selector % 10) {
    case 0: return nullptr;
    case 1: return &fuzzing::GobRichType();
    case 2: return &platform::netrpc::RequestType();
    case 3: return &platform::netrpc::ResponseType();
    case 4: return &agent::RPCRespType();
    case 5: return &agent::AgtPobInfoType();
    case 6: return &agent::GetHealthReqType();
    case 7: return &agent::OptInReqType();
    case 8: return &gob::StringType();
    default: return &gob::IntType();
  }
}

bool SameValue(const gob::Type& t, const gob::Value& a, const gob::Value& b) {
  switch (t.kind) {
    case gob::Kind::kBool: return a.b == b.b;
    case gob::Kind::kInt: return a.i == b.i;
    case gob::Kind::kUint: return a.u == b.u;
    case gob::Kind::kFloat: return std::memcmp(&a.f, &b.f, sizeof a.f) == 0;
    case gob::Kind::kBytes:
    case gob::Kind::kString: return a.s == b.s;
    case gob::Kind::kInterface: return true;  // always travels as nil
    case gob::Kind::kStruct:
      if (a.fields.size() != t.fields.size() || b.fields.size() != t.fields.size()) return false;
      for (size_t k = 0; k < t.fields.size(); ++k) {
        if (!SameValue(*t.fields[k].type, a.fields[k], b.fields[k])) return false;
      }
      return true;
  }
  return false;
}

void CheckRoundTrip(const gob::Type& t, const gob::Value& v) {
  std::string wire;
  gob::Encoder enc;
  enc.Encode(t, v, wire);
  gob::Decoder dec;
  std::string_view rest = wire;
  for (;;) {
    gob::Value back;
    auto step = dec.Decode(rest, &t, &back);
    FUZZ_CHECK(step.has_value(), "our own encoding was rejected: " + (step ? "" : step.error().text()));
    FUZZ_CHECK(step->has_value(), "our own encoding is incomplete");
    rest.remove_prefix((*step)->consumed);
    if ((*step)->hasValue) {
      FUZZ_CHECK(rest.empty(), "bytes left after the value");
      FUZZ_CHECK(SameValue(t, v, back), "value changed in a round trip");
      return;
    }
    FUZZ_CHECK(!rest.empty(), "encoding holds no value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::QuietLog();
  if (size < 1) return 0;
  const gob::Type* want = Want(data[0]);
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Small limits, so the fuzzer reaches them with small inputs.
  gob::Limits limits;
  limits.maxMessage = 4096;
  limits.maxDepth = 8;
  limits.maxTypes = 16;
  limits.maxTypeFields = 64;
  limits.maxName = 64;
  gob::Decoder dec(limits);

  while (!stream.empty()) {
    gob::Value v;
    gob::Decoder before = dec;
    auto step = dec.Decode(stream, want, &v);
    if (!step) {
      const auto& e = step.error();
      FUZZ_CHECK(e.kind() == platform::ErrorKind::kGob, e.text());
      FUZZ_CHECK(e.code() == gob::kMalformed || e.code() == gob::kMismatch, e.text());
      if (e.code() == gob::kMalformed) return 0;
      // A mismatch consumed its message; the stream goes on after it.
      auto frame = gob::NextFrame(stream, limits.maxMessage);
      FUZZ_CHECK(frame && *frame, "a mismatch without a whole message");
      const size_t used = (*frame)->headerSize + (*frame)->bodySize;
      FUZZ_CHECK(used > 0 && used <= stream.size());
      stream.remove_prefix(used);
      continue;
    }
    if (!*step) {
      gob::Value again;
      auto retry = dec.Decode(stream, want, &again);
      FUZZ_CHECK(retry && !*retry, "an incomplete message decoded differently the second time");
      return 0;
    }
    const size_t used = (*step)->consumed;
    FUZZ_CHECK(used > 0 && used <= stream.size(), "consumed out of range");

    // The same decoder, one byte short of this message: never complete.
    gob::Value partial;
    auto cut = before.Decode(stream.substr(0, used - 1), want, &partial);
    FUZZ_CHECK(!cut || !*cut, "a message decoded before its last byte arrived");

    if ((*step)->hasValue && want != nullptr) CheckRoundTrip(*want, v);
    stream.remove_prefix(used);
  }
  return 0;
}
