#include "engine/core/profile_sync.h"

#include <cstring>

#include "engine/core/engine_log.h"

namespace engine {
namespace {

void logStep(const char* text) { engineLog(kGroupStorage, kError, std::string_view(text)); }

template <typename T>
T zeroed() {
  T v;
  std::memset(&v, 0, sizeof v);
  return v;
}

}  // namespace

bool InitializeNewProperty(const ModulesManager& modules, ProfileData& profile, const GUID& profileId,
                           const GUID& moduleId, const GUID& groupId, const _KYMPropertyInfo& property) {
  const GUID& propertyId = property.info.propertyId;
  try {
    for (_KYPowerType pt : {KY_AC, KY_DC}) {
      if (property.info.arrayProperty != 0) {
        std::uint32_t n = 0;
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
        v = zeroed<_KYPropertyValue>();
        if (modules.GetPropertyValueFn(&profileId, &moduleId, &groupId, &propertyId, pt, &v) != STATUS_OK) {
          logStep(pt == KY_AC ? " ProfilesManager::InitializeNewProperty( GetPropertyValueFn<KY_AC> ) "
                              : " ProfilesManager::InitializeNewProperty( GetPropertyValueFn<KY_DC> ) ");
          return false;
        }
      }
      profile.SetValue(moduleId, groupId, propertyId, pt, v);
    }
  } catch (_KYStatus) {
    return false;
  }
  return true;
}

bool InitializeNewGroup(const ModulesManager& modules, ProfileData& profile, const GUID& profileId,
                        const GUID& moduleId, const GUID& groupId) {
  std::uint32_t count = 0;
  if (modules.GetPropertiesCountFn(&moduleId, &groupId, &count) != STATUS_OK) {
    logStep(" ProfilesManager::InitializeNewGroup( ModulesManager::GetPropertiesCountFn ) ");
    return false;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    auto info = zeroed<_KYMPropertyInfo>();
    if (modules.GetPropertyInfoByIndexFn(&moduleId, &groupId, i, &info) != STATUS_OK) {
      logStep(" ProfilesManager::InitializeNewGroup( ModulesManager::GetPropertyInfoByIndexFn ) ");
      return false;
    }
    if (info.info.isReadOnly != 0 || info.info.isVolatile != 0) continue;  // never kept in profiles
    bool added = false;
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

bool InitializeNewModule(const ModulesManager& modules, ProfileData& profile, const GUID& profileId,
                         const GUID& moduleId) {
  std::uint32_t count = 0;
  if (modules.GetGroupCountFn(&moduleId, &count) != STATUS_OK) {
    logStep(" ProfilesManager::InitializeNewModule( ModulesManager::GetGroupCountFn ) ");
    return false;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    auto info = zeroed<_KYMGroupInfo>();
    if (modules.GetGroupInfoByIndexFn(&moduleId, i, &info) != STATUS_OK) {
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
    if (!InitializeNewGroup(modules, profile, profileId, moduleId, info.info.groupId)) {
      logStep(" ProfilesManager::InitializeNewModule( InitializeNewGroup ) ");
      return false;
    }
  }
  return true;
}

bool SyncProfile(const ModulesManager& modules, ProfileData& profile, const GUID& profileId) {
  for (std::uint32_t i = 0; i < modules.moduleCount(); ++i) {
    auto info = zeroed<_KYMModuleInfo>();
    if (modules.GetModuleInfoByIndexFn(i, &info) != STATUS_OK) {
      logStep(" SyncProfile( ModulesManager::GetModuleInfoByIndexFn ) ");
      return false;
    }
    const GUID moduleId = info.info.moduleId;
    _KYStatus added = profile.AddModule(moduleId);
    if (added == STATUS_OK_FALSE) continue;
    if (added != STATUS_OK) {
      logStep(" SyncProfile( profileData->AddModule ) ");
      return false;
    }
    if (!InitializeNewModule(modules, profile, profileId, moduleId)) {
      logStep(" SyncProfile( ProfilesManager::InitializeNewModule ) ");
      return false;
    }
  }
  return true;
}

}  // namespace engine
