// The apply walk: sends a profile's current values for one power type to the
// modules that own them. One failure never stops the walk over its siblings.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "engine/core/engine_log.h"
#include "engine/core/modules_manager.h"
#include "engine/core/profile_data.h"
#include "platform/core/text.h"

namespace engine {
namespace {

// Zeroes the whole record first, so a module gets no stray stack bytes beyond the payload of the
// property's type. copyPayloadOut does not write the type, so it is set here.
_KYPropertyValue valueOf(const PropertyData& property, const ValuePayload& payload) {
  _KYPropertyValue v;
  std::memset(&v, 0, sizeof v);
  v.type = property.valueType;
  copyPayloadOut(v, property.valueType, payload);
  return v;
}

void logApplyFailure(const char* function, _KYStatus status, const GUID& module, const GUID& group,
                     const GUID& property) {
  engineLog(kGroupApply, kError, FormatApplyFailure(function, status, module, group, property));
}

}  // namespace

// Brings the module's copy of one property in line with the profile: a scalar takes one set call,
// an array is overwritten element by element and then cut to length. A property whose module
// reports applyValues 0 counts as success with nothing sent. Unlike the walks above it, this stops
// at its first failed call.
_KYStatus ApplyProperty(ModulesManager& modules, const GUID& profileId, const GUID& moduleId,
                        const PropertyData& property, const GUID& groupId, const GUID& propertyId,
                        _KYPowerType powerType) {
  const ContainerRecord* c = modules.FindContainerByModule(&moduleId);
  if (!c) return STATUS_INVALID_ARG;
  _KYMPropertyInfo info;
  std::memset(&info, 0, sizeof info);
  _KYStatus s = c->fn.GetPropertyInfo(&moduleId, &groupId, &propertyId, &info);
  if (s != STATUS_OK) return s;
  if (info.applyValues == 0) return STATUS_OK;
  // Anything other than KY_AC reads the DC values, while the module is still passed powerType
  // unchanged.
  const _KYPowerType slot = powerType == KY_AC ? KY_AC : KY_DC;
  const auto& values = property.current(slot);

  if (!property.isArray) {
    // The PropertyData constructor gives a scalar one value in each sequence, so an empty one
    // means damaged data.
    if (values.empty()) return STATUS_INTERNAL_CORRUPTION;
    _KYPropertyValue v = valueOf(property, values[0]);
    s = modules.SetPropertyValueFn(&profileId, &moduleId, &groupId, &propertyId, powerType, &v);
    if (s != STATUS_OK) logApplyFailure("SetPropertyValueFn", s, moduleId, groupId, propertyId);
    return s;
  }

  // The module's size is read before the writes, because only elements it already had can be
  // surplus.
  std::uint32_t moduleCount = 0;
  s = modules.GetPropertyArraySizeFn(&profileId, &moduleId, &groupId, &propertyId, powerType, &moduleCount);
  if (s != STATUS_OK) return s;
  const auto n = static_cast<std::uint32_t>(values.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    _KYPropertyValue v = valueOf(property, values[i]);
    s = modules.SetPropertyArrayValueFn(&profileId, &moduleId, &groupId, &propertyId, powerType, i, &v);
    // Returning here also skips the deletions, so the module keeps the elements written so far and
    // its old tail.
    if (s != STATUS_OK) {
      logApplyFailure("SetPropertyArrayValueFn", s, moduleId, groupId, propertyId);
      return s;
    }
  }
  // The module's elements beyond the profile's are removed one by one.
  while (moduleCount > n) {
    // The index stays at n because each deletion is expected to move the later elements down. With
    // 5 elements in the module and 3 in the profile, index 3 is deleted twice, taking moduleCount
    // from 5 to 4 to 3.
    s = modules.DeletePropertyArrayValueFn(&profileId, &moduleId, &groupId, &propertyId, powerType, n);
    if (s != STATUS_OK) {
      logApplyFailure("DeletePropertyArrayValueFn", s, moduleId, groupId, propertyId);
      return s;
    }
    --moduleCount;
  }
  return STATUS_OK;
}

_KYStatus ApplyGroup(const GroupData& group, ModulesManager& modules, const GUID& profileId, const GUID& moduleId,
                     _KYPowerType powerType) {
  const ContainerRecord* c = modules.FindContainerByModule(&moduleId);
  if (!c) return STATUS_OK;
  // A module may leave the record unfilled; unfilled means "do not apply".
  _KYMGroupInfo info;
  // The status of GetGroupInfo is not looked at; the zeroed record alone makes an unfilled answer
  // read as applyValues 0.
  std::memset(&info, 0, sizeof info);
  c->fn.GetGroupInfo(&moduleId, &group.groupId, &info);
  if (info.applyValues == 0) return STATUS_OK;
  _KYStatus result = STATUS_OK;
  for (const auto& p : group.properties) {
    // A null entry is thrown, not returned, so it ends the whole walk up through ApplyModules,
    // whereas a failed status lets the siblings go on.
    if (!p) throw STATUS_INTERNAL_CORRUPTION;
    _KYStatus s = ApplyProperty(modules, profileId, moduleId, *p, group.groupId, p->propertyId, powerType);
    // Keeps the most recent failure; a later success does not clear it.
    if (s != STATUS_OK) result = s;
  }
  return result;
}

// Decides whether the module takes part at all before its groups are walked. A module without a
// container, one whose values the engine does not keep, and after a resume one that did not ask
// for it are all skipped with STATUS_OK.
_KYStatus ApplyModule(const ModuleData& module, ModulesManager& modules, const GUID& profileId,
                      const GUID& moduleId, _KYPowerType powerType, bool afterResume) {
  _KYMModuleInfo info;
  std::memset(&info, 0, sizeof info);
  if (!modules.FindContainerByModule(&moduleId)) return STATUS_OK;
  _KYStatus s = modules.GetModuleInfoFn(&moduleId, &info);
  if (s != STATUS_OK) return s;
  if (info.engineKeepsValues == 0) return STATUS_OK;
  if (afterResume && info.applyAfterResume == 0) return STATUS_OK;
  _KYStatus result = STATUS_OK;
  for (const auto& g : module.groups) {
    if (!g) throw STATUS_INTERNAL_CORRUPTION;
    s = ApplyGroup(*g, modules, profileId, moduleId, powerType);
    if (s != STATUS_OK) result = s;
  }
  return result;
}

_KYStatus ProfileData::ApplyModules(const ProfileData& profile, ModulesManager& modules, const GUID& profileId,
                                    _KYPowerType powerType, bool afterResume) {
  std::u16string block;
  _KYStatus result = STATUS_OK;
  for (const auto& m : profile.modules) {
    if (!m) throw STATUS_INTERNAL_CORRUPTION;
    // Windows applies the power settings with the scheme itself.
    if (m->moduleId == GUID_POWER_SETTINGS_MODULE) continue;
    const auto start = std::chrono::steady_clock::now();
    // A module that ApplyModule skips still gets its line in the timing block, with a time near
    // zero.
    _KYStatus s = ApplyModule(*m, modules, profileId, m->moduleId, powerType, afterResume);
    if (s != STATUS_OK) result = s;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    _KYModuleInfo info;
    // Cleared because the status of the call below is ignored and only the name is wanted.
    std::memset(&info, 0, sizeof info);
    modules.GetModuleInfoFn(&m->moduleId, &info);
    std::u16string name(plat::fixedView(info.moduleName));
    // Right-aligns names so the times line up: a 12-character name gets 18 leading spaces, and one
    // of 30 or more is kept whole.
    if (name.size() < 30) name.insert(0, 30 - name.size(), u' ');
    char secs[32];
    std::snprintf(secs, sizeof secs, "%8.3f", seconds);
    block += u"ApplyModule [ " + name + u" ]" + plat::toUtf16(secs) + u"s\n";
  }
  engineLog(kGroupApply, kInfo, block);
  return result;
}

}  // namespace engine
