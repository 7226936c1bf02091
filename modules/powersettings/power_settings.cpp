// PowerSettings, the power-settings module: one group per subgroup of the
// power store and one property per setting, with the same GUIDs. A value is
// the setting's AC or DC value index in the power scheme of the profile (the
// scheme that carries the profile's GUID, its temporary one included). The
// engine keeps a copy of every value in its profiles; changes made to a
// scheme outside the engine are reported to it when they take effect.
//
// The layout (which subgroups and settings exist, with their ranges) is read
// from the store once, when the library is initialised. The texts follow the
// caller's languages and the store: they are kept per set of languages and
// read again when the store's catalog revision changes.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ky_module.h"
#include "ky_types.h"
#include "platform/core/text.h"
#include "platform/power/power.h"
#include "platform/power/string_resources.h"

namespace {

namespace power = plat::power;

constexpr GUID kModule = GUID_POWER_SETTINGS_MODULE;
constexpr std::uint32_t kModuleClass = 2;
constexpr std::uint32_t kLogGroup = 31;
constexpr std::uint32_t kLogInfo = 2;

struct Setting {
  GUID id;
  std::uint32_t listed;  // number of listed values; 0 for a range
  std::uint32_t min, max, step;
};

struct Subgroup {
  GUID id;
  std::vector<Setting> settings;
};

using Layout = std::vector<Subgroup>;

// "PowerSettings::State": the engine's table and the layout, set when the
// library is initialised and cleared when it is released.
std::mutex gStateLock;
const KYEngineCallbacks* gEngine = nullptr;
std::shared_ptr<const Layout> gLayout;

const KYEngineCallbacks* engineTable() {
  std::lock_guard<std::mutex> lock(gStateLock);
  return gEngine;
}

std::shared_ptr<const Layout> layout() {
  std::lock_guard<std::mutex> lock(gStateLock);
  return gLayout;
}

void log(const std::u16string& text) {
  const KYEngineCallbacks* t = engineTable();
  if (t && t->EngineAddLogEntry) t->EngineAddLogEntry(kLogGroup, kLogInfo, text.c_str());
}

// A text of the store (name, description, units), empty when it has none.
// *complete turns false when the store could not be read (a text that is
// not there is complete).
template <typename Read>
std::u16string readText(Read read, bool* complete = nullptr) {
  std::uint32_t size = 0;
  plat::ErrorCode rc = read(nullptr, &size);
  if (rc != plat::kErrorSuccess && rc != plat::kErrorMoreData && rc != plat::kErrorFileNotFound && complete)
    *complete = false;
  if ((rc != plat::kErrorSuccess && rc != plat::kErrorMoreData) || size < 2) return {};
  std::vector<std::uint8_t> bytes(size);
  rc = read(bytes.data(), &size);
  if (rc != plat::kErrorSuccess) {
    if (rc != plat::kErrorFileNotFound && complete) *complete = false;
    return {};
  }
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  return text;
}

std::optional<GUID> enumerated(const GUID* scheme, const GUID* subgroup, power::Access access, std::uint32_t index) {
  GUID g{};
  std::uint32_t size = sizeof g;
  if (power::enumerate(scheme, subgroup, access, index, reinterpret_cast<std::uint8_t*>(&g), &size) !=
      plat::kErrorSuccess)
    return std::nullopt;
  return g;
}

std::shared_ptr<const Layout> readLayout() {
  GUID active{};
  if (power::getActiveScheme(&active) != plat::kErrorSuccess) return nullptr;
  auto out = std::make_shared<Layout>();
  for (std::uint32_t i = 0;; ++i) {
    const auto sub = enumerated(&active, nullptr, power::Access::Subgroup, i);
    if (!sub) break;
    Subgroup group{*sub, {}};
    for (std::uint32_t j = 0;; ++j) {
      const auto id = enumerated(&active, &*sub, power::Access::Setting, j);
      if (!id) break;
      Setting s{*id, 0, 0, 0, 1};
      if (power::possibleValueCount(&*sub, &*id, &s.listed) != plat::kErrorSuccess) continue;
      if (s.listed == 0) {
        if (power::readValueMin(&*sub, &*id, &s.min) != plat::kErrorSuccess ||
            power::readValueMax(&*sub, &*id, &s.max) != plat::kErrorSuccess ||
            power::readValueIncrement(&*sub, &*id, &s.step) != plat::kErrorSuccess)
          continue;
        if (s.step == 0) s.step = 1;
      } else {
        s.max = s.listed - 1;
      }
      group.settings.push_back(s);
    }
    out->push_back(std::move(group));
  }
  return out;
}

// ---- Texts ---------------------------------------------------------------

struct ValueTexts {
  std::uint32_t data = 0;
  std::u16string name, description;
};
struct SettingTexts {
  std::u16string name, description, units;
  std::vector<ValueTexts> values;
};
struct GroupTexts {
  std::u16string name, description;
  std::vector<SettingTexts> settings;
};
// The layout's texts in one set of languages, in the layout's order.
struct Texts {
  const Layout* layout = nullptr;
  std::uint64_t revision = 0;
  std::vector<GroupTexts> groups;
};

std::u16string groupText(const GUID& sub, bool name, bool* complete = nullptr) {
  return readText(
      [&](std::uint8_t* b, std::uint32_t* s) {
        return name ? power::readFriendlyName(nullptr, &sub, nullptr, b, s)
                    : power::readDescription(nullptr, &sub, nullptr, b, s);
      },
      complete);
}

enum class SettingText { Name, Description, Units };
std::u16string settingText(const GUID& sub, const GUID& id, SettingText which, bool* complete = nullptr) {
  return readText(
      [&](std::uint8_t* b, std::uint32_t* n) {
        switch (which) {
          case SettingText::Name:
            return power::readFriendlyName(nullptr, &sub, &id, b, n);
          case SettingText::Description:
            return power::readDescription(nullptr, &sub, &id, b, n);
          default:
            return power::readValueUnitsSpecifier(&sub, &id, b, n);
        }
      },
      complete);
}

// The listed value's data is its index, kept as a DWORD.
std::uint32_t possibleData(const GUID& sub, const GUID& id, std::uint32_t index) {
  std::uint32_t type = 0, data = index, size = sizeof data;
  if (power::readPossibleValue(&sub, &id, &type, index, reinterpret_cast<std::uint8_t*>(&data), &size) !=
          plat::kErrorSuccess ||
      size != sizeof data)
    data = index;
  return data;
}

std::u16string possibleText(const GUID& sub, const GUID& id, std::uint32_t index, bool name,
                            bool* complete = nullptr) {
  return readText(
      [&](std::uint8_t* b, std::uint32_t* n) {
        return name ? power::readPossibleFriendlyName(&sub, &id, index, b, n)
                    : power::readPossibleDescription(&sub, &id, index, b, n);
      },
      complete);
}

std::shared_ptr<const Texts> readTexts(const Layout& l, std::uint64_t revision) {
  auto out = std::make_shared<Texts>();
  out->layout = &l;
  out->revision = revision;
  bool complete = true;
  for (const auto& g : l) {
    GroupTexts gt{groupText(g.id, true, &complete), groupText(g.id, false, &complete), {}};
    for (const auto& s : g.settings) {
      SettingTexts st{settingText(g.id, s.id, SettingText::Name, &complete),
                      settingText(g.id, s.id, SettingText::Description, &complete),
                      settingText(g.id, s.id, SettingText::Units, &complete),
                      {}};
      for (std::uint32_t i = 0; i < s.listed; ++i)
        st.values.push_back(ValueTexts{possibleData(g.id, s.id, i), possibleText(g.id, s.id, i, true, &complete),
                                       possibleText(g.id, s.id, i, false, &complete)});
      gt.settings.push_back(std::move(st));
    }
    out->groups.push_back(std::move(gt));
  }
  // A store that could not be read is not kept: the next query tries again.
  if (!complete) return nullptr;
  return out;
}

// Kept texts by the caller's languages (few: a program uses one or two).
std::mutex gTextsLock;
std::map<std::u16string, std::shared_ptr<const Texts>> gTexts;
constexpr std::size_t kMaxKeptLanguages = 8;

// The texts for the calling thread's languages, current with the store;
// null when the store cannot tell its revision (the caller then reads each
// text itself).
std::shared_ptr<const Texts> texts(const Layout& l) {
  std::uint64_t revision = 0;
  // Read before the texts: a change made meanwhile is seen at the next query.
  if (power::readCatalogRevision(&revision) != plat::kErrorSuccess) return nullptr;
  std::u16string key;
  for (const auto& language : plat::res::preferredUiLanguages()) {
    key += language;
    key += u';';
  }
  {
    std::lock_guard<std::mutex> lock(gTextsLock);
    const auto it = gTexts.find(key);
    if (it != gTexts.end() && it->second->layout == &l && it->second->revision == revision) return it->second;
  }
  auto t = readTexts(l, revision);
  if (!t) return nullptr;
  std::lock_guard<std::mutex> lock(gTextsLock);
  if (gTexts.size() >= kMaxKeptLanguages && !gTexts.count(key)) gTexts.clear();
  gTexts[key] = t;
  return t;
}

bool isModule(const GUID* module) { return module && *module == kModule; }

const Subgroup* findGroup(const Layout& l, const GUID* group) {
  if (!group) return nullptr;
  for (const auto& g : l)
    if (g.id == *group) return &g;
  return nullptr;
}

const Setting* findSetting(const Layout& l, const GUID* module, const GUID* group, const GUID* property) {
  if (!isModule(module) || !property) return nullptr;
  const Subgroup* g = findGroup(l, group);
  if (!g) return nullptr;
  for (const auto& s : g->settings)
    if (s.id == *property) return &s;
  return nullptr;
}

bool accepts(const Setting& s, std::uint32_t v) {
  if (v < s.min || v > s.max) return false;
  return (v - s.min) % s.step == 0;
}

bool schemeExists(const GUID& scheme) {
  std::uint32_t size = 0;
  const plat::ErrorCode rc = power::readFriendlyName(&scheme, nullptr, nullptr, nullptr, &size);
  return rc == plat::kErrorSuccess || rc == plat::kErrorMoreData;
}

// The profile's own scheme; a profile without one reads the active scheme,
// from which its temporary scheme would be made.
std::optional<GUID> readScheme(const GUID* profile) {
  if (profile && schemeExists(*profile)) return *profile;
  GUID active{};
  if (power::getActiveScheme(&active) != plat::kErrorSuccess) return std::nullopt;
  return active;
}

_KYStatus statusOf(plat::ErrorCode rc) {
  if (rc == plat::kErrorSuccess) return STATUS_OK;
  if (rc == plat::kErrorInvalidParameter) return STATUS_INVALID_ARG;
  return STATUS_FAILED;
}

using IndexReader = plat::ErrorCode (*)(const GUID*, const GUID*, const GUID*, std::uint32_t*);

_KYStatus readIndex(const GUID* profile, const GUID* module, const GUID* group, const GUID* property,
                    _KYPowerType powerType, _KYPropertyValue* value, IndexReader ac, IndexReader dc) {
  const auto l = layout();
  if (!l || !value) return STATUS_INVALID_ARG;
  if (!findSetting(*l, module, group, property)) return STATUS_INVALID_ARG;
  if (!isValidPowerType(powerType)) return STATUS_INVALID_POWER_TYPE;
  const IndexReader read = powerType == KY_AC ? ac : dc;
  std::uint32_t index = 0;
  // The profile's own scheme first; only a scheme that is not there sends
  // the read to the active one (see readScheme).
  plat::ErrorCode rc = profile ? read(profile, group, property, &index) : plat::kErrorFileNotFound;
  if (rc == plat::kErrorFileNotFound && !(profile && schemeExists(*profile))) {
    const auto scheme = readScheme(nullptr);
    if (!scheme) return STATUS_FAILED;
    rc = read(&*scheme, group, property, &index);
  }
  if (rc != plat::kErrorSuccess) return statusOf(rc);
  *value = makeUInt32Value(index);
  return STATUS_OK;
}

// ---- Changes made outside the engine ------------------------------------

// Tells the engine of every value of `scheme` (one setting, or all when
// `only` is null) that differs from what its profile holds; the engine then
// reads the scheme's value, keeps it and tells its clients.
void reportChanges(const GUID& scheme, const GUID* only) {
  const KYEngineCallbacks* t = engineTable();
  const auto l = layout();
  if (!t || !l) return;
  for (const auto& g : *l) {
    for (const auto& s : g.settings) {
      if (only && s.id != *only) continue;
      for (_KYPowerType pt : {KY_AC, KY_DC}) {
        std::uint32_t index = 0;
        const plat::ErrorCode rc = pt == KY_AC ? power::readACValueIndex(&scheme, &g.id, &s.id, &index)
                                               : power::readDCValueIndex(&scheme, &g.id, &s.id, &index);
        if (rc != plat::kErrorSuccess) continue;
        _KYPropertyValue held{};
        const _KYStatus st = t->EngineGetPropertyValue(&scheme, &kModule, &g.id, &s.id, pt, &held);
        // A scheme that is no profile (yet) has nothing to compare with.
        if (st == STATUS_INVALID_PROFILE_ID) return;
        if (st != STATUS_OK) continue;
        if (held.type == KY_UINT32 && held.uint32Value == index) continue;
        _KYNotificationInfo n{};
        n.notificationType = PropertyValueChanged;
        n.profileGuid = scheme;
        n.moduleGuid = kModule;
        n.groupGuid = g.id;
        n.propertyGuid = s.id;
        n.powerType = pt;
        (void)t->EngineNotify(&n);
      }
    }
  }
}

void onPowerSetting(const KYPowerSettingChange* change, void*) {
  if (!change) return;
  if (change->powerSetting == GUID_ACTIVE_POWERSCHEME) {
    if (change->dataLength < sizeof(GUID)) return;
    GUID scheme;
    std::memcpy(&scheme, powerSettingData(change), sizeof scheme);
    reportChanges(scheme, nullptr);
    return;
  }
  GUID active{};
  if (power::getActiveScheme(&active) != plat::kErrorSuccess) return;
  reportChanges(active, &change->powerSetting);
}

_KYMModuleInfo moduleRecord() {
  _KYMModuleInfo m{};
  plat::copyToFixed(m.info.moduleName, u"Power Settings");
  plat::copyToFixed(m.info.moduleDescription, u"Power scheme settings");
  m.info.moduleId = kModule;
  m.info.moduleClass = kModuleClass;
  // Version words 0: the engine reports the library's own version.
  m.allProfilesAware = 1;  // every profile's values reach its own scheme
  m.engineKeepsValues = 1;
  return m;
}

void fillGroup(const Layout& l, std::size_t at, _KYMGroupInfo* out) {
  *out = _KYMGroupInfo{};
  const GUID id = l[at].id;
  if (const auto t = texts(l)) {
    plat::copyToFixed(out->info.groupName, t->groups[at].name);
    plat::copyToFixed(out->info.groupDescription, t->groups[at].description);
  } else {
    plat::copyToFixed(out->info.groupName, groupText(id, true));
    plat::copyToFixed(out->info.groupDescription, groupText(id, false));
  }
  out->info.groupId = id;
  // The scheme switch applies the values, not the engine's apply walk.
  out->applyValues = 0;
}

void fillProperty(const Layout& l, std::size_t group, std::size_t at, _KYMPropertyInfo* out) {
  *out = _KYMPropertyInfo{};
  const Subgroup& g = l[group];
  const Setting& s = g.settings[at];
  const GUID sub = g.id, id = s.id;
  _KYPropertyInfo& p = out->info;
  const auto t = texts(l);
  const SettingTexts* st = t ? &t->groups[group].settings[at] : nullptr;
  plat::copyToFixed(p.propertyName, st ? st->name : settingText(sub, id, SettingText::Name));
  plat::copyToFixed(p.propertyDescription, st ? st->description : settingText(sub, id, SettingText::Description));
  p.propertyId = id;
  p.propertyType = KY_UINT32;
  p.possibleValuesCount = s.listed;
  p.minValue = makeUInt32Value(s.min);
  p.maxValue = makeUInt32Value(s.max);
  p.stepValue = makeUInt32Value(s.step);
  plat::copyToFixed(p.unitsString, st ? st->units : settingText(sub, id, SettingText::Units));
  out->applyValues = 0;
}

}  // namespace

KY_EXPORT _KYStatus KYMGetContainerInfo(_KYContainerInfo* info) {
  if (!info) return STATUS_INVALID_ARG;
  info->words[0] = 0;
  info->words[1] = 0;
  info->words[2] = 1;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMInitializeContainer(const KYEngineCallbacks* callbacks) {
  if (!callbacks) return STATUS_FAILED;
  std::shared_ptr<const Layout> l;
  try {
    l = readLayout();
  } catch (...) {
    return STATUS_FAILED;
  }
  if (!l) return STATUS_FAILED;
  std::lock_guard<std::mutex> lock(gStateLock);
  gEngine = callbacks;
  gLayout = std::move(l);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMUninitializeContainer() {
  {
    std::lock_guard<std::mutex> lock(gTextsLock);
    gTexts.clear();
  }
  std::lock_guard<std::mutex> lock(gStateLock);
  gEngine = nullptr;
  gLayout.reset();
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetModuleCount(std::uint32_t* count) {
  if (!count) return STATUS_INVALID_ARG;
  *count = 1;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetModuleInfoByIndex(std::uint32_t index, _KYMModuleInfo* info) {
  if (index != 0 || !info) return STATUS_INVALID_ARG;
  *info = moduleRecord();
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetModuleInfo(const GUID* module, _KYMModuleInfo* info) {
  if (!isModule(module)) return STATUS_INVALID_ARG;
  return KYMGetModuleInfoByIndex(0, info);
}

KY_EXPORT _KYStatus KYMInitializeModule(const GUID* module) {
  if (!isModule(module)) return STATUS_INVALID_ARG;
  const KYEngineCallbacks* t = engineTable();
  const auto l = layout();
  if (!t || !l) return STATUS_FAILED;
  std::vector<GUID> settings{GUID_ACTIVE_POWERSCHEME};
  for (const auto& g : *l)
    for (const auto& s : g.settings) settings.push_back(s.id);
  // The engine keeps its own copy of the GUIDs.
  if (t->EngineSubscribePowerSettings(settings.data(), static_cast<std::uint32_t>(settings.size()), &onPowerSetting,
                                      nullptr) != STATUS_OK)
    log(u"Power Settings: the power settings could not be subscribed; changes made elsewhere stay unseen");
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMUninitializeModule(const GUID*) { return STATUS_OK; }

KY_EXPORT _KYStatus KYMGetModuleConfiguration(const GUID*, std::uint32_t, void*, std::uint32_t) {
  return STATUS_UNSUPPORTED;
}

KY_EXPORT _KYStatus KYMSetModuleConfiguration(const GUID*, std::uint32_t, const void*, std::uint32_t) {
  return STATUS_UNSUPPORTED;
}

KY_EXPORT _KYStatus KYMGetGroupCount(const GUID* module, std::uint32_t* count) {
  const auto l = layout();
  if (!l || !isModule(module) || !count) return STATUS_INVALID_ARG;
  *count = static_cast<std::uint32_t>(l->size());
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetGroupInfoByIndex(const GUID* module, std::uint32_t index, _KYMGroupInfo* info) {
  const auto l = layout();
  if (!l || !isModule(module) || !info || index >= l->size()) return STATUS_INVALID_ARG;
  fillGroup(*l, index, info);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetGroupInfo(const GUID* module, const GUID* group, _KYMGroupInfo* info) {
  const auto l = layout();
  if (!l || !isModule(module) || !info) return STATUS_INVALID_ARG;
  const Subgroup* g = findGroup(*l, group);
  if (!g) return STATUS_INVALID_ARG;
  fillGroup(*l, static_cast<std::size_t>(g - l->data()), info);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertiesCount(const GUID* module, const GUID* group, std::uint32_t* count) {
  const auto l = layout();
  if (!l || !isModule(module) || !count) return STATUS_INVALID_ARG;
  const Subgroup* g = findGroup(*l, group);
  if (!g) return STATUS_INVALID_ARG;
  *count = static_cast<std::uint32_t>(g->settings.size());
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyInfoByIndex(const GUID* module, const GUID* group, std::uint32_t index,
                                              _KYMPropertyInfo* info) {
  const auto l = layout();
  if (!l || !isModule(module) || !info) return STATUS_INVALID_ARG;
  const Subgroup* g = findGroup(*l, group);
  if (!g || index >= g->settings.size()) return STATUS_INVALID_ARG;
  fillProperty(*l, static_cast<std::size_t>(g - l->data()), index, info);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyInfo(const GUID* module, const GUID* group, const GUID* property,
                                       _KYMPropertyInfo* info) {
  const auto l = layout();
  if (!l || !info) return STATUS_INVALID_ARG;
  const Setting* s = findSetting(*l, module, group, property);
  if (!s) return STATUS_INVALID_ARG;
  const Subgroup* g = findGroup(*l, group);
  fillProperty(*l, static_cast<std::size_t>(g - l->data()), static_cast<std::size_t>(s - g->settings.data()), info);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyPossibleValue(const GUID* module, const GUID* group, const GUID* property,
                                                std::uint32_t index, _KYPossibleValue* value) {
  const auto l = layout();
  if (!l || !value) return STATUS_INVALID_ARG;
  const Setting* s = findSetting(*l, module, group, property);
  if (!s || index >= s->listed) return STATUS_INVALID_ARG;
  const GUID sub = *group, id = *property;
  *value = _KYPossibleValue{};
  if (const auto t = texts(*l)) {
    const Subgroup* g = findGroup(*l, group);
    const ValueTexts& v = t->groups[static_cast<std::size_t>(g - l->data())]
                              .settings[static_cast<std::size_t>(s - g->settings.data())]
                              .values[index];
    value->value = makeUInt32Value(v.data);
    plat::copyToFixed(value->friendlyName, v.name);
    plat::copyToFixed(value->friendlyDescription, v.description);
    return STATUS_OK;
  }
  value->value = makeUInt32Value(possibleData(sub, id, index));
  plat::copyToFixed(value->friendlyName, possibleText(sub, id, index, true));
  plat::copyToFixed(value->friendlyDescription, possibleText(sub, id, index, false));
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyDefaultValue(const GUID* profile, const GUID* module, const GUID* group,
                                               const GUID* property, _KYPowerType powerType, _KYPropertyValue* value) {
  return readIndex(profile, module, group, property, powerType, value, &power::readACDefaultIndex,
                   &power::readDCDefaultIndex);
}

KY_EXPORT _KYStatus KYMGetPropertyDefaultArraySize(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                                   std::uint32_t*) {
  return STATUS_INVALID_ARG;  // no setting is a list of values
}

KY_EXPORT _KYStatus KYMGetPropertyDefaultArrayValue(const GUID*, const GUID*, const GUID*, const GUID*,
                                                    _KYPowerType, std::uint32_t, _KYPropertyValue*) {
  return STATUS_INVALID_ARG;
}

KY_EXPORT _KYStatus KYMGetPropertyValue(const GUID* profile, const GUID* module, const GUID* group,
                                        const GUID* property, _KYPowerType powerType, _KYPropertyValue* value) {
  return readIndex(profile, module, group, property, powerType, value, &power::readACValueIndex,
                   &power::readDCValueIndex);
}

// A duplicate keeps the source's values; its scheme is a copy of the source's.
KY_EXPORT _KYStatus KYMGetPropertyCopyValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                            _KYPropertyValue*) {
  return STATUS_UNSUPPORTED;
}

// Written into the profile's scheme when it has one (a write to the active
// scheme takes effect at its next activation); a profile without a scheme
// keeps the value in the engine only, until its temporary scheme is made.
KY_EXPORT _KYStatus KYMSetPropertyValue(const GUID* profile, const GUID* module, const GUID* group,
                                        const GUID* property, _KYPowerType powerType, const _KYPropertyValue* value) {
  const auto l = layout();
  if (!l || !value || !profile) return STATUS_INVALID_ARG;
  const Setting* s = findSetting(*l, module, group, property);
  if (!s) return STATUS_INVALID_ARG;
  if (!isValidPowerType(powerType)) return STATUS_INVALID_POWER_TYPE;
  if (value->type != KY_UINT32) return STATUS_INVALID_VALUE_TYPE;
  if (!accepts(*s, value->uint32Value)) return STATUS_INVALID_ARG;
  if (!schemeExists(*profile)) return STATUS_OK;
  const plat::ErrorCode rc = powerType == KY_AC ? power::writeACValueIndex(profile, group, property, value->uint32Value)
                                                : power::writeDCValueIndex(profile, group, property, value->uint32Value);
  // A temporary scheme removed meanwhile: its profile keeps the value.
  if (rc == plat::kErrorFileNotFound && !schemeExists(*profile)) return STATUS_OK;
  return statusOf(rc);
}

KY_EXPORT _KYStatus KYMGetPropertyArraySize(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                            std::uint32_t*) {
  return STATUS_INVALID_ARG;
}

KY_EXPORT _KYStatus KYMGetPropertyArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                             std::uint32_t, _KYPropertyValue*) {
  return STATUS_INVALID_ARG;
}

KY_EXPORT _KYStatus KYMGetPropertyCopyArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                                 std::uint32_t, _KYPropertyValue*) {
  return STATUS_UNSUPPORTED;
}

KY_EXPORT _KYStatus KYMSetPropertyArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                             std::uint32_t, const _KYPropertyValue*) {
  return STATUS_INVALID_ARG;
}

KY_EXPORT _KYStatus KYMDeletePropertyArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                                std::uint32_t) {
  return STATUS_INVALID_ARG;
}

// The engine's own languages stand for the module's.
KY_EXPORT _KYStatus KYMGetLocalesCount(const GUID*, std::uint32_t*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMGetLocaleInfo(const GUID*, std::uint32_t, _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMGetLocale(const GUID*, _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMSetLocale(const GUID*, const _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }

KY_EXPORT _KYStatus KYMAllClientsInactive(std::uint32_t) { return STATUS_OK; }
