/*
 * Serves the engine's operations over RPC: each routine decodes a request, has the profiles
 * manager, the modules manager, the engine texts or the library owning the named module answer it,
 * and encodes the reply. Small adapters build the routines, and MakeEngineRoutines places them in
 * a table indexed by operation. ConfigureEngineRpc has to run before StartRPCServer, which
 * publishes the server in the shared state and blocks until listening ends. StopRPCServer finds
 * the server there and ends that wait, whether the engine or a client's shutdown request calls it.
 */
#include "engine/rpc/engine_rpc.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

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

// States and wait hint given to the report callback: pending, with the hint, on the way to
// listening, then running with a hint of 0.
constexpr std::uint32_t kStartPending = 2;
constexpr std::uint32_t kRunning = 4;
constexpr std::uint32_t kStartWaitHint = 3000;

// Lock "EngineRpc::State": guards setup and server. Never held while a
// routine runs or while the listener is waited for.
struct State {
  std::mutex lock;
  EngineRpcSetup setup;
  std::shared_ptr<plat::rpc::Server> server;  // set while StartRPCServer listens
  // Atomic so that IsRpcServerListening can answer without the lock.
  std::atomic<bool> listening{false};
};

// Built on first use; the language makes that initialisation thread-safe.
State& state() {
  static State s;
  return s;
}

// The setup is written only while no server runs, so routines read it
// without the lock.
const EngineRpcSetup& setup() { return state().setup; }

// With no callback set the report counts as accepted, so a start that nobody supervises is not
// aborted.
bool report(std::uint32_t st, std::uint32_t exitCode, std::uint32_t waitHint) {
  const auto& fn = setup().report;
  return fn ? fn(st, exitCode, waitHint) : true;
}

// User 0 is root; otherwise the caller must run as the user configured as engineUid.
bool mayControlEngine(const CallContext& ctx) { return ctx.uid == 0 || ctx.uid == setup().engineUid; }

// Decodes the request of Op, runs `body(ctx, in, out)`, encodes the reply.
// A request with bytes missing or left over fails with 1783 and runs nothing.
template <Op O, typename Body>
Routine routine(Body body) {
  return [body](const CallContext& ctx, Reader& rd, Writer& wr) -> ErrorCode {
    // Value-initialised, as is the reply below, so a field that nobody writes is zero and not
    // stale memory.
    ky_wire::In<O> in{};
    in.read(rd);
    if (!rd.done()) return plat::kRpcBadStubData;
    ky_wire::Out<O> out{};
    // A body can fail in two ways. One that returns an ErrorCode fails the call itself and no
    // reply is encoded; one that returns nothing reports through out.status inside a normal reply.
    if constexpr (std::is_same_v<decltype(body(ctx, in, out)), ErrorCode>) {
      if (ErrorCode e = body(ctx, in, out)) return e;
    } else {
      body(ctx, in, out);
    }
    if constexpr (requires { out.status; }) {
      // What a refusing module left in the out records is not sent.
      if (out.status != STATUS_OK) {
        // The status is saved first because the reset clears the whole reply, counts, ids and
        // buffers included. A failed DuplicateProfile therefore sends an all-zero id next to its
        // status.
        _KYStatus s = out.status;
        out = ky_wire::Out<O>{};
        out.status = s;
      }
    }
    // A reply that fails halfway has already put bytes into the writer; they are cleared so that
    // the error goes out without a partial record.
    if (!out.write(wr)) {
      wr.clear();
      return plat::kRpcInvalidTag;
    }
    return 0;
  };
}

// Null also when no modules manager is configured, so callers treat that case like an unknown
// module.
const ContainerRecord* ownerOf(const GUID& module) {
  ModulesManager* m = setup().modules;
  return m ? m->FindContainerByModule(&module) : nullptr;
}

// The lower bound matters because the size is later cast to unsigned: -1 would turn into the
// largest size_t and be used as a buffer length. 0 is accepted.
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
  // Zeroing the record and copying at most KY_NAME_CHARS - 1 units keeps the name terminated. A
  // name of exactly KY_NAME_CHARS units loses its last one.
  std::memset(&out, 0, sizeof out);
  std::size_t n = std::min(cur.size(), KY_NAME_CHARS - 1);
  std::memcpy(out.localeName, cur.data(), n * sizeof(char16_t));
  status = STATUS_OK;
}

_KYStatus engineSetLocale(const _KYLocaleInfo& locale) {
  EngineTexts* t = setup().texts;
  return t ? t->SetLocale(locale.localeName) : STATUS_FAILED;
}

// These casts keep the bits and check nothing. An index of -1 from the wire becomes 4294967295,
// which the callee has to refuse as out of range; a count above 2147483647 would reach the client
// as negative.
std::int32_t asCount(std::uint32_t v) { return static_cast<std::int32_t>(v); }
std::uint32_t asIndex(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// The module a request names: `module`, or `id` where that is all it names.
template <typename In>
const GUID& moduleOf(const In& in) {
  // Chosen at compile time; a request type that has both members is taken by its `module`.
  if constexpr (requires { in.module; }) return in.module;
  else return in.id;
}

// Default admission check of owned(), for requests with nothing to verify beyond the module.
struct AdmitAll {
  bool operator()(const auto&) const { return true; }
};

// A body the library that owns the request's module answers with
// `ask(fn, in, out)`; when `admit` refuses the request first, or no library
// owns the module, the answer is 87.
template <typename Ask, typename Admit = AdmitAll>
auto owned(Ask ask, Admit admit = {}) {
  return [ask, admit](const CallContext&, auto& in, auto& out) {
    // Admission comes first, so a refused request costs no lookup and its fields never reach a
    // library.
    const ContainerRecord* c = admit(in) ? ownerOf(moduleOf(in)) : nullptr;
    if (!c) {
      out.status = STATUS_INVALID_ARG;
      return;
    }
    ask(c->fn, in, out);
  };
}

// Locales: the engine answers for the null module, and for a library that
// leaves the question to it (50).
template <typename Engine, typename Ask>
auto engineOrOwner(Engine engine, Ask ask) {
  // The fallback depends on the library's status alone. If it answers a locale count with
  // STATUS_UNSUPPORTED, the engine's function runs on the same reply and replaces both count and
  // status. A module that no library owns does not fall back; it keeps the refusal from owned().
  return [engine, fromOwner = owned([engine, ask](const ModuleExports& fn, auto& in, auto& out) {
            ask(fn, in, out);
            if (out.status == STATUS_UNSUPPORTED) engine(in, out);
          })](const CallContext& ctx, auto& in, auto& out) {
    if (isNullGuid(moduleOf(in))) return engine(in, out);
    fromOwner(ctx, in, out);
  };
}

// A count the callee writes unsigned; the wire carries it signed.
template <typename Out, typename Ask>
void askCount(Out& out, Ask&& ask) {
  // Starts at 0 so that a callee that returns without writing a count does not send garbage.
  std::uint32_t n = 0;
  out.status = ask(&n);
  out.count = asCount(n);
}

// The module-side record `M`, of which only the client part goes out.
template <typename M, typename Out, typename Ask>
void askRecord(Out& out, Ask&& ask) {
  // Copies just the leading sizeof out.record bytes, so M must begin with the client record's
  // exact layout and be at least as large. Fields meant for the engine alone belong after that
  // part.
  M m{};
  out.status = ask(&m);
  if (out.status == STATUS_OK) std::memcpy(&out.record, &m, sizeof out.record);
}

// A value operation of the profiles manager on the request's profile,
// module, group, property and power type, then `rest`.
template <typename In, typename... Rest>
_KYStatus onValue(_KYStatus (*fn)(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType, Rest...),
                  const In& in, std::type_identity_t<Rest>... rest) {
  // The types in Rest come from the function pointer only, since type_identity_t blocks deduction
  // from the arguments. That lets callers pass a plain 1 where the function takes a std::uint8_t.
  // The GUID pointers refer to the decoded request and are valid only during the call.
  return fn(&in.profile, &in.module, &in.group, &in.property, in.powerType, rest...);
}

}  // namespace

// Replaces the setup as a whole: a field not filled in `s` goes back to its default and does not
// keep its former value.
void ConfigureEngineRpc(EngineRpcSetup s) {
  std::lock_guard<std::mutex> g(state().lock);
  state().setup = std::move(s);
}

// The table has KY_RPC_OPERATION_COUNT slots and a slot's position is the operation's number, so a
// new operation needs its entry here as well as in the enum; one left out stays an empty function.
// The stop action is passed in so that the table does not depend on a running server.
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
          // Refused as an RPC error and not as a status, so the client's call itself fails.
          return plat::kRpcAccessDenied;
        }
        engineLog(22, kInfo, "rpcfnLocalServiceShutdown: Initiating shutdown...");
        // This runs inside a call the server is still serving. The action may stop the listening
        // but must not wait for running calls to end, as it would then wait for itself.
        if (stopListening) stopListening();
        engineLog(22, kInfo, "rpcfnLocalServiceShutdown: Shutdown complete.");
        return 0;
      });

  // Only the calling process itself.
  auto forCaller = [](_KYStatus (*fn)(std::uint32_t)) {
    return [fn](const CallContext& ctx, const ky_wire::ProcessIdArg& in, auto& out) {
      // The check for positive ids also covers a caller whose pid is 0: without it, a request
      // naming process 0 would match. A caller with pid 500 that names 400 gets STATUS_FAILED and
      // `fn` is not run.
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
        // The record to be sent out comes entirely from the request, so only callers that may
        // control the engine can push one.
        if (!mayControlEngine(ctx)) {
          out.status = STATUS_FAILED;
          return;
        }
        PushNotification(&in.info);
        // Says only that the record was handed over; delivery is not reported back.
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
    // Without a modules manager this is a successful count of 0, while the two info operations
    // below fail in that case.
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

  auto configurationSize = [](const auto& in) { return sizeInBounds(in.size); };
  at(Op::rpcfnGetModuleConfiguration) = routine<Op::rpcfnGetModuleConfiguration>(owned(
      [](const ModuleExports& fn, auto& in, auto& out) {
        // Sized to what the client asked for and zero-filled, so bytes the module leaves untouched
        // go out as zeros. The size has passed the admission check by now, which makes the cast
        // harmless for negative values.
        out.buffer.assign(static_cast<std::size_t>(in.size), 0);
        out.status = fn.GetModuleConfiguration(&in.module, static_cast<std::uint32_t>(in.itemId), out.buffer.data(),
                                               static_cast<std::uint32_t>(in.size));
      },
      configurationSize));
  at(Op::rpcfnSetModuleConfiguration) = routine<Op::rpcfnSetModuleConfiguration>(owned(
      [](const ModuleExports& fn, auto& in, auto& out) {
        out.status = fn.SetModuleConfiguration(&in.module, static_cast<std::uint32_t>(in.itemId), in.buffer.data(),
                                               static_cast<std::uint32_t>(in.size));
      },
      [configurationSize](const auto& in) {
        // The module is told the size only, so it must agree with the bytes that really arrived: a
        // size of 10 with 8 bytes sent would make the module read past the buffer, and is refused.
        return configurationSize(in) && in.buffer.size() == static_cast<std::size_t>(in.size);
      }));

  at(Op::rpcfnGetGroupsCount) =
      routine<Op::rpcfnGetGroupsCount>(owned([](const ModuleExports& fn, auto& in, auto& out) {
        askCount(out, [&](std::uint32_t* n) { return fn.GetGroupCount(&in.id, n); });
      }));
  // GetGroupInfoByIndexImpl / GetGroupInfoImpl: the module-side record, of
  // which only the client part goes out.
  at(Op::rpcfnGetGroupInfoByIndex) =
      routine<Op::rpcfnGetGroupInfoByIndex>(owned([](const ModuleExports& fn, auto& in, auto& out) {
        askRecord<_KYMGroupInfo>(out,
                                 [&](auto* m) { return fn.GetGroupInfoByIndex(&in.module, asIndex(in.index), m); });
      }));
  at(Op::rpcfnGetGroupInfo) = routine<Op::rpcfnGetGroupInfo>(owned([](const ModuleExports& fn, auto& in, auto& out) {
    askRecord<_KYMGroupInfo>(out, [&](auto* m) { return fn.GetGroupInfo(&in.module, &in.group, m); });
  }));
  at(Op::rpcfnGetPropertiesCount) =
      routine<Op::rpcfnGetPropertiesCount>(owned([](const ModuleExports& fn, auto& in, auto& out) {
        askCount(out, [&](std::uint32_t* n) { return fn.GetPropertiesCount(&in.module, &in.group, n); });
      }));
  at(Op::rpcfnGetPropertyInfoByIndex) =
      routine<Op::rpcfnGetPropertyInfoByIndex>(owned([](const ModuleExports& fn, auto& in, auto& out) {
        askRecord<_KYMPropertyInfo>(
            out, [&](auto* m) { return fn.GetPropertyInfoByIndex(&in.module, &in.group, asIndex(in.index), m); });
      }));
  at(Op::rpcfnGetPropertyInfo) =
      routine<Op::rpcfnGetPropertyInfo>(owned([](const ModuleExports& fn, auto& in, auto& out) {
        askRecord<_KYMPropertyInfo>(
            out, [&](auto* m) { return fn.GetPropertyInfo(&in.module, &in.group, &in.property, m); });
      }));
  at(Op::rpcfnGetPropertyPossibleValue) =
      routine<Op::rpcfnGetPropertyPossibleValue>(owned([](const ModuleExports& fn, auto& in, auto& out) {
        // Written straight into the reply; unlike the group and property records there is no
        // larger module-side form to cut down.
        out.status = fn.GetPropertyPossibleValue(&in.module, &in.group, &in.property, asIndex(in.index), &out.record);
      }));

  at(Op::rpcfnGetPropertyDefaultValue) = routine<Op::rpcfnGetPropertyDefaultValue>([](auto&, auto& in, auto& out) {
    // Value operations go through the profiles manager and not directly to the owning library,
    // because they depend on the profile and power type and run under the profiles lock.
    out.status = onValue(&ProfilesManager::GetPropertyDefaultValueFn, in, &out.record);
  });
  at(Op::rpcfnGetPropertyDefaultArraySize) =
      routine<Op::rpcfnGetPropertyDefaultArraySize>([](auto&, auto& in, auto& out) {
        askCount(out,
                 [&](std::uint32_t* n) { return onValue(&ProfilesManager::GetPropertyDefaultArraySizeFn, in, n); });
      });
  at(Op::rpcfnGetPropertyDefaultArrayValue) =
      routine<Op::rpcfnGetPropertyDefaultArrayValue>([](auto&, auto& in, auto& out) {
        out.status =
            onValue(&ProfilesManager::GetPropertyDefaultArrayValueFn, in, asIndex(in.index), &out.record);
      });
  at(Op::rpcfnGetPropertyValue) = routine<Op::rpcfnGetPropertyValue>([](auto&, auto& in, auto& out) {
    out.status = onValue(&ProfilesManager::GetPropertyValueFn, in, &out.record);
  });
  at(Op::rpcfnSetPropertyValue) = routine<Op::rpcfnSetPropertyValue>([](auto&, auto& in, auto& out) {
    // The final 1 is the fromClient argument; the other writing operations below pass it too.
    out.status = onValue(&ProfilesManager::SetPropertyValueFn, in, &in.value, 1);
  });
  at(Op::rpcfnGetPropertyArraySize) = routine<Op::rpcfnGetPropertyArraySize>([](auto&, auto& in, auto& out) {
    askCount(out, [&](std::uint32_t* n) { return onValue(&ProfilesManager::GetPropertyArraySizeFn, in, n); });
  });
  at(Op::rpcfnGetPropertyArrayValue) = routine<Op::rpcfnGetPropertyArrayValue>([](auto&, auto& in, auto& out) {
    out.status = onValue(&ProfilesManager::GetPropertyArrayValueFn, in, asIndex(in.index), &out.record);
  });
  at(Op::rpcfnSetPropertyArrayValue) = routine<Op::rpcfnSetPropertyArrayValue>([](auto&, auto& in, auto& out) {
    out.status = onValue(&ProfilesManager::SetPropertyArrayValueFn, in, asIndex(in.index), &in.value, 1);
  });
  at(Op::rpcfnDeletePropertyArrayValue) =
      routine<Op::rpcfnDeletePropertyArrayValue>([](auto&, auto& in, auto& out) {
        out.status = onValue(&ProfilesManager::DeletePropertyArrayValueFn, in, asIndex(in.index), 1);
      });

  at(Op::rpcfnGetCurrentPowerState) = routine<Op::rpcfnGetCurrentPowerState>([](auto&, auto&, auto& out) {
    // Read from an atomic, so the answer does not wait for an apply that is holding the profiles
    // lock.
    out.powerType = ProfilesManager::CurrentPowerType();
    out.status = STATUS_OK;
  });

  // GetLocalesCountImpl
  at(Op::rpcfnGetLocalesCount) = routine<Op::rpcfnGetLocalesCount>(engineOrOwner(
      [](auto&, auto& out) {
        EngineTexts* t = setup().texts;
        out.count = t ? asCount(t->languageCount()) : 0;
        out.status = t ? STATUS_OK : STATUS_FAILED;
      },
      [](const ModuleExports& fn, auto& in, auto& out) {
        askCount(out, [&](std::uint32_t* n) { return fn.GetLocalesCount(&in.id, n); });
      }));
  at(Op::rpcfnGetLocaleInfo) = routine<Op::rpcfnGetLocaleInfo>(engineOrOwner(
      [](auto& in, auto& out) { copyEngineLocale(asIndex(in.index), out); },
      [](const ModuleExports& fn, auto& in, auto& out) {
        out.status = fn.GetLocaleInfo(&in.module, asIndex(in.index), &out.record);
      }));
  // GetLocaleImpl
  at(Op::rpcfnGetLocale) = routine<Op::rpcfnGetLocale>(engineOrOwner(
      [](auto&, auto& out) { currentEngineLocale(out.record, out.status); },
      [](const ModuleExports& fn, auto& in, auto& out) { out.status = fn.GetLocale(&in.id, &out.record); }));
  // SetLocaleImpl
  at(Op::rpcfnSetLocale) = routine<Op::rpcfnSetLocale>([](auto&, auto& in, auto& out) {
    // Not built with engineOrOwner because the change goes through the modules manager instead of
    // the library's own function table, and the null module is handled differently.
    ModulesManager* m = setup().modules;
    if (isNullGuid(in.module)) {
      // The null module means everyone: the manager is told first, with no module named, and then
      // the engine's own texts switch. The manager's result is ignored, so the client sees only
      // whether the engine's switch worked.
      if (m) m->SetLocaleFn(nullptr, &in.locale);
      out.status = engineSetLocale(in.locale);
      return;
    }
    out.status = m ? m->SetLocaleFn(&in.module, &in.locale) : STATUS_INVALID_ARG;
    // A module that leaves locales to the engine changes the engine's language, and the status of
    // that change replaces the module's.
    if (out.status == STATUS_UNSUPPORTED) out.status = engineSetLocale(in.locale);
  });

  at(Op::rpcfnGetProfileCount) = routine<Op::rpcfnGetProfileCount>([](auto&, auto&, auto& out) {
    // Count and lookup by index are separate calls, each locking for itself. A client walking from
    // 0 to count - 1 can meet a changed set of profiles in between.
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
    // All zero asks the manager to choose the new GUID; a client cannot pick one through this
    // operation.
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
    // Waits for the apply that the scheme switch starts, so this call can occupy its routine for
    // as long as the apply wait, kApplyWaitMs by default.
    out.status = ProfilesManager::SetActiveProfile(&in.id);
  });
  return t;
}

// Ends listening without waiting for running calls, which is why the shutdown routine can use it.
// With no published server it logs the failure and returns false.
bool StopRPCServer() {
  std::shared_ptr<plat::rpc::Server> server;
  {
    std::lock_guard<std::mutex> g(state().lock);
    // The copy keeps the server alive after the lock is released, even if StartRPCServer drops its
    // own reference meanwhile.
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

// Blocks for as long as the server listens. True means it listened and has ended; false means the
// start failed or was refused by the report callback.
bool StartRPCServer() {
  State& st = state();
  if (!report(kStartPending, 0, kStartWaitHint)) return false;

  // The shutdown routine reaches this server through the shared state and not through a captured
  // pointer, so the server's table holds no reference to the server itself.
  auto server = std::make_shared<plat::rpc::Server>(
      plat::rpc::InterfaceId{KY_RPC_INTERFACE_ID, KY_RPC_INTERFACE_VERSION_MAJOR, KY_RPC_INTERFACE_VERSION_MINOR},
      MakeEngineRoutines([] { StopRPCServer(); }), setup().options);
  if (server->useEndpoint(setup().endpoint) != 0) {
    engineLog(kGroupHost, kError, "StartRPCServer: RpcServerUseProtseqEp() failed!");
    return false;
  }
  // The interface and the caller identification come with the server itself.
  if (!report(kStartPending, 0, kStartWaitHint)) return false;
  // Each pending report is also a chance for the callback to call the start off, here still before
  // any client can be served.
  if (!report(kStartPending, 0, kStartWaitHint)) return false;
  if (!report(kStartPending, 0, kStartWaitHint)) return false;
  if (server->listen() != 0) {
    engineLog(kGroupHost, kError, "StartRPCServer: RpcServerListen() failed!");
    return false;
  }
  {
    std::lock_guard<std::mutex> g(st.lock);
    // Published only after listen() has succeeded, so the early returns above have no shared state
    // to undo.
    st.server = server;
  }
  st.listening = true;
  // Catches a stop requested before the server was published, when StopRPCServer had nothing to
  // stop. The start still runs on to waitListen below, which then has no listening left to wait
  // for.
  if (setup().stopRequested && setup().stopRequested()) server->stopListening();

  auto stopAndDrain = [&] {
    // Calls already running must end before the caller unloads the modules.
    server->stopListening();
    // Must come before the lock is taken: a shutdown call still running needs the same lock in
    // StopRPCServer, and waiting for it with the lock held would deadlock.
    server->waitListen();
    std::lock_guard<std::mutex> g(st.lock);
    st.server.reset();
    st.listening = false;
  };
  // The running state is reported in either mode, but a refusal ends the server only in service
  // mode; elsewhere it is ignored.
  if (!report(kRunning, 0, 0) && setup().serviceMode) {
    stopAndDrain();
    return false;
  }
  if (setup().onListening) setup().onListening();
  engineLog(kGroupHost, kInfo, "[StartRPCServer]: RPC mechanism is running; Service is listening");

  // The thread stays here while clients are served. A failed wait is only logged: the clean-up is
  // the same and the result is still true.
  if (server->waitListen() != 0)
    engineLog(kGroupHost, kWarn, "StartRPCServer: RpcMgmtWaitServerListen() failed!");
  {
    std::lock_guard<std::mutex> g(st.lock);
    // From here on StopRPCServer finds no server and returns false instead of stopping one that
    // has already ended.
    st.server.reset();
  }
  st.listening = false;
  return true;
}

}  // namespace engine::rpc
