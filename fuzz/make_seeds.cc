// Writes the seed corpora (fuzz/corpus/<target>/) from the agent's own
// encoders, so the seeds stay well-formed when the wire types change.
// Usage: make_fuzz_seeds <corpus-root>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/rpc_server.h"
#include "agent/settings.h"
#include "gob_rich_type.h"
#include "platform/gob/encoder.h"
#include "platform/netrpc/protocol.h"

namespace {

namespace fs = std::filesystem;
namespace gob = platform::gob;

// Corpus root, set once by main before any seed is written; every Seed call places its file under
// root/target.
fs::path root;

// Creates the target's directory on demand and writes the bytes in binary mode, so embedded NUL
// and high bytes reach the file unchanged; a seed of the same name is overwritten.
void Seed(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary) << bytes;
}

// Starts from the zero value of the netrpc request header, so any field left unset keeps its zero;
// field 0 carries the method name and field 1 the sequence number.
gob::Value Request(const std::string& method, uint64_t seq) {
  gob::Value v = gob::Value::Zero(platform::netrpc::RequestType());
  v.fields[0].s = method;
  v.fields[1].u = seq;
  return v;
}

// A call stream as Go's client writes it: header, argument, header, ...
std::string Calls() {
  // One encoder serves the whole stream, so the three header/argument pairs form a single gob
  // stream rather than three separately started ones.
  gob::Encoder enc;
  std::string s;
  enc.Encode(platform::netrpc::RequestType(), Request("Handler.GetTelemetryHandler", 0), s);
  enc.Encode(agent::GetHealthReqType(), agent::ToValue(agent::GetHealthReq{7}), s);
  enc.Encode(platform::netrpc::RequestType(), Request("Handler.TelemetryOptInHandler", 1), s);
  enc.Encode(agent::OptInReqType(), agent::ToValue(agent::OptInReq{"true"}), s);
  enc.Encode(platform::netrpc::RequestType(), Request("Handler.UpdateAgentConfig", 2), s);
  enc.Encode(agent::AgtPobInfoType(), agent::ToValue(agent::AgtPobInfo{{"8000"}}), s);
  return s;
}

// A fresh encoder per call gives each seed a self-contained stream that opens with its own type
// definitions; sequence 5 is fixed since only one call is sent.
std::string OneCall(const std::string& method, const gob::Type& t, const gob::Value& arg) {
  gob::Encoder enc;
  std::string s;
  enc.Encode(platform::netrpc::RequestType(), Request(method, 5), s);
  enc.Encode(t, arg, s);
  return s;
}

void GobSeeds() {
  // Selector bytes match Want() in gob_decoder_fuzz.cc.
  gob::Encoder enc;
  // Two replies go into one buffer through one encoder: an error reply with markup characters in
  // its text, then a success reply carrying JSON text.
  std::string resp;
  agent::RPCResp r;
  agent::FillErrorReply(r, agent::kErrInternalError, "boom <&>");
  enc.Encode(agent::RPCRespType(), agent::ToValue(r), resp);
  agent::FillSuccessReply(r, "{\"a\": 1}");
  enc.Encode(agent::RPCRespType(), agent::ToValue(r), resp);
  // The leading byte is the decoder target's selector and is kept out of the gob stream that
  // follows it.
  Seed("gob_decoder", "rpcresp", std::string("\x04", 1) + resp);
  std::string req;
  // Each seed below uses its own encoder so its stream does not rely on type definitions written
  // into another seed.
  gob::Encoder e1;
  e1.Encode(platform::netrpc::RequestType(), Request("Handler.GetTelemetryHandler", 3), req);
  e1.Encode(platform::netrpc::RequestType(), Request("Handler.UpdateAgentConfig", 4), req);
  Seed("gob_decoder", "request", std::string("\x02", 1) + req);
  Seed("gob_decoder", "calls-discarded", std::string("\x00", 1) + Calls());
  std::string agt;
  gob::Encoder e2;
  e2.Encode(agent::AgtPobInfoType(), agent::ToValue(agent::AgtPobInfo{{"65302"}}), agt);
  Seed("gob_decoder", "agtpobinfo", std::string("\x05", 1) + agt);
  std::string str;
  gob::Encoder e3;
  gob::Value sv;
  sv.s = "hello";
  e3.Encode(gob::StringType(), sv, str);
  Seed("gob_decoder", "string", std::string("\x08", 1) + str);
  gob::Value iv;
  iv.i = -123456789;
  std::string in;
  gob::Encoder e4;
  e4.Encode(gob::IntType(), iv, in);
  Seed("gob_decoder", "int", std::string("\x09", 1) + in);
  // A struct with every kind, in the decoder target's rich local type.
  const gob::Type& rich = fuzzing::GobRichType();
  // Field 6 is left at its zero value, while field 7 is a nested struct whose first two fields are
  // set.
  gob::Value rv = gob::Value::Zero(rich);
  rv.fields[0].b = true;
  rv.fields[1].i = -5;
  rv.fields[2].u = 1u << 20;
  rv.fields[3].f = 3.25;
  // The explicit length keeps the NUL byte, which the plain literal conversion would stop at.
  rv.fields[4].s = std::string("\x00\xff", 2);
  rv.fields[5].s = "s";
  rv.fields[7].fields[0].s = "in";
  rv.fields[7].fields[1].i = 9;
  std::string rs;
  gob::Encoder e5;
  // Encoding the same value twice gives the decoder a second value that follows an already defined
  // type.
  e5.Encode(rich, rv, rs);
  e5.Encode(rich, rv, rs);
  Seed("gob_decoder", "rich", std::string("\x01", 1) + rs);
}

void RpcSeeds() {
  // The netrpc_stream target prepends the CONNECT line itself, so these seeds hold only the call
  // stream.
  Seed("netrpc_stream", "three-calls", Calls());
  Seed("netrpc_stream", "unknown-method",
       OneCall("Handler.Nope", agent::GetHealthReqType(), agent::ToValue(agent::GetHealthReq{1})));
  Seed("netrpc_stream", "ill-formed-name",
       OneCall("nodot", agent::GetHealthReqType(), agent::ToValue(agent::GetHealthReq{1})));
  Seed("netrpc_stream", "wrong-arg-type",
       OneCall("Handler.TelemetryOptInHandler", agent::GetHealthReqType(), agent::ToValue(agent::GetHealthReq{3})));
  Seed("netrpc_stream", "failing-call",
       OneCall("Handler.TelemetryOptInHandler", agent::OptInReqType(), agent::ToValue(agent::OptInReq{"fail"})));
  std::string many;
  {
    gob::Encoder enc;
    for (uint64_t k = 0; k < 12; ++k) {
      enc.Encode(platform::netrpc::RequestType(), Request("Handler.GetTelemetryHandler", k), many);
      enc.Encode(agent::GetHealthReqType(), agent::ToValue(agent::GetHealthReq{k}), many);
    }
  }
  Seed("netrpc_stream", "pipelined", many);

  // The http_request seeds carry their own request line; this one uses bare newlines, while
  // connect-crlf uses HTTP/1.1 with CRLF and a Host header.
  const std::string connect = "CONNECT /_goRPC_ HTTP/1.0\n\n";
  Seed("http_request", "connect-calls", connect + Calls());
  Seed("http_request", "connect-crlf", "CONNECT /_goRPC_ HTTP/1.1\r\nHost: x\r\n\r\n" + Calls());
  Seed("http_request", "debug", "GET /debug/rpc HTTP/1.1\r\nHost: localhost\r\n\r\n");
  Seed("http_request", "head-keepalive",
       "HEAD /debug/rpc HTTP/1.1\r\nHost: a\r\n\r\nGET /x?y=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  Seed("http_request", "post-rpc", "POST /_goRPC_ HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  Seed("http_request", "chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  // Blank lines come before the request line, and the target is written in absolute form with a
  // host and port.
  Seed("http_request", "absolute-form", "\r\n\nGET http://h:65302/debug/rpc HTTP/1.0\n\n");
  // A declared body far above the endpoint's 4096-byte body limit, with no body bytes sent.
  Seed("http_request", "big-length", "PUT /a HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n");
}

void JsonSeeds() {
  // The cases cover surrogate pairs and a lone surrogate, member names that differ only in case, a
  // number past double range (1e400), invalid UTF-8 bytes and 40 levels of nesting.
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"record", R"({"YAVService": "svc", "timestamp": 1700000000, "data": {"a": [1, 2.5e-3, -0, true, null]}})"},
      {"escapes", R"({"s": "\u00e9\ud83d\ude00\ud800 <&> \u2028 \"\\\/\b\f\n\r\t", "n": -12, "o": {"inner": "x"}})"},
      {"case-fold", R"({"yavservice": "a", "TIMESTAMP": 5, "YAVService": null})"},
      {"wrong-type", R"({"timestamp": 1.5, "YAVService": 3})"},
      {"array", R"([[], {}, [{"k": []}], "x", 1e400])"},
      {"utf8", "{\"k\": \"caf\xc3\xa9 \xe2\x80\xa8 \xff\xfe \xf0\x9f\x98\x80\"}"},
      {"scalar", "  \"text\"  "},
      {"bad-trailer", "{} x"},
      {"deep", std::string(40, '[') + std::string(40, ']')},
  };
  for (const auto& [name, doc] : docs) {
    Seed("json_reader", name, doc);
    // The relayout target gets the same document behind its two leading parameter bytes.
    Seed("json_relayout", name, std::string("\x03\x5a", 2) + doc);
  }
}

void SettingsSeeds() {
  // An even first byte sends the settings target into the telemetry-conf branch; this content
  // comes from the agent's own writer.
  Seed("settings", "telemetry-conf",
       std::string("\x00", 1) + agent::EncodeTelemetryConf({"true", "0f8c2a4e-59b1-4c1e-9a55-1d3b7e2f4a10"}));
  Seed("settings", "telemetry-conf-escaped", std::string("\x00", 1) + R"({"OPT-IN": "f\u0061lse", "guid": null})");
  Seed("settings", "telemetry-conf-bad", std::string("\x00", 1) + R"({"opt-in": true})");
  // An odd first byte selects the agent-configuration branch; the "bad" variant gives the port as
  // a number instead of a string.
  Seed("settings", "agent-config", std::string("\x01", 1) + R"({"Asi": {"agtport": "8000"}})");
  Seed("settings", "agent-config-fold", std::string("\x01", 1) + R"({"asi": {"AGTPORT": "1"}, "x": [1]})");
  Seed("settings", "agent-config-bad", std::string("\x01", 1) + R"({"Asi": {"agtport": 8000}})");
}

void DirectorySeeds() {
  // Includes a comment line, a CRLF line ending and a value that itself contains '=' signs.
  Seed("directory_config", "hux",
       "# directory\nhux.server-name=srv1\nhux.server-context=OU=servers.O=acme\r\nbase.tree-name=TREE\n");
  // Covers a repeated key, a line without '=', and a last line with no newline.
  Seed("directory_config", "repeated",
       "hux.server-name=a=b\nserver-name\nhux.server-name=c\nbase.tree-name=T\nhux.server-context=O=x");
  Seed("directory_config", "missing", "hux.server-name=\nbase.tree-name=\n");
}

void DiscoverSeeds() {
  Seed("discover", "fdn", std::string("\x00", 1) + ".CN=srv1.OU=servers.O=acme.T=TREE.");
  Seed("discover", "fdn-escaped", std::string("\x00", 1) + ".CN=a\\.b.OU=c\\\\.O=d.T=t.");
  Seed("discover", "fdn-one", std::string("\x00", 1) + ".T=tree.");
  Seed("discover", "address", std::string("\x01", 1) + "13#ldap://192.0.2.7:389");
  // The explicit length keeps the embedded NUL and the bytes after it in the seed.
  Seed("discover", "address-nul", std::string("\x01", 1) + std::string("1\0003#ldap:host", 14));
  Seed("discover", "address-other", std::string("\x01", 1) + "9#10.0.0.1");
}

}  // namespace

int main(int argc, char** argv) {
  // Returns exit status 2, with no message, when the corpus root is not the only argument.
  if (argc != 2) return 2;
  root = argv[1];
  GobSeeds();
  RpcSeeds();
  JsonSeeds();
  SettingsSeeds();
  DirectorySeeds();
  DiscoverSeeds();
  return 0;
}
