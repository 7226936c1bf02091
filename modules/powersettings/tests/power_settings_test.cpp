// The power-settings library loaded by the real engine core on a fresh
// root: its groups and properties are the power store's, its values the
// value indexes of each profile's own scheme.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/profiles_manager.h"
#include "modules/template/tests/engine_harness.h"
#include "platform/core/text.h"
#include "platform/power/power.h"
#include "tests/support/power_store.h"

namespace {

namespace power = plat::power;
using kymodtest::u32;

constexpr GUID kModule = GUID_POWER_SETTINGS_MODULE;
// Each of these GUIDs names a power scheme and the engine profile that belongs to it, so the tests
// pass one value both to the engine and to the power store.
constexpr GUID kBalanced = power::kSchemeBalanced;
constexpr GUID kHigh = power::kSchemeHighPerformance;
using namespace tamrel::test::power_ids;
// Used as a profile ID with no scheme behind it; a scheme under this GUID exists only while that
// profile is active.
constexpr GUID kOwnless = guidLiteral("{5A0D7E21-4C3B-4E8F-9D16-0B2C7A9E4F31}");

// Expected texts are read straight from the store, past the module and its kept texts. A first
// call with a null buffer asks for the size in bytes, a second fetches them. A failed read and a
// missing text both come back empty.
template <typename Read>
std::u16string storeText(Read read) {
  std::uint32_t size = 0;
  if (read(nullptr, &size) != 0 || size < 2) return {};
  std::vector<std::uint8_t> bytes(size);
  if (read(bytes.data(), &size) != 0) return {};
  // Halving rounds down, so an odd size cannot make the copy read past the buffer.
  std::u16string t(size / 2, u'\0');
  std::memcpy(t.data(), bytes.data(), t.size() * 2);
  // Building from c_str() stops at the first NUL: a two-letter text stored with its terminator has
  // size 6, fills three units here and returns two.
  return std::u16string(t.c_str());
}

// Reads a value index from the scheme itself, without the engine. Paired with held(), it tells a
// value that reached the store from one that only the engine knows.
std::uint32_t index(const GUID& scheme, const GUID& sub, const GUID& setting, _KYPowerType pt) {
  // The start value is none that the tests expect, so a read that writes nothing cannot pass for a
  // real index such as 0.
  std::uint32_t v = 0xDEADBEEF;
  // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so fit
  // only void functions.
  if (pt == KY_AC)
    EXPECT_EQ(power::readACValueIndex(&scheme, &sub, &setting, &v), 0);
  else
    EXPECT_EQ(power::readDCValueIndex(&scheme, &sub, &setting, &v), 0);
  return v;
}

class PowerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table and the exports are fetched only from a started engine. If the start fails, both
    // pointers stay null and gtest skips the test body.
    ASSERT_TRUE(engine.start());
    t = engine.table();
    fn = &engine.exportsOf(kModule);
  }

  // Hands the status back unchecked, since several tests expect a refusal.
  _KYStatus set(const GUID& profile, const GUID& sub, const GUID& setting, _KYPowerType pt,
                const _KYPropertyValue& v) {
    return t->EngineSetPropertyValue(&profile, &kModule, &sub, &setting, pt, &v);
  }
  // The engine's own copy of the value, which need not match the scheme: a profile without a
  // scheme still has one. The type is checked too, as only the uint32 member is read.
  std::uint32_t held(const GUID& profile, const GUID& sub, const GUID& setting, _KYPowerType pt) {
    _KYPropertyValue v{};
    EXPECT_EQ(t->EngineGetPropertyValue(&profile, &kModule, &sub, &setting, pt, &v), STATUS_OK);
    EXPECT_EQ(v.type, KY_UINT32);
    return v.uint32Value;
  }

  // Constructed with the fixture but started in SetUp, which leaves a derived fixture time to put
  // files under its root first.
  kymodtest::EngineHarness engine{{"PowerSettings.so"}};
  const KYEngineCallbacks* t = nullptr;
  const engine::ModuleExports* fn = nullptr;
};

// Store and engine are walked side by side by index, so the order must match as well as the
// content. The module leaves out a setting whose range or value count cannot be read; one such
// setting would make the property counts differ.
TEST_F(PowerSettingsTest, ListsEverySubgroupAndSettingOfTheStoreWithItsTexts) {
  _KYModuleInfo module{};
  ASSERT_EQ(t->EngineGetModuleInfo(&kModule, &module), STATUS_OK);
  EXPECT_EQ(plat::fixedView(module.moduleName), u"Power Settings");
  // Asked of the module's export directly, because the flags checked below belong to the module's
  // fuller record.
  _KYMModuleInfo full{};
  ASSERT_EQ(fn->GetModuleInfo(&kModule, &full), STATUS_OK);
  EXPECT_EQ(full.moduleHidden, 0u);
  EXPECT_EQ(full.allProfilesAware, 1u);
  EXPECT_EQ(full.engineKeepsValues, 1u);

  const std::vector<GUID> subgroups = tamrel::test::powerListed(&kBalanced, nullptr, power::Access::Subgroup);
  // A fixed count keeps the loops from passing on an empty list.
  ASSERT_EQ(subgroups.size(), 6u);
  std::uint32_t count = 0;
  ASSERT_EQ(t->EngineGetGroupCount(&kModule, &count), STATUS_OK);
  // Fatal on a mismatch, because count goes on to index subgroups.
  ASSERT_EQ(count, subgroups.size());
  for (std::uint32_t i = 0; i < count; ++i) {
    const GUID sub = subgroups[i];
    _KYMGroupInfo g{};
    ASSERT_EQ(t->EngineGetGroupInfoByIndex(&kModule, i, &g), STATUS_OK);
    EXPECT_EQ(g.info.groupId, sub);
    EXPECT_EQ(plat::fixedView(g.info.groupName), storeText([&](std::uint8_t* b, std::uint32_t* s) {
                return power::readFriendlyName(nullptr, &sub, nullptr, b, s);
              }));
    EXPECT_FALSE(plat::fixedView(g.info.groupDescription).empty());

    const std::vector<GUID> settings = tamrel::test::powerListed(&kBalanced, &sub, power::Access::Setting);
    std::uint32_t n = 0;
    ASSERT_EQ(t->EngineGetPropertiesCount(&kModule, &sub, &n), STATUS_OK);
    ASSERT_EQ(n, settings.size());
    for (std::uint32_t j = 0; j < n; ++j) {
      const GUID id = settings[j];
      _KYMPropertyInfo p{};
      ASSERT_EQ(t->EngineGetPropertyInfoByIndex(&kModule, &sub, j, &p), STATUS_OK);
      EXPECT_EQ(p.info.propertyId, id);
      EXPECT_EQ(p.info.propertyType, KY_UINT32);
      // The OR is zero only if all three flags are.
      EXPECT_EQ(p.info.arrayProperty | p.info.isReadOnly | p.info.isVolatile, 0u);
      EXPECT_EQ(plat::fixedView(p.info.propertyName), storeText([&](std::uint8_t* b, std::uint32_t* s) {
                  return power::readFriendlyName(nullptr, &sub, &id, b, s);
                }));
      EXPECT_EQ(plat::fixedView(p.info.unitsString), storeText([&](std::uint8_t* b, std::uint32_t* s) {
                  return power::readValueUnitsSpecifier(&sub, &id, b, s);
                }));
      std::uint32_t listedValues = 0;
      ASSERT_EQ(power::possibleValueCount(&sub, &id, &listedValues), 0);
      EXPECT_EQ(p.info.possibleValuesCount, listedValues);
      if (listedValues == 0) {
        std::uint32_t min = 0, max = 0;
        power::readValueMin(&sub, &id, &min);
        power::readValueMax(&sub, &id, &max);
        EXPECT_EQ(p.info.minValue.uint32Value, min);
        EXPECT_EQ(p.info.maxValue.uint32Value, max);
      } else {
        // A listed setting takes indexes from 0, so four listed values give a maximum of 3.
        EXPECT_EQ(p.info.maxValue.uint32Value, listedValues - 1);
      }
    }
  }

  _KYPossibleValue v{};
  // The lid action lists four values, 0 to 3. Index 3 is the last, and its data equals its index;
  // index 4 below is refused.
  ASSERT_EQ(t->EngineGetPropertyPossibleValue(&kModule, &kButtons, &kLidAction, 3, &v), STATUS_OK);
  EXPECT_EQ(v.value.uint32Value, 3u);
  EXPECT_EQ(plat::fixedView(v.friendlyName), u"Shut down");
  EXPECT_NE(t->EngineGetPropertyPossibleValue(&kModule, &kButtons, &kLidAction, 4, &v), STATUS_OK);
  _KYMPropertyInfo p{};
  // The display setting exists, but not under the buttons subgroup. The lookup searches only the
  // subgroup it is given, so the pair is invalid.
  EXPECT_EQ(t->EngineGetPropertyInfo(&kModule, &kButtons, &kDisplayOff, &p), STATUS_INVALID_ARG);
}

TEST_F(PowerSettingsTest, TextsWrittenToTheStoreAfterTheyWereReadAreAnsweredAtTheNextQuery) {
  _KYMPropertyInfo p{};
  // These first queries let the module keep its texts before the store changes. Without them the
  // later answers would be first reads and would not show that outdated texts are replaced.
  ASSERT_EQ(t->EngineGetPropertyInfo(&kModule, &kDisplay, &kBrightness, &p), STATUS_OK);
  const std::u16string before(plat::fixedView(p.info.propertyName));
  ASSERT_FALSE(before.empty());
  _KYMGroupInfo g{};
  ASSERT_EQ(t->EngineGetGroupInfo(&kModule, &kButtons, &g), STATUS_OK);
  _KYPossibleValue v{};
  ASSERT_EQ(t->EngineGetPropertyPossibleValue(&kModule, &kButtons, &kLidAction, 3, &v), STATUS_OK);

  // As another program would, through the store.
  auto write = [](auto call, const GUID* sub, const GUID* setting, const std::u16string& text) {
    // The null scheme addresses the text of the subgroup or setting itself; a null setting means
    // the subgroup's own text. The size is in bytes with the terminator: "Screen light" has 12
    // characters, so 26 bytes.
    return call(nullptr, sub, setting, reinterpret_cast<const std::uint8_t*>(text.c_str()),
                static_cast<std::uint32_t>((text.size() + 1) * 2));
  };
  ASSERT_EQ(write(power::writeFriendlyName, &kDisplay, &kBrightness, u"Screen light"), 0);
  ASSERT_EQ(write(power::writeDescription, &kButtons, nullptr, u"What the buttons do"), 0);
  for (int round = 0; round < 2; ++round) {  // the second answer comes from what was kept
    ASSERT_EQ(t->EngineGetPropertyInfo(&kModule, &kDisplay, &kBrightness, &p), STATUS_OK);
    EXPECT_EQ(plat::fixedView(p.info.propertyName), u"Screen light");
    ASSERT_EQ(t->EngineGetPropertyInfoByIndex(&kModule, &kButtons, 0, &p), STATUS_OK);
    EXPECT_FALSE(plat::fixedView(p.info.propertyName).empty());
    ASSERT_EQ(t->EngineGetGroupInfo(&kModule, &kButtons, &g), STATUS_OK);
    EXPECT_EQ(plat::fixedView(g.info.groupDescription), u"What the buttons do");
    // A text nobody changed must come through the reread intact, still at its own index.
    ASSERT_EQ(t->EngineGetPropertyPossibleValue(&kModule, &kButtons, &kLidAction, 3, &v), STATUS_OK);
    EXPECT_EQ(plat::fixedView(v.friendlyName), u"Shut down");
    EXPECT_EQ(v.value.uint32Value, 3u);
  }
  // A second change to the same text: the kept "Screen light" must give way in turn.
  ASSERT_EQ(write(power::writeFriendlyName, &kDisplay, &kBrightness, before), 0);
  ASSERT_EQ(t->EngineGetPropertyInfo(&kModule, &kDisplay, &kBrightness, &p), STATUS_OK);
  EXPECT_EQ(plat::fixedView(p.info.propertyName), before);
}

TEST_F(PowerSettingsTest, ProfilesStartFromTheirSchemesAndDefaultsAreTheStoresDefaults) {
  for (const GUID& scheme : {kBalanced, kHigh}) {
    for (_KYPowerType pt : {KY_AC, KY_DC}) {
      EXPECT_EQ(held(scheme, kDisplay, kDisplayOff, pt), index(scheme, kDisplay, kDisplayOff, pt));
      std::uint32_t def = 0;
      // The AC or DC reader is picked first, then called on the profile's own scheme, the one the
      // module tries first as well.
      ASSERT_EQ((pt == KY_AC ? power::readACDefaultIndex : power::readDCDefaultIndex)(&scheme, &kDisplay,
                                                                                      &kDisplayOff, &def),
                0);
      _KYPropertyValue v{};
      ASSERT_EQ(t->EngineGetPropertyDefaultValue(&scheme, &kModule, &kDisplay, &kDisplayOff, pt, &v), STATUS_OK);
      EXPECT_EQ(v.uint32Value, def);
    }
  }
  EXPECT_EQ(held(kHigh, kDisplay, kDisplayOff, KY_AC), 900u);  // not Balanced's 600
}

TEST_F(PowerSettingsTest, ValuesGoIntoTheProfilesOwnSchemeAndBadOnesAreRefused) {
  struct Case {
    const char* name;
    GUID profile, sub, setting;
    _KYPowerType pt;
    _KYPropertyValue value;
    _KYStatus status;
    // False where the store has no such subgroup and setting pair; index() and held() would then
    // fail by themselves, so only the status is checked.
    bool known = true;  // the subgroup holds the setting
  };
  const Case cases[] = {
      {"active profile, AC", kBalanced, kDisplay, kBrightness, KY_AC, u32(42), STATUS_OK},
      {"inactive profile, DC", kHigh, kDisplay, kDisplayOff, KY_DC, u32(1234), STATUS_OK},
      {"last listed value", kHigh, kButtons, kLidAction, KY_AC, u32(3), STATUS_OK},
      {"above the range", kBalanced, kDisplay, kBrightness, KY_AC, u32(101), STATUS_INVALID_ARG},
      {"past the listed values", kHigh, kButtons, kLidAction, KY_DC, u32(4), STATUS_INVALID_ARG},
      {"not a value index", kBalanced, kDisplay, kBrightness, KY_DC, kymodtest::str(u"50"),
       STATUS_INVALID_VALUE_TYPE},
      {"setting of another subgroup", kBalanced, kButtons, kBrightness, KY_AC, u32(1), STATUS_INVALID_ARG, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh for each case, because earlier writes remain: the first case leaves AC
    // brightness at 42, so the refused 101 must leave 42 and not the initial value.
    const std::uint32_t before = c.known ? index(c.profile, c.sub, c.setting, c.pt) : 0;
    const std::uint32_t heldBefore = c.known ? held(c.profile, c.sub, c.setting, c.pt) : 0;
    EXPECT_EQ(set(c.profile, c.sub, c.setting, c.pt, c.value), c.status);
    if (!c.known) continue;
    const std::uint32_t expected = c.status == STATUS_OK ? c.value.uint32Value : before;
    EXPECT_EQ(index(c.profile, c.sub, c.setting, c.pt), expected);
    // On success the scheme and the engine must agree on the new value; on a refusal each is
    // compared with its own earlier reading.
    EXPECT_EQ(held(c.profile, c.sub, c.setting, c.pt), c.status == STATUS_OK ? expected : heldBefore);
  }
  // The other power type and the other schemes are untouched.
  EXPECT_EQ(index(kBalanced, kDisplay, kBrightness, KY_DC), 75u);
  EXPECT_EQ(index(kHigh, kDisplay, kBrightness, KY_AC), 100u);
}

TEST_F(PowerSettingsTest, AChangeMadeOutsideReachesTheProfileAndItsClients) {
  // As another program would: write the active scheme's indexes, then apply them.
  ASSERT_EQ(power::writeACValueIndex(&kBalanced, &kDisplay, &kBrightness, 33), 0);
  ASSERT_EQ(power::writeDCValueIndex(&kBalanced, &kDisplay, &kDisplayOff, 77), 0);
  // Activation brings the writes to the module's attention. It compares the scheme's indexes with
  // the engine's copies and reports those that differ, here 33 and 77.
  ASSERT_EQ(power::setActiveScheme(kBalanced), 0);
  for (const auto& [setting, pt] : {std::pair{kBrightness, KY_AC}, std::pair{kDisplayOff, KY_DC}}) {
    EXPECT_TRUE(engine.notifications().waitFor([&](const _KYNotificationInfo& r) {
      return r.notificationType == PropertyValueChanged && r.profileGuid == kBalanced && r.moduleGuid == kModule &&
             r.groupGuid == kDisplay && r.propertyGuid == setting && r.powerType == pt;
    }));
  }
  EXPECT_EQ(held(kBalanced, kDisplay, kBrightness, KY_AC), 33u);
  EXPECT_EQ(held(kBalanced, kDisplay, kDisplayOff, KY_DC), 77u);
  // Values the engine holds already are not reported again when they take
  // effect: neither at the next activation nor at a change of power source.
  engine.notifications().clear();
  // Setting through the engine puts 12 into both the scheme and the engine's copy, so the
  // comparison at the next activation finds nothing to report. Its own notification is the one
  // exception allowed in the loop below.
  ASSERT_EQ(set(kBalanced, kDisplay, kBrightness, KY_DC, u32(12)), STATUS_OK);
  ASSERT_EQ(power::setActiveScheme(kBalanced), 0);
  ASSERT_EQ(power::setSimulatedPowerSource(power::PowerSource::Dc), 0);
  // Waiting for the power source notice gives the events above time to arrive before the snapshot
  // is taken.
  ASSERT_TRUE(engine.notifications().waitFor(
      [](const _KYNotificationInfo& r) { return r.notificationType == PowerConditionChanged; }));
  for (const auto& r : engine.notifications().snapshot()) {
    if (r.notificationType != PropertyValueChanged) continue;
    EXPECT_TRUE(r.propertyGuid == kBrightness && r.powerType == KY_DC) << guidToString(r.propertyGuid);
  }
  EXPECT_EQ(held(kBalanced, kDisplay, kBrightness, KY_DC), 12u);
}

TEST_F(PowerSettingsTest, DuplicateCarriesTheSourcesValuesIntoItsNewScheme) {
  // Changed before the copy is made, so 61 below shows that current values are carried over.
  ASSERT_EQ(set(kHigh, kDisplay, kBrightness, KY_DC, u32(61)), STATUS_OK);
  GUID copy{};
  ASSERT_EQ(engine::ProfilesManager::DuplicateProfile(&kHigh, &copy, u"Copy", u"A copy"), STATUS_OK);
  EXPECT_EQ(index(copy, kDisplay, kBrightness, KY_DC), 61u);
  EXPECT_EQ(held(copy, kDisplay, kBrightness, KY_DC), 61u);
  EXPECT_EQ(index(copy, kDisplay, kDisplayOff, KY_AC), 900u);
  // The copy's scheme is its own.
  ASSERT_EQ(set(copy, kDisplay, kBrightness, KY_DC, u32(62)), STATUS_OK);
  EXPECT_EQ(index(kHigh, kDisplay, kBrightness, KY_DC), 61u);
}

// A profile without a scheme of its own, saved before the engine starts.
class OwnlessProfileTest : public PowerSettingsTest {
 protected:
  // The profile file has to be in place before the base SetUp starts the engine. The stream is a
  // temporary, closed at the end of its statement, so the file is complete by then. DC is 21 and
  // AC 22, so swapped power types would show.
  void SetUp() override {
    const auto folder = engine.root().path() / "profiles";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (guidToString(kOwnless) + ".xml"))
        << "<?xml version='1.0'?>\n<profile readOnly=\"0\" PMVisible=\"0\"><profileName>Ownless</profileName>"
           "<profileDescription>No scheme</profileDescription><profileClass></profileClass>"
           "<module><moduleId>"
        << guidToString(kModule) << "</moduleId><group><groupId>" << guidToString(kDisplay)
        << "</groupId><property><propertyId>" << guidToString(kBrightness)
        << "</propertyId><DCValue>21</DCValue><ACValue>22</ACValue></property></group></module></profile>\n";
    PowerSettingsTest::SetUp();
  }
};

TEST_F(OwnlessProfileTest, KeepsItsValuesInTheFileAndCarriesThemIntoItsTemporaryScheme) {
  EXPECT_EQ(held(kOwnless, kDisplay, kBrightness, KY_AC), 22u);
  EXPECT_EQ(held(kOwnless, kDisplay, kBrightness, KY_DC), 21u);
  // With no scheme to write to, the module accepts the value and the engine alone keeps it. The
  // range check comes before the scheme check, so 500 is refused all the same.
  ASSERT_EQ(set(kOwnless, kDisplay, kBrightness, KY_DC, u32(23)), STATUS_OK);
  EXPECT_EQ(set(kOwnless, kDisplay, kBrightness, KY_DC, u32(500)), STATUS_INVALID_ARG);
  EXPECT_FALSE(power::schemeName(kOwnless));  // still no scheme

  ASSERT_EQ(engine::ProfilesManager::SetActiveProfile(&kOwnless), STATUS_OK);
  // The temporary scheme is read only once the profile is reported active.
  ASSERT_TRUE(engine.notifications().waitForActive(kOwnless));
  EXPECT_EQ(index(kOwnless, kDisplay, kBrightness, KY_AC), 22u);
  // 23 is the value set above, not the 21 from the file: the scheme is filled from what the engine
  // holds now.
  EXPECT_EQ(index(kOwnless, kDisplay, kBrightness, KY_DC), 23u);
  // Settings it never held come from the scheme it was made from.
  EXPECT_EQ(index(kOwnless, kDisplay, kDisplayOff, KY_AC), 600u);
  EXPECT_EQ(held(kOwnless, kDisplay, kBrightness, KY_AC), 22u);

  ASSERT_EQ(engine::ProfilesManager::SetActiveProfile(&kHigh), STATUS_OK);
  // Switching to another profile removes the temporary scheme, while the engine still answers with
  // 23.
  EXPECT_FALSE(power::schemeName(kOwnless));
  EXPECT_EQ(held(kOwnless, kDisplay, kBrightness, KY_DC), 23u);
}

}  // namespace
