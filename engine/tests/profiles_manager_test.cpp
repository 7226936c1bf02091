// The profile store: start-up, value operations and profile operations, and
// that what changes through them survives a restart on the same root.
#include <cstring>

#include "engine/core/engine_log.h"
#include "engine/tests/profiles_test_support.h"

namespace {

using namespace profilestest;
using engine::ProfilesManager;

// Walks the list by index, so it finds a profile the way a client listing them would. An index
// that cannot be read is skipped.
bool hasProfile(const GUID& g) {
  _KYProfileInfo info;
  for (std::uint32_t i = 0; i < ProfilesManager::GetProfileCount(); ++i)
    if (ProfilesManager::GetProfileInfoByIndex(i, &info) == STATUS_OK && info.profileId == g) return true;
  return false;
}

TEST_F(ProfilesTest, StartUpMakesOneProfilePerSchemeInByteOrderAndSavesEach) {
  // Files whose names are not profile GUIDs are not profiles.
  std::filesystem::create_directories(profilesDir());
  enginetest::writeFile(profilesDir() / "notes.xml", "<profile/>");
  // A GUID that lacks its last group. Together with notes.xml it shows that the file name decides
  // what counts as a profile: the count below stays 3.
  enginetest::writeFile(profilesDir() / "{6A0D0001-0000-4000-8000}.xml", "<profile/>");
  start();
  EXPECT_EQ(ProfilesManager::GetProfileCount(), 3u);
  EXPECT_EQ(ProfilesManager::ActiveProfileId(), kBalanced);
  EXPECT_EQ(ProfilesManager::CurrentPowerType(), KY_AC);

  std::vector<GUID> order;
  _KYProfileInfo info;
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(ProfilesManager::GetProfileInfoByIndex(i, &info), STATUS_OK);
    order.push_back(info.profileId);
    EXPECT_EQ(info.PMVisible, 1u);
    // The name shown for a profile with a scheme has to match the one the platform has for that
    // scheme.
    EXPECT_EQ(text(info.profileName, KY_NAME_CHARS), *plat::power::schemeName(info.profileId));
    EXPECT_TRUE(std::filesystem::exists(fileOf(info.profileId))) << guidToString(info.profileId);
  }
  // Compares the 16 raw bytes, not the printed text. On a little-endian machine the first field is
  // stored low byte first, so {00000100-...} (bytes 00 01) comes before {00000001-...} (bytes 01
  // 00). The strict comparison also rules out duplicates.
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(std::memcmp(&order[i - 1], &order[i], 16), 0);
  // Index 3 equals the count and is the first one out of range.
  EXPECT_EQ(ProfilesManager::GetProfileInfoByIndex(3, &info), STATUS_INDEX_OUT_OF_BOUNDS);
  EXPECT_EQ(ProfilesManager::GetProfileInfoByIndex(0, nullptr), STATUS_INVALID_ARG);
  // Every profile got the module's values.
  EXPECT_EQ(get(kHigh, testmod::kPropU32), 10u);
  // The module's defaults differ by power type, 10 on AC and 20 on DC, so a mix-up of the two
  // would show.
  EXPECT_EQ(get(kHigh, testmod::kPropU32, testmod::kGood, KY_DC), 20u);
}

TEST_F(ProfilesTest, StartUpWithASingleSchemeFailsAndLeavesNothing) {
  // Leaves kBalanced as the only scheme, which is not enough for a start.
  ASSERT_EQ(plat::power::deleteScheme(kHigh), 0u);
  ASSERT_EQ(plat::power::deleteScheme(kSaver), 0u);
  folder.add("good");
  enginetest::LogCapture log;
  EXPECT_FALSE(startAgain());
  // The failed start must not leave a half-filled list: the count is 0, not 1 for the scheme that
  // is still there.
  EXPECT_EQ(ProfilesManager::GetProfileCount(), 0u);
  GUID m = testmod::kGood;
  _KYPropertyValue out{};
  // kBalanced still has its scheme, yet no profile is loaded for it, so the call answers with an
  // unknown profile and does not crash on a manager that is not running.
  EXPECT_EQ(ProfilesManager::GetPropertyValueFn(&kBalanced, &m, &testmod::kGroupA, &testmod::kPropU32, KY_AC, &out),
            STATUS_INVALID_PROFILE_ID);
  // The timing lines are written on the failing way out as well.
  EXPECT_TRUE(log.contains(engine::kGroupHost, engine::kTrace, "InitializeProfilesManager timing breakdown:"));
}

TEST_F(ProfilesTest, ValueOperationsCheckTheirPointersInOrderBeforeTheProfile) {
  start();
  const GUID unknown = guidLiteral("{99999999-9999-4999-8999-999999999999}");
  const GUID* m = &testmod::kGood;
  const GUID* g = &testmod::kGroupA;
  const GUID* p = &testmod::kPropU32;
  _KYPropertyValue v = makeUInt32Value(1);
  // The first null pointer, in the order profile, module, group, property, value, decides the
  // answer. The fourth row proves that pointers come before the lookup: its profile is unknown,
  // but the null property is what gets reported. The last row has no null pointer, so there the
  // unknown profile is found.
  struct Case {
    const GUID *profile, *module, *group, *property;
    _KYPropertyValue* value;
    _KYStatus expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, nullptr, STATUS_INVALID_PROFILE_ID},
      {&kBalanced, nullptr, nullptr, nullptr, nullptr, STATUS_INVALID_MODULE_ID},
      {&kBalanced, m, nullptr, nullptr, nullptr, STATUS_INVALID_GROUP_ID},
      {&unknown, m, g, nullptr, &v, STATUS_INVALID_PROPERTY_ID},
      {&kBalanced, m, g, p, nullptr, STATUS_INVALID_ARG},
      {&unknown, m, g, p, &v, STATUS_INVALID_PROFILE_ID},
  };
  for (const auto& c : cases) {
    // The array-size call takes a count where the others take a value. It gets a null count
    // exactly when the row has a null value, so one expected answer fits the four calls.
    std::uint32_t n = 0;
    const bool noValue = c.value == nullptr;
    EXPECT_EQ(ProfilesManager::GetPropertyValueFn(c.profile, c.module, c.group, c.property, KY_AC, c.value),
              c.expected);
    EXPECT_EQ(ProfilesManager::SetPropertyValueFn(c.profile, c.module, c.group, c.property, KY_AC, c.value, 1),
              c.expected);
    EXPECT_EQ(ProfilesManager::GetPropertyDefaultValueFn(c.profile, c.module, c.group, c.property, KY_AC, c.value),
              c.expected);
    EXPECT_EQ(ProfilesManager::GetPropertyArraySizeFn(c.profile, c.module, c.group, c.property, KY_AC,
                                                      noValue ? nullptr : &n),
              c.expected);
  }
  // A refused set must not reach the clients.
  EXPECT_TRUE(recorder.all().empty());
}

TEST_F(ProfilesTest, PropertiesKeptOutOfProfilesAnswerSixForDefaultsAndVolatileArrays) {
  start();
  const GUID m = testmod::kGood, g = testmod::kGroupA;
  _KYPropertyValue out{};
  std::uint32_t n = 0;
  // Neither property is stored in profiles, so there is no default to give, and both answer as if
  // the property were unknown.
  for (const GUID& p : {testmod::kPropReadOnly, testmod::kPropVolatile}) {
    EXPECT_EQ(ProfilesManager::GetPropertyDefaultValueFn(&kBalanced, &m, &g, &p, KY_AC, &out),
              STATUS_INVALID_PROPERTY_ID);
    EXPECT_EQ(ProfilesManager::GetPropertyDefaultArraySizeFn(&kBalanced, &m, &g, &p, KY_AC, &n),
              STATUS_INVALID_PROPERTY_ID);
  }
  // Read-only values come from the module; set and delete are refused.
  EXPECT_EQ(ProfilesManager::GetPropertyValueFn(&kBalanced, &m, &g, &testmod::kPropReadOnly, KY_AC, &out), STATUS_OK);
  // The 7 is the module's own value, asked for at this moment, since the profile holds none.
  EXPECT_EQ(out.uint32Value, 7u);
  // Writing is refused with a different status than asking for a default: the property is known
  // here, but the operation is not allowed on it.
  EXPECT_EQ(set(kBalanced, testmod::kPropReadOnly, 3), STATUS_INVALID_ARG);
  EXPECT_EQ(ProfilesManager::DeletePropertyArrayValueFn(&kBalanced, &m, &g, &testmod::kPropReadOnly, KY_AC, 0, 1),
            STATUS_INVALID_ARG);
  EXPECT_TRUE(moduleSets().empty());
  EXPECT_TRUE(recorder.all().empty());
}

// Where a set goes, for each branch: the module, the profile (and its file),
// the notification.
struct SetCase {
  const char* name;
  // Without the ".so" suffix, which the test adds where it looks into the trace.
  const char* library;
  GUID module;
  // True picks kBalanced, the active profile after start; false picks kHigh.
  bool activeProfile;
  GUID property;
  // 1 for a value that a client sets, 0 for one that the module reports. A reported value must not
  // be sent back to the module.
  std::uint8_t fromClient;
  const char* failing;  // TEST_MODULE_FAIL entry
  _KYStatus expected;
  // Tells whether the call was made, not whether it worked: it is true for the module that fails.
  bool moduleCalled;
  // Covers the profile in memory and its file together, since the value is read again after a
  // restart.
  bool stored;
  bool notified;
};

// GoogleTest finds this overload by the argument's type. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

// Joins the usual fixture with a parameter, so that GetParam() is available beside start(), set()
// and get().
class SetterOrderTest : public ProfilesTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetterOrderTest, ReachesModuleProfileFileAndClientsAsTheBranchSays) {
  const SetCase& c = GetParam();
  if (c.failing) ::setenv("TEST_MODULE_FAIL", c.failing, 1);
  start({c.library});
  // Calls made while starting must not count as the module being reached by the set.
  folder.clearTrace();
  const GUID profile = c.activeProfile ? kBalanced : kHigh;
  // Taken before the set, because a case that stores nothing has to give this same value after the
  // restart.
  const std::uint32_t before = get(profile, c.property, c.module);
  const std::string fileBefore = enginetest::readFile(fileOf(profile));

  EXPECT_EQ(set(profile, c.property, 55, c.fromClient, c.module), c.expected);
  // Where nothing is stored the file must stay the same byte for byte, not just keep the old
  // value.
  if (!c.stored) {
    EXPECT_EQ(enginetest::readFile(fileOf(profile)), fileBefore);
  }

  EXPECT_EQ(!moduleSets(std::string(c.library) + ".so").empty(), c.moduleCalled);
  // Exactly one notification or none, so a change reported twice fails as well.
  EXPECT_EQ(recorder.count(PropertyValueChanged, profile), c.notified ? 1 : 0);
  if (c.notified) {
    const auto r = recorder.all().back();
    EXPECT_EQ(r.moduleGuid, c.module);
    EXPECT_EQ(r.propertyGuid, c.property);
    EXPECT_EQ(r.powerType, static_cast<std::uint32_t>(KY_AC));
  }
  // What the profile holds, seen through a restart (so from its file).
  ::unsetenv("TEST_MODULE_FAIL");
  // The failure setting is removed before this restart, so the new run is not hit by it. From here
  // on values come from the file.
  restart();
  // These values are asked of the module, so what is read after a restart says nothing about the
  // profile or its file.
  if (c.property == testmod::kPropVolatile || c.module == testmod::kOwnValues) return;  // live values only
  EXPECT_EQ(get(profile, c.property, c.module), c.stored ? 55u : before);
}

// The last three flags of a row are moduleCalled, stored and notified. ActiveFromClient has true,
// true, true; ModuleFailsNothingStored has true, false, false, because the module is called first
// and its refusal ends the set. The function at the end turns the name into the test's suffix, so
// names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Branches, SetterOrderTest,
    ::testing::Values(
        SetCase{"ActiveFromClient", "good", testmod::kGood, true, testmod::kPropU32, 1, nullptr, STATUS_OK, true, true,
                true},
        SetCase{"OtherProfileStoresWithoutTheModule", "good", testmod::kGood, false, testmod::kPropU32, 1, nullptr,
                STATUS_OK, false, true, true},
        SetCase{"OtherProfileAllProfilesModule", "all_profiles", testmod::kAllProfiles, false, testmod::kPropU32, 1,
                nullptr, STATUS_OK, true, true, true},
        SetCase{"ReportedByTheModule", "good", testmod::kGood, true, testmod::kPropU32, 0, nullptr, STATUS_OK, false,
                true, true},
        SetCase{"ModuleFailsNothingStored", "good", testmod::kGood, true, testmod::kPropU32, 1,
                "good.so:SetPropertyValue:0", STATUS_INVALID_VALUE_TYPE, true, false, false},
        SetCase{"VolatileGoesToTheModuleOnly", "good", testmod::kGood, true, testmod::kPropVolatile, 1, nullptr,
                STATUS_OK, true, false, true},
        SetCase{"ModuleKeepsItsValues", "own_values", testmod::kOwnValues, true, testmod::kPropU32, 1, nullptr,
                STATUS_OK, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfilesTest, VolatileAndModuleKeptValuesAreReadLiveFromTheModule) {
  start({"good", "own_values"});
  // Neither value goes into the profile, so getting 66 and 67 back means the read went to the
  // module. Had the stored copy been used, the second one would have been 10.
  ASSERT_EQ(set(kBalanced, testmod::kPropVolatile, 66), STATUS_OK);
  EXPECT_EQ(get(kBalanced, testmod::kPropVolatile), 66u);
  ASSERT_EQ(set(kBalanced, testmod::kPropU32, 67, 1, testmod::kOwnValues), STATUS_OK);
  EXPECT_EQ(get(kBalanced, testmod::kPropU32, testmod::kOwnValues), 67u);
  // The profile's own copy was never changed.
  _KYPropertyValue stored{};
  const GUID m = testmod::kOwnValues;
  EXPECT_EQ(ProfilesManager::GetPropertyDefaultValueFn(&kBalanced, &m, &testmod::kGroupA, &testmod::kPropU32, KY_AC,
                                                       &stored),
            STATUS_OK);
  EXPECT_EQ(stored.uint32Value, 10u);
}

struct HookState {
  // The answer that the hook below gives to the requests it sees.
  std::uint32_t verdict;
  int calls = 0;
};

void preSetHook(void* context, _KYMSetRequest* request) {
  // context is the pointer handed over with the hook, so the HookState has to live as long as the
  // hook is registered.
  auto* s = static_cast<HookState*>(context);
  ++s->calls;
  request->verdict = s->verdict;
}

TEST_F(ProfilesTest, PreSetHookRefusesOrTakesOverBeforeTheModule) {
  start();
  HookState refuse{KYM_VERDICT_REFUSE};
  ASSERT_EQ(hooks.EngineAddPreSetHook(&preSetHook, &refuse, 1), 0);
  folder.clearTrace();
  // A refusal ends the set before the module, the profile and the clients. The value read
  // afterwards is still the default 10.
  EXPECT_EQ(set(kBalanced, testmod::kPropU32, 31), STATUS_FAILED);
  EXPECT_EQ(refuse.calls, 1);
  EXPECT_TRUE(moduleSets().empty());
  EXPECT_TRUE(recorder.all().empty());
  EXPECT_EQ(get(kBalanced, testmod::kPropU32), 10u);
  // The refusing hook has to go first, or it would still have its say in the second half.
  ASSERT_EQ(hooks.EngineRemovePreSetHook(&preSetHook, &refuse), 0);

  HookState takeOver{KYM_VERDICT_TAKE_OVER};
  ASSERT_EQ(hooks.EngineAddPreSetHook(&preSetHook, &takeOver, 1), 0);
  // Taking over counts as success: the caller gets STATUS_OK and clients are notified, but module
  // and profile are left alone. This hook does nothing with the value, so reading still gives 10.
  EXPECT_EQ(set(kBalanced, testmod::kPropU32, 32), STATUS_OK);
  EXPECT_TRUE(moduleSets().empty());
  EXPECT_EQ(recorder.count(PropertyValueChanged, kBalanced), 1);
  EXPECT_EQ(get(kBalanced, testmod::kPropU32), 10u);
}

TEST_F(ProfilesTest, ArrayOperationsNotifyAddedChangedAndDeletedAndKeepTheirElements) {
  start();
  const GUID m = testmod::kGood, g = testmod::kGroupA, p = testmod::kPropArr;
  std::uint32_t n = 0;
  ASSERT_EQ(ProfilesManager::GetPropertyArraySizeFn(&kHigh, &m, &g, &p, KY_AC, &n), STATUS_OK);
  ASSERT_EQ(n, 2u);  // the module's defaults

  const _KYPropertyValue v = makeUInt32Value(77);
  // Index 2 equals the size, which appends: the two defaults a, b become a, b, 77. Setting index 0
  // then replaces (77, b, 77) and deleting index 1 closes the gap (77, 77).
  EXPECT_EQ(ProfilesManager::SetPropertyArrayValueFn(&kHigh, &m, &g, &p, KY_AC, 2, &v, 1), STATUS_OK);
  EXPECT_EQ(ProfilesManager::SetPropertyArrayValueFn(&kHigh, &m, &g, &p, KY_AC, 0, &v, 1), STATUS_OK);
  EXPECT_EQ(ProfilesManager::DeletePropertyArrayValueFn(&kHigh, &m, &g, &p, KY_AC, 1, 1), STATUS_OK);
  // The array has two elements by now and 9 lies beyond the position for appending, so the set is
  // refused. The list of notifications below has no entry for it.
  EXPECT_EQ(ProfilesManager::SetPropertyArrayValueFn(&kHigh, &m, &g, &p, KY_AC, 9, &v, 1), STATUS_INDEX_OUT_OF_BOUNDS);
  EXPECT_EQ(recorder.types(), (std::vector<_KYNotificationType>{PropertyArrayValueAdded, PropertyValueChanged,
                                                                PropertyArrayValueDeleted}));
  EXPECT_EQ(recorder.all()[0].arrayIndex, 2u);
  // The index is the position at the time of the deletion. A client that follows the array has to
  // handle the notifications in order.
  EXPECT_EQ(recorder.all()[2].arrayIndex, 1u);
  EXPECT_TRUE(moduleSets().empty());  // not the active profile

  restart();
  ASSERT_EQ(ProfilesManager::GetPropertyArraySizeFn(&kHigh, &m, &g, &p, KY_AC, &n), STATUS_OK);
  // Back to two elements, but both are 77 now, so the size alone would not tell them from the
  // defaults.
  ASSERT_EQ(n, 2u);
  _KYPropertyValue e{};
  ASSERT_EQ(ProfilesManager::GetPropertyArrayValueFn(&kHigh, &m, &g, &p, KY_AC, 0, &e), STATUS_OK);
  EXPECT_EQ(e.uint32Value, 77u);
  ASSERT_EQ(ProfilesManager::GetPropertyArrayValueFn(&kHigh, &m, &g, &p, KY_AC, 1, &e), STATUS_OK);
  EXPECT_EQ(e.uint32Value, 77u);
}

TEST_F(ProfilesTest, DuplicateWithStoreChosenGuidCopiesValuesAndSurvivesRestart) {
  ::setenv("TEST_MODULE_COPY", "good.so:value", 1);
  start();
  // Not offered by the module: copied from the source.
  const GUID m = testmod::kGood, g = testmod::kGroupA;
  const _KYPropertyValue i32 = makeInt32Value(-55);
  // A value unlike the default, so that the copy can be seen to take it from the source.
  ASSERT_EQ(ProfilesManager::SetPropertyValueFn(&kBalanced, &m, &g, &testmod::kPropI32, KY_AC, &i32, 1), STATUS_OK);
  // A null GUID asks the store to choose one and write it back. A GUID that is filled in is taken
  // as the target, as DuplicateRefusesBadTargets shows.
  GUID made{};
  ASSERT_EQ(ProfilesManager::DuplicateProfile(&kBalanced, &made, u"Copy", u"A copy"), STATUS_OK);
  ASSERT_FALSE(isNullGuid(made));
  EXPECT_EQ(recorder.count(ProfileAdded, made), 1);
  EXPECT_EQ(plat::power::schemeName(made), std::u16string(u"Copy"));
  EXPECT_EQ(plat::power::schemeDescription(made), std::u16string(u"A copy"));
  // The module offers 900 plus the power type for the copy, and that wins over the source's 10 and
  // 20. The two power types give different numbers, so swapped values would be noticed.
  EXPECT_EQ(get(made, testmod::kPropU32, testmod::kGood, KY_AC), 900u + KY_AC);
  EXPECT_EQ(get(made, testmod::kPropU32, testmod::kGood, KY_DC), 900u + KY_DC);
  _KYPropertyValue copied{};
  ASSERT_EQ(ProfilesManager::GetPropertyValueFn(&made, &m, &g, &testmod::kPropI32, KY_AC, &copied), STATUS_OK);
  // The module offers nothing for this property, so the source's -55 is kept.
  EXPECT_EQ(copied.int32Value, -55);

  restart();
  _KYProfileInfo info;
  ASSERT_EQ(ProfilesManager::GetProfileInfo(&made, &info), STATUS_OK);
  EXPECT_EQ(text(info.profileName, KY_NAME_CHARS), u"Copy");
  EXPECT_EQ(info.readOnly, 0u);
  // The values the module offered were saved with the copy and do not have to be offered again.
  EXPECT_EQ(get(made, testmod::kPropU32), 900u + KY_AC);
  const GUID p = testmod::kPropArr;
  _KYPropertyValue e{};
  // An array read under DC covers the parts that the checks above leave out: array elements and
  // the second power type.
  ASSERT_EQ(ProfilesManager::GetPropertyArrayValueFn(&made, &m, &g, &p, KY_DC, 0, &e), STATUS_OK);
  EXPECT_EQ(e.uint32Value, 500u);
}

TEST_F(ProfilesTest, DuplicateRefusedByTheStoreLeavesNoProfileSchemeOrFile) {
  ::setenv("TEST_MODULE_COPY", "good.so:wrongtype", 1);
  start();
  // Schemes and files are counted before the attempt, so the checks below can show that whatever
  // was made on the way is gone again.
  const auto schemesBefore = plat::power::listSchemes();
  const auto filesBefore = std::distance(std::filesystem::directory_iterator(profilesDir()), {});
  GUID made{};
  // The module offers a value of the wrong type. One such value fails the whole copy; it is not
  // skipped with the rest kept.
  EXPECT_EQ(ProfilesManager::DuplicateProfile(&kBalanced, &made, u"Broken", u"x"), STATUS_FAILED);
  // The caller's GUID stays null, so it cannot be taken for a profile that exists.
  EXPECT_TRUE(isNullGuid(made));
  EXPECT_EQ(ProfilesManager::GetProfileCount(), 3u);
  EXPECT_EQ(plat::power::listSchemes().size(), schemesBefore.size());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(profilesDir()), {}), filesBefore);
  // Clients hear nothing, neither of an added profile nor of a deleted one.
  EXPECT_TRUE(recorder.all().empty());
}

TEST_F(ProfilesTest, DuplicateRefusesBadTargets) {
  start();
  GUID active = kBalanced, existing = kHigh, made{};
  const GUID unknown = guidLiteral("{99999999-9999-4999-8999-999999999999}");
  // The refusals in turn: the active profile as target, another existing profile as target, an
  // unknown source and a missing name. A copy must not overwrite a profile that is there.
  EXPECT_EQ(ProfilesManager::DuplicateProfile(&kHigh, &active, u"a", u"b"), STATUS_INVALID_ARG);
  EXPECT_EQ(ProfilesManager::DuplicateProfile(&kBalanced, &existing, u"a", u"b"), STATUS_INVALID_ARG);
  EXPECT_EQ(ProfilesManager::DuplicateProfile(&unknown, &made, u"a", u"b"), STATUS_INVALID_ARG);
  EXPECT_EQ(ProfilesManager::DuplicateProfile(&kBalanced, &made, nullptr, u"b"), STATUS_INVALID_ARG);
  EXPECT_EQ(ProfilesManager::GetProfileCount(), 3u);
}

TEST_F(ProfilesTest, RenameDescriptionAndClassSurviveARestart) {
  start();
  const GUID noScheme = makeProfileWithoutScheme(u"Quiet");
  _KYLocaleInfo cls{};
  plat::copyToFixed(cls.localeName, u"Games");
  // One profile with a scheme and one without, since their texts are kept in different places: the
  // first also has to change the name of its scheme.
  for (const GUID& g : {kHigh, noScheme}) {
    recorder.clear();
    ASSERT_EQ(ProfilesManager::SetProfileName(&g, u"Renamed"), STATUS_OK);
    ASSERT_EQ(ProfilesManager::SetProfileDescription(&g, u"Described"), STATUS_OK);
    ASSERT_EQ(ProfilesManager::SetProfileClass(&g, &cls), STATUS_OK);
    // Name and description each send ProfileInfoChanged, which makes 2, while the class has a
    // notification of its own. The recorder is cleared in each round so that the counts start from
    // zero.
    EXPECT_EQ(recorder.count(ProfileInfoChanged, g), 2);
    EXPECT_EQ(recorder.count(ProfileClassInfoChanged, g), 1);
  }
  EXPECT_EQ(plat::power::schemeName(kHigh), std::u16string(u"Renamed"));

  restart();
  // Profiles are looked up again by GUID, and the same texts must come back with and without a
  // scheme.
  for (const GUID& g : {kHigh, noScheme}) {
    _KYProfileInfo info;
    ASSERT_EQ(ProfilesManager::GetProfileInfo(&g, &info), STATUS_OK);
    EXPECT_EQ(text(info.profileName, KY_NAME_CHARS), u"Renamed");
    EXPECT_EQ(text(info.profileDescription, KY_DESCRIPTION_CHARS), u"Described");
    _KYLocaleInfo out{};
    ASSERT_EQ(ProfilesManager::GetProfileClass(&g, &out), STATUS_OK);
    EXPECT_EQ(text(out.localeName, KY_NAME_CHARS), u"Games");
  }
  EXPECT_EQ(ProfilesManager::SetProfileName(nullptr, u"x"), STATUS_INVALID_ARG);
  const GUID unknown = guidLiteral("{99999999-9999-4999-8999-999999999999}");
  EXPECT_EQ(ProfilesManager::SetProfileClass(&unknown, &cls), STATUS_INVALID_ARG);
}

TEST_F(ProfilesTest, OverlongNameIsCutToTheField) {
  start();
  // Longer than the name field. The set still answers STATUS_OK, and the result is KY_NAME_CHARS -
  // 1 characters because the last place is needed for the terminator.
  const std::u16string longName(400, u'n');
  ASSERT_EQ(ProfilesManager::SetProfileName(&kHigh, longName.c_str()), STATUS_OK);
  _KYProfileInfo info;
  ASSERT_EQ(ProfilesManager::GetProfileInfo(&kHigh, &info), STATUS_OK);
  EXPECT_EQ(text(info.profileName, KY_NAME_CHARS), longName.substr(0, KY_NAME_CHARS - 1));
}

TEST_F(ProfilesTest, ClassWithoutTextOfItsOwnDependsOnTheScheme) {
  start();
  const _KYLocaleInfo empty{};
  // An empty class is accepted and means that the profile has no text of its own. The answer is
  // then worked out when the class is read.
  for (const GUID& g : {kHigh, kSaver}) ASSERT_EQ(ProfilesManager::SetProfileClass(&g, &empty), STATUS_OK);
  GUID made{};
  ASSERT_EQ(ProfilesManager::DuplicateProfile(&kBalanced, &made, u"Mine", u""), STATUS_OK);
  _KYLocaleInfo out{};
  ASSERT_EQ(ProfilesManager::GetProfileClass(&kHigh, &out), STATUS_OK);
  // The fallback is in capitals, whereas the class read from a system scheme is "Windows", so the
  // two can be told apart here.
  EXPECT_EQ(text(out.localeName, KY_NAME_CHARS), u"WINDOWS");
  ASSERT_EQ(ProfilesManager::GetProfileClass(&made, &out), STATUS_OK);
  // The copy has a scheme too, yet it answers USER: what counts is whose scheme it is, not whether
  // there is one.
  EXPECT_EQ(text(out.localeName, KY_NAME_CHARS), u"USER");
  EXPECT_EQ(ProfilesManager::GetProfileClass(&kHigh, nullptr), STATUS_INVALID_ARG);
}

TEST_F(ProfilesTest, ClassWithoutTextOfItsOwnIsTheEnginesTextWhenItHasOne) {
  const auto resources = root.path() / "resources";
  std::filesystem::create_directories(resources / "strings" / engine::EngineTexts::kEngineProgram);
  // One text per line, number and text parted by a tab. The checks below show which is used where:
  // 1013 for a system scheme and 1014 for a profile the user made.
  enginetest::writeFile(resources / "strings" / engine::EngineTexts::kEngineProgram / "en-US.txt",
                        "1013\tSystem scheme\n1014\tOwn profile\n");
  ::setenv("TAMREL_RESOURCES_DIR", resources.c_str(), 1);
  engine::EngineTexts engineTexts;
  engineTexts.InitializeLocalizedStringsEngine();
  ASSERT_EQ(engineTexts.SetLocale(u"en-US"), STATUS_OK);
  // Handed to the fixture before start(), so that the manager has the texts from the beginning.
  texts = &engineTexts;
  start();
  const _KYLocaleInfo empty{};
  ASSERT_EQ(ProfilesManager::SetProfileClass(&kSaver, &empty), STATUS_OK);
  GUID made{};
  ASSERT_EQ(ProfilesManager::DuplicateProfile(&kBalanced, &made, u"Mine", u""), STATUS_OK);
  _KYLocaleInfo out{};
  ASSERT_EQ(ProfilesManager::GetProfileClass(&kSaver, &out), STATUS_OK);
  EXPECT_EQ(text(out.localeName, KY_NAME_CHARS), u"System scheme");
  ASSERT_EQ(ProfilesManager::GetProfileClass(&made, &out), STATUS_OK);
  EXPECT_EQ(text(out.localeName, KY_NAME_CHARS), u"Own profile");
  // engineTexts is a local of this test and is destroyed when the body ends. The manager has to be
  // stopped before that, or it would hold a pointer to an object that is gone.
  stop();
  texts = nullptr;
  ::unsetenv("TAMREL_RESOURCES_DIR");
}

TEST_F(ProfilesTest, DeleteRemovesProfileSchemeAndFileButNeverTheActiveProfile) {
  start();
  // The active profile is refused like a bad argument and stays in the list, so there is no moment
  // without an active profile.
  EXPECT_EQ(ProfilesManager::DeleteProfile(&kBalanced), STATUS_INVALID_ARG);
  EXPECT_EQ(ProfilesManager::GetProfileCount(), 3u);

  const GUID noScheme = makeProfileWithoutScheme(u"Quiet");
  ASSERT_EQ(ProfilesManager::GetProfileCount(), 4u);
  // Once with a scheme and once without: a missing scheme must not make the deletion fail.
  for (const GUID& g : {kSaver, noScheme}) {
    EXPECT_EQ(ProfilesManager::DeleteProfile(&g), STATUS_OK);
    EXPECT_EQ(recorder.count(ProfileDeleted, g), 1);
    EXPECT_FALSE(std::filesystem::exists(fileOf(g)));
    EXPECT_FALSE(plat::power::schemeName(g).has_value());
    EXPECT_FALSE(hasProfile(g));
    // A second deletion finds no profile and is refused; it does not count as done already.
    EXPECT_EQ(ProfilesManager::DeleteProfile(&g), STATUS_INVALID_ARG);
  }
  // A scheme or file left behind would turn into a profile again at this start, so the count of 2
  // confirms that both are gone.
  restart();
  EXPECT_EQ(ProfilesManager::GetProfileCount(), 2u);
  EXPECT_FALSE(hasProfile(kSaver));
  EXPECT_FALSE(hasProfile(noScheme));
}

TEST_F(ProfilesTest, ProfileWithoutSchemeKeepsItsStoredTexts) {
  start();
  const GUID g = makeProfileWithoutScheme(u"Quiet");
  _KYProfileInfo info;
  ASSERT_EQ(ProfilesManager::GetProfileInfo(&g, &info), STATUS_OK);
  EXPECT_EQ(info.PMVisible, 0u);
  EXPECT_EQ(info.profileId, g);
  // There is no scheme to read the texts from, so they have to come from what the profile itself
  // has stored.
  EXPECT_EQ(text(info.profileName, KY_NAME_CHARS), u"Quiet");
  EXPECT_EQ(text(info.profileDescription, KY_DESCRIPTION_CHARS), u"Has no scheme");
}

}  // namespace

namespace {

using namespace profilestest;

TEST_F(ProfilesTest, SecondStartWithoutAStopIsRefusedAndKeepsTheRunningOne) {
  start();
  // A module manager of its own, so that a second start which replaced the running one would also
  // bring other modules.
  engine::ModulesManager other(folder.path(), nullptr);
  engine::ProfilesManagerSetup setup;
  setup.modules = &other;
  setup.profilesFolder = profilesDir();
  EXPECT_FALSE(engine::InitializeProfilesManager(setup));
  EXPECT_EQ(engine::ProfilesManager::GetProfileCount(), 3u);
  // The running manager still answers with its module's value, so the refused start has not
  // touched its profiles or its modules.
  EXPECT_EQ(get(kHigh, testmod::kPropU32), 10u);
}

}  // namespace

// A value the engine refuses never reaches a module, whichever module holds
// the value and whether the profile is active or not.
TEST_F(ProfilesTest, RefusedValueTypeOrPowerTypeNeverReachesTheModule) {
  start({"good", "all_profiles"});
  struct Case {
    const char* what;
    // The references point to constants that live longer than the table, so nothing is copied into
    // the rows.
    const GUID& profile;
    const GUID& module;
    const char* library;
    _KYPropertyValue value;
    std::uint32_t powerType;
    _KYStatus answer;
  };
  // There are two ways to a module: through the active profile, and through a module that takes
  // the values of inactive profiles too. Each is tried with a wrong value type and a wrong power
  // type, because a check made on one way does not protect the other.
  const Case cases[] = {
      {"INT32 for UINT32, active profile", kBalanced, testmod::kGood, "good.so", makeInt32Value(-5), KY_AC,
       STATUS_INVALID_VALUE_TYPE},
      {"power type 3, active profile", kBalanced, testmod::kGood, "good.so", makeUInt32Value(5), 3,
       STATUS_INVALID_POWER_TYPE},
      {"INT32 for UINT32, module of all profiles", kSaver, testmod::kAllProfiles, "all_profiles.so",
       makeInt32Value(-5), KY_AC, STATUS_INVALID_VALUE_TYPE},
      {"power type 3, module of all profiles", kSaver, testmod::kAllProfiles, "all_profiles.so",
       makeUInt32Value(5), 3, STATUS_INVALID_POWER_TYPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A power type of 3 is neither AC nor DC and must not end up stored under DC, so that value is
    // compared before and after.
    const std::uint32_t dcBefore = get(c.profile, testmod::kPropU32, c.module, KY_DC);
    folder.clearTrace();
    EXPECT_EQ(ProfilesManager::SetPropertyValueFn(&c.profile, &c.module, &testmod::kGroupA, &testmod::kPropU32,
                                                  static_cast<_KYPowerType>(c.powerType), &c.value, 1),
              c.answer);
    EXPECT_TRUE(moduleSets(c.library).empty());
    EXPECT_EQ(get(c.profile, testmod::kPropU32, c.module, KY_DC), dcBefore);
  }
  // A good value still goes through.
  EXPECT_EQ(set(kBalanced, testmod::kPropU32, 9), STATUS_OK);
  // The trace was cleared in the last round and the refused call added nothing, so the one call is
  // the good value. This also shows that the empty traces above were not due to a module that
  // cannot be reached.
  EXPECT_EQ(moduleSets().size(), 1u);
}
