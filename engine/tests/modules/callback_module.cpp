// A module library that drives the engine through the callback table it is
// handed. One source, built per kind: CALLBACK_KIND_CALLBACK (all-profiles
// aware) and CALLBACK_KIND_CALLBACK_ACTIVE (follows the active profile).
// Besides the module contract it exports cbmod_* functions the tests call to
// reach the table, set the module's live values and read what it was told.
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/tests/modules/callback_module_ids.h"
#include "ky_module.h"

namespace {

#if defined(CALLBACK_KIND_CALLBACK)
// Serves one module with one group of four uint32 properties from memory and records what the
// engine tells it. The KYM functions are the engine's way in; the cbmod functions let a test
// change live values behind the engine's back and read the records. Initialisation resets the
// values, stores the callback table and subscribes handlers that count their calls in gSeen.
// gMutex covers values and records, and calls into the engine's table are made without holding it,
// because the handlers lock it themselves.
constexpr GUID kModule = cbmod::kAware;
// Reported as allProfilesAware and also used to pick the module's name; together with the id this
// is what differs between the two builds.
constexpr std::uint32_t kAllProfiles = 1;
#elif defined(CALLBACK_KIND_CALLBACK_ACTIVE)
constexpr GUID kModule = cbmod::kActiveOnly;
constexpr std::uint32_t kAllProfiles = 0;
#else
#error "CALLBACK_KIND_* not set"
#endif

// The flags are uint32 and not bool so that fillProperty can copy them straight into the info
// structure.
struct PropDef {
  GUID id;
  const char16_t* name;
  std::uint32_t array, readOnly, isVolatile;
};
// The position in this table is the property's index throughout: in gScalar and gArray, in the
// default functions and in KYMGetPropertyInfoByIndex. Reordering the rows would also move the
// possible values, which are tied to index 0.
const PropDef kProps[cbmod::kPropCount] = {
    {cbmod::kPropValue, u"Value", 0, 0, 0},
    {cbmod::kPropArray, u"Array", 1, 0, 0},
    {cbmod::kPropReadOnly, u"ReadOnly", 0, 1, 0},
    {cbmod::kPropVolatileArray, u"VolatileArray", 1, 0, 1},
};

// Null until the container is initialised and again after it is uninitialised; cbmod_hooks checks
// for that.
const KYEngineCallbacks* gTable = nullptr;

std::mutex gMutex;  // guards everything below
// Live values per property and power type (index 0 AC, 1 DC).
std::uint32_t gScalar[cbmod::kPropCount][2];
// Used just for properties flagged as arrays; for a scalar property the vectors stay empty.
std::vector<std::uint32_t> gArray[cbmod::kPropCount][2];
std::uint32_t gConfig = 0;
std::uint32_t gSetCalls = 0;
// The profile of the latest set call that passed one. A set with a null profile leaves the earlier
// value in place.
GUID gLastSetProfile{};
// Its address is also the context given with each subscription and hook, which lets the handlers
// recognise their own calls.
cbmod::Seen gSeen{};

void resetLive() {
  std::lock_guard<std::mutex> lock(gMutex);
  for (std::uint32_t p = 0; p < cbmod::kPropCount; ++p)
    for (int t = 0; t < 2; ++t) {
      // t + 1 turns the array index into the power type number that the default functions take:
      // index 0 passes 1 and index 1 passes 2.
      gScalar[p][t] = cbmod::defaultValue(p, t + 1);
      // Array properties start with two elements, the same number KYMGetPropertyDefaultArraySize
      // reports. Keep the two in step.
      gArray[p][t].assign(kProps[p].array ? 2 : 0, 0);
      for (std::size_t i = 0; i < gArray[p][t].size(); ++i) gArray[p][t][i] = cbmod::defaultElement(p, t + 1, i);
    }
  gConfig = 0;
  gSetCalls = 0;
  gSeen = cbmod::Seen{};
}

// Returns -1 for a null pointer, another module, another group or an unknown property alike, so
// callers that rely on it answer all of these with STATUS_INVALID_PROPERTY_ID.
int propIndex(const GUID* module, const GUID* group, const GUID* property) {
  if (!module || !group || !property || *module != kModule || *group != cbmod::kGroup) return -1;
  for (std::uint32_t p = 0; p < cbmod::kPropCount; ++p)
    if (kProps[p].id == *property) return static_cast<int>(p);
  return -1;
}

// Whatever is not KY_DC lands on the AC slot, so the result is always a valid index.
int typeIndex(_KYPowerType t) { return t == KY_DC ? 1 : 0; }

// Copies at most cap - 1 characters and always ends with a zero: with a cap of 4, "Value" becomes
// "Val". cap must be at least 1, since the terminator is written in any case.
void copyText(char16_t* dst, std::size_t cap, const char16_t* src) {
  std::size_t n = 0;
  while (src[n] && n + 1 < cap) {
    dst[n] = src[n];
    ++n;
  }
  dst[n] = 0;
}

void onPowerSetting(const KYPowerSettingChange* change, void* context) {
  std::lock_guard<std::mutex> lock(gMutex);
  // A call with a foreign context is not counted, so a counter that moves also proves that the
  // engine passed the context through unchanged.
  if (context != &gSeen) return;
  const std::uint8_t* data = powerSettingData(change);
  std::uint32_t value = 0;
  // A payload shorter than four bytes is still counted, with 0 recorded as its value.
  if (change->dataLength >= 4) std::memcpy(&value, data, 4);
  if (change->powerSetting == cbmod::kSettingSource) {
    ++gSeen.sourceCalls;
    gSeen.lastSource = value;
  } else if (change->powerSetting == cbmod::kSettingPercent) {
    ++gSeen.percentCalls;
    gSeen.lastPercent = value;
  } else {
    // Neither subscribed setting matched, so a count here reveals a delivery that was never asked
    // for.
    ++gSeen.otherCalls;
  }
}

void onSession(std::uint32_t eventType, std::uint32_t sessionId, void* context) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (context != &gSeen) return;
  ++gSeen.sessionCalls;
  gSeen.lastSessionEvent = eventType;
  gSeen.lastSessionId = sessionId;
}

void onPostSet(void* context, const _KYNotificationInfo* info) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (context != &gSeen || !info) return;
  ++gSeen.postSetCalls;
  // Stores a copy of the structure, so the record does not depend on how long the engine keeps
  // info alive.
  gSeen.lastPostSet = *info;
}

// Refuses the value 666.
void onPreSet(void* context, _KYMSetRequest* request) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (context != &gSeen || !request) return;
  ++gSeen.preSetCalls;
  // The type is checked before uint32Value is read. For other values the verdict is left as the
  // engine set it.
  if (request->value && request->value->type == KY_UINT32 && request->value->uint32Value == 666)
    request->verdict = KYM_VERDICT_REFUSE;
}

}  // namespace

// ---- What the tests reach ----

extern "C" KY_EXPORT const KYEngineCallbacks* cbmod_table() { return gTable; }

// Copies the whole record under the lock, so the counters and last values belong together even
// while events arrive on another thread.
extern "C" KY_EXPORT void cbmod_seen(cbmod::Seen* out) {
  std::lock_guard<std::mutex> lock(gMutex);
  *out = gSeen;
}

// Changes a live value without going through the module contract, so gSetCalls does not move.
// index is ignored for scalar properties, and an unknown prop changes nothing.
extern "C" KY_EXPORT void cbmod_set_live(std::uint32_t prop, _KYPowerType powerType, std::uint32_t index,
                                         std::uint32_t value) {
  std::lock_guard<std::mutex> lock(gMutex);
  const int t = typeIndex(powerType);
  if (prop >= cbmod::kPropCount) return;
  if (!kProps[prop].array) {
    gScalar[prop][t] = value;
    return;
  }
  // Grows the array to reach index and fills the gap with zeros: writing index 4 of a two-element
  // array makes five elements, with 2 and 3 set to 0.
  if (gArray[prop][t].size() <= index) gArray[prop][t].resize(index + 1);
  gArray[prop][t][index] = value;
}

// Counts successful scalar and array sets made through the contract; refused sets and deletions
// are not included. lastProfile may be null when just the count is wanted.
extern "C" KY_EXPORT std::uint32_t cbmod_set_calls(GUID* lastProfile) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (lastProfile) *lastProfile = gLastSetProfile;
  return gSetCalls;
}

// The module's own use of the hook entries.
extern "C" KY_EXPORT std::int32_t cbmod_hooks(std::uint32_t add) {
  if (!gTable) return -1;
  // The results are joined with |, which does not short-circuit, so the second hook is added or
  // removed whatever the first call returned.
  if (add)
    return gTable->EngineAddPostSetHook(onPostSet, &gSeen, 1) | gTable->EngineAddPreSetHook(onPreSet, &gSeen, 1);
  return gTable->EngineRemovePostSetHook(onPostSet, &gSeen) | gTable->EngineRemovePreSetHook(onPreSet, &gSeen);
}

// ---- The module contract ----

KY_EXPORT _KYStatus KYMInitializeContainer(const KYEngineCallbacks* callbacks) {
  // Comes before subscribing, since a notice delivered during the calls below would otherwise be
  // wiped from gSeen. It also runs when callbacks is null, so even a failed start leaves default
  // values.
  resetLive();
  gTable = callbacks;
  if (!callbacks) return STATUS_FAILED;
  // Subscriptions as a module makes them while it is initialised; the
  // source is listed twice and must still be told once per change.
  const GUID settings[] = {cbmod::kSettingSource, cbmod::kSettingPercent, cbmod::kSettingSource};
  // gMutex is not held here or in the next two table calls. onPowerSetting locks it, and a handler
  // called from inside the subscription would deadlock on it.
  const _KYStatus power = callbacks->EngineSubscribePowerSettings(settings, 3, onPowerSetting, &gSeen);
  const _KYStatus session = callbacks->EngineSubscribeSessionEvents(onSession, &gSeen);
  std::uint32_t a = 0, b = 0;
  const _KYStatus pair = callbacks->EngineGetConstantPair(&a, &b);
  std::lock_guard<std::mutex> lock(gMutex);
  // The three results are recorded and not acted on: initialisation succeeds even if a
  // subscription was refused, and a test reads the statuses through cbmod_seen.
  gSeen.subscribePowerStatus = power;
  gSeen.subscribeSessionStatus = session;
  gSeen.constantPairStatus = pair;
  gSeen.constantFirst = a;
  gSeen.constantSecond = b;
  return STATUS_OK;
}

// Drops just the table. Live values and gSeen stay readable until the next initialisation resets
// them.
KY_EXPORT _KYStatus KYMUninitializeContainer() {
  gTable = nullptr;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetContainerInfo(_KYContainerInfo* info) {
  info->words[0] = 0;
  info->words[1] = 0;
  info->words[2] = 1;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetModuleCount(std::uint32_t* count) {
  *count = 1;
  return STATUS_OK;
}

static void fillModule(_KYMModuleInfo* info) {
  // Clears the structure first, so the fields not set below read as zero and not as whatever the
  // caller's memory held.
  std::memset(info, 0, sizeof *info);
  copyText(info->info.moduleName, KY_NAME_CHARS, kAllProfiles ? u"Callback module" : u"Callback active module");
  copyText(info->info.moduleDescription, KY_DESCRIPTION_CHARS, u"Drives the engine through its table");
  info->info.moduleId = kModule;
  info->info.versionMajor = 1;
  info->allProfilesAware = kAllProfiles;
  info->engineKeepsValues = 1;
  info->applyAfterResume = 1;
}

// The single module has index 0, in line with the count of 1 reported by KYMGetModuleCount.
KY_EXPORT _KYStatus KYMGetModuleInfoByIndex(std::uint32_t index, _KYMModuleInfo* info) {
  if (index != 0) return STATUS_INVALID_ARG;
  fillModule(info);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetModuleInfo(const GUID* module, _KYMModuleInfo* info) {
  if (!module || *module != kModule) return STATUS_INVALID_MODULE_ID;
  fillModule(info);
  return STATUS_OK;
}

// Accepts any id without comparing it, unlike the calls below that read or write data; there is no
// per-module state to set up or release.
KY_EXPORT _KYStatus KYMInitializeModule(const GUID*) { return STATUS_OK; }
KY_EXPORT _KYStatus KYMUninitializeModule(const GUID*) { return STATUS_OK; }

KY_EXPORT _KYStatus KYMGetModuleConfiguration(const GUID* module, std::uint32_t itemId, void* buffer,
                                              std::uint32_t size) {
  if (!module || *module != kModule) return STATUS_INVALID_MODULE_ID;
  // A larger buffer is accepted, but just its first four bytes are written.
  if (itemId != cbmod::kConfigItem || size < 4 || !buffer) return STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(gMutex);
  std::memcpy(buffer, &gConfig, 4);
  return STATUS_OK;
}

// Mirrors the getter: one uint32 item, of which the first four bytes are taken. The value lasts
// until resetLive sets it back to 0.
KY_EXPORT _KYStatus KYMSetModuleConfiguration(const GUID* module, std::uint32_t itemId, const void* buffer,
                                              std::uint32_t size) {
  if (!module || *module != kModule) return STATUS_INVALID_MODULE_ID;
  if (itemId != cbmod::kConfigItem || size < 4 || !buffer) return STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(gMutex);
  std::memcpy(&gConfig, buffer, 4);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetGroupCount(const GUID* module, std::uint32_t* count) {
  if (!module || *module != kModule) return STATUS_INVALID_MODULE_ID;
  *count = 1;
  return STATUS_OK;
}

static void fillGroup(_KYMGroupInfo* info) {
  std::memset(info, 0, sizeof *info);
  copyText(info->info.groupName, KY_NAME_CHARS, u"Callback group");
  info->info.groupId = cbmod::kGroup;
  info->applyValues = 1;
}

KY_EXPORT _KYStatus KYMGetGroupInfoByIndex(const GUID* module, std::uint32_t index, _KYMGroupInfo* info) {
  if (!module || *module != kModule) return STATUS_INVALID_MODULE_ID;
  // The module is checked before the index, so a foreign id with a bad index reports the id.
  if (index != 0) return STATUS_INVALID_ARG;
  fillGroup(info);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetGroupInfo(const GUID* module, const GUID* group, _KYMGroupInfo* info) {
  if (!module || *module != kModule) return STATUS_INVALID_MODULE_ID;
  if (!group || *group != cbmod::kGroup) return STATUS_INVALID_GROUP_ID;
  fillGroup(info);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertiesCount(const GUID* module, const GUID* group, std::uint32_t* count) {
  if (!module || *module != kModule) return STATUS_INVALID_MODULE_ID;
  if (!group || *group != cbmod::kGroup) return STATUS_INVALID_GROUP_ID;
  *count = cbmod::kPropCount;
  return STATUS_OK;
}

// p is used as an index without a check, so callers must have validated it, either against
// kPropCount or through propIndex.
static void fillProperty(std::uint32_t p, _KYMPropertyInfo* info) {
  std::memset(info, 0, sizeof *info);
  copyText(info->info.propertyName, KY_NAME_CHARS, kProps[p].name);
  info->info.propertyId = kProps[p].id;
  info->info.propertyType = KY_UINT32;
  info->info.arrayProperty = kProps[p].array;
  info->info.isReadOnly = kProps[p].readOnly;
  info->info.isVolatile = kProps[p].isVolatile;
  // Just the property at index 0 offers a list, and the 2 must match the bound in
  // KYMGetPropertyPossibleValue.
  info->info.possibleValuesCount = p == 0 ? 2 : 0;
  info->info.minValue = makeUInt32Value(0);
  // The range 0 to 1000 and the flags are only reported here; the setters in this module store any
  // uint32 value.
  info->info.maxValue = makeUInt32Value(1000);
  info->info.stepValue = makeUInt32Value(1);
  info->applyValues = 1;
}

KY_EXPORT _KYStatus KYMGetPropertyInfoByIndex(const GUID* module, const GUID* group, std::uint32_t index,
                                              _KYMPropertyInfo* info) {
  if (!module || *module != kModule) return STATUS_INVALID_MODULE_ID;
  if (!group || *group != cbmod::kGroup) return STATUS_INVALID_GROUP_ID;
  if (index >= cbmod::kPropCount) return STATUS_INVALID_ARG;
  fillProperty(index, info);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyInfo(const GUID* module, const GUID* group, const GUID* property,
                                       _KYMPropertyInfo* info) {
  // Goes through propIndex, so a wrong module or group is reported as an invalid property, whereas
  // the by-index variant names the part that is wrong.
  const int p = propIndex(module, group, property);
  if (p < 0) return STATUS_INVALID_PROPERTY_ID;
  fillProperty(static_cast<std::uint32_t>(p), info);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyPossibleValue(const GUID* module, const GUID* group, const GUID* property,
                                                std::uint32_t index, _KYPossibleValue* value) {
  const int p = propIndex(module, group, property);
  // Also catches the -1 of a failed lookup, so one test covers both unknown properties and those
  // without a list.
  if (p != 0) return STATUS_INVALID_PROPERTY_ID;
  if (index >= 2) return STATUS_INDEX_OUT_OF_BOUNDS;
  std::memset(value, 0, sizeof *value);
  // Index 0 gives the value 0 named Low, index 1 gives 100 named High.
  value->value = makeUInt32Value(index * 100);
  copyText(value->friendlyName, KY_NAME_CHARS, index ? u"High" : u"Low");
  return STATUS_OK;
}

// Computed from the property index and power type and not read from the live values, so earlier
// sets do not affect it and no lock is needed. Array properties are refused; they have their own
// pair of functions.
KY_EXPORT _KYStatus KYMGetPropertyDefaultValue(const GUID*, const GUID* module, const GUID* group,
                                               const GUID* property, _KYPowerType powerType, _KYPropertyValue* value) {
  const int p = propIndex(module, group, property);
  if (p < 0 || kProps[p].array) return STATUS_INVALID_PROPERTY_ID;
  *value = makeUInt32Value(cbmod::defaultValue(static_cast<std::uint32_t>(p), powerType));
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyDefaultArraySize(const GUID*, const GUID* module, const GUID* group,
                                                   const GUID* property, _KYPowerType, std::uint32_t* size) {
  const int p = propIndex(module, group, property);
  if (p < 0 || !kProps[p].array) return STATUS_INVALID_PROPERTY_ID;
  *size = 2;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyDefaultArrayValue(const GUID*, const GUID* module, const GUID* group,
                                                    const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                                    _KYPropertyValue* value) {
  const int p = propIndex(module, group, property);
  if (p < 0 || !kProps[p].array) return STATUS_INVALID_PROPERTY_ID;
  // The same fixed size of two that KYMGetPropertyDefaultArraySize reports, whatever length the
  // live array has by now.
  if (index >= 2) return STATUS_INDEX_OUT_OF_BOUNDS;
  *value = makeUInt32Value(cbmod::defaultElement(static_cast<std::uint32_t>(p), powerType, index));
  return STATUS_OK;
}

// Internal, so that two loaded copies never call each other's exports.
static _KYStatus getValue(const GUID* module, const GUID* group, const GUID* property, _KYPowerType powerType,
                          _KYPropertyValue* value) {
  const int p = propIndex(module, group, property);
  if (p < 0 || kProps[p].array) return STATUS_INVALID_PROPERTY_ID;
  std::lock_guard<std::mutex> lock(gMutex);
  *value = makeUInt32Value(gScalar[p][typeIndex(powerType)]);
  return STATUS_OK;
}

// The profile argument is unnamed and unused: there is one live value per property and power type,
// shared by the profiles.
KY_EXPORT _KYStatus KYMGetPropertyValue(const GUID*, const GUID* module, const GUID* group, const GUID* property,
                                        _KYPowerType powerType, _KYPropertyValue* value) {
  return getValue(module, group, property, powerType, value);
}

// Gives the same result as KYMGetPropertyValue, because the module holds no separate copy of a
// value.
KY_EXPORT _KYStatus KYMGetPropertyCopyValue(const GUID*, const GUID* module, const GUID* group,
                                            const GUID* property, _KYPowerType powerType, _KYPropertyValue* value) {
  return getValue(module, group, property, powerType, value);
}

KY_EXPORT _KYStatus KYMSetPropertyValue(const GUID* profile, const GUID* module, const GUID* group,
                                        const GUID* property, _KYPowerType powerType, const _KYPropertyValue* value) {
  const int p = propIndex(module, group, property);
  if (p < 0 || kProps[p].array) return STATUS_INVALID_PROPERTY_ID;
  // Checked before the lock and the store, so a refused value changes neither the live value nor
  // gSetCalls.
  if (value->type != KY_UINT32) return STATUS_INVALID_VALUE_TYPE;
  std::lock_guard<std::mutex> lock(gMutex);
  gScalar[p][typeIndex(powerType)] = value->uint32Value;
  ++gSetCalls;
  if (profile) gLastSetProfile = *profile;
  return STATUS_OK;
}

// Reports the live length, which moves away from the default of two as elements are appended or
// deleted.
KY_EXPORT _KYStatus KYMGetPropertyArraySize(const GUID*, const GUID* module, const GUID* group, const GUID* property,
                                            _KYPowerType powerType, std::uint32_t* size) {
  const int p = propIndex(module, group, property);
  if (p < 0 || !kProps[p].array) return STATUS_INVALID_PROPERTY_ID;
  std::lock_guard<std::mutex> lock(gMutex);
  *size = static_cast<std::uint32_t>(gArray[p][typeIndex(powerType)].size());
  return STATUS_OK;
}

static _KYStatus getArrayValue(const GUID* module, const GUID* group, const GUID* property, _KYPowerType powerType,
                               std::uint32_t index, _KYPropertyValue* value) {
  const int p = propIndex(module, group, property);
  if (p < 0 || !kProps[p].array) return STATUS_INVALID_PROPERTY_ID;
  std::lock_guard<std::mutex> lock(gMutex);
  // A reference into the shared vector, valid here because the lock is held until the function
  // returns.
  const auto& a = gArray[p][typeIndex(powerType)];
  if (index >= a.size()) return STATUS_INDEX_OUT_OF_BOUNDS;
  *value = makeUInt32Value(a[index]);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyArrayValue(const GUID*, const GUID* module, const GUID* group,
                                             const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                             _KYPropertyValue* value) {
  return getArrayValue(module, group, property, powerType, index, value);
}

KY_EXPORT _KYStatus KYMGetPropertyCopyArrayValue(const GUID*, const GUID* module, const GUID* group,
                                                 const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                                 _KYPropertyValue* value) {
  return getArrayValue(module, group, property, powerType, index, value);
}

KY_EXPORT _KYStatus KYMSetPropertyArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                             const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                             const _KYPropertyValue* value) {
  const int p = propIndex(module, group, property);
  if (p < 0 || !kProps[p].array) return STATUS_INVALID_PROPERTY_ID;
  if (value->type != KY_UINT32) return STATUS_INVALID_VALUE_TYPE;
  std::lock_guard<std::mutex> lock(gMutex);
  auto& a = gArray[p][typeIndex(powerType)];
  // An index equal to the size appends and a larger one is refused, so the array never gets gaps
  // this way. With two elements, 1 overwrites, 2 appends and 3 is out of bounds.
  if (index > a.size()) return STATUS_INDEX_OUT_OF_BOUNDS;
  if (index == a.size()) a.push_back(value->uint32Value);
  else a[index] = value->uint32Value;
  ++gSetCalls;
  if (profile) gLastSetProfile = *profile;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMDeletePropertyArrayValue(const GUID*, const GUID* module, const GUID* group,
                                                const GUID* property, _KYPowerType powerType, std::uint32_t index) {
  const int p = propIndex(module, group, property);
  if (p < 0 || !kProps[p].array) return STATUS_INVALID_PROPERTY_ID;
  std::lock_guard<std::mutex> lock(gMutex);
  auto& a = gArray[p][typeIndex(powerType)];
  if (index >= a.size()) return STATUS_INDEX_OUT_OF_BOUNDS;
  // Later elements move down by one: after deleting index 0, the former element 1 is found at 0.
  // To remove several by index, go from the highest down.
  a.erase(a.begin() + index);
  return STATUS_OK;
}

// No locales are offered, which is why KYMGetLocaleInfo refuses any index and the locale getter
// and setter answer that they are unsupported.
KY_EXPORT _KYStatus KYMGetLocalesCount(const GUID*, std::uint32_t* count) {
  *count = 0;
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetLocaleInfo(const GUID*, std::uint32_t, _KYLocaleInfo*) { return STATUS_INVALID_ARG; }
KY_EXPORT _KYStatus KYMGetLocale(const GUID*, _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMSetLocale(const GUID*, const _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMAllClientsInactive(std::uint32_t) { return STATUS_OK; }
