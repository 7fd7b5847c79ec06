// The gob codec against bytes from Go's own encoder, and against streams
// that break the form or its limits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/rpc_server.h"
#include "platform/gob/decoder.h"
#include "platform/gob/encoder.h"
#include "platform/netrpc/protocol.h"
#include "rpc/go_peer.h"

namespace {

namespace gob = platform::gob;
namespace netrpc = platform::netrpc;

// Formats each byte as two lowercase hex digits and a space, so 0xfe becomes "fe ". A failed
// EXPECT_EQ then shows readable bytes.
std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
    out += ' ';
  }
  return out;
}

// Exactly one of three outcomes ends a Feed. error is set on failure, incomplete is set when the
// decoder needs more bytes, and otherwise every byte was consumed.
struct Decoded {
  std::vector<gob::Value> values;
  std::optional<platform::Error> error;
  bool incomplete = false;
};

// Feeds a whole stream to one Decoder, decoding the i-th value as want[i].
Decoded Feed(std::string_view stream, const std::vector<const gob::Type*>& want, gob::Limits limits = {}) {
  // One Decoder for the whole stream, so type definitions from earlier messages stay known for the
  // later values.
  gob::Decoder dec(limits);
  Decoded d;
  while (!stream.empty()) {
    // want is indexed by the number of values decoded so far, not by messages, because definition
    // messages consume bytes without giving a value. Past the end of want the type is null. The
    // reply test gets eight values from six entries this way.
    const gob::Type* w = d.values.size() < want.size() ? want[d.values.size()] : nullptr;
    gob::Value v;
    auto step = dec.Decode(stream, w, &v);
    if (!step) {
      d.error = step.error();
      return d;
    }
    // An empty step means the bytes so far do not hold a whole message.
    if (!*step) {
      d.incomplete = true;
      return d;
    }
    // The consumed bytes are removed before the next message even when the step held only a
    // definition.
    stream.remove_prefix((*step)->consumed);
    if ((*step)->hasValue) d.values.push_back(std::move(v));
  }
  return d;
}

class GoFixtures : public ::testing::Test {
 protected:
  // Builds goclient once and has it write four fixture sets of Go-encoded bytes. Any build or
  // generation failure stops the suite.
  static void SetUpTestSuite() {
    std::string err;
    const std::string& bin = rpctest::GoClient(&err);
    ASSERT_FALSE(bin.empty()) << err;
    // Each test runs in a process of its own, several at once: one folder each.
    dir_ = std::string(TEST_BINARY_DIR) + "/gob-fixtures-" + std::to_string(getpid());
    int status = 0;
    // Each set is written as files in dir_, such as replies.gob and requests.gob, which the tests
    // read by name.
    for (const char* set : {"replies", "requests", "wide", "mismatch"}) {
      std::string out = rpctest::Shell("mkdir -p '" + dir_ + "' && '" + bin + "' fixtures -set " + set + " -out '" +
                                           dir_ + "' 2>&1",
                                       &status);
      ASSERT_EQ(status, 0) << out;
    }
  }
  // Removes this process's folder. A rerun gets a new one because the pid is in the name.
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  // Reads the file as raw bytes. A missing file gives an empty string, which then fails the
  // comparison.
  static std::string Read(const std::string& name) {
    std::ifstream f(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static inline std::string dir_;
};

// Fields 0, 1 and 2 of the response header take the service method, the sequence number and the
// error text, in that order.
gob::Value ResponseValue(std::string sm, uint64_t seq, std::string error = {}) {
  gob::Value v = gob::Value::Zero(netrpc::ResponseType());
  v.fields[0].s = std::move(sm);
  v.fields[1].u = seq;
  v.fields[2].s = std::move(error);
  return v;
}

gob::Value RequestValue(std::string sm, uint64_t seq) {
  gob::Value v = gob::Value::Zero(netrpc::RequestType());
  v.fields[0].s = std::move(sm);
  v.fields[1].u = seq;
  return v;
}

// Each reply is a header value followed by a body value. The stream has to match Go's bytes
// exactly, including the type definitions sent before the first use of each type.
TEST_F(GoFixtures, ReplyStreamMatchesGoByteForByte) {
  agent::RPCResp success;
  agent::FillSuccessReply(success, R"({"a":1})");
  agent::RPCResp failure;
  agent::FillErrorReply(failure, agent::kErrOpeningTelConf, "Error while reading the telemetry conf file");

  gob::Encoder enc;
  std::string out;
  enc.Encode(netrpc::ResponseType(), ResponseValue("Handler.GetTelemetryHandler", 0), out);
  enc.Encode(agent::RPCRespType(), agent::ToValue(success), out);
  enc.Encode(netrpc::ResponseType(),
             ResponseValue("Handler.Nope", 300, "rpc: can't find method Handler.Nope"), out);
  // After the error reply for an unknown method, the body is an empty value of the invalid-reply
  // type.
  enc.Encode(netrpc::InvalidReplyType(), gob::Value{}, out);
  // A sequence number of 2^40 needs a multi-byte unsigned encoding.
  enc.Encode(netrpc::ResponseType(), ResponseValue("Handler.TelemetryOptInHandler", uint64_t{1} << 40), out);
  enc.Encode(agent::RPCRespType(), agent::ToValue(failure), out);
  enc.Encode(netrpc::ResponseType(), ResponseValue("Handler.UpdateAgentConfig", 2), out);
  enc.Encode(agent::RPCRespType(), agent::ToValue(agent::RPCResp{}), out);
  EXPECT_EQ(Hex(out), Hex(Read("replies.gob")));
}

// The same stream is checked twice: once encoded here against Go's bytes, then decoded from Go's
// bytes against the expected field values.
TEST_F(GoFixtures, RequestStreamMatchesGoAndDecodes) {
  agent::AgtPobInfo port;
  port.Asi.AgtPort = "8443";
  gob::Encoder enc;
  std::string out;
  enc.Encode(netrpc::RequestType(), RequestValue("Handler.UpdateAgentConfig", 0), out);
  enc.Encode(agent::AgtPobInfoType(), agent::ToValue(port), out);
  enc.Encode(netrpc::RequestType(), RequestValue("Handler.GetTelemetryHandler", 1), out);
  // UINT64_MAX takes the longest unsigned form, nine bytes.
  enc.Encode(agent::GetHealthReqType(), agent::ToValue(agent::GetHealthReq{UINT64_MAX}), out);
  enc.Encode(netrpc::RequestType(), RequestValue("Handler.TelemetryOptInHandler", 2), out);
  enc.Encode(agent::OptInReqType(), agent::ToValue(agent::OptInReq{"yes"}), out);
  enc.Encode(netrpc::RequestType(), RequestValue("Handler.UpdateAgentConfig", 3), out);
  // A zero-valued struct, checked below to decode with an empty nested string.
  enc.Encode(agent::AgtPobInfoType(), agent::ToValue(agent::AgtPobInfo{}), out);
  const std::string go = Read("requests.gob");
  EXPECT_EQ(Hex(out), Hex(go));

  Decoded d = Feed(go, {&netrpc::RequestType(), &agent::AgtPobInfoType(), &netrpc::RequestType(),
                        &agent::GetHealthReqType(), &netrpc::RequestType(), &agent::OptInReqType(),
                        &netrpc::RequestType(), &agent::AgtPobInfoType()});
  ASSERT_FALSE(d.error) << d.error->text();
  ASSERT_EQ(d.values.size(), 8u);
  EXPECT_EQ(d.values[0].fields[0].s, "Handler.UpdateAgentConfig");
  // Index 1 is the AgtPobInfo body, and its first field is itself a struct whose first field is
  // the port.
  EXPECT_EQ(d.values[1].fields[0].fields[0].s, "8443");
  EXPECT_EQ(d.values[2].fields[1].u, 1u);
  EXPECT_EQ(d.values[3].fields[0].u, UINT64_MAX);
  EXPECT_EQ(d.values[5].fields[0].s, "yes");
  EXPECT_EQ(d.values[6].fields[1].u, 3u);
  EXPECT_EQ(d.values[7].fields[0].fields[0].s, "");
}

// The null entry at index 3 stands for the invalid-reply body. Values 6 and 7 lie past the end of
// want and are still decoded.
TEST_F(GoFixtures, ReplyStreamDecodesFieldByField) {
  Decoded d = Feed(Read("replies.gob"), {&netrpc::ResponseType(), &agent::RPCRespType(), &netrpc::ResponseType(),
                                         nullptr, &netrpc::ResponseType(), &agent::RPCRespType()});
  ASSERT_FALSE(d.error) << d.error->text();
  ASSERT_EQ(d.values.size(), 8u);
  agent::RPCResp ok = agent::RPCRespFrom(d.values[1]);
  EXPECT_EQ(ok.HttpRespCode, 200);
  EXPECT_EQ(ok.JsonBytes, R"({"a":1})");
  EXPECT_EQ(d.values[2].fields[2].s, "rpc: can't find method Handler.Nope");
  EXPECT_EQ(d.values[4].fields[1].u, uint64_t{1} << 40);
  agent::RPCResp bad = agent::RPCRespFrom(d.values[5]);
  EXPECT_TRUE(bad.Err);
  EXPECT_EQ(bad.HttpErrorCode, "ErrOpeningTelConf");
  EXPECT_EQ(bad.HttpRespCode, 500);
}

// Every kind a Go client could put in a message, around the one field the
// receiver knows: slices, maps, arrays, a nested struct, a registered
// interface value, complex, a recursive pointer type, a GobEncoder (time).
TEST_F(GoFixtures, SkipsEveryKindItDoesNotKnow) {
  // Lists only four of the fields the Go side sends. Everything else in wide.gob has to be skipped
  // for the decode to succeed.
  static const gob::Type partial{gob::Kind::kStruct,
                                 "Wide",
                                 {{"OptInInfo", &gob::StringType()},
                                  {"Neg", &gob::IntType()},
                                  {"Ratio", &gob::FloatType()},
                                  {"Raw", &gob::BytesType()}}};
  Decoded d = Feed(Read("wide.gob"), {&partial});
  ASSERT_FALSE(d.error) << d.error->text() << "\n" << Hex(Read("wide.gob"));
  ASSERT_EQ(d.values.size(), 1u);
  EXPECT_EQ(d.values[0].fields[0].s, "no");
  EXPECT_EQ(d.values[0].fields[1].i, -129);
  EXPECT_EQ(d.values[0].fields[2].f, 17.0);
  EXPECT_EQ(d.values[0].fields[3].s, std::string("\0\1\2", 3));

  // Decoding the same bytes as a one-field type must also skip every other field.
  Decoded only = Feed(Read("wide.gob"), {&agent::OptInReqType()});
  ASSERT_FALSE(only.error) << only.error->text();
  EXPECT_EQ(only.values[0].fields[0].s, "no");
}

// A request body decoded as a type with no fields in common gives kMismatch, not kMalformed, along
// with the text shown.
TEST_F(GoFixtures, WrongArgumentTypeIsAMismatchNotACorruption) {
  Decoded d = Feed(Read("mismatch.gob"), {&netrpc::RequestType(), &agent::GetHealthReqType()});
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->code(), gob::kMismatch) << d.error->text();
  EXPECT_EQ(d.error->text(), "gob: type mismatch: no fields matched compiling decoder for GetHealthReq");
}

// AppendUint writes values below 128 as one byte. Larger values get a negated byte count followed
// by big-endian bytes: 256 needs two bytes, so the count is -2 (fe), giving fe 01 00. AppendInt
// first maps a negative x to (~x << 1) | 1, so -129 becomes 257 (01 01), and INT64_MIN becomes all
// ones, written after f8 (-8).
TEST(GobPrimitives, EncodingsFromTheFormatDescription) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  auto u = [](uint64_t x) { std::string s; gob::AppendUint(s, x); return s; };
  auto i = [](int64_t x) { std::string s; gob::AppendInt(s, x); return s; };
  gob::Value f;
  // A gob float is stored byte-reversed. 17.0 has the bits 0x4031000000000000, which reversed is
  // 0x3140, written as fe 31 40.
  f.f = 17.0;
  std::string f17;
  gob::Encoder().Encode(gob::FloatType(), f, f17);
  const Case cases[] = {
      {"uint 0", u(0), "00 "},
      {"uint 7", u(7), "07 "},
      {"uint 256", u(256), "fe 01 00 "},
      {"uint max", u(UINT64_MAX), "f8 ff ff ff ff ff ff ff ff "},
      {"int -129", i(-129), "fe 01 01 "},
      {"int min", i(INT64_MIN), "f8 ff ff ff ff ff ff ff ff "},
      // count, id float (4 -> 08), singleton delta, FE 31 40
      {"float 17 as top-level value", f17, "05 08 00 fe 31 40 "},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.bytes), c.want) << c.name;
}

// --- Hostile streams ------------------------------------------------------

std::string Msg(std::string body) {
  // Frames body as one message through AppendMessage.
  std::string out;
  gob::AppendMessage(out, body);
  return out;
}

// Definition of type `id` as a slice of `elem`.
std::string SliceDef(int id, int elem) {
  std::string b;
  // A negative id marks the message as a type definition rather than a value.
  gob::AppendInt(b, -id);
  b += '\x02';  // wireType field 1: SliceT
  b += '\x01';  // CommonType
  b += '\x02';  // -> Id
  gob::AppendInt(b, id);
  b += '\x00';
  b += '\x01';  // Elem
  gob::AppendInt(b, elem);
  // The two zero bytes end the slice-type struct and the enclosing wire-type struct.
  b += std::string("\x00\x00", 2);
  return Msg(b);
}

// A value message: the positive type id followed by the given bytes.
std::string Value(int id, std::string rest) {
  std::string b;
  gob::AppendInt(b, id);
  return Msg(b + rest);
}

TEST(GobHostile, MalformedStreamsFailCleanly) {
  std::string deep(2000, '\x01');  // slices of one slice of one slice ...
  std::string many_types;
  // 300 definitions with ids 65 through 364, each a slice of int.
  for (int id = 65; id < 65 + 300; ++id) many_types += SliceDef(id, gob::kIdInt);
  struct Case {
    const char* name;
    std::string stream;
    const gob::Type* want;
  };
  const Case cases[] = {
      {"message count beyond the limit", std::string("\xf8\xff\xff\xff\xff\xff\xff\xff\xff", 9), nullptr},
      {"count byte claiming 15 bytes", std::string("\xf1\x01", 2), nullptr},
      {"string longer than its message", Value(gob::kIdString, std::string("\x00\xfc\x7f\xff\xff\xff", 6)),
       &gob::StringType()},
      {"value of an undefined type", Value(70, std::string("\x00", 1)), nullptr},
      {"undefined type inside a known struct", Msg("\xff\x81\x03\x01\x02\xff\x82\x00\x01\x01\x01\x01" "X\x01\x8c\x00\x00\x00") + Value(65, std::string("\x01\x00\x00", 3)), nullptr},
      {"recursive slice type nested past the depth limit", SliceDef(65, 65) + Value(65, std::string("\x00", 1) + deep), nullptr},
      {"type defined twice", SliceDef(65, 2) + SliceDef(65, 2), nullptr},
      {"type id in the reserved range", SliceDef(10, 2), nullptr},
      {"more types than the limit", many_types, nullptr},
      {"slice count beyond the bytes left", SliceDef(65, 2) + Value(65, std::string("\x00\xfe\x03\xe8\x02\x02", 6)), nullptr},
      {"field number out of range", Value(gob::kIdWireType, std::string("\x09\x00", 2)), nullptr},
      {"definition naming no form", Msg(std::string("\xff\x81\x00", 3)), nullptr},
      {"definition with two forms", Msg(std::string("\xff\x81\x02\x01\x02\xff\x82\x00\x01\x04\x00\x01\x01\x02\xff\x82\x00\x01\x04\x00\x00", 21)), nullptr},
      {"non-zero singleton delta", Value(gob::kIdInt, std::string("\x05\x02", 2)), &gob::IntType()},
      {"definition followed by junk", Msg(SliceDef(65, 2).substr(1) + "junk"), nullptr},
      {"request header cut inside a field", Msg(std::string("\x0c\x00\x05" "ab", 5)), &gob::StringType()},
  };
  // Each stream must fail with a gob error coded kMalformed. A stream that only looks incomplete,
  // or a mismatch, fails the assert.
  for (const Case& c : cases) {
    Decoded d = Feed(c.stream, {c.want});
    ASSERT_TRUE(d.error) << c.name;
    EXPECT_EQ(d.error->code(), gob::kMalformed) << c.name << ": " << d.error->text();
    EXPECT_EQ(d.error->kind(), platform::ErrorKind::kGob) << c.name;
  }
}

// A cut message must never be an error. With cut 0 the Feed loop does not run at all, so neither
// error nor incomplete is set.
TEST(GobHostile, IncompleteStreamWaitsForMoreBytes) {
  gob::Encoder enc;
  std::string out;
  enc.Encode(netrpc::RequestType(), RequestValue("Handler.GetTelemetryHandler", 5), out);
  for (size_t cut : {size_t{0}, size_t{1}, out.size() / 2, out.size() - 1}) {
    Decoded d = Feed(std::string_view(out).substr(0, cut), {&netrpc::RequestType()});
    EXPECT_FALSE(d.error) << "cut at " << cut;
    EXPECT_TRUE(cut == 0 || d.incomplete) << "cut at " << cut;
  }
}

}  // namespace
