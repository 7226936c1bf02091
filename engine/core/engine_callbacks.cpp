/*
 * Gives the loaded modules a table of plain C functions through which they call back into the
 * engine. SetEngineCallbackContext publishes the managers and the notification sink first, and
 * each entry that needs one loads its pointer when called and returns a failure while it is null.
 * Calls about modules go to the manager or straight to the owning library, calls about values and
 * profiles to ProfilesManager, and hooks to ValueHooks. Nearly all of them run inside guarded, so
 * that no exception crosses into a module. A notification takes the longest way: the property is
 * looked up, then the change is either stored or only queued for clients.
 */
#include "engine/core/engine_callbacks.h"

#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "engine/channel/engine_channel.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_texts.h"
#include "engine/core/modules_manager.h"
#include "engine/core/power_events.h"
#include "engine/core/value_hooks.h"
#include "platform/core/known_folders.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"

namespace engine {
namespace {

namespace reg = plat::reg;

// Set once before the modules load; read by every entry on any thread.
std::atomic<ModulesManager*> gModules{nullptr};
// While this is null, the four hook entries return STATUS_FAILED, not STATUS_ENGINE_NOT_RUNNING.
std::atomic<ValueHooks*> gHooks{nullptr};
std::atomic<EngineTexts*> gTexts{nullptr};
std::mutex gSinkMutex;  // guards gSink
NotificationSink gSink;

// The sink is copied under the mutex and called after its release, so a sink that is slow, or that
// ends up setting the context again, cannot block on gSinkMutex. With no sink set, the record goes
// to PushNotification instead.
void queueForClients(const _KYNotificationInfo& record) {
  NotificationSink sink;
  {
    std::lock_guard<std::mutex> lock(gSinkMutex);
    sink = gSink;
  }
  if (sink) sink(record);
  else PushNotification(&record);
}

// Runs an entry's body; an exception becomes `failure` and a log entry, never
// an unwind into the module.
template <typename R, typename F>
R guarded(const char* entry, R failure, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    // Building the message or logging it can throw as well, for example when memory is short. The
    // function is noexcept, so anything that escaped from here would end the process; the inner
    // handler drops the log entry instead.
    try {
      engineLog(kGroupModules, kError, std::string(entry) + " failed: " + e.what());
    } catch (...) {
    }
  } catch (_KYStatus s) {
    // A thrown status is an answer and not an accident: it reaches the caller as the result,
    // without a log entry and without being replaced by the failure value.
    return static_cast<R>(s);
  } catch (...) {
    try {
      engineLog(kGroupModules, kError, std::string(entry) + " failed");
    } catch (...) {
    }
  }
  return failure;
}

// A missing manager, a null module and an unknown module all end in null here. The forwarding
// entries turn each of these into STATUS_INVALID_ARG, so before the context is set they answer
// differently from the first three entries, which return STATUS_ENGINE_NOT_RUNNING.
ContainerRecord* containerOf(const GUID* module) {
  ModulesManager* m = gModules.load();
  if (!m || !module) return nullptr;
  return m->FindContainerByModule(module);
}

// Copies text and terminator when they fit in `chars`; false otherwise.
bool copyOut(char16_t* buffer, std::uint32_t chars, std::u16string_view text) {
  // Equality is refused too, because the terminator needs a place: with chars 4, three characters
  // fit and four do not, and with chars 0 nothing fits. A refused text leaves the buffer
  // untouched.
  if (!buffer || text.size() >= chars) return false;
  std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  buffer[text.size()] = u'\0';
  return true;
}

// An REG_SZ value of the engine's key of at most `chars` - 1 characters.
std::optional<std::u16string> engineKeyString(std::u16string_view name, std::uint32_t chars) {
  reg::Type type = reg::Type::None;
  std::uint32_t size = 0;
  // The first query passes no buffer and asks only for the type, so that a value of another type
  // is turned down before it is read as a string.
  if (reg::queryValue(reg::Hive::Machine, kEngineRegistrySubKey, name, &type, nullptr, &size) != plat::kErrorSuccess ||
      type != reg::Type::Sz)
    return std::nullopt;
  auto value = reg::readString(reg::Hive::Machine, kEngineRegistrySubKey, name);
  // A value too long for the caller counts as not configured, so the path entries fall back to
  // their default folder instead of failing. A value that passes is sure to fit in copyOut, which
  // applies the same limit.
  if (!value || value->size() >= chars) return std::nullopt;
  return value;
}

// Ends a folder with exactly one added slash when it has none, so a file name can be appended
// directly: /a/b becomes /a/b/, while / stays as it is. An empty path would become the root, which
// is why both callers rule that out first.
std::u16string withSeparator(const std::filesystem::path& folder) {
  std::u16string s = plat::toUtf16(folder.string());
  if (s.empty() || s.back() != u'/') s += u'/';
  return s;
}

bool isZero(const GUID& g) { return isNullGuid(g); }

// ---- Entries 0 to 11: modules, groups, properties ----

extern "C" _KYStatus tamrel_engine_cb_GetModuleCount(std::uint32_t* count) {
  return guarded("EngineGetModuleCount", STATUS_FAILED, [&] {
    ModulesManager* m = gModules.load();
    // The pointer is checked before the manager, so a null pointer gives STATUS_INVALID_ARG even
    // when no manager is set.
    if (!count) return STATUS_INVALID_ARG;
    if (!m) return STATUS_ENGINE_NOT_RUNNING;
    *count = m->moduleCount();
    return STATUS_OK;
  });
}

extern "C" _KYStatus tamrel_engine_cb_GetModuleInfoByIndex(std::uint32_t index, _KYModuleInfo* info) {
  return guarded("EngineGetModuleInfoByIndex", STATUS_FAILED, [&] {
    ModulesManager* m = gModules.load();
    if (!m) return STATUS_ENGINE_NOT_RUNNING;
    // Neither the index nor the pointer is checked here; the manager receives both as they came.
    return m->GetModuleInfoByIndexFn(index, info, 1);
  });
}

extern "C" _KYStatus tamrel_engine_cb_GetModuleInfo(const GUID* module, _KYModuleInfo* info) {
  return guarded("EngineGetModuleInfo", STATUS_FAILED, [&] {
    ModulesManager* m = gModules.load();
    if (!m) return STATUS_ENGINE_NOT_RUNNING;
    return m->GetModuleInfoFn(module, info);
  });
}

// Entries 3 to 11 go straight to the owning library; unknown module: 2.
#define KY_FORWARD(entry, call)                            \
  return guarded(entry, STATUS_FAILED, [&]() -> _KYStatus { \
    ContainerRecord* c = containerOf(module);               \
    if (!c) return STATUS_INVALID_ARG;                      \
    return c->fn.call;                                      \
  })

// In this and the other forwarding entries only the module is resolved here. The remaining
// arguments, null pointers and sizes included, reach the library unchecked, and its status goes
// back unchanged.
extern "C" _KYStatus tamrel_engine_cb_GetModuleConfiguration(const GUID* module, std::uint32_t itemId, void* buffer,
                                              std::uint32_t size) {
  KY_FORWARD("EngineGetModuleConfiguration", GetModuleConfiguration(module, itemId, buffer, size));
}

extern "C" _KYStatus tamrel_engine_cb_SetModuleConfiguration(const GUID* module, std::uint32_t itemId, const void* buffer,
                                              std::uint32_t size) {
  KY_FORWARD("EngineSetModuleConfiguration", SetModuleConfiguration(module, itemId, buffer, size));
}

extern "C" _KYStatus tamrel_engine_cb_GetGroupCount(const GUID* module, std::uint32_t* count) {
  KY_FORWARD("EngineGetGroupCount", GetGroupCount(module, count));
}

extern "C" _KYStatus tamrel_engine_cb_GetGroupInfoByIndex(const GUID* module, std::uint32_t index, _KYMGroupInfo* info) {
  KY_FORWARD("EngineGetGroupInfoByIndex", GetGroupInfoByIndex(module, index, info));
}

extern "C" _KYStatus tamrel_engine_cb_GetGroupInfo(const GUID* module, const GUID* group, _KYMGroupInfo* info) {
  KY_FORWARD("EngineGetGroupInfo", GetGroupInfo(module, group, info));
}

extern "C" _KYStatus tamrel_engine_cb_GetPropertiesCount(const GUID* module, const GUID* group, std::uint32_t* count) {
  KY_FORWARD("EngineGetPropertiesCount", GetPropertiesCount(module, group, count));
}

extern "C" _KYStatus tamrel_engine_cb_GetPropertyInfoByIndex(const GUID* module, const GUID* group, std::uint32_t index,
                                              _KYMPropertyInfo* info) {
  KY_FORWARD("EngineGetPropertyInfoByIndex", GetPropertyInfoByIndex(module, group, index, info));
}

extern "C" _KYStatus tamrel_engine_cb_GetPropertyInfo(const GUID* module, const GUID* group, const GUID* property,
                                       _KYMPropertyInfo* info) {
  KY_FORWARD("EngineGetPropertyInfo", GetPropertyInfo(module, group, property, info));
}

extern "C" _KYStatus tamrel_engine_cb_GetPropertyPossibleValue(const GUID* module, const GUID* group, const GUID* property,
                                                std::uint32_t index, _KYPossibleValue* value) {
  KY_FORWARD("EngineGetPropertyPossibleValue", GetPropertyPossibleValue(module, group, property, index, value));
}

#undef KY_FORWARD

// An entry's name as a template argument.
template <std::size_t N>
struct EntryName {
  // A string literal cannot be a template argument, but a literal class with a public array can. N
  // counts the terminator, so the text can be used as a C string: EngineGetPropertyValue has 22
  // characters, N is 23 and text[22] is the terminator.
  char text[N];
  constexpr EntryName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// ---- Entries 12 to 20: values at profile level, as a client reaches them ----

// The entry of table type `Signature` hands its arguments to the profiles
// manager's `Fn` as they come, then `Tail`.
template <EntryName Name, typename Signature, auto Fn, auto... Tail>
struct ToProfiles;
// Matching the field's function pointer type splits it into its parameter types, so entry gets
// exactly the signature the table wants. The general template has no body, so a field of any other
// shape does not compile.
template <EntryName Name, typename... A, auto Fn, auto... Tail>
struct ToProfiles<Name, _KYStatus (*)(A...), Fn, Tail...> {
  // Fn is called without an object, so it has to be a static method. Its parameters must be those
  // of the field followed by those of Tail: for EngineSetPropertyValue the client mark comes after
  // the value, in the place where notifyLocked passes 0.
  static _KYStatus entry(A... a) {
    return guarded(Name.text, STATUS_FAILED, [&] { return Fn(a..., Tail...); });
  }
};
// The field name supplies both the log name and the signature. The ProfilesManager prefix attaches
// only to the first of the variable arguments, the method; whatever follows it, such as
// kFromClient, becomes Tail.
#define KY_TO_PROFILES(field, ...) \
  .field = ToProfiles<#field, decltype(KYEngineCallbacks::field), &ProfilesManager::__VA_ARGS__>::entry

// A set through the table is a client's.
constexpr std::uint8_t kFromClient = 1;

// ---- Entries 21 to 26: profiles, active profile, power state ----

extern "C" _KYStatus tamrel_engine_cb_GetProfileCount(std::uint32_t* count) {
  return guarded("EngineGetProfileCount", STATUS_FAILED, [&] {
    if (!count) return STATUS_INVALID_ARG;
    *count = ProfilesManager::GetProfileCount();
    return STATUS_OK;
  });
}

extern "C" _KYStatus tamrel_engine_cb_GetProfileInfoByIndex(std::uint32_t index, _KYProfileInfo* info) {
  return guarded("EngineGetProfileInfoByIndex", STATUS_FAILED,
                 [&] { return ProfilesManager::GetProfileInfoByIndex(index, info); });
}

extern "C" _KYStatus tamrel_engine_cb_GetProfileInfo(const GUID* profile, _KYProfileInfo* info) {
  return guarded("EngineGetProfileInfo", STATUS_FAILED, [&] { return ProfilesManager::GetProfileInfo(profile, info); });
}

extern "C" _KYStatus tamrel_engine_cb_GetActiveProfile(GUID* profile) {
  return guarded("EngineGetActiveProfile", STATUS_FAILED, [&] {
    if (!profile) return STATUS_INVALID_ARG;
    *profile = ProfilesManager::ActiveProfileId();
    return STATUS_OK;
  });
}

extern "C" _KYStatus tamrel_engine_cb_SetActiveProfile(const GUID* profile) {
  // This can hold up the calling module's thread: after switching the scheme, SetActiveProfile
  // waits until the new profile has been applied or its time limit has passed. Asking for the
  // profile that is already active returns at once.
  return guarded("EngineSetActiveProfile", STATUS_FAILED, [&] { return ProfilesManager::SetActiveProfile(profile); });
}

extern "C" _KYStatus tamrel_engine_cb_GetCurrentPowerState(_KYPowerType* powerType) {
  return guarded("EngineGetCurrentPowerState", STATUS_FAILED, [&] {
    if (!powerType) return STATUS_INVALID_ARG;
    *powerType = ProfilesManager::CurrentPowerType();
    return STATUS_OK;
  });
}

// ---- Entries 27 to 30: value-change hooks ----

// The entry of table type `Signature` hands its arguments to the value
// hooks' `Fn`; without the hooks it fails.
template <EntryName Name, typename Signature, auto Fn>
struct ToHooks;
// Splits the signature as ToProfiles does, but Fn is a member of an object here, so the instance
// is loaded from gHooks on each call.
template <EntryName Name, typename... A, auto Fn>
struct ToHooks<Name, _KYStatus (*)(A...), Fn> {
  static _KYStatus entry(A... a) {
    return guarded(Name.text, STATUS_FAILED, [&] {
      ValueHooks* h = gHooks.load();
      if (!h) return STATUS_FAILED;
      return static_cast<_KYStatus>((h->*Fn)(a...));
    });
  }
};
// One name serves for the table field, the log and the ValueHooks method, so renaming the method
// or the field alone breaks the build.
#define KY_TO_HOOKS(field) .field = ToHooks<#field, decltype(KYEngineCallbacks::field), &ValueHooks::field>::entry

// ---- Entries 31 to 36 ----

extern "C" _KYStatus tamrel_engine_cb_GetLocalizedString(std::uint32_t stringId, const char16_t* locale, char16_t* buffer,
                                          std::uint32_t bufferChars) {
  return guarded("EngineGetLocalizedString", STATUS_FAILED, [&] {
    EngineTexts* t = gTexts.load();
    if (!t) return STATUS_ENGINE_NOT_RUNNING;
    // The order changes here: the table takes the string id first, the texts object takes the
    // locale first.
    return t->GetLocalizedString(locale, stringId, buffer, bufferChars);
  });
}

// No caller gives these two numbers a meaning.
extern "C" _KYStatus tamrel_engine_cb_GetConstantPair(std::uint32_t* first, std::uint32_t* second) {
  // If either pointer is null, neither number is written. The status is then STATUS_FAILED, where
  // the other entries that check their output pointer return STATUS_INVALID_ARG.
  if (!first || !second) return STATUS_FAILED;
  *first = 10001;
  *second = 10002;
  return STATUS_OK;
}

// No guard is needed at this level, since EngineNotifyFn brings its own and reports under the same
// entry name.
extern "C" _KYStatus tamrel_engine_cb_Notify(const _KYNotificationInfo* info) { return EngineNotifyFn(info); }

extern "C" _KYStatus tamrel_engine_cb_SubscribePowerSettings(const GUID* settings, std::uint32_t count,
                                              KYMPowerSettingHandler handler, void* context) {
  // The subscription calls do not use the context pointers, so they do not depend on
  // SetEngineCallbackContext having run.
  return guarded("EngineSubscribePowerSettings", STATUS_FAILED,
                 [&] { return AddPowerSettingSubscription(settings, count, handler, context); });
}

extern "C" _KYStatus tamrel_engine_cb_SubscribeSessionEvents(KYMSessionEventHandler handler, void* context) {
  return guarded("EngineSubscribeSessionEvents", STATUS_FAILED,
                 [&] { return AddSessionSubscription(handler, context); });
}

// The table's order is (group, level, text); the log's is (group, text, level).
extern "C" _KYStatus tamrel_engine_cb_AddLogEntry(std::uint32_t group, std::uint32_t level, const char16_t* text) {
  return guarded("EngineAddLogEntry", STATUS_FAILED, [&] {
    // A null text is logged as an empty one, because a string view must not be built from a null
    // pointer. The module gets STATUS_OK either way.
    engineLog(group, static_cast<int>(level), text ? std::u16string_view(text) : std::u16string_view());
    return STATUS_OK;
  });
}

// ---- Entries 37 to 40: 1 success, 0 failure ----

extern "C" std::int32_t tamrel_engine_cb_GetDefaultDataPath(char16_t* buffer, std::uint32_t chars) {
  // The typed zero makes guarded return a 32-bit integer instead of a status, and the stated
  // return type of the lambda lets the bool from copyOut become 1 or 0.
  return guarded("EngineGetDefaultDataPath", std::int32_t{0}, [&]() -> std::int32_t {
    if (!buffer || chars == 0) return 0;
    // A configured path is handed over exactly as it is stored, without an added slash; only the
    // default folder below gets one.
    if (auto configured = engineKeyString(u"DefaultDataPath", chars)) return copyOut(buffer, chars, *configured);
    const std::filesystem::path programData = plat::knownFolder(plat::KnownFolder::ProgramData);
    if (programData.empty()) {
      engineLog(kGroupModules, kError, "Could not retrieve the Program Data directory for Profiles");
      return 0;
    }
    // If the default path does not fit in the caller's buffer, the result is 0 and nothing is
    // logged, unlike the case of the absent folder above.
    return copyOut(buffer, chars, withSeparator(programData / "ORV" / "TamrelUtility2"));
  });
}

extern "C" std::int32_t tamrel_engine_cb_GetDefaultInitDataPath(char16_t* buffer, std::uint32_t chars) {
  return guarded("EngineGetDefaultInitDataPath", std::int32_t{0}, [&]() -> std::int32_t {
    if (!buffer || chars == 0) return 0;
    if (auto configured = engineKeyString(u"DefaultInitDataPath", chars)) return copyOut(buffer, chars, *configured);
    // Without a configured value the initial data is expected beside the running executable. An
    // unknown executable folder gives 0.
    const std::filesystem::path own = plat::selfExeDir();
    if (own.empty()) return 0;
    return copyOut(buffer, chars, withSeparator(own));
  });
}

extern "C" std::int32_t tamrel_engine_cb_GetRegistryRoot(KYRegistryRoot* root, char16_t* subKey, std::uint32_t chars) {
  if (!root || !subKey) return 0;
  // The text is copied before the root is set, so a buffer that is too small leaves both outputs
  // unchanged. Nothing here allocates, so the entry runs without guarded.
  if (!copyOut(subKey, chars, kEngineRegistrySubKey)) return 0;
  *root = KY_HKEY_LOCAL_MACHINE;
  return 1;
}

// Designated: each entry is checked against the field it fills.
constexpr KYEngineCallbacks kTable = {
    .EngineGetModuleCount = tamrel_engine_cb_GetModuleCount,
    .EngineGetModuleInfoByIndex = tamrel_engine_cb_GetModuleInfoByIndex,
    .EngineGetModuleInfo = tamrel_engine_cb_GetModuleInfo,
    .EngineGetModuleConfiguration = tamrel_engine_cb_GetModuleConfiguration,
    .EngineSetModuleConfiguration = tamrel_engine_cb_SetModuleConfiguration,
    .EngineGetGroupCount = tamrel_engine_cb_GetGroupCount,
    .EngineGetGroupInfoByIndex = tamrel_engine_cb_GetGroupInfoByIndex,
    .EngineGetGroupInfo = tamrel_engine_cb_GetGroupInfo,
    .EngineGetPropertiesCount = tamrel_engine_cb_GetPropertiesCount,
    .EngineGetPropertyInfoByIndex = tamrel_engine_cb_GetPropertyInfoByIndex,
    .EngineGetPropertyInfo = tamrel_engine_cb_GetPropertyInfo,
    .EngineGetPropertyPossibleValue = tamrel_engine_cb_GetPropertyPossibleValue,
    KY_TO_PROFILES(EngineGetPropertyDefaultValue, GetPropertyDefaultValueFn),
    KY_TO_PROFILES(EngineGetPropertyDefaultArraySize, GetPropertyDefaultArraySizeFn),
    KY_TO_PROFILES(EngineGetPropertyDefaultArrayValue, GetPropertyDefaultArrayValueFn),
    KY_TO_PROFILES(EngineGetPropertyValue, GetPropertyValueFn),
    KY_TO_PROFILES(EngineSetPropertyValue, SetPropertyValueFn, kFromClient),
    KY_TO_PROFILES(EngineGetPropertyArraySize, GetPropertyArraySizeFn),
    KY_TO_PROFILES(EngineGetPropertyArrayValue, GetPropertyArrayValueFn),
    KY_TO_PROFILES(EngineSetPropertyArrayValue, SetPropertyArrayValueFn, kFromClient),
    KY_TO_PROFILES(EngineDeletePropertyArrayValue, DeletePropertyArrayValueFn, kFromClient),
    .EngineGetProfileCount = tamrel_engine_cb_GetProfileCount,
    .EngineGetProfileInfoByIndex = tamrel_engine_cb_GetProfileInfoByIndex,
    .EngineGetProfileInfo = tamrel_engine_cb_GetProfileInfo,
    .EngineGetActiveProfile = tamrel_engine_cb_GetActiveProfile,
    .EngineSetActiveProfile = tamrel_engine_cb_SetActiveProfile,
    .EngineGetCurrentPowerState = tamrel_engine_cb_GetCurrentPowerState,
    KY_TO_HOOKS(EngineAddPostSetHook),
    KY_TO_HOOKS(EngineRemovePostSetHook),
    KY_TO_HOOKS(EngineAddPreSetHook),
    KY_TO_HOOKS(EngineRemovePreSetHook),
    .EngineGetLocalizedString = tamrel_engine_cb_GetLocalizedString,
    .EngineGetConstantPair = tamrel_engine_cb_GetConstantPair,
    .EngineNotify = tamrel_engine_cb_Notify,
    .EngineSubscribePowerSettings = tamrel_engine_cb_SubscribePowerSettings,
    .EngineSubscribeSessionEvents = tamrel_engine_cb_SubscribeSessionEvents,
    .EngineAddLogEntry = tamrel_engine_cb_AddLogEntry,
    .EngineGetDefaultDataPath = tamrel_engine_cb_GetDefaultDataPath,
    .EngineGetDefaultInitDataPath = tamrel_engine_cb_GetDefaultInitDataPath,
    .EngineGetRegistryRoot = tamrel_engine_cb_GetRegistryRoot,
    .EngineGetRegistryRoot2 = tamrel_engine_cb_GetRegistryRoot,
};

#undef KY_TO_PROFILES
#undef KY_TO_HOOKS

// ---- Entry 33 ----

_KYStatus notifyLocked(const _KYNotificationInfo& in) {
  // A notification says only which property changed, not its new value. The owning library is
  // asked first for the property's traits and then, if the change is to be stored, for the live
  // value, which goes into the profile through ProfilesManager.
  ModulesManager* m = gModules.load();
  if (!m) return STATUS_FAILED;
  const GUID module = in.moduleGuid, group = in.groupGuid, property = in.propertyGuid;
  ContainerRecord* c = m->FindContainerByModule(&module);
  if (!c) return STATUS_FAILED;
  _KYMPropertyInfo info;
  // Cleared first, so that a flag the library leaves alone reads as 0: not read-only, not volatile
  // and not an array.
  std::memset(&info, 0, sizeof info);
  if (c->fn.GetPropertyInfo(&module, &group, &property, &info) != STATUS_OK) return STATUS_FAILED;
  const bool allProfiles = m->IsAllProfilesAware(&module);
  const bool ownValues = m->ModuleHoldsValues(&module);
  const bool readOnly = info.info.isReadOnly != 0;
  // The engine keeps no volatile value (its array calls refuse them), so the
  // change is only told to the clients, as for a read-only one.
  const bool notStored = readOnly || info.info.isVolatile != 0;
  // The property's own description, not the notification type, decides between the array calls and
  // the single-value calls below.
  const bool array = info.info.arrayProperty != 0;

  // The input is constant, while the profile and the power type may have to be replaced.
  // Everything from here on works with the copy, and it is the copy that clients receive.
  _KYNotificationInfo r = in;
  // Profile and power type are replaced together, so the record names the pair in force now and
  // not one half of what the module sent.
  auto useActive = [&] {
    r.profileGuid = ProfilesManager::ActiveProfileId();
    r.powerType = ProfilesManager::CurrentPowerType();
  };
  // A change the engine does not store is only told to the clients. A module
  // of every profile names the profile (for a value, the null one is the
  // active one); for any other it is the active profile.
  auto onlyTold = [&](bool nullIsActive) {
    // Returning false means that the caller has to store the change. For a module of every profile
    // that happens only if the property can be stored and the module does not hold its values
    // itself; for any other module the first condition alone decides. The profile and power type
    // may have been replaced even when false is returned.
    if (allProfiles) {
      if (nullIsActive && isZero(r.profileGuid)) useActive();
      if (!notStored && !ownValues) return false;
    } else {
      useActive();
      if (!notStored) return false;
    }
    queueForClients(r);
    return true;
  };

  switch (in.notificationType) {
    case PropertyValueChanged:
    case PropertyArrayValueAdded: {
      // This has to come before the power type is read: it may put the active profile and power
      // type into the record, and the calls below must use those.
      if (onlyTold(true)) return STATUS_OK;
      const _KYPowerType pt = static_cast<_KYPowerType>(r.powerType);
      _KYPropertyValue live;
      std::memset(&live, 0, sizeof live);
      // The value is read from the library for the same profile, power type and index under which
      // it is stored next. If the library cannot supply it, the stored value stays as it was.
      _KYStatus s = array ? c->fn.GetPropertyArrayValue(&r.profileGuid, &module, &group, &property, pt, r.arrayIndex, &live)
                          : c->fn.GetPropertyValue(&r.profileGuid, &module, &group, &property, pt, &live);
      if (s != STATUS_OK) return STATUS_FAILED;
      // The closing 0 stands where the table's entries pass kFromClient, so the profiles manager
      // can tell a change reported by a module from one requested by a client.
      s = array ? ProfilesManager::SetPropertyArrayValueFn(&r.profileGuid, &module, &group, &property, pt, r.arrayIndex,
                                                          &live, 0)
                : ProfilesManager::SetPropertyValueFn(&r.profileGuid, &module, &group, &property, pt, &live, 0);
      // Other successes are not passed on: a status such as STATUS_OK_FALSE also becomes
      // STATUS_FAILED.
      return s == STATUS_OK ? STATUS_OK : STATUS_FAILED;
    }
    case PropertyInfoChanged:
      // Changed property information is never stored, only passed on. A module of every profile
      // keeps the profile it named, even a null one.
      if (!allProfiles) useActive();
      queueForClients(r);
      return STATUS_OK;
    case PropertyArrayValueDeleted: {
      // A deletion reported for a property that is not an array is refused before any client hears
      // of it.
      if (!array) return STATUS_FAILED;
      // Here a null profile from a module of every profile is not replaced by the active one; it
      // goes on as null, to the clients or to the delete call. Other modules still get the active
      // profile.
      if (onlyTold(false)) return STATUS_OK;
      // No live value is fetched, since the index alone identifies the element to remove.
      const _KYStatus s = ProfilesManager::DeletePropertyArrayValueFn(
          &r.profileGuid, &module, &group, &property, static_cast<_KYPowerType>(r.powerType), r.arrayIndex, 0);
      return s == STATUS_OK ? STATUS_OK : STATUS_FAILED;
    }
    default:
      return STATUS_FAILED;
  }
}

}  // namespace

_KYStatus EngineNotifyFn(const _KYNotificationInfo* info) {
  return guarded("EngineNotify", STATUS_FAILED, [&] {
    // A null record gives STATUS_FAILED, as does each other refusal on this path.
    if (!info) return STATUS_FAILED;
    const std::uint32_t type = info->notificationType;
    // The range test relies on the order of the notification types and turns away a record before
    // any manager or library is asked. A type inside the range that has no case of its own ends in
    // the default branch with the same status.
    if (type < PropertyValueChanged || type > PropertyArrayValueAdded) return STATUS_FAILED;
    return notifyLocked(*info);
  });
}

// Only raw pointers are kept, so the three objects must outlive their use by the entries, until
// they are replaced or cleared. They are stored one after another and not as a single step, which
// is why the context is set before modules can call. The lock covers the sink alone; the pointers
// are atomic.
void SetEngineCallbackContext(const EngineCallbackContext& context) {
  gModules.store(context.modules);
  gHooks.store(context.hooks);
  gTexts.store(context.texts);
  std::lock_guard<std::mutex> lock(gSinkMutex);
  gSink = context.notify;
}

// An empty context takes the pointers and the sink away while the table stays valid: later calls
// that need a manager return a failure, and queued records go to PushNotification.
void ClearEngineCallbackContext() { SetEngineCallbackContext({}); }

// The table is a constant with static lifetime, so the pointer can be fetched before the context
// is set, is the same on each call and never has to be freed.
const KYEngineCallbacks* GetEngineCallbacks() { return &kTable; }

}  // namespace engine
