#pragma once
// Status codes, enumerations and fixed-size records shared by the engine, the
// client library, the GUI and the modules. The records cross process and
// library boundaries byte for byte, so their layout is fixed: 4-byte packing,
// fixed-width integers, UTF-16 text in fixed arrays.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "ky_guid.h"

// ---------------------------------------------------------------------------
// Status codes: the signed 32-bit result of every boundary operation.
enum _KYStatus : std::int32_t {
  STATUS_OK_FALSE = -1,
  STATUS_OK = 0,
  STATUS_FAILED = 1,
  STATUS_INVALID_ARG = 2,
  STATUS_INVALID_PROFILE_ID = 3,
  STATUS_INVALID_MODULE_ID = 4,
  STATUS_INVALID_GROUP_ID = 5,
  STATUS_INVALID_PROPERTY_ID = 6,
  STATUS_INVALID_VALUE_TYPE = 7,
  STATUS_ARRAY_VALUE_MISMATCH = 8,
  STATUS_INDEX_OUT_OF_BOUNDS = 9,
  STATUS_INVALID_POWER_TYPE = 10,
  STATUS_INTERNAL_CORRUPTION = 11,
  STATUS_OUT_OF_MEMORY = 12,
  STATUS_UNSUPPORTED = 13,
  // Made by the client library while it connects; the engine never answers them.
  STATUS_ENGINE_NOT_RUNNING = 14,
  STATUS_ENGINE_INIT_FAILED = 15,
  STATUS_UNSUPPORTED_PROCESSOR = 16,
  STATUS_ENGINE_RECOVERING = 18,
  STATUS_ENGINE_UNREACHABLE = 19,
};
static_assert(sizeof(_KYStatus) == 4);

// Power type: every property holds one value (or one array) per power type.
enum _KYPowerType : std::uint32_t {
  KY_AC = 1,  // mains
  KY_DC = 2,  // battery
};
static_assert(sizeof(_KYPowerType) == 4);

inline constexpr bool isValidPowerType(std::uint32_t p) { return p == KY_AC || p == KY_DC; }

enum _KYValueType : std::uint32_t {
  KY_UINT32 = 0,
  KY_INT32 = 1,
  KY_UINT64 = 2,
  KY_INT64 = 3,
  KY_STRING = 4,
};
static_assert(sizeof(_KYValueType) == 4);

// A tag read from the wire or a module may hold any number; only these carry a value.
inline constexpr bool isValidValueType(std::uint32_t t) { return t <= KY_STRING; }

enum _KYNotificationType : std::uint32_t {
  PropertyValueChanged = 1,
  PropertyInfoChanged = 2,
  PropertyArrayValueDeleted = 3,
  PropertyArrayValueAdded = 4,
  ProfileAdded = 5,
  ProfileDeleted = 6,
  ProfileInfoChanged = 7,
  ProfileClassInfoChanged = 8,
  ActiveProfileChanged = 9,
  PowerConditionChanged = 10,
  UIAdded = 11,  // 11 to 14 are defined but never produced
  UIRemoved = 12,
  PropertyInfoChanged_RORW = 13,
  PropertyInfoChanged_Enum = 14,
  Engine_Shutdown = 15,
};
static_assert(sizeof(_KYNotificationType) == 4);

// Text capacities in UTF-16 units, terminator included.
inline constexpr std::size_t KY_NAME_CHARS = 128;
inline constexpr std::size_t KY_DESCRIPTION_CHARS = 1024;
inline constexpr std::size_t KY_STRING_VALUE_CHARS = 512;

#pragma pack(push, 4)

// The tag and a 1024-byte payload; the 64-bit members sit at offset 4, so
// they are only 4-aligned: read them by value (auto x = v.uint64Value), never
// bind a reference or a uint64_t* to them (misaligned; the sanitizer stops it).
struct _KYPropertyValue {
  _KYValueType type;
  // The array comes first so that `_KYPropertyValue v{}` (and every record
  // holding one, initialised with {}) zeroes the whole payload.
  union {
    char16_t stringValue[KY_STRING_VALUE_CHARS];
    std::uint32_t uint32Value;
    std::int32_t int32Value;
    std::uint64_t uint64Value;
    std::int64_t int64Value;
  };
};

struct _KYModuleInfo {
  char16_t moduleName[KY_NAME_CHARS];
  char16_t moduleDescription[KY_DESCRIPTION_CHARS];
  GUID moduleId;
  std::uint32_t moduleClass;
  std::uint32_t moduleSubClass;
  std::uint32_t moduleFlags;
  std::uint32_t versionMajor;
  std::uint32_t versionMinor;
  std::uint32_t versionRevisionNo;
  std::uint32_t versionBuildNo;
};

// Filled by modules; the engine passes on only the leading _KYModuleInfo.
struct _KYMModuleInfo {
  _KYModuleInfo info;
  std::uint32_t moduleHidden;
  std::uint32_t allProfilesAware;
  std::uint32_t engineKeepsValues;  // 0: the module keeps its own values
  std::uint32_t applyAfterResume;
  std::uint32_t reserved;
};

struct _KYGroupInfo {
  char16_t groupName[KY_NAME_CHARS];
  char16_t groupDescription[KY_DESCRIPTION_CHARS];
  GUID groupId;
};

struct _KYMGroupInfo {
  _KYGroupInfo info;
  std::uint32_t applyValues;
  std::uint32_t reserved;
};

struct _KYPropertyInfo {
  char16_t propertyName[KY_NAME_CHARS];
  char16_t propertyDescription[KY_DESCRIPTION_CHARS];
  GUID propertyId;
  _KYValueType propertyType;
  std::uint32_t arrayProperty;
  std::uint32_t isReadOnly;
  std::uint32_t reserved;
  std::uint32_t isVolatile;
  std::uint32_t complexityLevel;
  std::uint32_t possibleValuesCount;
  _KYPropertyValue minValue;
  _KYPropertyValue maxValue;
  _KYPropertyValue stepValue;
  char16_t unitsString[KY_NAME_CHARS];
};

struct _KYMPropertyInfo {
  _KYPropertyInfo info;
  std::uint32_t applyValues;
  std::uint32_t reserved;
};

struct _KYPossibleValue {
  _KYPropertyValue value;
  char16_t friendlyName[KY_NAME_CHARS];
  char16_t friendlyDescription[KY_DESCRIPTION_CHARS];
};

struct _KYProfileInfo {
  GUID profileId;
  char16_t profileName[KY_NAME_CHARS];
  char16_t profileDescription[KY_DESCRIPTION_CHARS];
  std::uint32_t readOnly;
  std::uint32_t PMVisible;  // the profile has its own power scheme
};

// A locale name or a profile class text.
struct _KYLocaleInfo {
  char16_t localeName[KY_NAME_CHARS];
};

// One layout in the shared memory, on the wire and in module notifications.
struct _KYNotificationInfo {
  _KYNotificationType notificationType;
  GUID profileGuid;
  GUID moduleGuid;
  GUID groupGuid;
  GUID propertyGuid;
  std::uint32_t arrayIndex;
  std::uint32_t powerType;  // a _KYPowerType, 0 where not applicable
};

// The 80-byte shared block of the notification channel. Clients decrement
// pendingCount with an atomic operation (std::atomic_ref), so it must stay
// 4-aligned at offset 0.
struct KYNotificationMemory {
  std::uint32_t pendingCount;
  _KYNotificationInfo info;
};

#pragma pack(pop)

static_assert(sizeof(_KYPropertyValue) == 1028);
static_assert(offsetof(_KYPropertyValue, uint32Value) == 4);
static_assert(offsetof(_KYPropertyValue, uint64Value) == 4);
static_assert(offsetof(_KYPropertyValue, stringValue) == 4);

static_assert(sizeof(_KYModuleInfo) == 2348);
static_assert(offsetof(_KYModuleInfo, moduleDescription) == 256);
static_assert(offsetof(_KYModuleInfo, moduleId) == 2304);
static_assert(offsetof(_KYModuleInfo, moduleClass) == 2320);
static_assert(offsetof(_KYModuleInfo, moduleSubClass) == 2324);
static_assert(offsetof(_KYModuleInfo, moduleFlags) == 2328);
static_assert(offsetof(_KYModuleInfo, versionMajor) == 2332);
static_assert(offsetof(_KYModuleInfo, versionMinor) == 2336);
static_assert(offsetof(_KYModuleInfo, versionRevisionNo) == 2340);
static_assert(offsetof(_KYModuleInfo, versionBuildNo) == 2344);

static_assert(sizeof(_KYMModuleInfo) == 2368);
static_assert(offsetof(_KYMModuleInfo, moduleHidden) == 2348);
static_assert(offsetof(_KYMModuleInfo, allProfilesAware) == 2352);
static_assert(offsetof(_KYMModuleInfo, engineKeepsValues) == 2356);
static_assert(offsetof(_KYMModuleInfo, applyAfterResume) == 2360);
static_assert(offsetof(_KYMModuleInfo, reserved) == 2364);

static_assert(sizeof(_KYGroupInfo) == 2320);
static_assert(offsetof(_KYGroupInfo, groupId) == 2304);
static_assert(sizeof(_KYMGroupInfo) == 2328);
static_assert(offsetof(_KYMGroupInfo, applyValues) == 2320);

static_assert(sizeof(_KYPropertyInfo) == 5688);
static_assert(offsetof(_KYPropertyInfo, propertyId) == 2304);
static_assert(offsetof(_KYPropertyInfo, propertyType) == 2320);
static_assert(offsetof(_KYPropertyInfo, arrayProperty) == 2324);
static_assert(offsetof(_KYPropertyInfo, isReadOnly) == 2328);
static_assert(offsetof(_KYPropertyInfo, reserved) == 2332);
static_assert(offsetof(_KYPropertyInfo, isVolatile) == 2336);
static_assert(offsetof(_KYPropertyInfo, complexityLevel) == 2340);
static_assert(offsetof(_KYPropertyInfo, possibleValuesCount) == 2344);
static_assert(offsetof(_KYPropertyInfo, minValue) == 2348);
static_assert(offsetof(_KYPropertyInfo, maxValue) == 3376);
static_assert(offsetof(_KYPropertyInfo, stepValue) == 4404);
static_assert(offsetof(_KYPropertyInfo, unitsString) == 5432);
static_assert(sizeof(_KYMPropertyInfo) == 5696);
static_assert(offsetof(_KYMPropertyInfo, applyValues) == 5688);

static_assert(sizeof(_KYPossibleValue) == 3332);
static_assert(offsetof(_KYPossibleValue, friendlyName) == 1028);
static_assert(offsetof(_KYPossibleValue, friendlyDescription) == 1284);

static_assert(sizeof(_KYProfileInfo) == 2328);
static_assert(offsetof(_KYProfileInfo, profileName) == 16);
static_assert(offsetof(_KYProfileInfo, readOnly) == 2320);
static_assert(offsetof(_KYProfileInfo, PMVisible) == 2324);

static_assert(sizeof(_KYLocaleInfo) == 256);

static_assert(sizeof(_KYNotificationInfo) == 76);
static_assert(offsetof(_KYNotificationInfo, profileGuid) == 4);
static_assert(offsetof(_KYNotificationInfo, moduleGuid) == 20);
static_assert(offsetof(_KYNotificationInfo, groupGuid) == 36);
static_assert(offsetof(_KYNotificationInfo, propertyGuid) == 52);
static_assert(offsetof(_KYNotificationInfo, arrayIndex) == 68);
static_assert(offsetof(_KYNotificationInfo, powerType) == 72);

static_assert(sizeof(KYNotificationMemory) == 80);
static_assert(offsetof(KYNotificationMemory, pendingCount) == 0);
static_assert(offsetof(KYNotificationMemory, info) == 4);

// Records are copied with memcpy and zero-filled with memset everywhere.
static_assert(std::is_trivially_copyable_v<_KYPropertyValue> && std::is_trivially_copyable_v<_KYMPropertyInfo> &&
              std::is_trivially_copyable_v<_KYMModuleInfo> && std::is_trivially_copyable_v<_KYPossibleValue> &&
              std::is_trivially_copyable_v<_KYProfileInfo> && std::is_trivially_copyable_v<KYNotificationMemory>);

// ---------------------------------------------------------------------------
// Value helpers.

inline _KYPropertyValue makeUInt32Value(std::uint32_t v) {
  _KYPropertyValue r;
  std::memset(&r, 0, sizeof r);
  r.type = KY_UINT32;
  r.uint32Value = v;
  return r;
}

inline _KYPropertyValue makeInt32Value(std::int32_t v) {
  _KYPropertyValue r;
  std::memset(&r, 0, sizeof r);
  r.type = KY_INT32;
  r.int32Value = v;
  return r;
}

inline _KYPropertyValue makeUInt64Value(std::uint64_t v) {
  _KYPropertyValue r;
  std::memset(&r, 0, sizeof r);
  r.type = KY_UINT64;
  r.uint64Value = v;
  return r;
}

inline _KYPropertyValue makeInt64Value(std::int64_t v) {
  _KYPropertyValue r;
  std::memset(&r, 0, sizeof r);
  r.type = KY_INT64;
  r.int64Value = v;
  return r;
}

// Longer text is cut to 511 units so the value stays terminated.
inline _KYPropertyValue makeStringValue(std::u16string_view s) {
  _KYPropertyValue r;
  std::memset(&r, 0, sizeof r);
  r.type = KY_STRING;
  std::size_t n = s.size() < KY_STRING_VALUE_CHARS - 1 ? s.size() : KY_STRING_VALUE_CHARS - 1;
  std::memcpy(r.stringValue, s.data(), n * sizeof(char16_t));
  return r;
}

// The text of a string value, never read past the 512-unit payload (a value
// from outside may be unterminated); empty for other types.
inline std::u16string_view valueString(const _KYPropertyValue& v) {
  if (v.type != KY_STRING) return {};
  std::size_t n = 0;
  while (n < KY_STRING_VALUE_CHARS && v.stringValue[n] != u'\0') ++n;
  return std::u16string_view(v.stringValue, n);
}

// Equal when the tags match and the payload the tag selects matches; bytes
// past a string's terminator and past a 32-bit integer do not count. Values
// of an unknown tag compare their whole payload.
inline bool valuesEqual(const _KYPropertyValue& a, const _KYPropertyValue& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case KY_UINT32:
    case KY_INT32:
      return a.uint32Value == b.uint32Value;
    case KY_UINT64:
    case KY_INT64:
      return a.uint64Value == b.uint64Value;
    case KY_STRING:
      return valueString(a) == valueString(b);
  }
  return std::memcmp(a.stringValue, b.stringValue, sizeof a.stringValue) == 0;
}

inline bool operator==(const _KYPropertyValue& a, const _KYPropertyValue& b) { return valuesEqual(a, b); }

// ---------------------------------------------------------------------------
// Well-known identifiers.

// GUID_NULL stands for the engine itself where a module is expected.
inline constexpr GUID GUID_NULL = GUID_NULL_VALUE;

// The group every single-group module uses.
inline constexpr GUID GUID_DEFAULT_GROUP = guidLiteral("{24209651-2DC8-4020-B656-A7D9C06D99A9}");

// The three built-in power schemes: Balanced, High performance, Power saver.
inline constexpr GUID GUID_TYPICAL_POWER_SAVINGS = guidLiteral("{381B4222-F694-41F0-9685-FF5BB260DF2E}");
inline constexpr GUID GUID_MIN_POWER_SAVINGS = guidLiteral("{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}");
inline constexpr GUID GUID_MAX_POWER_SAVINGS = guidLiteral("{A1841308-3541-4FAB-BC81-F71556F20B4A}");

inline bool isBuiltInSchemeGuid(const GUID& g) {
  return g == GUID_TYPICAL_POWER_SAVINGS || g == GUID_MIN_POWER_SAVINGS || g == GUID_MAX_POWER_SAVINGS;
}

// The scheme the engine builds from Balanced defaults after a crash.
inline constexpr GUID GUID_RECOVERY_PROFILE = guidLiteral("{E12BD28E-68A8-4F90-B0A5-F76B2B523CA3}");

// Power settings the engine always watches.
inline constexpr GUID GUID_ACTIVE_POWERSCHEME = guidLiteral("{31F9F286-5084-42FE-B720-2B0264993763}");
inline constexpr GUID GUID_ACDC_POWER_SOURCE = guidLiteral("{5D3E9A59-E9D5-4B00-A6BD-FF34FF516548}");

// Modules outside this system that the code recognises by GUID alone.
inline constexpr GUID GUID_POWER_SETTINGS_MODULE = guidLiteral("{97B99CA8-62F8-4D20-93C6-465E4BA8C557}");
inline constexpr GUID GUID_SERVICES_MODULE = guidLiteral("{A57FF1EF-085A-47E5-B7ED-F1D75EA732C9}");

// The smart-profiles module and its trigger-process setting, read by the
// applications-shutdown module as well.
inline constexpr GUID GUID_TRALVO_MODULE = guidLiteral("{726EAD16-54AB-47B9-9362-3FFD06E96550}");
inline constexpr GUID GUID_TRIGGER_PROCESS = guidLiteral("{B799DCD2-61DA-4C67-8D53-D40A7E01A66D}");

// Interface identity of the engine's RPC interface (version in ky_rpc.h).
inline constexpr GUID GUID_KY_ENGINE_RPC_INTERFACE = guidLiteral("{C5718DA0-46AC-46E8-B095-64DB95035806}");
