// The module library of the GUI core's engine tests. The engine keeps the
// values; the module answers the descriptors and the defaults.
#include <cstring>

#include "ky_module.h"
#include "ui/core/tests/gui_test_module.h"

namespace {

using namespace gui_test;

// The position in kProperties is the key the rest of the module works with: propertyIndex returns
// it, and fillProperty, the possible values and the defaults compare it with literals. 0 is
// seconds, 1 the listed value, 2 the array and 3 the text, so reordering this table means changing
// those literals and the names in fillProperty as well.
constexpr unsigned kCount = 4;
const GUID kProperties[kCount] = {kSeconds, kListed, kArray, kText};
// The length 3 is repeated as a literal in KYMGetPropertyDefaultArraySize and in the bound of
// KYMGetPropertyDefaultArrayValue; the three have to change together.
const std::uint32_t kArrayDefaults[3] = {10, 20, 30};

// Copies at most N - 1 units and always terminates, so a longer text is cut: with N = 4, "hello"
// becomes "hel". Units after the terminator are not touched, which is why the callers zero the
// whole structure first. src must not be null.
template <std::size_t N>
void put(char16_t (&dst)[N], const char16_t* src) {
  std::size_t n = 0;
  for (; src[n] != 0 && n + 1 < N; ++n) dst[n] = src[n];
  dst[n] = 0;
}

// A null id counts as a mismatch, so the exported functions answer it with an invalid-id status
// instead of dereferencing it.
bool isModule(const GUID* m) { return m != nullptr && *m == kModule; }
// False for a wrong module as well as for a wrong group. Callers that report the two differently
// must test isModule first.
bool isGroup(const GUID* m, const GUID* g) { return isModule(m) && g != nullptr && *g == kGroup; }

int propertyIndex(const GUID* p) {
  if (p == nullptr) return -1;
  for (unsigned i = 0; i < kCount; ++i)
    if (*p == kProperties[i]) return static_cast<int>(i);
  return -1;
}

// Tests from the outside in, so the first wrong id decides the status. *p is written only once
// module and group match, and it is -1 when the property is null or unknown; callers use it only
// after STATUS_OK, when it lies in 0..3.
_KYStatus check(const GUID* module, const GUID* group, const GUID* property, int* p) {
  if (!isModule(module)) return STATUS_INVALID_MODULE_ID;
  if (!isGroup(module, group)) return STATUS_INVALID_GROUP_ID;
  *p = propertyIndex(property);
  return *p < 0 ? STATUS_INVALID_PROPERTY_ID : STATUS_OK;
}

void fillModule(_KYMModuleInfo* info) {
  // Fields not assigned below are reported as zero, and the text buffers have no leftovers after
  // their terminators.
  std::memset(info, 0, sizeof *info);
  put(info->info.moduleName, u"GUI test module");
  put(info->info.moduleDescription, u"Properties for the GUI core's tests.");
  info->info.moduleId = kModule;
  info->info.moduleClass = kModuleClass;
  info->info.versionMajor = 1;
  // Goes with the setters further down, which check their arguments and store nothing: the values
  // set by a client have to be kept on the engine's side.
  info->engineKeepsValues = 1;
  info->applyAfterResume = 1;
}

// index is not checked here and must be below kCount. KYMGetPropertyInfoByIndex tests it, and
// KYMGetPropertyInfo passes what check found.
void fillProperty(unsigned index, _KYMPropertyInfo* info) {
  std::memset(info, 0, sizeof *info);
  const char16_t* names[kCount] = {u"Seconds", u"Listed", u"Numbers", u"Text"};
  put(info->info.propertyName, names[index]);
  put(info->info.propertyDescription, u"A property of the GUI test module.");
  info->info.propertyId = kProperties[index];
  // The array property reports the type of its elements, KY_UINT32; arrayProperty on the next line
  // is what marks it as an array.
  info->info.propertyType = index == 3 ? KY_STRING : KY_UINT32;
  info->info.arrayProperty = index == 2 ? 1 : 0;
  // This count must agree with the index bound and the names in KYMGetPropertyPossibleValue.
  info->info.possibleValuesCount = index == 1 ? 3 : 0;
  info->info.minValue = makeUInt32Value(0);
  // For the listed property the range 0..2 covers exactly the values of its three entries, since
  // each entry's value is its index.
  info->info.maxValue = makeUInt32Value(index == 1 ? 2 : 100000);
  info->info.stepValue = makeUInt32Value(1);
  put(info->info.unitsString, index == 0 ? u"seconds" : u"");
  info->applyValues = 1;
}

}  // namespace

// The module has no mutable state, so there is nothing to set up or tear down, and the engine's
// callbacks are not kept.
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
  *count = 1;
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetModuleInfoByIndex(std::uint32_t index, _KYMModuleInfo* info) {
  if (info == nullptr) return STATUS_INVALID_ARG;
  // KYMGetModuleCount reports one module, so 0 is the only index there is. On this and the other
  // early returns info is left as the caller passed it.
  if (index != 0) return STATUS_INDEX_OUT_OF_BOUNDS;
  fillModule(info);
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetModuleInfo(const GUID* module, _KYMModuleInfo* info) {
  if (info == nullptr) return STATUS_INVALID_ARG;
  if (!isModule(module)) return STATUS_INVALID_MODULE_ID;
  fillModule(info);
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMInitializeModule(const GUID* module) {
  return isModule(module) ? STATUS_OK : STATUS_INVALID_MODULE_ID;
}
KY_EXPORT _KYStatus KYMUninitializeModule(const GUID*) { return STATUS_OK; }
// There is no configuration to hand out: only the module id is tested, and the buffer and the
// sizes are neither read nor written.
KY_EXPORT _KYStatus KYMGetModuleConfiguration(const GUID* module, std::uint32_t, void*, std::uint32_t) {
  return isModule(module) ? STATUS_OK : STATUS_INVALID_MODULE_ID;
}
KY_EXPORT _KYStatus KYMSetModuleConfiguration(const GUID* module, std::uint32_t, const void*, std::uint32_t) {
  return isModule(module) ? STATUS_OK : STATUS_INVALID_MODULE_ID;
}
KY_EXPORT _KYStatus KYMGetGroupCount(const GUID* module, std::uint32_t* count) {
  if (!isModule(module)) return STATUS_INVALID_MODULE_ID;
  if (count == nullptr) return STATUS_INVALID_ARG;
  *count = 1;
  return STATUS_OK;
}
// Index 0 is the one group. KYMGetGroupInfo ends here too, so both ways of asking give the same
// descriptor.
KY_EXPORT _KYStatus KYMGetGroupInfoByIndex(const GUID* module, std::uint32_t index, _KYMGroupInfo* info) {
  if (!isModule(module)) return STATUS_INVALID_MODULE_ID;
  if (info == nullptr) return STATUS_INVALID_ARG;
  if (index != 0) return STATUS_INDEX_OUT_OF_BOUNDS;
  std::memset(info, 0, sizeof *info);
  put(info->info.groupName, u"GUI test group");
  put(info->info.groupDescription, u"The module's one group.");
  info->info.groupId = kGroup;
  info->applyValues = 1;
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetGroupInfo(const GUID* module, const GUID* group, _KYMGroupInfo* info) {
  if (!isModule(module)) return STATUS_INVALID_MODULE_ID;
  if (!isGroup(module, group)) return STATUS_INVALID_GROUP_ID;
  // The ids are already known to match, so the group can only be the one at index 0. The null test
  // for info is left to the called function.
  return KYMGetGroupInfoByIndex(module, 0, info);
}
KY_EXPORT _KYStatus KYMGetPropertiesCount(const GUID* module, const GUID* group, std::uint32_t* count) {
  if (!isModule(module)) return STATUS_INVALID_MODULE_ID;
  if (!isGroup(module, group)) return STATUS_INVALID_GROUP_ID;
  if (count == nullptr) return STATUS_INVALID_ARG;
  *count = kCount;
  return STATUS_OK;
}
// Indices follow the order of kProperties, so a client counting from 0 up to KYMGetPropertiesCount
// sees seconds, listed, array and text.
KY_EXPORT _KYStatus KYMGetPropertyInfoByIndex(const GUID* module, const GUID* group, std::uint32_t index,
                                              _KYMPropertyInfo* info) {
  if (!isModule(module)) return STATUS_INVALID_MODULE_ID;
  if (!isGroup(module, group)) return STATUS_INVALID_GROUP_ID;
  if (info == nullptr) return STATUS_INVALID_ARG;
  if (index >= kCount) return STATUS_INDEX_OUT_OF_BOUNDS;
  fillProperty(index, info);
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetPropertyInfo(const GUID* module, const GUID* group, const GUID* property,
                                       _KYMPropertyInfo* info) {
  int p = 0;
  if (_KYStatus s = check(module, group, property, &p); s != STATUS_OK) return s;
  if (info == nullptr) return STATUS_INVALID_ARG;
  fillProperty(static_cast<unsigned>(p), info);
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetPropertyPossibleValue(const GUID* module, const GUID* group, const GUID* property,
                                                std::uint32_t index, _KYPossibleValue* value) {
  int p = 0;
  if (_KYStatus s = check(module, group, property, &p); s != STATUS_OK) return s;
  if (value == nullptr) return STATUS_INVALID_ARG;
  // Just the listed property has possible values. For the other three even index 0 is out of
  // bounds, which matches their possibleValuesCount of 0.
  if (p != 1 || index >= 3) return STATUS_INDEX_OUT_OF_BOUNDS;
  std::memset(value, 0, sizeof *value);
  // The value of an entry is its index: 0 is Low, 1 is Middle and 2 is High. The default of 1 is
  // therefore Middle.
  value->value = makeUInt32Value(index);
  const char16_t* names[3] = {u"Low", u"Middle", u"High"};
  put(value->friendlyName, names[index]);
  put(value->friendlyDescription, u"One of three listed values.");
  return STATUS_OK;
}
// The first GUID and the power type are ignored, so the same default is given for every profile
// and on both AC and DC.
KY_EXPORT _KYStatus KYMGetPropertyDefaultValue(const GUID*, const GUID* module, const GUID* group,
                                               const GUID* property, _KYPowerType, _KYPropertyValue* value) {
  int p = 0;
  if (_KYStatus s = check(module, group, property, &p); s != STATUS_OK) return s;
  if (value == nullptr) return STATUS_INVALID_ARG;
  // An array has no single default; its elements come from KYMGetPropertyDefaultArrayValue. Past
  // this line p is 0, 1 or 3, so the last branch below is the text property.
  if (p == 2) return STATUS_ARRAY_VALUE_MISMATCH;
  *value = p == 0 ? makeUInt32Value(90) : p == 1 ? makeUInt32Value(1) : makeStringValue(u"hello");
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetPropertyDefaultArraySize(const GUID*, const GUID* module, const GUID* group,
                                                   const GUID* property, _KYPowerType, std::uint32_t* size) {
  int p = 0;
  if (_KYStatus s = check(module, group, property, &p); s != STATUS_OK) return s;
  // The kind of property is tested before the pointer, so a single-valued property gives the
  // mismatch status even when size is null.
  if (p != 2) return STATUS_ARRAY_VALUE_MISMATCH;
  if (size == nullptr) return STATUS_INVALID_ARG;
  *size = 3;
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetPropertyDefaultArrayValue(const GUID*, const GUID* module, const GUID* group,
                                                    const GUID* property, _KYPowerType, std::uint32_t index,
                                                    _KYPropertyValue* value) {
  int p = 0;
  if (_KYStatus s = check(module, group, property, &p); s != STATUS_OK) return s;
  if (p != 2) return STATUS_ARRAY_VALUE_MISMATCH;
  if (value == nullptr) return STATUS_INVALID_ARG;
  // Index 1 answers 20 and index 2 answers 30; index 3 is refused before kArrayDefaults is read.
  if (index >= 3) return STATUS_INDEX_OUT_OF_BOUNDS;
  *value = makeUInt32Value(kArrayDefaults[index]);
  return STATUS_OK;
}
// The engine keeps the values; what the machine holds is not modelled.
KY_EXPORT _KYStatus KYMGetPropertyValue(const GUID* profile, const GUID* module, const GUID* group,
                                        const GUID* property, _KYPowerType powerType, _KYPropertyValue* value) {
  // The current value is the default at any time, whatever was set before. The array property gets
  // STATUS_ARRAY_VALUE_MISMATCH through the same path.
  return KYMGetPropertyDefaultValue(profile, module, group, property, powerType, value);
}
KY_EXPORT _KYStatus KYMGetPropertyCopyValue(const GUID* profile, const GUID* module, const GUID* group,
                                            const GUID* property, _KYPowerType powerType, _KYPropertyValue* value) {
  return KYMGetPropertyDefaultValue(profile, module, group, property, powerType, value);
}
// Accepts and drops the value: its type and range are not looked at. After setting seconds to 120,
// KYMGetPropertyValue still answers 90.
KY_EXPORT _KYStatus KYMSetPropertyValue(const GUID*, const GUID* module, const GUID* group, const GUID* property,
                                        _KYPowerType, const _KYPropertyValue* value) {
  int p = 0;
  if (_KYStatus s = check(module, group, property, &p); s != STATUS_OK) return s;
  if (value == nullptr) return STATUS_INVALID_ARG;
  return p == 2 ? STATUS_ARRAY_VALUE_MISMATCH : STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetPropertyArraySize(const GUID* profile, const GUID* module, const GUID* group,
                                            const GUID* property, _KYPowerType powerType, std::uint32_t* size) {
  // The size comes from the defaults and stays 3 after elements are set or deleted.
  return KYMGetPropertyDefaultArraySize(profile, module, group, property, powerType, size);
}
KY_EXPORT _KYStatus KYMGetPropertyArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                             const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                             _KYPropertyValue* value) {
  return KYMGetPropertyDefaultArrayValue(profile, module, group, property, powerType, index, value);
}
KY_EXPORT _KYStatus KYMGetPropertyCopyArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                                 const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                                 _KYPropertyValue* value) {
  return KYMGetPropertyDefaultArrayValue(profile, module, group, property, powerType, index, value);
}
// The mirror image of KYMSetPropertyValue: only the array property is accepted. The element index
// is not tested and nothing is stored.
KY_EXPORT _KYStatus KYMSetPropertyArrayValue(const GUID*, const GUID* module, const GUID* group,
                                             const GUID* property, _KYPowerType, std::uint32_t,
                                             const _KYPropertyValue* value) {
  int p = 0;
  if (_KYStatus s = check(module, group, property, &p); s != STATUS_OK) return s;
  if (value == nullptr) return STATUS_INVALID_ARG;
  return p == 2 ? STATUS_OK : STATUS_ARRAY_VALUE_MISMATCH;
}
// Reports success for the array property without removing an element, so the getters here still
// see all three.
KY_EXPORT _KYStatus KYMDeletePropertyArrayValue(const GUID*, const GUID* module, const GUID* group,
                                                const GUID* property, _KYPowerType, std::uint32_t) {
  int p = 0;
  if (_KYStatus s = check(module, group, property, &p); s != STATUS_OK) return s;
  return p == 2 ? STATUS_OK : STATUS_ARRAY_VALUE_MISMATCH;
}
KY_EXPORT _KYStatus KYMGetLocalesCount(const GUID* module, std::uint32_t* count) {
  if (!isModule(module)) return STATUS_INVALID_MODULE_ID;
  if (count == nullptr) return STATUS_INVALID_ARG;
  *count = 1;
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetLocaleInfo(const GUID* module, std::uint32_t index, _KYLocaleInfo* locale) {
  if (!isModule(module)) return STATUS_INVALID_MODULE_ID;
  if (locale == nullptr) return STATUS_INVALID_ARG;
  if (index != 0) return STATUS_INDEX_OUT_OF_BOUNDS;
  std::memset(locale, 0, sizeof *locale);
  put(locale->localeName, u"en-US");
  return STATUS_OK;
}
// The current locale is the only one, en-US at index 0. KYMSetLocale accepts any non-null locale
// but does not change this answer.
KY_EXPORT _KYStatus KYMGetLocale(const GUID* module, _KYLocaleInfo* locale) {
  return KYMGetLocaleInfo(module, 0, locale);
}
KY_EXPORT _KYStatus KYMSetLocale(const GUID* module, const _KYLocaleInfo* locale) {
  if (!isModule(module)) return STATUS_INVALID_MODULE_ID;
  return locale == nullptr ? STATUS_INVALID_ARG : STATUS_OK;
}
KY_EXPORT _KYStatus KYMAllClientsInactive(std::uint32_t) { return STATUS_OK; }
