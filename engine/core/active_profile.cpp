// The active profile: switching power schemes, following schemes switched
// elsewhere, applying the active profile's values, and the recovery scheme.
#include <algorithm>
#include <chrono>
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
#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "platform/power/power.h"
#include "platform/power/string_resources.h"

namespace engine {

using pm::state;

namespace {

// The temporary schemes this engine made and has not removed yet, kept in
// its registry key so that a run that ended abnormally leaves them known.
// Only these are ever removed: a scheme of the same GUID that someone else
// made stays. Call under the profiles lock.
constexpr std::u16string_view kEngineKey = u"SOFTWARE\\ORV\\TamrelUtility2";
constexpr std::u16string_view kTemporarySchemesValue = u"TemporarySchemes";

std::vector<GUID> recordedTemporarySchemes() {
  std::vector<GUID> out;
  const auto items = plat::reg::readMultiString(plat::reg::Hive::Machine, kEngineKey, kTemporarySchemesValue);
  if (!items) return out;
  for (const std::u16string& item : *items)
    if (auto g = parseGuid(std::u16string_view(item))) out.push_back(*g);
  return out;
}

bool writeTemporarySchemes(const std::vector<GUID>& schemes) {
  if (schemes.empty()) {
    const plat::ErrorCode rc = plat::reg::deleteValue(plat::reg::Hive::Machine, kEngineKey, kTemporarySchemesValue);
    return rc == plat::kErrorSuccess || rc == plat::kErrorFileNotFound;
  }
  std::vector<std::u16string> items;
  for (const GUID& g : schemes) items.push_back(guidToU16String(g));
  if (!plat::reg::keyExists(plat::reg::Hive::Machine, kEngineKey) &&
      plat::reg::createKey(plat::reg::Hive::Machine, kEngineKey) != plat::kErrorSuccess)
    return false;
  return plat::reg::writeMultiString(plat::reg::Hive::Machine, kEngineKey, kTemporarySchemesValue, items) ==
         plat::kErrorSuccess;
}

bool isRecordedTemporary(const GUID& scheme) {
  for (const GUID& g : recordedTemporarySchemes())
    if (g == scheme) return true;
  return false;
}

// Recorded before the scheme is made, so a kill in between leaves at most a
// record without a scheme.
bool recordTemporary(const GUID& scheme) {
  std::vector<GUID> all = recordedTemporarySchemes();
  for (const GUID& g : all)
    if (g == scheme) return true;
  all.push_back(scheme);
  return writeTemporarySchemes(all);
}

void forgetTemporary(const GUID& scheme) {
  std::vector<GUID> all = recordedTemporarySchemes();
  std::erase(all, scheme);
  writeTemporarySchemes(all);
}

// Deletes a temporary scheme this engine made, and its record once it is
// gone; false when it is still there (it is active, or someone needs it).
bool removeTemporaryScheme(const GUID& scheme) {
  if (state().temporaryInFlight.count(scheme)) return false;
  if (pm::schemeExists(scheme) && plat::power::deleteScheme(scheme) != plat::kErrorSuccess) return false;
  forgetTemporary(scheme);
  return true;
}

// Removes the temporary schemes this engine made, except the active one's
// and those an activation in flight needs: such a scheme only stands in
// while its profile is active.
void removeTemporarySchemes(const GUID& active) {
  for (const GUID& id : recordedTemporarySchemes()) {
    if (id == active) continue;
    // A profile of its own now (its file was lost): it is kept.
    if (const ProfileData* data = pm::find(id); data && data->info.PMVisible) {
      forgetTemporary(id);
      continue;
    }
    removeTemporaryScheme(id);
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

  std::shared_ptr<pm::ApplyCompletion> applyDone;
  bool previousTemporary = false;
  bool madeTemporary = false;
  bool inFlight = false;
  // Ends the in-flight mark under the lock, whichever way this returns.
  struct InFlightEnd {
    const GUID& id;
    bool& marked;
    ~InFlightEnd() {
      if (!marked) return;
      NamedLock lock(u"ProfilesManager::SetActiveProfile", &ProfilesLock());
      auto it = state().temporaryInFlight.find(id);
      if (it != state().temporaryInFlight.end() && --it->second <= 0) state().temporaryInFlight.erase(it);
    }
  } inFlightEnd{*profile, inFlight};
  {
    NamedLock lock(u"ProfilesManager::SetActiveProfile", &ProfilesLock());
    if (const ProfileData* prev = pm::find(previous)) previousTemporary = prev->info.PMVisible == 0;
    ProfileData* next = pm::find(*profile);
    if (!next) return STATUS_INVALID_ARG;
    if (!next->info.PMVisible) {
      GUID temporary = *profile;
      ++state().temporaryInFlight[temporary];
      inFlight = true;
      const bool exists = pm::schemeExists(temporary);
      const bool ours = exists && isRecordedTemporary(temporary);
      // One of ours left behind earlier is replaced; when it cannot be
      // removed (it is the active scheme, or another activation of this
      // profile needs it) it is used as it is. A scheme of that GUID that
      // this engine did not make is used and never touched.
      const bool othersNeedIt = state().temporaryInFlight[temporary] > 1;
      const bool leftOver =
          exists && (!ours || othersNeedIt || plat::power::deleteScheme(temporary) != plat::kErrorSuccess);
      if (!leftOver) {
        // Read only now: another activation may have switched the scheme
        // (without the lock) away from the one just removed. The active
        // scheme itself is never removed, so it stays until the copy.
        GUID current{};
        if (plat::power::getActiveScheme(&current) != plat::kErrorSuccess) return STATUS_FAILED;
        if (!recordTemporary(temporary)) return STATUS_FAILED;
        if (plat::power::duplicateScheme(current, &temporary) != plat::kErrorSuccess) {
          forgetTemporary(temporary);
          return STATUS_FAILED;
        }
        madeTemporary = true;
      }
      if ((!leftOver || ours) && !pm::writeSchemeTexts(temporary, plat::fixedView(next->info.profileName),
                                                       plat::fixedView(next->info.profileDescription))) {
        if (madeTemporary && plat::power::deleteScheme(temporary) == plat::kErrorSuccess) forgetTemporary(temporary);
        return STATUS_FAILED;
      }
      writePowerSettings(*next, temporary);
    }
    pm::setActive(*profile);
    applyDone = state().applyDone;
  }

  // Without the lock: the scheme-change handling takes it to apply. Only an
  // apply of this very scheme that ends after this point ends the wait.
  const std::uint64_t appliedBefore = applyDone ? applyDone->count(*profile) : 0;
  if (plat::power::setActiveScheme(*profile) != plat::kErrorSuccess) {
    // The old scheme is still active, so is the old profile.
    NamedLock lock(u"ProfilesManager::SetActiveProfile", &ProfilesLock());
    if (ActiveProfileId() == *profile) pm::setActive(previous);
    if (madeTemporary && state().temporaryInFlight[*profile] == 1 &&
        plat::power::deleteScheme(*profile) == plat::kErrorSuccess)
      forgetTemporary(*profile);
    return STATUS_FAILED;
  }
  if (previousTemporary) {
    NamedLock lock(u"ProfilesManager::SetActiveProfile", &ProfilesLock());
    if (isRecordedTemporary(previous)) removeTemporaryScheme(previous);
  }

  if (!applyDone) return STATUS_OK;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(state().applyWaitMs.load());
  std::unique_lock<std::mutex> wait(applyDone->mutex);
  const bool applied = applyDone->changed.wait_until(wait, deadline, [&] {
    auto it = applyDone->ended.find(*profile);
    return it != applyDone->ended.end() && it->second > appliedBefore;
  });
  wait.unlock();
  if (!applied) engineLog(kGroupApply, kDebug, "ApplyProfile thread timed-out; returning control to UI");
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

  if (state().applyDone) state().applyDone->bump(*scheme);
  return result;
}

void ProfilesManager::OnActiveSchemeReportedAgain(const GUID* scheme) {
  if (!scheme) return;
  std::shared_ptr<pm::ApplyCompletion> applyDone;
  {
    NamedLock lock(u"ProfilesManager::OnActiveSchemeReportedAgain", &ProfilesLock());
    applyDone = state().applyDone;
  }
  if (applyDone) applyDone->bump(*scheme);
}

_KYStatus OnPowerConditionChanged(_KYPowerType powerType) {
  if (!isValidPowerType(powerType)) return STATUS_INVALID_POWER_TYPE;
  state().powerType = powerType;
  _KYStatus result = STATUS_OK;
  if (ProfilesManager::ApplyProfile(0) != STATUS_OK) result = STATUS_OK_FALSE;
  // An apply for the power source: it ends no activation's wait.
  NamedLock lock(u"OnPowerConditionChanged", &ProfilesManager::ProfilesLock());
  pm::notify(PowerConditionChanged, GUID{}, nullptr, nullptr, nullptr, 0, powerType);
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
