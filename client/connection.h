#pragma once
// The process's one connection to the engine and the common shape of every
// RPC export: marshal the in arguments, call through the shared transport,
// read the reply; any failure on the way is an "exception" that is shown
// through the notifier and answers STATUS_FAILED.
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "client/notifier.h"
#include "client/transport.h"
#include "ky_rpc_wire.h"
#include "ky_types.h"
#include "platform/core/errors.h"

namespace client {

inline constexpr char16_t kSyncEventName[] = u"Global\\TamrelUtility2GlobalSyncEvent";
inline constexpr char16_t kResumeEventName[] = u"Global\\TamrelUtility2ResumeSyncEvent";

// The exception code a failed allocation raises.
inline constexpr plat::ErrorCode kNoMemoryException = 0xC0000017;

// The current transport, shared with calls in flight; null when not connected.
std::shared_ptr<Transport> currentTransport();
void setTransport(std::shared_ptr<Transport> transport);

_KYStatus connect();
void release();

// Runs `op` and answers 0, or the error code of what went wrong (the reply
// fully read into `out` only on 0).
template <KYRpcOperation Op>
plat::ErrorCode invoke(Transport& transport, const ky_wire::In<Op>& in, ky_wire::Out<Op>& out) {
  try {
    plat::rpc::Writer request;
    if (!in.write(request)) return plat::kRpcInvalidTag;
    std::vector<std::uint8_t> reply;
    const plat::ErrorCode rc = transport.call(ky_wire::opnum(Op), std::span<const std::uint8_t>(request.buffer()), reply);
    if (rc != 0) return rc;
    plat::rpc::Reader reader(reply);
    out.read(reader);
    if (!reader.done()) return plat::kRpcBadStubData;
    return 0;
  } catch (const std::bad_alloc&) {
    return kNoMemoryException;
  } catch (...) {
    return plat::kRpcCallFailed;
  }
}

// One export's call of an operation with a status out: the engine's answer,
// or STATUS_FAILED after the notifier showed the failure (then *completed
// is false and `out` holds nothing from the engine).
template <KYRpcOperation Op>
_KYStatus callEngine(const ky_wire::In<Op>& in, ky_wire::Out<Op>& out, bool* completed = nullptr) {
  const std::shared_ptr<Transport> transport = currentTransport();
  const plat::ErrorCode rc = transport ? invoke<Op>(*transport, in, out) : plat::kRpcInvalidBinding;
  if (completed != nullptr) *completed = rc == 0;
  if (rc != 0) {
    notify(kRtcCaption, exceptionText(rc));
    return STATUS_FAILED;
  }
  if constexpr (rpcOperationHasStatusOut(Op)) {
    return out.status;
  } else {
    return STATUS_OK;
  }
}

}  // namespace client
