/*
 * Tests how ProfileData::ApplyModules pushes a stored profile into the module libraries. load()
 * puts test libraries into a folder, has the modules manager load them, fills the profile through
 * SyncProfile and clears the trace, so later trace lines come from the test's own calls. The tests
 * then change the profile or the environment, apply it for one power type, and check the returned
 * status, the log and the calls the libraries traced. load() has to run first, because manager is
 * null until then.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/core/engine_log.h"
#include "engine/core/modules_manager.h"
#include "engine/core/profile_data.h"
#include "engine/core/profile_sync.h"
#include "engine/tests/engine_test_support.h"
#include "engine/tests/modules/test_module_ids.h"

namespace {

using engine::ModulesManager;
using engine::ProfileData;

constexpr GUID kProfile = guidLiteral("{0A0B0C0D-1111-4222-8333-444455556666}");

class ApplyTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process; left set, it would make calls fail in later tests
  // too.
  void TearDown() override { ::unsetenv("TEST_MODULE_FAIL"); }

  // Loads the libraries and builds a profile holding every module's defaults.
  void load(std::initializer_list<const char*> kinds) {
    for (const char* k : kinds) folder.add(k);
    manager = std::make_unique<ModulesManager>(folder.path(), nullptr);
    manager->InitializeModulesManager();
    ASSERT_TRUE(engine::SyncProfile(*manager, profile, kProfile));
    // Drops what loading and syncing traced, so sent() shows only what an apply did.
    folder.clearTrace();
  }

  // Keeps one library's setting and deleting calls in the order they were traced. " Set" matches
  // both SetPropertyValue and SetPropertyArrayValue, while reading calls are left out.
  std::vector<std::string> sent(const std::string& library) {
    std::vector<std::string> out;
    for (const auto& l : folder.traceWith(library + " "))
      if (l.find(" Set") != std::string::npos || l.find(" Delete") != std::string::npos) out.push_back(l);
    return out;
  }

  // The order of these members matters: folder is built from root's path, and manager, declared
  // later, is destroyed before the folder its libraries were loaded from.
  tamrel::test::TempRoot root;
  enginetest::ModuleFolder folder{root.path()};
  std::unique_ptr<ModulesManager> manager;
  ProfileData profile;
};

TEST_F(ApplyTest, SendsEveryAppliedValueInListOrderAndTrimsTheModulesArray) {
  load({"good"});
  const GUID m = testmod::kGood, g = testmod::kGroupA;
  profile.SetValue(m, g, testmod::kPropU32, KY_AC, makeUInt32Value(42));
  profile.SetArrayValue(m, g, testmod::kPropArr, KY_AC, 0, makeUInt32Value(7));
  profile.SetArrayValue(m, g, testmod::kPropArr, KY_AC, 1, makeUInt32Value(8));

  EXPECT_EQ(ProfileData::ApplyModules(profile, *manager, kProfile, KY_AC, false), STATUS_OK);
  const std::string prof = " prof=" + guidToString(kProfile);
  const std::string at = "good.so SetPropertyArrayValue m=Good module p=";
  // The same delete is expected three times. The module holds five live elements and the profile
  // two, and each delete at index 2 moves the next surplus element down to 2, so the size goes 5,
  // 4, 3, 2.
  const std::string del = "good.so DeletePropertyArrayValue m=Good module p=Arr pt=1 i=2";
  EXPECT_EQ(sent("good.so"), (std::vector<std::string>{
                                 "good.so SetPropertyValue m=Good module p=U32 pt=1 v=42" + prof,
                                 "good.so SetPropertyValue m=Good module p=I32 pt=1 v=-5" + prof,
                                 "good.so SetPropertyValue m=Good module p=U64 pt=1 v=1099511627776" + prof,
                                 "good.so SetPropertyValue m=Good module p=I64 pt=1 v=-1099511627776" + prof,
                                 "good.so SetPropertyValue m=Good module p=Str pt=1 v=\"hello world\"" + prof,
                                 at + "Arr pt=1 i=0 v=7",
                                 at + "Arr pt=1 i=1 v=8",
                                 del,
                                 del,
                                 del,
                                 at + "StrArr pt=1 i=0 v=\"a\"",
                             }));
  GUID mm = m, gg = g, pp = testmod::kPropArr, prf = kProfile;
  std::uint32_t n = 0;
  // Asks through the manager and not the profile data, so the 2 shows that the module's own array
  // was trimmed.
  ASSERT_EQ(manager->GetPropertyArraySizeFn(&prf, &mm, &gg, &pp, KY_AC, &n), STATUS_OK);
  EXPECT_EQ(n, 2u);
}

TEST_F(ApplyTest, BatteryApplySendsTheBatteryValues) {
  load({"good"});
  enginetest::LogCapture log;
  EXPECT_EQ(ProfileData::ApplyModules(profile, *manager, kProfile, KY_DC, false), STATUS_OK);
  auto lines = sent("good.so");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "good.so SetPropertyValue m=Good module p=U32 pt=2 v=20 prof=" + guidToString(kProfile));
  // The battery profile holds one element, so the surplus starts at index 1: five live elements
  // give four deletes.
  EXPECT_EQ(folder.traceWith("DeletePropertyArrayValue m=Good module p=Arr pt=2 i=1").size(),
            testmod::kLiveArrayCount - 1);
  EXPECT_TRUE(log.contains(engine::kGroupApply, engine::kInfo, "ApplyModule [                    Good module ]"));
}

TEST_F(ApplyTest, OneFailureNeitherStopsItsSiblingsNorTheNextModule) {
  load({"good", "all_profiles"});
  ::setenv("TEST_MODULE_FAIL", "good.so:SetPropertyValue:0,good.so:SetPropertyArrayValue:5", 1);
  enginetest::LogCapture log;
  // The failures set above name a library, a call and a property position: 0 is U32, the first
  // value sent, and 5 is Arr, which follows the five single values. The error is still returned
  // although the rest was applied.
  EXPECT_EQ(ProfileData::ApplyModules(profile, *manager, kProfile, KY_AC, false), STATUS_INVALID_VALUE_TYPE);

  auto good = sent("good.so");
  EXPECT_EQ(folder.traceWith("good.so SetPropertyValue").size(), 5u) << "the failing property's siblings go on";
  EXPECT_EQ(folder.traceWith("good.so SetPropertyArrayValue m=Good module p=Arr").size(), 1u)
      << "the failing array stops at its first failing element";
  // A failed element also skips the trimming of that array, so its surplus live elements stay.
  EXPECT_TRUE(folder.traceWith("good.so DeletePropertyArrayValue").empty());
  EXPECT_EQ(folder.traceWith("good.so SetPropertyArrayValue m=Good module p=StrArr").size(), 1u);
  EXPECT_EQ(folder.traceWith("all_profiles.so SetPropertyValue").size(), 5u) << "the next module is applied";

  const std::string u32 = guidToString(testmod::kPropU32);
  EXPECT_TRUE(log.contains(engine::kGroupApply, engine::kError,
                           "Function SetPropertyValueFn failed with error 7 for module " + guidToString(testmod::kGood) +
                               ", group " + guidToString(testmod::kGroupA) + ", property " + u32));
  EXPECT_TRUE(log.contains(engine::kGroupApply, engine::kError, "Function SetPropertyArrayValueFn failed with error 7"));
}

TEST_F(ApplyTest, ModulesThatKeepTheirOwnValuesAndThePowerSettingsAreNeverSentValues) {
  load({"own_values", "power"});
  // Shows that the empty traces below come from the apply step and not from modules absent from
  // the profile.
  ASSERT_EQ(profile.modules.size(), 2u) << "both are still part of the profile";
  EXPECT_EQ(ProfileData::ApplyModules(profile, *manager, kProfile, KY_AC, false), STATUS_OK);
  EXPECT_TRUE(sent("own_values.so").empty());
  EXPECT_TRUE(sent("power.so").empty());
}

TEST_F(ApplyTest, AfterResumeOnlyModulesThatAskForItAreApplied) {
  load({"good", "failing_module"});
  EXPECT_EQ(ProfileData::ApplyModules(profile, *manager, kProfile, KY_AC, true), STATUS_OK);
  EXPECT_FALSE(sent("good.so").empty());
  EXPECT_TRUE(sent("failing_module.so").empty());
  // Without this, lines from the first apply could satisfy the checks on the second.
  folder.clearTrace();
  EXPECT_EQ(ProfileData::ApplyModules(profile, *manager, kProfile, KY_AC, false), STATUS_OK);
  EXPECT_EQ(sent("good.so"), sent("good.so"));
  EXPECT_FALSE(sent("failing_module.so").empty()) << "a normal apply sends its values";
}

TEST_F(ApplyTest, ModulesWithoutALibraryAreSkippedAndNullEntriesAreCorruption) {
  load({"good"});
  // Adds a module that no loaded library provides; the apply passes over it and still returns
  // STATUS_OK.
  ASSERT_EQ(profile.AddModule(testmod::kMissingExport), STATUS_OK);
  EXPECT_EQ(ProfileData::ApplyModules(profile, *manager, kProfile, KY_AC, false), STATUS_OK);
  profile.modules[0]->groups.push_back(nullptr);
  // A null group is not reported through the return value: the status is thrown as a _KYStatus.
  EXPECT_THROW(ProfileData::ApplyModules(profile, *manager, kProfile, KY_AC, false), _KYStatus);
}

}  // namespace
