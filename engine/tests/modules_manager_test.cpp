/*
 * Runs a ModulesManager over a temporary folder of small test libraries and checks which ones it
 * loads, what it asks of them and how it lets them go. A test normally copies library kinds into
 * `folder`, then builds the manager and initialises it; whatever spoils a file or the folder has
 * to happen between those steps. Results are read from two sides: the manager's own lists and
 * statuses, and the trace of calls that the libraries leave behind. Where just one step matters,
 * the trace is cleared right before it, so that the lines of initialisation do not mix in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/core/engine_log.h"
#include "engine/core/modules_manager.h"
#include "engine/tests/engine_test_support.h"
#include "engine/tests/modules/test_module_ids.h"
#include "platform/core/file_version.h"
#include "platform/core/text.h"

namespace {

using engine::ModulesManager;
using enginetest::ModuleFolder;

// Members are built in the order they are declared, and `folder` takes its place from `root`, so
// `root` has to stay first. They are destroyed in reverse, which lets the folder helper go before
// the temporary directory under it.
class ModulesManagerTest : public ::testing::Test {
 protected:
  tamrel::test::TempRoot root;
  ModuleFolder folder{root.path()};

  // Gives file names without their directory, in the manager's container order, so expectations do
  // not depend on where the temporary root lies.
  std::vector<std::string> libraryNames(const ModulesManager& m) {
    std::vector<std::string> names;
    for (const auto& c : m.containers()) names.push_back(c->path.filename().string());
    return names;
  }
};

TEST_F(ModulesManagerTest, LoadsOnlyLibrariesWithTheWholeContractThatInitialise) {
  folder.add("good");
  folder.add("missing_export");
  folder.add("container_fails");
  // Neither file is a library: one has the .so ending and must drop out when it is loaded, the
  // other does not have it. Neither may appear among the containers.
  enginetest::writeFile(folder.path() / "garbage.so", "this is no library");
  enginetest::writeFile(folder.path() / "notes.txt", "not even a .so");

  ModulesManager m(folder.path(), nullptr);
  // Initialisation succeeds although several candidates drop out: one bad library is no failure of
  // the whole manager.
  ASSERT_TRUE(m.InitializeModulesManager());
  EXPECT_EQ(libraryNames(m), std::vector<std::string>{"good.so"});
  EXPECT_EQ(m.moduleCount(), 1u);
  EXPECT_EQ(m.visibleModuleCount(), 1u);

  // A library lacking one export is never called.
  EXPECT_TRUE(folder.traceWith("missing_export.so").empty());
  // A library whose container initialisation fails is freed without being uninitialised.
  m.UninitializeModulesManager();
  // Read after the teardown on purpose. Exactly two lines means that neither a module call nor an
  // UninitializeContainer followed the failed initialisation.
  auto failing = folder.traceWith("container_fails.so");
  EXPECT_EQ(failing, (std::vector<std::string>{"container_fails.so GetContainerInfo",
                                               "container_fails.so InitializeContainer"}));
  // The module identifier of the library that failed must lead to no container, or callers could
  // reach code that has been unloaded.
  GUID id = testmod::kContainerFails;
  EXPECT_EQ(m.FindContainerByModule(&id), nullptr);
}

TEST_F(ModulesManagerTest, RefusesLibraryFilesOthersCouldHaveWritten) {
  auto file = folder.add("good");
  // The add option sets this one bit and leaves the others as they were, so the library stays
  // readable and only the group's write right can explain the refusal.
  std::filesystem::permissions(file, std::filesystem::perms::group_write, std::filesystem::perm_options::add);
  ModulesManager m(folder.path(), nullptr);
  m.InitializeModulesManager();
  EXPECT_TRUE(m.containers().empty());
  EXPECT_TRUE(folder.trace().empty()) << "an untrusted library must not even be loaded";
  EXPECT_FALSE(ModulesManager::isTrustedLibraryFile(file));
  // Taking the same bit away makes the same file trusted again: the answer follows the file's mode
  // at the time of the call and is not remembered.
  std::filesystem::permissions(file, std::filesystem::perms::group_write, std::filesystem::perm_options::remove);
  EXPECT_TRUE(ModulesManager::isTrustedLibraryFile(file));
}

// One way to spoil a library that would otherwise load. The name becomes the end of the test's
// name, so it has to be unique and made of characters that googletest accepts there.
struct RefusedCase {
  const char* name;
  // Makes the folder's "good.so" (already copied in) untrusted.
  std::function<void(const std::filesystem::path& folder, const std::filesystem::path& library)> spoil;
  // The level goes with the text: the three cases that spoil the file are warnings, the one that
  // spoils the folder is an error.
  int level;
  const char* logged;
};

// Joins the folder fixture with the parameter, so one test body can use both `folder` and
// GetParam().
class RefusedLibraryTest : public ModulesManagerTest, public ::testing::WithParamInterface<RefusedCase> {};

// Nothing another user could have put or changed there is loaded, and the
// log says why.
TEST_P(RefusedLibraryTest, IsNeverLoadedAndTheLogSaysWhy) {
  const auto library = folder.add("good");
  // Spoiled after the copy and before the manager looks at the folder; a library that was loaded
  // first would prove nothing.
  GetParam().spoil(folder.path(), library);
  // Has to exist before initialisation, since that is when the refusal is logged.
  enginetest::LogCapture log;
  ModulesManager m(folder.path(), nullptr);
  m.InitializeModulesManager();
  EXPECT_TRUE(m.containers().empty());
  EXPECT_TRUE(folder.trace().empty()) << "not even loaded";
  EXPECT_TRUE(log.contains(engine::kGroupHost, GetParam().level, GetParam().logged));
}

// The last argument takes each test's suffix from the case's name, so a failure shows up as
// groupWritable or symbolicLink instead of a bare index.
INSTANTIATE_TEST_SUITE_P(
    Ways, RefusedLibraryTest,
    ::testing::Values(
        RefusedCase{"groupWritable",
                    [](const std::filesystem::path&, const std::filesystem::path& f) {
                      std::filesystem::permissions(f, std::filesystem::perms::group_write,
                                                   std::filesystem::perm_options::add);
                    },
                    engine::kWarn, "refused as untrusted: other users may write to it"},
        RefusedCase{"symbolicLink",
                    [](const std::filesystem::path& dir, const std::filesystem::path& f) {
                      // The link's target is trusted; the link is not followed.
                      const auto elsewhere = dir.parent_path() / "elsewhere.so";
                      // The library is moved out first, because a link cannot be created under a
                      // name that is still taken. "good.so" then still resolves to a loadable
                      // library, which leaves the link itself as the only ground for refusal.
                      std::filesystem::rename(f, elsewhere);
                      std::filesystem::create_symlink(elsewhere, f);
                    },
                    engine::kWarn, "refused as untrusted: it is a symbolic link"},
        RefusedCase{"notARegularFile",
                    [](const std::filesystem::path&, const std::filesystem::path& f) {
                      // The file has to go before a directory can take its name. The directory
                      // keeps the .so ending, so it is its type and not its name that gets it
                      // refused.
                      std::filesystem::remove(f);
                      std::filesystem::create_directory(f);
                    },
                    engine::kWarn, "refused as untrusted: it is not a regular file"},
        RefusedCase{"folderWritableByOthers",
                    [](const std::filesystem::path& dir, const std::filesystem::path&) {
                      // The library itself is untouched here. Whoever may write to the folder can
                      // swap the files in it, so the folder is refused as a whole.
                      std::filesystem::permissions(dir, std::filesystem::perms::others_write,
                                                   std::filesystem::perm_options::add);
                    },
                    engine::kError, "refused: other users may write to it; no module is loaded"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModulesManagerTest, ModuleThatFailsToInitialiseIsUnknownWhileItsSiblingWorks) {
  folder.add("failing_module");
  ModulesManager m(folder.path(), nullptr);
  m.InitializeModulesManager();
  ASSERT_EQ(m.modules().size(), 1u);
  EXPECT_EQ(m.modules()[0].moduleId, testmod::kSecondOfFailing);
  // The index is the module's position inside its own library, not in the manager's list: the
  // sibling comes first in modules() but keeps index 1, because the module at 0 failed.
  EXPECT_EQ(m.modules()[0].indexInLibrary, 1u);

  GUID failed = testmod::kFailingInit;
  std::uint32_t count = 0;
  // The two calls report an unknown module differently: the forwarder for group counts rejects the
  // argument, the query for module information answers STATUS_FAILED.
  EXPECT_EQ(m.GetGroupCountFn(&failed, &count), STATUS_INVALID_ARG);
  _KYModuleInfo info{};
  EXPECT_EQ(m.GetModuleInfoFn(&failed, &info), STATUS_FAILED);
  GUID ok = testmod::kSecondOfFailing;
  EXPECT_EQ(m.GetGroupCountFn(&ok, &count), STATUS_OK);
  EXPECT_EQ(count, 2u);
}

TEST_F(ModulesManagerTest, VersionIsFilledFromTheLibraryOnlyWhenAllFourFieldsAreZero) {
  auto goodFile = folder.add("good");
  folder.add("failing_module");
  ModulesManager m(folder.path(), nullptr);
  m.InitializeModulesManager();
  // Read from the copied file itself, so the test does not repeat the numbers the library was
  // built with. The check that follows protects the dereferences below.
  auto version = plat::readFileVersion(goodFile);
  ASSERT_TRUE(version.has_value());

  GUID good = testmod::kGood;
  _KYModuleInfo info{};
  ASSERT_EQ(m.GetModuleInfoFn(&good, &info), STATUS_OK);
  EXPECT_EQ(info.versionMajor, version->major);
  EXPECT_EQ(info.versionMinor, version->minor);
  // The names cross over: the record's revision number is compared with the file's `build`, and
  // the record's build number with its `revision`.
  EXPECT_EQ(info.versionRevisionNo, version->build);
  EXPECT_EQ(info.versionBuildNo, version->revision);

  GUID onlyMajor = testmod::kSecondOfFailing;
  _KYMModuleInfo minfo{};
  ASSERT_EQ(m.GetModuleInfoFn(&onlyMajor, &minfo), STATUS_OK);
  EXPECT_EQ(minfo.info.versionMajor, 3u);
  EXPECT_EQ(minfo.info.versionMinor, 0u);
  EXPECT_EQ(minfo.info.versionRevisionNo, 0u);
  EXPECT_EQ(minfo.info.versionBuildNo, 0u);
  EXPECT_EQ(minfo.applyAfterResume, 0u) << "the module-side form carries the whole record";
}

TEST_F(ModulesManagerTest, HiddenModulesAreSkippedByIndexUnlessAskedFor) {
  folder.add("hidden");
  ModulesManager m(folder.path(), nullptr);
  m.InitializeModulesManager();
  EXPECT_EQ(m.visibleModuleCount(), 1u);
  EXPECT_EQ(m.moduleCount(), 2u);

  _KYModuleInfo info{};
  // With 0 as the last argument the index counts visible modules only: index 0 gives the sibling,
  // though it is second in the library, and index 1 is already past the end.
  ASSERT_EQ(m.GetModuleInfoByIndexFn(0, &info, 0), STATUS_OK);
  EXPECT_EQ(info.moduleId, testmod::kVisibleSibling);
  EXPECT_EQ(m.GetModuleInfoByIndexFn(1, &info, 0), STATUS_FAILED);
  // With 1 the hidden module counts too and takes index 0.
  ASSERT_EQ(m.GetModuleInfoByIndexFn(0, &info, 1), STATUS_OK);
  EXPECT_EQ(info.moduleId, testmod::kHidden);
  _KYMModuleInfo minfo{};
  // The overload for the module-side record has no such argument and counts hidden modules as
  // well, so 0 is the hidden one and 2 is the first index past both.
  ASSERT_EQ(m.GetModuleInfoByIndexFn(0, &minfo), STATUS_OK);
  EXPECT_EQ(minfo.moduleHidden, 1u);
  EXPECT_EQ(m.GetModuleInfoByIndexFn(2, &minfo), STATUS_FAILED);
}

TEST_F(ModulesManagerTest, TearsDownModulesThenLibrariesInReverseOrder) {
  folder.add("good");
  folder.add("failing_module");
  folder.add("hidden");
  {
    // The inner scope ends the manager's life before the last check, so that whatever its
    // destructor does is in the trace by then.
    ModulesManager m(folder.path(), nullptr);
    m.InitializeModulesManager();
    ASSERT_EQ(m.containers().size(), 3u);
    std::vector<std::string> expected;
    // The expected lines are built before the teardown, which empties both lists. Modules come
    // first and containers after them, because a module's code lives in its container.
    for (auto it = m.modules().rbegin(); it != m.modules().rend(); ++it) {
      expected.push_back(it->container->path.filename().string() + " UninitializeModule m=" +
                         plat::toUtf8(plat::fixedView(it->info.moduleName)));
    }
    for (auto it = m.containers().rbegin(); it != m.containers().rend(); ++it)
      expected.push_back((*it)->path.filename().string() + " UninitializeContainer");
    folder.clearTrace();
    m.UninitializeModulesManager();
    EXPECT_EQ(folder.trace(), expected);
    EXPECT_TRUE(m.containers().empty());
    EXPECT_TRUE(m.modules().empty());
  }
  // Still 3 and not 6: once UninitializeModulesManager has run, destroying the manager calls no
  // library again.
  EXPECT_EQ(folder.traceWith("UninitializeContainer").size(), 3u) << "a second teardown calls nothing";
}

TEST_F(ModulesManagerTest, SameModuleInTwoLibrariesIsServedByTheFirst) {
  folder.add("good", "good_a.so");
  folder.add("good", "good_b.so");
  ModulesManager m(folder.path(), nullptr);
  m.InitializeModulesManager();
  // Both records stay in the list; the duplicate is settled on lookup, not on loading.
  ASSERT_EQ(m.modules().size(), 2u);
  // Which library comes first is asked of the manager instead of being assumed from the file
  // names.
  const std::string first = m.containers()[0]->path.filename().string();

  GUID profile = GUID_TYPICAL_POWER_SAVINGS, module = testmod::kGood, group = testmod::kGroupA,
       property = testmod::kPropU32;
  _KYPropertyValue v = makeUInt32Value(5);
  folder.clearTrace();
  EXPECT_EQ(m.SetPropertyValueFn(&profile, &module, &group, &property, KY_AC, &v), STATUS_OK);
  auto lines = folder.traceWith("SetPropertyValue");
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position 0 matches at the start only, so this is a prefix test; the
  // added space makes sure the whole file name matched.
  EXPECT_EQ(lines[0].rfind(first + " ", 0), 0u) << lines[0];
  EXPECT_EQ(m.FindContainerByModule(&module), m.containers()[0].get());
}

TEST_F(ModulesManagerTest, FlagsAndForwardersForUnknownOrNullModules) {
  folder.add("all_profiles");
  folder.add("own_values");
  folder.add("good");
  ModulesManager m(folder.path(), nullptr);
  m.InitializeModulesManager();

  GUID all = testmod::kAllProfiles, own = testmod::kOwnValues, good = testmod::kGood;
  // Unknown here because the library that holds it is not added to this folder.
  GUID unknown = testmod::kMissingExport;
  EXPECT_TRUE(m.IsAllProfilesAware(&all));
  EXPECT_FALSE(m.IsAllProfilesAware(&good));
  EXPECT_FALSE(m.IsAllProfilesAware(nullptr));
  EXPECT_FALSE(m.IsAllProfilesAware(&unknown));
  EXPECT_TRUE(m.ModuleHoldsValues(&own));
  EXPECT_FALSE(m.ModuleHoldsValues(&good));
  EXPECT_FALSE(m.ModuleHoldsValues(nullptr));

  GUID g = testmod::kGroupA, p = testmod::kPropArr, prof = GUID_NULL;
  std::uint32_t n = 0;
  _KYPropertyValue v = makeUInt32Value(1);
  _KYMPropertyInfo pinfo{};
  EXPECT_EQ(m.GetGroupCountFn(&unknown, &n), STATUS_INVALID_ARG);
  EXPECT_EQ(m.GetPropertyInfoFn(nullptr, &g, &p, &pinfo), STATUS_INVALID_ARG);
  EXPECT_EQ(m.SetPropertyArrayValueFn(&prof, &unknown, &g, &p, KY_AC, 0, &v), STATUS_INVALID_ARG);
  EXPECT_EQ(m.DeletePropertyArrayValueFn(&prof, &unknown, &g, &p, KY_AC, 0), STATUS_INVALID_ARG);
  // A module's own failure comes back unchanged.
  GUID missingGroup = testmod::kGroupB, missingProp = testmod::kPropU32;
  // The property is asked for in a group of "good" that does not hold it, so the status comes from
  // the module; the manager knows the module and does not replace the answer with its own
  // STATUS_INVALID_ARG.
  EXPECT_EQ(m.GetPropertyInfoFn(&good, &missingGroup, &missingProp, &pinfo), STATUS_INVALID_PROPERTY_ID);
  EXPECT_EQ(m.GetPropertyArraySizeFn(&prof, &good, &g, &p, KY_AC, &n), STATUS_OK);
  EXPECT_EQ(n, testmod::kLiveArrayCount);
}

TEST_F(ModulesManagerTest, AllClientsInactiveReachesEveryLibraryOnceInLoadOrder) {
  folder.add("good");
  folder.add("hidden");
  ModulesManager m(folder.path(), nullptr);
  m.InitializeModulesManager();
  enginetest::LogCapture log;
  folder.clearTrace();
  EXPECT_EQ(m.AllClientsInactiveFn(1), STATUS_OK);
  EXPECT_EQ(m.AllClientsInactiveFn(0), STATUS_OK);
  std::vector<std::string> expected;
  // The flag is the outer loop: the first call reaches both libraries before the second call
  // begins. "hidden" holds two modules yet gets one line per call, since this goes to libraries,
  // not modules.
  for (const char* flag : {"1", "0"})
    for (const auto& c : m.containers()) expected.push_back(c->path.filename().string() + " AllClientsInactive " + flag);
  EXPECT_EQ(folder.trace(), expected);
  EXPECT_TRUE(log.contains(engine::kGroupClients, engine::kInfo, "ModulesManager::AllClientsInactiveFn( TRUE )"));
  EXPECT_TRUE(log.contains(engine::kGroupClients, engine::kInfo, "ModulesManager::AllClientsInactiveFn( FALSE )"));
}

TEST_F(ModulesManagerTest, SetLocaleGoesToOneModuleOrToEveryModuleInCreationOrder) {
  folder.add("hidden");
  ModulesManager m(folder.path(), nullptr);
  m.InitializeModulesManager();
  _KYLocaleInfo locale{};
  plat::copyToFixed(locale.localeName, u"de-DE");
  folder.clearTrace();
  // A null module identifier means every module. The hidden one is reached too, as hiding affects
  // listing by index only.
  EXPECT_EQ(m.SetLocaleFn(nullptr, &locale), STATUS_OK);
  EXPECT_EQ(folder.trace(), (std::vector<std::string>{"hidden.so SetLocale m=Hidden module l=de-DE",
                                                      "hidden.so SetLocale m=Visible sibling l=de-DE"}));
  GUID sibling = testmod::kVisibleSibling, unknown = testmod::kGood;
  folder.clearTrace();
  EXPECT_EQ(m.SetLocaleFn(&sibling, &locale), STATUS_OK);
  EXPECT_EQ(folder.trace().size(), 1u);
  // An identifier that is given but unknown is an error and does not fall back to all modules.
  EXPECT_EQ(m.SetLocaleFn(&unknown, &locale), STATUS_INVALID_ARG);
}

TEST_F(ModulesManagerTest, TimingOfContainersAndModulesIsLogged) {
  folder.add("good");
  enginetest::LogCapture log;
  ModulesManager m(folder.path(), nullptr);
  m.InitializeModulesManager();
  // The expected texts stop where the measured time begins, since that differs from run to run.
  EXPECT_TRUE(log.contains(engine::kGroupHost, engine::kTrace, "Initialize Container< " + (folder.path() / "good.so").string() + " >\n\t"));
  EXPECT_TRUE(log.contains(engine::kGroupHost, engine::kTrace, "Total time to initialize containers:\nSeconds: "));
  EXPECT_TRUE(log.contains(engine::kGroupModules, engine::kTrace, "Initialize Module< Good module >: "));
  EXPECT_TRUE(log.contains(engine::kGroupModules, engine::kTrace, "Total time to initialize modules:\nSeconds: "));
}

TEST_F(ModulesManagerTest, EmptyFolderGivesAWorkingManagerWithoutModules) {
  // The folder does not exist at all, which is treated like one without libraries: initialising,
  // broadcasting and tearing down succeed, and only a lookup by index fails.
  ModulesManager m(folder.path() / "missing", nullptr);
  EXPECT_TRUE(m.InitializeModulesManager());
  EXPECT_EQ(m.moduleCount(), 0u);
  _KYModuleInfo info{};
  EXPECT_EQ(m.GetModuleInfoByIndexFn(0, &info, 1), STATUS_FAILED);
  EXPECT_EQ(m.AllClientsInactiveFn(1), STATUS_OK);
  EXPECT_TRUE(m.UninitializeModulesManager());
}

}  // namespace
