// The second module library of the pages' engine tests, one table of
// properties over three modules. The engine keeps the values; the module
// answers the descriptors and the defaults.
#include <cstring>
#include <vector>

#include "ky_module.h"
#include "ui/core/tuning_ids.h"
#include "ui/pages/tests/pages_test_module.h"

namespace {

using namespace pages_test;

// The id of the family module's one property. It is local to this file, so code that includes
// pages_test_module.h meets it through the group's property list and not by name.
constexpr GUID kConfirmSetting = guidLiteral("{41FDE416-4CD5-4A0C-AF30-71B6C7D91521}");

// The three tables are joined by GUID: a Group row names its module, a Property row its module and
// group. A property whose module and group have no row in kGroups can't be reached, because the
// lookups stop at findGroup first.
struct Module {
  GUID id;
  const char16_t* name;
  std::uint32_t moduleClass;
};
// Row order is the index order of KYMGetModuleInfoByIndex, and KYMGetModuleCount takes its number
// from the array size, so a new row is exported with no other change.
const Module kModules[] = {
    {kSecondModule, u"Second module", 3},
    {ui::GUID_AUTOCLOCK_MODULE, u"Clock module", 7},
    {kFamilyModule, u"Family module", 8},
};

struct Group {
  GUID module, id;
  const char16_t* name;
};
const Group kGroups[] = {
    {kSecondModule, kFirstGroup, u"First group"},
    {kSecondModule, kSecondGroup, u"Second group"},
    {ui::GUID_AUTOCLOCK_MODULE, ui::GUID_AUTOCLOCK_GROUP, u"Clock group"},
    {kFamilyModule, GUID_DEFAULT_GROUP, u"Default group"},
};

struct Property {
  GUID module, group, id;
  const char16_t* name;
  // Decides how valueOf reads max, def and low. KY_STRING takes its default from text instead of
  // def.
  _KYValueType type;
  std::uint32_t possible;  // values 0..possible-1, named "Value <i>"
  std::uint64_t max;       // bits of the property's type; the minimum is 0, or `low` when set
  std::uint64_t def;
  const char16_t* text;  // default of a string
  // Last and with an initializer, so rows can leave it out; Signed wide is the one that sets it.
  // Its cast stores -2^62 as 0xC000000000000000, which valueOf turns back into the negative
  // number.
  std::uint64_t low = 0;
};
const Property kProperties[] = {
    {kSecondModule, kFirstGroup, kChoice, u"Choice", KY_UINT32, 6, 5, 0, nullptr},
    {kSecondModule, kSecondGroup, kLevel, u"Level", KY_UINT32, 0, 0xFFFFFFFFu, 3000000000u, nullptr},
    {kSecondModule, kSecondGroup, kWide, u"Wide", KY_UINT64, 0, ~0ull, kWideDefault, nullptr},
    {kSecondModule, kSecondGroup, kSignedWide, u"Signed wide", KY_INT64, 0, static_cast<std::uint64_t>(1ll << 62),
     static_cast<std::uint64_t>(kSignedWideDefault), nullptr, static_cast<std::uint64_t>(-(1ll << 62))},
    {ui::GUID_AUTOCLOCK_MODULE, ui::GUID_AUTOCLOCK_GROUP, ui::GUID_AUTOCLOCK_SETTING, u"Clock test", KY_UINT32, 2, 1, 0,
     nullptr},
    {ui::GUID_AUTOCLOCK_MODULE, ui::GUID_AUTOCLOCK_GROUP, ui::GUID_AUTOCLOCK_STATE, u"Test state", KY_UINT32, 0, 10, 0,
     nullptr},
    {ui::GUID_AUTOCLOCK_MODULE, ui::GUID_AUTOCLOCK_GROUP, ui::GUID_AUTOCLOCK_MESSAGE, u"Test message", KY_STRING, 0, 0,
     0, u"Test finished: 3 steps"},
    {ui::GUID_AUTOCLOCK_MODULE, ui::GUID_AUTOCLOCK_GROUP, ui::GUID_AUTOCLOCK_CANCEL, u"Test cancel", KY_UINT32, 0, 10,
     0, nullptr},
    {kFamilyModule, GUID_DEFAULT_GROUP, kConfirmSetting, u"Confirmed", KY_UINT32, 2, 1, 0, nullptr},
};

// Copies a zero-terminated string and cuts it to N - 1 characters. N comes from the array type, so
// dst must be a real array and not a pointer. With N = 8 the loop ends at n = 7 at the latest,
// which leaves dst[7] for the terminator. Characters after the terminator keep their old content,
// so callers clear the struct first.
template <std::size_t N>
void put(char16_t (&dst)[N], const char16_t* src) {
  std::size_t n = 0;
  for (; src[n] != 0 && n + 1 < N; ++n) dst[n] = src[n];
  dst[n] = 0;
}

// Returns null for a null pointer as well as for an unknown id, so callers report both as
// STATUS_INVALID_MODULE_ID. A non-null result also proves that m may be dereferenced, which
// findGroup relies on.
const Module* findModule(const GUID* m) {
  if (m == nullptr) return nullptr;
  for (const Module& x : kModules)
    if (x.id == *m) return &x;
  return nullptr;
}

// The pointers refer to rows of the constant table, so they outlive the returned vector. The
// position in the vector is the index that KYMGetGroupInfoByIndex takes.
std::vector<const Group*> groupsOf(const GUID& m) {
  std::vector<const Group*> out;
  for (const Group& g : kGroups)
    if (g.module == m) out.push_back(&g);
  return out;
}

// Both ids must match, and table order becomes the index: in Second group 0 is Level, 1 is Wide
// and 2 is Signed wide.
std::vector<const Property*> propertiesOf(const GUID& m, const GUID& g) {
  std::vector<const Property*> out;
  for (const Property& p : kProperties)
    if (p.module == m && p.group == g) out.push_back(&p);
  return out;
}

// Checks the module before the group, so a call with both ids wrong gets STATUS_INVALID_MODULE_ID.
// A null g counts as an unknown group. STATUS_OK means that m and g are non-null and *out is set;
// on failure *out keeps its value.
_KYStatus findGroup(const GUID* m, const GUID* g, const Group** out) {
  if (findModule(m) == nullptr) return STATUS_INVALID_MODULE_ID;
  for (const Group* x : groupsOf(*m)) {
    if (g != nullptr && x->id == *g) {
      *out = x;
      return STATUS_OK;
    }
  }
  return STATUS_INVALID_GROUP_ID;
}

// Passes on the error of findGroup, so the first wrong id from the left decides the status. A
// known property under the wrong group, such as kLevel under kFirstGroup, gives
// STATUS_INVALID_PROPERTY_ID.
_KYStatus findProperty(const GUID* m, const GUID* g, const GUID* p, const Property** out) {
  const Group* group = nullptr;
  if (_KYStatus s = findGroup(m, g, &group); s != STATUS_OK) return s;
  for (const Property* x : propertiesOf(*m, *g)) {
    if (p != nullptr && x->id == *p) {
      *out = x;
      return STATUS_OK;
    }
  }
  return STATUS_INVALID_PROPERTY_ID;
}

void fillModule(const Module& m, _KYMModuleInfo* info) {
  // Must come first: fields not set below have to read as zero, and put leaves the tail of a text
  // array untouched.
  std::memset(info, 0, sizeof *info);
  put(info->info.moduleName, m.name);
  put(info->info.moduleDescription, u"A module of the pages' tests.");
  info->info.moduleId = m.id;
  info->info.moduleClass = m.moduleClass;
  info->info.versionMajor = 1;
  // Matches KYMSetPropertyValue, which stores nothing here.
  info->engineKeepsValues = 1;
  info->applyAfterResume = 1;
}

void fillGroup(const Group& g, _KYMGroupInfo* info) {
  std::memset(info, 0, sizeof *info);
  put(info->info.groupName, g.name);
  put(info->info.groupDescription, u"A group of the pages' tests.");
  info->info.groupId = g.id;
  info->applyValues = 1;
}

// Reads the table's 64 bits as the property's own type. The signed cast restores negatives:
// -5000000000 is held as 2^64 - 5000000000 and comes back unchanged. Other types take the low 32
// bits; KY_STRING lands there too, so a string property gets 32-bit zeros as minimum and maximum.
_KYPropertyValue valueOf(_KYValueType type, std::uint64_t bits) {
  if (type == KY_UINT64) return makeUInt64Value(bits);
  if (type == KY_INT64) return makeInt64Value(static_cast<std::int64_t>(bits));
  return makeUInt32Value(static_cast<std::uint32_t>(bits));
}

void fillProperty(const Property& p, _KYMPropertyInfo* info) {
  std::memset(info, 0, sizeof *info);
  put(info->info.propertyName, p.name);
  put(info->info.propertyDescription, u"A property of the pages' tests.");
  info->info.propertyId = p.id;
  info->info.propertyType = p.type;
  info->info.possibleValuesCount = p.possible;
  info->info.minValue = valueOf(p.type, p.low);
  info->info.maxValue = valueOf(p.type, p.max);
  info->info.stepValue = valueOf(p.type, 1);
  info->applyValues = 1;
}

}  // namespace

// There is no state to set up: the answers come from constant tables, so the callbacks are ignored
// and the other exports don't depend on this call.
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
  *count = sizeof kModules / sizeof kModules[0];
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetModuleInfoByIndex(std::uint32_t index, _KYMModuleInfo* info) {
  if (info == nullptr) return STATUS_INVALID_ARG;
  if (index >= sizeof kModules / sizeof kModules[0]) return STATUS_INDEX_OUT_OF_BOUNDS;
  fillModule(kModules[index], info);
  return STATUS_OK;
}
// Here a null info is reported before an unknown module; the group and property exports check the
// ids first.
KY_EXPORT _KYStatus KYMGetModuleInfo(const GUID* module, _KYMModuleInfo* info) {
  if (info == nullptr) return STATUS_INVALID_ARG;
  const Module* m = findModule(module);
  if (m == nullptr) return STATUS_INVALID_MODULE_ID;
  fillModule(*m, info);
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMInitializeModule(const GUID* module) {
  return findModule(module) != nullptr ? STATUS_OK : STATUS_INVALID_MODULE_ID;
}
// Unlike KYMInitializeModule, this accepts a null or unknown id.
KY_EXPORT _KYStatus KYMUninitializeModule(const GUID*) { return STATUS_OK; }
// Validates the module id and leaves the other arguments unread and unwritten.
KY_EXPORT _KYStatus KYMGetModuleConfiguration(const GUID* module, std::uint32_t, void*, std::uint32_t) {
  return findModule(module) != nullptr ? STATUS_OK : STATUS_INVALID_MODULE_ID;
}
KY_EXPORT _KYStatus KYMSetModuleConfiguration(const GUID* module, std::uint32_t, const void*, std::uint32_t) {
  return findModule(module) != nullptr ? STATUS_OK : STATUS_INVALID_MODULE_ID;
}
KY_EXPORT _KYStatus KYMGetGroupCount(const GUID* module, std::uint32_t* count) {
  if (findModule(module) == nullptr) return STATUS_INVALID_MODULE_ID;
  if (count == nullptr) return STATUS_INVALID_ARG;
  *count = static_cast<std::uint32_t>(groupsOf(*module).size());
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetGroupInfoByIndex(const GUID* module, std::uint32_t index, _KYMGroupInfo* info) {
  if (findModule(module) == nullptr) return STATUS_INVALID_MODULE_ID;
  if (info == nullptr) return STATUS_INVALID_ARG;
  const auto groups = groupsOf(*module);
  if (index >= groups.size()) return STATUS_INDEX_OUT_OF_BOUNDS;
  fillGroup(*groups[index], info);
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetGroupInfo(const GUID* module, const GUID* group, _KYMGroupInfo* info) {
  const Group* g = nullptr;
  if (_KYStatus s = findGroup(module, group, &g); s != STATUS_OK) return s;
  if (info == nullptr) return STATUS_INVALID_ARG;
  fillGroup(*g, info);
  return STATUS_OK;
}
// Counts one group of one module: 1 for First group, 3 for Second group, 4 for Clock group.
// Dereferencing both ids relies on findGroup having succeeded.
KY_EXPORT _KYStatus KYMGetPropertiesCount(const GUID* module, const GUID* group, std::uint32_t* count) {
  const Group* g = nullptr;
  if (_KYStatus s = findGroup(module, group, &g); s != STATUS_OK) return s;
  if (count == nullptr) return STATUS_INVALID_ARG;
  *count = static_cast<std::uint32_t>(propertiesOf(*module, *group).size());
  return STATUS_OK;
}
// The list is rebuilt from the constant table on each call, so an index keeps its meaning between
// calls. In Second group index 3 is already out of bounds.
KY_EXPORT _KYStatus KYMGetPropertyInfoByIndex(const GUID* module, const GUID* group, std::uint32_t index,
                                              _KYMPropertyInfo* info) {
  const Group* g = nullptr;
  if (_KYStatus s = findGroup(module, group, &g); s != STATUS_OK) return s;
  if (info == nullptr) return STATUS_INVALID_ARG;
  const auto properties = propertiesOf(*module, *group);
  if (index >= properties.size()) return STATUS_INDEX_OUT_OF_BOUNDS;
  fillProperty(*properties[index], info);
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetPropertyInfo(const GUID* module, const GUID* group, const GUID* property,
                                       _KYMPropertyInfo* info) {
  const Property* p = nullptr;
  if (_KYStatus s = findProperty(module, group, property, &p); s != STATUS_OK) return s;
  if (info == nullptr) return STATUS_INVALID_ARG;
  fillProperty(*p, info);
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetPropertyPossibleValue(const GUID* module, const GUID* group, const GUID* property,
                                                std::uint32_t index, _KYPossibleValue* value) {
  const Property* p = nullptr;
  if (_KYStatus s = findProperty(module, group, property, &p); s != STATUS_OK) return s;
  if (value == nullptr) return STATUS_INVALID_ARG;
  // A property without listed values has possible 0, so even index 0 fails here.
  if (index >= p->possible) return STATUS_INDEX_OUT_OF_BOUNDS;
  std::memset(value, 0, sizeof *value);
  value->value = makeUInt32Value(index);
  char16_t name[] = u"Value 0";
  // Position 6 is the digit in "Value 0", so index 3 gives "Value 3". There is room for one digit,
  // so possible must stay at 10 or below; the largest in the table is 6.
  name[6] = static_cast<char16_t>(u'0' + index);
  put(value->friendlyName, name);
  put(value->friendlyDescription, u"A listed value.");
  return STATUS_OK;
}
// Profile and power type are ignored, so the default is the same for all of them. Strings bypass
// valueOf, which makes numbers alone: Test message answers with its text, Level with 3000000000.
KY_EXPORT _KYStatus KYMGetPropertyDefaultValue(const GUID*, const GUID* module, const GUID* group,
                                               const GUID* property, _KYPowerType, _KYPropertyValue* value) {
  const Property* p = nullptr;
  if (_KYStatus s = findProperty(module, group, property, &p); s != STATUS_OK) return s;
  if (value == nullptr) return STATUS_INVALID_ARG;
  *value = p->type == KY_STRING ? makeStringValue(p->text) : valueOf(p->type, p->def);
  return STATUS_OK;
}
// No row has an array type, so the array exports here and below give the same mismatch status,
// without looking at the ids or writing an output.
KY_EXPORT _KYStatus KYMGetPropertyDefaultArraySize(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                                   std::uint32_t*) {
  return STATUS_ARRAY_VALUE_MISMATCH;
}
KY_EXPORT _KYStatus KYMGetPropertyDefaultArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                                    std::uint32_t, _KYPropertyValue*) {
  return STATUS_ARRAY_VALUE_MISMATCH;
}
// Answers with the default, as the module holds no current value: after Choice is set to 3 this
// still gives 0.
KY_EXPORT _KYStatus KYMGetPropertyValue(const GUID* profile, const GUID* module, const GUID* group,
                                        const GUID* property, _KYPowerType powerType, _KYPropertyValue* value) {
  return KYMGetPropertyDefaultValue(profile, module, group, property, powerType, value);
}
KY_EXPORT _KYStatus KYMGetPropertyCopyValue(const GUID* profile, const GUID* module, const GUID* group,
                                            const GUID* property, _KYPowerType powerType, _KYPropertyValue* value) {
  return KYMGetPropertyDefaultValue(profile, module, group, property, powerType, value);
}
// Checks the ids and the pointer, then accepts the value without comparing it with the property's
// limits.
KY_EXPORT _KYStatus KYMSetPropertyValue(const GUID*, const GUID* module, const GUID* group, const GUID* property,
                                        _KYPowerType, const _KYPropertyValue* value) {
  const Property* p = nullptr;
  if (_KYStatus s = findProperty(module, group, property, &p); s != STATUS_OK) return s;
  return value == nullptr ? STATUS_INVALID_ARG : STATUS_OK;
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
  if (findModule(module) == nullptr) return STATUS_INVALID_MODULE_ID;
  if (count == nullptr) return STATUS_INVALID_ARG;
  *count = 1;
  return STATUS_OK;
}
// Index 0 is the one valid locale. KYMGetLocale forwards here with that index and so returns the
// same statuses.
KY_EXPORT _KYStatus KYMGetLocaleInfo(const GUID* module, std::uint32_t index, _KYLocaleInfo* locale) {
  if (findModule(module) == nullptr) return STATUS_INVALID_MODULE_ID;
  if (locale == nullptr) return STATUS_INVALID_ARG;
  if (index != 0) return STATUS_INDEX_OUT_OF_BOUNDS;
  std::memset(locale, 0, sizeof *locale);
  put(locale->localeName, u"en-US");
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetLocale(const GUID* module, _KYLocaleInfo* locale) {
  return KYMGetLocaleInfo(module, 0, locale);
}
// A non-null locale is accepted and dropped; KYMGetLocale goes on reporting en-US.
KY_EXPORT _KYStatus KYMSetLocale(const GUID* module, const _KYLocaleInfo* locale) {
  if (findModule(module) == nullptr) return STATUS_INVALID_MODULE_ID;
  return locale == nullptr ? STATUS_INVALID_ARG : STATUS_OK;
}
KY_EXPORT _KYStatus KYMAllClientsInactive(std::uint32_t) { return STATUS_OK; }
