// The client library against the real engine program on a fresh system
// root, through its exported functions only.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ky_client.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "platform/service/process.h"
#include "tests/e2e/client/client_module.h"
#include "tests/e2e/client/engine_run.h"
#include "tests/support/notifications.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace client_e2e;
using namespace std::chrono_literals;

// Turns a fixed-size character field into a string for comparison, stopping at the first zero or
// at N, whichever comes first. A field filled to its last character therefore reads as N
// characters and never past the array.
template <std::size_t N>
std::u16string text(const char16_t (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return std::u16string(field, n);
}

// Collects the texts the client library passes to its notifier. The lock covers both the append
// and the count, so a notice may arrive on another thread while a test reads the total.
struct Notices {
  std::mutex lock;
  std::vector<std::u16string> texts;
  // A static function, because the library takes a plain function pointer; the fixture's object
  // comes back through self. The text is copied into a string, so it stays readable after the call
  // returns.
  static void collect(void* self, const char16_t*, const char16_t* text) {
    auto* n = static_cast<Notices*>(self);
    std::lock_guard guard(n->lock);
    n->texts.emplace_back(text);
  }
  std::size_t count() {
    std::lock_guard guard(lock);
    return texts.size();
  }
};

// Waits until the records hold `wanted` (type, profile) pairs in this
// order, other records allowed in between.
struct Recorder : tamrel::test::NotificationRecorder {
  // The predicate makes one pass over the records and moves next forward on each match, starting
  // from zero at every evaluation. With A and B wanted, the records A, X, B take next to 1, 1, 2
  // and succeed, while B, A stops at 1 and keeps waiting.
  bool waitSequence(const std::vector<std::pair<_KYNotificationType, GUID>>& wanted, std::chrono::seconds limit = 20s) {
    return waitUntil(
        [&](const std::vector<_KYNotificationInfo>& got) {
          std::size_t next = 0;
          for (const auto& r : got) {
            // The bounds test comes first: once all pairs are matched, next equals wanted.size()
            // and later records must not index the vector.
            if (next < wanted.size() && r.notificationType == wanted[next].first && r.profileGuid == wanted[next].second)
              ++next;
          }
          return next == wanted.size();
        },
        limit);
  }
};

using tamrel::test::waitFor;

// Gives each test its own root directory, notice collector and running engine, with the client
// already initialized. The tests then call the exported functions directly and use the collector
// to see whether the library raised a notice.
class ClientE2E : public ::testing::Test {
 protected:
  // The notifier goes in first so that notices raised during start-up are counted too. The client
  // is initialized only after the engine reports ready, since an earlier call can return another
  // status. A failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    KYSetClientNotifier(&Notices::collect, &notices);
    engine.emplace(root.path());
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(engine->waitReady()) << "the engine did not become ready; see " << engine->outputFile();
    ASSERT_EQ(KYInitializeTamrelEngine(), STATUS_OK);
  }
  // Undoes SetUp from the client's side first: the handler and the connection go while the engine
  // is still running. The notifier is cleared last because it holds the address of notices, which
  // dies with the fixture.
  void TearDown() override {
    KYUnregisterNotificationHandler(nullptr, nullptr);
    KYUninitializeTamrelEngine();
    engine->stop();
    KYSetClientNotifier(nullptr, nullptr);
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed call marks
  // the test as failed and still returns g to the caller.
  GUID activeProfile() {
    GUID g{};
    EXPECT_EQ(KYGetActiveProfile(&g), STATUS_OK);
    return g;
  }

  // Declared before engine, which runs on this path: members are destroyed in reverse order, so
  // the directory object outlives the engine object.
  tamrel::test::TempRoot root;
  Notices notices;
  std::optional<EngineRun> engine;
};

TEST_F(ClientE2E, ReadsEveryKindOfDescriptor) {
  std::int32_t v[4] = {};
  ASSERT_EQ(KYGetTamrelEngineVersion(&v[0], &v[1], &v[2], &v[3]), STATUS_OK);
  EXPECT_EQ(v[0], 2);

  std::int32_t modules = 0;
  ASSERT_EQ(KYGetModulesCount(&modules), STATUS_OK);
  // A lower bound, since the engine may list modules besides the two test ones. For the same
  // reason the ids are collected and searched below, with no position assumed.
  ASSERT_GE(modules, 2);
  std::vector<GUID> seen;
  for (std::int32_t i = 0; i < modules; ++i) {
    _KYModuleInfo info{};
    ASSERT_EQ(KYGetModuleInfoByIndex(i, &info), STATUS_OK);
    seen.push_back(info.moduleId);
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), kModuleA), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), kModuleB), seen.end());
  _KYModuleInfo module{};
  EXPECT_NE(KYGetModuleInfoByIndex(modules, &module), STATUS_OK);  // the engine checks the index
  ASSERT_EQ(KYGetModuleInfo(&kModuleB, &module), STATUS_OK);
  EXPECT_EQ(text(module.moduleName), u"Client test module B");

  std::int32_t groups = 0;
  ASSERT_EQ(KYGetGroupsCount(&kModuleA, &groups), STATUS_OK);
  EXPECT_EQ(groups, 1);
  _KYGroupInfo group{};
  ASSERT_EQ(KYGetGroupInfoByIndex(&kModuleA, 0, &group), STATUS_OK);
  EXPECT_EQ(group.groupId, kGroupA);
  ASSERT_EQ(KYGetGroupInfo(&kModuleB, &kGroupB, &group), STATUS_OK);
  EXPECT_EQ(text(group.groupName), u"Group B");

  std::int32_t properties = 0;
  ASSERT_EQ(KYGetPropertiesCount(&kModuleA, &kGroupA, &properties), STATUS_OK);
  EXPECT_EQ(properties, static_cast<std::int32_t>(kPropertiesPerModule));
  _KYPropertyInfo property{};
  // Property indexes start at zero and the name carries the index in two digits, so index 3 of
  // module A is "Property A03".
  ASSERT_EQ(KYGetPropertyInfoByIndex(&kModuleA, &kGroupA, 3, &property), STATUS_OK);
  EXPECT_EQ(property.propertyId, propertyOf(kModuleA, 3));
  EXPECT_EQ(text(property.propertyName), u"Property A03");
  // Property 0 of module B is the one property that the test module gives a list of values. Its
  // three entries hold 0, 1 and 2, so index 2 must come back as "High" with the value 2.
  const GUID listed = propertyOf(kModuleB, 0);
  ASSERT_EQ(KYGetPropertyInfo(&kModuleB, &kGroupB, &listed, &property), STATUS_OK);
  EXPECT_EQ(property.possibleValuesCount, 3u);
  _KYPossibleValue possible{};
  ASSERT_EQ(KYGetPropertyPossibleValue(&kModuleB, &kGroupB, &listed, 2, &possible), STATUS_OK);
  EXPECT_EQ(text(possible.friendlyName), u"High");
  EXPECT_EQ(possible.value.uint32Value, 2u);

  std::int32_t locales = 0;
  ASSERT_EQ(KYGetLocalesCount(&kModuleA, &locales), STATUS_OK);
  EXPECT_EQ(locales, 1);
  _KYLocaleInfo locale{};
  ASSERT_EQ(KYGetLocaleInfo(&kModuleA, 0, &locale), STATUS_OK);
  EXPECT_EQ(text(locale.localeName), u"en-US");
  ASSERT_EQ(KYGetLocale(&kModuleA, &locale), STATUS_OK);

  std::int32_t profiles = 0;
  ASSERT_EQ(KYGetProfileCount(&profiles), STATUS_OK);
  ASSERT_GE(profiles, 3);
  // Set when the loop meets the Balanced profile, so the test depends on its presence and not on
  // its place in the list.
  bool balanced = false;
  for (std::int32_t i = 0; i < profiles; ++i) {
    _KYProfileInfo info{};
    ASSERT_EQ(KYGetProfileInfoByIndex(i, &info), STATUS_OK);
    if (info.profileId == GUID_TYPICAL_POWER_SAVINGS) {
      balanced = true;
      EXPECT_EQ(text(info.profileName), u"Balanced");
    }
  }
  EXPECT_TRUE(balanced);
  EXPECT_EQ(activeProfile(), GUID_TYPICAL_POWER_SAVINGS);

  _KYPowerType power{};
  ASSERT_EQ(KYGetCurrentPowerState(&power), STATUS_OK);
  // Both answers are accepted because the machine running the test may be on mains or on battery.
  EXPECT_TRUE(power == KY_AC || power == KY_DC);
  const GUID p5 = propertyOf(kModuleA, 5);
  _KYPropertyValue value{};
  // The module's default for a plain property is the property's own index, so property 5 must give
  // 5.
  ASSERT_EQ(KYGetPropertyDefaultValue(&GUID_TYPICAL_POWER_SAVINGS, &kModuleA, &kGroupA, &p5, KY_AC, &value),
            STATUS_OK);
  EXPECT_EQ(value.type, KY_UINT32);
  EXPECT_EQ(value.uint32Value, 5u);
  ASSERT_EQ(KYGetPropertyValue(&GUID_TYPICAL_POWER_SAVINGS, &kModuleA, &kGroupA, &p5, KY_AC, &value), STATUS_OK);
  EXPECT_EQ(value.type, KY_UINT32);

  // The module fills the whole buffer with 0x5A. Looking at the last of the eight bytes, zero
  // beforehand, shows that the full size made the trip.
  std::uint8_t config[8] = {};
  ASSERT_EQ(KYGetModuleConfiguration(&kModuleA, 1, config, sizeof config), STATUS_OK);
  EXPECT_EQ(config[7], 0x5A);
  // Neither the successful reads nor the refused module index above may raise a notice.
  EXPECT_EQ(notices.count(), 0u);
}

// Takes one copied profile through its whole life. The copy is used so that edits can be compared
// with the untouched source profile.
TEST_F(ClientE2E, DuplicatesRenamesSetsActivatesAndDeletesProfiles) {
  GUID copy{};
  ASSERT_EQ(KYDuplicateProfile(&GUID_TYPICAL_POWER_SAVINGS, &copy, u"My profile", u"Made by the test"), STATUS_OK);
  EXPECT_FALSE(isNullGuid(copy));
  EXPECT_EQ(IsWindowsBuiltInProfile(&copy), 0);
  ASSERT_EQ(KYSetProfileName(&copy, u"Renamed profile"), STATUS_OK);
  ASSERT_EQ(KYSetProfileDescription(&copy, u"New description"), STATUS_OK);
  _KYLocaleInfo cls{};
  // The profile class travels in a locale structure, with the class name in localeName.
  plat::copyToFixed(cls.localeName, u"Gaming");
  ASSERT_EQ(KYSetProfileClass(&copy, &cls), STATUS_OK);
  _KYLocaleInfo back{};
  ASSERT_EQ(KYGetProfileClass(&copy, &back), STATUS_OK);
  EXPECT_EQ(text(back.localeName), u"Gaming");
  _KYProfileInfo info{};
  ASSERT_EQ(KYGetProfileInfo(&copy, &info), STATUS_OK);
  EXPECT_EQ(text(info.profileName), u"Renamed profile");
  EXPECT_EQ(text(info.profileDescription), u"New description");
  // A name of 128 characters must be refused. The earlier rename was already read back, so this
  // call cannot disturb that check.
  EXPECT_EQ(KYSetProfileName(&copy, std::u16string(128, u'x').c_str()), STATUS_FAILED);

  const GUID p7 = propertyOf(kModuleA, 7);
  const _KYPropertyValue set = makeUInt32Value(777);
  ASSERT_EQ(KYSetPropertyValue(&copy, &kModuleA, &kGroupA, &p7, KY_AC, &set), STATUS_OK);
  _KYPropertyValue got{};
  ASSERT_EQ(KYGetPropertyValue(&copy, &kModuleA, &kGroupA, &p7, KY_AC, &got), STATUS_OK);
  EXPECT_EQ(got.uint32Value, 777u);
  // The same property is read from the source profile: 777 showing up there would mean that the
  // copy shares its values with the original.
  ASSERT_EQ(KYGetPropertyValue(&GUID_TYPICAL_POWER_SAVINGS, &kModuleA, &kGroupA, &p7, KY_AC, &got), STATUS_OK);
  EXPECT_NE(got.uint32Value, 777u);
  // The property is declared as KY_UINT32, so a string must be rejected; any status except
  // STATUS_OK passes.
  const _KYPropertyValue wrongType = makeStringValue(u"text");
  EXPECT_NE(KYSetPropertyValue(&copy, &kModuleA, &kGroupA, &p7, KY_AC, &wrongType), STATUS_OK);

  ASSERT_EQ(KYSetActiveProfile(&copy), STATUS_OK);
  EXPECT_EQ(activeProfile(), copy);
  // Another profile is made active first, so the copy is no longer the active one when it is
  // deleted.
  ASSERT_EQ(KYSetActiveProfile(&GUID_MIN_POWER_SAVINGS), STATUS_OK);
  ASSERT_EQ(KYDeleteProfile(&copy), STATUS_OK);
  EXPECT_NE(KYGetProfileInfo(&copy, &info), STATUS_OK);
  // The refused name, the wrong value type and the lookup of a deleted profile all failed with the
  // engine alive, and none of them may raise a notice.
  EXPECT_EQ(notices.count(), 0u);
}

// Makes four changes through the client and expects their records in the same order. The handler
// is registered before the first change so that none can be missed.
TEST_F(ClientE2E, AHandlerReceivesTheChangesInOrder) {
  Recorder recorder;
  ASSERT_EQ(KYRegisterNotificationHandler(&Recorder::handler, &recorder), STATUS_OK);
  ASSERT_EQ(KYSetActiveProfile(&GUID_MIN_POWER_SAVINGS), STATUS_OK);
  GUID copy{};
  ASSERT_EQ(KYDuplicateProfile(&GUID_TYPICAL_POWER_SAVINGS, &copy, u"Copy", u""), STATUS_OK);
  const GUID p1 = propertyOf(kModuleB, 1);
  const _KYPropertyValue value = makeUInt32Value(11);
  ASSERT_EQ(KYSetPropertyValue(&copy, &kModuleB, &kGroupB, &p1, KY_DC, &value), STATUS_OK);
  ASSERT_EQ(KYDeleteProfile(&copy), STATUS_OK);
  EXPECT_TRUE(recorder.waitSequence({{ActiveProfileChanged, GUID_MIN_POWER_SAVINGS},
                                     {ProfileAdded, copy},
                                     {PropertyValueChanged, copy},
                                     {ProfileDeleted, copy}}));
  // The records are read directly here, so the recorder's lock is needed: the handler may still be
  // adding to them.
  std::lock_guard guard(recorder.lock);
  for (const auto& r : recorder.records) {
    // Only the record of the value written above is examined. Its identifiers and power type must
    // match the arguments of that KYSetPropertyValue call.
    if (r.notificationType == PropertyValueChanged && r.profileGuid == copy) {
      EXPECT_EQ(r.moduleGuid, kModuleB);
      EXPECT_EQ(r.propertyGuid, p1);
      EXPECT_EQ(r.powerType, static_cast<std::uint32_t>(KY_DC));
    }
  }
}

// Starts two listener processes, makes three changes from this process and compares the file each
// listener wrote with the exact expected text.
TEST_F(ClientE2E, TwoClientProcessesBothReceiveEveryRecord) {
  const fs::path listener = tamrel::test::testBinDir() / "client_e2e_listener";
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = 0;
    plat::SpawnOptions o;
    o.outputFile = root.path() / ("listener" + std::to_string(i) + ".log");
    // Each listener gets its own records file, its own ready file and the number 3, which matches
    // the three changes made below.
    ASSERT_EQ(plat::spawnProcess(listener,
                                 {(root.path() / ("records" + std::to_string(i))).string(),
                                  (root.path() / ("ready" + std::to_string(i))).string(), "3"},
                                 o, &pid),
              0u);
    pids.push_back(pid);
  }
  // No change may be made before both listeners are registered, or a late one would miss a record.
  // The ready file is the signal, with up to 30 seconds allowed for each listener.
  for (int i = 0; i < 2; ++i) {
    const fs::path ready = root.path() / ("ready" + std::to_string(i));
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(ready)) << "listener " << i << " did not register";
  }
  GUID copy{};
  ASSERT_EQ(KYDuplicateProfile(&GUID_TYPICAL_POWER_SAVINGS, &copy, u"Shared", u""), STATUS_OK);
  ASSERT_EQ(KYSetActiveProfile(&copy), STATUS_OK);
  ASSERT_EQ(KYSetActiveProfile(&GUID_TYPICAL_POWER_SAVINGS), STATUS_OK);
  for (pid_t pid : pids) {
    // Starts at -1 so that an exit code that was never filled in cannot pass for success.
    int code = -1;
    ASSERT_EQ(plat::waitProcess(pid, 60000, &code), 0u);
    EXPECT_EQ(code, 0);
  }
  // One line per record: the type number, a space and the profile's GUID. The comparison is exact,
  // so a missing, extra, repeated or reordered record fails.
  const std::string expected = std::to_string(ProfileAdded) + " " + guidToString(copy) + "\n" +
                               std::to_string(ActiveProfileChanged) + " " + guidToString(copy) + "\n" +
                               std::to_string(ActiveProfileChanged) + " " + guidToString(GUID_TYPICAL_POWER_SAVINGS) +
                               "\n";
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(root.path() / ("records" + std::to_string(i)));
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), expected) << "listener " << i;
  }
}

// Kills the engine under a registered client, then follows the status of KYInitializeTamrelEngine
// from not running through recovering to OK with a second engine.
TEST_F(ClientE2E, AnEngineKilledUnderAConnectedClientRestartsAndRecovers) {
  Recorder recorder;
  ASSERT_EQ(KYRegisterNotificationHandler(&Recorder::handler, &recorder), STATUS_OK);
  engine->kill();

  std::int32_t count = 0;
  // The first call after the kill must report failure and raise exactly one notice, unlike the
  // refusals by a live engine in the other tests.
  EXPECT_EQ(KYGetProfileCount(&count), STATUS_FAILED);
  EXPECT_EQ(notices.count(), 1u);
  // Once the dead engine's objects are released, nothing looks like an engine.
  EXPECT_TRUE(waitFor([] { return KYInitializeTamrelEngine() == STATUS_ENGINE_NOT_RUNNING; }));

  // The connected, registered client must not keep the next engine out.
  ASSERT_TRUE(engine->start());
  // The crash left ServiceStatus 0: the new engine waits in recovery, its
  // ready event made but not yet set.
  const auto end = std::chrono::steady_clock::now() + 30s;
  _KYStatus status;
  // Polls because the new engine needs time to reach recovery. The deadline is shared with the
  // loop after the resume, so both phases together have 30 seconds.
  while ((status = KYInitializeTamrelEngine()) != STATUS_ENGINE_RECOVERING && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(status, STATUS_ENGINE_RECOVERING) << "see " << engine->outputFile();
  // The resume event comes a moment after the status value.
  ASSERT_TRUE(waitFor([] { return KYResumeAfterCrash() == STATUS_OK; }));
  while ((status = KYInitializeTamrelEngine()) != STATUS_OK && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(status, STATUS_OK);
  EXPECT_EQ(KYGetProfileCount(&count), STATUS_OK);
  EXPECT_GE(count, 3);

  // A fresh registration reaches the new engine's channel.
  KYUnregisterNotificationHandler(nullptr, nullptr);
  ASSERT_EQ(KYRegisterNotificationHandler(&Recorder::handler, &recorder), STATUS_OK);
  // Nothing earlier in this test activated this profile, so although the recorder is reused, a
  // match can only come from the new engine.
  ASSERT_EQ(KYSetActiveProfile(&GUID_MAX_POWER_SAVINGS), STATUS_OK);
  EXPECT_TRUE(recorder.waitSequence({{ActiveProfileChanged, GUID_MAX_POWER_SAVINGS}}));
}

}  // namespace
