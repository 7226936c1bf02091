/*
 * Answers the descriptor queries of a module that has a single group, working from fixed records.
 * The free functions build those records; ModuleDescriptor checks the identifiers, copies the
 * matching record into the caller's struct and then lets EngineLink replace its texts with the
 * engine's localized ones. Most lookups by GUID end in the matching by-index query, so copying and
 * localizing stay in one place. The link is held by reference and the properties as a span, so
 * both must outlive the descriptor.
 */
#include "modules/template/module_template.h"

#include <algorithm>
#include <cstring>

#include "platform/core/text.h"

namespace kymod {

// Reads the table pointer once, so the checks and the call see the same table even if another
// thread calls set in between.
void EngineLink::log(std::u16string_view text) const {
  const KYEngineCallbacks* t = get();
  if (!t || !t->EngineAddLogEntry) return;
  // A string_view need not end in a terminator, but the callback gets a bare pointer, so an owned,
  // terminated copy is made.
  const std::u16string copy(text);
  t->EngineAddLogEntry(kLogGroup, kLogLevelInfo, copy.c_str());
}

void EngineLink::log(const std::string& utf8) const { log(plat::toUtf16(utf8)); }

// Without a table or callback the buffer keeps what it held. Callers therefore copy the record
// with its built-in text first, and that text serves as the fallback.
void EngineLink::localize(std::uint32_t id, char16_t* buffer, std::uint32_t chars) const {
  const KYEngineCallbacks* t = get();
  if (!t || !t->EngineGetLocalizedString || chars == 0) return;
  (void)t->EngineGetLocalizedString(id, nullptr, buffer, chars);
  // Guarantees a terminator whatever the engine wrote. The chars == 0 test above matters here,
  // since 0 - 1 would wrap to a huge index.
  buffer[chars - 1] = u'\0';
}

_KYPropertyValue uint32Value(std::uint32_t v) {
  _KYPropertyValue out{};
  out.type = KY_UINT32;
  out.uint32Value = v;
  return out;
}

_KYPropertyValue stringValue(std::u16string_view text) {
  _KYPropertyValue out{};
  out.type = KY_STRING;
  plat::copyToFixed(out.stringValue, text);
  return out;
}

std::u16string stringOf(const _KYPropertyValue& v) { return std::u16string(plat::fixedView(v.stringValue)); }

// Fields not set below stay zero from the empty initializer.
_KYMModuleInfo makeModuleRecord(std::u16string_view name, std::u16string_view description, const GUID& id,
                                std::uint32_t moduleClass, std::uint32_t moduleSubClass,
                                std::uint32_t allProfilesAware) {
  _KYMModuleInfo m{};
  plat::copyToFixed(m.info.moduleName, name);
  plat::copyToFixed(m.info.moduleDescription, description);
  m.info.moduleId = id;
  m.info.moduleClass = moduleClass;
  m.info.moduleSubClass = moduleSubClass;
  // Flags and version words 0: the engine reports the library's own version.
  m.allProfilesAware = allProfilesAware;
  m.engineKeepsValues = 1;
  return m;
}

// Turns a compact definition into the full record handed out by queries. The string ids travel
// next to the descriptor, not in it, so that they can be looked up again at each query.
ModulePropertyRecord makeProperty(const PropertyDefinition& s) {
  ModulePropertyRecord r{};
  _KYPropertyInfo& p = r.info.info;
  plat::copyToFixed(p.propertyName, s.name);
  plat::copyToFixed(p.propertyDescription, s.description);
  p.propertyId = s.id;
  p.propertyType = s.type;
  p.arrayProperty = s.array ? 1 : 0;
  p.isReadOnly = s.readOnly ? 1 : 0;
  p.complexityLevel = s.complexity;
  p.possibleValuesCount = s.possibleValues;
  // The limits must carry the same kind of value as the property: a string property gets three
  // empty KY_STRING values and its numeric limits in the definition are ignored.
  if (s.type == KY_STRING) {
    p.minValue = stringValue(u"");
    p.maxValue = stringValue(u"");
    p.stepValue = stringValue(u"");
  } else {
    p.minValue = uint32Value(s.minValue);
    p.maxValue = uint32Value(s.maxValue);
    p.stepValue = uint32Value(s.stepValue);
  }
  r.info.applyValues = 1;
  r.nameId = s.nameId;
  r.descriptionId = s.descriptionId;
  return r;
}

ModulePossibleValueRecord makePossibleValue(std::uint32_t value, std::u16string_view name,
                                            std::u16string_view description, std::uint32_t nameId,
                                            std::uint32_t descriptionId) {
  ModulePossibleValueRecord r{};
  r.value.value = uint32Value(value);
  plat::copyToFixed(r.value.friendlyName, name);
  plat::copyToFixed(r.value.friendlyDescription, description);
  r.nameId = nameId;
  r.descriptionId = descriptionId;
  return r;
}

// The module record is copied, while the property records stay with their owner. The group texts
// set here are the fallback for the localized ones.
ModuleDescriptor::ModuleDescriptor(const EngineLink& link, const _KYMModuleInfo& module, std::uint32_t nameId,
                                   std::uint32_t descriptionId, std::span<const ModulePropertyRecord> properties,
                                   PossibleFn possible)
    : link_(link),
      module_(module),
      nameId_(nameId),
      descriptionId_(descriptionId),
      group_{},
      properties_(properties),
      possible_(possible) {
  plat::copyToFixed(group_.info.groupName, u"Default Group");
  plat::copyToFixed(group_.info.groupDescription, u"The one and only one group in this module");
  group_.info.groupId = GUID_DEFAULT_GROUP;
  group_.applyValues = 1;
}

// Linear search in record order, so with duplicate ids the first record wins. A null GUID gives
// nullopt, as an unknown one does, and callers turn both into STATUS_INVALID_ARG.
std::optional<std::size_t> ModuleDescriptor::findPropertyIndex(const GUID* property) const {
  if (!property) return std::nullopt;
  for (std::size_t i = 0; i < properties_.size(); ++i)
    if (properties_[i].info.info.propertyId == *property) return i;
  return std::nullopt;
}

_KYStatus ModuleDescriptor::getContainerInfo(_KYContainerInfo* out) {
  if (!out) return STATUS_INVALID_ARG;
  out->words[0] = 0;
  out->words[1] = 0;
  out->words[2] = 1;
  return STATUS_OK;
}

_KYStatus ModuleDescriptor::getModuleCount(std::uint32_t* count) {
  if (!count) return STATUS_INVALID_ARG;
  *count = 1;
  return STATUS_OK;
}

// Only index 0 exists. Localizing works on the caller's copy, so module_ is never written and
// concurrent queries do not disturb each other.
_KYStatus ModuleDescriptor::getModuleInfoByIndex(std::uint32_t index, _KYMModuleInfo* out) const {
  if (index != 0 || !out) return STATUS_INVALID_ARG;
  *out = module_;
  link_.localize(nameId_, out->info.moduleName, KY_NAME_CHARS);
  link_.localize(descriptionId_, out->info.moduleDescription, KY_DESCRIPTION_CHARS);
  return STATUS_OK;
}

// A null module is rejected by isModule, a null out by the by-index call.
_KYStatus ModuleDescriptor::getModuleInfo(const GUID* module, _KYMModuleInfo* out) const {
  if (!isModule(module)) return STATUS_INVALID_ARG;
  return getModuleInfoByIndex(0, out);
}

_KYStatus ModuleDescriptor::getGroupCount(std::uint32_t* count) {
  if (!count) return STATUS_INVALID_ARG;
  *count = 1;
  return STATUS_OK;
}

_KYStatus ModuleDescriptor::getGroupInfoByIndex(const GUID* module, std::uint32_t index, _KYMGroupInfo* out) const {
  if (index != 0 || !isModule(module) || !out) return STATUS_INVALID_ARG;
  *out = group_;
  link_.localize(kGroupNameId, out->info.groupName, KY_NAME_CHARS);
  link_.localize(kGroupDescriptionId, out->info.groupDescription, KY_DESCRIPTION_CHARS);
  return STATUS_OK;
}

// The group GUID has to be checked here because the by-index query takes none; after that, index 0
// is the only group it can mean.
_KYStatus ModuleDescriptor::getGroupInfo(const GUID* module, const GUID* group, _KYMGroupInfo* out) const {
  if (!isModule(module) || !isGroup(group)) return STATUS_INVALID_ARG;
  return getGroupInfoByIndex(module, 0, out);
}

_KYStatus ModuleDescriptor::getPropertiesCount(const GUID* module, const GUID* group, std::uint32_t* count) const {
  if (!moduleAndGroup(*this, module, group) || !count) return STATUS_INVALID_ARG;
  *count = static_cast<std::uint32_t>(properties_.size());
  return STATUS_OK;
}

_KYStatus ModuleDescriptor::getPropertyInfoByIndex(const GUID* module, const GUID* group, std::uint32_t index,
                                                   _KYMPropertyInfo* out) const {
  // The span's operator[] does no bounds check, so the index is tested before use. With 3
  // properties, 0 to 2 pass and 3 returns STATUS_INVALID_ARG.
  if (!moduleAndGroup(*this, module, group) || index >= properties_.size() || !out) return STATUS_INVALID_ARG;
  const ModulePropertyRecord& r = properties_[index];
  *out = r.info;
  link_.localize(r.nameId, out->info.propertyName, KY_NAME_CHARS);
  link_.localize(r.descriptionId, out->info.propertyDescription, KY_DESCRIPTION_CHARS);
  return STATUS_OK;
}

// Checks module and group before searching, then passes the found position on; a null out is
// caught in the by-index query.
_KYStatus ModuleDescriptor::getPropertyInfo(const GUID* module, const GUID* group, const GUID* property,
                                            _KYMPropertyInfo* out) const {
  if (!moduleAndGroup(*this, module, group)) return STATUS_INVALID_ARG;
  const auto index = findPropertyIndex(property);
  if (!index) return STATUS_INVALID_ARG;
  return getPropertyInfoByIndex(module, group, static_cast<std::uint32_t>(*index), out);
}

_KYStatus ModuleDescriptor::getPropertyPossibleValue(const GUID* module, const GUID* group, const GUID* property,
                                                     std::uint32_t index, _KYPossibleValue* out) const {
  if (!moduleAndGroup(*this, module, group)) return STATUS_INVALID_ARG;
  const auto p = findPropertyIndex(property);
  // A null possible_ means that no property of this module lists values, which is answered like an
  // unknown property.
  if (!p || !possible_) return STATUS_INVALID_ARG;
  // The span only points at records owned elsewhere. For a property without values it is empty, so
  // even index 0 fails the next check.
  const auto values = possible_(*p);
  if (index >= values.size() || !out) return STATUS_INVALID_ARG;
  const ModulePossibleValueRecord& r = values[index];
  *out = r.value;
  link_.localize(r.nameId, out->friendlyName, KY_NAME_CHARS);
  link_.localize(r.descriptionId, out->friendlyDescription, KY_DESCRIPTION_CHARS);
  return STATUS_OK;
}

bool moduleAndGroup(const ModuleDescriptor& d, const GUID* module, const GUID* group) {
  return d.isModule(module) && ModuleDescriptor::isGroup(group);
}

}  // namespace kymod
