/*
 * Builds the table of RPC routines that the tests call, indexed by operation number. Each routine
 * reads its arguments and refuses the call unless they use up the input exactly; it acts after
 * that check, so malformed input has no side effect. Results go to the output writer, and the
 * return value is 0 or the error code of the call.
 */
#include "platform/tests/ipc/test_interface.h"

#include <chrono>
#include <thread>

#include "platform/ipc/event.h"

namespace ipc_test {

using plat::ErrorCode;
using plat::rpc::CallContext;
using plat::rpc::Reader;
using plat::rpc::Writer;

std::vector<plat::rpc::Routine> testRoutines(plat::rpc::Server* const* server) {
  // One slot for each TestOp value; a new operation needs a larger table before it can be
  // assigned.
  std::vector<plat::rpc::Routine> t(6);
  t[kOpEcho] = [](const CallContext&, Reader& in, Writer& out) -> ErrorCode {
    auto b = in.conformantBytes(1 << 20);
    if (!in.done()) return plat::kRpcBadStubData;
    out.conformantBytes(b, 1 << 20);
    return 0;
  };
  t[kOpSleep] = [](const CallContext&, Reader& in, Writer&) -> ErrorCode {
    std::uint32_t ms = in.u32();
    if (!in.done()) return plat::kRpcBadStubData;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return 0;
  };
  t[kOpWhoAmI] = [](const CallContext& ctx, Reader& in, Writer& out) -> ErrorCode {
    if (!in.done()) return plat::kRpcBadStubData;
    out.i32(static_cast<std::int32_t>(ctx.pid));
    out.u32(static_cast<std::uint32_t>(ctx.uid));
    return 0;
  };
  t[kOpStop] = [server](const CallContext&, Reader& in, Writer& out) -> ErrorCode {
    if (!in.done()) return plat::kRpcBadStubData;
    // The outcome of stopping travels as output data, so the call itself still succeeds when the
    // server was not listening.
    out.u32(*server ? (*server)->stopListening() : plat::kRpcNotListening);
    return 0;
  };
  t[kOpFail] = [](const CallContext&, Reader& in, Writer&) -> ErrorCode {
    std::uint32_t code = in.u32();
    if (!in.done()) return plat::kRpcBadStubData;
    return code;
  };
  t[kOpBlock] = [](const CallContext&, Reader& in, Writer&) -> ErrorCode {
    if (!in.done()) return plat::kRpcBadStubData;
    ErrorCode e;
    auto ev = plat::Event::open(kReleaseEvent, e);
    if (!ev) return e;
    return ev->wait(60000) == plat::WaitStatus::Signaled ? 0 : plat::kErrorTimeout;
  };
  return t;
}

}  // namespace ipc_test
