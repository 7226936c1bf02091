#pragma once
// Identity, transport and operation numbers of the engine's RPC interface
// KYEngineRpc. The numbers are the order of the server's routine table; the
// client and the server must agree on them exactly.
#include <cstdint>
#include <string_view>

#include "ky_types.h"

inline constexpr GUID KY_RPC_INTERFACE_ID = GUID_KY_ENGINE_RPC_INTERFACE;
inline constexpr std::uint16_t KY_RPC_INTERFACE_VERSION_MAJOR = 1;
inline constexpr std::uint16_t KY_RPC_INTERFACE_VERSION_MINOR = 0;

// The static endpoint; the local transport derives its socket name from it.
inline constexpr std::string_view KY_RPC_ENDPOINT = "\\pipe\\ORV_KY20_ServiceEngine";
inline constexpr std::u16string_view KY_RPC_ENDPOINT_W = u"\\pipe\\ORV_KY20_ServiceEngine";

// Calls the server accepts at once.
inline constexpr std::uint32_t KY_RPC_MAX_CALLS = 1234;

// Scoped: the server routines themselves carry these names.
enum class KYRpcOperation : std::uint32_t {
  rpcfnPing = 0,
  rpcfnCheckSecurity = 1,
  rpcfnLocalServiceShutdown = 2,
  rpcfnRegisterClient = 3,
  rpcfnUnregisterClient = 4,
  rpcfnClientInactive = 5,
  rpcfnClientActive = 6,
  rpcfnTestNotifications = 7,
  rpcfnGetTamrelEngineVersion = 8,
  rpcfnGetModulesCount = 9,
  rpcfnGetModuleInfoByIndex = 10,
  rpcfnGetModuleInfo = 11,
  rpcfnGetModuleConfiguration = 12,
  rpcfnSetModuleConfiguration = 13,
  rpcfnGetGroupsCount = 14,
  rpcfnGetGroupInfoByIndex = 15,
  rpcfnGetGroupInfo = 16,
  rpcfnGetPropertiesCount = 17,
  rpcfnGetPropertyInfoByIndex = 18,
  rpcfnGetPropertyInfo = 19,
  rpcfnGetPropertyPossibleValue = 20,
  rpcfnGetPropertyDefaultValue = 21,
  rpcfnGetPropertyDefaultArraySize = 22,
  rpcfnGetPropertyDefaultArrayValue = 23,
  rpcfnGetPropertyValue = 24,
  rpcfnSetPropertyValue = 25,
  rpcfnGetPropertyArraySize = 26,
  rpcfnGetPropertyArrayValue = 27,
  rpcfnSetPropertyArrayValue = 28,
  rpcfnDeletePropertyArrayValue = 29,
  rpcfnGetCurrentPowerState = 30,
  rpcfnGetLocalesCount = 31,
  rpcfnGetLocaleInfo = 32,
  rpcfnGetLocale = 33,
  rpcfnSetLocale = 34,
  rpcfnGetProfileCount = 35,
  rpcfnGetProfileInfoByIndex = 36,
  rpcfnGetProfileInfo = 37,
  rpcfnDuplicateProfile = 38,
  rpcfnSetProfileName = 39,
  rpcfnSetProfileDescription = 40,
  rpcfnSetProfileClass = 41,
  rpcfnGetProfileClass = 42,
  rpcfnDeleteProfile = 43,
  rpcfnGetActiveProfile = 44,
  rpcfnSetActiveProfile = 45,
};

inline constexpr std::uint32_t KY_RPC_OPERATION_COUNT = 46;
static_assert(static_cast<std::uint32_t>(KYRpcOperation::rpcfnSetActiveProfile) + 1 == KY_RPC_OPERATION_COUNT);

inline constexpr bool isValidRpcOperation(std::uint32_t op) { return op < KY_RPC_OPERATION_COUNT; }

// The routine's name, for logs; empty for a number outside the table.
inline constexpr std::string_view rpcOperationName(std::uint32_t op) {
  constexpr std::string_view kNames[KY_RPC_OPERATION_COUNT] = {
    "rpcfnPing",
    "rpcfnCheckSecurity",
    "rpcfnLocalServiceShutdown",
    "rpcfnRegisterClient",
    "rpcfnUnregisterClient",
    "rpcfnClientInactive",
    "rpcfnClientActive",
    "rpcfnTestNotifications",
    "rpcfnGetTamrelEngineVersion",
    "rpcfnGetModulesCount",
    "rpcfnGetModuleInfoByIndex",
    "rpcfnGetModuleInfo",
    "rpcfnGetModuleConfiguration",
    "rpcfnSetModuleConfiguration",
    "rpcfnGetGroupsCount",
    "rpcfnGetGroupInfoByIndex",
    "rpcfnGetGroupInfo",
    "rpcfnGetPropertiesCount",
    "rpcfnGetPropertyInfoByIndex",
    "rpcfnGetPropertyInfo",
    "rpcfnGetPropertyPossibleValue",
    "rpcfnGetPropertyDefaultValue",
    "rpcfnGetPropertyDefaultArraySize",
    "rpcfnGetPropertyDefaultArrayValue",
    "rpcfnGetPropertyValue",
    "rpcfnSetPropertyValue",
    "rpcfnGetPropertyArraySize",
    "rpcfnGetPropertyArrayValue",
    "rpcfnSetPropertyArrayValue",
    "rpcfnDeletePropertyArrayValue",
    "rpcfnGetCurrentPowerState",
    "rpcfnGetLocalesCount",
    "rpcfnGetLocaleInfo",
    "rpcfnGetLocale",
    "rpcfnSetLocale",
    "rpcfnGetProfileCount",
    "rpcfnGetProfileInfoByIndex",
    "rpcfnGetProfileInfo",
    "rpcfnDuplicateProfile",
    "rpcfnSetProfileName",
    "rpcfnSetProfileDescription",
    "rpcfnSetProfileClass",
    "rpcfnGetProfileClass",
    "rpcfnDeleteProfile",
    "rpcfnGetActiveProfile",
    "rpcfnSetActiveProfile",
  };
  return isValidRpcOperation(op) ? kNames[op] : std::string_view{};
}

// Operations 3 to 45 answer an out _KYStatus; 0 and 1 carry their status in
// the call result; 2 (engine stop) answers nothing.
inline constexpr bool rpcOperationHasStatusOut(KYRpcOperation op) {
  return static_cast<std::uint32_t>(op) >= 3 && isValidRpcOperation(static_cast<std::uint32_t>(op));
}

// Operations that serve only the calling process: the process id sent must
// be the caller's own.
inline constexpr bool rpcOperationNamesCallerProcess(KYRpcOperation op) {
  return op == KYRpcOperation::rpcfnRegisterClient || op == KYRpcOperation::rpcfnUnregisterClient ||
         op == KYRpcOperation::rpcfnClientInactive || op == KYRpcOperation::rpcfnClientActive;
}
