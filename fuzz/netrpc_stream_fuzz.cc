// The net/rpc call stream of the endpoint: the input is what a caller
// sends after a well-formed CONNECT (request headers, arguments, type
// definitions, in any order and shape). The server must answer with a
// well-formed reply stream or close, never hang or die, and call every
// reply callback exactly once (see rpc_endpoint.h).
#include <cstdint>
#include <string>

#include "rpc_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input = "CONNECT /_goRPC_ HTTP/1.0\n\n";
  input.append(reinterpret_cast<const char*>(data), size);
  const std::string out = fuzzing::Exchange(input);
  FUZZ_CHECK(out.starts_with("HTTP/1.0 200 Connected to Go RPC\n\n"), "CONNECT was not answered");
  fuzzing::CheckConversation(out);
  return 0;
}
