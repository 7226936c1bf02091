#include "client/connection.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "client/client_log.h"
#include "common/service_status.h"
#include "ky_client.h"
#include "platform/ipc/event.h"

namespace client {
namespace {

std::mutex transportLock;  // guards transport (held only to copy or swap it)
std::shared_ptr<Transport> transport;

// Only tests for the engine: the handle is closed at once, so this process
// never keeps the engine's single-instance event alive.
bool enginePresent() {
  plat::ErrorCode rc = 0;
  return plat::Event::open(kSyncEventName, rc).has_value();
}

}  // namespace

std::shared_ptr<Transport> currentTransport() {
  std::lock_guard guard(transportLock);
  return transport;
}

void setTransport(std::shared_ptr<Transport> t) {
  std::shared_ptr<Transport> old;
  {
    std::lock_guard guard(transportLock);
    old = std::exchange(transport, std::move(t));
  }
  // `old` ends here, or with the last call still using it.
}

void release() { setTransport(nullptr); }

_KYStatus connect() {
  setUpClientLog();

  std::uint32_t status = 0;
  if (!enginePresent()) {
    if (!GetServiceStatusRegisteryCode(&status)) return STATUS_ENGINE_NOT_RUNNING;
    if (status == 5) return STATUS_ENGINE_INIT_FAILED;
    if (status == 4) return STATUS_UNSUPPORTED_PROCESSOR;
    return STATUS_ENGINE_NOT_RUNNING;
  }
  if (GetServiceStatusRegisteryCode(&status) && status == 3) return STATUS_ENGINE_RECOVERING;

  std::shared_ptr<Transport> t;
  try {
    t = makeTransport();
  } catch (...) {
  }
  if (!t) {
    std::printf("RpcBindingFromStringBinding failed - %d\n", static_cast<int>(plat::kRpcInvalidBinding));
    return STATUS_FAILED;
  }

  {
    ky_wire::Out<KYRpcOperation::rpcfnPing> out;
    const plat::ErrorCode rc = invoke<KYRpcOperation::rpcfnPing>(*t, {}, out);
    if (rc != 0) {
      // Not listening yet is the usual answer while the engine starts.
      if (rc != plat::kRpcServerUnavailable) notify(kRtcCaption, exceptionText(rc, u" in Ping() call"));
      release();
      return STATUS_ENGINE_UNREACHABLE;
    }
  }
  {
    ky_wire::Out<KYRpcOperation::rpcfnCheckSecurity> out;
    const plat::ErrorCode rc = invoke<KYRpcOperation::rpcfnCheckSecurity>(*t, {}, out);
    if (rc != 0) {
      notify(kRtcCaption, exceptionText(rc, u" in CheckSecurity() call"));
      release();
      return STATUS_ENGINE_UNREACHABLE;
    }
    if (out.result != 0) {
      release();
      return STATUS_ENGINE_UNREACHABLE;
    }
  }
  // A second connect replaces the first binding; calls in flight keep theirs.
  setTransport(std::move(t));
  return STATUS_OK;
}

}  // namespace client

KY_EXPORT _KYStatus KYInitializeTamrelEngine() {
  try {
    return client::connect();
  } catch (...) {
    return STATUS_FAILED;
  }
}

KY_EXPORT _KYStatus KYUninitializeTamrelEngine() {
  client::release();
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYGetTamrelInterfaceVersion(std::int32_t* major, std::int32_t* minor, std::int32_t* build,
                                                std::int32_t* revision) {
  if (major == nullptr || minor == nullptr || build == nullptr || revision == nullptr) return STATUS_INVALID_ARG;
  *major = 2;
  *minor = 0;
  *build = 1;
  *revision = 117;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYResumeAfterCrash() {
  // The engine reports recovery a moment before it has made the resume
  // event, so a client told 18 may come here first: give it that moment.
  constexpr auto kEventWait = std::chrono::milliseconds(2000);
  constexpr auto kRetryStep = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  for (;;) {
    plat::ErrorCode rc = 0;
    auto event = plat::Event::open(client::kResumeEventName, rc);
    if (event) return event->set() == 0 ? STATUS_OK : STATUS_FAILED;
    if (rc != plat::kErrorFileNotFound || std::chrono::steady_clock::now() >= deadline) return STATUS_FAILED;
    std::this_thread::sleep_for(kRetryStep);
  }
}

KY_EXPORT std::int32_t IsWindowsBuiltInProfile(const GUID* profile) {
  return profile != nullptr && isBuiltInSchemeGuid(*profile) ? 1 : 0;
}

KY_EXPORT void StopLocalTamrelService() {
  ky_wire::Out<KYRpcOperation::rpcfnLocalServiceShutdown> out;
  client::callEngine<KYRpcOperation::rpcfnLocalServiceShutdown>({}, out);
}

KY_EXPORT _KYStatus KYClientInactive() {
  ky_wire::Out<KYRpcOperation::rpcfnClientInactive> out;
  return client::callEngine<KYRpcOperation::rpcfnClientInactive>({static_cast<std::int32_t>(getpid())}, out);
}

KY_EXPORT _KYStatus KYClientActive() {
  ky_wire::Out<KYRpcOperation::rpcfnClientActive> out;
  return client::callEngine<KYRpcOperation::rpcfnClientActive>({static_cast<std::int32_t>(getpid())}, out);
}
