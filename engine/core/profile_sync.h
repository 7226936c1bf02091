#pragma once
// Bringing a profile in step with the loaded modules: the profile gets every
// module, group and property the modules offer (read-only and volatile
// properties excepted), with the modules' defaults as default and current
// values. Used when a profile is created, when its file lacks a module,
// group or property, and by the synchronisation after a load.
#include "engine/core/modules_manager.h"
#include "engine/core/profile_data.h"

namespace engine {

// Each answers false after logging the failing step (group 25, ERROR).
bool InitializeNewModule(const ModulesManager& modules, ProfileData& profile, const GUID& profileId,
                         const GUID& moduleId);
bool InitializeNewGroup(const ModulesManager& modules, ProfileData& profile, const GUID& profileId,
                        const GUID& moduleId, const GUID& groupId);
bool InitializeNewProperty(const ModulesManager& modules, ProfileData& profile, const GUID& profileId,
                           const GUID& moduleId, const GUID& groupId, const _KYMPropertyInfo& property);

// Adds every module the manager knows (hidden ones included) that the
// profile lacks; a module already present is left exactly as it is.
bool SyncProfile(const ModulesManager& modules, ProfileData& profile, const GUID& profileId);

}  // namespace engine
