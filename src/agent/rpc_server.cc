/*
 * Describes the three argument records and the reply as gob types and converts records to and from
 * values by field position. It also registers service "Handler", whose entries decode an argument,
 * run the bound method through Invoke and hand back a reply. setUpRPCServer builds a Handler and
 * an RpcServer on its own stack, registers, starts and then blocks in Wait. When it returns, the
 * RpcServer destructor stops the server before the Handler is destroyed, because locals are
 * destroyed in reverse order.
 */
#include "agent/rpc_server.h"

#include "platform/log/logger.h"

namespace agent {

namespace gob = platform::gob;
namespace netrpc = platform::netrpc;

// Each type is a function-local static, built once on first use, so Method entries can keep its
// address for the life of the process.
const gob::Type& GetHealthReqType() {
  static const gob::Type t{gob::Kind::kStruct, "GetHealthReq", {{"RunID", &gob::UintType()}}};
  return t;
}

const gob::Type& OptInReqType() {
  static const gob::Type t{gob::Kind::kStruct, "OptInReq", {{"OptInInfo", &gob::StringType()}}};
  return t;
}

namespace {
const gob::Type& AgtSpecInfoType() {
  static const gob::Type t{gob::Kind::kStruct, "AgtSpecInfo", {{"AgtPort", &gob::StringType()}}};
  return t;
}
}  // namespace

const gob::Type& AgtPobInfoType() {
  static const gob::Type t{gob::Kind::kStruct, "AgtPobInfo", {{"Asi", &AgtSpecInfoType()}}};
  return t;
}

// The field order here fixes the indices used by ToValue and RPCRespFrom: 0 Err, 1 HttpErrorCode,
// 2 HttpOrigErr, 3 HttpErrorMessage, 4 HttpRespCode, 5 JsonBytes. Reordering fields means changing
// those indices too.
const gob::Type& RPCRespType() {
  // HttpErrorCode is the named string type ErrorCodeT, a plain string on
  // the wire; HttpOrigErr is an error interface, always nil here.
  static const gob::Type t{gob::Kind::kStruct,
                           "RPCResp",
                           {{"Err", &gob::BoolType()},
                            {"HttpErrorCode", &gob::StringType()},
                            {"HttpOrigErr", &gob::InterfaceType()},
                            {"HttpErrorMessage", &gob::StringType()},
                            {"HttpRespCode", &gob::IntType()},
                            {"JsonBytes", &gob::BytesType()}}};
  return t;
}

gob::Value ToValue(const RPCResp& r) {
  // Zero gives every field its zero value, so index 2, the interface, is never set and goes out at
  // its zero value.
  gob::Value v = gob::Value::Zero(RPCRespType());
  v.fields[0].b = r.Err;
  v.fields[1].s = r.HttpErrorCode;
  v.fields[3].s = r.HttpErrorMessage;
  v.fields[4].i = r.HttpRespCode;
  v.fields[5].s = r.JsonBytes;
  return v;
}

// Index 2 is skipped, so an interface value in a received reply is dropped.
RPCResp RPCRespFrom(const gob::Value& v) {
  RPCResp r;
  r.Err = v.fields[0].b;
  r.HttpErrorCode = v.fields[1].s;
  r.HttpErrorMessage = v.fields[3].s;
  r.HttpRespCode = v.fields[4].i;
  r.JsonBytes = v.fields[5].s;
  return r;
}

gob::Value ToValue(const GetHealthReq& r) {
  gob::Value v = gob::Value::Zero(GetHealthReqType());
  v.fields[0].u = r.RunID;
  return v;
}

gob::Value ToValue(const OptInReq& r) {
  gob::Value v = gob::Value::Zero(OptInReqType());
  v.fields[0].s = r.OptInInfo;
  return v;
}

gob::Value ToValue(const AgtPobInfo& r) {
  gob::Value v = gob::Value::Zero(AgtPobInfoType());
  // A nested record is addressed by index path: fields[0] is Asi, and its fields[0] is AgtPort.
  v.fields[0].fields[0].s = r.Asi.AgtPort;
  return v;
}

// The lambdas keep a reference to h, so the Handler must outlive the returned RpcMethods and every
// call made through them.
RpcMethods RpcMethods::For(Handler& h) {
  return RpcMethods{
      [&h](const GetHealthReq& a, RPCResp& r, CallContext& c) { return h.GetTelemetryHandler(a, r, c); },
      [&h](const OptInReq& a, RPCResp& r, CallContext& c) { return h.TelemetryOptInHandler(a, r, c); },
      [&h](const AgtPobInfo& a, RPCResp& r, CallContext& c) { return h.UpdateAgentConfig(a, r, c); },
  };
}

namespace {

// Runs one method with a fresh, empty reply and turns its outcome into what
// the framework sends: the reply, or the failure's text in its place.
template <class Arg>
netrpc::Reply Invoke(const std::function<platform::Status(const Arg&, RPCResp&, CallContext&)>& fn,
                     const Arg& arg) {
  // A fresh reply and context for each call, so nothing from an earlier call can leak into this
  // one.
  RPCResp resp;
  CallContext ctx;
  platform::Status st = fn(arg, resp, ctx);
  netrpc::Reply reply;
  // As net/rpc does, a failure whose text is empty reads as success.
  if (!st) reply.error = st.error().text();
  // The reply value is filled even on failure. The framework sends the error text in its place
  // when reply.error is set.
  reply.value = ToValue(resp);
  // The callback is moved out for the server to run after the write. It stays empty when the
  // method did not set one.
  reply.onReplyWritten = std::move(ctx.onReplyWritten);
  return reply;
}

}  // namespace

RpcServer::RpcServer(RpcMethods methods, netrpc::Options options)
    : methods_(std::move(methods)), server_(std::move(options)) {}

RpcServer::~RpcServer() { Stop(); }

platform::Status RpcServer::Register() {
  // Each entry gives the method name, the argument and reply types, their Go-side type names and a
  // decoder. Every decoder captures this, so the RpcServer must outlive every call it serves.
  std::vector<netrpc::Method> methods;
  methods.push_back({"GetTelemetryHandler", &GetHealthReqType(), &RPCRespType(), "main.GetHealthReq",
                     "*main.RPCResp", [this](const gob::Value& v) {
                       GetHealthReq a;
                       a.RunID = v.fields[0].u;
                       return Invoke(methods_.getTelemetry, a);
                     }});
  methods.push_back({"TelemetryOptInHandler", &OptInReqType(), &RPCRespType(), "main.OptInReq", "*main.RPCResp",
                     [this](const gob::Value& v) {
                       OptInReq a;
                       a.OptInInfo = v.fields[0].s;
                       return Invoke(methods_.optIn, a);
                     }});
  methods.push_back({"UpdateAgentConfig", &AgtPobInfoType(), &RPCRespType(), "main.AgtPobInfo", "*main.RPCResp",
                     [this](const gob::Value& v) {
                       AgtPobInfo a;
                       a.Asi.AgtPort = v.fields[0].fields[0].s;
                       return Invoke(methods_.updateAgentConfig, a);
                     }});
  // Registered under the service name "Handler", so callers reach the methods as Handler.<method
  // name>.
  return server_.Register("Handler", std::move(methods));
}

platform::Result<uint16_t> RpcServer::Start(uint16_t port) { return server_.Start(port); }
void RpcServer::Wait() { server_.Wait(); }
void RpcServer::Stop() { server_.Stop(); }

void setUpRPCServer(Agent& agent) {
  // The handler is declared before the server so that it is destroyed after it. The server's
  // destructor stops serving while the handler still exists.
  Handler handler(agent);
  RpcServer server(RpcMethods::For(handler));
  // Both failures are logged and end the function with no retry, so the caller sees only that it
  // returned.
  if (platform::Status s = server.Register(); !s) {
    platform::Logf("Unable to register handle to rpc server, err : {}", s.error().text());
    return;
  }
  const uint16_t port = agent.env.ports.rpc;
  auto bound = server.Start(port);
  if (!bound) {
    platform::Logf("not abole to open port : {}", port);
    return;
  }
  platform::Logf("Starting RPC server in port no {}", port);
  // Blocks until the server stops.
  server.Wait();
}

}  // namespace agent
