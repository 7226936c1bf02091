// The engine callback table as modules see it: test module libraries loaded
// by the real modules manager reach the engine through the table they were
// handed, against the real profiles manager on a fresh root.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/engine_callbacks.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_texts.h"
#include "engine/core/modules_manager.h"
#include "engine/core/power_events.h"
#include "engine/core/profiles_manager.h"
#include "engine/core/value_hooks.h"
#include "engine/tests/engine_test_support.h"
#include "engine/tests/modules/callback_module_ids.h"
#include "platform/core/known_folders.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "platform/power/power.h"

// Passed to posix_spawn so that the helper runs with this process's environment.
extern char** environ;

namespace {

using engine::ProfilesManager;
namespace power = plat::power;
namespace reg = plat::reg;

constexpr GUID kBalanced = power::kSchemeBalanced;
constexpr GUID kHigh = power::kSchemeHighPerformance;
// An id that no module, property or profile in these tests has; it is used as each of the three.
constexpr GUID kUnknown = guidLiteral("{0E0ECB99-0000-4000-8000-000000000099}");

// Runs the helper program as a separate process and waits for it to end. Returns its exit code, or
// -1 when it could not be started or waited for, or did not exit normally. The arguments are taken
// by value because argv needs pointers to writable characters.
int helper(std::vector<std::string> args) {
  const std::string program = (tamrel::test::testBinDir() / "engine_events_helper").string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  // posix_spawn finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The notifications queued for the clients.
class Queue {
 public:
  // The lock is released before the wake-up, so a waiting thread does not wake only to block on
  // the mutex again.
  void add(const _KYNotificationInfo& r) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(r);
    }
    cv_.notify_all();
  }
  // Hands over the records and empties the list under one lock, so a record added meanwhile is
  // either returned now or kept for the next call. Tests also use it to discard what an earlier
  // step queued.
  std::vector<_KYNotificationInfo> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(records_, {});
  }
  // Waits up to 20 seconds for a matching record and returns false if none came. Records are
  // looked at but not removed, so one queued before the call counts, and an old one would satisfy
  // a later wait unless take() cleared it.
  bool waitFor(_KYNotificationType type, const GUID& profile) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& r : records_)
        if (r.notificationType == type && r.profileGuid == profile) return true;
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<_KYNotificationInfo> records_;
};

// One loaded test module library and its cbmod_* exports.
struct Library {
  // Gives the callback table pointer that the engine handed to this library.
  const KYEngineCallbacks* (*table)() = nullptr;
  void (*seen)(cbmod::Seen*) = nullptr;
  // Changes only the module's live value: property position, power type, element index, new value.
  // The engine learns of it when the test calls EngineNotify.
  void (*setLive)(std::uint32_t, _KYPowerType, std::uint32_t, std::uint32_t) = nullptr;
  // Returns how many set calls the module has received; a non-null pointer also gets the profile
  // of the last one.
  std::uint32_t (*setCalls)(GUID*) = nullptr;
  // 1 adds the library's value hooks through the table, 0 removes them; removing them twice gives
  // STATUS_FAILED.
  std::int32_t (*hooks)(std::uint32_t) = nullptr;
  GUID module{};

  cbmod::Seen now() const {
    cbmod::Seen s;
    seen(&s);
    return s;
  }
};

template <typename F>
F symbol(void* library, const char* name) {
  // dlsym gives null for an absent export, which SetUp checks. The cast is unchecked, so F has to
  // match the export's real signature.
  return reinterpret_cast<F>(::dlsym(library, name));
}

// Brings up the engine core around two test libraries: the module kAware, which also receives
// values of profiles that are not active, and kActiveOnly, which follows the active profile. The
// tests call the table through the pointer a library was given and watch the queue, the stored
// values and the libraries' own counters.
class CallbackTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A simulated supply on mains makes KY_AC the current power type, whatever the machine really
    // runs on.
    ASSERT_EQ(power::setSupplyMode(power::SupplyMode::Simulated), 0u);
    ASSERT_EQ(power::setSimulatedPowerSource(power::PowerSource::Ac), 0u);
    // This state is not a member of the fixture, so it is reset here and again in TearDown to keep
    // tests apart.
    engine::ResetPowerEventsForTesting();
    folder.add("callback");
    folder.add("callback_active");
    texts.InitializeLocalizedStringsEngine();
    modules = std::make_unique<engine::ModulesManager>(folder.path(), engine::GetEngineCallbacks());
    engine::EngineCallbackContext context;
    context.modules = modules.get();
    context.hooks = &hooks;
    context.texts = &texts;
    context.notify = [this](const _KYNotificationInfo& r) { queue.add(r); };
    // Set before the profiles manager starts, because the libraries already call the table while
    // they are being initialised.
    engine::SetEngineCallbackContext(context);

    engine::ProfilesManagerSetup setup;
    setup.modules = modules.get();
    setup.hooks = &hooks;
    setup.texts = &texts;
    setup.profilesFolder = root.path() / "profiles";
    // The profiles manager and the table report to the same queue, so a test sees the records of
    // both in one place.
    setup.notify = context.notify;
    setup.applyWaitMs = 20000;
    ASSERT_TRUE(engine::InitializeProfilesManager(setup));
    // TearDown runs even when an ASSERT in SetUp failed; this flag keeps it from shutting down a
    // profiles manager that never started.
    started = true;
    for (const auto& c : modules->containers()) {
      Library lib;
      lib.table = symbol<decltype(lib.table)>(c->library, "cbmod_table");
      lib.seen = symbol<decltype(lib.seen)>(c->library, "cbmod_seen");
      lib.setLive = symbol<decltype(lib.setLive)>(c->library, "cbmod_set_live");
      lib.setCalls = symbol<decltype(lib.setCalls)>(c->library, "cbmod_set_calls");
      lib.hooks = symbol<decltype(lib.hooks)>(c->library, "cbmod_hooks");
      ASSERT_TRUE(lib.table && lib.seen && lib.setLive && lib.setCalls && lib.hooks) << c->path;
      // The two libraries are told apart by file name, so the order of the containers does not
      // matter.
      const bool aware = c->path.filename() == "callback.so";
      lib.module = aware ? cbmod::kAware : cbmod::kActiveOnly;
      (aware ? awareLib : activeLib) = lib;
    }
    // Fails if either library was not among the containers, since its table pointer would still be
    // null.
    ASSERT_TRUE(awareLib.table && activeLib.table);
    // The engine's own start-up step: the current scheme becomes active.
    ASSERT_TRUE(engine::RegisterForPowerNotifications());
    // Start-up activation is finished only when this record arrives. Taking the queue before that
    // could leave the record to turn up in the middle of a test.
    ASSERT_TRUE(queue.waitFor(ActiveProfileChanged, kBalanced));
    queue.take();
    t = awareLib.table();
  }

  void TearDown() override {
    // Before the libraries go, so no event reaches an unloaded one.
    engine::UnregisterFromPowerNotifications();
    if (started) engine::UninitializeProfilesManager();
    // The context holds raw pointers to fixture members, so it is cleared before they are
    // destroyed.
    engine::ClearEngineCallbackContext();
    engine::ResetPowerEventsForTesting();
  }

  // Reads a stored value through the table. A failed read is recorded as a test failure and does
  // not stop the test; the result was zeroed beforehand.
  _KYPropertyValue value(const GUID& profile, const GUID& module, const GUID& property, _KYPowerType pt = KY_AC) {
    _KYPropertyValue v{};
    EXPECT_EQ(t->EngineGetPropertyValue(&profile, &module, &cbmod::kGroup, &property, pt, &v), STATUS_OK);
    return v;
  }
  std::uint32_t arraySize(const GUID& profile, const GUID& module, const GUID& property, _KYPowerType pt = KY_AC) {
    std::uint32_t n = 0;
    EXPECT_EQ(t->EngineGetPropertyArraySize(&profile, &module, &cbmod::kGroup, &property, pt, &n), STATUS_OK);
    return n;
  }
  // Builds a record as a module would send it, always for kGroup. The default power type 0 is
  // neither KY_AC nor KY_DC, and no value is set, since a record only says what changed.
  static _KYNotificationInfo record(_KYNotificationType type, const GUID& profile, const GUID& module,
                                    const GUID& property, std::uint32_t index = 0, std::uint32_t pt = 0) {
    _KYNotificationInfo r{};
    r.notificationType = type;
    r.profileGuid = profile;
    r.moduleGuid = module;
    r.groupGuid = cbmod::kGroup;
    r.propertyGuid = property;
    r.arrayIndex = index;
    r.powerType = pt;
    return r;
  }

  // Members are destroyed in reverse order, so modules goes while the folder, hooks, texts and
  // queue it was set up with still exist.
  tamrel::test::TempRoot root;
  enginetest::ModuleFolder folder{root.path()};
  engine::ValueHooks hooks;
  engine::EngineTexts texts;
  Queue queue;
  std::unique_ptr<engine::ModulesManager> modules;
  bool started = false;
  Library awareLib, activeLib;
  const KYEngineCallbacks* t = nullptr;
};

TEST_F(CallbackTableTest, EveryLibraryGetsTheOneTableAndCanUseItWhileInitialised) {
  // Compares addresses, not contents: the libraries share one table and get no copies.
  EXPECT_EQ(awareLib.table(), engine::GetEngineCallbacks());
  EXPECT_EQ(activeLib.table(), engine::GetEngineCallbacks());
  // These are the results the library noted when it called the table during its own
  // initialisation.
  const cbmod::Seen seen = awareLib.now();
  EXPECT_EQ(seen.subscribePowerStatus, STATUS_OK);
  EXPECT_EQ(seen.subscribeSessionStatus, STATUS_OK);
  EXPECT_EQ(seen.constantPairStatus, STATUS_OK);
  EXPECT_EQ(seen.constantFirst, 10001u);
  EXPECT_EQ(seen.constantSecond, 10002u);
  std::uint32_t a = 0;
  // Both outputs are required, and this entry answers null with STATUS_FAILED where most others
  // give STATUS_INVALID_ARG.
  EXPECT_EQ(t->EngineGetConstantPair(&a, nullptr), STATUS_FAILED);
  EXPECT_EQ(t->EngineGetConstantPair(nullptr, &a), STATUS_FAILED);
}

TEST_F(CallbackTableTest, ModuleGroupAndPropertyQueriesReachTheOwningLibrary) {
  const GUID m = cbmod::kActiveOnly, g = cbmod::kGroup;
  std::uint32_t n = 0;
  ASSERT_EQ(t->EngineGetModuleCount(&n), STATUS_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(t->EngineGetModuleCount(nullptr), STATUS_INVALID_ARG);
  _KYModuleInfo info{};
  ASSERT_EQ(t->EngineGetModuleInfo(&m, &info), STATUS_OK);
  EXPECT_EQ(plat::toUtf8(std::u16string(plat::fixedView(info.moduleName))), "Callback active module");
  bool found = false;
  // Looks through both positions because the order in which the libraries were loaded is not part
  // of the test.
  for (std::uint32_t i = 0; i < 2; ++i) {
    ASSERT_EQ(t->EngineGetModuleInfoByIndex(i, &info), STATUS_OK);
    found = found || info.moduleId == m;
  }
  EXPECT_TRUE(found);

  // Entries 3 and 4: the library's own configuration.
  std::uint32_t config = 77, back = 0;
  // The last argument is the size of the buffer in bytes, 4 for a std::uint32_t.
  EXPECT_EQ(t->EngineSetModuleConfiguration(&m, cbmod::kConfigItem, &config, 4), STATUS_OK);
  EXPECT_EQ(t->EngineGetModuleConfiguration(&m, cbmod::kConfigItem, &back, 4), STATUS_OK);
  EXPECT_EQ(back, 77u);
  // Cleared so that the 77 read from the first library cannot pass for the second one's answer.
  back = 0;
  EXPECT_EQ(t->EngineGetModuleConfiguration(&cbmod::kAware, cbmod::kConfigItem, &back, 4), STATUS_OK);
  EXPECT_EQ(back, 0u) << "the other library keeps its own";

  ASSERT_EQ(t->EngineGetGroupCount(&m, &n), STATUS_OK);
  EXPECT_EQ(n, 1u);
  _KYMGroupInfo group{};
  ASSERT_EQ(t->EngineGetGroupInfoByIndex(&m, 0, &group), STATUS_OK);
  EXPECT_EQ(group.info.groupId, g);
  ASSERT_EQ(t->EngineGetGroupInfo(&m, &g, &group), STATUS_OK);
  ASSERT_EQ(t->EngineGetPropertiesCount(&m, &g, &n), STATUS_OK);
  EXPECT_EQ(n, cbmod::kPropCount);
  _KYMPropertyInfo prop{};
  // kReadOnly is a property's position in the group, while names such as kPropReadOnly are the
  // ids. The lookup by position therefore relies on the library listing its properties in that
  // order.
  ASSERT_EQ(t->EngineGetPropertyInfoByIndex(&m, &g, cbmod::kReadOnly, &prop), STATUS_OK);
  EXPECT_EQ(prop.info.isReadOnly, 1u);
  ASSERT_EQ(t->EngineGetPropertyInfo(&m, &g, &cbmod::kPropVolatileArray, &prop), STATUS_OK);
  EXPECT_EQ(prop.info.isVolatile, 1u);
  _KYPossibleValue possible{};
  ASSERT_EQ(t->EngineGetPropertyPossibleValue(&m, &g, &cbmod::kPropValue, 1, &possible), STATUS_OK);
  EXPECT_EQ(possible.value.uint32Value, 100u);

  // Unknown or missing module: 2 from every forwarding entry.
  const GUID* unknowns[] = {&kUnknown, nullptr};
  // The group and property ids passed along are real ones, so only the module id can cause the
  // refusal.
  for (const GUID* u : unknowns) {
    EXPECT_EQ(t->EngineGetModuleConfiguration(u, 1, &back, 4), STATUS_INVALID_ARG);
    EXPECT_EQ(t->EngineSetModuleConfiguration(u, 1, &back, 4), STATUS_INVALID_ARG);
    EXPECT_EQ(t->EngineGetGroupCount(u, &n), STATUS_INVALID_ARG);
    EXPECT_EQ(t->EngineGetGroupInfoByIndex(u, 0, &group), STATUS_INVALID_ARG);
    EXPECT_EQ(t->EngineGetGroupInfo(u, &g, &group), STATUS_INVALID_ARG);
    EXPECT_EQ(t->EngineGetPropertiesCount(u, &g, &n), STATUS_INVALID_ARG);
    EXPECT_EQ(t->EngineGetPropertyInfoByIndex(u, &g, 0, &prop), STATUS_INVALID_ARG);
    EXPECT_EQ(t->EngineGetPropertyInfo(u, &g, &cbmod::kPropValue, &prop), STATUS_INVALID_ARG);
    EXPECT_EQ(t->EngineGetPropertyPossibleValue(u, &g, &cbmod::kPropValue, 0, &possible), STATUS_INVALID_ARG);
  }
}

TEST_F(CallbackTableTest, ValueEntriesWorkOnTheActiveAndOnAnotherProfile) {
  const GUID aware = cbmod::kAware, active = cbmod::kActiveOnly, g = cbmod::kGroup;
  _KYPropertyValue v{};
  // kHigh is not the active profile and battery is not the current supply, so this shows that
  // defaults can be read for either.
  ASSERT_EQ(t->EngineGetPropertyDefaultValue(&kHigh, &aware, &g, &cbmod::kPropValue, KY_DC, &v), STATUS_OK);
  EXPECT_EQ(v.uint32Value, cbmod::defaultValue(cbmod::kValue, KY_DC));
  std::uint32_t n = 0;
  ASSERT_EQ(t->EngineGetPropertyDefaultArraySize(&kHigh, &aware, &g, &cbmod::kPropArray, KY_AC, &n), STATUS_OK);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(t->EngineGetPropertyDefaultArrayValue(&kHigh, &aware, &g, &cbmod::kPropArray, KY_AC, 1, &v), STATUS_OK);
  EXPECT_EQ(v.uint32Value, cbmod::defaultElement(cbmod::kArray, KY_AC, 1));

  // A write through the table is a client's write: the active profile's
  // value reaches the module; another profile's only when it is aware.
  const _KYPropertyValue five = makeUInt32Value(5), six = makeUInt32Value(6);
  // Activation in SetUp may already have sent values, so the checks below compare against these
  // starting counts.
  const std::uint32_t activeBase = activeLib.setCalls(nullptr), awareBase = awareLib.setCalls(nullptr);
  ASSERT_EQ(t->EngineSetPropertyValue(&kBalanced, &active, &g, &cbmod::kPropValue, KY_AC, &five), STATUS_OK);
  GUID last{};
  EXPECT_EQ(activeLib.setCalls(&last), activeBase + 1);
  EXPECT_EQ(last, kBalanced);
  // Stored but not sent: kHigh is not active and this module follows only the active profile. Its
  // count stays at activeBase + 1, while the two reads below find 6 in kHigh and 5 in kBalanced.
  ASSERT_EQ(t->EngineSetPropertyValue(&kHigh, &active, &g, &cbmod::kPropValue, KY_AC, &six), STATUS_OK);
  EXPECT_EQ(activeLib.setCalls(nullptr), activeBase + 1);
  EXPECT_EQ(value(kHigh, active, cbmod::kPropValue).uint32Value, 6u);
  EXPECT_EQ(value(kBalanced, active, cbmod::kPropValue).uint32Value, 5u);
  // The aware module gets the value at once, although kHigh is inactive and the value is for
  // battery while the machine is on mains.
  ASSERT_EQ(t->EngineSetPropertyValue(&kHigh, &aware, &g, &cbmod::kPropValue, KY_DC, &six), STATUS_OK);
  EXPECT_EQ(awareLib.setCalls(&last), awareBase + 1);
  EXPECT_EQ(last, kHigh);
  // A refused write is not told to the clients either, so it is missing from the count at the end.
  EXPECT_EQ(t->EngineSetPropertyValue(&kHigh, &aware, &g, &cbmod::kPropReadOnly, KY_AC, &six), STATUS_INVALID_ARG);

  // Arrays: append, read, delete.
  ASSERT_EQ(arraySize(kHigh, active, cbmod::kPropArray), 2u);
  // Index 2 equals the current size, so this appends: {a, b} becomes {a, b, 5}. Deleting index 0
  // then gives {b, 5}, which is why the size is 2 again and the 5 is read at index 1.
  ASSERT_EQ(t->EngineSetPropertyArrayValue(&kHigh, &active, &g, &cbmod::kPropArray, KY_AC, 2, &five), STATUS_OK);
  ASSERT_EQ(t->EngineGetPropertyArrayValue(&kHigh, &active, &g, &cbmod::kPropArray, KY_AC, 2, &v), STATUS_OK);
  EXPECT_EQ(v.uint32Value, 5u);
  ASSERT_EQ(t->EngineDeletePropertyArrayValue(&kHigh, &active, &g, &cbmod::kPropArray, KY_AC, 0), STATUS_OK);
  EXPECT_EQ(arraySize(kHigh, active, cbmod::kPropArray), 2u);
  ASSERT_EQ(t->EngineGetPropertyArrayValue(&kHigh, &active, &g, &cbmod::kPropArray, KY_AC, 1, &v), STATUS_OK);
  EXPECT_EQ(v.uint32Value, 5u);
  EXPECT_EQ(arraySize(kBalanced, active, cbmod::kPropArray), 2u) << "other profiles are untouched";

  // Each accepted change was told to the clients.
  int changes = 0;
  for (const auto& r : queue.take())
    if (r.notificationType == PropertyValueChanged || r.notificationType == PropertyArrayValueAdded ||
        r.notificationType == PropertyArrayValueDeleted)
      ++changes;
  // Three accepted single values, one appended element and one deleted element make five.
  EXPECT_EQ(changes, 5);
}

TEST_F(CallbackTableTest, ProfileEntriesAndActivationThroughTheTable) {
  std::uint32_t n = 0;
  ASSERT_EQ(t->EngineGetProfileCount(&n), STATUS_OK);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(t->EngineGetProfileCount(nullptr), STATUS_INVALID_ARG);
  _KYProfileInfo info{};
  ASSERT_EQ(t->EngineGetProfileInfo(&kHigh, &info), STATUS_OK);
  EXPECT_EQ(info.profileId, kHigh);
  bool seenHigh = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(t->EngineGetProfileInfoByIndex(i, &info), STATUS_OK);
    seenHigh = seenHigh || info.profileId == kHigh;
  }
  EXPECT_TRUE(seenHigh);
  EXPECT_NE(t->EngineGetProfileInfo(&kUnknown, &info), STATUS_OK);

  GUID activeNow{};
  ASSERT_EQ(t->EngineGetActiveProfile(&activeNow), STATUS_OK);
  EXPECT_EQ(activeNow, kBalanced);
  EXPECT_EQ(t->EngineGetActiveProfile(nullptr), STATUS_INVALID_ARG);

  // Switches the scheme; the engine's own event handling applies it.
  ASSERT_EQ(t->EngineSetActiveProfile(&kHigh), STATUS_OK);
  // Read before waiting for any record: the table has to answer with the new profile as soon as
  // the switch returns.
  ASSERT_EQ(t->EngineGetActiveProfile(&activeNow), STATUS_OK);
  EXPECT_EQ(activeNow, kHigh);
  EXPECT_TRUE(queue.waitFor(ActiveProfileChanged, kHigh));
  GUID scheme{};
  // Checks the system's own power scheme as well, so the switch is more than a change in the
  // engine's records.
  ASSERT_EQ(power::getActiveScheme(&scheme), 0u);
  EXPECT_EQ(scheme, kHigh);

  _KYPowerType pt{};
  ASSERT_EQ(t->EngineGetCurrentPowerState(&pt), STATUS_OK);
  EXPECT_EQ(pt, KY_AC);
  EXPECT_EQ(t->EngineGetCurrentPowerState(nullptr), STATUS_INVALID_ARG);
}

TEST_F(CallbackTableTest, HooksAddedThroughTheTableSeeAndRefuseChanges) {
  // The hooks belong to the aware library but watch writes to the other library's module.
  ASSERT_EQ(awareLib.hooks(1), STATUS_OK);
  const GUID m = cbmod::kActiveOnly;
  // 666 is the value the library's hook refuses; 7 passes.
  const _KYPropertyValue refused = makeUInt32Value(666), fine = makeUInt32Value(7);
  EXPECT_EQ(t->EngineSetPropertyValue(&kBalanced, &m, &cbmod::kGroup, &cbmod::kPropValue, KY_AC, &refused),
            STATUS_FAILED);
  // A refused write leaves the stored value as it was, here still the default.
  EXPECT_EQ(value(kBalanced, m, cbmod::kPropValue).uint32Value, cbmod::defaultValue(cbmod::kValue, KY_AC));
  ASSERT_EQ(t->EngineSetPropertyValue(&kBalanced, &m, &cbmod::kGroup, &cbmod::kPropValue, KY_AC, &fine), STATUS_OK);
  cbmod::Seen seen = awareLib.now();
  // The hook before a write saw both attempts, the one after it only the accepted 7.
  EXPECT_EQ(seen.preSetCalls, 2u);
  EXPECT_EQ(seen.postSetCalls, 1u);
  EXPECT_EQ(seen.lastPostSet.propertyGuid, cbmod::kPropValue);
  EXPECT_EQ(seen.lastPostSet.profileGuid, kBalanced);

  EXPECT_EQ(awareLib.hooks(0), STATUS_OK);
  EXPECT_EQ(awareLib.hooks(0), STATUS_FAILED) << "nothing left to remove";
  // The value refused earlier now goes through, and the count stays at 2, so the hook is really
  // gone and not just more lenient.
  ASSERT_EQ(t->EngineSetPropertyValue(&kBalanced, &m, &cbmod::kGroup, &cbmod::kPropValue, KY_AC, &refused), STATUS_OK);
  EXPECT_EQ(awareLib.now().preSetCalls, 2u);
}

TEST_F(CallbackTableTest, TextsLoggingFoldersAndTheRegistryKey) {
  char16_t buffer[64] = {};
  // With no language given the result is the same text as for en-US below.
  ASSERT_EQ(t->EngineGetLocalizedString(1013, nullptr, buffer, 64), STATUS_OK);
  EXPECT_EQ(std::u16string(buffer), u"WINDOWS");
  ASSERT_EQ(t->EngineGetLocalizedString(1013, u"en-US", buffer, 64), STATUS_OK);
  EXPECT_EQ(std::u16string(buffer), u"WINDOWS");
  EXPECT_EQ(t->EngineGetLocalizedString(1013, nullptr, nullptr, 64), STATUS_INVALID_ARG);

  // The table gives (group, level, text); the entry lands with both kept.
  enginetest::LogCapture log;
  EXPECT_EQ(t->EngineAddLogEntry(31, engine::kWarn, u"module says hello"), STATUS_OK);
  EXPECT_TRUE(log.contains(31, engine::kWarn, "module says hello"));
  // A null text is accepted and not treated as an error.
  EXPECT_EQ(t->EngineAddLogEntry(31, engine::kWarn, nullptr), STATUS_OK);

  // Entries 37 and 38 fall back to the folders when the values are unusable.
  const std::u16string dataDefault =
      plat::toUtf16((plat::knownFolder(plat::KnownFolder::ProgramData) / "ORV" / "TamrelUtility2").string()) + u"/";
  // Both defaults end in a slash, and the comparisons below include it.
  const std::u16string initDefault = plat::toUtf16(plat::selfExeDir().string()) + u"/";
  struct Case {
    const char* name;
    reg::Type type;
    std::u16string stored;  // empty: no value
    bool useStored;
  };
  // A stored path is used only if it is a plain string that fits the buffer: 300 characters do not
  // fit into 260, and an expandable string is not accepted even when short.
  const Case cases[] = {
      {"missing", reg::Type::Sz, u"", false},
      {"a string", reg::Type::Sz, u"/data/here/", true},
      {"another type", reg::Type::ExpandSz, u"/data/expand/", false},
      {"too long for the buffer", reg::Type::Sz, std::u16string(300, u'x'), false},
  };
  for (const Case& c : cases) {
    for (const char16_t* name : {u"DefaultDataPath", u"DefaultInitDataPath"}) {
      // Removes what the previous case stored, so an old path cannot answer for the current case.
      reg::deleteValue(reg::Hive::Machine, engine::kEngineRegistrySubKey, name);
      if (!c.stored.empty()) {
        ASSERT_EQ(reg::writeString(reg::Hive::Machine, engine::kEngineRegistrySubKey, name, c.stored, c.type), 0u);
      }
    }
    char16_t path[260] = {};
    // The path entries answer 1 for success and 0 for failure, unlike the entries that return a
    // status.
    ASSERT_EQ(t->EngineGetDefaultDataPath(path, 260), 1) << c.name;
    EXPECT_EQ(std::u16string(path), c.useStored ? c.stored : dataDefault) << c.name;
    ASSERT_EQ(t->EngineGetDefaultInitDataPath(path, 260), 1) << c.name;
    EXPECT_EQ(std::u16string(path), c.useStored ? c.stored : initDefault) << c.name;
  }
  char16_t tiny[4];
  // The oversized values of the last case are still stored, so the call falls back to the folder,
  // and that path does not fit into four characters either.
  EXPECT_EQ(t->EngineGetDefaultDataPath(tiny, 4), 0);
  EXPECT_EQ(t->EngineGetDefaultInitDataPath(tiny, 4), 0);
  EXPECT_EQ(t->EngineGetDefaultDataPath(nullptr, 260), 0);
  EXPECT_EQ(t->EngineGetDefaultInitDataPath(tiny, 0), 0);

  // Entries 39 and 40 are one function.
  KYRegistryRoot r39 = KY_HKEY_CURRENT_USER, r40 = KY_HKEY_CURRENT_USER;
  char16_t k39[64] = {}, k40[64] = {};
  // Both roots start as KY_HKEY_CURRENT_USER, so the machine root checked below must have been
  // written by the calls.
  ASSERT_EQ(t->EngineGetRegistryRoot(&r39, k39, 64), 1);
  ASSERT_EQ(t->EngineGetRegistryRoot2(&r40, k40, 64), 1);
  EXPECT_EQ(t->EngineGetRegistryRoot, t->EngineGetRegistryRoot2);
  EXPECT_EQ(r39, KY_HKEY_LOCAL_MACHINE);
  EXPECT_EQ(r40, r39);
  EXPECT_EQ(std::u16string(k39), u"SOFTWARE\\ORV\\TamrelUtility2");
  EXPECT_EQ(std::u16string(k40), std::u16string(k39));
  // The key has 27 characters (8 + 1 + 3 + 1 + 14), so 28 is the smallest size that works.
  EXPECT_EQ(t->EngineGetRegistryRoot(&r39, k39, 27), 0) << "no room for the terminator";
  EXPECT_EQ(t->EngineGetRegistryRoot(nullptr, k39, 64), 0);
  EXPECT_EQ(t->EngineGetRegistryRoot2(&r40, nullptr, 64), 0);
}

TEST_F(CallbackTableTest, NotifyStoresLiveValuesOrQueuesTheRecord) {
  const GUID aware = cbmod::kAware, active = cbmod::kActiveOnly;
  // All-zero profile from an aware module: the live value goes into the
  // active profile under the current power type, told once.
  awareLib.setLive(cbmod::kValue, KY_AC, 0, 321);
  // Names neither a profile nor a power type. The engine fills in kBalanced and KY_AC and fetches
  // the 321 from the module.
  const auto changed = record(PropertyValueChanged, GUID{}, aware, cbmod::kPropValue);
  ASSERT_EQ(t->EngineNotify(&changed), STATUS_OK);
  EXPECT_EQ(value(kBalanced, aware, cbmod::kPropValue).uint32Value, 321u);
  auto told = queue.take();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].notificationType, PropertyValueChanged);
  EXPECT_EQ(told[0].profileGuid, kBalanced);
  EXPECT_EQ(told[0].powerType, static_cast<std::uint32_t>(KY_AC));

  // A module that follows the active profile always stores there.
  activeLib.setLive(cbmod::kArray, KY_AC, 2, 99);
  // The record names kHigh and battery, but this module follows the active profile: kBalanced
  // grows from 2 to 3 elements and kHigh keeps its 2.
  auto added = record(PropertyArrayValueAdded, kHigh, active, cbmod::kPropArray, 2, KY_DC);
  ASSERT_EQ(t->EngineNotify(&added), STATUS_OK);
  EXPECT_EQ(arraySize(kBalanced, active, cbmod::kPropArray), 3u);
  EXPECT_EQ(arraySize(kHigh, active, cbmod::kPropArray), 2u);
  // Emptied because each case below expects exactly one record in the queue.
  queue.take();

  // Records that are only told to the clients, and how they are told.
  struct Case {
    const char* name;
    // The record as the module sends it; the two fields after it are the profile and power type
    // the clients should see.
    _KYNotificationInfo in;
    GUID profile;
    std::uint32_t powerType;
  };
  // The expected results follow one rule. An aware module's record keeps its profile and power
  // type, and a zero profile becomes the active profile with the current power type. An
  // active-only module's record always gets those two. Deletes are the exception and pass
  // unchanged.
  const Case cases[] = {
      {"read-only, aware, zero profile", record(PropertyValueChanged, GUID{}, aware, cbmod::kPropReadOnly), kBalanced,
       KY_AC},
      {"read-only, aware, given profile", record(PropertyValueChanged, kHigh, aware, cbmod::kPropReadOnly, 0, KY_DC),
       kHigh, KY_DC},
      {"read-only, active only", record(PropertyValueChanged, kHigh, active, cbmod::kPropReadOnly, 0, KY_DC),
       kBalanced, KY_AC},
      {"volatile array element, aware", record(PropertyArrayValueAdded, kHigh, aware, cbmod::kPropVolatileArray, 0, KY_DC),
       kHigh, KY_DC},
      {"volatile array element, active only",
       record(PropertyValueChanged, kHigh, active, cbmod::kPropVolatileArray, 1, KY_DC), kBalanced, KY_AC},
      {"descriptor change, aware", record(PropertyInfoChanged, kHigh, aware, cbmod::kPropValue, 0, KY_DC), kHigh,
       KY_DC},
      {"descriptor change, active only", record(PropertyInfoChanged, kHigh, active, cbmod::kPropValue, 0, KY_DC),
       kBalanced, KY_AC},
      {"volatile array element deleted, aware",
       record(PropertyArrayValueDeleted, kHigh, aware, cbmod::kPropVolatileArray, 0, KY_DC), kHigh, KY_DC},
      // A delete is not moved to the active profile: it names its own.
      {"volatile array element deleted, aware, zero profile",
       record(PropertyArrayValueDeleted, GUID{}, aware, cbmod::kPropVolatileArray, 0, KY_DC), GUID{}, KY_DC},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(t->EngineNotify(&c.in), STATUS_OK) << c.name;
    told = queue.take();
    ASSERT_EQ(told.size(), 1u) << c.name;
    EXPECT_EQ(told[0].notificationType, c.in.notificationType) << c.name;
    EXPECT_EQ(told[0].profileGuid, c.profile) << c.name;
    EXPECT_EQ(told[0].powerType, c.powerType) << c.name;
    // The property and index have to arrive as sent; only the profile and power type may be
    // replaced.
    EXPECT_EQ(told[0].propertyGuid, c.in.propertyGuid) << c.name;
    EXPECT_EQ(told[0].arrayIndex, c.in.arrayIndex) << c.name;
  }

  // A deleted element leaves the record's profile.
  auto deleted = record(PropertyArrayValueDeleted, kHigh, aware, cbmod::kPropArray, 0, KY_AC);
  // Unlike the volatile deletes above, this one changes stored data: kHigh drops from 2 elements
  // to 1, while kBalanced keeps 2.
  ASSERT_EQ(t->EngineNotify(&deleted), STATUS_OK);
  EXPECT_EQ(arraySize(kHigh, aware, cbmod::kPropArray), 1u);
  EXPECT_EQ(arraySize(kBalanced, aware, cbmod::kPropArray), 2u);
  queue.take();

  // Refused: nothing is queued.
  _KYNotificationInfo bad[] = {
      record(static_cast<_KYNotificationType>(5), kHigh, aware, cbmod::kPropValue),
      record(static_cast<_KYNotificationType>(0), kHigh, aware, cbmod::kPropValue),
      record(PropertyValueChanged, kHigh, kUnknown, cbmod::kPropValue),
      record(PropertyInfoChanged, kHigh, aware, kUnknown),
      record(PropertyArrayValueDeleted, kHigh, aware, cbmod::kPropValue),
      record(PropertyArrayValueDeleted, kHigh, aware, cbmod::kPropArray, 9, KY_AC),
      record(PropertyArrayValueAdded, kHigh, aware, cbmod::kPropArray, 9, KY_AC),
  };
  // In order: two types that are not accepted, an unknown module, an unknown property, a delete on
  // a property that is not an array, and a delete and an add at index 9, past the end of a short
  // array.
  for (const auto& r : bad) EXPECT_EQ(t->EngineNotify(&r), STATUS_FAILED) << r.notificationType;
  EXPECT_EQ(t->EngineNotify(nullptr), STATUS_FAILED);
  // One check after the loop is enough, because the queue was emptied before it and any record
  // told by mistake would still be there.
  EXPECT_TRUE(queue.take().empty());
}

// Polls the module's view until `done` holds (generous deadline).
template <typename Pred>
bool waitSeen(const Library& lib, Pred done) {
  // Polling is used because the library offers counters but nothing to wait on. The steady clock
  // keeps the deadline independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(lib.now())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, in case the change arrived during the final sleep.
  return done(lib.now());
}

TEST_F(CallbackTableTest, EventsFromAnotherProcessReachTheEngineAndTheSubscribedModules) {
  // Registration told the modules the current source once (listed twice).
  ASSERT_TRUE(waitSeen(awareLib, [](const cbmod::Seen& s) { return s.sourceCalls >= 1; }));
  // Taken as the base for the checks below, which expect exactly one more call after the change of
  // source.
  const std::uint32_t before = awareLib.now().sourceCalls;
  EXPECT_EQ(before, 1u);

  ASSERT_EQ(helper({"source", "dc"}), 0);
  // The helper's exit only means that the change was made; the engine handles it on its own time.
  // The wait has to come before CurrentPowerType is read. This record carries an all-zero profile,
  // as it concerns none in particular.
  ASSERT_TRUE(queue.waitFor(PowerConditionChanged, GUID{}));
  EXPECT_EQ(ProfilesManager::CurrentPowerType(), KY_DC);
  // Both libraries have to be told once more, with source 1, which stands for battery here.
  for (const Library* lib : {&awareLib, &activeLib})
    EXPECT_TRUE(waitSeen(*lib, [&](const cbmod::Seen& s) { return s.sourceCalls == before + 1 && s.lastSource == 1; }));

  ASSERT_EQ(helper({"percent", "33"}), 0);
  EXPECT_TRUE(waitSeen(awareLib, [](const cbmod::Seen& s) { return s.lastPercent == 33; }));

  // Locks session 1; 7 is the Windows event code for a session lock.
  ASSERT_EQ(helper({"lock", "1"}), 0);
  for (const Library* lib : {&awareLib, &activeLib})
    EXPECT_TRUE(waitSeen(*lib, [](const cbmod::Seen& s) {
      return s.sessionCalls == 1 && s.lastSessionEvent == 7 && s.lastSessionId == 1;
    }));

  // The scheme is changed from outside the engine, and the active profile has to follow it just as
  // when the switch comes through the table.
  ASSERT_EQ(helper({"scheme", guidToString(kHigh)}), 0);
  ASSERT_TRUE(queue.waitFor(ActiveProfileChanged, kHigh));
  EXPECT_EQ(ProfilesManager::ActiveProfileId(), kHigh);
  // Checked last, so it covers the source, percentage, session and scheme changes above.
  EXPECT_EQ(awareLib.now().otherCalls, 0u) << "only the subscribed settings are told";
}

}  // namespace
