// The profile store: start-up from profile files and power schemes, the value
// operations at profile level and the profile operations.
#include "engine/core/profiles_manager.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "common/timers.h"
#include "engine/channel/engine_channel.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_texts.h"
#include "engine/core/profile_sync.h"
#include "engine/core/profiles_manager_internal.h"
#include "engine/core/value_hooks.h"
#include "platform/core/text.h"
#include "platform/power/power.h"

namespace engine {

bool GuidBytesLess::operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

namespace pm {

State& state() {
  static State s;
  return s;
}

void setActive(const GUID& g) {
  std::lock_guard<std::mutex> lock(state().activeMutex);
  state().active = g;
}

void notify(_KYNotificationType type, const GUID& profile, const GUID* module, const GUID* group,
            const GUID* property, std::uint32_t arrayIndex, std::uint32_t powerType) {
  _KYNotificationInfo record;
  std::memset(&record, 0, sizeof record);
  record.notificationType = type;
  record.profileGuid = profile;
  if (module) record.moduleGuid = *module;
  if (group) record.groupGuid = *group;
  if (property) record.propertyGuid = *property;
  record.arrayIndex = arrayIndex;
  record.powerType = powerType;
  if (state().notify) state().notify(record);
  else PushNotification(&record);
}

ProfileData* find(const GUID& profile) {
  auto it = state().map.find(profile);
  return it == state().map.end() ? nullptr : it->second.get();
}

bool schemeExists(const GUID& scheme) {
  std::uint8_t buffer[10];
  std::uint32_t size = sizeof buffer;
  const plat::ErrorCode e = plat::power::readFriendlyName(&scheme, nullptr, nullptr, buffer, &size);
  return e == plat::kErrorSuccess || e == plat::kErrorMoreData;
}

bool writeSchemeTexts(const GUID& scheme, std::u16string_view name, std::u16string_view description) {
  const std::u16string n(name), d(description);
  const auto bytes = [](const std::u16string& s) { return static_cast<std::uint32_t>((s.size() + 1) * 2); };
  return plat::power::writeFriendlyName(&scheme, nullptr, nullptr, reinterpret_cast<const std::uint8_t*>(n.c_str()),
                                        bytes(n)) == plat::kErrorSuccess &&
         plat::power::writeDescription(&scheme, nullptr, nullptr, reinterpret_cast<const std::uint8_t*>(d.c_str()),
                                       bytes(d)) == plat::kErrorSuccess;
}

}  // namespace pm

using pm::state;

namespace {

constexpr std::u16string_view kLockName = u"ProfilesManager::Profiles";

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

// A text of a caller, read no further than `capacity` units.
std::u16string boundedText(const char16_t* text, std::size_t capacity) {
  return std::u16string(text, plat::boundedLength(text, capacity));
}

void logDataException(const char* function, _KYStatus status, const GUID& m, const GUID& g, const GUID& p) {
  engineLog(kGroupApply, kError, FormatDataException(function, status, m, g, p));
}

bool isActive(const GUID& profile) { return ProfilesManager::ActiveProfileId() == profile; }

// The nine value operations share this: the pointer checks in their order,
// then the lookup under the lock the caller holds.
struct ValueCall {
  _KYStatus status = STATUS_OK;
  ProfileData* data = nullptr;
};

_KYStatus checkPointers(const GUID* profile, const GUID* module, const GUID* group, const GUID* property,
                        const void* value) {
  if (!profile) return STATUS_INVALID_PROFILE_ID;
  if (!module) return STATUS_INVALID_MODULE_ID;
  if (!group) return STATUS_INVALID_GROUP_ID;
  if (!property) return STATUS_INVALID_PROPERTY_ID;
  if (!value) return STATUS_INVALID_ARG;
  return STATUS_OK;
}

ValueCall lookup(const GUID& profile) {
  ValueCall c;
  auto it = state().map.find(profile);
  if (it == state().map.end()) c.status = STATUS_INVALID_PROFILE_ID;
  else if (!it->second) c.status = STATUS_INTERNAL_CORRUPTION;
  else if (!state().modules) c.status = STATUS_ENGINE_NOT_RUNNING;
  else c.data = it->second.get();
  return c;
}

_KYStatus saveLocked(const GUID& profile, ProfileData& data) {
  if (!state().storage) return STATUS_FAILED;
  const _KYStatus s = state().storage->SaveProfile(profile, data);
  if (s != STATUS_OK) {
    engineLog(kGroupStorage, kError,
              u"Could not save profile " + guidToU16String(profile) + u" (" + std::u16string(plat::fixedView(data.info.profileName)) +
                  u")");
  }
  return s;
}

// The module keeps the values of this profile itself.
bool moduleHoldsValues(const ProfileData& data, const GUID& module) {
  return data.info.PMVisible != 0 && state().modules->ModuleHoldsValues(&module);
}

bool sendsToModule(std::uint8_t fromClient, const GUID& profile, const GUID& module) {
  return fromClient == 1 && (isActive(profile) || state().modules->IsAllProfilesAware(&module));
}

// Pre-set hooks: the verdict of the first hook that decides.
std::uint32_t askPreSetHooks(std::uint32_t operation, const GUID* profile, const GUID* module, const GUID* group,
                             const GUID* property, std::uint32_t index, _KYPowerType powerType,
                             const _KYPropertyValue* value) {
  if (!state().hooks) return KYM_VERDICT_CONTINUE;
  _KYMSetRequest request{};
  request.operation = operation;
  request.profile = profile;
  request.module = module;
  request.group = group;
  request.property = property;
  request.arrayIndex = index;
  request.powerType = powerType;
  request.value = value;
  request.verdict = KYM_VERDICT_CONTINUE;
  state().hooks->CallPreSetHooks(&request, ProfilesManager::ActiveProfileId(), ProfilesManager::CurrentPowerType());
  return request.verdict;
}

// Post-set hook, then the notification, with one record.
void announceChange(_KYNotificationType type, const GUID& profile, const GUID& module, const GUID& group,
                    const GUID& property, std::uint32_t index, _KYPowerType powerType) {
  _KYNotificationInfo record;
  std::memset(&record, 0, sizeof record);
  record.notificationType = type;
  record.profileGuid = profile;
  record.moduleGuid = module;
  record.groupGuid = group;
  record.propertyGuid = property;
  record.arrayIndex = index;
  record.powerType = powerType;
  if (state().hooks)
    state().hooks->CallPostSetHooks(&record, ProfilesManager::ActiveProfileId(), ProfilesManager::CurrentPowerType());
  pm::notify(type, profile, &module, &group, &property, index, powerType);
}

GUID freshGuid() {
  std::random_device rd;
  GUID g{};
  std::uint8_t* b = reinterpret_cast<std::uint8_t*>(&g);
  for (std::size_t i = 0; i < sizeof g; i += 4) {
    const std::uint32_t r = rd();
    std::memcpy(b + i, &r, 4);
  }
  g.Data3 = static_cast<std::uint16_t>((g.Data3 & 0x0FFF) | 0x4000);
  g.Data4[0] = static_cast<std::uint8_t>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

// A scheme text read as the descriptor needs it: 0, 1 read failure, 12 no memory.
_KYStatus readSchemeText(const GUID& scheme, bool description, char16_t* out, std::size_t capacity) {
  const auto read = description ? plat::power::readDescription : plat::power::readFriendlyName;
  std::vector<std::uint8_t> buffer(description ? 2048 : 256);
  std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
  plat::ErrorCode e = read(&scheme, nullptr, nullptr, buffer.data(), &size);
  if (e == plat::kErrorMoreData) {
    try {
      buffer.assign(size, 0);
    } catch (const std::bad_alloc&) {
      return STATUS_OUT_OF_MEMORY;
    }
    e = read(&scheme, nullptr, nullptr, buffer.data(), &size);
  }
  if (e != plat::kErrorSuccess) return STATUS_FAILED;
  std::u16string text(buffer.size() / 2, u'\0');
  std::memcpy(text.data(), buffer.data(), text.size() * 2);
  plat::copyToFixed(out, capacity, std::u16string_view(text.c_str()));
  return STATUS_OK;
}

// Asks the owning libraries for the values a copy of `source` should start
// with. Throws the store's status when a module offers an unfit value.
void CopyProfileValuesFromModules(ProfileData& copy, const GUID& source) {
  for (auto& module : copy.modules) {
    const ContainerRecord* c = state().modules->FindContainerByModule(&module->moduleId);
    if (!c) continue;
    for (auto& group : module->groups) {
      for (auto& property : group->properties) {
        const GUID &m = module->moduleId, &g = group->groupId, &p = property->propertyId;
        for (_KYPowerType pt : {KY_DC, KY_AC}) {
          if (!property->isArray) {
            _KYPropertyValue v;
            std::memset(&v, 0, sizeof v);
            if (c->fn.GetPropertyCopyValue(&source, &m, &g, &p, pt, &v) == STATUS_OK) copy.SetValue(m, g, p, pt, v);
            continue;
          }
          const std::uint32_t n = copy.GetArraySize(m, g, p, pt);
          for (std::uint32_t i = 0; i < n; ++i) {
            _KYPropertyValue v;
            std::memset(&v, 0, sizeof v);
            if (c->fn.GetPropertyCopyArrayValue(&source, &m, &g, &p, pt, i, &v) == STATUS_OK)
              copy.SetArrayValue(m, g, p, pt, i, v);
          }
        }
      }
    }
  }
}

}  // namespace

NamedCriticalSection& ProfilesManager::ProfilesLock() {
  static NamedCriticalSection section{std::u16string(kLockName)};
  return section;
}

GUID ProfilesManager::ActiveProfileId() {
  std::lock_guard<std::mutex> lock(state().activeMutex);
  return state().active;
}

_KYPowerType ProfilesManager::CurrentPowerType() { return static_cast<_KYPowerType>(state().powerType.load()); }

void ProfilesManager::setApplyWaitMsForTesting(std::uint32_t ms) { state().applyWaitMs = ms; }

// ---- Start-up and shutdown ---------------------------------------------

void ProfilesManager::clear() {
  NamedLock lock(u"ProfilesManager::clear", &ProfilesLock());
  state().map.clear();
}

bool ProfilesManager::EnumerateSavedProfiles() {
  std::filesystem::path folder;
  {
    NamedLock lock(u"ProfilesManager::EnumerateSavedProfiles", &ProfilesLock());
    if (state().storage) folder = state().storage->folder();
  }
  if (folder.empty()) return false;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return true;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& file = it->path();
    if (!plat::equalsIgnoreCase(file.extension().string(), std::string_view(".xml"))) continue;
    const std::optional<GUID> id = parseGuid(file.stem().string());
    if (!id) continue;
    std::unique_ptr<ProfileData> data;
    try {
      data = std::make_unique<ProfileData>();
    } catch (const std::bad_alloc&) {
      return false;
    }
    NamedLock lock(u"ProfilesManager::EnumerateSavedProfiles", &ProfilesLock());
    state().map.emplace(*id, std::move(data));
  }
  return true;
}

bool ProfilesManager::EnumeratePowerSchemes() {
  plat::power::SystemBatteryState battery{};
  if (plat::power::getSystemBatteryState(&battery) != plat::kErrorSuccess) return false;
  state().powerType = battery.AcOnLine ? KY_AC : KY_DC;

  GUID active{};
  if (plat::power::getActiveScheme(&active) != plat::kErrorSuccess) return false;
  pm::setActive(active);

  NamedLock lock(u"ProfilesManager::EnumeratePowerSchemes", &ProfilesLock());
  std::uint32_t count = 0;
  for (std::uint32_t index = 0;; ++index) {
    GUID scheme{};
    std::uint32_t size = sizeof scheme;
    if (plat::power::enumerate(nullptr, nullptr, plat::power::Access::Scheme, index,
                               reinterpret_cast<std::uint8_t*>(&scheme), &size) != plat::kErrorSuccess)
      break;
    ++count;
    if (state().map.count(scheme)) continue;
    std::unique_ptr<ProfileData> data;
    try {
      data = std::make_unique<ProfileData>();
    } catch (const std::bad_alloc&) {
      break;
    }
    data->info.readOnly = 0;
    data->info.PMVisible = 1;
    state().map.emplace(scheme, std::move(data));
  }
  return count >= 2;
}

bool LoadProfilesData() {
  NamedLock lock(u"LoadProfilesData", &ProfilesManager::ProfilesLock());
  if (!state().storage || !state().modules) return false;
  std::string block = "LoadProfilesData timing breakdown:";
  WinTickCount timer;
  timer.Start();
  state().storage->CreateSerialization();
  block += "\n\tCreateSerialization: " + seconds(timer.Elapsed()) + "s";
  for (auto& [id, data] : state().map) {
    if (!data) continue;
    timer.Start();
    state().storage->LoadProfile(id, *data);
    const std::string name = plat::toUtf8(plat::fixedView(data->info.profileName));
    block += "\n\tLoadProfileFromStorage< " + name + " >: " + seconds(timer.Elapsed()) + "s";
    if (!SyncProfile(*state().modules, *data, id)) {
      engineLog(kGroupStorage, kTrace, "Failed !SyncProfile()");
      return false;
    }
    timer.Start();
    saveLocked(id, *data);
    block += "\n\tSaveProfileToStorage< " + name + " >: " + seconds(timer.Elapsed()) + "s";
  }
  engineLog(kGroupStorage, kTrace, block);
  return true;
}

namespace {

void tearDown(bool uninitializeModules) {
  ProfilesManager::clear();
  ModulesManager* modules = nullptr;
  {
    NamedLock lock(u"UninitializeProfilesManager", &ProfilesManager::ProfilesLock());
    state().applyDone.reset();
    state().storage.reset();
    modules = state().modules;
    state().modules = nullptr;
    state().hooks = nullptr;
    state().texts = nullptr;
    state().notify = nullptr;
  }
  // Without the lock: a module may wait for threads of its own that are
  // blocked on it. Calls arriving now find the manager stopped.
  if (uninitializeModules && modules) modules->UninitializeModulesManager();
}

}  // namespace

bool InitializeProfilesManager(const ProfilesManagerSetup& setup) {
  if (!setup.modules) return false;
  {
    // A second start without a stop would lose the running one's modules.
    NamedLock lock(u"InitializeProfilesManager", &ProfilesManager::ProfilesLock());
    if (state().modules) return false;
  }
  ProfilesManager::clear();
  {
    NamedLock lock(u"InitializeProfilesManager", &ProfilesManager::ProfilesLock());
    state().modules = setup.modules;
    state().hooks = setup.hooks;
    state().texts = setup.texts;
    state().notify = setup.notify;
    state().applyWaitMs = setup.applyWaitMs;
    state().powerType = KY_AC;
    state().applyDone = std::make_shared<pm::ApplyCompletion>();
  }
  WinTickCount timer;
  std::string timing = "InitializeProfilesManager timing breakdown:";
  timer.Start();
  if (!setup.modules->InitializeModulesManager()) {
    tearDown(false);
    return false;
  }
  timing += "\n\tInitializeModulesManager: " + seconds(timer.Elapsed()) + "s";
  {
    NamedLock lock(u"InitializeProfilesManager", &ProfilesManager::ProfilesLock());
    try {
      state().storage = std::make_unique<ProfileStorage>(
          *setup.modules, setup.profilesFolder.empty() ? GetProfilesPath() : setup.profilesFolder);
    } catch (const std::bad_alloc&) {
    }
  }
  bool ok = state().storage != nullptr;
  timer.Start();
  ok = ok && ProfilesManager::EnumerateSavedProfiles();
  timing += "\n\tEnumerateSavedProfiles: " + seconds(timer.Elapsed()) + "s";
  if (ok) {
    timer.Start();
    ok = ProfilesManager::EnumeratePowerSchemes();
    timing += "\n\tEnumeratePowerSchemes: " + seconds(timer.Elapsed()) + "s";
  }
  if (ok) {
    timer.Start();
    ok = LoadProfilesData();
    timing += "\n\tLoadProfilesData: " + seconds(timer.Elapsed()) + "s";
  }
  engineLog(kGroupHost, kTrace, timing);
  if (!ok) {
    tearDown(true);
    return false;
  }
  return true;
}

bool UninitializeProfilesManager() {
  tearDown(true);
  return true;
}

// ---- Value operations ---------------------------------------------------

_KYStatus ProfilesManager::GetPropertyDefaultValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                                     const GUID* property, _KYPowerType powerType,
                                                     _KYPropertyValue* out) {
  if (_KYStatus s = checkPointers(profile, module, group, property, out)) return s;
  NamedLock lock(u"ProfilesManager::GetPropertyDefaultValueFn", &ProfilesLock());
  ValueCall c = lookup(*profile);
  if (!c.data) return c.status;
  try {
    c.data->GetDefaultValue(*module, *group, *property, powerType, *out);
  } catch (_KYStatus s) {
    logDataException("ProfileData::GetDefaultValue", s, *module, *group, *property);
    return s;
  }
  return STATUS_OK;
}

_KYStatus ProfilesManager::GetPropertyDefaultArraySizeFn(const GUID* profile, const GUID* module, const GUID* group,
                                                         const GUID* property, _KYPowerType powerType,
                                                         std::uint32_t* size) {
  if (_KYStatus s = checkPointers(profile, module, group, property, size)) return s;
  NamedLock lock(u"ProfilesManager::GetPropertyDefaultArraySizeFn", &ProfilesLock());
  ValueCall c = lookup(*profile);
  if (!c.data) return c.status;
  try {
    *size = c.data->GetDefaultArraySize(*module, *group, *property, powerType);
  } catch (_KYStatus s) {
    logDataException("ProfileData::GetDefaultArraySize", s, *module, *group, *property);
    return s;
  }
  return STATUS_OK;
}

_KYStatus ProfilesManager::GetPropertyDefaultArrayValueFn(const GUID* profile, const GUID* module,
                                                          const GUID* group, const GUID* property,
                                                          _KYPowerType powerType, std::uint32_t index,
                                                          _KYPropertyValue* out) {
  if (_KYStatus s = checkPointers(profile, module, group, property, out)) return s;
  NamedLock lock(u"ProfilesManager::GetPropertyDefaultArrayValueFn", &ProfilesLock());
  ValueCall c = lookup(*profile);
  if (!c.data) return c.status;
  try {
    c.data->GetDefaultArrayValue(*module, *group, *property, powerType, index, *out);
  } catch (_KYStatus s) {
    logDataException("ProfileData::GetDefaultArrayValue", s, *module, *group, *property);
    return s;
  }
  return STATUS_OK;
}

_KYStatus ProfilesManager::GetPropertyValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                              const GUID* property, _KYPowerType powerType, _KYPropertyValue* out) {
  if (_KYStatus s = checkPointers(profile, module, group, property, out)) return s;
  NamedLock lock(u"ProfilesManager::GetPropertyValueFn", &ProfilesLock());
  ValueCall c = lookup(*profile);
  if (!c.data) return c.status;
  _KYMPropertyInfo info;
  std::memset(&info, 0, sizeof info);
  if (_KYStatus s = state().modules->GetPropertyInfoFn(module, group, property, &info)) return s;
  if (info.info.isVolatile || info.info.isReadOnly || moduleHoldsValues(*c.data, *module))
    return state().modules->GetPropertyValueFn(profile, module, group, property, powerType, out);
  try {
    c.data->GetValue(*module, *group, *property, powerType, *out);
  } catch (_KYStatus s) {
    logDataException("ProfileData::GetValue", s, *module, *group, *property);
    return s;
  }
  return STATUS_OK;
}

_KYStatus ProfilesManager::SetPropertyValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                              const GUID* property, _KYPowerType powerType,
                                              const _KYPropertyValue* value, std::uint8_t fromClient) {
  if (_KYStatus s = checkPointers(profile, module, group, property, value)) return s;
  NamedLock lock(u"ProfilesManager::SetPropertyValueFn", &ProfilesLock());
  ValueCall c = lookup(*profile);
  if (!c.data) return c.status;
  _KYMPropertyInfo info;
  std::memset(&info, 0, sizeof info);
  if (_KYStatus s = state().modules->GetPropertyInfoFn(module, group, property, &info)) return s;
  if (info.info.isReadOnly) return STATUS_INVALID_ARG;
  // Refused before any module or hook sees it: a module would store it.
  if (!info.info.arrayProperty) {
    if (value->type != info.info.propertyType) return STATUS_INVALID_VALUE_TYPE;
    if (!isValidPowerType(powerType)) return STATUS_INVALID_POWER_TYPE;
  }

  const std::uint32_t verdict =
      askPreSetHooks(KYM_SET_VALUE, profile, module, group, property, 0, powerType, value);
  if (verdict == KYM_VERDICT_REFUSE) return STATUS_FAILED;
  _KYStatus saved = STATUS_OK;
  if (verdict != KYM_VERDICT_TAKE_OVER) {
    _KYStatus status = STATUS_OK;
    if (sendsToModule(fromClient, *profile, *module))
      status = state().modules->SetPropertyValueFn(profile, module, group, property, powerType, value);
    const bool isVolatile = info.info.isVolatile != 0;
    if (status == STATUS_OK && !isVolatile && !moduleHoldsValues(*c.data, *module)) {
      try {
        c.data->SetValue(*module, *group, *property, powerType, *value);
      } catch (_KYStatus s) {
        logDataException("ProfileData::SetValue", s, *module, *group, *property);
        return s;
      }
    }
    if (status != STATUS_OK) return status;
    // A value that is not written to the file is lost at the next start: the
    // caller must hear of it (after the others, since memory did change).
    if (!isVolatile) saved = saveLocked(*profile, *c.data);
  }
  announceChange(PropertyValueChanged, *profile, *module, *group, *property, 0, powerType);
  return saved;
}

_KYStatus ProfilesManager::GetPropertyArraySizeFn(const GUID* profile, const GUID* module, const GUID* group,
                                                  const GUID* property, _KYPowerType powerType,
                                                  std::uint32_t* size) {
  if (_KYStatus s = checkPointers(profile, module, group, property, size)) return s;
  NamedLock lock(u"ProfilesManager::GetPropertyArraySizeFn", &ProfilesLock());
  ValueCall c = lookup(*profile);
  if (!c.data) return c.status;
  _KYMPropertyInfo info;
  std::memset(&info, 0, sizeof info);
  if (_KYStatus s = state().modules->GetPropertyInfoFn(module, group, property, &info)) return s;
  if (info.info.isReadOnly || moduleHoldsValues(*c.data, *module))
    return state().modules->GetPropertyArraySizeFn(profile, module, group, property, powerType, size);
  try {
    *size = c.data->GetArraySize(*module, *group, *property, powerType);
  } catch (_KYStatus s) {
    logDataException("ProfileData::GetArraySize", s, *module, *group, *property);
    return s;
  }
  return STATUS_OK;
}

_KYStatus ProfilesManager::GetPropertyArrayValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                                   const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                                   _KYPropertyValue* out) {
  if (_KYStatus s = checkPointers(profile, module, group, property, out)) return s;
  NamedLock lock(u"ProfilesManager::GetPropertyArrayValueFn", &ProfilesLock());
  ValueCall c = lookup(*profile);
  if (!c.data) return c.status;
  _KYMPropertyInfo info;
  std::memset(&info, 0, sizeof info);
  if (_KYStatus s = state().modules->GetPropertyInfoFn(module, group, property, &info)) return s;
  if (info.info.isReadOnly || moduleHoldsValues(*c.data, *module))
    return state().modules->GetPropertyArrayValueFn(profile, module, group, property, powerType, index, out);
  try {
    c.data->GetArrayValue(*module, *group, *property, powerType, index, *out);
  } catch (_KYStatus s) {
    logDataException("ProfileData::GetArrayValue", s, *module, *group, *property);
    return s;
  }
  return STATUS_OK;
}

_KYStatus ProfilesManager::SetPropertyArrayValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                                   const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                                   const _KYPropertyValue* value, std::uint8_t fromClient) {
  if (_KYStatus s = checkPointers(profile, module, group, property, value)) return s;
  NamedLock lock(u"ProfilesManager::SetPropertyArrayValueFn", &ProfilesLock());
  ValueCall c = lookup(*profile);
  if (!c.data) return c.status;
  _KYMPropertyInfo info;
  std::memset(&info, 0, sizeof info);
  if (_KYStatus s = state().modules->GetPropertyInfoFn(module, group, property, &info)) return s;
  if (info.info.isReadOnly) return STATUS_INVALID_ARG;

  const std::uint32_t verdict =
      askPreSetHooks(KYM_SET_ARRAY_VALUE, profile, module, group, property, index, powerType, value);
  if (verdict == KYM_VERDICT_REFUSE) return STATUS_FAILED;
  bool appended = false;
  _KYStatus saved = STATUS_OK;
  if (verdict != KYM_VERDICT_TAKE_OVER) {
    if (!moduleHoldsValues(*c.data, *module)) {
      try {
        appended = index == c.data->GetArraySize(*module, *group, *property, powerType);
        c.data->SetArrayValue(*module, *group, *property, powerType, index, *value);
      } catch (_KYStatus s) {
        logDataException("ProfileData::SetArrayValue", s, *module, *group, *property);
        return s;
      }
    }
    _KYStatus status = STATUS_OK;
    if (sendsToModule(fromClient, *profile, *module))
      status = state().modules->SetPropertyArrayValueFn(profile, module, group, property, powerType, index, value);
    saved = saveLocked(*profile, *c.data);
    if (status != STATUS_OK) return status;
  }
  announceChange(appended ? PropertyArrayValueAdded : PropertyValueChanged, *profile, *module, *group, *property,
                 index, powerType);
  return saved;
}

_KYStatus ProfilesManager::DeletePropertyArrayValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                                      const GUID* property, _KYPowerType powerType,
                                                      std::uint32_t index, std::uint8_t fromClient) {
  // No value travels with a delete; the last check stands for it.
  if (_KYStatus s = checkPointers(profile, module, group, property, &index)) return s;
  NamedLock lock(u"ProfilesManager::DeletePropertyArrayValueFn", &ProfilesLock());
  ValueCall c = lookup(*profile);
  if (!c.data) return c.status;
  _KYMPropertyInfo info;
  std::memset(&info, 0, sizeof info);
  if (_KYStatus s = state().modules->GetPropertyInfoFn(module, group, property, &info)) return s;
  if (info.info.isReadOnly) return STATUS_INVALID_ARG;

  const std::uint32_t verdict =
      askPreSetHooks(KYM_DELETE_ARRAY_VALUE, profile, module, group, property, index, powerType, nullptr);
  if (verdict == KYM_VERDICT_REFUSE) return STATUS_FAILED;
  _KYStatus saved = STATUS_OK;
  if (verdict != KYM_VERDICT_TAKE_OVER) {
    if (!moduleHoldsValues(*c.data, *module)) {
      try {
        c.data->DeleteArrayValue(*module, *group, *property, powerType, index);
      } catch (_KYStatus s) {
        logDataException("ProfileData::DeleteArrayValue", s, *module, *group, *property);
        return s;
      }
    }
    _KYStatus status = STATUS_OK;
    if (sendsToModule(fromClient, *profile, *module))
      status = state().modules->DeletePropertyArrayValueFn(profile, module, group, property, powerType, index);
    saved = saveLocked(*profile, *c.data);
    if (status != STATUS_OK) return status;
  }
  announceChange(PropertyArrayValueDeleted, *profile, *module, *group, *property, index, powerType);
  return saved;
}

// ---- Profile operations -------------------------------------------------

std::uint32_t ProfilesManager::GetProfileCount() {
  NamedLock lock(u"ProfilesManager::GetProfileCount", &ProfilesLock());
  return static_cast<std::uint32_t>(state().map.size());
}

_KYStatus ProfilesManager::GetProfileInfo(const GUID* profile, _KYProfileInfo* out) {
  if (!profile || !out) return STATUS_INVALID_ARG;
  NamedLock lock(u"ProfilesManager::GetProfileInfo", &ProfilesLock());
  auto it = state().map.find(*profile);
  if (it == state().map.end() || !it->second) return STATUS_INVALID_ARG;
  const ProfileData& data = *it->second;
  _KYProfileInfo info;
  if (data.info.PMVisible) {
    std::memset(&info, 0, sizeof info);
    info.profileId = it->first;
    info.readOnly = data.info.readOnly;
    info.PMVisible = data.info.PMVisible;
    if (_KYStatus s = readSchemeText(it->first, false, info.profileName, KY_NAME_CHARS)) return s;
    if (_KYStatus s = readSchemeText(it->first, true, info.profileDescription, KY_DESCRIPTION_CHARS)) return s;
  } else {
    std::memcpy(&info, &data.info, sizeof info);
    info.profileId = it->first;
  }
  std::memcpy(out, &info, sizeof info);
  return STATUS_OK;
}

_KYStatus ProfilesManager::GetProfileInfoByIndex(std::uint32_t index, _KYProfileInfo* out) {
  if (!out) return STATUS_INVALID_ARG;
  NamedLock lock(u"ProfilesManager::GetProfileInfoByIndex", &ProfilesLock());
  if (index >= state().map.size()) return STATUS_INDEX_OUT_OF_BOUNDS;
  auto it = state().map.begin();
  std::advance(it, index);
  const GUID id = it->first;
  return GetProfileInfo(&id, out);
}

_KYStatus ProfilesManager::DuplicateProfile(const GUID* source, GUID* newProfile, const char16_t* name,
                                            const char16_t* description) {
  if (!source || !newProfile || !name || !description) return STATUS_INVALID_ARG;
  if (*newProfile == ActiveProfileId()) return STATUS_INVALID_ARG;
  NamedLock lock(u"ProfilesManager::DuplicateProfile", &ProfilesLock());
  ProfileData* src = pm::find(*source);
  if (!src || !state().modules || !state().storage) return STATUS_INVALID_ARG;
  if (state().map.count(*newProfile)) return STATUS_INVALID_ARG;

  const std::u16string newName = boundedText(name, KY_NAME_CHARS - 1);
  const std::u16string newDescription = boundedText(description, KY_DESCRIPTION_CHARS - 1);
  std::unique_ptr<ProfileData> copy;
  try {
    copy = std::make_unique<ProfileData>(*src);
  } catch (...) {
    return STATUS_FAILED;
  }
  plat::copyToFixed(copy->info.profileName, newName);
  plat::copyToFixed(copy->info.profileDescription, newDescription);
  plat::copyToFixed(copy->profileClass, u"");

  try {
    CopyProfileValuesFromModules(*copy, *source);
  } catch (_KYStatus s) {
    engineLog(kGroupApply, kError,
              u"DuplicateProfile: a module offered a copy value the profile cannot hold (status " +
                  plat::toUtf16(std::to_string(s)) + u"); nothing was made");
    return STATUS_FAILED;
  }

  GUID id = *newProfile;
  bool madeScheme = false;
  if (copy->info.PMVisible) {
    if (plat::power::duplicateScheme(*source, &id) != plat::kErrorSuccess) return STATUS_FAILED;
    madeScheme = true;
    if (state().map.count(id) || !pm::writeSchemeTexts(id, newName, newDescription)) {
      plat::power::deleteScheme(id);
      return STATUS_FAILED;
    }
  } else if (isNullGuid(id)) {
    do id = freshGuid();
    while (state().map.count(id));
  }
  copy->info.profileId = id;

  ProfileData& stored = *copy;
  state().map.emplace(id, std::move(copy));
  // A profile that is not on disk would be gone at the next start.
  if (saveLocked(id, stored) != STATUS_OK) {
    state().map.erase(id);
    state().storage->DeleteProfileFile(id);
    if (madeScheme) plat::power::deleteScheme(id);
    return STATUS_FAILED;
  }
  *newProfile = id;
  pm::notify(ProfileAdded, id);
  return STATUS_OK;
}

namespace {

// Name (description = false) or description of a profile.
_KYStatus setProfileText(const GUID* profile, const char16_t* text, bool description) {
  if (!profile || !text) return STATUS_INVALID_ARG;
  NamedLock lock(description ? u"ProfilesManager::SetProfileDescription" : u"ProfilesManager::SetProfileName",
                 &ProfilesManager::ProfilesLock());
  ProfileData* data = pm::find(*profile);
  if (!data) return STATUS_INVALID_ARG;
  const std::size_t capacity = description ? KY_DESCRIPTION_CHARS : KY_NAME_CHARS;
  const std::u16string value = boundedText(text, capacity - 1);
  if (data->info.PMVisible) {
    const std::u16string bytes = value;
    const auto write = description ? plat::power::writeDescription : plat::power::writeFriendlyName;
    if (write(profile, nullptr, nullptr, reinterpret_cast<const std::uint8_t*>(bytes.c_str()),
              static_cast<std::uint32_t>((bytes.size() + 1) * 2)) != plat::kErrorSuccess)
      return STATUS_FAILED;
  }
  // Kept in the profile (and its file) as well, so the name survives a
  // restart even where the scheme is not the source of the texts.
  if (description) plat::copyToFixed(data->info.profileDescription, value);
  else plat::copyToFixed(data->info.profileName, value);
  const _KYStatus saved = saveLocked(*profile, *data);
  pm::notify(ProfileInfoChanged, *profile);
  return saved;
}

}  // namespace

_KYStatus ProfilesManager::SetProfileName(const GUID* profile, const char16_t* name) {
  return setProfileText(profile, name, false);
}

_KYStatus ProfilesManager::SetProfileDescription(const GUID* profile, const char16_t* description) {
  return setProfileText(profile, description, true);
}

_KYStatus ProfilesManager::SetProfileClass(const GUID* profile, const _KYLocaleInfo* profileClass) {
  if (!profile || !profileClass) return STATUS_INVALID_ARG;
  NamedLock lock(u"ProfilesManager::SetProfileClass", &ProfilesLock());
  ProfileData* data = pm::find(*profile);
  if (!data) return STATUS_INVALID_ARG;
  plat::copyToFixed(data->profileClass, plat::fixedView(profileClass->localeName));
  const _KYStatus saved = saveLocked(*profile, *data);
  pm::notify(ProfileClassInfoChanged, *profile);
  return saved;
}

_KYStatus ProfilesManager::GetProfileClass(const GUID* profile, _KYLocaleInfo* out) {
  if (!profile || !out) return STATUS_INVALID_ARG;
  NamedLock lock(u"ProfilesManager::GetProfileClass", &ProfilesLock());
  ProfileData* data = pm::find(*profile);
  if (!data) return STATUS_INVALID_ARG;
  _KYLocaleInfo result;
  std::memset(&result, 0, sizeof result);
  if (data->profileClass[0]) {
    plat::copyToFixed(result.localeName, plat::fixedView(data->profileClass));
  } else {
    const bool builtIn = *profile == plat::power::kSchemeBalanced || *profile == plat::power::kSchemeHighPerformance ||
                         *profile == plat::power::kSchemePowerSaver;
    char16_t text[KY_NAME_CHARS] = {};
    if (!state().texts ||
        state().texts->GetLocalizedString(nullptr, builtIn ? 1013 : 1014, text, KY_NAME_CHARS) != STATUS_OK)
      plat::copyToFixed(text, builtIn ? u"WINDOWS" : u"USER");
    plat::copyToFixed(result.localeName, plat::fixedView(text));
  }
  std::memcpy(out, &result, sizeof result);
  return STATUS_OK;
}

_KYStatus ProfilesManager::DeleteProfile(const GUID* profile) {
  if (!profile) return STATUS_INVALID_ARG;
  if (*profile == ActiveProfileId()) return STATUS_INVALID_ARG;
  NamedLock lock(u"ProfilesManager::DeleteProfile", &ProfilesLock());
  auto it = state().map.find(*profile);
  if (it == state().map.end()) return STATUS_INVALID_ARG;
  // A profile without its own scheme can still have a temporary one left
  // from an earlier activation; it goes too (a failure is of no matter).
  plat::power::deleteScheme(*profile);
  state().map.erase(it);
  if (state().storage) state().storage->DeleteProfileFile(*profile);
  pm::notify(ProfileDeleted, *profile);
  return STATUS_OK;
}

}  // namespace engine
