/*
 * Fills a profile from what the loaded modules list of themselves. The work goes down four levels,
 * from SyncProfile over modules and groups to the single property, and each level adds its entry
 * to the profile before the next one puts something into it. A failure stops the walk and is
 * passed up as false, while what was added before it stays in the profile. Lists are asked through
 * a ModuleListing, the caller's or a local one that keeps nothing; default values are asked of the
 * manager directly, since those calls carry the profile's id.
 */
#include "engine/core/profile_sync.h"

#include <cstring>

#include "engine/core/engine_log.h"

namespace engine {
namespace {

void logStep(const char* text) { engineLog(kGroupStorage, kError, std::string_view(text)); }

// Cleared with memset so that padding is zero as well as the fields; T must be a plain struct for
// this to be allowed.
template <typename T>
T zeroed() {
  T v;
  std::memset(&v, 0, sizeof v);
  return v;
}

}  // namespace

// Each GUID fills two of the five words and the index the last, so no word is left unset. The
// multiplication comes between the words, so the same GUID as module or as group gives different
// results, and the shift brings high bits down to the low ones.
std::size_t ModuleListing::KeyHash::operator()(const Key& k) const noexcept {
  std::uint64_t words[5];
  std::memcpy(words, &k.module, sizeof k.module);
  std::memcpy(words + 2, &k.group, sizeof k.group);
  words[4] = k.index;
  std::uint64_t h = 0;
  for (std::uint64_t w : words) {
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  return static_cast<std::size_t>(h);
}

// `out` is both where the module writes and what gets kept, so `ask` has to fill it before it
// returns. A positive status is a failure: it is passed on but not kept, and the next call asks
// the module again.
template <typename T, typename Ask>
_KYStatus ModuleListing::answer(Kept<Answer<T>>& kept, const Key& key, T* out, Ask&& ask) {
  if (!keep_ || !out) return ask();
  if (auto it = kept.find(key); it != kept.end()) {
    *out = it->second.value;
    return it->second.status;
  }
  const _KYStatus s = ask();
  if (s <= 0) kept.insert_or_assign(key, Answer<T>{s, *out});
  return s;
}

// Each kind of question has its own map, so a module index with empty GUIDs cannot meet another
// question's key.
_KYStatus ModuleListing::GetModuleInfoByIndexFn(std::uint32_t index, _KYMModuleInfo* out) {
  return answer(moduleInfos_, Key{{}, {}, index}, out, [&] { return modules_.GetModuleInfoByIndexFn(index, out); });
}

_KYStatus ModuleListing::GetGroupCountFn(const GUID* module, std::uint32_t* count) {
  // A null GUID cannot form a key, so the manager gets the call as it came and decides the status.
  if (!module) return modules_.GetGroupCountFn(module, count);
  return answer(groupCounts_, Key{*module, {}, 0}, count, [&] { return modules_.GetGroupCountFn(module, count); });
}

_KYStatus ModuleListing::GetGroupInfoByIndexFn(const GUID* module, std::uint32_t index, _KYMGroupInfo* out) {
  if (!module) return modules_.GetGroupInfoByIndexFn(module, index, out);
  return answer(groups_, Key{*module, {}, index}, out,
                [&] { return modules_.GetGroupInfoByIndexFn(module, index, out); });
}

_KYStatus ModuleListing::GetPropertiesCountFn(const GUID* module, const GUID* group, std::uint32_t* count) {
  if (!module || !group) return modules_.GetPropertiesCountFn(module, group, count);
  return answer(propertyCounts_, Key{*module, *group, 0}, count,
                [&] { return modules_.GetPropertiesCountFn(module, group, count); });
}

// A pointer to a kept description stays good while others are added, because unordered_map does
// not move its elements. One to `scratch` lasts only until the next call that uses the same
// scratch.
_KYStatus ModuleListing::PropertyInfoByIndex(const GUID* module, const GUID* group, std::uint32_t index,
                                             _KYMPropertyInfo& scratch, const _KYMPropertyInfo*& info) {
  // Set before anything can fail, so `info` is never left null.
  info = &scratch;
  const bool keeps = keep_ && module && group;
  if (keeps) {
    if (auto it = properties_.find(Key{*module, *group, index}); it != properties_.end()) {
      info = &it->second.value;
      return it->second.status;
    }
  }
  std::memset(&scratch, 0, sizeof scratch);
  const _KYStatus s = modules_.GetPropertyInfoByIndexFn(module, group, index, &scratch);
  if (keeps && s <= 0) {
    auto kept = properties_.insert_or_assign(Key{*module, *group, index}, Answer<_KYMPropertyInfo>{s, scratch});
    info = &kept.first->second.value;
  }
  return s;
}

// The property must already be in the profile. Every answer other than STATUS_OK ends the work,
// even one that is not a failure elsewhere, and a status thrown inside the loop counts as false
// too.
bool InitializeNewProperty(const ModulesManager& modules, ProfileData& profile, const GUID& profileId,
                           const GUID& moduleId, const GUID& groupId, const _KYMPropertyInfo& property) {
  const GUID& propertyId = property.info.propertyId;
  try {
    for (_KYPowerType pt : {KY_AC, KY_DC}) {
      if (property.info.arrayProperty != 0) {
        std::uint32_t n = 0;
        // The size is asked per power type, so AC and DC arrays may differ in length. A size of 3
        // sets elements 0, 1 and 2, each as default and as current value; a size of 0 sets none.
        if (modules.GetPropertyDefaultArraySizeFn(&profileId, &moduleId, &groupId, &propertyId, pt, &n) != STATUS_OK)
          return false;
        for (std::uint32_t i = 0; i < n; ++i) {
          auto v = zeroed<_KYPropertyValue>();
          if (modules.GetPropertyDefaultArrayValueFn(&profileId, &moduleId, &groupId, &propertyId, pt, i, &v) !=
              STATUS_OK)
            return false;
          profile.SetDefaultArrayValue(moduleId, groupId, propertyId, pt, i, v);
          profile.SetArrayValue(moduleId, groupId, propertyId, pt, i, v);
        }
        continue;
      }
      auto v = zeroed<_KYPropertyValue>();
      if (modules.GetPropertyDefaultValueFn(&profileId, &moduleId, &groupId, &propertyId, pt, &v) != STATUS_OK) {
        logStep(pt == KY_AC ? " ProfilesManager::InitializeNewProperty( GetPropertyDefaultValueFn<KY_AC> ) "
                            : " ProfilesManager::InitializeNewProperty( GetPropertyDefaultValueFn<KY_DC> ) ");
        return false;
      }
      profile.SetDefaultValue(moduleId, groupId, propertyId, pt, v);
      // The power settings live in the scheme: the profile starts from them.
      if (moduleId == GUID_POWER_SETTINGS_MODULE) {
        // Cleared again so that nothing of the default, already stored above, shows through in the
        // current value.
        v = zeroed<_KYPropertyValue>();
        if (modules.GetPropertyValueFn(&profileId, &moduleId, &groupId, &propertyId, pt, &v) != STATUS_OK) {
          logStep(pt == KY_AC ? " ProfilesManager::InitializeNewProperty( GetPropertyValueFn<KY_AC> ) "
                              : " ProfilesManager::InitializeNewProperty( GetPropertyValueFn<KY_DC> ) ");
          return false;
        }
      }
      // For the other modules `v` still holds the default, which so becomes the current value.
      profile.SetValue(moduleId, groupId, propertyId, pt, v);
    }
  } catch (_KYStatus) {
    return false;
  }
  return true;
}

// The group must already be in the profile. Without a listing, `direct` passes each question
// straight to the manager, so the loop needs only one form.
bool InitializeNewGroup(const ModulesManager& modules, ProfileData& profile, const GUID& profileId,
                        const GUID& moduleId, const GUID& groupId, ModuleListing* listing) {
  ModuleListing direct(modules, false);
  ModuleListing& list = listing ? *listing : direct;
  std::uint32_t count = 0;
  if (list.GetPropertiesCountFn(&moduleId, &groupId, &count) != STATUS_OK) {
    logStep(" ProfilesManager::InitializeNewGroup( ModulesManager::GetPropertiesCountFn ) ");
    return false;
  }
  // Shared by all rounds: a description that is not kept is overwritten by the next one, so each
  // round finishes with it first.
  _KYMPropertyInfo scratch;
  for (std::uint32_t i = 0; i < count; ++i) {
    const _KYMPropertyInfo* answer = nullptr;
    if (list.PropertyInfoByIndex(&moduleId, &groupId, i, scratch, answer) != STATUS_OK) {
      logStep(" ProfilesManager::InitializeNewGroup( ModulesManager::GetPropertyInfoByIndexFn ) ");
      return false;
    }
    const _KYMPropertyInfo& info = *answer;
    if (info.info.isReadOnly != 0 || info.info.isVolatile != 0) continue;  // never kept in profiles
    bool added = false;
    // A thrown status and a false answer are treated alike.
    try {
      added = profile.AddProperty(moduleId, groupId, info.info.propertyId, info.info.arrayProperty != 0,
                                  info.info.propertyType);
    } catch (_KYStatus) {
      added = false;
    }
    if (!added) {
      logStep(" ProfilesManager::InitializeNewGroup( profileData->AddProperty ) ");
      return false;
    }
    if (!InitializeNewProperty(modules, profile, profileId, moduleId, groupId, info)) {
      logStep(" ProfilesManager::InitializeNewGroup( InitializeNewProperty ) ");
      return false;
    }
  }
  return true;
}

// Hands on `listing` rather than `list`, so a null stays null and the group step makes its own
// pass-through.
bool InitializeNewModule(const ModulesManager& modules, ProfileData& profile, const GUID& profileId,
                         const GUID& moduleId, ModuleListing* listing) {
  ModuleListing direct(modules, false);
  ModuleListing& list = listing ? *listing : direct;
  std::uint32_t count = 0;
  if (list.GetGroupCountFn(&moduleId, &count) != STATUS_OK) {
    logStep(" ProfilesManager::InitializeNewModule( ModulesManager::GetGroupCountFn ) ");
    return false;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    auto info = zeroed<_KYMGroupInfo>();
    if (list.GetGroupInfoByIndexFn(&moduleId, i, &info) != STATUS_OK) {
      logStep(" ProfilesManager::InitializeNewModule( ModulesManager::GetGroupInfoByIndexFn ) ");
      return false;
    }
    bool added = false;
    try {
      added = profile.AddGroup(moduleId, info.info.groupId);
    } catch (_KYStatus) {
      added = false;
    }
    if (!added) {
      logStep(" ProfilesManager::InitializeNewModule( profileData->AddGroup ) ");
      return false;
    }
    if (!InitializeNewGroup(modules, profile, profileId, moduleId, info.info.groupId, listing)) {
      logStep(" ProfilesManager::InitializeNewModule( InitializeNewGroup ) ");
      return false;
    }
  }
  return true;
}

bool SyncProfile(const ModulesManager& modules, ProfileData& profile, const GUID& profileId,
                 ModuleListing* listing) {
  ModuleListing direct(modules, false);
  ModuleListing& list = listing ? *listing : direct;
  for (std::uint32_t i = 0; i < modules.moduleCount(); ++i) {
    auto info = zeroed<_KYMModuleInfo>();
    if (list.GetModuleInfoByIndexFn(i, &info) != STATUS_OK) {
      logStep(" SyncProfile( ModulesManager::GetModuleInfoByIndexFn ) ");
      return false;
    }
    const GUID moduleId = info.info.moduleId;
    _KYStatus added = profile.AddModule(moduleId);
    // Already present, from the file or from an earlier record with the same GUID; its values must
    // not be replaced by defaults.
    if (added == STATUS_OK_FALSE) continue;
    if (added != STATUS_OK) {
      logStep(" SyncProfile( profileData->AddModule ) ");
      return false;
    }
    if (!InitializeNewModule(modules, profile, profileId, moduleId, listing)) {
      logStep(" SyncProfile( ProfilesManager::InitializeNewModule ) ");
      return false;
    }
  }
  return true;
}

}  // namespace engine
