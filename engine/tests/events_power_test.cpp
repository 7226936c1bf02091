// The power and session handlers on their own: the de-duplication rules of
// setting changes, the power events, and what the subscribers are told.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/engine_log.h"
#include "engine/core/power_events.h"
#include "engine/tests/engine_test_support.h"
#include "platform/power/power.h"
#include "platform/power/session.h"

namespace {

namespace power = plat::power;

// Calls the engine's power and session handlers directly with hand-built broadcasts and compares
// what they ask for with an expected list. The fixture swaps the real targets for callbacks that
// log each request as a short string, such as "AC" or "scheme {...} resume", and a test drains
// that log with take. The handlers remember the last scheme and power type between calls, so reset
// has to run before a new sequence of events. Subscriber tests use sinks of their own, handed to
// the handlers through the context pointer.
constexpr GUID kA = guidLiteral("{0E0E0001-0000-4000-8000-00000000000A}");
constexpr GUID kB = guidLiteral("{0E0E0002-0000-4000-8000-00000000000B}");
// The answer of the activeProfile target. It differs from kA and kB, so a scheme that came from
// that target can be told from one that came with an event.
constexpr GUID kActive = guidLiteral("{0E0E0003-0000-4000-8000-00000000000C}");
constexpr GUID kOther = guidLiteral("{0E0E0004-0000-4000-8000-00000000000D}");

// The full GUID is copied whatever length says, so a wrong length tests the handler's length check
// and not a missing payload.
power::PowerBroadcastSetting schemeSetting(const GUID& scheme, std::uint32_t length = sizeof(GUID)) {
  power::PowerBroadcastSetting s{};
  s.PowerSetting = power::kActivePowerScheme;
  s.DataLength = length;
  std::memcpy(s.Data, &scheme, sizeof scheme);
  return s;
}

// Copies four bytes of value whatever length claims; passing 8 makes a source notice of the wrong
// size.
power::PowerBroadcastSetting dwordSetting(const GUID& setting, std::uint32_t value,
                                          std::uint32_t length = sizeof(std::uint32_t)) {
  power::PowerBroadcastSetting s{};
  s.PowerSetting = setting;
  s.DataLength = length;
  std::memcpy(s.Data, &value, sizeof value);
  return s;
}

// Records what the handlers asked of the profiles manager.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> log;
  void add(std::string s) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(std::move(s));
  }
  // Hands over the collected calls and leaves the log empty, so each check sees just the calls
  // made since the previous one.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(log, {});
  }
};

class PowerEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The battery state decides the power type a scheme change remembers.
    ASSERT_EQ(power::setSimulatedPowerSource(power::PowerSource::Ac), plat::kErrorSuccess);
    reset();
  }

  // A fresh handler state with the recording targets.
  void reset() {
    engine::ResetPowerEventsForTesting();
    engine::PowerEventTargets t;
    // A non-zero afterResume adds " resume" to the entry, which keeps the resume path apart from
    // an ordinary scheme change.
    t.onActiveProfileChanged = [this](const GUID* scheme, std::uint32_t afterResume) {
      calls.add("scheme " + guidToString(*scheme) + (afterResume ? " resume" : ""));
      return STATUS_OK;
    };
    t.onPowerConditionChanged = [this](_KYPowerType type) {
      calls.add(type == KY_DC ? "DC" : "AC");
      return STATUS_OK;
    };
    t.activeProfile = [] { return kActive; };
    // Stays AC even where a test simulates a battery. Those tests still expect DC, so the DC they
    // see comes from the simulated source and not from this target.
    t.currentPowerType = [] { return KY_AC; };
    engine::SetPowerEventTargetsForTesting(t);
  }
  // Runs after the test body, when the local sinks given as subscription contexts are already
  // gone, and before the fixture that the targets capture is destroyed.
  void TearDown() override { engine::ResetPowerEventsForTesting(); }

  // Builds the same text as the onActiveProfileChanged target, so expected and logged entries
  // compare as strings.
  static std::string scheme(const GUID& g) { return "scheme " + guidToString(g); }

  tamrel::test::TempRoot root;
  Calls calls;
};

// The comparison is with the last scheme alone, not with the schemes seen so far: A, B, A applies
// three times, while A, A, B, B, B, A also comes down to A, B, A.
TEST_F(PowerEventsTest, SchemeChangesApplyEachNewSchemeAndSkipRepeats) {
  struct Case {
    const char* name;
    std::vector<GUID> events;
    std::vector<GUID> applied;
  };
  const Case cases[] = {
      {"A to B and back to A", {kA, kB, kA}, {kA, kB, kA}},
      {"repeats are ignored", {kA, kA, kB, kB, kB, kA}, {kA, kB, kA}},
      {"the first event is handled even with a zero scheme", {GUID{}, GUID{}, kA}, {GUID{}, kA}},
  };
  for (const Case& c : cases) {
    // The first row ends on kA and the second starts with it. Without a fresh state that first
    // event would count as a repeat and be dropped.
    reset();
    for (const GUID& g : c.events) {
      auto s = schemeSetting(g);
      engine::OnPowerSettingChange(&s);
    }
    std::vector<std::string> expected;
    for (const GUID& g : c.applied) expected.push_back(scheme(g));
    EXPECT_EQ(calls.take(), expected) << c.name;
  }
}

// In the row 0, 2, 1, 0 the first AC is applied, 2 switches to battery, 1 is battery again and
// adds nothing, and the last 0 switches back, which gives AC, DC, AC.
TEST_F(PowerEventsTest, PowerSourceChangesFollowTheTypeAndCountAHotBatteryAsBattery) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> sources;  // 0 AC, 1 DC, 2 hot
    std::vector<std::string> applied;
  };
  const Case cases[] = {
      {"first AC is handled, the repeat is not", {0, 0}, {"AC"}},
      {"hot then DC is one change to battery", {0, 2, 1, 0}, {"AC", "DC", "AC"}},
      {"an unknown source value counts as AC", {1, 7, 7}, {"DC", "AC"}},
  };
  for (const Case& c : cases) {
    // Rows one and two end and start on AC, so state carried over would swallow the second row's
    // first entry.
    reset();
    for (std::uint32_t v : c.sources) {
      auto s = dwordSetting(power::kAcDcPowerSource, v);
      engine::OnPowerSettingChange(&s);
    }
    EXPECT_EQ(calls.take(), c.applied) << c.name;
  }
}

TEST_F(PowerEventsTest, EachKindOfChangeRemembersTheOthersState) {
  // A scheme change on battery remembers DC, so the battery notice that
  // follows it applies nothing more.
  ASSERT_EQ(power::setSimulatedPowerSource(power::PowerSource::Dc), plat::kErrorSuccess);
  // The event carries just the scheme. The power type remembered with it is read from the
  // simulated source, which is battery at this point.
  auto a = schemeSetting(kA);
  engine::OnPowerSettingChange(&a);
  auto dc = dwordSetting(power::kAcDcPowerSource, 1);
  engine::OnPowerSettingChange(&dc);
  EXPECT_EQ(calls.take(), std::vector<std::string>{scheme(kA)});

  // A source change remembers the active profile as the last scheme.
  reset();
  // The simulated source is still battery, as reset does not touch it. The notice's own value 0
  // decides, so AC is applied.
  auto ac = dwordSetting(power::kAcDcPowerSource, 0);
  engine::OnPowerSettingChange(&ac);
  // The source change stored kActive, the activeProfile target's answer, as the last scheme, so
  // this event is a repeat.
  auto active = schemeSetting(kActive);
  engine::OnPowerSettingChange(&active);
  // kB differs from the remembered kActive and is applied, which shows that the previous event was
  // skipped for being equal and not because schemes were blocked.
  auto b = schemeSetting(kB);
  engine::OnPowerSettingChange(&b);
  EXPECT_EQ(calls.take(), (std::vector<std::string>{"AC", scheme(kB)}));
}

TEST_F(PowerEventsTest, DataOfAnotherLengthIsIgnoredButStillReachesSubscribers) {
  std::atomic<int> told{0};
  // The unary plus turns the lambda into a plain function pointer. That works just for a lambda
  // without captures, so the counter travels in context.
  auto handler = +[](const KYPowerSettingChange*, void* context) { ++*static_cast<std::atomic<int>*>(context); };
  const GUID settings[] = {power::kActivePowerScheme, power::kAcDcPowerSource};
  ASSERT_EQ(engine::AddPowerSettingSubscription(settings, 2, handler, &told), STATUS_OK);

  // Four bytes instead of the sixteen of a GUID; the source notice below has eight instead of
  // four. Neither is applied, yet both are told, which makes the count 2.
  auto shortScheme = schemeSetting(kA, 4);
  engine::OnPowerSettingChange(&shortScheme);
  auto longSource = dwordSetting(power::kAcDcPowerSource, 1, 8);
  engine::OnPowerSettingChange(&longSource);
  // A null setting reaches neither the engine's handling nor the subscriber, so the count stays at
  // 2.
  engine::OnPowerSettingChange(nullptr);
  EXPECT_TRUE(calls.take().empty());
  EXPECT_EQ(told.load(), 2);
}

TEST_F(PowerEventsTest, PowerEventsActByType) {
  enginetest::LogCapture log;
  // The event has no scheme of its own, so the profile applied is the activeProfile target's
  // answer, passed with a non-zero afterResume.
  engine::OnPowerEvent(power::kPbtApmResumeAutomatic, nullptr);
  EXPECT_EQ(calls.take(), std::vector<std::string>{scheme(kActive) + " resume"});
  EXPECT_TRUE(log.contains(33, engine::kDebug, "Resume from Sleep/Hibernate event detected"));
  EXPECT_TRUE(log.contains(33, engine::kDebug, "Finished applying profile for Sleep/Hibernate"));

  // The status change applies at every event, without comparing.
  ASSERT_EQ(power::setSimulatedPowerSource(power::PowerSource::Dc), plat::kErrorSuccess);
  // Two equal events give two DC entries, unlike power source settings, where a repeat is dropped.
  engine::OnPowerEvent(power::kPbtApmPowerStatusChange, nullptr);
  engine::OnPowerEvent(power::kPbtApmPowerStatusChange, nullptr);
  EXPECT_EQ(calls.take(), (std::vector<std::string>{"DC", "DC"}));
  EXPECT_TRUE(log.contains(33, engine::kDebug, "POWER SOURCE - DC"));

  // These types apply nothing but are still logged; the two checks below look for the suspend line
  // and for the line of a type the handler does not know.
  for (std::uint32_t quiet : {0u, 4u, 7u, 9u, 11u, 12u, 0x9999u}) engine::OnPowerEvent(quiet, nullptr);
  EXPECT_TRUE(calls.take().empty());
  EXPECT_TRUE(log.contains(33, engine::kDebug, "POWER EVENT - PBT_APMSUSPEND"));
  EXPECT_TRUE(log.contains(33, engine::kDebug, "POWER EVENT - unknown event"));

  // A setting change that arrives as a power event takes the usual scheme path. kB differs from
  // the kActive applied by the resume above, so it is not taken for a repeat.
  auto b = schemeSetting(kB);
  engine::OnPowerEvent(power::kPbtPowerSettingChange, &b);
  EXPECT_EQ(calls.take(), std::vector<std::string>{scheme(kB)});
}

struct Told {
  std::mutex mutex;
  std::vector<std::pair<GUID, std::vector<std::uint8_t>>> calls;
};

// Copies dataLength bytes out of the change during the call, so the test can compare the payload
// after the handler has returned.
void recordSetting(const KYPowerSettingChange* change, void* context) {
  auto* told = static_cast<Told*>(context);
  std::lock_guard<std::mutex> lock(told->mutex);
  const std::uint8_t* data = powerSettingData(change);
  told->calls.emplace_back(change->powerSetting, std::vector<std::uint8_t>(data, data + change->dataLength));
}

TEST_F(PowerEventsTest, ASubscriberGetsEachMatchingSettingOnceWithItsData) {
  Told first, second;
  // The battery setting is listed twice, yet one event must give one call: a subscription is told
  // per change, not per matching list entry.
  const GUID firstSettings[] = {power::kBatteryPercentageRemaining, kOther, power::kBatteryPercentageRemaining};
  ASSERT_EQ(engine::AddPowerSettingSubscription(firstSettings, 3, recordSetting, &first), STATUS_OK);
  ASSERT_EQ(engine::AddPowerSettingSubscription(&power::kActivePowerScheme, 1, recordSetting, &second), STATUS_OK);
  // A null settings array and a null handler are both refused. The later count of one call for
  // second also shows that neither attempt left a subscription behind.
  EXPECT_EQ(engine::AddPowerSettingSubscription(nullptr, 1, recordSetting, &second), STATUS_FAILED);
  EXPECT_EQ(engine::AddPowerSettingSubscription(firstSettings, 1, nullptr, &second), STATUS_FAILED);

  auto percent = dwordSetting(power::kBatteryPercentageRemaining, 42);
  engine::OnPowerSettingChange(&percent);
  auto a = schemeSetting(kA);
  engine::OnPowerSettingChange(&a);
  // No subscriber lists this setting and it is neither a scheme nor a power source, so it must
  // leave no trace in either sink or in the engine's log of calls.
  auto unrelated = dwordSetting(guidLiteral("{0E0E00FF-0000-4000-8000-0000000000FF}"), 1);
  engine::OnPowerSettingChange(&unrelated);

  ASSERT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(first.calls[0].first, power::kBatteryPercentageRemaining);
  // The value is stored as a little-endian 32-bit number, so 42 arrives as the bytes 42, 0, 0, 0.
  EXPECT_EQ(first.calls[0].second, (std::vector<std::uint8_t>{42, 0, 0, 0}));
  ASSERT_EQ(second.calls.size(), 1u);
  std::vector<std::uint8_t> schemeBytes(16);
  std::memcpy(schemeBytes.data(), &kA, 16);
  EXPECT_EQ(second.calls[0].second, schemeBytes);
  EXPECT_EQ(calls.take(), std::vector<std::string>{scheme(kA)}) << "subscribers do not replace the engine's own handling";
}

// A handler that subscribes again while it is being told.
struct Resubscriber {
  std::atomic<int> calls{0};
};
void subscribeWhileTold(const KYPowerSettingChange*, void* context) {
  auto* r = static_cast<Resubscriber*>(context);
  // Subscribes on the first call alone; otherwise each delivery would add one more subscription
  // and the counts below would keep growing. It runs inside a delivery, so it would hang if
  // delivery held a plain mutex that subscribing also takes.
  if (r->calls++ == 0) engine::AddPowerSettingSubscription(&power::kBatteryPercentageRemaining, 1, subscribeWhileTold, r);
}

// The engine keeps the last data given to each subscription. The first 50 reaches the original one
// (1), the second 50 just the new one (2), and 51 is new to both (4).
TEST_F(PowerEventsTest, SubscribingWhileEventsAreDeliveredIsSafe) {
  Resubscriber r;
  ASSERT_EQ(engine::AddPowerSettingSubscription(&power::kBatteryPercentageRemaining, 1, subscribeWhileTold, &r),
            STATUS_OK);
  auto percent = dwordSetting(power::kBatteryPercentageRemaining, 50);
  engine::OnPowerSettingChange(&percent);
  EXPECT_EQ(r.calls.load(), 1) << "a subscription made during a walk joins the next one";
  engine::OnPowerSettingChange(&percent);
  EXPECT_EQ(r.calls.load(), 2) << "only the new subscription had not been given 50 yet";
  auto changed = dwordSetting(power::kBatteryPercentageRemaining, 51);
  engine::OnPowerSettingChange(&changed);
  EXPECT_EQ(r.calls.load(), 4);

  // A module subscribing from its own thread while events are delivered:
  // once it is done, the next change reaches every one of its subscriptions.
  Told sink;
  std::atomic<bool> done{false};
  std::thread subscriber([&] {
    for (int i = 0; i < 200; ++i)
      engine::AddPowerSettingSubscription(&power::kAcDcPowerSource, 1, recordSetting, &sink);
    done = true;
  });
  // Alternates 0 and 1 so that consecutive notices differ and are delivered again instead of being
  // dropped as repeats while the other thread subscribes.
  for (std::uint32_t i = 0; !done; ++i) {
    auto source = dwordSetting(power::kAcDcPowerSource, i % 2);
    engine::OnPowerSettingChange(&source);
  }
  subscriber.join();
  // The sink can be read without its mutex here: the subscribing thread has been joined and the
  // deliveries are made from this thread.
  const std::size_t before = sink.calls.size();
  // The loop sent just 0 and 1, so 2 is new to each of the 200 subscriptions, whichever value it
  // saw last, and adds exactly 200 calls.
  auto source = dwordSetting(power::kAcDcPowerSource, 2);
  engine::OnPowerSettingChange(&source);
  EXPECT_EQ(sink.calls.size() - before, 200u);
}

struct SessionLog {
  std::mutex mutex;
  std::vector<std::string> calls;
};
void recordSession(std::uint32_t eventType, std::uint32_t sessionId, void* context) {
  auto* log = static_cast<SessionLog*>(context);
  std::lock_guard<std::mutex> lock(log->mutex);
  log->calls.push_back(std::to_string(eventType) + "/" + std::to_string(sessionId));
}

TEST_F(PowerEventsTest, SessionEventsAreLoggedAndReachEverySubscriberInOrder) {
  SessionLog first, second;
  ASSERT_EQ(engine::AddSessionSubscription(recordSession, &first), STATUS_OK);
  ASSERT_EQ(engine::AddSessionSubscription(recordSession, &second), STATUS_OK);
  EXPECT_EQ(engine::AddSessionSubscription(nullptr, &second), STATUS_FAILED);
  enginetest::LogCapture log;

  EXPECT_EQ(engine::SessionNotification(plat::session::kSessionLock, 1), 0u);
  // An event type the engine has no name for is logged as Unknown but still delivered with its raw
  // number.
  EXPECT_EQ(engine::SessionNotification(42, 3), 0u);
  EXPECT_EQ(first.calls, (std::vector<std::string>{"7/1", "42/3"}));
  EXPECT_EQ(second.calls, first.calls);
  EXPECT_TRUE(log.contains(33, engine::kInfo, "SESSION EVENT - Session lock: 1\n"));
  EXPECT_TRUE(log.contains(33, engine::kInfo, "SESSION EVENT - Unknown: 3\n"));
  EXPECT_TRUE(log.contains(33, engine::kInfo, "Active console session id: 1\n"));
  EXPECT_TRUE(log.contains(33, engine::kInfo, "Sessions: (1)\n0 id = 1 name = <Console> class = Active\n"));
}

TEST_F(PowerEventsTest, SessionEventsWithoutTerminalServicesReachNoSubscriber) {
  SessionLog told;
  ASSERT_EQ(engine::AddSessionSubscription(recordSession, &told), STATUS_OK);
  struct Case {
    bool terminal, singleUser;
    std::uint32_t answer;
    std::size_t calls;
  };
  // One kind of terminal services is enough for delivery. With neither, the answer is 1, nothing
  // is delivered and nothing is logged.
  for (const Case c : {Case{false, false, 1, 0}, Case{false, true, 0, 1}, Case{true, false, 0, 1}}) {
    engine::PowerEventTargets t;
    t.terminalServices = [c] { return c.terminal; };
    t.singleUserTerminalServices = [c] { return c.singleUser; };
    engine::SetPowerEventTargetsForTesting(t);
    // The single subscription made above stays in place for the three rows, so its log is emptied
    // before each one.
    told.calls.clear();
    enginetest::LogCapture log;
    EXPECT_EQ(engine::SessionNotification(plat::session::kSessionLogon, 2), c.answer);
    EXPECT_EQ(told.calls.size(), c.calls);
    EXPECT_EQ(log.entries().empty(), c.calls == 0);
    if (c.calls) {
      // Each message names the kind that is absent: the second row logs the first message, the
      // third row logs the second.
      EXPECT_EQ(log.contains(33, engine::kInfo, "Not running terminal services\n"), !c.terminal);
      EXPECT_EQ(log.contains(33, engine::kInfo, "Not running single user terminal services\n"), !c.singleUser);
    }
  }
}

}  // namespace
