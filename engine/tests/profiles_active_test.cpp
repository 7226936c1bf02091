// The active profile: activation with and without a scheme of its own,
// schemes switched by another process, power-source changes, resume and
// the recovery scheme.
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "engine/core/engine_log.h"
#include "engine/core/power_events.h"
#include "platform/core/registry.h"
#include "engine/tests/profiles_test_support.h"

namespace {

using namespace profilestest;
using engine::ProfilesManager;

// Gives the spelling that the module trace uses after prof= and that platformTool takes as an
// argument, so one helper serves both trace matching and tool calls.
std::string g(const GUID& id) { return guidToString(id); }

// A scheme counts as existing when the platform can name it. The profile list is not asked, so a
// test can tell a scheme that is gone from a profile that is gone.
bool schemeExists(const GUID& id) { return plat::power::schemeName(id).has_value(); }

// Asks the platform, not ProfilesManager::ActiveProfileId(): the tests compare the two. If the
// read fails, the test is marked failed and runs on with whatever a holds, which starts as the
// null GUID.
GUID activeScheme() {
  GUID a{};
  EXPECT_EQ(plat::power::getActiveScheme(&a), 0u);
  return a;
}

TEST_F(ProfilesTest, ActivatingTheActiveProfileAnswersAtOnceAndAppliesNothing) {
  start();
  followPowerEvents();
  enginetest::LogCapture log;
  // kBalanced is already active after start(), so the call has to answer before it switches a
  // scheme, waits or logs. Any trace, notification or log entry here would mean the shortcut was
  // missed.
  EXPECT_EQ(ProfilesManager::SetActiveProfile(&kBalanced), STATUS_OK);
  EXPECT_TRUE(moduleSets().empty());
  EXPECT_TRUE(recorder.all().empty());
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(ProfilesManager::SetActiveProfile(nullptr), STATUS_INVALID_ARG);
  // A GUID that no profile has gets the same answer as a null pointer, and the last check shows
  // that neither call moved the active scheme.
  const GUID unknown = guidLiteral("{99999999-9999-4999-8999-999999999999}");
  EXPECT_EQ(ProfilesManager::SetActiveProfile(&unknown), STATUS_INVALID_ARG);
  EXPECT_EQ(activeScheme(), kBalanced);
}

TEST_F(ProfilesTest, ActivationSwitchesTheSchemeAndWaitsForTheApply) {
  start();
  // kHigh is not active yet, so this value is stored without the module seeing it. The v=42 trace
  // line looked for below can therefore come only from the apply that the activation causes.
  ASSERT_EQ(set(kHigh, testmod::kPropU32, 42), STATUS_OK);
  followPowerEvents();
  enginetest::LogCapture log;
  EXPECT_EQ(ProfilesManager::SetActiveProfile(&kHigh), STATUS_OK);
  // The wait ended with the apply: its notification is already queued.
  EXPECT_EQ(recorder.count(ActiveProfileChanged, kHigh), 1);
  EXPECT_EQ(activeScheme(), kHigh);
  GUID active{};
  ASSERT_EQ(ProfilesManager::GetActiveProfile(&active), STATUS_OK);
  EXPECT_EQ(active, kHigh);
  EXPECT_EQ(ProfilesManager::GetActiveProfile(nullptr), STATUS_INVALID_ARG);
  const auto sets = folder.traceWith("SetPropertyValue m=Good module p=U32 pt=1 v=42 prof=" + g(kHigh));
  // Exactly one call: an apply that ran twice for one activation would show up here as two lines.
  EXPECT_EQ(sets.size(), 1u);
  // A wait that runs out also answers STATUS_OK, as the next test shows, so the status alone does
  // not prove that the apply ended the wait. The missing log line does.
  EXPECT_FALSE(log.contains(engine::kGroupApply, engine::kDebug, "timed-out"));
  EXPECT_TRUE(log.contains(engine::kGroupApply, engine::kInfo, "ApplyProfile [ "));

  // The active profile now reaches the module directly.
  folder.clearTrace();
  ASSERT_EQ(set(kHigh, testmod::kPropU32, 43), STATUS_OK);
  // The trace was cleared just before, so the single call is the set of 43 and not a remainder of
  // the apply.
  EXPECT_EQ(moduleSets().size(), 1u);

  // The scheme stays kHigh across the restart, and the new run has to come up with that profile as
  // the active one instead of falling back to kBalanced.
  restart();
  EXPECT_EQ(ProfilesManager::ActiveProfileId(), kHigh);
}

TEST_F(ProfilesTest, ActivationWithoutAnApplyReportTimesOutAndStillSucceeds) {
  // followPowerEvents() is left out on purpose: with nobody passing on the scheme change, no apply
  // is reported and the activation waits until its limit. The limit is shortened to 300 so that
  // the test does not take long.
  applyWaitMs = 300;
  start();
  enginetest::LogCapture log;
  EXPECT_EQ(ProfilesManager::SetActiveProfile(&kSaver), STATUS_OK);
  EXPECT_TRUE(log.contains(engine::kGroupApply, engine::kDebug,
                           "ApplyProfile thread timed-out; returning control to UI"));
  // The timeout ends the wait but undoes nothing: both the platform's scheme and the manager's
  // record have moved to kSaver.
  EXPECT_EQ(activeScheme(), kSaver);
  EXPECT_EQ(ProfilesManager::ActiveProfileId(), kSaver);
}

TEST_F(ProfilesTest, SchemeThatCannotBeActivatedKeepsThePreviousProfileActive) {
  applyWaitMs = 300;
  start();
  // Deletes the scheme behind the manager's back. The profile is still in the list, so the
  // activation gets past the argument checks and fails at the scheme itself: STATUS_FAILED, not
  // the STATUS_INVALID_ARG an unknown profile gets.
  ASSERT_EQ(plat::power::deleteScheme(kSaver), 0u);
  EXPECT_EQ(ProfilesManager::SetActiveProfile(&kSaver), STATUS_FAILED);
  // The record of the active profile must not run ahead of the platform: after the failure both
  // still say kBalanced.
  EXPECT_EQ(ProfilesManager::ActiveProfileId(), kBalanced);
  EXPECT_EQ(activeScheme(), kBalanced);
}

TEST_F(ProfilesTest, ProfileWithoutSchemeGetsATemporaryOneThatTheNextActivationRemoves) {
  start();
  const GUID quiet = makeProfileWithoutScheme(u"Quiet");
  // Stored while the profile is inactive. The value 61 is used to recognise this profile's apply
  // in the trace below.
  ASSERT_EQ(set(quiet, testmod::kPropU32, 61), STATUS_OK);
  followPowerEvents();

  ASSERT_EQ(ProfilesManager::SetActiveProfile(&quiet), STATUS_OK);
  // The temporary scheme carries the profile's own GUID and name, so the scheme event that follows
  // leads straight back to the right profile.
  EXPECT_EQ(activeScheme(), quiet);
  EXPECT_EQ(plat::power::schemeName(quiet), std::u16string(u"Quiet"));
  // The temporary scheme belongs to a profile already in the list, so its appearance must not be
  // announced as a new profile.
  EXPECT_EQ(recorder.count(ProfileAdded, quiet), 0);
  EXPECT_EQ(folder.traceWith("p=U32 pt=1 v=61 prof=" + g(quiet)).size(), 1u);
  _KYProfileInfo info;
  ASSERT_EQ(ProfilesManager::GetProfileInfo(&quiet, &info), STATUS_OK);
  // PMVisible stays 0 although a scheme with this GUID exists now: having a temporary scheme does
  // not turn the profile into one with a scheme of its own.
  EXPECT_EQ(info.PMVisible, 0u);

  ASSERT_EQ(ProfilesManager::SetActiveProfile(&kHigh), STATUS_OK);
  EXPECT_EQ(activeScheme(), kHigh);
  // Leaving the profile takes its temporary scheme away, but the profile stays: three built-in
  // ones and Quiet make 4.
  EXPECT_FALSE(schemeExists(quiet));
  EXPECT_EQ(ProfilesManager::GetProfileCount(), 4u);
}

TEST_F(ProfilesTest, TemporarySchemeIsRemovedWhenAnotherProcessSwitchesTheScheme) {
  start();
  const GUID quiet = makeProfileWithoutScheme(u"Quiet");
  followPowerEvents();
  ASSERT_EQ(ProfilesManager::SetActiveProfile(&quiet), STATUS_OK);
  ASSERT_TRUE(schemeExists(quiet));
  // Drops the notifications of the activation, so that the checks below speak of the outside
  // switch alone.
  recorder.clear();

  ASSERT_EQ(platformTool({"power", "set-active", g(kSaver)}), 0);
  ASSERT_TRUE(recorder.waitFor(ActiveProfileChanged, kSaver));
  // The notification for kSaver tells that the switch was handled, not that the clean-up after it
  // is over, so settle() comes before the checks.
  settle();
  EXPECT_EQ(ProfilesManager::ActiveProfileId(), kSaver);
  EXPECT_FALSE(schemeExists(quiet));
  EXPECT_TRUE(ProfilesManager::GetProfileCount() == 4u);
  // Losing a temporary scheme is not the same as losing the profile. If the two were confused,
  // Quiet would be dropped from the list like a profile whose real scheme was deleted elsewhere.
  EXPECT_EQ(recorder.count(ProfileDeleted, quiet), 0);
}

TEST_F(ProfilesTest, SchemeSwitchedByAnotherProcessAppliesItsProfile) {
  start();
  // Stored while kSaver is inactive, so the v=71 line in the trace has to come from the apply that
  // the outside switch sets off.
  ASSERT_EQ(set(kSaver, testmod::kPropU32, 71), STATUS_OK);
  followPowerEvents();
  ASSERT_EQ(platformTool({"power", "set-active", g(kSaver)}), 0);
  ASSERT_TRUE(recorder.waitFor(ActiveProfileChanged, kSaver));
  EXPECT_EQ(ProfilesManager::ActiveProfileId(), kSaver);
  EXPECT_EQ(folder.traceWith("p=U32 pt=1 v=71 prof=" + g(kSaver)).size(), 1u);
  // kSaver was in the list from the start, so the switch must not announce it as added.
  EXPECT_EQ(recorder.count(ProfileAdded, kSaver), 0);
}

TEST_F(ProfilesTest, UnknownSchemeActivatedElsewhereBecomesASavedProfile) {
  start();
  followPowerEvents();
  const GUID made = guidLiteral("{5EC0A111-2222-4333-8444-555566667777}");
  // The new scheme is made, named and activated outside the engine. The name has to be set before
  // the activation, because the event of the activation is what makes the engine take the scheme
  // in.
  ASSERT_EQ(platformTool({"power", "duplicate", g(kBalanced), g(made)}), 0);
  ASSERT_EQ(platformTool({"power", "rename", g(made), "Panel scheme"}), 0);
  ASSERT_EQ(platformTool({"power", "set-active", g(made)}), 0);
  ASSERT_TRUE(recorder.waitFor(ActiveProfileChanged, made));
  settle();

  const auto types = recorder.types();
  ASSERT_GE(types.size(), 2u);
  // Clients must hear of the profile before they hear that it is active, or they would be told of
  // an active profile they do not know. The check of the size above keeps the two index reads in
  // range.
  EXPECT_EQ(types[0], ProfileAdded);
  EXPECT_EQ(recorder.all()[0].profileGuid, made);
  EXPECT_EQ(types[1], ActiveProfileChanged);
  EXPECT_EQ(ProfilesManager::GetProfileCount(), 4u);
  // The new profile starts with the module's default, 10 on AC, and that value is applied once,
  // just as for a profile that was there before.
  EXPECT_EQ(folder.traceWith("p=U32 pt=1 v=10 prof=" + g(made)).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(fileOf(made)));

  restart();
  _KYProfileInfo info;
  // After a restart the profile must still be known with its name and still be active, so taking
  // the scheme in was not just a change in memory.
  ASSERT_EQ(ProfilesManager::GetProfileInfo(&made, &info), STATUS_OK);
  EXPECT_EQ(text(info.profileName, KY_NAME_CHARS), u"Panel scheme");
  EXPECT_EQ(ProfilesManager::ActiveProfileId(), made);
}

// The profile leaves the list; its file (all the user had set) is kept aside.
TEST_F(ProfilesTest, ProfileWhoseSchemeWasDeletedElsewhereGoesAtTheNextSchemeChangeAndItsFileIsKeptAside) {
  start();
  // The 0 marks the value as reported by the module, so it is stored without being sent back to
  // it. With 77 in it the file differs from one holding plain defaults, which gives the comparison
  // below something to prove.
  ASSERT_EQ(set(kSaver, testmod::kPropU32, 77, 0), STATUS_OK);
  const std::string saved = enginetest::readFile(fileOf(kSaver));
  followPowerEvents();
  enginetest::LogCapture log;
  // The deletion is followed by a switch to another scheme, because the missing scheme is noticed
  // while a scheme change is handled.
  ASSERT_EQ(platformTool({"power", "delete", g(kSaver)}), 0);
  ASSERT_EQ(platformTool({"power", "set-active", g(kHigh)}), 0);
  ASSERT_TRUE(recorder.waitFor(ActiveProfileChanged, kHigh));
  ASSERT_TRUE(recorder.waitFor(ProfileDeleted, kSaver));
  settle();
  EXPECT_EQ(recorder.count(ProfileDeleted, kSaver), 1);
  // Only kBalanced and kHigh are left of the three profiles.
  EXPECT_EQ(ProfilesManager::GetProfileCount(), 2u);
  EXPECT_FALSE(std::filesystem::exists(fileOf(kSaver)));
  std::vector<std::filesystem::path> aside;
  // Looks for names that begin with the old file name plus ".xml.orphaned-": rfind with position 0
  // can match at the start only. What follows the prefix is left open, so the test does not depend
  // on it.
  for (const auto& e : std::filesystem::directory_iterator(profilesDir()))
    if (e.path().filename().string().rfind(guidToString(kSaver) + ".xml.orphaned-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  // The file kept aside must be the old one unchanged, including the 77 set above.
  EXPECT_EQ(enginetest::readFile(aside[0]), saved);
  EXPECT_TRUE(log.contains(engine::kGroupStorage, engine::kWarn, "kept aside as"));
  restart();
  // The file kept aside must not be read as a profile at the next start, which would bring kSaver
  // back, and must not be cleaned up either.
  EXPECT_EQ(ProfilesManager::GetProfileCount(), 2u);
  EXPECT_TRUE(std::filesystem::exists(aside[0]));
}

// A file that says it has a scheme, with none behind it (removed while the
// engine was stopped): the same at the first scheme event after start-up.
TEST_F(ProfilesTest, FileWithoutItsSchemeAtStartUpIsKeptAsideNotDeleted) {
  start();
  GUID copy{};
  // The copy gets a scheme and a file of its own. The file will go on saying that there is a
  // scheme after that scheme has been deleted.
  ASSERT_EQ(ProfilesManager::DuplicateProfile(&kBalanced, &copy, u"Copy", u"To lose its scheme"), STATUS_OK);
  // The engine has to be down while the scheme goes. The file is read after the stop, so the text
  // compared later is the one the next run finds.
  stop();
  const std::string saved = enginetest::readFile(fileOf(copy));
  ASSERT_EQ(plat::power::deleteScheme(copy), 0u);
  // The missing scheme must not make the start fail. The file is set aside later, when the first
  // scheme change is handled.
  ASSERT_TRUE(startAgain());
  followPowerEvents();
  ASSERT_EQ(platformTool({"power", "set-active", g(kHigh)}), 0);
  ASSERT_TRUE(recorder.waitFor(ActiveProfileChanged, kHigh));
  settle();
  EXPECT_FALSE(std::filesystem::exists(fileOf(copy)));
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(profilesDir()))
    if (e.path().filename().string().rfind(guidToString(copy) + ".xml.orphaned-", 0) == 0) {
      ++kept;
      EXPECT_EQ(enginetest::readFile(e.path()), saved);
    }
  // Exactly one file kept aside: neither lost nor stored twice.
  EXPECT_EQ(kept, 1);
}

TEST_F(ProfilesTest, PowerSourceChangeAppliesTheValuesOfTheNewPowerType) {
  start();
  // Stored under DC while the engine runs on AC. After the source change, 81 is therefore the
  // value that tells the DC set from the AC set.
  ASSERT_EQ(set(kBalanced, testmod::kPropU32, 81, 1, testmod::kGood, KY_DC), STATUS_OK);
  followPowerEvents();
  ASSERT_EQ(platformTool({"power", "source", "dc"}), 0);
  // A power-source change belongs to no single profile, so the notification is looked up by the
  // null GUID.
  ASSERT_TRUE(recorder.waitFor(PowerConditionChanged, GUID{}));
  const auto r = recorder.all().back();
  EXPECT_EQ(r.notificationType, PowerConditionChanged);
  EXPECT_EQ(r.powerType, static_cast<std::uint32_t>(KY_DC));
  EXPECT_TRUE(isNullGuid(r.moduleGuid));
  EXPECT_EQ(ProfilesManager::CurrentPowerType(), KY_DC);
  // In the trace pt=2 stands for DC and pt=1 for AC. The change has to send the DC value once, and
  // no AC value with it.
  EXPECT_EQ(folder.traceWith("p=U32 pt=2 v=81 prof=" + g(kBalanced)).size(), 1u);
  EXPECT_TRUE(folder.traceWith("pt=1 ").empty());
  // A value that is neither AC nor DC is refused before it can become the current power type.
  EXPECT_EQ(engine::OnPowerConditionChanged(static_cast<_KYPowerType>(7)), STATUS_INVALID_POWER_TYPE);
}

TEST_F(ProfilesTest, ResumeAppliesOnlyTheModulesThatAskForIt) {
  start({"good", "all_profiles"});
  folder.clearTrace();
  // The second argument 1 marks a resume: good is applied again and all_profiles is left out, yet
  // clients still get the usual notification.
  EXPECT_EQ(ProfilesManager::OnActiveProfileChanged(&kBalanced, 1), STATUS_OK);
  EXPECT_FALSE(moduleSets("good.so").empty());
  EXPECT_TRUE(moduleSets("all_profiles.so").empty());
  EXPECT_EQ(recorder.count(ActiveProfileChanged, kBalanced), 1);

  folder.clearTrace();
  // With 0 the same call is an ordinary apply and reaches all_profiles too. This shows that the
  // silence above came from the resume and not from a module that takes no values.
  EXPECT_EQ(ProfilesManager::OnActiveProfileChanged(&kBalanced, 0), STATUS_OK);
  EXPECT_FALSE(moduleSets("all_profiles.so").empty());
}

TEST_F(ProfilesTest, FailingModuleMakesTheApplyAnswerMinusOne) {
  start();
  ::setenv("TEST_MODULE_FAIL", "good.so:SetPropertyValue:0", 1);
  folder.clearTrace();
  // One refused value turns the answer into STATUS_OK_FALSE but does not stop the apply. The other
  // values go out and clients are notified as usual, so a caller must not read this answer as
  // "nothing was applied".
  EXPECT_EQ(ProfilesManager::OnActiveProfileChanged(&kBalanced, 0), STATUS_OK_FALSE);
  // The other values still went out.
  EXPECT_FALSE(folder.traceWith("p=I32").empty());
  EXPECT_EQ(recorder.count(ActiveProfileChanged, kBalanced), 1);
  // The apply after a power-source change reports a failing module in the same way.
  EXPECT_EQ(engine::OnPowerConditionChanged(KY_AC), STATUS_OK_FALSE);
}

TEST_F(ProfilesTest, PowerSourceChangeDuringAnActivationDoesNotEndItsWait) {
  // followPowerEvents() is not called, so the engine does not apply anything by itself after the
  // scheme switch.
  start();
  // Sees the scheme switch without passing it on, so the test decides when
  // the apply happens.
  std::mutex m;
  std::condition_variable cv;
  bool switched = false;
  // The callback uses m, cv and switched by reference. They are declared before the subscriber and
  // therefore outlive it.
  plat::power::PowerSubscriber watch([&](std::uint32_t type, const plat::power::PowerBroadcastSetting* s) {
    if (type != plat::power::kPbtPowerSettingChange || !s) return;
    GUID g;
    // Data is copied out byte by byte because a byte buffer need not be aligned for a GUID.
    std::memcpy(&g, s->Data, sizeof g);
    std::lock_guard<std::mutex> lock(m);
    // A report of any other scheme leaves the flag alone, so the test cannot go on before the
    // switch to kHigh.
    if (g == kHigh) switched = true;
    cv.notify_all();
  });
  ASSERT_EQ(watch.start(), 0u);
  ASSERT_EQ(watch.registerSetting(plat::power::kActivePowerScheme), 0u);

  // SetActiveProfile blocks until the apply is reported, so it needs a thread of its own. The
  // future of std::async waits in its destructor, so a failed ASSERT further down does not leave
  // the thread running past this test.
  auto activation = std::async(std::launch::async, [] { return ProfilesManager::SetActiveProfile(&kHigh); });
  {
    std::unique_lock<std::mutex> lock(m);
    // Once the switch is seen, the activation has changed the scheme and still needs its apply.
    // The limit of 20 seconds turns a missing event into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return switched; }));
  }
  // This runs an apply of its own, and that one must not be mistaken for the apply the activation
  // waits for.
  EXPECT_EQ(engine::OnPowerConditionChanged(KY_DC), STATUS_OK);
  // A timeout is the wanted result: the activation is still waiting 300 ms after the power change.
  // The next call reports the apply for kHigh and releases it.
  EXPECT_EQ(activation.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(ProfilesManager::OnActiveProfileChanged(&kHigh, 0), STATUS_OK);
  ASSERT_EQ(activation.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(activation.get(), STATUS_OK);
}

TEST_F(ProfilesTest, ValueChangesActivationsAndPowerChangesRunTogether) {
  start({"good", "all_profiles"});
  followPowerEvents();
  std::atomic<bool> failed{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference, which holds because the threads are joined before the test ends.
    writers.emplace_back([&, t] {
      // The four threads get four different pairs: 0 is kBalanced/kGood, 1 kSaver/kGood, 2
      // kBalanced/kAllProfiles, 3 kSaver/kAllProfiles. With one writer per value, the last value
      // written is known in advance.
      const GUID& profile = t % 2 ? kSaver : kBalanced;
      for (std::uint32_t i = 0; i < 40; ++i) {
        const _KYPropertyValue v = makeUInt32Value(i);
        const GUID& module = t < 2 ? testmod::kGood : testmod::kAllProfiles;
        if (ProfilesManager::SetPropertyValueFn(&profile, &module, &testmod::kGroupA, &testmod::kPropU32, KY_AC, &v,
                                                1) != STATUS_OK)
          failed = true;
      }
    });
  }
  // Runs beside the writers, so values arrive for profiles that are becoming active or inactive at
  // that moment. kBalanced comes last, which is why it is expected as the active profile at the
  // end.
  for (const GUID& g : {kHigh, kSaver, kBalanced}) EXPECT_EQ(ProfilesManager::SetActiveProfile(&g), STATUS_OK);
  EXPECT_EQ(engine::OnPowerConditionChanged(KY_DC), STATUS_OK);
  for (auto& w : writers) w.join();
  EXPECT_FALSE(failed);
  settle();
  EXPECT_EQ(ProfilesManager::ActiveProfileId(), kBalanced);
  // Thread 1 alone writes this value, counting from 0 to 39, so anything but 39 means an update
  // was lost or overtaken.
  EXPECT_EQ(get(kSaver, testmod::kPropU32, testmod::kGood), 39u);
}

// The engine's own power-event handling (console mode) for the test's span.
struct EngineEvents {
  EngineEvents() {
    // State left from an earlier registration is cleared first, so the test begins with power
    // events of its own.
    engine::ResetPowerEventsForTesting();
    // A constructor cannot return the result, so it is kept for the test to assert on.
    ok = engine::RegisterForPowerNotifications(0);
  }
  ~EngineEvents() {
    // Unregisters before the reset, so that the state is not cleared while events are still
    // registered for.
    engine::UnregisterFromPowerNotifications(0);
    engine::ResetPowerEventsForTesting();
  }
  bool ok = false;
};

// Waits (bounded) until the profile recorded active is the active scheme:
// the scheme changes still queued are handled by then.
bool activeProfileFollowsScheme() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    { NamedLock lock(u"test", &ProfilesManager::ProfilesLock()); }
    // Taking and releasing the profiles lock just before lets an operation that holds it finish
    // first. A mismatch is not an error yet, as a queued change may still come, so the loop tries
    // again until the deadline.
    if (ProfilesManager::ActiveProfileId() == activeScheme()) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST_F(ProfilesTest, TwoActivatorsSideBySideEachWaitOnlyForTheirOwnApply) {
  start();
  const GUID quiet = makeProfileWithoutScheme(u"Quiet");
  EngineEvents events;
  ASSERT_TRUE(events.ok);
  enginetest::LogCapture log;
  // One activator goes between two profiles with schemes, the others between
  // a profile with a scheme and one whose temporary scheme they both need.
  const std::vector<std::vector<GUID>> plans = {{kHigh, kSaver}, {quiet, kBalanced}, {kSaver, quiet}};
  std::atomic<int> failures{0};
  std::vector<std::thread> activators;
  for (const auto& plan : plans) {
    // plan refers to an element of plans, which is neither changed nor destroyed before the
    // threads are joined.
    activators.emplace_back([&plan, &failures] {
      for (int i = 0; i < 100; ++i) {
        // Alternates between the two entries: even rounds take the first, odd rounds the second,
        // so the last round, 99, ends on the second.
        const GUID& target = plan[i % plan.size()];
        if (const _KYStatus st = ProfilesManager::SetActiveProfile(&target); st != STATUS_OK) {
          ++failures;
          ADD_FAILURE() << "activating " << g(target) << " answered " << st;
        }
      }
    });
  }
  // The threads end on kSaver, kBalanced and quiet, and which of them finishes last is open. That
  // is why the check on quiet's scheme below depends on the scheme that is active by then.
  for (auto& t : activators) t.join();
  EXPECT_EQ(failures.load(), 0);
  // An apply report that went to the wrong waiter would leave the right one waiting until its
  // limit. That still answers STATUS_OK, so the log is searched as well as the failures counted.
  EXPECT_FALSE(log.contains(engine::kGroupApply, engine::kDebug, "timed-out"));
  EXPECT_TRUE(activeProfileFollowsScheme());
  // No temporary scheme outlives its activation but the active one's.
  if (activeScheme() != quiet) {
    EXPECT_FALSE(schemeExists(quiet));
  }
  for (const GUID& builtIn : {kBalanced, kHigh, kSaver}) EXPECT_TRUE(schemeExists(builtIn)) << g(builtIn);
}

// A scheme this engine did not make stays, whatever its profile says.
TEST_F(ProfilesTest, SchemesTheEngineDidNotMakeAreNeverRemoved) {
  start();
  stop();
  std::string xml = enginetest::readFile(fileOf(kHigh));
  const auto at = xml.find("PMVisible=\"1\"");
  ASSERT_NE(at, std::string::npos);
  // 13 is the length of PMVisible="1". The file now claims that kHigh has no scheme of its own,
  // while its scheme is there and was not made by the engine.
  xml.replace(at, 13, "PMVisible=\"0\"");
  enginetest::writeFile(fileOf(kHigh), xml);
  ASSERT_TRUE(startAgain());
  followPowerEvents();

  // Passes through kHigh and leaves it again. Leaving is the moment when a temporary scheme is
  // removed, so this is where a wrong trust in PMVisible would cost the user a scheme.
  for (const GUID& target : {kSaver, kHigh, kBalanced, kSaver}) {
    ASSERT_EQ(ProfilesManager::SetActiveProfile(&target), STATUS_OK) << g(target);
    EXPECT_TRUE(schemeExists(kHigh)) << "after activating " << g(target);
  }
  // Its name stays its own too.
  EXPECT_EQ(plat::power::schemeName(kHigh), std::u16string(u"High performance"));
  // No scheme was made on this way, so none may be recorded as temporary.
  EXPECT_FALSE(plat::reg::readMultiString(plat::reg::Hive::Machine, u"SOFTWARE\\ORV\\TamrelUtility2",
                                          u"TemporarySchemes")
                   .has_value());
}

// A run that ended between making a temporary scheme and removing it: the
// next run removes that scheme, and only that one.
TEST_F(ProfilesTest, TemporarySchemeLeftByAnEndedRunIsRemovedByTheNext) {
  start();
  const GUID quiet = makeProfileWithoutScheme(u"Quiet");
  followPowerEvents();
  ASSERT_EQ(ProfilesManager::SetActiveProfile(&quiet), STATUS_OK);
  const auto recorded = plat::reg::readMultiString(plat::reg::Hive::Machine, u"SOFTWARE\\ORV\\TamrelUtility2",
                                                   u"TemporarySchemes");
  ASSERT_TRUE(recorded.has_value());
  // The record holds the GUID of the temporary scheme as text, and nothing else. It is what lets a
  // later run tell that scheme from the ones it did not make.
  EXPECT_EQ(*recorded, std::vector<std::u16string>{guidToU16String(quiet)});
  // As if the engine had been killed: the scheme and its record stay, and
  // Windows' power panel switches to another scheme meanwhile.
  stop();
  ASSERT_EQ(platformTool({"power", "set-active", g(kSaver)}), 0);
  // Makes sure that the scheme really is left over. Without this check the one after the new start
  // would prove nothing.
  ASSERT_TRUE(schemeExists(quiet));

  ASSERT_TRUE(startAgain());
  followPowerEvents();
  // The scheme is looked for after the start and one activation, so the test does not fix which of
  // the two steps removes it.
  ASSERT_EQ(ProfilesManager::SetActiveProfile(&kHigh), STATUS_OK);
  EXPECT_FALSE(schemeExists(quiet));
  EXPECT_FALSE(plat::reg::readMultiString(plat::reg::Hive::Machine, u"SOFTWARE\\ORV\\TamrelUtility2",
                                          u"TemporarySchemes")
                   .has_value());
  for (const GUID& builtIn : {kBalanced, kHigh, kSaver}) EXPECT_TRUE(schemeExists(builtIn)) << g(builtIn);
}

// A setting of Balanced whose value index is moved off its default.
struct MovedSetting {
  GUID subgroup = plat::power::kSubgroupProcessor;
  GUID setting = plat::power::kSettingIdlePromote;
  std::uint32_t defaultIndex = 0;
  std::uint32_t moved = 0;
};

MovedSetting moveBalancedSetting() {
  MovedSetting s;
  EXPECT_EQ(plat::power::readACDefaultIndex(&kBalanced, &s.subgroup, &s.setting, &s.defaultIndex), 0u);
  std::uint32_t lo = 0, hi = 1, listed = 0;
  // Where values are listed, the indexes run from 0 to listed - 1; the check for listed > 0 keeps
  // that subtraction from wrapping. Settings without a list use their minimum and maximum instead.
  if (plat::power::possibleValueCount(&s.subgroup, &s.setting, &listed) == 0 && listed > 0) {
    hi = listed - 1;
  } else {
    plat::power::readValueMin(&s.subgroup, &s.setting, &lo);
    plat::power::readValueMax(&s.subgroup, &s.setting, &hi);
  }
  // Takes the end of the range that is not the default. With three listed values, a default of 0
  // moves to 2 and a default of 1 moves to 0. A single listed value leaves nowhere to go, which
  // the next check reports.
  s.moved = s.defaultIndex == lo ? hi : lo;
  EXPECT_NE(s.moved, s.defaultIndex);
  EXPECT_EQ(plat::power::writeACValueIndex(&kBalanced, &s.subgroup, &s.setting, s.moved), 0u);
  return s;
}

TEST_F(ProfilesTest, RecoverySchemeIsMadeFromBalancedDefaultsAndActivated) {
  // Balanced must differ from its defaults before the recovery scheme is made. Otherwise a copy of
  // its current values could not be told from one of its defaults.
  const MovedSetting s = moveBalancedSetting();
  // Called before start(): the recovery scheme is made and activated without a running manager.
  EXPECT_EQ(engine::CreateRecoveryProfile(), 1);
  EXPECT_EQ(activeScheme(), GUID_RECOVERY_PROFILE);
  EXPECT_EQ(plat::power::schemeName(GUID_RECOVERY_PROFILE), std::u16string(u"ORV Recovery Profile"));
  EXPECT_EQ(plat::power::schemeDescription(GUID_RECOVERY_PROFILE),
            std::u16string(u"ORV Recovery Profile Description"));
  std::uint32_t index = 0;
  ASSERT_EQ(plat::power::readACValueIndex(&GUID_RECOVERY_PROFILE, &s.subgroup, &s.setting, &index), 0u);
  // The moved value here would mean that Balanced was copied as it stood.
  EXPECT_EQ(index, s.defaultIndex);

  // It becomes a profile like any other scheme when the manager starts.
  start();
  // Three built-in schemes and the recovery scheme.
  EXPECT_EQ(ProfilesManager::GetProfileCount(), 4u);
  EXPECT_EQ(ProfilesManager::ActiveProfileId(), GUID_RECOVERY_PROFILE);
}

TEST_F(ProfilesTest, ExistingRecoverySchemeIsOnlyActivated) {
  const MovedSetting s = moveBalancedSetting();
  ASSERT_EQ(engine::CreateRecoveryProfile(), 1);
  // The moved value serves as a mark on the existing scheme. Then another scheme is activated, so
  // that the second call has something to switch.
  ASSERT_EQ(plat::power::writeACValueIndex(&GUID_RECOVERY_PROFILE, &s.subgroup, &s.setting, s.moved), 0u);
  ASSERT_EQ(plat::power::setActiveScheme(kBalanced), 0u);
  EXPECT_EQ(engine::CreateRecoveryProfile(), 1);
  EXPECT_EQ(activeScheme(), GUID_RECOVERY_PROFILE);
  std::uint32_t index = 0;
  ASSERT_EQ(plat::power::readACValueIndex(&GUID_RECOVERY_PROFILE, &s.subgroup, &s.setting, &index), 0u);
  // The mark is still there. Had the scheme been made again from the defaults, this would be
  // defaultIndex.
  EXPECT_EQ(index, s.moved);
}

}  // namespace
