#pragma once
// Bringing a profile in step with the loaded modules: the profile gets every
// module, group and property the modules offer (read-only and volatile
// properties excepted), with the modules' defaults as default and current
// values. Used when a profile is created, when its file lacks a module,
// group or property, and by the synchronisation after a load.
#include <unordered_map>

#include "engine/core/modules_manager.h"
#include "engine/core/profile_data.h"

namespace engine {

// What the modules list of themselves (modules, groups and properties by
// index), as the manager answers it. One that keeps its answers asks each
// question once, while many profiles are loaded in a row: the lists do not
// depend on the profile. Only answers without a failure are kept.
class ModuleListing {
 public:
  explicit ModuleListing(const ModulesManager& modules, bool keep = true) : modules_(modules), keep_(keep) {}

  _KYStatus GetModuleInfoByIndexFn(std::uint32_t index, _KYMModuleInfo* out);
  _KYStatus GetGroupCountFn(const GUID* module, std::uint32_t* count);
  _KYStatus GetGroupInfoByIndexFn(const GUID* module, std::uint32_t index, _KYMGroupInfo* out);
  _KYStatus GetPropertiesCountFn(const GUID* module, const GUID* group, std::uint32_t* count);
  // A property's description without copying a kept one: `info` points at
  // it, or at `scratch` (zeroed, then filled by the module) when not kept.
  _KYStatus PropertyInfoByIndex(const GUID* module, const GUID* group, std::uint32_t index,
                                _KYMPropertyInfo& scratch, const _KYMPropertyInfo*& info);

 private:
  struct Key {
    GUID module{}, group{};
    std::uint32_t index = 0;
    bool operator==(const Key& o) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  template <typename T>
  using Kept = std::unordered_map<Key, T, KeyHash>;
  template <typename T>
  struct Answer {
    _KYStatus status;
    T value;
  };
  template <typename T, typename Ask>
  _KYStatus answer(Kept<Answer<T>>& kept, const Key& key, T* out, Ask&& ask);

  const ModulesManager& modules_;
  const bool keep_;
  Kept<Answer<_KYMModuleInfo>> moduleInfos_;
  Kept<Answer<std::uint32_t>> groupCounts_;
  Kept<Answer<_KYMGroupInfo>> groups_;
  Kept<Answer<std::uint32_t>> propertyCounts_;
  Kept<Answer<_KYMPropertyInfo>> properties_;
};

// Each answers false after logging the failing step (group 25, ERROR). A
// listing, when given, answers what they ask of the modules' lists.
bool InitializeNewModule(const ModulesManager& modules, ProfileData& profile, const GUID& profileId,
                         const GUID& moduleId, ModuleListing* listing = nullptr);
bool InitializeNewGroup(const ModulesManager& modules, ProfileData& profile, const GUID& profileId,
                        const GUID& moduleId, const GUID& groupId, ModuleListing* listing = nullptr);
bool InitializeNewProperty(const ModulesManager& modules, ProfileData& profile, const GUID& profileId,
                           const GUID& moduleId, const GUID& groupId, const _KYMPropertyInfo& property);

// Adds every module the manager knows (hidden ones included) that the
// profile lacks; a module already present is left exactly as it is.
bool SyncProfile(const ModulesManager& modules, ProfileData& profile, const GUID& profileId,
                 ModuleListing* listing = nullptr);

}  // namespace engine
