#pragma once
// Local RPC: one interface (UUID and version) served on a named endpoint of
// the system root ("\pipe\Name", a Unix-domain socket under run/), with a
// routine table indexed by operation number. Each call runs on its own
// connection thread, so a long call never delays others. Failures surface as
// the RPC error codes: 1722 no listener, 1723 too busy, 1717 unknown
// interface, 1745 operation out of range, 1783 malformed arguments, 1728
// malformed frame, 1726 the call failed on the way back, 1727 it never ran.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "ky_guid.h"
#include "platform/core/errors.h"
#include "platform/ipc/rpc_wire.h"

namespace plat::rpc {

struct InterfaceId {
  GUID uuid;
  std::uint16_t major = 1;
  std::uint16_t minor = 0;
};

// Who called: taken from the socket (SO_PEERCRED), not from the caller's word.
struct CallContext {
  std::uint32_t opnum = 0;
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A routine reads its in arguments from `in` and writes its out arguments to
// `out`; it answers 0, or an RPC error code that the caller's call fails with
// (then `out` is not sent). Arguments it could not read fully (in.ok() false
// after the routine) fail the call with 1783.
using Routine = std::function<ErrorCode(const CallContext& ctx, Reader& in, Writer& out)>;

inline constexpr std::uint32_t kDefaultMaxFrameBytes = 4u << 20;
// listen() before useEndpoint().
inline constexpr ErrorCode kRpcNoEndpoint = 1714;

struct ServerOptions {
  std::uint32_t maxCalls = 1234;  // calls in flight at once; more answer 1723
  // Connections at once, and per user other than root and the server's own
  // user; a connection over either bound is answered 1723 and closed.
  std::uint32_t maxConnections = 1024;
  std::uint32_t maxConnectionsPerUser = 256;
  // A connection that starts no call for this long is closed (clients make
  // a new one); -1: never.
  int idleTimeoutMs = 60000;
  std::uint32_t maxFrameBytes = kDefaultMaxFrameBytes;
  // Bounds the time a started frame may take to arrive, so a stalled peer
  // only ever ties up its own connection.
  int frameBodyTimeoutMs = 10000;
};

class Server {
 public:
  Server(InterfaceId id, std::vector<Routine> routines, ServerOptions options = {});
  ~Server();  // stops listening and waits for calls in flight
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Claims the endpoint and binds its socket. 1740 when another live server
  // holds it; 87 for a bad endpoint name. A socket left by a crashed server
  // is replaced.
  ErrorCode useEndpoint(std::u16string_view endpoint);
  // Starts accepting calls and returns at once. 1713 when already listening.
  ErrorCode listen();
  // Stops taking calls; allowed from inside a routine and from any thread.
  // Calls in flight finish. 1715 when not listening.
  ErrorCode stopListening();
  // Blocks until listening stopped and every call in flight has finished.
  // 1715 when not listening. Must not be called from inside a routine.
  ErrorCode waitListen();
  bool isListening() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct BindingOptions {
  std::uint32_t maxFrameBytes = kDefaultMaxFrameBytes;
  std::size_t maxIdleConnections = 64;
};

// The client side. One Binding serves every thread of a process: each call
// takes a connection of its own from the binding's pool (made on demand), so
// concurrent calls never queue behind each other. A server that is not root,
// the owner of the system root or the caller's own user is refused (5).
class Binding {
 public:
  Binding(std::u16string_view endpoint, InterfaceId id, BindingOptions options = {});
  ~Binding();
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  // Sends operation `opnum` with `request` and fills `reply` with the out
  // arguments. 0 on success, else an RPC error code (see above).
  ErrorCode call(std::uint32_t opnum, std::span<const std::uint8_t> request, std::vector<std::uint8_t>& reply);
  ErrorCode call(std::uint32_t opnum, const Writer& request, std::vector<std::uint8_t>& reply) {
    return call(opnum, std::span<const std::uint8_t>(request.buffer()), reply);
  }
  // An operation without in arguments.
  ErrorCode call(std::uint32_t opnum, std::vector<std::uint8_t>& reply) {
    return call(opnum, std::span<const std::uint8_t>(), reply);
  }
  // Drops the pooled connections (the next call connects afresh).
  void reset();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat::rpc
