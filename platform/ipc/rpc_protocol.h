#pragma once
// Internal: the conversation on one connection.
//   server -> client  greeting  [u32 status]  (0, or 1723 when full)
//   client -> server  bind      [u32 kBindMagic][GUID][u16 major][u16 minor]
//   server -> client  bound     [u32 status]  (0 or 1717)
//   then any number of calls:
//   client -> server  request   [u32 opnum][in arguments]
//   server -> client  reply     [u32 status][out arguments when status is 0]
// After a 1728 or 1722 reply the server closes the connection.
#include <cstdint>

namespace plat::rpc_detail {
inline constexpr std::uint32_t kBindMagic = 0x42505254;  // "TRPB"
inline constexpr int kHandshakeTimeoutMs = 30000;
}  // namespace plat::rpc_detail
