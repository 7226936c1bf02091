#pragma once
// Wire layout of every KYEngineRpc operation, shared by the engine's server
// routines and the client library, so the two sides cannot drift apart.
//
// For operation Op, `KYRpcWire<Op>::In` is its request (the in arguments in
// wire order) and `KYRpcWire<Op>::Out` its reply (the out arguments). Each
// has `bool write(Writer&) const` (false: cannot be marshalled, nothing
// sensible was written; the sender fails the call) and `void read(Reader&)`
// (the receiver checks `reader.done()` afterwards).
//
// Replies of operations 3 to 45 end with the out status (i32 _KYStatus) and
// the call result (u32, always 0). Operations 0 and 1 answer only the call
// result, which carries their status. Operation 2 answers nothing.
//
// Encodings: integers little-endian; a GUID its 16 bytes; a _KYPowerType a
// u32; a _KYPropertyValue its u32 tag then the selected arm only (a tag
// above 4 cannot be marshalled); other records byte for byte; a name text
// 128 UTF-16 units and a description 1024 units, zero-padded, always
// terminated; a configuration buffer its u32 byte count then the bytes.
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ky_guid.h"
#include "ky_rpc.h"
#include "ky_types.h"
#include "platform/ipc/ky_wire.h"
#include "platform/ipc/rpc_wire.h"

namespace ky_wire {

using plat::rpc::Reader;
using plat::rpc::Writer;

// The largest configuration buffer operations 12 and 13 accept; the engine
// refuses a negative size or one above this with STATUS_INVALID_ARG.
inline constexpr std::int32_t kMaxConfigurationBytes = 64 * 1024;

namespace detail {
template <std::size_t N>
inline std::u16string_view bounded(const char16_t (&text)[N]) {
  std::size_t n = 0;
  while (n < N && text[n] != u'\0') ++n;
  return {text, n};
}
}  // namespace detail

// ---- pieces ---------------------------------------------------------------

struct Nothing {
  bool write(Writer&) const { return true; }
  void read(Reader&) {}
};

struct ProcessIdArg {
  std::int32_t processId = 0;
  bool write(Writer& w) const { w.i32(processId); return true; }
  void read(Reader& r) { processId = r.i32(); }
};

struct IndexArg {
  std::int32_t index = 0;
  bool write(Writer& w) const { w.i32(index); return true; }
  void read(Reader& r) { index = r.i32(); }
};

struct CountArg {
  std::int32_t count = 0;
  bool write(Writer& w) const { w.i32(count); return true; }
  void read(Reader& r) { count = r.i32(); }
};

struct GuidArg {
  GUID id{};
  bool write(Writer& w) const { w.guid(id); return true; }
  void read(Reader& r) { id = r.guid(); }
};

struct ModuleIndexArgs {
  GUID module{};
  std::int32_t index = 0;
  bool write(Writer& w) const { w.guid(module); w.i32(index); return true; }
  void read(Reader& r) { module = r.guid(); index = r.i32(); }
};

struct ModuleGroupArgs {
  GUID module{};
  GUID group{};
  bool write(Writer& w) const { w.guid(module); w.guid(group); return true; }
  void read(Reader& r) { module = r.guid(); group = r.guid(); }
};

struct ModuleGroupIndexArgs {
  GUID module{};
  GUID group{};
  std::int32_t index = 0;
  bool write(Writer& w) const { w.guid(module); w.guid(group); w.i32(index); return true; }
  void read(Reader& r) { module = r.guid(); group = r.guid(); index = r.i32(); }
};

struct ModuleGroupPropertyArgs {
  GUID module{};
  GUID group{};
  GUID property{};
  bool write(Writer& w) const { w.guid(module); w.guid(group); w.guid(property); return true; }
  void read(Reader& r) { module = r.guid(); group = r.guid(); property = r.guid(); }
};

struct ModuleGroupPropertyIndexArgs {
  GUID module{};
  GUID group{};
  GUID property{};
  std::int32_t index = 0;
  bool write(Writer& w) const {
    w.guid(module); w.guid(group); w.guid(property); w.i32(index);
    return true;
  }
  void read(Reader& r) { module = r.guid(); group = r.guid(); property = r.guid(); index = r.i32(); }
};

// "ids" and "pt": profile, module, group, property, power type.
struct IdsArgs {
  GUID profile{};
  GUID module{};
  GUID group{};
  GUID property{};
  _KYPowerType powerType = KY_AC;
  bool write(Writer& w) const {
    w.guid(profile); w.guid(module); w.guid(group); w.guid(property); w.u32(powerType);
    return true;
  }
  void read(Reader& r) {
    profile = r.guid(); module = r.guid(); group = r.guid(); property = r.guid();
    powerType = static_cast<_KYPowerType>(r.u32());
  }
};

struct IdsIndexArgs : IdsArgs {
  std::int32_t index = 0;
  bool write(Writer& w) const { return IdsArgs::write(w) && (w.i32(index), true); }
  void read(Reader& r) { IdsArgs::read(r); index = r.i32(); }
};

struct IdsValueArgs : IdsArgs {
  _KYPropertyValue value{};
  bool write(Writer& w) const { return IdsArgs::write(w) && plat::rpc::writeValue(w, value); }
  void read(Reader& r) { IdsArgs::read(r); plat::rpc::readValue(r, value); }
};

struct IdsIndexValueArgs : IdsArgs {
  std::int32_t index = 0;
  _KYPropertyValue value{};
  bool write(Writer& w) const {
    if (!IdsArgs::write(w)) return false;
    w.i32(index);
    return plat::rpc::writeValue(w, value);
  }
  void read(Reader& r) { IdsArgs::read(r); index = r.i32(); plat::rpc::readValue(r, value); }
};

struct NotificationArg {
  _KYNotificationInfo info{};
  bool write(Writer& w) const { plat::rpc::writeRecord(w, info); return true; }
  void read(Reader& r) { plat::rpc::readRecord(r, info); }
};

// Operation 12: the buffer comes back in the reply.
struct GetConfigurationArgs {
  GUID module{};
  std::int32_t itemId = 0;
  std::int32_t size = 0;
  bool write(Writer& w) const { w.guid(module); w.i32(itemId); w.i32(size); return true; }
  void read(Reader& r) { module = r.guid(); itemId = r.i32(); size = r.i32(); }
};

// Operation 13. The byte count on the wire is the buffer's; `size` is the
// caller's word, which the engine checks against it.
struct SetConfigurationArgs {
  GUID module{};
  std::int32_t itemId = 0;
  std::vector<std::uint8_t> buffer;
  std::int32_t size = 0;
  bool write(Writer& w) const {
    if (buffer.size() > static_cast<std::size_t>(kMaxConfigurationBytes)) return false;
    w.guid(module);
    w.i32(itemId);
    w.conformantBytes(buffer, static_cast<std::uint32_t>(kMaxConfigurationBytes));
    w.i32(size);
    return true;
  }
  void read(Reader& r) {
    module = r.guid();
    itemId = r.i32();
    auto b = r.conformantBytes(static_cast<std::uint32_t>(kMaxConfigurationBytes));
    buffer.assign(b.begin(), b.end());
    size = r.i32();
  }
};

struct ConfigurationBuffer {
  std::vector<std::uint8_t> buffer;
  bool write(Writer& w) const {
    return w.conformantBytes(buffer, static_cast<std::uint32_t>(kMaxConfigurationBytes));
  }
  void read(Reader& r) {
    auto b = r.conformantBytes(static_cast<std::uint32_t>(kMaxConfigurationBytes));
    buffer.assign(b.begin(), b.end());
  }
};

struct ModuleLocaleArgs {
  GUID module{};
  _KYLocaleInfo locale{};
  bool write(Writer& w) const { w.guid(module); plat::rpc::writeRecord(w, locale); return true; }
  void read(Reader& r) { module = r.guid(); plat::rpc::readRecord(r, locale); }
};

struct ProfileLocaleArgs {
  GUID profile{};
  _KYLocaleInfo text{};
  bool write(Writer& w) const { w.guid(profile); plat::rpc::writeRecord(w, text); return true; }
  void read(Reader& r) { profile = r.guid(); plat::rpc::readRecord(r, text); }
};

struct ProfileNameArgs {
  GUID profile{};
  char16_t name[KY_NAME_CHARS]{};
  bool write(Writer& w) const { w.guid(profile); return w.fixedText(detail::bounded(name), KY_NAME_CHARS); }
  void read(Reader& r) { profile = r.guid(); r.fixedText(name, KY_NAME_CHARS); }
};

struct ProfileDescriptionArgs {
  GUID profile{};
  char16_t description[KY_DESCRIPTION_CHARS]{};
  bool write(Writer& w) const {
    w.guid(profile);
    return w.fixedText(detail::bounded(description), KY_DESCRIPTION_CHARS);
  }
  void read(Reader& r) { profile = r.guid(); r.fixedText(description, KY_DESCRIPTION_CHARS); }
};

// Operation 38: in source, in name, in description (the new GUID comes back).
struct DuplicateProfileArgs {
  GUID source{};
  char16_t name[KY_NAME_CHARS]{};
  char16_t description[KY_DESCRIPTION_CHARS]{};
  bool write(Writer& w) const {
    w.guid(source);
    return w.fixedText(detail::bounded(name), KY_NAME_CHARS) &&
           w.fixedText(detail::bounded(description), KY_DESCRIPTION_CHARS);
  }
  void read(Reader& r) {
    source = r.guid();
    r.fixedText(name, KY_NAME_CHARS);
    r.fixedText(description, KY_DESCRIPTION_CHARS);
  }
};

struct VersionArgs {
  std::int32_t major = 0, minor = 0, build = 0, revision = 0;
  bool write(Writer& w) const { w.i32(major); w.i32(minor); w.i32(build); w.i32(revision); return true; }
  void read(Reader& r) { major = r.i32(); minor = r.i32(); build = r.i32(); revision = r.i32(); }
};

struct PowerTypeArg {
  _KYPowerType powerType = KY_AC;
  bool write(Writer& w) const { w.u32(powerType); return true; }
  void read(Reader& r) { powerType = static_cast<_KYPowerType>(r.u32()); }
};

// An out record of the shared types.
template <typename Record>
struct RecordArg {
  Record record{};
  bool write(Writer& w) const {
    if constexpr (std::is_same_v<Record, _KYPropertyValue>) {
      return plat::rpc::writeValue(w, record);
    } else if constexpr (std::is_same_v<Record, _KYPropertyInfo> || std::is_same_v<Record, _KYPossibleValue>) {
      return plat::rpc::writeRecord(w, record);
    } else {
      plat::rpc::writeRecord(w, record);
      return true;
    }
  }
  void read(Reader& r) {
    if constexpr (std::is_same_v<Record, _KYPropertyValue>) {
      plat::rpc::readValue(r, record);
    } else {
      plat::rpc::readRecord(r, record);
    }
  }
};

// The reply of operations 3 to 45: the out arguments, the status, the call
// result (0).
template <typename Args>
struct WithStatus : Args {
  _KYStatus status = STATUS_OK;
  std::uint32_t result = 0;
  bool write(Writer& w) const {
    if (!Args::write(w)) return false;
    w.i32(status);
    w.u32(result);
    return true;
  }
  void read(Reader& r) {
    Args::read(r);
    status = static_cast<_KYStatus>(r.i32());
    result = r.u32();
  }
};

// The reply of operations 0 and 1: only the call result, which is the status.
struct ResultOnly {
  std::uint32_t result = 0;
  bool write(Writer& w) const { w.u32(result); return true; }
  void read(Reader& r) { result = r.u32(); }
};

// ---- the table ------------------------------------------------------------

template <KYRpcOperation Op>
struct KYRpcWire;

#define KY_RPC_WIRE(op, in, out)                 \
  template <>                                    \
  struct KYRpcWire<KYRpcOperation::op> {         \
    using In = in;                               \
    using Out = out;                             \
  }

KY_RPC_WIRE(rpcfnPing, Nothing, ResultOnly);
KY_RPC_WIRE(rpcfnCheckSecurity, Nothing, ResultOnly);
KY_RPC_WIRE(rpcfnLocalServiceShutdown, Nothing, Nothing);
KY_RPC_WIRE(rpcfnRegisterClient, ProcessIdArg, WithStatus<Nothing>);
KY_RPC_WIRE(rpcfnUnregisterClient, ProcessIdArg, WithStatus<Nothing>);
KY_RPC_WIRE(rpcfnClientInactive, ProcessIdArg, WithStatus<Nothing>);
KY_RPC_WIRE(rpcfnClientActive, ProcessIdArg, WithStatus<Nothing>);
KY_RPC_WIRE(rpcfnTestNotifications, NotificationArg, WithStatus<Nothing>);
KY_RPC_WIRE(rpcfnGetTamrelEngineVersion, Nothing, WithStatus<VersionArgs>);
KY_RPC_WIRE(rpcfnGetModulesCount, Nothing, WithStatus<CountArg>);
KY_RPC_WIRE(rpcfnGetModuleInfoByIndex, IndexArg, WithStatus<RecordArg<_KYModuleInfo>>);
KY_RPC_WIRE(rpcfnGetModuleInfo, GuidArg, WithStatus<RecordArg<_KYModuleInfo>>);
KY_RPC_WIRE(rpcfnGetModuleConfiguration, GetConfigurationArgs, WithStatus<ConfigurationBuffer>);
KY_RPC_WIRE(rpcfnSetModuleConfiguration, SetConfigurationArgs, WithStatus<Nothing>);
KY_RPC_WIRE(rpcfnGetGroupsCount, GuidArg, WithStatus<CountArg>);
KY_RPC_WIRE(rpcfnGetGroupInfoByIndex, ModuleIndexArgs, WithStatus<RecordArg<_KYGroupInfo>>);
KY_RPC_WIRE(rpcfnGetGroupInfo, ModuleGroupArgs, WithStatus<RecordArg<_KYGroupInfo>>);
KY_RPC_WIRE(rpcfnGetPropertiesCount, ModuleGroupArgs, WithStatus<CountArg>);
KY_RPC_WIRE(rpcfnGetPropertyInfoByIndex, ModuleGroupIndexArgs, WithStatus<RecordArg<_KYPropertyInfo>>);
KY_RPC_WIRE(rpcfnGetPropertyInfo, ModuleGroupPropertyArgs, WithStatus<RecordArg<_KYPropertyInfo>>);
KY_RPC_WIRE(rpcfnGetPropertyPossibleValue, ModuleGroupPropertyIndexArgs, WithStatus<RecordArg<_KYPossibleValue>>);
KY_RPC_WIRE(rpcfnGetPropertyDefaultValue, IdsArgs, WithStatus<RecordArg<_KYPropertyValue>>);
KY_RPC_WIRE(rpcfnGetPropertyDefaultArraySize, IdsArgs, WithStatus<CountArg>);
KY_RPC_WIRE(rpcfnGetPropertyDefaultArrayValue, IdsIndexArgs, WithStatus<RecordArg<_KYPropertyValue>>);
KY_RPC_WIRE(rpcfnGetPropertyValue, IdsArgs, WithStatus<RecordArg<_KYPropertyValue>>);
KY_RPC_WIRE(rpcfnSetPropertyValue, IdsValueArgs, WithStatus<Nothing>);
KY_RPC_WIRE(rpcfnGetPropertyArraySize, IdsArgs, WithStatus<CountArg>);
KY_RPC_WIRE(rpcfnGetPropertyArrayValue, IdsIndexArgs, WithStatus<RecordArg<_KYPropertyValue>>);
KY_RPC_WIRE(rpcfnSetPropertyArrayValue, IdsIndexValueArgs, WithStatus<Nothing>);
KY_RPC_WIRE(rpcfnDeletePropertyArrayValue, IdsIndexArgs, WithStatus<Nothing>);
KY_RPC_WIRE(rpcfnGetCurrentPowerState, Nothing, WithStatus<PowerTypeArg>);
KY_RPC_WIRE(rpcfnGetLocalesCount, GuidArg, WithStatus<CountArg>);
KY_RPC_WIRE(rpcfnGetLocaleInfo, ModuleIndexArgs, WithStatus<RecordArg<_KYLocaleInfo>>);
KY_RPC_WIRE(rpcfnGetLocale, GuidArg, WithStatus<RecordArg<_KYLocaleInfo>>);
KY_RPC_WIRE(rpcfnSetLocale, ModuleLocaleArgs, WithStatus<Nothing>);
KY_RPC_WIRE(rpcfnGetProfileCount, Nothing, WithStatus<CountArg>);
KY_RPC_WIRE(rpcfnGetProfileInfoByIndex, IndexArg, WithStatus<RecordArg<_KYProfileInfo>>);
KY_RPC_WIRE(rpcfnGetProfileInfo, GuidArg, WithStatus<RecordArg<_KYProfileInfo>>);
KY_RPC_WIRE(rpcfnDuplicateProfile, DuplicateProfileArgs, WithStatus<GuidArg>);
KY_RPC_WIRE(rpcfnSetProfileName, ProfileNameArgs, WithStatus<Nothing>);
KY_RPC_WIRE(rpcfnSetProfileDescription, ProfileDescriptionArgs, WithStatus<Nothing>);
KY_RPC_WIRE(rpcfnSetProfileClass, ProfileLocaleArgs, WithStatus<Nothing>);
KY_RPC_WIRE(rpcfnGetProfileClass, GuidArg, WithStatus<RecordArg<_KYLocaleInfo>>);
KY_RPC_WIRE(rpcfnDeleteProfile, GuidArg, WithStatus<Nothing>);
KY_RPC_WIRE(rpcfnGetActiveProfile, Nothing, WithStatus<GuidArg>);
KY_RPC_WIRE(rpcfnSetActiveProfile, GuidArg, WithStatus<Nothing>);

#undef KY_RPC_WIRE

template <KYRpcOperation Op>
using In = typename KYRpcWire<Op>::In;
template <KYRpcOperation Op>
using Out = typename KYRpcWire<Op>::Out;

inline constexpr std::uint32_t opnum(KYRpcOperation op) { return static_cast<std::uint32_t>(op); }

}  // namespace ky_wire
