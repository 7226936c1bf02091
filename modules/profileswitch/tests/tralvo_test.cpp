// The smart-profiles library loaded by the real engine core: descriptors,
// values, and profile switches caused by running programs.
#include <gtest/gtest.h>

#include <string>

#include "modules/template/tests/engine_harness.h"
#include "platform/core/text.h"
#include "platform/power/power.h"

namespace {

using kymodtest::str;
using kymodtest::textOf;
using kymodtest::u32;

constexpr GUID kModule = GUID_TRALVO_MODULE;
constexpr GUID kGroup = GUID_DEFAULT_GROUP;
// The module keeps its property ids in its own unnamed namespace, so the tests spell them out
// again. Both copies have to agree, or a call names a property the module doesn't know.
constexpr GUID kTriggerList = guidLiteral("{1A1F4871-F061-46D9-96CF-3BA320E447FE}");
constexpr GUID kEnable = guidLiteral("{889CDE7E-F6B1-4C81-AE2C-A63E9E50FE12}");
constexpr GUID kPriority = guidLiteral("{08ECD027-47C2-40F0-95B9-341ECAC975E0}");
constexpr GUID kTriggerProcess = GUID_TRIGGER_PROCESS;
constexpr GUID kPreviousProfile = guidLiteral("{B277BCB4-E345-4FE6-99DB-B625CE8231FD}");
// Matches none of the module, group or property ids above, which makes it the argument for the
// refusal checks.
constexpr GUID kOther = guidLiteral("{0E0ECB99-0000-4000-8000-000000000077}");
// The tests rely on this profile being active once the harness has started. What they set on it
// reaches the module's own state, while the other two stay inactive until a trigger fires.
constexpr GUID kBalanced = plat::power::kSchemeBalanced;
constexpr GUID kHigh = plat::power::kSchemeHighPerformance;
constexpr GUID kSaver = plat::power::kSchemePowerSaver;

// There are two routes to the module. Calls through t go to the engine, which keeps the values of
// all profiles; calls through fn go straight to the library's exports and show what the module
// itself holds or refuses.
class TralvoTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes googletest skip the test body, so no test runs on a null t or
  // fn.
  void SetUp() override {
    ASSERT_TRUE(engine.start());
    t = engine.table();
    fn = &engine.exportsOf(kModule);
  }

  // Writes the AC value. The module rebuilds its trigger map for the current power state, so the
  // tests that wait for a switch need the harness to report AC.
  _KYStatus set(const GUID& profile, const GUID& property, const _KYPropertyValue& v) {
    return t->EngineSetPropertyValue(&profile, &kModule, &kGroup, &property, KY_AC, &v);
  }
  // Appends by writing at the index equal to the current size: the first name goes to index 0, the
  // second to index 1. For the active profile the module refuses an index beyond that, so the size
  // has to be read first.
  _KYStatus addTrigger(const GUID& profile, const std::string& name) {
    std::uint32_t n = 0;
    EXPECT_EQ(t->EngineGetPropertyArraySize(&profile, &kModule, &kGroup, &kTriggerList, KY_AC, &n), STATUS_OK);
    const auto v = str(plat::toUtf16(name));
    return t->EngineSetPropertyArrayValue(&profile, &kModule, &kGroup, &kTriggerList, KY_AC, n, &v);
  }
  std::u16string text(const GUID& profile, const GUID& property) {
    _KYPropertyValue v{};
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and so
    // need a void function.
    EXPECT_EQ(t->EngineGetPropertyValue(&profile, &kModule, &kGroup, &property, KY_AC, &v), STATUS_OK);
    return textOf(v);
  }
  void fastPolling() {
    // The monitor reads the period before each wait, so a 1000 ms wait that has already begun runs
    // to its end before the 50 ms pace starts. Waits in the tests must leave room for that.
    const std::uint32_t ms = 50;
    ASSERT_EQ(t->EngineSetModuleConfiguration(&kModule, 1, &ms, 4), STATUS_OK);
  }
  std::u16string engineText(std::uint32_t id, std::uint32_t chars) {
    // Filled with zeros and cut at the first zero on return, so padding takes no part in the
    // comparisons.
    std::u16string buffer(chars, u'\0');
    t->EngineGetLocalizedString(id, nullptr, buffer.data(), chars);
    return std::u16string(buffer.c_str());
  }
  // The directory has no influence on a match, since the module strips the path from a process
  // name before looking it up.
  std::filesystem::path apps() const { return engine.root().path() / "apps"; }

  // Declared before the two pointers taken from it. They own nothing and are valid only while the
  // engine lives.
  kymodtest::EngineHarness engine{{"Tralvo.so"}};
  const KYEngineCallbacks* t = nullptr;
  const engine::ModuleExports* fn = nullptr;
};

TEST_F(TralvoTest, DescriptorsCarryTheFixedRecordsWithTheEnginesTexts) {
  _KYMModuleInfo m{};
  ASSERT_EQ(fn->GetModuleInfoByIndex(0, &m), STATUS_OK);
  EXPECT_EQ(m.info.moduleId, kModule);
  EXPECT_EQ(m.info.moduleClass, 4u);
  EXPECT_EQ(m.info.moduleSubClass, 0xFF0000u);
  EXPECT_EQ(m.allProfilesAware, 1u);
  EXPECT_EQ(m.engineKeepsValues, 1u);
  // 10020 and 10021 are the text ids gModule is built with, so the record has to show the engine's
  // text for them.
  EXPECT_EQ(std::u16string(plat::fixedView(m.info.moduleName)), engineText(10020, 128));
  EXPECT_EQ(std::u16string(plat::fixedView(m.info.moduleDescription)), engineText(10021, 1024));
  EXPECT_EQ(fn->GetModuleInfoByIndex(1, &m), STATUS_INVALID_ARG);
  EXPECT_EQ(fn->GetModuleInfo(&kOther, &m), STATUS_INVALID_ARG);

  std::uint32_t n = 0;
  // The group count doesn't depend on the module id, so even an unknown module gets 1. Asking for
  // the record of an unknown group is refused below.
  EXPECT_EQ(fn->GetGroupCount(&kOther, &n), STATUS_OK);
  EXPECT_EQ(n, 1u);
  _KYMGroupInfo g{};
  ASSERT_EQ(fn->GetGroupInfo(&kModule, &kGroup, &g), STATUS_OK);
  EXPECT_EQ(std::u16string(plat::fixedView(g.info.groupName)), engineText(10005, 128));
  EXPECT_EQ(fn->GetGroupInfoByIndex(&kModule, 1, &g), STATUS_INVALID_ARG);
  EXPECT_EQ(fn->GetGroupInfo(&kModule, &kOther, &g), STATUS_INVALID_ARG);

  ASSERT_EQ(fn->GetPropertiesCount(&kModule, &kGroup, &n), STATUS_OK);
  EXPECT_EQ(n, 5u);
  // One row per property, in the order of the module's gProperties table. The module picks
  // properties by their position there, so a reordered table fails here.
  struct Row {
    GUID id;
    _KYValueType type;
    std::uint32_t array, readOnly, cx, possible, nameId;
  };
  // The description id is the name id plus one: 10022 names the trigger list and 10023 describes
  // it.
  const Row rows[] = {{kTriggerList, KY_STRING, 1, 0, 1, 0, 10022}, {kEnable, KY_UINT32, 0, 0, 0, 2, 10024},
                      {kPriority, KY_UINT32, 0, 0, 1, 0, 10026},    {kTriggerProcess, KY_STRING, 0, 1, 2, 0, 10028},
                      {kPreviousProfile, KY_STRING, 0, 1, 2, 0, 10030}};
  for (std::uint32_t i = 0; i < 5; ++i) {
    _KYMPropertyInfo p{};
    ASSERT_EQ(fn->GetPropertyInfoByIndex(&kModule, &kGroup, i, &p), STATUS_OK);
    EXPECT_EQ(p.info.propertyId, rows[i].id) << i;
    EXPECT_EQ(p.info.propertyType, rows[i].type) << i;
    EXPECT_EQ(p.info.arrayProperty, rows[i].array) << i;
    EXPECT_EQ(p.info.isReadOnly, rows[i].readOnly) << i;
    EXPECT_EQ(p.info.complexityLevel, rows[i].cx) << i;
    EXPECT_EQ(p.info.possibleValuesCount, rows[i].possible) << i;
    EXPECT_EQ(p.applyValues, 1u) << i;
    EXPECT_EQ(std::u16string(plat::fixedView(p.info.propertyName)), engineText(rows[i].nameId, 128)) << i;
    EXPECT_EQ(std::u16string(plat::fixedView(p.info.propertyDescription)), engineText(rows[i].nameId + 1, 1024));
  }
  _KYMPropertyInfo p{};
  // Five properties have indexes 0 to 4, so 5 is the first one refused.
  EXPECT_EQ(fn->GetPropertyInfoByIndex(&kModule, &kGroup, 5, &p), STATUS_INVALID_ARG);
  EXPECT_EQ(fn->GetPropertyInfo(&kModule, &kGroup, &kOther, &p), STATUS_INVALID_ARG);
  ASSERT_EQ(fn->GetPropertyInfo(&kModule, &kGroup, &kPriority, &p), STATUS_OK);
  EXPECT_EQ(p.info.maxValue.uint32Value, 4095u);

  _KYPossibleValue pv{};
  ASSERT_EQ(fn->GetPropertyPossibleValue(&kModule, &kGroup, &kEnable, 0, &pv), STATUS_OK);
  // Position and value run opposite ways: index 0 offers the value 1 (on) and index 1 offers the
  // value 0 (off).
  EXPECT_EQ(pv.value.uint32Value, 1u);
  EXPECT_EQ(std::u16string(plat::fixedView(pv.friendlyName)), engineText(1015, 128));
  ASSERT_EQ(fn->GetPropertyPossibleValue(&kModule, &kGroup, &kEnable, 1, &pv), STATUS_OK);
  EXPECT_EQ(pv.value.uint32Value, 0u);
  EXPECT_EQ(fn->GetPropertyPossibleValue(&kModule, &kGroup, &kEnable, 2, &pv), STATUS_INVALID_ARG);
  // Priority is a plain number range without a list of choices, so even index 0 is past the end.
  EXPECT_EQ(fn->GetPropertyPossibleValue(&kModule, &kGroup, &kPriority, 0, &pv), STATUS_INVALID_ARG);

  _KYLocaleInfo l{};
  EXPECT_EQ(fn->GetLocalesCount(&kModule, &n), STATUS_UNSUPPORTED);
  EXPECT_EQ(fn->GetLocale(nullptr, &l), STATUS_UNSUPPORTED);
  _KYPropertyValue v{};
  // Null pointers are fine here because this export returns without looking at its arguments.
  EXPECT_EQ(fn->GetPropertyCopyValue(nullptr, nullptr, nullptr, nullptr, KY_AC, &v), STATUS_UNSUPPORTED);
}

TEST_F(TralvoTest, PollPeriodConfigurationChecksItsArguments) {
  std::uint32_t ms = 0;
  ASSERT_EQ(t->EngineGetModuleConfiguration(&kModule, 1, &ms, 4), STATUS_OK);
  // The period before anyone has configured it.
  EXPECT_EQ(ms, 1000u);
  std::uint64_t wide = 5;
  // The item id is right, but the size must be exactly four bytes.
  EXPECT_EQ(fn->SetModuleConfiguration(&kModule, 1, &wide, 8), STATUS_INVALID_ARG);
  // An unknown item or module gives STATUS_FAILED, while a bad buffer or size gives
  // STATUS_INVALID_ARG.
  EXPECT_EQ(fn->SetModuleConfiguration(&kModule, 2, &ms, 4), STATUS_FAILED);
  EXPECT_EQ(fn->SetModuleConfiguration(&kOther, 1, &ms, 4), STATUS_FAILED);
  EXPECT_EQ(fn->SetModuleConfiguration(&kModule, 1, nullptr, 4), STATUS_INVALID_ARG);
  ms = 5000;
  ASSERT_EQ(fn->SetModuleConfiguration(&kModule, 1, &ms, 4), STATUS_OK);
  // Cleared so that the 5000 checked below must come from the module and not from the earlier
  // assignment.
  ms = 0;
  ASSERT_EQ(fn->GetModuleConfiguration(&kModule, 1, &ms, 4), STATUS_OK);
  EXPECT_EQ(ms, 5000u);
}

// Out-of-range values are refused for every profile, so nothing is stored
// that the apply of that profile would refuse later.
TEST_F(TralvoTest, OutOfRangeValuesAreRefusedForActiveAndInactiveProfiles) {
  for (const GUID& profile : {kBalanced, kHigh}) {
    // One above the largest priority, 4095, which is accepted further down.
    EXPECT_EQ(set(profile, kPriority, u32(4096)), STATUS_INVALID_ARG);
    EXPECT_EQ(set(profile, kEnable, u32(2)), STATUS_INVALID_ARG);
    // The engine refuses a value of another type before the module sees it.
    EXPECT_EQ(set(profile, kPriority, str(u"1")), STATUS_INVALID_VALUE_TYPE) << "type tag differs";
    EXPECT_EQ(set(profile, kTriggerProcess, str(u"x")), STATUS_INVALID_ARG) << "read-only";
    _KYPropertyValue v{};
    ASSERT_EQ(t->EngineGetPropertyValue(&profile, &kModule, &kGroup, &kPriority, KY_AC, &v), STATUS_OK);
    // Still the default, so none of the refused writes left a value behind.
    EXPECT_EQ(v.uint32Value, 0u);
  }
  EXPECT_EQ(set(kHigh, kPriority, u32(4095)), STATUS_OK);
  EXPECT_EQ(set(kBalanced, kEnable, u32(1)), STATUS_OK);
  _KYPropertyValue v{};
  // Only the balanced profile was enabled. The module ignores the profile argument and answers
  // from its single flag, so asking about kHigh gives 1 as well.
  ASSERT_EQ(fn->GetPropertyValue(&kHigh, &kModule, &kGroup, &kEnable, KY_AC, &v), STATUS_OK);
  EXPECT_EQ(v.uint32Value, 1u) << "the module's values are module-wide";

  // Direct calls: past-the-end array index on the active profile.
  const auto name = str(u"a");
  // The list is empty, so index 0 would append and index 1 would leave a gap.
  EXPECT_EQ(fn->SetPropertyArrayValue(&kBalanced, &kModule, &kGroup, &kTriggerList, KY_AC, 1, &name),
            STATUS_INVALID_ARG);
  EXPECT_EQ(fn->SetPropertyArrayValue(&kBalanced, &kModule, &kGroup, &kTriggerList, KY_AC, 0, nullptr),
            STATUS_INVALID_ARG);
  // Enable holds a single value, so the array call refuses it whatever the index.
  EXPECT_EQ(fn->SetPropertyArrayValue(&kBalanced, &kModule, &kGroup, &kEnable, KY_AC, 0, &name), STATUS_INVALID_ARG);
}

TEST_F(TralvoTest, TheActiveProfilesTriggerListIsHeldByTheModule) {
  ASSERT_EQ(addTrigger(kBalanced, "one"), STATUS_OK);
  ASSERT_EQ(addTrigger(kBalanced, "two"), STATUS_OK);
  ASSERT_EQ(addTrigger(kHigh, "other"), STATUS_OK);
  std::uint32_t n = 0;
  // Asks about kHigh, whose list has one name, and still gets the two names of the active profile.
  ASSERT_EQ(fn->GetPropertyArraySize(&kHigh, &kModule, &kGroup, &kTriggerList, KY_AC, &n), STATUS_OK);
  EXPECT_EQ(n, 2u) << "only the active profile's list";
  _KYPropertyValue v{};
  ASSERT_EQ(fn->GetPropertyArrayValue(&kBalanced, &kModule, &kGroup, &kTriggerList, KY_AC, 1, &v), STATUS_OK);
  EXPECT_EQ(textOf(v), u"two");
  EXPECT_EQ(fn->GetPropertyArrayValue(&kBalanced, &kModule, &kGroup, &kTriggerList, KY_AC, 2, &v), STATUS_INVALID_ARG);
  // A list is read through the array calls; the single-value call refuses it.
  EXPECT_EQ(fn->GetPropertyValue(&kBalanced, &kModule, &kGroup, &kTriggerList, KY_AC, &v), STATUS_INVALID_ARG);
  // Removing index 0 moves "two" from index 1 to index 0, which the reads below confirm.
  ASSERT_EQ(t->EngineDeletePropertyArrayValue(&kBalanced, &kModule, &kGroup, &kTriggerList, KY_AC, 0), STATUS_OK);
  ASSERT_EQ(fn->GetPropertyArraySize(&kBalanced, &kModule, &kGroup, &kTriggerList, KY_AC, &n), STATUS_OK);
  EXPECT_EQ(n, 1u);
  ASSERT_EQ(fn->GetPropertyArrayValue(&kBalanced, &kModule, &kGroup, &kTriggerList, KY_AC, 0, &v), STATUS_OK);
  EXPECT_EQ(textOf(v), u"two");
  // One name is left, so index 1 is now past the end.
  EXPECT_EQ(fn->DeletePropertyArrayValue(&kBalanced, &kModule, &kGroup, &kTriggerList, KY_AC, 1), STATUS_INVALID_ARG);

  ASSERT_EQ(fn->GetPropertyDefaultArraySize(&kBalanced, &kModule, &kGroup, &kTriggerList, KY_AC, &n), STATUS_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(fn->GetPropertyDefaultArrayValue(&kBalanced, &kModule, &kGroup, &kTriggerList, KY_AC, 0, &v),
            STATUS_INVALID_ARG);
  ASSERT_EQ(fn->GetPropertyDefaultValue(&kBalanced, &kModule, &kGroup, &kPreviousProfile, KY_AC, &v), STATUS_OK);
  EXPECT_EQ(v.type, KY_STRING);
  EXPECT_EQ(fn->GetPropertyDefaultValue(&kBalanced, &kModule, &kGroup, &kTriggerList, KY_AC, &v), STATUS_INVALID_ARG);
}

TEST_F(TralvoTest, ARunningTriggerActivatesItsProfileAndRecordsTheSwitch) {
  const std::string app = kymodtest::uniqueName("trg");
  ASSERT_EQ(addTrigger(kHigh, app), STATUS_OK);
  // The switch is allowed by the flag of the profile active at that moment, so it is set on
  // kBalanced and not on the profile to be activated.
  ASSERT_EQ(set(kBalanced, kEnable, u32(1)), STATUS_OK);
  fastPolling();
  kymodtest::NamedProcess process(apps(), app);
  ASSERT_TRUE(process.running());
  ASSERT_TRUE(engine.notifications().waitForActive(kHigh));
  // The module announces the trigger process first and the previous profile second. Waiting for
  // the second means both are in the snapshot examined below.
  ASSERT_TRUE(engine.notifications().waitFor([](const _KYNotificationInfo& r) {
    return r.notificationType == PropertyValueChanged && r.moduleGuid == kModule && r.propertyGuid == kPreviousProfile;
  }));
  GUID active{};
  ASSERT_EQ(t->EngineGetActiveProfile(&active), STATUS_OK);
  EXPECT_EQ(active, kHigh);
  // The two recorded texts belong to the module as a whole, so each profile reports the same ones.
  for (const GUID& profile : {kBalanced, kHigh, kSaver}) {
    EXPECT_EQ(text(profile, kTriggerProcess), plat::toUtf16(app));
    EXPECT_EQ(text(profile, kPreviousProfile), u"{381B4222-F694-41F0-9685-FF5BB260DF2E}");
  }
  // The loop stops at the first notification about either text, so the flag tells which of the two
  // came first.
  bool triggerFirst = false;
  for (const auto& r : engine.notifications().snapshot())
    if (r.notificationType == PropertyValueChanged && r.moduleGuid == kModule &&
        (r.propertyGuid == kTriggerProcess || r.propertyGuid == kPreviousProfile)) {
      triggerFirst = r.propertyGuid == kTriggerProcess;
      // The notification carries the newly activated profile, not the one that was left.
      EXPECT_EQ(r.profileGuid, kHigh);
      break;
    }
  EXPECT_TRUE(triggerFirst);
}

// The priorities given to the two competing profiles and the profile that should become active;
// the smaller number wins.
struct PriorityCase {
  const char* what;
  std::uint32_t high, saver;
  GUID expected;
};

class TralvoPriorityTest : public TralvoTest, public ::testing::WithParamInterface<PriorityCase> {};

// Power Saver comes first in the engine's profile order.
TEST_P(TralvoPriorityTest, TheLowestPriorityValueAmongMatchingProfilesWins) {
  const PriorityCase& c = GetParam();
  const std::string app = kymodtest::uniqueName("prio");
  // Priorities first: the engine hands a single value over before storing
  // it, so the list additions below make the rebuild that sees them.
  ASSERT_EQ(set(kHigh, kPriority, u32(c.high)), STATUS_OK);
  ASSERT_EQ(set(kSaver, kPriority, u32(c.saver)), STATUS_OK);
  // Both profiles list the same name. The map holds one entry per name, so the contest is decided
  // while the map is rebuilt, not during the process scan.
  ASSERT_EQ(addTrigger(kHigh, app), STATUS_OK);
  ASSERT_EQ(addTrigger(kSaver, app), STATUS_OK);
  ASSERT_EQ(set(kBalanced, kEnable, u32(1)), STATUS_OK);
  fastPolling();
  kymodtest::NamedProcess process(apps(), app);
  ASSERT_TRUE(engine.notifications().waitForActive(c.expected)) << c.what;
  GUID active{};
  ASSERT_EQ(t->EngineGetActiveProfile(&active), STATUS_OK);
  EXPECT_EQ(active, c.expected) << c.what;
}

// Traced with Power Saver read first: for 1 and 2 its entry 2 gives way to 1; for 9 and 3 its
// entry 3 stays; for 4 and 4 it stays too, because only a strictly smaller number replaces an
// entry.
INSTANTIATE_TEST_SUITE_P(Cases, TralvoPriorityTest,
                         ::testing::Values(PriorityCase{"high lower", 1, 2, kHigh},
                                           PriorityCase{"saver lower", 9, 3, kSaver},
                                           PriorityCase{"equal_first_in_profile_order", 4, 4, kSaver}),
                         [](const ::testing::TestParamInfo<PriorityCase>& info) {
                           // Googletest allows only letters, digits and underscores in these
                           // names, so "high lower" becomes high_lower.
                           std::string name = info.param.what;
                           for (auto& ch : name)
                             if (ch == ' ') ch = '_';
                           return name;
                         });

TEST_F(TralvoTest, NamesMatchCaseSensitively) {
  const std::string app = kymodtest::uniqueName("casey");
  std::string upper = app;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // kHigh keeps the default 0 and would beat this 5 if its upper-case name matched, so a switch to
  // kSaver shows that it didn't.
  ASSERT_EQ(set(kSaver, kPriority, u32(5)), STATUS_OK);
  ASSERT_EQ(addTrigger(kHigh, upper), STATUS_OK);  // better priority, wrong case
  ASSERT_EQ(addTrigger(kSaver, app), STATUS_OK);
  ASSERT_EQ(set(kBalanced, kEnable, u32(1)), STATUS_OK);
  fastPolling();
  kymodtest::NamedProcess process(apps(), app);
  ASSERT_TRUE(engine.notifications().waitForActive(kSaver));
  EXPECT_EQ(text(kBalanced, kTriggerProcess), plat::toUtf16(app));
}

TEST_F(TralvoTest, NoSwitchWhileTheActiveProfileHasSmartProfilesOff) {
  const std::string app = kymodtest::uniqueName("off");
  ASSERT_EQ(addTrigger(kHigh, app), STATUS_OK);
  fastPolling();
  kymodtest::NamedProcess process(apps(), app);
  // Twenty poll periods without a switch, then turning it on switches.
  EXPECT_FALSE(engine.notifications().waitFor(
      [](const _KYNotificationInfo& r) { return r.notificationType == ActiveProfileChanged; },
      std::chrono::milliseconds(1000)));
  // The scan stops at the enable flag before anything is recorded.
  EXPECT_EQ(text(kBalanced, kTriggerProcess), u"");
  // The process is still running. Each scan looks at what runs now, not at process starts, so the
  // same process triggers the switch once the flag is on.
  ASSERT_EQ(set(kBalanced, kEnable, u32(1)), STATUS_OK);
  EXPECT_TRUE(engine.notifications().waitForActive(kHigh));
}

TEST_F(TralvoTest, ATriggerOfTheActiveProfileChangesNothing) {
  const std::string app = kymodtest::uniqueName("self");
  ASSERT_EQ(addTrigger(kBalanced, app), STATUS_OK);
  ASSERT_EQ(set(kBalanced, kEnable, u32(1)), STATUS_OK);
  fastPolling();
  kymodtest::NamedProcess process(apps(), app);
  // The predicate also watches for the trigger text, so a recorded trigger without a switch would
  // fail the test too.
  EXPECT_FALSE(engine.notifications().waitFor(
      [](const _KYNotificationInfo& r) {
        return r.notificationType == ActiveProfileChanged || r.propertyGuid == kTriggerProcess;
      },
      std::chrono::milliseconds(1000)));
  // Both texts stay empty because the module returns before recording when the matched profile is
  // already active.
  EXPECT_EQ(text(kBalanced, kTriggerProcess), u"");
  EXPECT_EQ(text(kBalanced, kPreviousProfile), u"");
}

}  // namespace
