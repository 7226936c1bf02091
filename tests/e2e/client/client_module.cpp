// A module library for the client's end-to-end tests: plain unsigned
// properties whose values the engine keeps; the module only holds the
// values applied to the machine.
#include <cstring>
#include <mutex>

#include "ky_module.h"
#include "tests/e2e/client/client_module.h"

namespace {

using namespace client_e2e;

// The position in this array is the module index used throughout: 0 for A and 1 for B. kGroups
// runs parallel to it, so entry i there is the single group of module i, and the two must be kept
// in the same order.
const GUID kModules[2] = {kModuleA, kModuleB};
const GUID kGroups[2] = {kGroupA, kGroupB};

std::mutex liveLock;  // guards live
// Indexed by module, property and power slot. There is no profile dimension, so the values belong
// to the machine as a whole. They start at zero, not at the properties' defaults.
std::uint32_t live[2][kPropertiesPerModule][2] = {};

// Copies a string into a fixed field, cutting it when it is too long and always ending it with a
// zero. For example, "Middle" put into four characters becomes "Mid" and the terminator.
template <std::size_t N>
void put(char16_t (&dst)[N], const char16_t* src) {
  std::size_t n = 0;
  while (src[n] != 0 && n + 1 < N) {
    dst[n] = src[n];
    ++n;
  }
  dst[n] = 0;
}

// Gives the module's position in kModules, or -1 for a null or unknown id. The exported functions
// rely on this to answer STATUS_INVALID_MODULE_ID without checking for null themselves.
int moduleIndex(const GUID* m) {
  if (m == nullptr) return -1;
  for (int i = 0; i < 2; ++i)
    if (*m == kModules[i]) return i;
  return -1;
}

// Returns the module's index, which is also its group's index, when the group belongs to that
// module. Module A with group B gives -1, and so does an unknown module, so callers ask
// moduleIndex as well to choose the right error.
int groupOf(const GUID* m, const GUID* g) {
  const int i = moduleIndex(m);
  return (i >= 0 && g != nullptr && *g == kGroups[i]) ? i : -1;
}

// Compares the id with each generated id of the module. A negative module is accepted and yields
// -1, so a failed groupOf result can be passed straight in.
int propertyIndex(int module, const GUID* p) {
  if (module < 0 || p == nullptr) return -1;
  for (unsigned i = 0; i < kPropertiesPerModule; ++i)
    if (*p == propertyOf(kModules[module], i)) return static_cast<int>(i);
  return -1;
}

// Property 0 of module B is the only one with a list of values. The count, the range, the units,
// the default and the possible values all depend on this one test.
bool hasList(int module, unsigned index) { return module == 1 && index == 0; }

// Expects an index already checked by the caller. The structure is zeroed first, so fields that
// are not set here read as zero.
void fillModule(int i, _KYMModuleInfo* info) {
  std::memset(info, 0, sizeof *info);
  put(info->info.moduleName, i == 0 ? u"Client test module A" : u"Client test module B");
  put(info->info.moduleDescription, u"Properties for the client's end-to-end tests.");
  info->info.moduleId = kModules[i];
  info->info.versionMajor = 1;
  info->engineKeepsValues = 1;
  info->applyAfterResume = 1;
}

void fillProperty(int module, unsigned index, _KYMPropertyInfo* info) {
  std::memset(info, 0, sizeof *info);
  // The fixed part is nine characters long, so the letter goes to position 9 and the digits to 10
  // and 11; the rest of the array is zero and ends the string. Module 1 with index 12 gives
  // "Property B12". Two digits cover indexes 0 to 99.
  char16_t name[32] = u"Property ";
  name[9] = static_cast<char16_t>(u'A' + module);
  name[10] = static_cast<char16_t>(u'0' + index / 10);
  name[11] = static_cast<char16_t>(u'0' + index % 10);
  put(info->info.propertyName, name);
  put(info->info.propertyDescription, u"A plain unsigned value.");
  info->info.propertyId = propertyOf(kModules[module], index);
  info->info.propertyType = KY_UINT32;
  // A listed property has three entries with the values 0 to 2, so its maximum below is 2. If the
  // list grows, the maximum, the names and the index check in KYMGetPropertyPossibleValue must
  // grow with it.
  info->info.possibleValuesCount = hasList(module, index) ? 3 : 0;
  info->info.minValue = makeUInt32Value(0);
  info->info.maxValue = makeUInt32Value(hasList(module, index) ? 2 : 1000);
  info->info.stepValue = makeUInt32Value(1);
  put(info->info.unitsString, hasList(module, index) ? u"" : u"units");
  info->applyValues = 1;
}

// Maps the power type to the last dimension of live: KY_DC is 1, and any other value shares slot 0
// with KY_AC.
int slot(_KYPowerType p) { return p == KY_DC ? 1 : 0; }

}  // namespace

KY_EXPORT _KYStatus KYMInitializeContainer(const KYEngineCallbacks*) { return STATUS_OK; }
KY_EXPORT _KYStatus KYMUninitializeContainer() { return STATUS_OK; }
KY_EXPORT _KYStatus KYMGetContainerInfo(_KYContainerInfo* info) {
  if (info == nullptr) return STATUS_INVALID_ARG;
  info->words[0] = 0;
  info->words[1] = 0;
  info->words[2] = 1;
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetModuleCount(std::uint32_t* count) {
  if (count == nullptr) return STATUS_INVALID_ARG;
  *count = 2;
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetModuleInfoByIndex(std::uint32_t index, _KYMModuleInfo* info) {
  if (info == nullptr) return STATUS_INVALID_ARG;
  // Must come before fillModule, which uses the index on kModules unchecked.
  if (index >= 2) return STATUS_INDEX_OUT_OF_BOUNDS;
  fillModule(static_cast<int>(index), info);
  return STATUS_OK;
}
// A null info is reported before an unknown module, so a call with both gets STATUS_INVALID_ARG.
KY_EXPORT _KYStatus KYMGetModuleInfo(const GUID* module, _KYMModuleInfo* info) {
  const int i = moduleIndex(module);
  if (info == nullptr) return STATUS_INVALID_ARG;
  if (i < 0) return STATUS_INVALID_MODULE_ID;
  fillModule(i, info);
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMInitializeModule(const GUID* module) {
  return moduleIndex(module) < 0 ? STATUS_INVALID_MODULE_ID : STATUS_OK;
}
KY_EXPORT _KYStatus KYMUninitializeModule(const GUID*) { return STATUS_OK; }
// Ignores which configuration is asked for and fills all size bytes with 0x5A, a pattern the
// client test looks for at the end of its buffer. A null buffer is accepted and left alone.
KY_EXPORT _KYStatus KYMGetModuleConfiguration(const GUID* module, std::uint32_t, void* buffer, std::uint32_t size) {
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  if (buffer != nullptr) std::memset(buffer, 0x5A, size);
  return STATUS_OK;
}
// Accepts the data for a known module and drops it, so a later read still returns the fixed
// pattern.
KY_EXPORT _KYStatus KYMSetModuleConfiguration(const GUID* module, std::uint32_t, const void*, std::uint32_t) {
  return moduleIndex(module) < 0 ? STATUS_INVALID_MODULE_ID : STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetGroupCount(const GUID* module, std::uint32_t* count) {
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  if (count == nullptr) return STATUS_INVALID_ARG;
  *count = 1;
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetGroupInfoByIndex(const GUID* module, std::uint32_t index, _KYMGroupInfo* info) {
  const int i = moduleIndex(module);
  if (i < 0) return STATUS_INVALID_MODULE_ID;
  if (info == nullptr) return STATUS_INVALID_ARG;
  if (index != 0) return STATUS_INDEX_OUT_OF_BOUNDS;
  std::memset(info, 0, sizeof *info);
  put(info->info.groupName, i == 0 ? u"Group A" : u"Group B");
  put(info->info.groupDescription, u"The module's one group.");
  info->info.groupId = kGroups[i];
  info->applyValues = 1;
  return STATUS_OK;
}
// Once the group is known to belong to the module, it can only be the one at index 0, so the work
// and the null check of info are left to the lookup by index.
KY_EXPORT _KYStatus KYMGetGroupInfo(const GUID* module, const GUID* group, _KYMGroupInfo* info) {
  const int i = moduleIndex(module);
  if (i < 0) return STATUS_INVALID_MODULE_ID;
  if (groupOf(module, group) < 0) return STATUS_INVALID_GROUP_ID;
  return KYMGetGroupInfoByIndex(module, 0, info);
}
KY_EXPORT _KYStatus KYMGetPropertiesCount(const GUID* module, const GUID* group, std::uint32_t* count) {
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  if (groupOf(module, group) < 0) return STATUS_INVALID_GROUP_ID;
  if (count == nullptr) return STATUS_INVALID_ARG;
  *count = kPropertiesPerModule;
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetPropertyInfoByIndex(const GUID* module, const GUID* group, std::uint32_t index,
                                              _KYMPropertyInfo* info) {
  const int g = groupOf(module, group);
  // A failed groupOf does not tell which id was wrong. Testing the module first keeps an unknown
  // module from being reported as a bad group.
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  if (g < 0) return STATUS_INVALID_GROUP_ID;
  if (info == nullptr) return STATUS_INVALID_ARG;
  if (index >= kPropertiesPerModule) return STATUS_INDEX_OUT_OF_BOUNDS;
  // The group's index serves as the module index here, which holds because each module has one
  // group at the same position.
  fillProperty(g, index, info);
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetPropertyInfo(const GUID* module, const GUID* group, const GUID* property,
                                       _KYMPropertyInfo* info) {
  const int g = groupOf(module, group);
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  if (g < 0) return STATUS_INVALID_GROUP_ID;
  // The search runs only after the group has passed, so an unknown property is always reported
  // against a valid module and group.
  const int p = propertyIndex(g, property);
  if (p < 0) return STATUS_INVALID_PROPERTY_ID;
  if (info == nullptr) return STATUS_INVALID_ARG;
  fillProperty(g, static_cast<unsigned>(p), info);
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetPropertyPossibleValue(const GUID* module, const GUID* group, const GUID* property,
                                                std::uint32_t index, _KYPossibleValue* value) {
  const int g = groupOf(module, group);
  if (g < 0) return moduleIndex(module) < 0 ? STATUS_INVALID_MODULE_ID : STATUS_INVALID_GROUP_ID;
  const int p = propertyIndex(g, property);
  if (p < 0) return STATUS_INVALID_PROPERTY_ID;
  if (value == nullptr) return STATUS_INVALID_ARG;
  // A property without a list answers every index as out of bounds, in line with its
  // possibleValuesCount of 0.
  if (!hasList(g, static_cast<unsigned>(p)) || index >= 3) return STATUS_INDEX_OUT_OF_BOUNDS;
  std::memset(value, 0, sizeof *value);
  value->value = makeUInt32Value(index);
  // The order matters: the index is both the stored value and the position of the name, so 0 is
  // "Low", 1 is "Middle" and 2 is "High".
  const char16_t* names[3] = {u"Low", u"Middle", u"High"};
  put(value->friendlyName, names[index]);
  put(value->friendlyDescription, u"One of three listed values.");
  return STATUS_OK;
}

namespace {
// Shared id check for the value functions, reporting the outermost wrong id: module, then group,
// then property. The caller may use g and p as indexes into live only when STATUS_OK comes back.
_KYStatus check(const GUID* module, const GUID* group, const GUID* property, int* g, int* p) {
  *g = groupOf(module, group);
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  if (*g < 0) return STATUS_INVALID_GROUP_ID;
  *p = propertyIndex(*g, property);
  if (*p < 0) return STATUS_INVALID_PROPERTY_ID;
  return STATUS_OK;
}
}  // namespace

// The default is the property's own index, so property 7 gives 7; the listed property gives 1, its
// "Middle" entry. The profile and power type are ignored, so every profile gets the same defaults.
KY_EXPORT _KYStatus KYMGetPropertyDefaultValue(const GUID*, const GUID* module, const GUID* group,
                                               const GUID* property, _KYPowerType, _KYPropertyValue* value) {
  int g = 0, p = 0;
  if (_KYStatus s = check(module, group, property, &g, &p); s != STATUS_OK) return s;
  if (value == nullptr) return STATUS_INVALID_ARG;
  *value = makeUInt32Value(hasList(g, static_cast<unsigned>(p)) ? 1 : static_cast<std::uint32_t>(p));
  return STATUS_OK;
}
// Every property here holds a single value, so this and the other array functions refuse at once,
// without looking at the ids or touching the output.
KY_EXPORT _KYStatus KYMGetPropertyDefaultArraySize(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                                   std::uint32_t*) {
  return STATUS_ARRAY_VALUE_MISMATCH;
}
KY_EXPORT _KYStatus KYMGetPropertyDefaultArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                                    std::uint32_t, _KYPropertyValue*) {
  return STATUS_ARRAY_VALUE_MISMATCH;
}
// Returns what was last applied for this power type, whichever profile is named. Before the first
// write that is 0, even for a property whose default is something else.
KY_EXPORT _KYStatus KYMGetPropertyValue(const GUID*, const GUID* module, const GUID* group, const GUID* property,
                                        _KYPowerType powerType, _KYPropertyValue* value) {
  int g = 0, p = 0;
  if (_KYStatus s = check(module, group, property, &g, &p); s != STATUS_OK) return s;
  if (value == nullptr) return STATUS_INVALID_ARG;
  // Taken after the checks because they read only constants and the arguments; live is the only
  // state that needs the lock.
  std::lock_guard guard(liveLock);
  *value = makeUInt32Value(live[g][p][slot(powerType)]);
  return STATUS_OK;
}
// With one live value for all profiles, the copy value is the same as the current one.
KY_EXPORT _KYStatus KYMGetPropertyCopyValue(const GUID* profile, const GUID* module, const GUID* group,
                                            const GUID* property, _KYPowerType powerType, _KYPropertyValue* value) {
  return KYMGetPropertyValue(profile, module, group, property, powerType, value);
}
// Overwrites the live value of one property and power slot; the profile is ignored, so the last
// write wins across profiles. Writing 11 for KY_DC leaves the KY_AC value as it was.
KY_EXPORT _KYStatus KYMSetPropertyValue(const GUID*, const GUID* module, const GUID* group, const GUID* property,
                                        _KYPowerType powerType, const _KYPropertyValue* value) {
  int g = 0, p = 0;
  if (_KYStatus s = check(module, group, property, &g, &p); s != STATUS_OK) return s;
  if (value == nullptr) return STATUS_INVALID_ARG;
  // The type is confirmed before uint32Value is read, and a value of another type leaves live
  // unchanged.
  if (value->type != KY_UINT32) return STATUS_INVALID_VALUE_TYPE;
  std::lock_guard guard(liveLock);
  live[g][p][slot(powerType)] = value->uint32Value;
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetPropertyArraySize(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                            std::uint32_t*) {
  return STATUS_ARRAY_VALUE_MISMATCH;
}
KY_EXPORT _KYStatus KYMGetPropertyArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                             std::uint32_t, _KYPropertyValue*) {
  return STATUS_ARRAY_VALUE_MISMATCH;
}
KY_EXPORT _KYStatus KYMGetPropertyCopyArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                                 std::uint32_t, _KYPropertyValue*) {
  return STATUS_ARRAY_VALUE_MISMATCH;
}
KY_EXPORT _KYStatus KYMSetPropertyArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                             std::uint32_t, const _KYPropertyValue*) {
  return STATUS_ARRAY_VALUE_MISMATCH;
}
KY_EXPORT _KYStatus KYMDeletePropertyArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                                std::uint32_t) {
  return STATUS_ARRAY_VALUE_MISMATCH;
}
KY_EXPORT _KYStatus KYMGetLocalesCount(const GUID* module, std::uint32_t* count) {
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  if (count == nullptr) return STATUS_INVALID_ARG;
  *count = 1;
  return STATUS_OK;
}
// Index 0 is the only locale, matching the count of 1 from KYMGetLocalesCount.
KY_EXPORT _KYStatus KYMGetLocaleInfo(const GUID* module, std::uint32_t index, _KYLocaleInfo* locale) {
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  if (locale == nullptr) return STATUS_INVALID_ARG;
  if (index != 0) return STATUS_INDEX_OUT_OF_BOUNDS;
  std::memset(locale, 0, sizeof *locale);
  put(locale->localeName, u"en-US");
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetLocale(const GUID* module, _KYLocaleInfo* locale) { return KYMGetLocaleInfo(module, 0, locale); }
// Checks its arguments but stores nothing, so KYMGetLocale goes on answering "en-US" whatever was
// set.
KY_EXPORT _KYStatus KYMSetLocale(const GUID* module, const _KYLocaleInfo* locale) {
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  return locale == nullptr ? STATUS_INVALID_ARG : STATUS_OK;
}
KY_EXPORT _KYStatus KYMAllClientsInactive(std::uint32_t) { return STATUS_OK; }
