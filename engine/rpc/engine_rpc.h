#pragma once
// The engine's RPC interface KYEngineRpc: the 46 server routines, in
// operation order, on the platform's local RPC, and the start and stop of
// the server.
//
// The host hands in what the routines and the start-up need with
// ConfigureEngineRpc before StartRPCServer; the routines take no lock of
// their own (the parts they call lock for themselves).
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ky_types.h"
#include "platform/ipc/rpc.h"

namespace engine {
class ModulesManager;
class EngineTexts;
}  // namespace engine

namespace engine::rpc {

// The largest request a client sends is operation 13 with a full
// configuration buffer (about 65 KB); a frame over this bound is refused
// before it is read whole.
inline constexpr std::uint32_t kEngineMaxRequestBytes = 96 * 1024;

inline plat::rpc::ServerOptions engineServerOptions() {
  plat::rpc::ServerOptions o;
  o.maxFrameBytes = kEngineMaxRequestBytes;
  return o;
}

struct EngineRpcSetup {
  ModulesManager* modules = nullptr;  // required for operations 9 to 20 and 31 to 34
  EngineTexts* texts = nullptr;       // required for operations 31 to 34
  // Major, minor, build, revision of the engine program (operation 8).
  std::array<std::int32_t, 4> version{};
  // The user the engine runs as: it and root may stop the engine (operation
  // 2) and send test notifications (operation 7).
  uid_t engineUid = 0;
  // ReportStatusToSCMgr(state, exitCode, waitHint) of the host; true in
  // console mode. Empty: every report succeeds.
  std::function<bool(std::uint32_t state, std::uint32_t exitCode, std::uint32_t waitHint)> report;
  // Service mode: a failed running report fails the start.
  bool serviceMode = false;
  // Runs once the server listens and running was reported: the host writes
  // ServiceStatus 0 and sets the engine-ready event.
  std::function<void()> onListening;
  // A stop the host took before the listener was up (HandlerEx sets its flag
  // before it calls StopRPCServer): the server then stops at once.
  std::function<bool()> stopRequested;
  // Where the server listens (tests use a name of their own).
  std::u16string endpoint = u"\\pipe\\ORV_KY20_ServiceEngine";
  plat::rpc::ServerOptions options = engineServerOptions();
};

// Replaces the setup; call while no server runs.
void ConfigureEngineRpc(EngineRpcSetup setup);

// The routine table of KYEngineRpc over the configured setup; entry n serves
// operation n. `stopListening` is what operation 2 calls.
std::vector<plat::rpc::Routine> MakeEngineRoutines(std::function<void()> stopListening);

// Registers the endpoint and the interface, starts listening, reports
// running, signals readiness and blocks until the listener stops. True when
// it served; false when a step failed (nothing listens then and no call is
// still in flight).
bool StartRPCServer();
// Stops the listener of StartRPCServer; calls in flight finish. False when
// no server listens.
bool StopRPCServer();
bool IsRpcServerListening();

}  // namespace engine::rpc
