// The power-settings module in the real engine program on a fresh system
// root, seen through the client library, the platform tool and the profiles
// tool: every profile's power settings are its scheme's value indexes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ky_client.h"
#include "platform/core/known_folders.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "platform/power/power.h"
#include "platform/service/process.h"
#include "platform/service/service_control.h"
#include "tests/support/engine_process.h"
#include "tests/support/notifications.h"
#include "tests/support/power_store.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
namespace power = plat::power;
namespace reg = plat::reg;
namespace svc = plat::svc;
using namespace std::chrono_literals;

constexpr GUID kModule = GUID_POWER_SETTINGS_MODULE;
constexpr GUID kBalanced = power::kSchemeBalanced;
constexpr GUID kHigh = power::kSchemeHighPerformance;
using namespace tamrel::test::power_ids;
// A profile beyond the built-in ones. The same GUID names the power scheme, the engine's profile
// file and the tool's default file, which is how the restore test ties the three together.
constexpr GUID kCustom = guidLiteral("{6E8C4E1A-3B0D-4C5E-9A61-2F7D0B5C9A11}");
constexpr char16_t kEngineService[] = u"ORV TamrelUtility Service";
constexpr int kWaitMs = 30000;

using tamrel::test::readFile;
using tamrel::test::writeFile;

// Built at each call rather than kept in a constant, so the folder is looked up while the test's
// root is in place.
fs::path profileFile(const GUID& profile) {
  return plat::knownFolder(plat::KnownFolder::ProgramData) / "ORV" / "TamrelUtility2" / "Profiles" /
         (guidToString(profile) + ".xml");
}

using tamrel::test::ProgramRun;

// English texts, whatever the machine's language.
ProgramRun runProgram(const fs::path& program, const std::vector<std::string>& args, const fs::path& outputFile) {
  // An empty LC_ALL or LC_MESSAGES counts as unset, so LANG decides; values inherited from the
  // machine would otherwise override it and change the output the tests search.
  return tamrel::test::runProgram(program, args, outputFile, {"LANG=C.UTF-8", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES="});
}

// The line "  {SETTING}  name  ac N  dc M" of `power settings SCHEME`.
std::string settingLine(const std::string& listing, const GUID& setting) {
  // The two spaces on each side tie the match to the GUID column of the listing.
  const std::size_t at = listing.find("  " + guidToString(setting) + "  ");
  // An empty result makes the caller's search for "ac N  dc M" fail, so a missing setting shows up
  // as a failed expectation.
  if (at == std::string::npos) return {};
  // On a last line without a newline, find gives npos and the length becomes huge; substr cuts it
  // at the end of the text.
  return listing.substr(at, listing.find('\n', at) - at);
}

// Adds a wait for one particular value change to the shared recorder. The value itself is not
// compared, so a test reads it back afterwards.
struct Recorder : tamrel::test::NotificationRecorder {
  bool waitValueChanged(const GUID& profile, const GUID& setting, _KYPowerType pt, std::chrono::seconds limit = 20s) {
    // The predicate searches the whole list it is handed, so unrelated notifications around the
    // wanted one do not matter. Profile, module, setting and power type must all match in the same
    // entry.
    return waitUntil(
        [&](const std::vector<_KYNotificationInfo>& got) {
          for (const auto& r : got)
            if (r.notificationType == PropertyValueChanged && r.profileGuid == profile && r.moduleGuid == kModule &&
                r.propertyGuid == setting && r.powerType == pt)
              return true;
          return false;
        },
        limit);
  }
};

// Runs the engine as a child process with the client library connected to it. The engine is
// optional because it is built only in SetUp, and the connected flag tells TearDown whether there
// is a client session to close.
class PowerSettingsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the engine is launched, so the engine does not start under another supply mode. A
    // fatal failure here skips the test body, but TearDown still runs.
    ASSERT_EQ(power::setSupplyMode(power::SupplyMode::Simulated), 0u);
    engine.emplace(root.path(), tamrel::test::binDir() / "TamrelUtility2Service",
                   std::vector<fs::path>{tamrel::test::binDir() / "PowerSettings.so"});
    start();
  }
  void TearDown() override {
    if (connected) {
      KYUnregisterNotificationHandler(nullptr, nullptr);
      KYUninitializeTamrelEngine();
    }
    // Empty when SetUp failed before creating the engine. The client is closed first, while the
    // engine is still there to answer it.
    if (engine) engine->stop();
  }

  // The order matters: the process must run and report ready before the client connects. The flag
  // is set last, so a failed step leaves nothing for TearDown to disconnect.
  void start() {
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(engine->waitReady());
    ASSERT_EQ(KYInitializeTamrelEngine(), STATUS_OK);
    connected = true;
  }
  // Stops and starts the same engine object on the same root, so whatever is read afterwards must
  // have come from stored data. The flag is cleared before the stop; if the new start fails,
  // TearDown does not close the client a second time.
  void restart() {
    KYUnregisterNotificationHandler(nullptr, nullptr);
    KYUninitializeTamrelEngine();
    connected = false;
    engine->stop();
    start();
  }

  // Uses EXPECT because a function that returns a value cannot contain ASSERT. The type is checked
  // before the union-like value is trusted as a 32-bit number.
  std::uint32_t value(const GUID& profile, const GUID& sub, const GUID& setting, _KYPowerType pt) {
    _KYPropertyValue v{};
    EXPECT_EQ(KYGetPropertyValue(&profile, &kModule, &sub, &setting, pt, &v), STATUS_OK);
    EXPECT_EQ(v.type, KY_UINT32);
    return v.uint32Value;
  }
  // Each run writes its own numbered file, tool1.out, then tool2.out, so a later run does not
  // overwrite earlier output.
  ProgramRun tool(const std::vector<std::string>& args) {
    return runProgram(tamrel::test::binDir() / "tamrel-platform", args,
                      root.path() / ("tool" + std::to_string(++runs) + ".out"));
  }

  tamrel::test::TempRoot root;
  std::optional<tamrel::test::EngineProcess> engine;
  bool connected = false;
  int runs = 0;
};

// Walks module, groups and properties through the client by index and compares each id with the
// store's own listing at the same index, so the order must agree as well as the contents.
TEST_F(PowerSettingsE2E, TheEngineListsTheModuleWithEverySubgroupAndSettingOfTheStore) {
  std::int32_t modules = 0;
  ASSERT_EQ(KYGetModulesCount(&modules), STATUS_OK);
  ASSERT_EQ(modules, 1);
  _KYModuleInfo module{};
  ASSERT_EQ(KYGetModuleInfoByIndex(0, &module), STATUS_OK);
  EXPECT_EQ(module.moduleId, kModule);

  const auto subgroups = tamrel::test::powerListed(&kBalanced, nullptr, power::Access::Subgroup);
  std::int32_t groups = 0;
  ASSERT_EQ(KYGetGroupsCount(&kModule, &groups), STATUS_OK);
  // Fatal on purpose: the loop indexes the store's list with the engine's count, and a larger
  // count would read past its end.
  ASSERT_EQ(static_cast<std::size_t>(groups), subgroups.size());
  std::size_t settingsSeen = 0;
  for (std::int32_t i = 0; i < groups; ++i) {
    _KYGroupInfo g{};
    ASSERT_EQ(KYGetGroupInfoByIndex(&kModule, i, &g), STATUS_OK);
    EXPECT_EQ(g.groupId, subgroups[static_cast<std::size_t>(i)]);
    const auto settings = tamrel::test::powerListed(&kBalanced, &g.groupId, power::Access::Setting);
    std::int32_t n = 0;
    ASSERT_EQ(KYGetPropertiesCount(&kModule, &g.groupId, &n), STATUS_OK);
    ASSERT_EQ(static_cast<std::size_t>(n), settings.size());
    for (std::int32_t j = 0; j < n; ++j) {
      _KYPropertyInfo p{};
      ASSERT_EQ(KYGetPropertyInfoByIndex(&kModule, &g.groupId, j, &p), STATUS_OK);
      EXPECT_EQ(p.propertyId, settings[static_cast<std::size_t>(j)]);
      EXPECT_FALSE(plat::fixedView(p.propertyName).empty());
      ++settingsSeen;
    }
  }
  // Without this total, an engine and a store that both listed nothing would pass every comparison
  // above.
  EXPECT_EQ(settingsSeen, 15u);  // the catalog of a fresh root
}

// Follows one value through the scheme, the profile file and an engine restart. It is set on DC
// only, so AC serves as the control.
TEST_F(PowerSettingsE2E, AValueSetThroughTheClientChangesTheSchemeAndSurvivesARestart) {
  const auto v = makeUInt32Value(37);
  ASSERT_EQ(KYSetPropertyValue(&kHigh, &kModule, &kDisplay, &kBrightness, KY_DC, &v), STATUS_OK);
  // 101 is refused for brightness. It goes to AC while 37 went to DC, so the "ac 100  dc 37" check
  // below also proves that the refused value left no trace.
  const auto refused = makeUInt32Value(101);
  EXPECT_EQ(KYSetPropertyValue(&kHigh, &kModule, &kDisplay, &kBrightness, KY_AC, &refused), STATUS_INVALID_ARG);

  // Another program reads the scheme, which shows that the value reached the store and not just
  // the engine's memory.
  const ProgramRun listing = tool({"power", "settings", guidToString(kHigh)});
  ASSERT_EQ(listing.code, 0) << listing.output;
  EXPECT_NE(settingLine(listing.output, kBrightness).find("ac 100  dc 37"), std::string::npos) << listing.output;
  const std::string saved = readFile(profileFile(kHigh));
  EXPECT_NE(saved.find("<moduleId>" + guidToString(kModule) + "</moduleId>"), std::string::npos) << saved;
  EXPECT_NE(saved.find("<DCValue>37</DCValue>"), std::string::npos) << saved;

  restart();
  EXPECT_EQ(value(kHigh, kDisplay, kBrightness, KY_DC), 37u);
  EXPECT_EQ(value(kHigh, kDisplay, kBrightness, KY_AC), 100u);
  // The file is read again because starting up must not write older values over it.
  EXPECT_NE(readFile(profileFile(kHigh)).find("<DCValue>37</DCValue>"), std::string::npos);
}

TEST_F(PowerSettingsE2E, SetIndexFromOutsideReachesAClientAsANotification) {
  Recorder recorder;
  // Registered before the change is made, so the notification cannot come too early to be
  // recorded.
  ASSERT_EQ(KYRegisterNotificationHandler(&Recorder::handler, &recorder), STATUS_OK);
  const ProgramRun r = tool({"power", "set-index", guidToString(kBalanced), guidToString(kSleep), guidToString(kSleepAfter),
                      "dc", "1500"});
  ASSERT_EQ(r.code, 0) << r.output;
  // The change is made by another process, so its arrival is waited for, up to 20 seconds, before
  // the value is read through the client.
  EXPECT_TRUE(recorder.waitValueChanged(kBalanced, kSleepAfter, KY_DC));
  EXPECT_EQ(value(kBalanced, kSleep, kSleepAfter, KY_DC), 1500u);
  // A value the setting does not take is refused by the store.
  EXPECT_NE(tool({"power", "set-index", guidToString(kBalanced), guidToString(kDisplay), guidToString(kBrightness),
                  "ac", "101"})
                .code,
            0);
  EXPECT_EQ(value(kBalanced, kDisplay, kBrightness, KY_AC), 100u);
}

// Checks that a copy starts with the source's values and then lives apart from it: 2400 is set on
// the source, found in the copy, and still stands in the source after the copy is set to 60.
TEST_F(PowerSettingsE2E, ADuplicateCarriesTheSourcesValuesIntoItsNewScheme) {
  const auto v = makeUInt32Value(2400);
  ASSERT_EQ(KYSetPropertyValue(&kHigh, &kModule, &kSleep, &kSleepAfter, KY_AC, &v), STATUS_OK);
  GUID copy{};
  ASSERT_EQ(KYDuplicateProfile(&kHigh, &copy, u"Copy of High", u"Its copy"), STATUS_OK);
  EXPECT_EQ(tamrel::test::powerIndex(copy, kSleep, kSleepAfter, KY_AC), 2400u);
  EXPECT_EQ(value(copy, kSleep, kSleepAfter, KY_AC), 2400u);
  // The test never sets DC, so the copy is compared with whatever the source holds instead of a
  // fixed number.
  EXPECT_EQ(value(copy, kSleep, kSleepAfter, KY_DC), tamrel::test::powerIndex(kHigh, kSleep, kSleepAfter, KY_DC));
  const auto w = makeUInt32Value(60);
  ASSERT_EQ(KYSetPropertyValue(&copy, &kModule, &kSleep, &kSleepAfter, KY_AC, &w), STATUS_OK);
  EXPECT_EQ(tamrel::test::powerIndex(copy, kSleep, kSleepAfter, KY_AC), 60u);
  EXPECT_EQ(tamrel::test::powerIndex(kHigh, kSleep, kSleepAfter, KY_AC), 2400u);
}

// The engine as the service the profiles tool stops and starts again.
class PowerSettingsRestoreE2E : public ::testing::Test {
 protected:
  // The service does not end with the test body, so it is stopped here, before the root member is
  // destroyed. The open call tells whether the test got as far as installing it.
  void TearDown() override {
    KYUninitializeTamrelEngine();
    if (svc::openService(kEngineService) == 0) {
      svc::controlService(kEngineService, svc::kControlStop);
      svc::waitForServiceState(kEngineService, svc::kStateStopped, kWaitMs);
    }
  }
  tamrel::test::TempRoot root;
};

TEST_F(PowerSettingsRestoreE2E, RestoreWritesTheSavedValuesIntoTheSchemeAndTheEngineKeepsThem) {
  ASSERT_EQ(power::setSupplyMode(power::SupplyMode::Simulated), 0u);
  // The engine beside the module only, installed as the service.
  tamrel::test::EngineProcess prepared(root.path(), tamrel::test::binDir() / "TamrelUtility2Service",
                                       {tamrel::test::binDir() / "PowerSettings.so"});
  GUID custom = kCustom;
  // The scheme has to exist under the custom GUID before the engine starts, so that the engine has
  // a profile of that id to set values on. The call takes a pointer, hence the local copy of the
  // constant.
  ASSERT_EQ(power::duplicateScheme(kHigh, &custom), 0u);
  svc::ServiceConfig c;
  c.name = kEngineService;
  c.program = prepared.folder() / "TamrelUtility2Service";
  c.arguments = {u"/launchService"};
  ASSERT_EQ(svc::installService(c), 0u);
  ASSERT_EQ(svc::startService(kEngineService, {u"-start"}), 0u);
  ASSERT_EQ(svc::waitForServiceState(kEngineService, svc::kStateRunning, kWaitMs), 0u);
  // A running service is not yet an engine ready for clients, so both are waited for.
  ASSERT_TRUE(prepared.waitReady());
  ASSERT_EQ(KYInitializeTamrelEngine(), STATUS_OK);
  // 70 differs from the 44 in the default file, so reading 44 later can only mean that the restore
  // replaced it.
  const auto changed = makeUInt32Value(70);
  ASSERT_EQ(KYSetPropertyValue(&kCustom, &kModule, &kDisplay, &kBrightness, KY_AC, &changed), STATUS_OK);
  KYUninitializeTamrelEngine();

  // The profiles tool with a default file for the profile.
  const fs::path app = root.path() / "app";
  // The recursive copy below creates just the last folder of its target, so the parents must exist
  // first.
  fs::create_directories(app / "resources" / "strings");
  fs::copy_file(tamrel::test::binDir() / "Profiles", app / "Profiles");
  fs::copy(tamrel::test::sourceDir() / "resources" / "strings" / "Profiles", app / "resources" / "strings" / "Profiles",
           fs::copy_options::recursive);
  writeFile(app / "resources" / "profiles" / "en-US" / "ProfileList.txt",
            guidToString(kCustom) + "\nQuiet\nQuiet description\nQuiet class\n" + guidToString(kHigh) + "\n\n");
  // DC is 33 and AC is 44: different from each other, so swapped values would be noticed.
  writeFile(app / "resources" / "profiles" / "Profiles" / (guidToString(kCustom) + ".xml"),
            "<?xml version=\"1.0\"?>\n<profile readOnly=\"0\" PMVisible=\"1\">\n\t<profileName>Q</profileName>\n"
            "\t<profileDescription>d</profileDescription>\n\t<profileClass>c</profileClass>\n\t<module><moduleId>" +
                guidToString(kModule) + "</moduleId><group><groupId>" + guidToString(kDisplay) +
                "</groupId><property><propertyId>" + guidToString(kBrightness) +
                "</propertyId><DCValue>33</DCValue><ACValue>44</ACValue></property></group></module>\n</profile>\n");
  const ProgramRun r = runProgram(app / "Profiles", {"-restore", "en-US"}, root.path() / "profiles.out");
  ASSERT_EQ(r.code, 0) << r.output;
  // Read straight from the store before any client connects, so these checks do not depend on the
  // engine's answers.
  EXPECT_EQ(tamrel::test::powerIndex(kCustom, kDisplay, kBrightness, KY_AC), 44u);
  EXPECT_EQ(tamrel::test::powerIndex(kCustom, kDisplay, kBrightness, KY_DC), 33u);

  // The tool started the engine again: it answers the restored values and
  // leaves them in the scheme.
  ASSERT_EQ(svc::waitForServiceState(kEngineService, svc::kStateRunning, kWaitMs), 0u);
  ASSERT_TRUE(prepared.waitReady());
  ASSERT_EQ(KYInitializeTamrelEngine(), STATUS_OK);
  _KYPropertyValue v{};
  ASSERT_EQ(KYGetPropertyValue(&kCustom, &kModule, &kDisplay, &kBrightness, KY_AC, &v), STATUS_OK);
  EXPECT_EQ(v.uint32Value, 44u);
  ASSERT_EQ(KYGetPropertyValue(&kCustom, &kModule, &kDisplay, &kBrightness, KY_DC, &v), STATUS_OK);
  EXPECT_EQ(v.uint32Value, 33u);
  // Checked a second time because the engine, on starting, could have written its earlier 70 back
  // into the scheme.
  EXPECT_EQ(tamrel::test::powerIndex(kCustom, kDisplay, kBrightness, KY_AC), 44u);
  const std::string saved = readFile(profileFile(kCustom));
  EXPECT_NE(saved.find("<ACValue>44</ACValue>"), std::string::npos) << saved;
}

}  // namespace
