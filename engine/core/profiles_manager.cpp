// The profile store: start-up from profile files and power schemes, the value
// operations at profile level and the profile operations.
#include "engine/core/profiles_manager.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <pugixml.hpp>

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

// The order is that of the raw memory bytes, not of the GUID's printed form. On a little-endian
// machine Data1 = 0x00000100 is stored as 00 01 00 00 and so sorts before Data1 = 0x00000001,
// stored as 01 00 00 00. Anything that relies on this order must not expect it to match sorted
// text.
bool GuidBytesLess::operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

namespace pm {

// The one instance is built at the first call, and the language makes that first construction
// thread-safe. The map and the module, storage and hook pointers belong to the profiles lock; the
// active id has its own mutex.
State& state() {
  static State s;
  return s;
}

// The id has a small mutex of its own, so it can be set and read whether or not the caller holds
// the profiles lock.
void setActive(const GUID& g) {
  std::lock_guard<std::mutex> lock(state().activeMutex);
  state().active = g;
}

namespace {

// The record is zeroed first, so a null module, group or property pointer leaves an all-zero GUID
// in its field. Profile-level events use this: they name just the profile.
_KYNotificationInfo notificationRecord(_KYNotificationType type, const GUID& profile, const GUID* module,
                                       const GUID* group, const GUID* property, std::uint32_t arrayIndex,
                                       std::uint32_t powerType) {
  _KYNotificationInfo record;
  std::memset(&record, 0, sizeof record);
  record.notificationType = type;
  record.profileGuid = profile;
  if (module) record.moduleGuid = *module;
  if (group) record.groupGuid = *group;
  if (property) record.propertyGuid = *property;
  record.arrayIndex = arrayIndex;
  record.powerType = powerType;
  return record;
}

// A callback given at start-up replaces the channel; a record goes to one of them, not both. The
// operations in this file get here with the profiles lock held, so a slow callback delays every
// caller waiting for that lock.
void deliver(const _KYNotificationInfo& record) {
  if (state().notify) state().notify(record);
  else PushNotification(&record);
}

}  // namespace

void notify(_KYNotificationType type, const GUID& profile, const GUID* module, const GUID* group,
            const GUID* property, std::uint32_t arrayIndex, std::uint32_t powerType) {
  deliver(notificationRecord(type, profile, module, group, property, arrayIndex, powerType));
}

// Null means either that the id is unknown or that its entry holds no data. The map keeps
// ownership, so the caller needs the profiles lock for as long as it uses the pointer.
ProfileData* find(const GUID& profile) {
  auto it = state().map.find(profile);
  return it == state().map.end() ? nullptr : it->second.get();
}

// The name itself is not wanted, so ten bytes are enough: a longer name gives kErrorMoreData,
// which proves the scheme exists just as success does. Any other error counts as "no such scheme".
bool schemeExists(const GUID& scheme) {
  std::uint8_t buffer[10];
  std::uint32_t size = sizeof buffer;
  const plat::ErrorCode e = plat::power::readFriendlyName(&scheme, nullptr, nullptr, buffer, &size);
  return e == plat::kErrorSuccess || e == plat::kErrorMoreData;
}

// The views need not be terminated, so both are copied into strings that are. The byte count
// includes the terminator: a name of 4 units is written as (4 + 1) * 2 = 10 bytes. False can mean
// that the name was written and the description was not, so a caller that needs both or neither
// has to undo the scheme itself.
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
  // After lookup(), data is set exactly when status is STATUS_OK, so testing the pointer is
  // enough.
  _KYStatus status = STATUS_OK;
  ProfileData* data = nullptr;
};

// When several pointers are null the first in this order decides the answer: a null module
// together with a null value gives STATUS_INVALID_MODULE_ID. Later code dereferences the pointers
// freely because of this check.
_KYStatus checkPointers(const GUID* profile, const GUID* module, const GUID* group, const GUID* property,
                        const void* value) {
  if (!profile) return STATUS_INVALID_PROFILE_ID;
  if (!module) return STATUS_INVALID_MODULE_ID;
  if (!group) return STATUS_INVALID_GROUP_ID;
  if (!property) return STATUS_INVALID_PROPERTY_ID;
  if (!value) return STATUS_INVALID_ARG;
  return STATUS_OK;
}

// The order of the tests decides the status. An unknown id is reported before a stopped engine, so
// after a shutdown, which empties the map, callers get STATUS_INVALID_PROFILE_ID. The returned
// pointer is good only while the profiles lock is held.
ValueCall lookup(const GUID& profile) {
  ValueCall c;
  auto it = state().map.find(profile);
  if (it == state().map.end()) c.status = STATUS_INVALID_PROFILE_ID;
  else if (!it->second) c.status = STATUS_INTERNAL_CORRUPTION;
  else if (!state().modules) c.status = STATUS_ENGINE_NOT_RUNNING;
  else c.data = it->second.get();
  return c;
}

// The caller holds the profiles lock, which keeps both the storage and `data` alive during the
// save. A missing storage is answered without a log entry; a failed save is logged here, so
// callers just pass the status on.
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
  // The module is asked only for profiles with PMVisible set; for the others the profile's own
  // data is the place of the values. The modules pointer must be set, which lookup() has checked
  // for the value operations.
  return data.info.PMVisible != 0 && state().modules->ModuleHoldsValues(&module);
}

// A write whose fromClient is not 1 stays out of the module. A client's write reaches it when the
// profile is the active one, or when the module says it deals with all profiles, so changing an
// inactive profile normally touches the stored data alone.
bool sendsToModule(std::uint8_t fromClient, const GUID& profile, const GUID& module) {
  return fromClient == 1 && (isActive(profile) || state().modules->IsAllProfilesAware(&module));
}

// Pre-set hooks: the verdict of the first hook that decides.
std::uint32_t askPreSetHooks(std::uint32_t operation, const GUID* profile, const GUID* module, const GUID* group,
                             const GUID* property, std::uint32_t index, _KYPowerType powerType,
                             const _KYPropertyValue* value) {
  // The verdict starts as "continue", so the write goes ahead both when no hooks are installed and
  // when none of them sets a verdict. The request carries the caller's own pointers; `value` is
  // null for a delete, and a hook must allow for that.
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
  // The hook and the notification see the same record, and the hook runs first. This is called
  // after the change is made, so a hook here can react to it but not stop it.
  const _KYNotificationInfo record =
      pm::notificationRecord(type, profile, &module, &group, &property, index, powerType);
  if (state().hooks)
    state().hooks->CallPostSetHooks(&record, ProfilesManager::ActiveProfileId(), ProfilesManager::CurrentPowerType());
  pm::deliver(record);
}

// Four 32-bit draws fill the 16 bytes, then the version and variant bits of a random (version 4)
// GUID are forced: Data3 0xABCD becomes 0x4BCD, and Data4[0] 0xFF becomes 0xBF. Uniqueness is not
// checked here; the callers loop until the id is free.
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

// A scheme's name and description as the descriptor needs them (one store
// read): 0, 1 read failure, 12 no memory.
_KYStatus readSchemeTexts(const GUID& scheme, _KYProfileInfo& info) {
  // Both texts are read before `info` is touched, so a failure leaves it as it was. Running out of
  // memory is told apart from a failed read by its own status.
  std::u16string name, description;
  try {
    if (plat::power::readSchemeTexts(scheme, &name, &description) != plat::kErrorSuccess) return STATUS_FAILED;
  } catch (const std::bad_alloc&) {
    return STATUS_OUT_OF_MEMORY;
  }
  // Each text ends at its first terminator.
  plat::copyToFixed(info.profileName, KY_NAME_CHARS, std::u16string_view(name.c_str()));
  plat::copyToFixed(info.profileDescription, KY_DESCRIPTION_CHARS, std::u16string_view(description.c_str()));
  return STATUS_OK;
}

// Asks the owning libraries for the values a copy of `source` should start
// with. Throws the store's status when a module offers an unfit value.
void CopyProfileValuesFromModules(ProfileData& copy, const GUID& source) {
  // The copy already holds the source's values; a module's answer replaces one of them only when
  // the call returns STATUS_OK. Any other status is no error here and leaves the copied value
  // standing. The modules are given the source's id, since the copy has no profile entry yet.
  for (auto& module : copy.modules) {
    const ContainerRecord* c = state().modules->FindContainerByModule(&module->moduleId);
    // With no container for the module there is nobody to ask, so its values stay as they were
    // copied.
    if (!c) continue;
    for (auto& group : module->groups) {
      for (auto& property : group->properties) {
        const GUID &m = module->moduleId, &g = group->groupId, &p = property->propertyId;
        // The DC and AC values are separate, so a module may offer one and leave the other as
        // copied.
        for (_KYPowerType pt : {KY_DC, KY_AC}) {
          if (!property->isArray) {
            _KYPropertyValue v;
            std::memset(&v, 0, sizeof v);
            if (c->fn.GetPropertyCopyValue(&source, &m, &g, &p, pt, &v) == STATUS_OK) copy.SetValue(m, g, p, pt, v);
            continue;
          }
          // The length comes from the copy, and each index stays below it, so the loop replaces
          // elements and does not make the array longer, whatever the module would offer.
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

namespace {

std::function<void(int)>& duplicateStepHook() {
  static std::function<void(int)> hook;
  return hook;
}

}  // namespace

// DuplicateProfile calls the hook after each durable step: 1 the pending file is written, 2 the
// scheme is made, 3 its texts are written, 4 the file has its final name. The steps exist only for
// copies with a scheme of their own. An empty function turns the hook off.
void ProfilesManager::setDuplicateStepHookForTesting(std::function<void(int step)> hook) {
  duplicateStepHook() = std::move(hook);
}

// The lock has to allow a second entry by the same thread: GetProfileInfoByIndex holds it while
// calling GetProfileInfo, which takes it again.
NamedCriticalSection& ProfilesManager::ProfilesLock() {
  static NamedCriticalSection section{std::u16string(kLockName)};
  return section;
}

// A copy is returned, so the answer may be out of date as soon as the mutex is released; code that
// compares it twice can see two different ids.
GUID ProfilesManager::ActiveProfileId() {
  std::lock_guard<std::mutex> lock(state().activeMutex);
  return state().active;
}

_KYPowerType ProfilesManager::CurrentPowerType() { return static_cast<_KYPowerType>(state().powerType.load()); }

void ProfilesManager::setApplyWaitMsForTesting(std::uint32_t ms) { state().applyWaitMs = ms; }

// ---- Start-up and shutdown ---------------------------------------------

void ProfilesManager::clear() {
  // This destroys each ProfileData, so a pointer from pm::find() must not be kept across it.
  NamedLock lock(u"ProfilesManager::clear", &ProfilesLock());
  state().map.clear();
}

namespace {

// The GUID of a profile file name "{GUID}.xml" (either case) and whether the
// name is already the one the engine writes.
std::optional<GUID> profileFileGuid(const std::filesystem::path& file, std::string_view extension, bool* canonical) {
  const std::string name = file.filename().string();
  // The name must be longer than the extension, or there would be no stem to parse. The comparison
  // is made at the end of the name, so "{GUID}.xml.new" does not match ".xml": its last four
  // characters are ".new".
  if (name.size() <= extension.size() ||
      !plat::equalsIgnoreCase(std::string_view(name).substr(name.size() - extension.size()), extension))
    return std::nullopt;
  std::string stem = name.substr(0, name.size() - extension.size());
  const std::string asWritten = stem;
  // Only the letters a to f are raised, as no others occur in a GUID. A name that uses other
  // letters stays unparseable.
  for (char& c : stem)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  const std::optional<GUID> id = parseGuid(stem);
  // `canonical` is written only when the id could be read. A lower-case hex digit in the stem or
  // an extension such as ".XML" makes it false, and the file is then renamed or put aside by the
  // caller.
  if (id && canonical)
    *canonical = asWritten == stem && std::string_view(name).substr(name.size() - extension.size()) == extension;
  return id;
}

// A copy that a duplicate had written but not yet made a profile when the
// engine ended: completed when its scheme was made, else dropped.
void finishPendingCopy(ProfileStorage& storage, const std::filesystem::path& pending, const GUID& id) {
  const std::u16string where = plat::toUtf16(pending.string());
  std::error_code ec;
  // The profile's final file is already there, so the pending one has nothing to add. It is
  // removed, and the existing file is left alone.
  if (std::filesystem::exists(ProfileFilePath(storage.folder(), id), ec)) {
    storage.DeletePendingProfile(id);
    return;
  }
  // Without a scheme the duplicate stopped after its first step, and its caller was never told of
  // a new profile. Dropping the file restores the state from before the call.
  if (!pm::schemeExists(id)) {
    engineLog(kGroupStorage, kWarn, u"A duplicate ended before its power scheme was made; dropped " + where);
    storage.DeletePendingProfile(id);
    return;
  }
  // The crash may have come between making the scheme and naming it, so the texts are written
  // again from the pending file; writing them twice does no harm. The parse flag keeps a text made
  // up of spaces alone, which the default flags would drop.
  pugi::xml_document doc;
  pugi::xml_node root;
  if (doc.load_file(pending.c_str(), pugi::parse_default | pugi::parse_ws_pcdata_single))
    root = doc.child("profile");
  if (root) {
    pm::writeSchemeTexts(id, plat::toUtf16(root.child("profileName").text().get()),
                         plat::toUtf16(root.child("profileDescription").text().get()));
  }
  // The rename turns the pending file into an ordinary "{GUID}.xml", which the second listing in
  // EnumerateSavedProfiles then picks up like any other.
  if (storage.CommitPendingProfile(id))
    engineLog(kGroupStorage, kWarn, u"A duplicate that ended half-way was completed from " + where);
}

}  // namespace

// The entries made here are empty: this pass finds out which profiles exist, and LoadProfilesData
// reads their contents later. False means that there is no storage or no memory, and it ends the
// start-up.
bool ProfilesManager::EnumerateSavedProfiles() {
  std::filesystem::path folder;
  ProfileStorage* storage = nullptr;
  {
    // The folder and the storage pointer are taken under the lock, which is then released so that
    // the directory work does not hold up other threads. It is taken again for each change to the
    // map.
    NamedLock lock(u"ProfilesManager::EnumerateSavedProfiles", &ProfilesLock());
    if (state().storage) folder = state().storage->folder();
    storage = state().storage.get();
  }
  if (folder.empty()) return false;
  std::error_code ec;
  // A folder that does not exist yet is a normal first start with no saved profiles, not a
  // failure.
  if (!std::filesystem::is_directory(folder, ec)) return true;
  // Listed first: files are renamed below.
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    files.push_back(it->path());
  std::vector<std::pair<GUID, std::filesystem::path>> lowerCase;
  for (const std::filesystem::path& file : files) {
    const auto pendingId = profileFileGuid(file, ".xml.new", nullptr);
    // The link status is used here, so a symbolic link with the name of a pending copy is left
    // alone instead of being followed.
    if (pendingId && std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec)))
      finishPendingCopy(*storage, file, *pendingId);
  }
  // Finishing the pending copies may have renamed or deleted files, so the first listing is out of
  // date and the folder is read again.
  files.clear();
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    files.push_back(it->path());
  for (const std::filesystem::path& file : files) {
    bool canonical = true;
    const std::optional<GUID> id = profileFileGuid(file, ".xml", &canonical);
    if (!id) continue;
    // A directory can also be called "{GUID}.xml"; it is logged and passed over, and the remaining
    // files are still read.
    if (!std::filesystem::is_regular_file(file, ec)) {
      engineLog(kGroupStorage, kWarn,
                u"Load Profile: " + plat::toUtf16(file.string()) + u" is not a regular file; skipped");
      continue;
    }
    // These wait until all properly named files are in the map. Whatever order the directory
    // gives, the file with the engine's own name then wins over a lower-case one for the same
    // GUID.
    if (!canonical) {
      lowerCase.emplace_back(*id, file);
      continue;
    }
    std::unique_ptr<ProfileData> data;
    try {
      data = std::make_unique<ProfileData>();
    } catch (const std::bad_alloc&) {
      return false;
    }
    NamedLock lock(u"ProfilesManager::EnumerateSavedProfiles", &ProfilesLock());
    state().map.emplace(*id, std::move(data));
  }
  // A name in another case is given the one the engine reads and writes; when
  // that name is taken, the file is kept aside instead.
  for (const auto& [id, file] : lowerCase) {
    const std::filesystem::path target = ProfileFilePath(folder, id);
    NamedLock lock(u"ProfilesManager::EnumerateSavedProfiles", &ProfilesLock());
    // The tests run from left to right, so the rename is tried only when the id is free and
    // nothing bears the target name. The link status makes even a dangling link count as taken.
    // This matters because rename() would silently replace an existing file.
    if (state().map.count(id) || std::filesystem::exists(std::filesystem::symlink_status(target, ec)) ||
        ::rename(file.c_str(), target.c_str()) != 0) {
      char stamp[32];
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      gmtime_r(&now, &tm);
      std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
      // The suffix goes after ".xml", so the name no longer ends in an extension this function
      // looks for, and later starts ignore the file. Its contents are kept for the user.
      std::filesystem::path aside = file;
      aside += std::string(".duplicate-") + stamp;
      if (::rename(file.c_str(), aside.c_str()) == 0)
        engineLog(kGroupStorage, kWarn,
                  u"Profile file " + plat::toUtf16(file.string()) + u" kept aside as " +
                      plat::toUtf16(aside.string()) + u": " + plat::toUtf16(target.filename().string()) +
                      u" holds that profile");
      continue;
    }
    engineLog(kGroupStorage, kInfo,
              u"Profile file " + plat::toUtf16(file.string()) + u" renamed to " + plat::toUtf16(target.string()));
    std::unique_ptr<ProfileData> data;
    try {
      data = std::make_unique<ProfileData>();
    } catch (const std::bad_alloc&) {
      return false;
    }
    state().map.emplace(id, std::move(data));
  }
  return true;
}

bool ProfilesManager::EnumeratePowerSchemes() {
  // The power source and the active scheme are recorded before any profile is loaded, because
  // hooks and value operations ask for both. Failing to read either one ends the start-up.
  plat::power::SystemBatteryState battery{};
  if (plat::power::getSystemBatteryState(&battery) != plat::kErrorSuccess) return false;
  state().powerType = battery.AcOnLine ? KY_AC : KY_DC;

  GUID active{};
  if (plat::power::getActiveScheme(&active) != plat::kErrorSuccess) return false;
  pm::setActive(active);

  NamedLock lock(u"ProfilesManager::EnumeratePowerSchemes", &ProfilesLock());
  std::uint32_t count = 0;
  // The number of schemes is not known beforehand; the index rises until the call stops
  // succeeding. Any error ends the loop, not just the one for "no more items".
  for (std::uint32_t index = 0;; ++index) {
    GUID scheme{};
    std::uint32_t size = sizeof scheme;
    if (plat::power::enumerate(nullptr, nullptr, plat::power::Access::Scheme, index,
                               reinterpret_cast<std::uint8_t*>(&scheme), &size) != plat::kErrorSuccess)
      break;
    ++count;
    // A scheme that already has a profile file keeps the entry made for that file. It is still
    // counted, since the result depends on the schemes present and not on the entries added.
    if (state().map.count(scheme)) continue;
    std::unique_ptr<ProfileData> data;
    try {
      data = std::make_unique<ProfileData>();
    } catch (const std::bad_alloc&) {
      break;
    }
    // A scheme with no file becomes a profile too. PMVisible marks it as one whose name and
    // description are read from the scheme.
    data->info.readOnly = 0;
    data->info.PMVisible = 1;
    state().map.emplace(scheme, std::move(data));
  }
  // Fewer than two schemes is treated as a failed enumeration: with one scheme the start is given
  // up, with two it goes on.
  return count >= 2;
}

// The entries made by the two enumerations are filled, matched with the modules and written back,
// all under one hold of the profiles lock. False means a missing storage or modules manager, or a
// profile that could not be synchronised.
bool LoadProfilesData() {
  NamedLock lock(u"LoadProfilesData", &ProfilesManager::ProfilesLock());
  if (!state().storage || !state().modules) return false;
  std::string block = "LoadProfilesData timing breakdown:";
  WinTickCount timer;
  timer.Start();
  state().storage->CreateSerialization();
  block += "\n\tCreateSerialization: " + seconds(timer.Elapsed()) + "s";
  std::vector<ProfileStorage::SaveItem> saves;
  saves.reserve(state().map.size());
  std::vector<ProfileStorage::LoadItem> loads;
  loads.reserve(state().map.size());
  for (auto& [id, data] : state().map) {
    // The load and save lists hold plain pointers into the map. They stay good because nothing in
    // this function adds or removes an entry while the lists are in use.
    if (data) loads.push_back({id, data.get()});
  }
  // One request for all the loads; each profile is synchronised with the
  // modules right after its load, as it would be one request at a time. The
  // modules' lists are asked for once for all of them.
  ModuleListing listing(*state().modules);
  // The callback's result goes to the storage, so this flag carries a failed synchronisation out
  // to the caller.
  bool synced = true;
  timer.Start();
  // The timer restarts at the end of each successful callback, so the figure logged for the next
  // profile covers its load and not the synchronisation before it. A profile joins the save list
  // only after it was synchronised.
  const auto afterLoad = [&](ProfileStorage::LoadItem& item) {
    const std::string name = plat::toUtf8(plat::fixedView(item.profile->info.profileName));
    block += "\n\tLoadProfileFromStorage< " + name + " >: " + seconds(timer.Elapsed()) + "s";
    if (!SyncProfile(*state().modules, *item.profile, item.profileId, &listing)) {
      engineLog(kGroupStorage, kTrace, "Failed !SyncProfile()");
      synced = false;
      return false;
    }
    saves.push_back({item.profileId, item.profile});
    timer.Start();
    return true;
  };
  state().storage->LoadProfiles(loads, afterLoad, listing);
  // A failed synchronisation leaves before SaveProfiles, so even the profiles that were matched
  // with the modules are not written by this run.
  if (!synced) return false;
  // All of them at once: one flush to the disk, and files that already hold
  // their bytes are not written.
  timer.Start();
  state().storage->SaveProfiles(saves);
  // A profile that could not be saved is logged but does not stop the start-up; its data is
  // complete in memory.
  for (const auto& item : saves) {
    if (item.status != STATUS_OK)
      engineLog(kGroupStorage, kError,
                u"Could not save profile " + guidToU16String(item.profileId) + u" (" +
                    std::u16string(plat::fixedView(item.profile->info.profileName)) + u")");
  }
  block += "\n\tSaveProfilesToStorage: " + seconds(timer.Elapsed()) + "s";
  engineLog(kGroupStorage, kTrace, block);
  return true;
}

namespace {

void tearDown(bool uninitializeModules) {
  // The map is emptied first. From then on a value operation that gets the lock finds no profile
  // and returns before it would need the modules.
  ProfilesManager::clear();
  ModulesManager* modules = nullptr;
  {
    NamedLock lock(u"UninitializeProfilesManager", &ProfilesManager::ProfilesLock());
    state().applyDone.reset();
    // The storage was built on a reference to the modules manager, so it is destroyed before the
    // modules are uninitialised below.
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

// The order matters: modules first, then the storage built on them, then the profile files, the
// power schemes and the loading. Each stage uses what the one before left in the shared state, and
// a failure at any stage undoes the start through tearDown().
bool InitializeProfilesManager(const ProfilesManagerSetup& setup) {
  if (!setup.modules) return false;
  {
    // A second start without a stop would lose the running one's modules.
    NamedLock lock(u"InitializeProfilesManager", &ProfilesManager::ProfilesLock());
    // A non-null modules pointer is the mark of a running manager; tearDown() clears it, which
    // makes a new start possible.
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
    // AC is a starting value so that the power type is defined while the modules initialise;
    // EnumeratePowerSchemes puts the real one in its place.
    state().powerType = KY_AC;
    state().applyDone = std::make_shared<pm::ApplyCompletion>();
  }
  WinTickCount timer;
  std::string timing = "InitializeProfilesManager timing breakdown:";
  timer.Start();
  // The modules did not start, so tearDown() is told not to uninitialise them. Every later failure
  // passes true, as by then they are running.
  if (!setup.modules->InitializeModulesManager()) {
    tearDown(false);
    return false;
  }
  timing += "\n\tInitializeModulesManager: " + seconds(timer.Elapsed()) + "s";
  {
    NamedLock lock(u"InitializeProfilesManager", &ProfilesManager::ProfilesLock());
    try {
      // Running out of memory leaves the storage null, which the check below turns into an
      // ordinary failed start. An empty folder in the setup selects the default path.
      state().storage = std::make_unique<ProfileStorage>(
          *setup.modules, setup.profilesFolder.empty() ? GetProfilesPath() : setup.profilesFolder);
    } catch (const std::bad_alloc&) {
    }
    if (state().storage) state().storage->setRequesterLock(&ProfilesManager::ProfilesLock());
  }
  bool ok = state().storage != nullptr;
  timer.Start();
  // The files must come before the schemes: a scheme whose id is already in the map is skipped
  // there, so the entry for a saved profile is not replaced by a new one.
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
  // The timings are logged before the result is looked at, so a failed start also shows how far it
  // came.
  engineLog(kGroupHost, kTrace, timing);
  if (!ok) {
    tearDown(true);
    return false;
  }
  return true;
}

// Calling this when nothing is running does no harm: the modules pointer is null then, so no
// module is called.
bool UninitializeProfilesManager() {
  tearDown(true);
  return true;
}

// ---- Value operations ---------------------------------------------------

namespace {

// What a value operation names.
struct ValueArgs {
  // The pointers are the caller's and are not copied, so a ValueArgs must not outlive the call.
  // They may still be null until checkPointers() has passed them.
  const GUID* profile;
  const GUID* module;
  const GUID* group;
  const GUID* property;
  _KYPowerType powerType;
  std::uint32_t index;  // array operations
};

// The frame of the nine value operations: the pointer checks in their order
// (`last` is the operation's last pointer), then, under the profiles lock
// for the rest of the run, the lookup; then `body` with the profile.
template <typename Body>
_KYStatus valueOperation(std::u16string_view lockName, const ValueArgs& a, const void* last, Body&& body) {
  // The pointer checks need no shared state and come before the lock, so a bad call is answered
  // without waiting. The lock is released only after `body` returns, which covers its hooks,
  // module calls and saves as well.
  if (_KYStatus s = checkPointers(a.profile, a.module, a.group, a.property, last)) return s;
  NamedLock lock(lockName, &ProfilesManager::ProfilesLock());
  ValueCall c = lookup(*a.profile);
  if (!c.data) return c.status;
  return body(*c.data);
}

// A call into the profile's data; what it throws is logged and answered.
template <typename Call>
_KYStatus onData(const char* function, const ValueArgs& a, Call&& call) {
  // ProfileData reports errors by throwing a _KYStatus, which is turned into a return value here
  // so that it does not cross the interface. Other exception types are not caught. The ids are
  // dereferenced for the log, so the pointer checks must come first.
  try {
    call();
  } catch (_KYStatus s) {
    logDataException(function, s, *a.module, *a.group, *a.property);
    return s;
  }
  return STATUS_OK;
}

_KYStatus descriptor(const ValueArgs& a, _KYMPropertyInfo& info) {
  // Zeroing first means that a field the module leaves out reads as 0: not read-only, not volatile
  // and not an array.
  std::memset(&info, 0, sizeof info);
  return state().modules->GetPropertyInfoFn(a.module, a.group, a.property, &info);
}

// The defaults are the profile's.
template <typename Read>
_KYStatus readDefault(std::u16string_view lockName, const char* function, const ValueArgs& a, const void* out,
                      Read&& read) {
  // No descriptor is asked for, so the default comes from the profile even for a read-only or
  // volatile property, and no module is called.
  return valueOperation(lockName, a, out, [&](ProfileData& data) { return onData(function, a, [&] { read(data); }); });
}

// The module answers for a read-only value, for one it keeps itself and,
// where `volatileFromModule`, for a volatile one; the profile for the rest.
template <typename FromModule, typename FromData>
_KYStatus readCurrent(std::u16string_view lockName, const char* function, const ValueArgs& a, const void* out,
                      bool volatileFromModule, FromModule&& fromModule, FromData&& fromData) {
  return valueOperation(lockName, a, out, [&](ProfileData& data) -> _KYStatus {
    _KYMPropertyInfo info;
    if (_KYStatus s = descriptor(a, info)) return s;
    // The module's own answer is passed back as it is, without going through onData(), and is not
    // stored. The last test comes at the end because it may have to ask the module.
    if ((volatileFromModule && info.info.isVolatile) || info.info.isReadOnly || moduleHoldsValues(data, *a.module))
      return fromModule();
    return onData(function, a, [&] { fromData(data); });
  });
}

// The descriptor of a property about to be written; a read-only one is 87.
_KYStatus writableDescriptor(const ValueArgs& a, _KYMPropertyInfo& info) {
  // The descriptor's own failure is returned unchanged, so an unknown property gives the module's
  // status and not the one for a read-only property.
  if (_KYStatus s = descriptor(a, info)) return s;
  if (info.info.isReadOnly) return STATUS_INVALID_ARG;
  return STATUS_OK;
}

// How one of the three writes runs after its checks.
struct ValueWrite {
  std::uint32_t operation;         // for the pre-set hooks
  const _KYPropertyValue* value;   // null for a delete
  std::uint8_t fromClient;
  // An array changes in the profile before the module hears of it, and the
  // profile is saved even when the module refuses (it did change); a single
  // value is kept only once the module took it.
  bool storeFirst;
  bool keep;  // the profile keeps and saves the value (not a volatile one)
};

// Pre-set hooks, store, module call, save, then post-set hooks and the
// notification of `announceAs()`. The save's failure is the answer only when
// all else succeeded.
template <typename Store, typename ToModule, typename AnnounceAs>
_KYStatus writeValue(const ValueArgs& a, ProfileData& data, const ValueWrite& w, const char* function, Store&& store,
                     ToModule&& toModule, AnnounceAs&& announceAs) {
  // For a module that refuses, a single value returns before it is stored, so nothing changes. An
  // array element has already been stored by then: it is saved and the refusal returned. Neither
  // case is announced. A hook that refuses stops everything; one that takes over skips storing,
  // module and save, but the change is still announced.
  const std::uint32_t verdict =
      askPreSetHooks(w.operation, a.profile, a.module, a.group, a.property, a.index, a.powerType, w.value);
  if (verdict == KYM_VERDICT_REFUSE) return STATUS_FAILED;
  _KYStatus saved = STATUS_OK;
  if (verdict != KYM_VERDICT_TAKE_OVER) {
    auto keepInProfile = [&]() -> _KYStatus {
      // Values that the module keeps for itself are not stored in the profile as well, or there
      // would be two copies that could drift apart. Skipping the store counts as success.
      if (!w.keep || moduleHoldsValues(data, *a.module)) return STATUS_OK;
      return onData(function, a, store);
    };
    if (w.storeFirst) {
      if (_KYStatus s = keepInProfile()) return s;
    }
    _KYStatus status = STATUS_OK;
    // When the module is not to be told, the status stays STATUS_OK, so a write to an inactive
    // profile goes on to be stored and saved.
    if (sendsToModule(w.fromClient, *a.profile, *a.module)) status = toModule();
    if (!w.storeFirst) {
      if (status != STATUS_OK) return status;
      if (_KYStatus s = keepInProfile()) return s;
    }
    // A value that is not written to the file is lost at the next start: the
    // caller must hear of it (after the others, since memory did change).
    if (w.keep) saved = saveLocked(*a.profile, data);
    // The module's refusal outranks a failed save, so the caller hears of the earlier problem.
    if (status != STATUS_OK) return status;
  }
  // This point is also reached after a failed save: the value in memory did change, so listeners
  // must hear of it even though the caller gets the save's error.
  announceChange(announceAs(), *a.profile, *a.module, *a.group, *a.property, a.index, a.powerType);
  return saved;
}

}  // namespace

_KYStatus ProfilesManager::GetPropertyDefaultValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                                     const GUID* property, _KYPowerType powerType,
                                                     _KYPropertyValue* out) {
  // The lambda dereferences its pointers without a test because readDefault() runs it only after
  // all of them, `out` included, were found non-null. The same holds for the lambdas of the other
  // value operations. The 0 is a filler for the unused array index.
  return readDefault(u"ProfilesManager::GetPropertyDefaultValueFn", "ProfileData::GetDefaultValue",
                     {profile, module, group, property, powerType, 0}, out,
                     [&](ProfileData& d) { d.GetDefaultValue(*module, *group, *property, powerType, *out); });
}

_KYStatus ProfilesManager::GetPropertyDefaultArraySizeFn(const GUID* profile, const GUID* module, const GUID* group,
                                                         const GUID* property, _KYPowerType powerType,
                                                         std::uint32_t* size) {
  return readDefault(u"ProfilesManager::GetPropertyDefaultArraySizeFn", "ProfileData::GetDefaultArraySize",
                     {profile, module, group, property, powerType, 0}, size,
                     [&](ProfileData& d) { *size = d.GetDefaultArraySize(*module, *group, *property, powerType); });
}

_KYStatus ProfilesManager::GetPropertyDefaultArrayValueFn(const GUID* profile, const GUID* module,
                                                          const GUID* group, const GUID* property,
                                                          _KYPowerType powerType, std::uint32_t index,
                                                          _KYPropertyValue* out) {
  return readDefault(
      u"ProfilesManager::GetPropertyDefaultArrayValueFn", "ProfileData::GetDefaultArrayValue",
      {profile, module, group, property, powerType, index}, out,
      [&](ProfileData& d) { d.GetDefaultArrayValue(*module, *group, *property, powerType, index, *out); });
}

_KYStatus ProfilesManager::GetPropertyValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                              const GUID* property, _KYPowerType powerType, _KYPropertyValue* out) {
  // The `true` sends reads of volatile values to the module. SetPropertyValueFn does not store
  // such values in the profile, so a copy read from there would be stale.
  return readCurrent(
      u"ProfilesManager::GetPropertyValueFn", "ProfileData::GetValue", {profile, module, group, property, powerType, 0},
      out, true,
      [&] { return state().modules->GetPropertyValueFn(profile, module, group, property, powerType, out); },
      [&](ProfileData& d) { d.GetValue(*module, *group, *property, powerType, *out); });
}

_KYStatus ProfilesManager::SetPropertyValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                              const GUID* property, _KYPowerType powerType,
                                              const _KYPropertyValue* value, std::uint8_t fromClient) {
  const ValueArgs a{profile, module, group, property, powerType, 0};
  return valueOperation(u"ProfilesManager::SetPropertyValueFn", a, value, [&](ProfileData& data) -> _KYStatus {
    _KYMPropertyInfo info;
    if (_KYStatus s = writableDescriptor(a, info)) return s;
    // Refused before any module or hook sees it: a module would store it.
    if (!info.info.arrayProperty) {
      // The check compares the type tag of the value with the one in the descriptor: an integer
      // offered for a string property ends here with nothing changed. The power type is checked at
      // the same point, since the hooks and the module come before the profile's own data.
      if (value->type != info.info.propertyType) return STATUS_INVALID_VALUE_TYPE;
      if (!isValidPowerType(powerType)) return STATUS_INVALID_POWER_TYPE;
    }
    // A volatile value still goes through the hooks and, where due, to the module, and is
    // announced. It is just not stored or saved.
    const bool keep = info.info.isVolatile == 0;
    return writeValue(
        a, data, {KYM_SET_VALUE, value, fromClient, false, keep}, "ProfileData::SetValue",
        [&] { data.SetValue(*module, *group, *property, powerType, *value); },
        [&] { return state().modules->SetPropertyValueFn(profile, module, group, property, powerType, value); },
        [] { return PropertyValueChanged; });
  });
}

_KYStatus ProfilesManager::GetPropertyArraySizeFn(const GUID* profile, const GUID* module, const GUID* group,
                                                  const GUID* property, _KYPowerType powerType,
                                                  std::uint32_t* size) {
  // With `false`, being volatile does not send an array read to the module: array writes are
  // stored in the profile whether volatile or not. A read-only property, or one whose values the
  // module keeps, is still answered by the module.
  return readCurrent(
      u"ProfilesManager::GetPropertyArraySizeFn", "ProfileData::GetArraySize",
      {profile, module, group, property, powerType, 0}, size, false,
      [&] { return state().modules->GetPropertyArraySizeFn(profile, module, group, property, powerType, size); },
      [&](ProfileData& d) { *size = d.GetArraySize(*module, *group, *property, powerType); });
}

_KYStatus ProfilesManager::GetPropertyArrayValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                                   const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                                   _KYPropertyValue* out) {
  return readCurrent(u"ProfilesManager::GetPropertyArrayValueFn", "ProfileData::GetArrayValue",
                     {profile, module, group, property, powerType, index}, out, false,
                     [&] {
                       return state().modules->GetPropertyArrayValueFn(profile, module, group, property, powerType,
                                                                        index, out);
                     },
                     [&](ProfileData& d) { d.GetArrayValue(*module, *group, *property, powerType, index, *out); });
}

_KYStatus ProfilesManager::SetPropertyArrayValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                                   const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                                   const _KYPropertyValue* value, std::uint8_t fromClient) {
  const ValueArgs a{profile, module, group, property, powerType, index};
  return valueOperation(u"ProfilesManager::SetPropertyArrayValueFn", a, value, [&](ProfileData& data) -> _KYStatus {
    _KYMPropertyInfo info;
    if (_KYStatus s = writableDescriptor(a, info)) return s;
    // This is set by the store step and read later, when the kind of notification is chosen. If
    // the store is skipped, because a hook took over or the module keeps the values, it stays
    // false and the event is a plain value change.
    bool appended = false;
    return writeValue(
        a, data, {KYM_SET_ARRAY_VALUE, value, fromClient, true, true}, "ProfileData::SetArrayValue",
        [&] {
          // The size has to be read before the store, which makes the array longer. With 3
          // elements, index 3 is an addition and is announced as PropertyArrayValueAdded; index 1
          // replaces an element and is announced as PropertyValueChanged.
          appended = index == data.GetArraySize(*module, *group, *property, powerType);
          data.SetArrayValue(*module, *group, *property, powerType, index, *value);
        },
        [&] {
          return state().modules->SetPropertyArrayValueFn(profile, module, group, property, powerType, index, value);
        },
        [&] { return appended ? PropertyArrayValueAdded : PropertyValueChanged; });
  });
}

_KYStatus ProfilesManager::DeletePropertyArrayValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                                      const GUID* property, _KYPowerType powerType,
                                                      std::uint32_t index, std::uint8_t fromClient) {
  const ValueArgs a{profile, module, group, property, powerType, index};
  // No value travels with a delete; the last check stands for it.
  return valueOperation(u"ProfilesManager::DeletePropertyArrayValueFn", a, &index, [&](ProfileData& data) -> _KYStatus {
    _KYMPropertyInfo info;
    // The module, where it is told, hears of the delete after the element has left the profile.
    // Its index therefore refers to the array as it was before the delete.
    if (_KYStatus s = writableDescriptor(a, info)) return s;
    return writeValue(
        a, data, {KYM_DELETE_ARRAY_VALUE, nullptr, fromClient, true, true}, "ProfileData::DeleteArrayValue",
        [&] { data.DeleteArrayValue(*module, *group, *property, powerType, index); },
        [&] { return state().modules->DeletePropertyArrayValueFn(profile, module, group, property, powerType, index); },
        [] { return PropertyArrayValueDeleted; });
  });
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
  // The answer is put together in a local record and copied out at the end, so a failure leaves
  // the caller's buffer as it was.
  _KYProfileInfo info;
  // With PMVisible set, the texts are read from the power scheme at each call, so a rename made
  // outside the engine shows up at once. The copies stored in the profile are not used for it.
  if (data.info.PMVisible) {
    std::memset(&info, 0, sizeof info);
    info.profileId = it->first;
    info.readOnly = data.info.readOnly;
    info.PMVisible = data.info.PMVisible;
    if (_KYStatus s = readSchemeTexts(it->first, info)) return s;
  } else {
    std::memcpy(&info, &data.info, sizeof info);
    // The map key is the authority for the id, so it replaces whatever the stored record holds.
    info.profileId = it->first;
  }
  std::memcpy(out, &info, sizeof info);
  return STATUS_OK;
}

_KYStatus ProfilesManager::GetProfileInfoByIndex(std::uint32_t index, _KYProfileInfo* out) {
  if (!out) return STATUS_INVALID_ARG;
  NamedLock lock(u"ProfilesManager::GetProfileInfoByIndex", &ProfilesLock());
  // The index is a position in the map, not a lasting handle: adding or deleting a profile can
  // move the others. A caller walking from 0 to GetProfileCount() must therefore expect this
  // status if a profile goes away between its calls.
  if (index >= state().map.size()) return STATUS_INDEX_OUT_OF_BOUNDS;
  const GUID id = state().map.at(index)->first;
  return GetProfileInfo(&id, out);
}

_KYStatus ProfilesManager::DuplicateProfile(const GUID* source, GUID* newProfile, const char16_t* name,
                                            const char16_t* description) {
  // `newProfile` works both ways: a null GUID asks for a fresh id, any other value is the id
  // wanted. It is written only on success, so after a failure it still holds what the caller
  // passed.
  if (!source || !newProfile || !name || !description) return STATUS_INVALID_ARG;
  if (*newProfile == ActiveProfileId()) return STATUS_INVALID_ARG;
  NamedLock lock(u"ProfilesManager::DuplicateProfile", &ProfilesLock());
  ProfileData* src = pm::find(*source);
  if (!src || !state().modules || !state().storage) return STATUS_INVALID_ARG;
  if (state().map.count(*newProfile)) return STATUS_INVALID_ARG;

  // One unit less than the field is read, which leaves room for the terminator; longer texts are
  // cut without an error.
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
  // The class is not inherited. Left empty, it makes GetProfileClass work out the answer from the
  // new profile's id.
  plat::copyToFixed(copy->profileClass, u"");

  // This comes before any file, scheme or map entry is made, so a value that does not fit needs no
  // clean-up: the copy is simply destroyed.
  try {
    CopyProfileValuesFromModules(*copy, *source);
  } catch (_KYStatus s) {
    engineLog(kGroupApply, kError,
              u"DuplicateProfile: a module offered a copy value the profile cannot hold (status " +
                  plat::toUtf16(std::to_string(s)) + u"); nothing was made");
    return STATUS_FAILED;
  }

  GUID id = *newProfile;
  if (copy->info.PMVisible == 0) {
    if (isNullGuid(id)) {
      // Only the map is searched, since this kind of copy gets no power scheme. The loop for the
      // other kind also has to avoid the ids of existing schemes.
      do id = freshGuid();
      while (state().map.count(id));
    }
    copy->info.profileId = id;
    // The reference is taken before the pointer is moved into the map. The move changes the owner
    // and not the object's address, so `stored` remains good for the save.
    ProfileData& stored = *copy;
    state().map.emplace(id, std::move(copy));
    // One rename puts the whole copy in place: a crash leaves all or nothing.
    if (saveLocked(id, stored) != STATUS_OK) {
      // A profile that could not be written is taken out again, so that memory does not show a
      // profile that would be gone after a restart. Erasing it also ends the life of `stored`.
      state().map.erase(id);
      return STATUS_FAILED;
    }
    *newProfile = id;
    pm::notify(ProfileAdded, id);
    return STATUS_OK;
  }

  // A copy with a scheme of its own: the complete file is written aside
  // first, then the scheme and its texts are made, and a rename makes it a
  // profile. A start after a crash completes a copy whose scheme exists and
  // drops one whose scheme does not (EnumerateSavedProfiles).
  if (isNullGuid(id)) {
    do id = freshGuid();
    while (state().map.count(id) || pm::schemeExists(id));
  } else if (pm::schemeExists(id)) {
    // An id that already belongs to a scheme is refused. Going on would mix the copy with that
    // scheme, and undoing a later failure would delete a scheme this call did not make.
    return STATUS_FAILED;
  }
  copy->info.profileId = id;
  auto step = [](int n) {
    if (auto& hook = duplicateStepHook()) hook(n);
  };
  // Until the final rename this file is not a profile: it bears the pending name, which the next
  // start looks at separately. A failed write may leave a partial file, so it is deleted here as
  // well.
  if (state().storage->SavePendingProfile(id, *copy) != STATUS_OK) {
    state().storage->DeletePendingProfile(id);
    return STATUS_FAILED;
  }
  step(1);
  GUID made = id;
  // The wanted id is passed in through `made`. The scheme must carry exactly that id, as the
  // pending file is named after it and the two are matched by it at the next start.
  if (plat::power::duplicateScheme(*source, &made) != plat::kErrorSuccess || made != id) {
    state().storage->DeletePendingProfile(id);
    return STATUS_FAILED;
  }
  step(2);
  if (!pm::writeSchemeTexts(id, newName, newDescription)) {
    // The scheme goes before the pending file. If the engine stops between the two, the next start
    // finds a file without a scheme and drops it; the other way round, a scheme would be left over
    // and become a profile.
    plat::power::deleteScheme(id);
    state().storage->DeletePendingProfile(id);
    return STATUS_FAILED;
  }
  step(3);
  if (!state().storage->CommitPendingProfile(id)) {
    plat::power::deleteScheme(id);
    state().storage->DeletePendingProfile(id);
    return STATUS_FAILED;
  }
  step(4);
  // The entry is made last, when the file and the scheme are both complete, so none of the
  // failures above has to touch the map.
  state().map.emplace(id, std::move(copy));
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
  // The text is cut to the field's size before it is used, so the scheme and the profile receive
  // the same shortened value.
  const std::u16string value = boundedText(text, capacity - 1);
  if (data->info.PMVisible) {
    // The count is in bytes and includes the terminator: "Fast" has 4 units and is written as 10
    // bytes. The scheme is written first, so if that fails the profile's own copy and its file are
    // unchanged.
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
  // The notification goes out whatever the save returned, because the new text already stands in
  // memory. The caller still gets the save's status.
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
  // An empty locale name is accepted and clears the class, after which GetProfileClass works one
  // out again.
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
  // A stored class wins. Without one, the answer depends on whether the id is one of the three
  // schemes that come with the system.
  if (data->profileClass[0]) {
    plat::copyToFixed(result.localeName, plat::fixedView(data->profileClass));
  } else {
    const bool builtIn = *profile == plat::power::kSchemeBalanced || *profile == plat::power::kSchemeHighPerformance ||
                         *profile == plat::power::kSchemePowerSaver;
    char16_t text[KY_NAME_CHARS] = {};
    // The localised text is preferred. If there is no text source, or it fails, a fixed word takes
    // its place, so a known profile gets a class either way.
    if (!state().texts ||
        state().texts->GetLocalizedString(nullptr, builtIn ? 1013 : 1014, text, KY_NAME_CHARS) != STATUS_OK)
      plat::copyToFixed(text, builtIn ? u"WINDOWS" : u"USER");
    plat::copyToFixed(result.localeName, plat::fixedView(text));
  }
  std::memcpy(out, &result, sizeof result);
  return STATUS_OK;
}

namespace pm {

// The caller holds the profiles lock. `profile` is still read after the entry is erased, so it
// must not be a reference to the map's own key. The file is put aside and not deleted, so the
// settings can be recovered by hand.
void dropOrphan(const GUID& profile) {
  auto it = state().map.find(profile);
  if (it == state().map.end()) return;
  state().map.erase(it);
  if (state().storage)
    state().storage->KeepProfileFileAside(profile, "orphaned",
                                          u"profile " + guidToU16String(profile) + u" has no power scheme any more");
}

}  // namespace pm

_KYStatus ProfilesManager::DeleteProfile(const GUID* profile) {
  if (!profile) return STATUS_INVALID_ARG;
  // The active profile cannot be deleted; another one has to be activated first.
  if (*profile == ActiveProfileId()) return STATUS_INVALID_ARG;
  NamedLock lock(u"ProfilesManager::DeleteProfile", &ProfilesLock());
  auto it = state().map.find(*profile);
  if (it == state().map.end()) return STATUS_INVALID_ARG;
  // A profile without its own scheme can still have a temporary one left
  // from an earlier activation; it goes too (a failure is of no matter).
  plat::power::deleteScheme(*profile);
  // Any ProfileData pointer for this id dies here. The file has to go as well, or
  // EnumerateSavedProfiles would bring the profile back at the next start.
  state().map.erase(it);
  if (state().storage) state().storage->DeleteProfileFile(*profile);
  pm::notify(ProfileDeleted, *profile);
  return STATUS_OK;
}

}  // namespace engine
