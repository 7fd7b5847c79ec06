// The HTTP side of the RPC endpoint: any bytes a caller may send before
// (and instead of) CONNECT. The server must answer with HTTP responses or
// close, never hang or die, and after a CONNECT its call stream must be
// well-formed (see rpc_endpoint.h).
#include <cstdint>
#include <string_view>

#include "rpc_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzzing::CheckConversation(fuzzing::Exchange(input));
  return 0;
}
