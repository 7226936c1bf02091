#pragma once
// A small RPC interface served by the tests and by the helper process.
#include <vector>

#include "platform/ipc/rpc.h"

namespace ipc_test {

inline constexpr GUID kTestInterfaceUuid =
    makeGuid(0x5b1e0c47, 0x2f0a, 0x4c55, 0x9a, 0x61, 0x0d, 0x3e, 0x7b, 0x44, 0x18, 0xc2);
inline const plat::rpc::InterfaceId kTestInterface{kTestInterfaceUuid, 1, 0};

enum TestOp : std::uint32_t {
  kOpEcho = 0,     // in conformant bytes -> out the same bytes
  kOpSleep = 1,    // in u32 milliseconds; sleeps that long
  kOpWhoAmI = 2,   // out i32 pid, u32 uid of the caller as the server saw it
  kOpStop = 3,     // stops the server listening; out u32 its result
  kOpFail = 4,     // answers the RPC error given as in u32
  kOpBlock = 5,    // waits (up to 60 s) until the event named kReleaseEvent is set
};

inline constexpr char16_t kReleaseEvent[] = u"Global\\RpcTestRelease";

// `server` may be null until set; kOpStop reads it at call time.
std::vector<plat::rpc::Routine> testRoutines(plat::rpc::Server* const* server);

}  // namespace ipc_test
