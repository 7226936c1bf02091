// The active profile: switching power schemes, following schemes switched
// elsewhere, applying the active profile's values, and the recovery scheme.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/timers.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_texts.h"
#include "engine/core/profile_sync.h"
#include "engine/core/profiles_manager.h"
#include "engine/core/profiles_manager_internal.h"
#include "platform/core/text.h"
#include "platform/power/power.h"
#include "platform/power/string_resources.h"

namespace engine {

using pm::state;

namespace {

// Removes the power schemes that carry the GUID of a profile without a
// scheme of its own, except the active one's: such a scheme only stands in
// while its profile is active.
void removeTemporarySchemes(const GUID& active) {
  for (const auto& [id, data] : state().map) {
    if (!data || data->info.PMVisible || id == active) continue;
    if (pm::schemeExists(id)) plat::power::deleteScheme(id);
  }
}

// The power settings of a profile without a scheme of its own go into its
// temporary scheme before the switch: the apply walk never sends them, the
// scheme carries them. A value the store refuses leaves the copied one.
void writePowerSettings(const ProfileData& data, const GUID& scheme) {
  for (const auto& m : data.modules) {
    if (!m || m->moduleId != GUID_POWER_SETTINGS_MODULE) continue;
    for (const auto& g : m->groups) {
      if (!g) continue;
      for (const auto& p : g->properties) {
        if (!p || p->isArray || p->valueType != KY_UINT32) continue;
        for (_KYPowerType pt : {KY_AC, KY_DC}) {
          if (p->current(pt).empty()) continue;
          _KYPropertyValue v{};
          copyPayloadOut(v, KY_UINT32, p->current(pt).front());
          if (pt == KY_AC)
            plat::power::writeACValueIndex(&scheme, &g->groupId, &p->propertyId, v.uint32Value);
          else
            plat::power::writeDCValueIndex(&scheme, &g->groupId, &p->propertyId, v.uint32Value);
        }
      }
    }
  }
}

}  // namespace

_KYStatus ProfilesManager::GetActiveProfile(GUID* out) {
  if (!out) return STATUS_INVALID_ARG;
  *out = ActiveProfileId();
  return STATUS_OK;
}

_KYStatus ProfilesManager::SetActiveProfile(const GUID* profile) {
  if (!profile) return STATUS_INVALID_ARG;
  const GUID previous = ActiveProfileId();
  if (*profile == previous) return STATUS_OK;

  std::shared_ptr<plat::Event> applyDone;
  bool previousTemporary = false;
  bool madeTemporary = false;
  {
    NamedLock lock(u"ProfilesManager::SetActiveProfile", &ProfilesLock());
    if (const ProfileData* prev = pm::find(previous)) previousTemporary = prev->info.PMVisible == 0;
    ProfileData* next = pm::find(*profile);
    if (!next) return STATUS_INVALID_ARG;
    if (!next->info.PMVisible) {
      GUID current{};
      if (plat::power::getActiveScheme(&current) != plat::kErrorSuccess) return STATUS_FAILED;
      GUID temporary = *profile;
      // One left behind earlier is replaced; when it cannot be removed (it
      // is the active scheme) it is used as it is.
      const bool leftOver = pm::schemeExists(temporary) &&
                            plat::power::deleteScheme(temporary) != plat::kErrorSuccess;
      if (!leftOver) {
        if (plat::power::duplicateScheme(current, &temporary) != plat::kErrorSuccess) return STATUS_FAILED;
        madeTemporary = true;
      }
      if (!pm::writeSchemeTexts(temporary, plat::fixedView(next->info.profileName),
                                plat::fixedView(next->info.profileDescription))) {
        if (madeTemporary) plat::power::deleteScheme(temporary);
        return STATUS_FAILED;
      }
      writePowerSettings(*next, temporary);
    }
    pm::setActive(*profile);
    applyDone = state().applyDone;
  }

  // Without the lock: the scheme-change handling takes it to apply.
  pm::setLastApplied(GUID{});
  if (applyDone) applyDone->reset();
  if (plat::power::setActiveScheme(*profile) != plat::kErrorSuccess) {
    // The old scheme is still active, so is the old profile.
    NamedLock lock(u"ProfilesManager::SetActiveProfile", &ProfilesLock());
    if (ActiveProfileId() == *profile) pm::setActive(previous);
    if (madeTemporary) plat::power::deleteScheme(*profile);
    return STATUS_FAILED;
  }
  if (previousTemporary) plat::power::deleteScheme(previous);

  if (!applyDone) return STATUS_OK;
  // Other applies (a power-source change) set the event as well; only the
  // apply of this scheme ends the wait.
  const std::uint64_t deadline = tickCount64() + state().applyWaitMs.load();
  for (;;) {
    const std::uint64_t now = tickCount64();
    const auto left = static_cast<std::uint32_t>(deadline > now ? deadline - now : 0);
    const plat::WaitStatus w = applyDone->wait(left);
    if (w == plat::WaitStatus::Signaled) {
      if (pm::lastApplied() == *profile) break;
      applyDone->reset();
      // An apply that ended between the check and the reset is seen here.
      if (pm::lastApplied() == *profile) break;
      if (left > 0) continue;
    }
    if (w == plat::WaitStatus::Timeout || w == plat::WaitStatus::Signaled)
      engineLog(kGroupApply, kDebug, "ApplyProfile thread timed-out; returning control to UI");
    else
      engineLog(kGroupApply, kDebug, "Unknown error waiting for ApplyProfile to finish");
    break;
  }
  return STATUS_OK;
}

_KYStatus ProfilesManager::OnActiveProfileChanged(const GUID* scheme, std::uint32_t afterResume) {
  if (!scheme) return STATUS_INVALID_ARG;
  NamedLock lock(u"ProfilesManager::OnActiveProfileChanged", &ProfilesLock());
  if (!state().modules) return STATUS_FAILED;

  if (!pm::find(*scheme)) {
    std::unique_ptr<ProfileData> data;
    try {
      data = std::make_unique<ProfileData>();
    } catch (...) {
      return STATUS_FAILED;
    }
    data->info.profileId = *scheme;
    data->info.readOnly = 0;
    data->info.PMVisible = 1;
    if (auto name = plat::power::schemeName(*scheme)) plat::copyToFixed(data->info.profileName, *name);
    if (auto text = plat::power::schemeDescription(*scheme)) plat::copyToFixed(data->info.profileDescription, *text);
    if (!SyncProfile(*state().modules, *data, *scheme)) return STATUS_FAILED;
    ProfileData& added = *data;
    state().map.emplace(*scheme, std::move(data));
    // Saved at once, as start-up saves every profile, so its file and its
    // scheme stay in step.
    if (state().storage) state().storage->SaveProfile(*scheme, added);
    pm::notify(ProfileAdded, *scheme);
  }

  pm::setActive(*scheme);
  _KYStatus result = STATUS_OK;
  if (ApplyProfile(static_cast<std::uint8_t>(afterResume != 0)) != STATUS_OK) result = STATUS_OK_FALSE;
  pm::notify(ActiveProfileChanged, *scheme);

  std::vector<GUID> gone;
  for (const auto& [id, data] : state().map)
    if (data && data->info.PMVisible && !pm::schemeExists(id)) gone.push_back(id);
  for (const GUID& id : gone) {
    pm::notify(ProfileDeleted, id);
    pm::dropOrphan(id);
  }
  removeTemporarySchemes(*scheme);

  pm::setLastApplied(*scheme);
  if (state().applyDone) state().applyDone->set();
  return result;
}

_KYStatus OnPowerConditionChanged(_KYPowerType powerType) {
  if (!isValidPowerType(powerType)) return STATUS_INVALID_POWER_TYPE;
  state().powerType = powerType;
  _KYStatus result = STATUS_OK;
  if (ProfilesManager::ApplyProfile(0) != STATUS_OK) result = STATUS_OK_FALSE;
  std::shared_ptr<plat::Event> applyDone;
  {
    NamedLock lock(u"OnPowerConditionChanged", &ProfilesManager::ProfilesLock());
    pm::notify(PowerConditionChanged, GUID{}, nullptr, nullptr, nullptr, 0, powerType);
    applyDone = state().applyDone;
  }
  if (applyDone) applyDone->set();
  return result;
}

_KYStatus ProfilesManager::ApplyProfile(std::uint8_t afterResume) {
  const GUID active = ActiveProfileId();
  const _KYPowerType powerType = CurrentPowerType();
  NamedLock lock(u"ProfilesManager::ApplyProfile", &ProfilesLock());
  WinTickCount timer;
  timer.Start();
  const ProfileData* data = pm::find(active);
  if (!data || !state().modules) return STATUS_INVALID_PROFILE_ID;
  _KYStatus result;
  try {
    result = ProfileData::ApplyModules(*data, *state().modules, active, powerType, afterResume != 0);
  } catch (_KYStatus s) {
    char text[160];
    std::snprintf(text, sizeof text, "Caught exception (KYStatus %d) in ProfilesManager::ApplyProfile(%s)",
                  static_cast<int>(s), guidToString(active).c_str());
    engineLog(kGroupApply, kError, std::string_view(text));
    result = s;
  }
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%8.3f", timer.Elapsed());
  engineLog(kGroupApply, kInfo,
            u"ApplyProfile [ " + std::u16string(plat::fixedView(data->info.profileName)) + u" ] " +
                plat::toUtf16(elapsed) + u"s\n");
  return result;
}

int CreateRecoveryProfile() {
  namespace pw = plat::power;
  const GUID recovery = GUID_RECOVERY_PROFILE;
  const GUID balanced = pw::kSchemeBalanced;
  if (pw::setActiveScheme(recovery) == plat::kErrorSuccess) return 1;

  GUID made = recovery;
  if (pw::duplicateScheme(balanced, &made) != plat::kErrorSuccess) {
    engineLog(kGroupHost, kError, "CreateRecoveryProfile: PowerDuplicateScheme failed!\n");
    return 0;
  }
  const auto text = [](std::uint32_t id, std::size_t chars, std::u16string_view fallback) {
    std::u16string s = plat::res::loadString(EngineTexts::kEngineProgram, id).value_or(std::u16string(fallback));
    if (s.size() >= chars) s.resize(chars - 1);
    return s;
  };
  const std::u16string name = text(1001, 128, u"ORV Recovery Profile");
  const std::u16string description = text(1002, 1024, u"ORV Recovery Profile Description");
  if (pw::writeFriendlyName(&recovery, nullptr, nullptr, reinterpret_cast<const std::uint8_t*>(name.c_str()),
                            static_cast<std::uint32_t>((name.size() + 1) * 2)) != plat::kErrorSuccess)
    engineLog(kGroupHost, kWarn, "CreateRecoveryProfile: PowerWriteFriendlyName failed!\n");
  if (pw::writeDescription(&recovery, nullptr, nullptr, reinterpret_cast<const std::uint8_t*>(description.c_str()),
                           static_cast<std::uint32_t>((description.size() + 1) * 2)) != plat::kErrorSuccess)
    engineLog(kGroupHost, kWarn, "CreateRecoveryProfile: PowerWriteDescription failed!\n");

  for (std::uint32_t i = 0;; ++i) {
    GUID subgroup{};
    std::uint32_t size = sizeof subgroup;
    if (pw::enumerate(&recovery, nullptr, pw::Access::Subgroup, i, reinterpret_cast<std::uint8_t*>(&subgroup),
                      &size) != plat::kErrorSuccess)
      break;
    for (std::uint32_t j = 0;; ++j) {
      GUID setting{};
      size = sizeof setting;
      if (pw::enumerate(&recovery, &subgroup, pw::Access::Setting, j, reinterpret_cast<std::uint8_t*>(&setting),
                        &size) != plat::kErrorSuccess)
        break;
      std::uint32_t index = 0;
      if (pw::readACDefaultIndex(&balanced, &subgroup, &setting, &index) == plat::kErrorSuccess)
        pw::writeACValueIndex(&recovery, &subgroup, &setting, index);
      if (pw::readDCDefaultIndex(&balanced, &subgroup, &setting, &index) == plat::kErrorSuccess)
        pw::writeDCValueIndex(&recovery, &subgroup, &setting, index);
    }
  }

  if (pw::setActiveScheme(recovery) != plat::kErrorSuccess) {
    engineLog(kGroupHost, kError, "CreateRecoveryProfile: PowerSetActiveScheme failed!\n");
    return 0;
  }
  return 1;
}

}  // namespace engine
