// Tralvo, the smart-profiles module: a monitor thread watches the running
// processes and activates the best-priority profile whose trigger list names
// one of them. The engine keeps every profile's values; the module holds the
// active profile's and a map of trigger names rebuilt from all profiles.
//
// Locks (never held while calling the engine, since entry 25 waits for an
// apply that calls back into this module on another thread):
//   gMapLock     the trigger map and the two recorded texts;
//   gCurrentLock the current trigger list (engine threads only).
// They are never held together.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modules/template/module_template.h"
#include "platform/core/text.h"
#include "platform/ipc/event.h"
#include "platform/service/process.h"

namespace {

using kymod::ModulePossibleValueRecord;
using kymod::ModulePropertyRecord;

constexpr GUID kTriggerList = guidLiteral("{1A1F4871-F061-46D9-96CF-3BA320E447FE}");
constexpr GUID kEnable = guidLiteral("{889CDE7E-F6B1-4C81-AE2C-A63E9E50FE12}");
constexpr GUID kPriority = guidLiteral("{08ECD027-47C2-40F0-95B9-341ECAC975E0}");
constexpr GUID kTriggerProcess = GUID_TRIGGER_PROCESS;
constexpr GUID kPreviousProfile = guidLiteral("{B277BCB4-E345-4FE6-99DB-B625CE8231FD}");
// The largest number is the weakest priority. Both the property record and the check in
// KYMSetPropertyValue use this limit.
constexpr std::uint32_t kMaxPriority = 4095;
// The one configuration item the module accepts; its value is the poll period in milliseconds.
constexpr std::uint32_t kConfigPollPeriod = 1;

// The engine's callback table, set and cleared by the container calls. It can be null, so each
// user fetches it once and tests it before calling.
kymod::EngineLink gLink;

// The order of the rows must match the index constants below, which the exports use to tell the
// properties apart. The last two numbers of each row are the text ids of its name and description.
const ModulePropertyRecord gProperties[] = {
    kymod::makeProperty({u"Trigger List", u"List of applications to trigger the smart profile", kTriggerList,
                         KY_STRING, true, false, 1, 0, 0, 0, 0, 10022, 10023}),
    kymod::makeProperty({u"Enable Smart Profiles", u"If TRUE, smart profiles mechanism is enabled in this profile",
                         kEnable, KY_UINT32, false, false, 0, 2, 0, 1, 1, 10024, 10025}),
    kymod::makeProperty({u"Smart Profile Priority", u"Priority of this profile (0 - highest)", kPriority, KY_UINT32,
                         false, false, 1, 0, 0, kMaxPriority, 1, 10026, 10027}),
    kymod::makeProperty({u"Trigger Process", u"Process that riggered the current smart profile", kTriggerProcess,
                         KY_STRING, false, true, 2, 0, 0, 0, 0, 10028, 10029}),
    kymod::makeProperty({u"Previous Profile", u"GUID string of the previous profile", kPreviousProfile, KY_STRING,
                         false, true, 2, 0, 0, 0, 0, 10030, 10031}),
};
// Positions in gProperties. A row added or moved there needs the same change here.
constexpr std::size_t kTriggerListIndex = 0, kEnableIndex = 1, kPriorityIndex = 2, kTriggerProcessIndex = 3,
                      kPreviousProfileIndex = 4;

// Clients get these by position, so "Enable" with value 1 comes first.
const ModulePossibleValueRecord gEnableValues[] = {
    kymod::makePossibleValue(1, u"Enable", u"1 - Feature is on", 1015, 1016),
    kymod::makePossibleValue(0, u"Disable", u"0 - Feature is off", 1017, 1018),
};

// Properties without a fixed set of choices get an empty span. The span for Enable points at a
// static array, so it stays valid after the return.
std::span<const ModulePossibleValueRecord> possibleValues(std::size_t index) {
  if (index == kEnableIndex) return gEnableValues;
  return {};
}

// Defined after gLink and gProperties because objects at this level are initialised from top to
// bottom within a file.
const kymod::ModuleDescriptor gModule(gLink,
                                      kymod::makeModuleRecord(u"Smart Profiles Module",
                                                              u"Automatically apply user specified profiles when "
                                                              u"trigger applications launch",
                                                              GUID_TRALVO_MODULE, 4, 0xFF0000, 1),
                                      10020, 10021, gProperties, &possibleValues);

// What a trigger name leads to. The priority is stored next to the profile so that a scan can
// compare matches without asking the engine.
struct TriggerEntry {
  GUID profile;
  std::uint32_t priority;
};
// Ordered by character code, so names match case-sensitively.
using TriggerMap = std::map<std::u16string, TriggerEntry>;

std::mutex gMapLock;
// Replaced as a whole by RebuildTriggerMap and otherwise only searched.
TriggerMap gTriggerMap;
// This text and the next stay empty until the first switch. ActivateTriggeredProfile writes them
// together on the monitor thread, and KYMGetPropertyValue reads them on the caller's thread.
std::u16string gRecordedTrigger;
std::u16string gRecordedPrevious;

std::mutex gCurrentLock;
// Serves the array exports for the active profile. The process scan uses gTriggerMap instead,
// which covers every profile.
std::vector<std::u16string> gCurrentTriggers;

// The flag of the active profile. Engine threads write it and the monitor reads it, hence the
// atomic.
std::atomic<bool> gEnabled{false};
// The active profile's priority, kept to answer KYMGetPropertyValue. The scan compares the
// priorities stored in the map.
std::atomic<std::uint32_t> gPriority{0};
std::atomic<std::uint32_t> gPollMs{1000};
std::atomic<std::uint32_t> gAllClientsInactive{1};

// The monitor; started and stopped by engine threads under gMonitorLock.
class Monitor {
 public:
  ~Monitor() { stop(); }  // an engine that never stopped the module must not leave a joinable thread

  // Returns true when the thread runs, also when it was running already, so a repeated start does
  // no harm. False means that no event or no thread could be made.
  bool start() {
    std::lock_guard<std::mutex> lock(lock_);
    if (thread_.joinable()) return true;
    // An earlier stop() left the flag true. It must be cleared before the thread exists, or run()
    // would return after its first wait.
    stopFlag_.store(false);
    stopEvent_ = plat::Event::createUnnamed(false, false);
    if (!stopEvent_.valid()) return false;
    // The std::thread constructor throws when the system can't create a thread. Turning that into
    // false keeps the exception from leaving the exported function.
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      stopEvent_ = plat::Event();
      return false;
    }
    return true;
  }

  // Waits for a running scan to finish, so no scan is under way when it returns. It must not be
  // called on the monitor thread, which would then join itself. Holding lock_ during the join is
  // fine because run() doesn't take it.
  void stop() {
    std::lock_guard<std::mutex> lock(lock_);
    if (!thread_.joinable()) return;
    // The flag goes first, so that the thread finds it set when the event wakes it.
    stopFlag_.store(true);
    stopEvent_.set();
    thread_.join();
    // Released after the join, since the thread waits on this event until it ends.
    stopEvent_ = plat::Event();
  }

 private:
  void run();

  std::mutex lock_;
  std::thread thread_;
  std::atomic<bool> stopFlag_{false};
  plat::Event stopEvent_;
};

// Defined after the map, the texts and the locks, so it is destroyed before them and its
// destructor joins the thread while they still exist.
Monitor gMonitor;

// Keeps what follows the last slash or backslash; a colon counts only when there is neither.
// "/opt/apps/game" gives "game", "C:game" gives "game", and a bare name comes back unchanged.
std::u16string fileNameOf(std::u16string_view path) {
  auto cut = path.find_last_of(u"\\/");
  if (cut == std::u16string_view::npos) cut = path.find_last_of(u':');
  return std::u16string(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
}

// An empty result comes with the reason in *status, which callers pass on to the engine. Without
// an engine link that is STATUS_FAILED.
std::optional<GUID> activeProfile(_KYStatus* status) {
  const KYEngineCallbacks* t = gLink.get();
  if (!t) {
    *status = STATUS_FAILED;
    return std::nullopt;
  }
  GUID g{};
  *status = t->EngineGetActiveProfile(&g);
  if (*status != STATUS_OK) return std::nullopt;
  return g;
}

// Reads the priority and trigger list of every profile from the engine into a local map and then
// swaps it in. The lock can't be held during the engine calls, which is why the map isn't filled
// in place.
void RebuildTriggerMap() {
  const KYEngineCallbacks* t = gLink.get();
  if (!t) return;
  TriggerMap local;
  _KYPowerType power = KY_AC;
  std::uint32_t profiles = 0;
  // If either call fails, the old map stays in use.
  if (t->EngineGetCurrentPowerState(&power) != STATUS_OK || t->EngineGetProfileCount(&profiles) != STATUS_OK) return;
  const GUID module = GUID_TRALVO_MODULE, group = GUID_DEFAULT_GROUP;
  // The lambda lets a failed read leave both loops at once. Control then goes on to the swap below
  // with the entries gathered so far.
  [&] {
    for (std::uint32_t p = 0; p < profiles; ++p) {
      _KYProfileInfo info{};
      if (t->EngineGetProfileInfoByIndex(p, &info) != STATUS_OK) return;
      const GUID profile = info.profileId;
      _KYPropertyValue v{};
      if (t->EngineGetPropertyValue(&profile, &module, &group, &kPriority, power, &v) != STATUS_OK) return;
      const std::uint32_t priority = v.uint32Value;
      std::uint32_t n = 0;
      if (t->EngineGetPropertyArraySize(&profile, &module, &group, &kTriggerList, power, &n) != STATUS_OK) return;
      for (std::uint32_t i = 0; i < n; ++i) {
        _KYPropertyValue e{};
        if (t->EngineGetPropertyArrayValue(&profile, &module, &group, &kTriggerList, power, i, &e) != STATUS_OK)
          return;
        // try_emplace leaves an existing entry alone, so the first profile to list a name holds it
        // until a strictly smaller number comes. With 4 and then 4 the first stays; with 2 and
        // then 1 the second takes over.
        auto [it, added] = local.try_emplace(kymod::stringOf(e), TriggerEntry{profile, priority});
        if (!added && it->second.priority > priority) it->second = TriggerEntry{profile, priority};
      }
    }
  }();
  // Held just for the move, so a lookup finds either the old map or the new one, never a
  // half-built one.
  std::lock_guard<std::mutex> lock(gMapLock);
  gTriggerMap = std::move(local);
}

// Runs on the monitor thread. The texts are recorded before the switch, so whoever reads them in
// response to the switch or to the notifications gets the new ones.
void ActivateTriggeredProfile(const GUID& profile, const std::u16string& name) {
  const KYEngineCallbacks* t = gLink.get();
  if (!t) return;
  GUID active{};
  if (t->EngineGetActiveProfile(&active) != STATUS_OK) return;
  // Without this, each scan would record the active profile as its own predecessor for as long as
  // the trigger runs.
  if (active == profile) return;
  {
    // The block ends the lock before EngineSetActiveProfile, whose apply calls back into this
    // module on another thread.
    std::lock_guard<std::mutex> lock(gMapLock);
    gRecordedTrigger = name;
    gRecordedPrevious = guidToU16String(active);
  }
  (void)t->EngineSetActiveProfile(&profile);
  // The trigger process is announced before the previous profile; clients can take the second
  // notification as a sign that both are out.
  for (const GUID* property : {&kTriggerProcess, &kPreviousProfile}) {
    _KYNotificationInfo n{};
    n.notificationType = PropertyValueChanged;
    n.profileGuid = profile;
    n.moduleGuid = GUID_TRALVO_MODULE;
    n.groupGuid = GUID_DEFAULT_GROUP;
    n.propertyGuid = *property;
    (void)t->EngineNotify(&n);
  }
}

// Picks one match among all running processes, the one with the smallest priority number, and
// switches at most once per scan.
void ScanProcesses() {
  const std::vector<plat::ProcessEntry> processes = plat::snapshotProcesses();
  if (processes.empty()) return;
  std::optional<TriggerEntry> best;
  std::u16string bestName;
  // Above kMaxPriority, so the first match is taken whatever its priority.
  std::uint32_t bestPriority = 0xFFFFFFFF;
  for (const auto& p : processes) {
    const std::u16string name = fileNameOf(plat::toUtf16(p.exeName));
    // Taken anew for each process, so a rebuild may replace the map between two lookups. The entry
    // is therefore copied into best, and the iterator isn't kept.
    std::lock_guard<std::mutex> lock(gMapLock);
    const auto it = gTriggerMap.find(name);
    // With equal numbers the process that comes first in the snapshot stays the choice.
    if (it != gTriggerMap.end() && it->second.priority < bestPriority) {
      best = it->second;
      bestPriority = it->second.priority;
      bestName = name;
    }
  }
  // The map lock is already released here, as the engine calls that follow require.
  if (best && gEnabled.load()) ActivateTriggeredProfile(best->profile, bestName);
}

// Waits before it scans, so the first scan comes one period after the start.
void Monitor::run() {
  for (;;) {
    // The period is read anew before each wait; a signal only shortens it.
    (void)stopEvent_.wait(gPollMs.load());
    // The flag decides, not the result of the wait. It is tested before the scan, so a stop during
    // the wait ends the thread without another scan.
    if (stopFlag_.load()) return;
    ScanProcesses();
  }
}

// An unknown property gives an empty result, which compares unequal to index 0, so it isn't
// mistaken for the trigger list.
bool isArrayProperty(const GUID* property) { return gModule.findPropertyIndex(property) == kTriggerListIndex; }

}  // namespace

// Has to come before the module is used: without the link the setters return STATUS_FAILED and the
// map can't be rebuilt.
KY_EXPORT _KYStatus KYMInitializeContainer(const KYEngineCallbacks* callbacks) {
  if (!callbacks) return STATUS_FAILED;
  gLink.set(callbacks);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMUninitializeContainer() {
  gLink.set(nullptr);
  return STATUS_OK;
}

// The descriptor queries, answered from the fixed module description.
KYMOD_DESCRIPTOR_EXPORTS(gModule)

KY_EXPORT _KYStatus KYMInitializeModule(const GUID*) {
  gLink.log(u"Initializing the Smart Profiles module...");
  // Starting doesn't build the trigger map. The first accepted priority or list change does, and
  // until then scans find no match.
  return gMonitor.start() ? STATUS_OK : STATUS_FAILED;
}

KY_EXPORT _KYStatus KYMUninitializeModule(const GUID*) {
  // Stopped before gCurrentLock is taken: the join may wait for a switch whose apply calls back
  // into the array setters, and those need that lock.
  gMonitor.stop();
  std::lock_guard<std::mutex> lock(gCurrentLock);
  // After a restart the list is filled from index 0 again, so no names of the earlier run may
  // remain.
  gCurrentTriggers.clear();
  return STATUS_OK;
}

// The order of the checks fixes the status: a wrong module is reported before a null buffer, and
// an unknown item before a wrong size.
KY_EXPORT _KYStatus KYMGetModuleConfiguration(const GUID* module, std::uint32_t itemId, void* buffer,
                                              std::uint32_t size) {
  if (!gModule.isModule(module)) return STATUS_FAILED;
  if (!buffer) return STATUS_INVALID_ARG;
  if (itemId != kConfigPollPeriod) return STATUS_FAILED;
  if (size != sizeof(std::uint32_t)) return STATUS_INVALID_ARG;
  const std::uint32_t v = gPollMs.load();
  std::memcpy(buffer, &v, sizeof v);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMSetModuleConfiguration(const GUID* module, std::uint32_t itemId, const void* buffer,
                                              std::uint32_t size) {
  if (!gModule.isModule(module)) return STATUS_FAILED;
  if (!buffer) return STATUS_INVALID_ARG;
  if (itemId != kConfigPollPeriod) return STATUS_FAILED;
  if (size != sizeof(std::uint32_t)) return STATUS_INVALID_ARG;
  std::uint32_t v = 0;
  std::memcpy(&v, buffer, sizeof v);
  // The monitor isn't woken, so a new period counts from its next wait. Going from 1000 to 50 can
  // take up to a second to show.
  gPollMs.store(v);
  return STATUS_OK;
}

// The trigger list is refused here, since its default is reported by the array calls that follow.
KY_EXPORT _KYStatus KYMGetPropertyDefaultValue(const GUID*, const GUID* module, const GUID* group,
                                               const GUID* property, _KYPowerType, _KYPropertyValue* value) {
  if (!kymod::moduleAndGroup(gModule, module, group) || !value) return STATUS_INVALID_ARG;
  const auto index = gModule.findPropertyIndex(property);
  if (index == kEnableIndex || index == kPriorityIndex) {
    *value = kymod::uint32Value(0);
  } else if (index == kTriggerProcessIndex || index == kPreviousProfileIndex) {
    *value = kymod::stringValue(u"");
  } else {
    return STATUS_INVALID_ARG;
  }
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyDefaultArraySize(const GUID*, const GUID* module, const GUID* group,
                                                   const GUID* property, _KYPowerType, std::uint32_t* size) {
  if (!kymod::moduleAndGroup(gModule, module, group) || !size || !isArrayProperty(property))
    return STATUS_INVALID_ARG;
  *size = 0;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyDefaultArrayValue(const GUID*, const GUID*, const GUID*, const GUID*,
                                                    _KYPowerType, std::uint32_t, _KYPropertyValue*) {
  return STATUS_INVALID_ARG;  // the default list is empty
}

// The profile argument is ignored: the answer is the active profile's value, or a recorded text
// that is the same for all. The values of other profiles are kept by the engine.
KY_EXPORT _KYStatus KYMGetPropertyValue(const GUID*, const GUID* module, const GUID* group, const GUID* property,
                                        _KYPowerType, _KYPropertyValue* value) {
  if (!kymod::moduleAndGroup(gModule, module, group) || !value) return STATUS_INVALID_ARG;
  const auto index = gModule.findPropertyIndex(property);
  if (index == kEnableIndex) {
    *value = kymod::uint32Value(gEnabled.load() ? 1 : 0);
  } else if (index == kPriorityIndex) {
    *value = kymod::uint32Value(gPriority.load());
  } else if (index == kTriggerProcessIndex || index == kPreviousProfileIndex) {
    // The monitor thread may be writing these texts, so the copy is made under the lock.
    std::lock_guard<std::mutex> lock(gMapLock);
    *value = kymod::stringValue(index == kTriggerProcessIndex ? gRecordedTrigger : gRecordedPrevious);
  } else {
    return STATUS_INVALID_ARG;
  }
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyCopyValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                            _KYPropertyValue*) {
  return STATUS_UNSUPPORTED;
}

// Values are checked alike for every profile: a value taken for an inactive
// profile would otherwise be refused later, when that profile is applied.
KY_EXPORT _KYStatus KYMSetPropertyValue(const GUID* profile, const GUID* module, const GUID* group,
                                        const GUID* property, _KYPowerType, const _KYPropertyValue* value) {
  _KYStatus status = STATUS_OK;
  // Asked before the arguments are checked, so a missing link or a failing engine is reported even
  // when an argument is wrong too.
  const auto active = activeProfile(&status);
  if (!active) return status;
  if (!kymod::moduleAndGroup(gModule, module, group) || !value) return STATUS_INVALID_ARG;
  const auto index = gModule.findPropertyIndex(property);
  // The test for an empty index must come first, because the type check dereferences it.
  if (!index || value->type != gModule.property(*index).info.info.propertyType) return STATUS_INVALID_ARG;
  // A null profile counts as inactive: its value is checked, but the module's own copy stays as it
  // is.
  const bool isActive = profile && *profile == *active;
  const std::uint32_t v = value->uint32Value;
  if (index == kEnableIndex) {
    if (v > 1) return STATUS_INVALID_ARG;
    if (isActive) gEnabled.store(v == 1);
    return STATUS_OK;
  }
  if (index == kPriorityIndex) {
    // 4095 passes and 4096 is refused, in line with the maximum in the property record.
    if (v > kMaxPriority) return STATUS_INVALID_ARG;
    if (isActive) gPriority.store(v);
    RebuildTriggerMap();
    return STATUS_OK;
  }
  // Reached by the two read-only texts and by the trigger list, which is written through the array
  // call.
  return STATUS_INVALID_ARG;
}

KY_EXPORT _KYStatus KYMGetPropertyArraySize(const GUID*, const GUID* module, const GUID* group, const GUID* property,
                                            _KYPowerType, std::uint32_t* size) {
  if (!kymod::moduleAndGroup(gModule, module, group) || !size || !isArrayProperty(property))
    return STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(gCurrentLock);
  *size = static_cast<std::uint32_t>(gCurrentTriggers.size());
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyArrayValue(const GUID*, const GUID* module, const GUID* group,
                                             const GUID* property, _KYPowerType, std::uint32_t index,
                                             _KYPropertyValue* value) {
  if (!kymod::moduleAndGroup(gModule, module, group) || !value || !isArrayProperty(property))
    return STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(gCurrentLock);
  if (index >= gCurrentTriggers.size()) return STATUS_INVALID_ARG;
  *value = kymod::stringValue(gCurrentTriggers[index]);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyCopyArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                                 std::uint32_t, _KYPropertyValue*) {
  return STATUS_UNSUPPORTED;
}

// For the active profile the index may replace a name or append one: with two names, 0 and 1
// replace, 2 appends and 3 is refused. For another profile the index isn't checked, because the
// module doesn't hold that list.
KY_EXPORT _KYStatus KYMSetPropertyArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                             const GUID* property, _KYPowerType, std::uint32_t index,
                                             const _KYPropertyValue* value) {
  _KYStatus status = STATUS_OK;
  const auto active = activeProfile(&status);
  if (!active) return status;
  if (!kymod::moduleAndGroup(gModule, module, group) || !isArrayProperty(property)) return STATUS_INVALID_ARG;
  if (!value || value->type != KY_STRING) return STATUS_INVALID_ARG;
  if (profile && *profile == *active) {
    // The lock ends with this block, so it is free before RebuildTriggerMap calls the engine and
    // takes gMapLock.
    std::lock_guard<std::mutex> lock(gCurrentLock);
    const std::u16string text = kymod::stringOf(*value);
    if (index < gCurrentTriggers.size()) {
      gCurrentTriggers[index] = text;
    } else if (index == gCurrentTriggers.size()) {
      gCurrentTriggers.push_back(text);
    } else {
      return STATUS_INVALID_ARG;
    }
  }
  // Done for inactive profiles as well, since their triggers are the ones that lead to a switch.
  RebuildTriggerMap();
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMDeletePropertyArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                                const GUID* property, _KYPowerType, std::uint32_t index) {
  _KYStatus status = STATUS_OK;
  const auto active = activeProfile(&status);
  if (!active) return status;
  if (!kymod::moduleAndGroup(gModule, module, group) || !isArrayProperty(property)) return STATUS_INVALID_ARG;
  if (profile && *profile == *active) {
    std::lock_guard<std::mutex> lock(gCurrentLock);
    if (index >= gCurrentTriggers.size()) return STATUS_INVALID_ARG;
    // Later names move down by one: deleting index 0 of two makes the old index 1 the new 0. The
    // range check above is needed because erasing at the end is undefined.
    gCurrentTriggers.erase(gCurrentTriggers.begin() + index);
  }
  RebuildTriggerMap();
  return STATUS_OK;
}

// The module offers no locales of its own; its descriptors refer to texts by id.
KY_EXPORT _KYStatus KYMGetLocalesCount(const GUID*, std::uint32_t*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMGetLocaleInfo(const GUID*, std::uint32_t, _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMGetLocale(const GUID*, _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMSetLocale(const GUID*, const _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }

KY_EXPORT _KYStatus KYMAllClientsInactive(std::uint32_t allInactive) {
  gAllClientsInactive.store(allInactive);
  return STATUS_OK;
}
