#pragma once
// The engine's profiles: one ProfileData per profile, keyed by the profile's
// GUID (also the GUID of its power scheme when it has one), kept in step with
// the loaded modules, the profile files and the power schemes. Also which
// profile is active and the applying of its values to the modules.
//
// Locking: every operation that touches the map or a ProfileData holds the
// profiles lock "ProfilesManager::Profiles" (re-entrant) for its whole run,
// module calls, hooks and storage waits included. SetActiveProfile releases it
// before it switches the power scheme and waits for the apply. The active
// profile and the current power type are atomics, read without the lock.
// Notifications are only queued (the sink must not block on this lock).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/named_lock.h"
#include "engine/core/modules_manager.h"
#include "engine/core/profile_data.h"
#include "engine/core/profile_storage.h"
#include "ky_guid.h"
#include "ky_types.h"

namespace engine {

class ValueHooks;
class EngineTexts;

// How long SetActiveProfile waits for the apply that the scheme switch
// starts before it hands control back.
inline constexpr std::uint32_t kApplyWaitMs = 25000;

// Profile map order: the 16 GUID bytes as they lie in memory.
struct GuidBytesLess {
  bool operator()(const GUID& a, const GUID& b) const;
};

using NotificationSink = std::function<void(const _KYNotificationInfo& record)>;

// The profiles by GUID, with their positions in map order kept beside them
// through every insert and erase, so that reading the profiles by index is
// not a walk from the start for each index.
class ProfileMap {
 public:
  using Map = std::map<GUID, std::unique_ptr<ProfileData>, GuidBytesLess>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  iterator find(const GUID& id) { return map_.find(id); }
  const_iterator find(const GUID& id) const { return map_.find(id); }
  std::size_t count(const GUID& id) const { return map_.count(id); }
  std::size_t size() const { return map_.size(); }

  std::pair<iterator, bool> emplace(const GUID& id, std::unique_ptr<ProfileData> data);
  iterator erase(iterator it);
  std::size_t erase(const GUID& id);
  void clear();
  // The entry at `index` in map order; end() beyond the last.
  iterator at(std::size_t index) { return index < order_.size() ? order_[index] : map_.end(); }

 private:
  Map map_;
  std::vector<iterator> order_;  // map_'s iterators in map order
};

// What the profiles manager works with; the engine program builds these.
struct ProfilesManagerSetup {
  ModulesManager* modules = nullptr;  // required; initialised and uninitialised here
  ValueHooks* hooks = nullptr;        // null: no value hooks
  EngineTexts* texts = nullptr;       // null: class texts are "WINDOWS" / "USER"
  std::filesystem::path profilesFolder;  // empty: GetProfilesPath()
  NotificationSink notify;               // empty: PushNotification
  std::uint32_t applyWaitMs = kApplyWaitMs;
};

class ProfilesManager {
 public:
  using ProfileMap = engine::ProfileMap;

  static NamedCriticalSection& ProfilesLock();

  // ---- Start-up steps (InitializeProfilesManager runs them in order) ----
  static void clear();
  static bool EnumerateSavedProfiles();
  static bool EnumeratePowerSchemes();

  // ---- Value operations at profile level ----
  static _KYStatus GetPropertyDefaultValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                             const GUID* property, _KYPowerType powerType, _KYPropertyValue* out);
  static _KYStatus GetPropertyDefaultArraySizeFn(const GUID* profile, const GUID* module, const GUID* group,
                                                 const GUID* property, _KYPowerType powerType, std::uint32_t* size);
  static _KYStatus GetPropertyDefaultArrayValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                                  const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                                  _KYPropertyValue* out);
  static _KYStatus GetPropertyValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                      const GUID* property, _KYPowerType powerType, _KYPropertyValue* out);
  static _KYStatus SetPropertyValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                      const GUID* property, _KYPowerType powerType, const _KYPropertyValue* value,
                                      std::uint8_t fromClient);
  static _KYStatus GetPropertyArraySizeFn(const GUID* profile, const GUID* module, const GUID* group,
                                          const GUID* property, _KYPowerType powerType, std::uint32_t* size);
  static _KYStatus GetPropertyArrayValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                           const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                           _KYPropertyValue* out);
  static _KYStatus SetPropertyArrayValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                           const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                           const _KYPropertyValue* value, std::uint8_t fromClient);
  static _KYStatus DeletePropertyArrayValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                              const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                              std::uint8_t fromClient);

  // ---- Profile operations ----
  static std::uint32_t GetProfileCount();
  static _KYStatus GetProfileInfo(const GUID* profile, _KYProfileInfo* out);
  static _KYStatus GetProfileInfoByIndex(std::uint32_t index, _KYProfileInfo* out);
  // *newProfile all zero: a GUID is chosen and returned through it.
  static _KYStatus DuplicateProfile(const GUID* source, GUID* newProfile, const char16_t* name,
                                    const char16_t* description);
  static _KYStatus SetProfileName(const GUID* profile, const char16_t* name);
  static _KYStatus SetProfileDescription(const GUID* profile, const char16_t* description);
  static _KYStatus SetProfileClass(const GUID* profile, const _KYLocaleInfo* profileClass);
  static _KYStatus GetProfileClass(const GUID* profile, _KYLocaleInfo* out);
  static _KYStatus DeleteProfile(const GUID* profile);

  // ---- Active profile, power schemes and apply ----
  // 0; 2 null or unknown; 1 when the temporary scheme cannot be made or the
  // scheme cannot be activated.
  static _KYStatus SetActiveProfile(const GUID* profile);
  // The active scheme is now `scheme` (afterResume 1: re-applied after a
  // resume). 0; -1 the apply failed; 1 a new profile could not be made.
  static _KYStatus OnActiveProfileChanged(const GUID* scheme, std::uint32_t afterResume);
  static _KYStatus ApplyProfile(std::uint8_t afterResume);
  // The scheme was reported active again while its apply is the last one:
  // nothing to apply, but the activations waiting for it are done.
  static void OnActiveSchemeReportedAgain(const GUID* scheme);
  static _KYStatus GetActiveProfile(GUID* out);

  // Read without the lock.
  static GUID ActiveProfileId();
  static _KYPowerType CurrentPowerType();

  // Tests shorten the apply wait.
  static void setApplyWaitMsForTesting(std::uint32_t ms);
  // Runs after each step of a duplicate that makes a scheme (1 file written
  // aside, 2 scheme made, 3 its texts written, 4 file in place).
  static void setDuplicateStepHookForTesting(std::function<void(int step)> hook);
};

// Start-up and shutdown; true on success. A failed start leaves nothing
// initialised.
bool InitializeProfilesManager(const ProfilesManagerSetup& setup);
bool UninitializeProfilesManager();
bool LoadProfilesData();

// The power source changed. 0; -1 when the apply failed.
_KYStatus OnPowerConditionChanged(_KYPowerType powerType);

// Crash recovery: makes (from Balanced's defaults) and activates the recovery
// scheme. 1 when it is active, 0 on failure.
int CreateRecoveryProfile();

}  // namespace engine
