#include "engine/rpc/engine_rpc.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "engine/channel/engine_channel.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_texts.h"
#include "engine/core/modules_manager.h"
#include "engine/core/profiles_manager.h"
#include "ky_rpc.h"
#include "ky_rpc_wire.h"

namespace engine::rpc {

namespace {

using plat::ErrorCode;
using plat::rpc::CallContext;
using plat::rpc::Reader;
using plat::rpc::Routine;
using plat::rpc::Writer;
using Op = KYRpcOperation;

constexpr std::uint32_t kStartPending = 2;
constexpr std::uint32_t kRunning = 4;
constexpr std::uint32_t kStartWaitHint = 3000;

// Lock "EngineRpc::State": guards setup and server. Never held while a
// routine runs or while the listener is waited for.
struct State {
  std::mutex lock;
  EngineRpcSetup setup;
  std::shared_ptr<plat::rpc::Server> server;  // set while StartRPCServer listens
  std::atomic<bool> listening{false};
};

State& state() {
  static State s;
  return s;
}

// The setup is written only while no server runs, so routines read it
// without the lock.
const EngineRpcSetup& setup() { return state().setup; }

bool report(std::uint32_t st, std::uint32_t exitCode, std::uint32_t waitHint) {
  const auto& fn = setup().report;
  return fn ? fn(st, exitCode, waitHint) : true;
}

bool mayControlEngine(const CallContext& ctx) { return ctx.uid == 0 || ctx.uid == setup().engineUid; }

// Decodes the request of Op, runs `body(ctx, in, out)`, encodes the reply.
// A request with bytes missing or left over fails with 1783 and runs nothing.
template <Op O, typename Body>
Routine routine(Body body) {
  return [body](const CallContext& ctx, Reader& rd, Writer& wr) -> ErrorCode {
    ky_wire::In<O> in{};
    in.read(rd);
    if (!rd.done()) return plat::kRpcBadStubData;
    ky_wire::Out<O> out{};
    if constexpr (std::is_same_v<decltype(body(ctx, in, out)), ErrorCode>) {
      if (ErrorCode e = body(ctx, in, out)) return e;
    } else {
      body(ctx, in, out);
    }
    if constexpr (requires { out.status; }) {
      // What a refusing module left in the out records is not sent.
      if (out.status != STATUS_OK) {
        _KYStatus s = out.status;
        out = ky_wire::Out<O>{};
        out.status = s;
      }
    }
    if (!out.write(wr)) {
      wr.clear();
      return plat::kRpcInvalidTag;
    }
    return 0;
  };
}

const ContainerRecord* ownerOf(const GUID& module) {
  ModulesManager* m = setup().modules;
  return m ? m->FindContainerByModule(&module) : nullptr;
}

bool sizeInBounds(std::int32_t size) { return size >= 0 && size <= ky_wire::kMaxConfigurationBytes; }

template <typename Out>
void copyEngineLocale(std::uint32_t index, Out& out) {
  EngineTexts* t = setup().texts;
  out.status = t ? t->GetEngineLocaleInfo(index, &out.record) : STATUS_FAILED;
}

void currentEngineLocale(_KYLocaleInfo& out, _KYStatus& status) {
  EngineTexts* t = setup().texts;
  if (!t) {
    status = STATUS_FAILED;
    return;
  }
  std::u16string cur = t->currentLanguage();
  std::memset(&out, 0, sizeof out);
  std::size_t n = std::min(cur.size(), KY_NAME_CHARS - 1);
  std::memcpy(out.localeName, cur.data(), n * sizeof(char16_t));
  status = STATUS_OK;
}

_KYStatus engineSetLocale(const _KYLocaleInfo& locale) {
  EngineTexts* t = setup().texts;
  return t ? t->SetLocale(locale.localeName) : STATUS_FAILED;
}

std::int32_t asCount(std::uint32_t v) { return static_cast<std::int32_t>(v); }
std::uint32_t asIndex(std::int32_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

void ConfigureEngineRpc(EngineRpcSetup s) {
  std::lock_guard<std::mutex> g(state().lock);
  state().setup = std::move(s);
}

std::vector<Routine> MakeEngineRoutines(std::function<void()> stopListening) {
  std::vector<Routine> t(KY_RPC_OPERATION_COUNT);
  auto at = [&t](Op o) -> Routine& { return t[static_cast<std::size_t>(o)]; };

  at(Op::rpcfnPing) = routine<Op::rpcfnPing>([](auto&, auto&, auto& out) { out.result = 0; });
  // The caller is identified by the socket; one that is not cannot be served
  // as itself.
  at(Op::rpcfnCheckSecurity) = routine<Op::rpcfnCheckSecurity>(
      [](const CallContext& ctx, auto&, auto& out) { out.result = ctx.pid > 0 ? 0u : plat::kErrorAccessDenied; });
  at(Op::rpcfnLocalServiceShutdown) = routine<Op::rpcfnLocalServiceShutdown>(
      [stopListening](const CallContext& ctx, auto&, auto&) -> ErrorCode {
        if (!mayControlEngine(ctx)) {
          engineLog(kGroupHost, kWarn,
                    "rpcfnLocalServiceShutdown: refused for user " + std::to_string(ctx.uid));
          return plat::kRpcAccessDenied;
        }
        engineLog(22, kInfo, "rpcfnLocalServiceShutdown: Initiating shutdown...");
        if (stopListening) stopListening();
        engineLog(22, kInfo, "rpcfnLocalServiceShutdown: Shutdown complete.");
        return 0;
      });

  // Only the calling process itself.
  auto forCaller = [](_KYStatus (*fn)(std::uint32_t)) {
    return [fn](const CallContext& ctx, const ky_wire::ProcessIdArg& in, auto& out) {
      if (in.processId <= 0 || in.processId != static_cast<std::int32_t>(ctx.pid)) {
        out.status = STATUS_FAILED;
        return;
      }
      out.status = fn(static_cast<std::uint32_t>(in.processId));
    };
  };
  at(Op::rpcfnRegisterClient) = routine<Op::rpcfnRegisterClient>(forCaller(&RegisterClient));
  at(Op::rpcfnUnregisterClient) = routine<Op::rpcfnUnregisterClient>(forCaller(&UnregisterClient));
  at(Op::rpcfnClientInactive) = routine<Op::rpcfnClientInactive>(forCaller(&KYClientInactiveImpl));
  at(Op::rpcfnClientActive) = routine<Op::rpcfnClientActive>(forCaller(&KYClientActiveImpl));

  at(Op::rpcfnTestNotifications) =
      routine<Op::rpcfnTestNotifications>([](const CallContext& ctx, auto& in, auto& out) {
        if (!mayControlEngine(ctx)) {
          out.status = STATUS_FAILED;
          return;
        }
        PushNotification(&in.info);
        out.status = STATUS_OK;
      });

  at(Op::rpcfnGetTamrelEngineVersion) = routine<Op::rpcfnGetTamrelEngineVersion>([](auto&, auto&, auto& out) {
    const auto& v = setup().version;
    out.major = v[0];
    out.minor = v[1];
    out.build = v[2];
    out.revision = v[3];
    out.status = STATUS_OK;
  });

  at(Op::rpcfnGetModulesCount) = routine<Op::rpcfnGetModulesCount>([](auto&, auto&, auto& out) {
    ModulesManager* m = setup().modules;
    out.count = m ? asCount(m->visibleModuleCount()) : 0;
    out.status = STATUS_OK;
  });
  at(Op::rpcfnGetModuleInfoByIndex) = routine<Op::rpcfnGetModuleInfoByIndex>([](auto&, auto& in, auto& out) {
    ModulesManager* m = setup().modules;
    out.status = m ? m->GetModuleInfoByIndexFn(asIndex(in.index), &out.record, 0) : STATUS_FAILED;
  });
  at(Op::rpcfnGetModuleInfo) = routine<Op::rpcfnGetModuleInfo>([](auto&, auto& in, auto& out) {
    ModulesManager* m = setup().modules;
    out.status = m ? m->GetModuleInfoFn(&in.id, &out.record) : STATUS_FAILED;
  });

  at(Op::rpcfnGetModuleConfiguration) = routine<Op::rpcfnGetModuleConfiguration>([](auto&, auto& in, auto& out) {
    if (!sizeInBounds(in.size)) {
      out.status = STATUS_INVALID_ARG;
      return;
    }
    const ContainerRecord* c = ownerOf(in.module);
    if (!c) {
      out.status = STATUS_INVALID_ARG;
      return;
    }
    out.buffer.assign(static_cast<std::size_t>(in.size), 0);
    out.status = c->fn.GetModuleConfiguration(&in.module, static_cast<std::uint32_t>(in.itemId),
                                              out.buffer.data(), static_cast<std::uint32_t>(in.size));
  });
  at(Op::rpcfnSetModuleConfiguration) = routine<Op::rpcfnSetModuleConfiguration>([](auto&, auto& in, auto& out) {
    if (!sizeInBounds(in.size) || in.buffer.size() != static_cast<std::size_t>(in.size)) {
      out.status = STATUS_INVALID_ARG;
      return;
    }
    const ContainerRecord* c = ownerOf(in.module);
    if (!c) {
      out.status = STATUS_INVALID_ARG;
      return;
    }
    out.status = c->fn.SetModuleConfiguration(&in.module, static_cast<std::uint32_t>(in.itemId), in.buffer.data(),
                                              static_cast<std::uint32_t>(in.size));
  });

  at(Op::rpcfnGetGroupsCount) = routine<Op::rpcfnGetGroupsCount>([](auto&, auto& in, auto& out) {
    const ContainerRecord* c = ownerOf(in.id);
    if (!c) {
      out.status = STATUS_INVALID_ARG;
      return;
    }
    std::uint32_t n = 0;
    out.status = c->fn.GetGroupCount(&in.id, &n);
    out.count = asCount(n);
  });
  // GetGroupInfoByIndexImpl / GetGroupInfoImpl: the module-side record, of
  // which only the client part goes out.
  at(Op::rpcfnGetGroupInfoByIndex) = routine<Op::rpcfnGetGroupInfoByIndex>([](auto&, auto& in, auto& out) {
    const ContainerRecord* c = ownerOf(in.module);
    if (!c) {
      out.status = STATUS_INVALID_ARG;
      return;
    }
    _KYMGroupInfo m{};
    out.status = c->fn.GetGroupInfoByIndex(&in.module, asIndex(in.index), &m);
    if (out.status == STATUS_OK) std::memcpy(&out.record, &m, sizeof out.record);
  });
  at(Op::rpcfnGetGroupInfo) = routine<Op::rpcfnGetGroupInfo>([](auto&, auto& in, auto& out) {
    const ContainerRecord* c = ownerOf(in.module);
    if (!c) {
      out.status = STATUS_INVALID_ARG;
      return;
    }
    _KYMGroupInfo m{};
    out.status = c->fn.GetGroupInfo(&in.module, &in.group, &m);
    if (out.status == STATUS_OK) std::memcpy(&out.record, &m, sizeof out.record);
  });
  at(Op::rpcfnGetPropertiesCount) = routine<Op::rpcfnGetPropertiesCount>([](auto&, auto& in, auto& out) {
    const ContainerRecord* c = ownerOf(in.module);
    if (!c) {
      out.status = STATUS_INVALID_ARG;
      return;
    }
    std::uint32_t n = 0;
    out.status = c->fn.GetPropertiesCount(&in.module, &in.group, &n);
    out.count = asCount(n);
  });
  at(Op::rpcfnGetPropertyInfoByIndex) = routine<Op::rpcfnGetPropertyInfoByIndex>([](auto&, auto& in, auto& out) {
    const ContainerRecord* c = ownerOf(in.module);
    if (!c) {
      out.status = STATUS_INVALID_ARG;
      return;
    }
    _KYMPropertyInfo m{};
    out.status = c->fn.GetPropertyInfoByIndex(&in.module, &in.group, asIndex(in.index), &m);
    if (out.status == STATUS_OK) std::memcpy(&out.record, &m, sizeof out.record);
  });
  at(Op::rpcfnGetPropertyInfo) = routine<Op::rpcfnGetPropertyInfo>([](auto&, auto& in, auto& out) {
    const ContainerRecord* c = ownerOf(in.module);
    if (!c) {
      out.status = STATUS_INVALID_ARG;
      return;
    }
    _KYMPropertyInfo m{};
    out.status = c->fn.GetPropertyInfo(&in.module, &in.group, &in.property, &m);
    if (out.status == STATUS_OK) std::memcpy(&out.record, &m, sizeof out.record);
  });
  at(Op::rpcfnGetPropertyPossibleValue) =
      routine<Op::rpcfnGetPropertyPossibleValue>([](auto&, auto& in, auto& out) {
        const ContainerRecord* c = ownerOf(in.module);
        if (!c) {
          out.status = STATUS_INVALID_ARG;
          return;
        }
        out.status =
            c->fn.GetPropertyPossibleValue(&in.module, &in.group, &in.property, asIndex(in.index), &out.record);
      });

  at(Op::rpcfnGetPropertyDefaultValue) = routine<Op::rpcfnGetPropertyDefaultValue>([](auto&, auto& in, auto& out) {
    out.status = ProfilesManager::GetPropertyDefaultValueFn(&in.profile, &in.module, &in.group, &in.property,
                                                            in.powerType, &out.record);
  });
  at(Op::rpcfnGetPropertyDefaultArraySize) =
      routine<Op::rpcfnGetPropertyDefaultArraySize>([](auto&, auto& in, auto& out) {
        std::uint32_t n = 0;
        out.status = ProfilesManager::GetPropertyDefaultArraySizeFn(&in.profile, &in.module, &in.group,
                                                                    &in.property, in.powerType, &n);
        out.count = asCount(n);
      });
  at(Op::rpcfnGetPropertyDefaultArrayValue) =
      routine<Op::rpcfnGetPropertyDefaultArrayValue>([](auto&, auto& in, auto& out) {
        out.status = ProfilesManager::GetPropertyDefaultArrayValueFn(
            &in.profile, &in.module, &in.group, &in.property, in.powerType, asIndex(in.index), &out.record);
      });
  at(Op::rpcfnGetPropertyValue) = routine<Op::rpcfnGetPropertyValue>([](auto&, auto& in, auto& out) {
    out.status = ProfilesManager::GetPropertyValueFn(&in.profile, &in.module, &in.group, &in.property,
                                                     in.powerType, &out.record);
  });
  at(Op::rpcfnSetPropertyValue) = routine<Op::rpcfnSetPropertyValue>([](auto&, auto& in, auto& out) {
    out.status = ProfilesManager::SetPropertyValueFn(&in.profile, &in.module, &in.group, &in.property,
                                                     in.powerType, &in.value, 1);
  });
  at(Op::rpcfnGetPropertyArraySize) = routine<Op::rpcfnGetPropertyArraySize>([](auto&, auto& in, auto& out) {
    std::uint32_t n = 0;
    out.status = ProfilesManager::GetPropertyArraySizeFn(&in.profile, &in.module, &in.group, &in.property,
                                                         in.powerType, &n);
    out.count = asCount(n);
  });
  at(Op::rpcfnGetPropertyArrayValue) = routine<Op::rpcfnGetPropertyArrayValue>([](auto&, auto& in, auto& out) {
    out.status = ProfilesManager::GetPropertyArrayValueFn(&in.profile, &in.module, &in.group, &in.property,
                                                          in.powerType, asIndex(in.index), &out.record);
  });
  at(Op::rpcfnSetPropertyArrayValue) = routine<Op::rpcfnSetPropertyArrayValue>([](auto&, auto& in, auto& out) {
    out.status = ProfilesManager::SetPropertyArrayValueFn(&in.profile, &in.module, &in.group, &in.property,
                                                          in.powerType, asIndex(in.index), &in.value, 1);
  });
  at(Op::rpcfnDeletePropertyArrayValue) =
      routine<Op::rpcfnDeletePropertyArrayValue>([](auto&, auto& in, auto& out) {
        out.status = ProfilesManager::DeletePropertyArrayValueFn(&in.profile, &in.module, &in.group,
                                                                 &in.property, in.powerType, asIndex(in.index), 1);
      });

  at(Op::rpcfnGetCurrentPowerState) = routine<Op::rpcfnGetCurrentPowerState>([](auto&, auto&, auto& out) {
    out.powerType = ProfilesManager::CurrentPowerType();
    out.status = STATUS_OK;
  });

  // GetLocalesCountImpl
  at(Op::rpcfnGetLocalesCount) = routine<Op::rpcfnGetLocalesCount>([](auto&, auto& in, auto& out) {
    EngineTexts* t = setup().texts;
    auto engineCount = [&] {
      out.count = t ? asCount(t->languageCount()) : 0;
      out.status = t ? STATUS_OK : STATUS_FAILED;
    };
    if (isNullGuid(in.id)) return engineCount();
    const ContainerRecord* c = ownerOf(in.id);
    if (!c) {
      out.status = STATUS_INVALID_ARG;
      return;
    }
    std::uint32_t n = 0;
    out.status = c->fn.GetLocalesCount(&in.id, &n);
    out.count = asCount(n);
    if (out.status == STATUS_UNSUPPORTED) engineCount();
  });
  at(Op::rpcfnGetLocaleInfo) = routine<Op::rpcfnGetLocaleInfo>([](auto&, auto& in, auto& out) {
    if (isNullGuid(in.module)) return copyEngineLocale(asIndex(in.index), out);
    const ContainerRecord* c = ownerOf(in.module);
    if (!c) {
      out.status = STATUS_INVALID_ARG;
      return;
    }
    out.status = c->fn.GetLocaleInfo(&in.module, asIndex(in.index), &out.record);
    if (out.status == STATUS_UNSUPPORTED) copyEngineLocale(asIndex(in.index), out);
  });
  // GetLocaleImpl
  at(Op::rpcfnGetLocale) = routine<Op::rpcfnGetLocale>([](auto&, auto& in, auto& out) {
    if (isNullGuid(in.id)) return currentEngineLocale(out.record, out.status);
    const ContainerRecord* c = ownerOf(in.id);
    if (!c) {
      out.status = STATUS_INVALID_ARG;
      return;
    }
    out.status = c->fn.GetLocale(&in.id, &out.record);
    if (out.status == STATUS_UNSUPPORTED) currentEngineLocale(out.record, out.status);
  });
  // SetLocaleImpl
  at(Op::rpcfnSetLocale) = routine<Op::rpcfnSetLocale>([](auto&, auto& in, auto& out) {
    ModulesManager* m = setup().modules;
    if (isNullGuid(in.module)) {
      if (m) m->SetLocaleFn(nullptr, &in.locale);
      out.status = engineSetLocale(in.locale);
      return;
    }
    out.status = m ? m->SetLocaleFn(&in.module, &in.locale) : STATUS_INVALID_ARG;
    if (out.status == STATUS_UNSUPPORTED) out.status = engineSetLocale(in.locale);
  });

  at(Op::rpcfnGetProfileCount) = routine<Op::rpcfnGetProfileCount>([](auto&, auto&, auto& out) {
    out.count = asCount(ProfilesManager::GetProfileCount());
    out.status = STATUS_OK;
  });
  at(Op::rpcfnGetProfileInfoByIndex) = routine<Op::rpcfnGetProfileInfoByIndex>([](auto&, auto& in, auto& out) {
    out.status = ProfilesManager::GetProfileInfoByIndex(asIndex(in.index), &out.record);
  });
  at(Op::rpcfnGetProfileInfo) = routine<Op::rpcfnGetProfileInfo>([](auto&, auto& in, auto& out) {
    out.status = ProfilesManager::GetProfileInfo(&in.id, &out.record);
  });
  at(Op::rpcfnDuplicateProfile) = routine<Op::rpcfnDuplicateProfile>([](auto&, auto& in, auto& out) {
    GUID created{};
    out.status = ProfilesManager::DuplicateProfile(&in.source, &created, in.name, in.description);
    out.id = created;
  });
  at(Op::rpcfnSetProfileName) = routine<Op::rpcfnSetProfileName>([](auto&, auto& in, auto& out) {
    out.status = ProfilesManager::SetProfileName(&in.profile, in.name);
  });
  at(Op::rpcfnSetProfileDescription) = routine<Op::rpcfnSetProfileDescription>([](auto&, auto& in, auto& out) {
    out.status = ProfilesManager::SetProfileDescription(&in.profile, in.description);
  });
  at(Op::rpcfnSetProfileClass) = routine<Op::rpcfnSetProfileClass>([](auto&, auto& in, auto& out) {
    out.status = ProfilesManager::SetProfileClass(&in.profile, &in.text);
  });
  at(Op::rpcfnGetProfileClass) = routine<Op::rpcfnGetProfileClass>([](auto&, auto& in, auto& out) {
    out.status = ProfilesManager::GetProfileClass(&in.id, &out.record);
  });
  at(Op::rpcfnDeleteProfile) = routine<Op::rpcfnDeleteProfile>([](auto&, auto& in, auto& out) {
    out.status = ProfilesManager::DeleteProfile(&in.id);
  });
  at(Op::rpcfnGetActiveProfile) = routine<Op::rpcfnGetActiveProfile>([](auto&, auto&, auto& out) {
    out.status = ProfilesManager::GetActiveProfile(&out.id);
  });
  at(Op::rpcfnSetActiveProfile) = routine<Op::rpcfnSetActiveProfile>([](auto&, auto& in, auto& out) {
    out.status = ProfilesManager::SetActiveProfile(&in.id);
  });
  return t;
}

bool StopRPCServer() {
  std::shared_ptr<plat::rpc::Server> server;
  {
    std::lock_guard<std::mutex> g(state().lock);
    server = state().server;
  }
  if (!server || server->stopListening() != 0) {
    engineLog(kGroupHost, kError, "StopRPCServer: RpcMgmtStopServerListening() failed!");
    return false;
  }
  state().listening = false;
  return true;
}

bool IsRpcServerListening() { return state().listening.load(); }

bool StartRPCServer() {
  State& st = state();
  if (!report(kStartPending, 0, kStartWaitHint)) return false;

  auto server = std::make_shared<plat::rpc::Server>(
      plat::rpc::InterfaceId{KY_RPC_INTERFACE_ID, KY_RPC_INTERFACE_VERSION_MAJOR, KY_RPC_INTERFACE_VERSION_MINOR},
      MakeEngineRoutines([] { StopRPCServer(); }), setup().options);
  if (server->useEndpoint(setup().endpoint) != 0) {
    engineLog(kGroupHost, kError, "StartRPCServer: RpcServerUseProtseqEp() failed!");
    return false;
  }
  // The interface and the caller identification come with the server itself.
  if (!report(kStartPending, 0, kStartWaitHint)) return false;
  if (!report(kStartPending, 0, kStartWaitHint)) return false;
  if (!report(kStartPending, 0, kStartWaitHint)) return false;
  if (server->listen() != 0) {
    engineLog(kGroupHost, kError, "StartRPCServer: RpcServerListen() failed!");
    return false;
  }
  {
    std::lock_guard<std::mutex> g(st.lock);
    st.server = server;
  }
  st.listening = true;
  if (setup().stopRequested && setup().stopRequested()) server->stopListening();

  auto stopAndDrain = [&] {
    // Calls already running must end before the caller unloads the modules.
    server->stopListening();
    server->waitListen();
    std::lock_guard<std::mutex> g(st.lock);
    st.server.reset();
    st.listening = false;
  };
  if (!report(kRunning, 0, 0) && setup().serviceMode) {
    stopAndDrain();
    return false;
  }
  if (setup().onListening) setup().onListening();
  engineLog(kGroupHost, kInfo, "[StartRPCServer]: RPC mechanism is running; Service is listening");

  if (server->waitListen() != 0)
    engineLog(kGroupHost, kWarn, "StartRPCServer: RpcMgmtWaitServerListen() failed!");
  {
    std::lock_guard<std::mutex> g(st.lock);
    st.server.reset();
  }
  st.listening = false;
  return true;
}

}  // namespace engine::rpc
