// The net/rpc frame around each call, in gob: a Request header then the
// argument; a Response header then the reply (or, when Error is set, an
// empty struct in its place, which callers never read).
#pragma once

#include <string_view>

#include "platform/gob/types.h"

namespace platform::netrpc {

inline constexpr std::string_view kRpcPath = "/_goRPC_";
inline constexpr std::string_view kDebugPath = "/debug/rpc";
inline constexpr std::string_view kConnectedStatus = "200 Connected to Go RPC";

// Request{ServiceMethod string; Seq uint64}
const gob::Type& RequestType();
// Response{ServiceMethod string; Seq uint64; Error string}
const gob::Type& ResponseType();
// struct{}: the body sent in place of the reply when Error is set.
const gob::Type& InvalidReplyType();

}  // namespace platform::netrpc
