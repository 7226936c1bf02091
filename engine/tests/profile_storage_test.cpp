/*
 * Checks how profiles are written to XML files and read back, mostly through ProfileStorage with
 * real test libraries behind it. `start` loads the libraries, builds the manager and puts the
 * storage on top; tests then place a file, load it, change the profile and save it again. A golden
 * file serves as the reference for the exact bytes, and many tests derive their input from it by
 * replacing one piece of text. Bad input, failed saves and a crash are checked for what they leave
 * on disk, since an earlier file must not be lost. The tests at the end cover the helpers that
 * find the end of an element and convert value texts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <pugixml.hpp>

#include "engine/core/engine_log.h"
#include "engine/core/profile_storage.h"
#include "engine/core/profile_sync.h"
#include "engine/core/profile_xml_file.h"
#include "engine/tests/engine_test_support.h"
#include "engine/tests/modules/test_module_ids.h"
#include "platform/core/text.h"

namespace {

using engine::ModulesManager;
using engine::ProfileData;
using engine::ProfileStorage;

// The identifier the golden file carries; tests that need a second profile replace it in the text.
constexpr GUID kProfile = guidLiteral("{11111111-2222-4333-8444-555555555555}");
constexpr GUID kM = testmod::kAllProfiles;
constexpr GUID kA = testmod::kGroupA;

// Read afresh from the source tree on each call, so a test may change its copy freely.
std::string golden() {
  return enginetest::readFile(tamrel::test::sourceDir() / "engine/tests/data/golden_profile.xml");
}

// Changes the first occurrence only. A text that is not found is recorded as a failure, since
// otherwise the input would stay unchanged and the test would check something else than it claims.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(golden().empty()) << "the golden file is missing"; }
  // The variable is cleared here as well because a failed ASSERT leaves a test before its own
  // unsetenv, and the environment is shared with the tests that follow in this process.
  void TearDown() override {
    storage.reset();
    ::unsetenv("TEST_MODULE_FAIL");
  }

  // Names are matched to kinds by position, and a kind without a partner passes an empty name on
  // to the folder helper. The order is fixed: libraries first, then the manager that loads them,
  // then the storage that refers to the manager. A failed ASSERT in here ends this function, not
  // the calling test.
  void start(std::initializer_list<const char*> kinds, std::initializer_list<const char*> names = {}) {
    auto name = names.begin();
    for (const char* k : kinds) folder.add(k, name != names.end() ? *name++ : "");
    manager = std::make_unique<ModulesManager>(folder.path(), nullptr);
    manager->InitializeModulesManager();
    storage = std::make_unique<ProfileStorage>(*manager, profiles);
    ASSERT_TRUE(storage->CreateSerialization());
  }

  std::filesystem::path file() const { return engine::ProfileFilePath(profiles, kProfile); }

  // Finds the files a load has moved out of the way, by the marker in their names. The profiles
  // folder has to exist, as iterating over a missing directory throws.
  std::vector<std::filesystem::path> keptAside() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(profiles))
      if (e.path().filename().string().find(".xml.unreadable-") != std::string::npos) out.push_back(e.path());
    return out;
  }

  tamrel::test::TempRoot root;
  enginetest::ModuleFolder folder{root.path()};
  // Not created by the fixture. Tests that place a file by hand create it first; those that only
  // save go without.
  std::filesystem::path profiles = root.path() / "profiles";
  std::unique_ptr<ModulesManager> manager;
  // Declared last and therefore destroyed first, before the manager it refers to.
  std::unique_ptr<ProfileStorage> storage;
};

// Looks in group A only, as do the two helpers below, and throws a _KYStatus if the property is
// not there.
std::uint32_t u32(const ProfileData& p, const GUID& m, const GUID& prop, _KYPowerType pt) {
  _KYPropertyValue v{};
  p.GetValue(m, kA, prop, pt, v);
  return v.uint32Value;
}

// Returns the elements as text, so arrays of numbers and arrays of strings can be compared in the
// same way.
std::vector<std::string> elements(const ProfileData& p, const GUID& m, const GUID& prop, _KYPowerType pt) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < p.GetArraySize(m, kA, prop, pt); ++i) {
    _KYPropertyValue v{};
    p.GetArrayValue(m, kA, prop, pt, i, v);
    out.push_back(plat::toUtf8(engine::ValueToText(v)));
  }
  return out;
}

std::string text(const ProfileData& p, const GUID& prop, _KYPowerType pt) {
  _KYPropertyValue v{};
  p.GetValue(kM, kA, prop, pt, v);
  return plat::toUtf8(engine::ValueToText(v));
}

TEST_F(StorageTest, GoldenFileLoadsAndSavesBackByteForByte) {
  start({"all_profiles"});
  std::filesystem::create_directories(profiles);
  enginetest::writeFile(file(), golden());

  ProfileData p;
  ASSERT_EQ(storage->LoadProfile(kProfile, p), STATUS_OK);
  EXPECT_EQ(plat::toUtf8(plat::fixedView(p.info.profileName)), "Quiet & cool");
  EXPECT_EQ(plat::toUtf8(plat::fixedView(p.info.profileDescription)), "Fans <low>");
  EXPECT_EQ(plat::toUtf8(plat::fixedView(p.profileClass)), "Games");
  EXPECT_EQ(p.info.readOnly, 1u);
  EXPECT_EQ(p.info.PMVisible, 0u);
  EXPECT_EQ(p.info.profileId, kProfile);
  EXPECT_EQ(u32(p, kM, testmod::kPropU32, KY_AC), 55u);
  EXPECT_EQ(u32(p, kM, testmod::kPropU32, KY_DC), 66u);
  // The largest unsigned and the smallest signed 64-bit value: a detour through a narrower or a
  // floating type would change them.
  EXPECT_EQ(text(p, testmod::kPropU64, KY_AC), "18446744073709551615");
  EXPECT_EQ(text(p, testmod::kPropI64, KY_AC), "-9223372036854775808");
  // The double space and the one at the end must survive; a parser that tidies white space would
  // lose them.
  EXPECT_EQ(text(p, testmod::kPropStr, KY_AC), "two  words ");
  EXPECT_EQ(text(p, testmod::kPropStr, KY_DC), "");
  EXPECT_EQ(elements(p, kM, testmod::kPropArr, KY_AC), (std::vector<std::string>{"1", "2", "3"}));
  // An empty list in the file gives an empty array and does not fall back to the module's two
  // default elements.
  EXPECT_TRUE(elements(p, kM, testmod::kPropArr, KY_DC).empty());
  EXPECT_EQ(elements(p, kM, testmod::kPropStrArr, KY_AC), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(elements(p, kM, testmod::kPropStrArr, KY_DC), (std::vector<std::string>{"solo"}));
  _KYPropertyValue def{};
  p.GetDefaultValue(kM, kA, testmod::kPropU32, KY_AC, def);
  EXPECT_EQ(def.uint32Value, 10u) << "defaults come from the module, not the file";
  EXPECT_EQ(p.GetDefaultArraySize(kM, kA, testmod::kPropArr, KY_AC), 2u);

  // The file is removed because a save whose bytes equal those on disk writes nothing; without
  // this the comparison below would only show the file the test placed itself.
  std::filesystem::remove(file());
  ASSERT_EQ(storage->SaveProfile(kProfile, p), STATUS_OK);
  EXPECT_EQ(enginetest::readFile(file()), golden());
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
}

TEST_F(StorageTest, DescriptionsKeptForABatchBuildTheSameBytesAndAreAskedForOnce) {
  start({"all_profiles"});
  std::filesystem::create_directories(profiles);
  enginetest::writeFile(file(), golden());
  ProfileData p;
  ASSERT_EQ(storage->LoadProfile(kProfile, p), STATUS_OK);
  // Builds the text in memory without the storage, so the test sees the statuses of the build
  // alone and no file is involved.
  const engine::ProfileXmlFile xml(*manager);

  // A failed description is not kept: the next build asks again.
  engine::DescriptionCache cache;
  ::setenv("TEST_MODULE_FAIL", "all_profiles.so:GetGroupInfo", 1);
  std::string bytes;
  // The variable makes one function of one library fail, so the build cannot describe the group.
  EXPECT_EQ(xml.Build(p, kProfile, bytes, &cache), STATUS_INVALID_VALUE_TYPE);
  ::unsetenv("TEST_MODULE_FAIL");
  // The first round fills the cache and the second is served from it; both must give the golden
  // bytes.
  for (int round = 0; round < 2; ++round) {
    bytes.clear();
    ASSERT_EQ(xml.Build(p, kProfile, bytes, &cache), STATUS_OK);
    EXPECT_EQ(bytes, golden()) << round;
  }
  // Kept descriptions are not asked for again within the batch.
  ::setenv("TEST_MODULE_FAIL", "all_profiles.so:GetGroupInfo", 1);
  bytes.clear();
  // GetGroupInfo fails again at this point, so success means the call was not made.
  EXPECT_EQ(xml.Build(p, kProfile, bytes, &cache), STATUS_OK);
  EXPECT_EQ(bytes, golden());
  ::unsetenv("TEST_MODULE_FAIL");

  // What each profile holds is still checked against the kept description.
  p.findProperty(kM, kA, testmod::kPropArr).isArray = 0;
  // The property was turned into a scalar in this profile only, while the kept description still
  // says array. The cache must not hide that contradiction.
  EXPECT_EQ(xml.Build(p, kProfile, bytes, &cache), STATUS_ARRAY_VALUE_MISMATCH);
}

// What a write leaves on a file: a rename gives a new inode, a write in place
// a new modification time. The file is back-dated first, so that a write
// shows within the clock's resolution.
struct FileStamp {
  ino_t inode = 0;
  std::int64_t modifiedNs = 0;
  // Compares both fields and also provides the != used below.
  bool operator==(const FileStamp&) const = default;
};

// Sets the time a year back and returns what the file system then reports, not what was asked for,
// so rounding by the file system cannot make the later comparison fail.
FileStamp backDated(const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365),
                                   error);
  EXPECT_FALSE(error) << error.message();
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  // Seconds and nanoseconds are joined into one 64-bit number, so changes within the same second
  // count.
  return {st.st_ino, st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec};
}

// Reads the stamp only; it is compared with what backDated returned earlier for the same file.
FileStamp stampOf(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return {st.st_ino, st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec};
}

TEST_F(StorageTest, SaveOfTheBytesTheFileHoldsWritesNothing) {
  start({"all_profiles"});
  std::filesystem::create_directories(profiles);
  enginetest::writeFile(file(), golden());
  ProfileData p;
  ASSERT_EQ(storage->LoadProfile(kProfile, p), STATUS_OK);
  // Taken after the load, so the save is the only step between the two stamps.
  const FileStamp before = backDated(file());
  ASSERT_EQ(storage->SaveProfile(kProfile, p), STATUS_OK);
  EXPECT_EQ(stampOf(file()), before);
  EXPECT_EQ(enginetest::readFile(file()), golden());

  // One value changes from 55 to 56. The save now has to write, and the file may differ from the
  // golden one in just that place.
  p.SetValue(kM, kA, testmod::kPropU32, KY_AC, makeUInt32Value(56));
  ASSERT_EQ(storage->SaveProfile(kProfile, p), STATUS_OK);
  EXPECT_NE(stampOf(file()), before);
  EXPECT_EQ(enginetest::readFile(file()), replaced(golden(), "<ACValue>55</ACValue>", "<ACValue>56</ACValue>"));
}

// One flush for many files: the changed ones are written, the unchanged one
// is left alone, and a profile that cannot be described fails on its own.
TEST_F(StorageTest, SavingManyProfilesWritesWhatChangedAndReportsEachFailure) {
  start({"all_profiles"});
  std::filesystem::create_directories(profiles);
  constexpr GUID kChanged = guidLiteral("{22222222-2222-4333-8444-555555555555}");
  constexpr GUID kFailing = guidLiteral("{33333333-2222-4333-8444-555555555555}");
  auto path = [this](const GUID& g) { return engine::ProfileFilePath(profiles, g); };
  const std::string changedText = replaced(golden(), guidToString(kProfile), guidToString(kChanged));
  enginetest::writeFile(path(kProfile), golden());
  // The same content with CR LF line ends. The loaded profile is equal in meaning, but the bytes a
  // save builds have plain LF, so this file counts as changed.
  enginetest::writeFile(path(kChanged), std::regex_replace(changedText, std::regex("\n"), "\r\n"));
  // This profile is not loaded, so the text merely has to be still there afterwards.
  enginetest::writeFile(path(kFailing), "left as it is");
  ProfileData same, changed, failing;
  ASSERT_EQ(storage->LoadProfile(kProfile, same), STATUS_OK);
  ASSERT_EQ(storage->LoadProfile(kChanged, changed), STATUS_OK);
  ASSERT_EQ(failing.AddModule(kM), STATUS_OK);
  // A group the module does not know: its description cannot be had, and building this profile's
  // text fails.
  ASSERT_TRUE(failing.AddGroup(kM, guidLiteral("{6A0D1000-0000-4000-8000-0000000000FF}")));
  const FileStamp sameBefore = backDated(path(kProfile));

  // The items hold plain pointers, so the profiles have to outlive the call. Each item receives
  // its own status.
  std::vector<ProfileStorage::SaveItem> items{{kProfile, &same}, {kChanged, &changed}, {kFailing, &failing}};
  storage->SaveProfiles(items);
  EXPECT_EQ(items[0].status, STATUS_OK);
  EXPECT_EQ(items[1].status, STATUS_OK);
  // Errors are greater than STATUS_OK, so this accepts whichever of them the module gave.
  EXPECT_GT(items[2].status, STATUS_OK);
  EXPECT_EQ(stampOf(path(kProfile)), sameBefore);
  EXPECT_EQ(enginetest::readFile(path(kChanged)), changedText);
  EXPECT_EQ(enginetest::readFile(path(kFailing)), "left as it is");
  // No temporary file may remain beside the profiles, not even for the one that failed.
  for (const auto& e : std::filesystem::directory_iterator(profiles))
    EXPECT_EQ(e.path().extension(), ".xml") << e.path();
}

TEST_F(StorageTest, LoadingManyProfilesInOneRequestLoadsEachInTurnUntilTheCallerStops) {
  start({"all_profiles"});
  std::filesystem::create_directories(profiles);
  constexpr GUID kMissing = guidLiteral("{22222222-2222-4333-8444-555555555555}");
  constexpr GUID kLast = guidLiteral("{33333333-2222-4333-8444-555555555555}");
  constexpr GUID kNotReached = guidLiteral("{44444444-2222-4333-8444-555555555555}");
  auto path = [this](const GUID& g) { return engine::ProfileFilePath(profiles, g); };
  const std::string truncated = golden().substr(0, golden().size() / 2);
  enginetest::writeFile(path(kProfile), golden());
  enginetest::writeFile(path(kLast), replaced(golden(), guidToString(kProfile), guidToString(kLast)));
  // A damaged file would be moved aside if it were read, so its staying in place shows that the
  // load stopped before it.
  enginetest::writeFile(path(kNotReached), truncated);

  ProfileData good, missing, last, notReached;
  std::vector<ProfileStorage::LoadItem> items{
      {kProfile, &good}, {kMissing, &missing}, {kLast, &last}, {kNotReached, &notReached}};
  std::vector<GUID> seen;
  // Shared by the load and the synchronisations in the callback, so the modules' lists need not be
  // asked for again for each profile.
  engine::ModuleListing listing(*manager);
  // Called once for each item after its load. Returning false ends the run, here after the third
  // of four.
  storage->LoadProfiles(items, [&](ProfileStorage::LoadItem& item) {
    seen.push_back(item.profileId);
    // Each profile is loaded before its turn comes, and only then.
    EXPECT_EQ(item.profile->modules.empty(), item.profileId == kMissing);
    EXPECT_TRUE(notReached.modules.empty());
    EXPECT_TRUE(engine::SyncProfile(*manager, *item.profile, item.profileId, &listing));
    return item.profileId != kLast;
  }, listing);
  EXPECT_EQ(seen, (std::vector<GUID>{kProfile, kMissing, kLast}));
  EXPECT_EQ(items[0].status, STATUS_OK);
  // A missing file is no error: STATUS_OK_FALSE tells the caller to go on with defaults.
  EXPECT_EQ(items[1].status, STATUS_OK_FALSE);
  EXPECT_EQ(items[2].status, STATUS_OK);
  EXPECT_EQ(text(good, testmod::kPropStr, KY_AC), text(last, testmod::kPropStr, KY_AC));
  // With the modules' lists asked for once, each profile holds what loads
  // one at a time give it.
  const engine::ProfileXmlFile xml(*manager);
  // One profile that had a file and one that had none, each loaded again on its own. Comparing the
  // XML built from both covers their content without listing the properties.
  for (auto [id, batched] : {std::pair{kLast, &last}, std::pair{kMissing, &missing}}) {
    ProfileData single;
    // Accepts STATUS_OK and STATUS_OK_FALSE, as one of the two has no file.
    ASSERT_LE(storage->LoadProfile(id, single), STATUS_OK);
    ASSERT_TRUE(engine::SyncProfile(*manager, single, id));
    std::string one, many;
    ASSERT_EQ(xml.Build(single, id, one), STATUS_OK);
    ASSERT_EQ(xml.Build(*batched, id, many), STATUS_OK);
    EXPECT_EQ(many, one);
  }
  // Not loaded: its unreadable file is where it was.
  EXPECT_EQ(enginetest::readFile(path(kNotReached)), truncated);
  EXPECT_TRUE(keptAside().empty());

  // What the caller's step throws reaches the caller; the file was read
  // (and kept aside) first, and the storage goes on serving.
  std::vector<ProfileStorage::LoadItem> rest{{kNotReached, &notReached}};
  EXPECT_THROW(storage->LoadProfiles(
                   rest, [](ProfileStorage::LoadItem&) -> bool { throw std::runtime_error("x"); }, listing),
               std::runtime_error);
  // The status was set before the callback threw, so it is there even though the call did not
  // return normally.
  EXPECT_EQ(rest[0].status, STATUS_OK_FALSE);
  EXPECT_EQ(keptAside().size(), 1u);
  ProfileData again;
  // A storage left locked or stopped by the exception would not get through this load.
  EXPECT_EQ(storage->LoadProfile(kProfile, again), STATUS_OK);
}

TEST_F(StorageTest, CarriageReturnLineEndsReadTheSame) {
  start({"all_profiles"});
  std::filesystem::create_directories(profiles);
  enginetest::writeFile(file(), std::regex_replace(golden(), std::regex("\n"), "\r\n"));
  ProfileData p;
  ASSERT_EQ(storage->LoadProfile(kProfile, p), STATUS_OK);
  EXPECT_EQ(text(p, testmod::kPropStr, KY_AC), "two  words ");
  EXPECT_EQ(elements(p, kM, testmod::kPropStrArr, KY_DC), (std::vector<std::string>{"solo"}));
}

TEST_F(StorageTest, MissingFileTakesTheSchemeTextsAndBuiltInSchemesGetTheWindowsClass) {
  start({"all_profiles"});
  // Stands in for the system's power schemes. It is asked once for a name and once for a
  // description, told apart by the flag, and gives nothing for an unknown scheme.
  storage->setSchemeTextReader([](const GUID& g, bool description) -> std::optional<std::u16string> {
    if (g != GUID_MAX_POWER_SAVINGS) return std::nullopt;
    return description ? std::u16string(2000, u'd') : std::u16string(u"Power saver");
  });
  ProfileData saver;
  EXPECT_EQ(storage->LoadProfile(GUID_MAX_POWER_SAVINGS, saver), STATUS_OK_FALSE);
  EXPECT_EQ(plat::toUtf8(plat::fixedView(saver.info.profileName)), "Power saver");
  // The reader offers 2000 units; the field keeps 1023 and the terminator.
  EXPECT_EQ(plat::fixedView(saver.info.profileDescription).size(), 1023u);
  EXPECT_EQ(plat::toUtf8(plat::fixedView(saver.profileClass)), "Windows");
  EXPECT_EQ(saver.info.readOnly, 0u);
  EXPECT_EQ(saver.info.PMVisible, 1u);
  EXPECT_TRUE(saver.modules.empty());

  ProfileData other;
  // This identifier is no built-in scheme and the reader has nothing for it, so name and class
  // stay empty.
  EXPECT_EQ(storage->LoadProfile(kProfile, other), STATUS_OK_FALSE);
  EXPECT_TRUE(plat::fixedView(other.info.profileName).empty());
  EXPECT_TRUE(plat::fixedView(other.profileClass).empty());
}

TEST_F(StorageTest, UnreadableFileIsKeptAsideInsteadOfBeingOverwritten) {
  start({"all_profiles"});
  std::filesystem::create_directories(profiles);
  // Half of the text is XML that breaks off, which the parser cannot accept.
  const std::string truncated = golden().substr(0, golden().size() / 2);
  enginetest::writeFile(file(), truncated);
  enginetest::LogCapture log;

  ProfileData p;
  // Reported like a missing file, so the caller goes on with defaults.
  EXPECT_EQ(storage->LoadProfile(kProfile, p), STATUS_OK_FALSE);
  auto aside = keptAside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(enginetest::readFile(aside[0]), truncated);
  // Moved, not copied: the name is free for the next save, which therefore cannot destroy what the
  // user had.
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(log.contains(engine::kGroupStorage, engine::kWarn, "kept aside as"));

  // The defaults that follow get a file of their own; the kept file stays.
  ASSERT_TRUE(engine::SyncProfile(*manager, p, kProfile));
  ASSERT_EQ(storage->SaveProfile(kProfile, p), STATUS_OK);
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(enginetest::readFile(aside[0]), truncated);
}

TEST_F(StorageTest, FileMissingWhatALoadRequiresFailsAndIsKeptAside) {
  start({"all_profiles"});
  std::filesystem::create_directories(profiles);
  const std::string g = golden();
  // These files are well-formed XML but lack something a load needs, or hold a number that does
  // not read. That gives STATUS_FAILED, whereas text that does not parse gives STATUS_OK_FALSE;
  // the file is kept aside in both situations.
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"no PMVisible", replaced(g, " PMVisible=\"0\"", "")},
      {"PMVisible not a number", replaced(g, "PMVisible=\"0\"", "PMVisible=\"no\"")},
      {"readOnly with trailing text", replaced(g, "readOnly=\"1\"", "readOnly=\"1x\"")},
      {"no profileName", replaced(g, "\t<profileName>Quiet &amp; cool</profileName>\n", "")},
      {"other root", replaced(replaced(g, "<profile ", "<profiles "), "</profile>", "</profiles>")},
      {"matched property without ACValue", replaced(g, "<ACValue>55</ACValue>", "")},
      {"module element without moduleId",
       replaced(g, "\t<module ", "\t<module><moduleName>x</moduleName></module>\n\t<module ")},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, so that exactly one kept file can be expected for each.
    for (auto& a : keptAside()) std::filesystem::remove(a);
    enginetest::writeFile(file(), c.content);
    ProfileData p;
    EXPECT_EQ(storage->LoadProfile(kProfile, p), STATUS_FAILED) << c.what;
    // A load that fails midway must not hand out a half-filled profile.
    EXPECT_TRUE(p.modules.empty()) << c.what;
    auto aside = keptAside();
    ASSERT_EQ(aside.size(), 1u) << c.what;
    EXPECT_EQ(enginetest::readFile(aside[0]), c.content) << c.what;
  }
}

TEST_F(StorageTest, ValueTextsThatDoNotReadKeepTheModulesDefault) {
  start({"all_profiles"});
  std::filesystem::create_directories(profiles);
  // The module's default is 10, so 10 means the text was not taken. 4294967296 is one more than a
  // 32-bit unsigned number can hold, and -1 is below its range. A leading space and a plus sign
  // are accepted, and reading stops at the first character that is no digit, so "7abc" gives 7.
  struct Case {
    const char* ac;
    std::uint32_t expected;
  } cases[] = {{"many", 10}, {"4294967296", 10}, {" 42", 42}, {"-1", 10}, {"7abc", 7}, {"", 10}, {"+8", 8}};
  for (const auto& c : cases) {
    enginetest::writeFile(file(),
                          replaced(golden(), "<ACValue>55</ACValue>", std::string("<ACValue>") + c.ac + "</ACValue>"));
    ProfileData p;
    ASSERT_EQ(storage->LoadProfile(kProfile, p), STATUS_OK) << c.ac;
    EXPECT_EQ(u32(p, kM, testmod::kPropU32, KY_AC), c.expected) << "'" << c.ac << "'";
    // A text that does not read affects its own power type only.
    EXPECT_EQ(u32(p, kM, testmod::kPropU32, KY_DC), 66u);
  }
}

TEST_F(StorageTest, WhatTheFileLacksComesFromTheModules) {
  start({"all_profiles", "good"});
  std::filesystem::create_directories(profiles);
  std::string g = replaced(golden(), "\t<profileClass>Games</profileClass>\n", "");
  // Group B and the U32 property are gone from the file.
  auto b = g.find("\t\t<group>\n\t\t\t<groupName>Group B");
  // Searched from the start of group B, so the closing tag found is its own. Adding the tag's
  // length removes that line too and leaves the rest well-formed.
  auto e = g.find("\t\t</group>\n", b) + std::string("\t\t</group>\n").size();
  g.erase(b, e - b);
  // The property is found by its opening tag with all its attributes, so this text has to match
  // the golden file exactly.
  auto ps = g.find("\t\t\t<property propertyType=\"0\" arrayProperty=\"0\" complexityLevel=\"1\" possibleValuesCount=\"2\">");
  auto pe = g.find("\t\t\t</property>\n", ps) + std::string("\t\t\t</property>\n").size();
  g.erase(ps, pe - ps);
  enginetest::writeFile(file(), g);

  ProfileData p;
  ASSERT_EQ(storage->LoadProfile(kProfile, p), STATUS_OK);
  EXPECT_TRUE(plat::fixedView(p.profileClass).empty());
  // The loaded 55 is gone from the file, so the default 10 shows. Later properties of the same
  // group are still read.
  EXPECT_EQ(u32(p, kM, testmod::kPropU32, KY_AC), 10u);
  EXPECT_EQ(u32(p, kM, testmod::kPropNoApply, KY_AC), 1u) << "the rest still comes from the file";
  _KYPropertyValue v{};
  p.GetValue(kM, testmod::kGroupB, testmod::kPropB, KY_AC, v);
  EXPECT_EQ(v.uint32Value, 7u);
  // The golden file has no element for this module, although it is loaded.
  EXPECT_EQ(u32(p, testmod::kGood, testmod::kPropU32, KY_DC), 20u) << "a module without an element gets its defaults";
  EXPECT_EQ(elements(p, testmod::kGood, testmod::kPropArr, KY_AC), (std::vector<std::string>{"1", "2"}));
}

TEST_F(StorageTest, ReadOnlyAndVolatilePropertiesAreNeverLoaded) {
  start({"all_profiles"});
  std::filesystem::create_directories(profiles);
  // Two properties that a save does not write are put into the file by hand, with values that
  // would be valid.
  const std::string extra =
      "\t\t\t<property><propertyId>" + guidToString(testmod::kPropReadOnly) +
      "</propertyId><DCValue>1</DCValue><ACValue>1</ACValue></property>\n\t\t\t<property><propertyId>" +
      guidToString(testmod::kPropVolatile) + "</propertyId><DCValue>1</DCValue><ACValue>1</ACValue></property>\n";
  std::string g = golden();
  // Lands at the end of the first group, where the properties belong; otherwise they would be
  // passed over for being in the wrong place.
  g.insert(g.find("\t\t</group>\n"), extra);
  enginetest::writeFile(file(), g);
  ProfileData p;
  ASSERT_EQ(storage->LoadProfile(kProfile, p), STATUS_OK);
  // They are absent from the profile altogether and do not just hold a default.
  EXPECT_THROW(p.findProperty(kM, kA, testmod::kPropReadOnly), _KYStatus);
  EXPECT_THROW(p.findProperty(kM, kA, testmod::kPropVolatile), _KYStatus);
}

TEST_F(StorageTest, FirstOfTwoModuleElementsWithOneIdentifierIsUsed) {
  start({"all_profiles"});
  std::filesystem::create_directories(profiles);
  const std::string g = golden();
  auto ms = g.find("\t<module ");
  // Takes the module element with its closing line, so that a complete second copy can follow it.
  auto me = g.find("\t</module>\n") + std::string("\t</module>\n").size();
  const std::string module = g.substr(ms, me - ms);
  std::string twice = g;
  // The copy goes behind the original and differs in one value, 77 instead of 55, which tells the
  // two apart after the load.
  twice.insert(me, replaced(module, "<ACValue>55</ACValue>", "<ACValue>77</ACValue>"));
  enginetest::writeFile(file(), twice);
  ProfileData p;
  ASSERT_EQ(storage->LoadProfile(kProfile, p), STATUS_OK);
  EXPECT_EQ(u32(p, kM, testmod::kPropU32, KY_AC), 55u);
}

TEST_F(StorageTest, SecondModuleRecordWithTheSameIdentifierDoesNotFailTheLoad) {
  // One library under two names gives the manager two records of the same module.
  start({"all_profiles", "all_profiles"}, {"a.so", "b.so"});
  ASSERT_EQ(manager->moduleCount(), 2u);
  std::filesystem::create_directories(profiles);
  enginetest::writeFile(file(), golden());
  ProfileData p;
  ASSERT_EQ(storage->LoadProfile(kProfile, p), STATUS_OK);
  // The second record finds the module already present. The load has to accept that and keep what
  // the first one read.
  ASSERT_EQ(p.modules.size(), 1u);
  EXPECT_EQ(u32(p, kM, testmod::kPropU32, KY_AC), 55u);
}

TEST_F(StorageTest, PowerSettingsAreAlwaysSavedButNeverLoadedAndOwnValuesAreNotSaved) {
  start({"power", "own_values", "hidden"});
  ProfileData p;
  ASSERT_TRUE(engine::SyncProfile(*manager, p, kProfile));
  // One each from "power" and "own_values" and two from "hidden".
  ASSERT_EQ(p.modules.size(), 4u);
  ASSERT_EQ(storage->SaveProfile(kProfile, p), STATUS_OK);
  const std::string saved = enginetest::readFile(file());
  // Of the four, the power settings are written although a load skips them, the module that holds
  // its own values is left out, and the hidden module is written like others.
  EXPECT_NE(saved.find("<moduleId>" + guidToString(GUID_POWER_SETTINGS_MODULE) + "</moduleId>"), std::string::npos);
  EXPECT_EQ(saved.find("<moduleId>" + guidToString(testmod::kOwnValues) + "</moduleId>"), std::string::npos);
  EXPECT_NE(saved.find("<moduleId>" + guidToString(testmod::kHidden) + "</moduleId>"), std::string::npos);

  ProfileData back;
  ASSERT_EQ(storage->LoadProfile(kProfile, back), STATUS_OK);
  // The file contains this element, so its absence here is the load's doing.
  for (const auto& m : back.modules) EXPECT_NE(m->moduleId, GUID_POWER_SETTINGS_MODULE);
  EXPECT_EQ(back.modules.size(), 2u) << "the hidden library's two modules are loaded, the others skipped";
}

TEST_F(StorageTest, FailedSaveLeavesTheEarlierFileAsItWas) {
  start({"all_profiles"});
  std::filesystem::create_directories(profiles);
  enginetest::writeFile(file(), golden());
  ProfileData p;
  ASSERT_EQ(storage->LoadProfile(kProfile, p), STATUS_OK);
  p.SetValue(kM, kA, testmod::kPropU32, KY_AC, makeUInt32Value(1));

  ::setenv("TEST_MODULE_FAIL", "all_profiles.so:GetGroupInfo", 1);
  // The failure comes while the text is being built, before the file is touched.
  EXPECT_EQ(storage->SaveProfile(kProfile, p), STATUS_INVALID_VALUE_TYPE);
  ::unsetenv("TEST_MODULE_FAIL");
  EXPECT_EQ(enginetest::readFile(file()), golden());

  // A second kind of failure: the profile now contradicts the module's description.
  p.findProperty(kM, kA, testmod::kPropArr).isArray = 0;
  EXPECT_EQ(storage->SaveProfile(kProfile, p), STATUS_ARRAY_VALUE_MISMATCH);
  EXPECT_EQ(enginetest::readFile(file()), golden());
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
}

TEST_F(StorageTest, CrashBetweenWriteAndRenameLeavesThePreviousFile) {
  start({"all_profiles"});
  std::filesystem::create_directories(profiles);
  enginetest::writeFile(file(), golden());
  // A separate program does the interrupted save, because it has to end without any cleaning up.
  // The outer check stops this test if the helper did not end where it should.
  ASSERT_NO_FATAL_FAILURE(enginetest::runCrashHelper({folder.path().string(), profiles.string(), guidToString(kProfile)},
                                                      "the helper must end between writing and renaming"));

  EXPECT_EQ(enginetest::readFile(file()), golden());
  ASSERT_TRUE(std::filesystem::exists(file().string() + ".tmp")) << "the new text was written beside it";
  // The temporary file holds the changed value 1, while the real file still has 55: the new text
  // was written out but not yet moved into place.
  EXPECT_NE(enginetest::readFile(file().string() + ".tmp").find("<ACValue>1</ACValue>"), std::string::npos);
  ProfileData p;
  // The leftover is not mistaken for the profile.
  ASSERT_EQ(storage->LoadProfile(kProfile, p), STATUS_OK);
  EXPECT_EQ(u32(p, kM, testmod::kPropU32, KY_AC), 55u);
  // These bytes equal the ones the file already holds, and the leftover is removed all the same.
  ASSERT_EQ(storage->SaveProfile(kProfile, p), STATUS_OK);
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
  EXPECT_EQ(enginetest::readFile(file()), golden());
}

TEST_F(StorageTest, DeletingAProfileFileForgivesAMissingFile) {
  // Deleting needs no module, so none is loaded.
  start({});
  std::filesystem::create_directories(profiles);
  enginetest::writeFile(file(), golden());
  storage->DeleteProfileFile(kProfile);
  EXPECT_FALSE(std::filesystem::exists(file()));
  // The file is gone by now, and the second call must simply return.
  storage->DeleteProfileFile(kProfile);
}

TEST_F(StorageTest, RequestsFromManyThreadsAreServedOneAtATime) {
  start({"all_profiles"});
  ProfileData base;
  ASSERT_TRUE(engine::SyncProfile(*manager, base, kProfile));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads start; the
    // rest is shared by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      GUID id = kProfile;
      // Each thread gets an identifier and thus a file of its own, so the storage is the only
      // thing they compete for.
      id.Data1 += static_cast<std::uint32_t>(t);
      ProfileData mine(base);
      // Each load directly follows the same thread's save, so it must find a complete file;
      // STATUS_OK_FALSE would count as a failure as well.
      for (int i = 0; i < 5; ++i) {
        if (storage->SaveProfile(id, mine) != STATUS_OK) ++failures;
        ProfileData back;
        if (storage->LoadProfile(id, back) != STATUS_OK) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// A module that is not loaded for one start (removed, refused, failing) must
// not lose its values: its element survives the load and the save as it was.
TEST_F(StorageTest, ElementsOfModulesNotLoadedSurviveLoadAndSaveByteForByte) {
  start({"all_profiles"});
  std::filesystem::create_directories(profiles);
  // Filled with things that mislead a plain text search: a > inside an attribute, <module> in a
  // comment, </module> in a CDATA section, mixed line ends and a character reference. All of it
  // has to come back unchanged.
  const std::string unknown =
      "<module moduleFlags=\"4\" odd = 'a>b'>\r\n"
      "  <moduleId>{6A0D00FF-0000-4000-8000-0000000000FF}</moduleId><!-- <module> -->\n"
      "\t\t<group><groupId>{6A0D1000-0000-4000-8000-0000000000A0}</groupId><![CDATA[</module>]]>"
      "<property><ACValue>1234</ACValue><DCValue>a&#13;b</DCValue></property><empty/></group>\n"
      "\t</module>";
  // An element for the power settings module, which no library here provides; it must be kept like
  // the unknown one.
  const std::string powerElement =
      "<module><moduleId>{97B99CA8-62F8-4D20-93C6-465E4BA8C557}</moduleId><x>power</x></module>";
  std::string withUnknown = golden();
  withUnknown.insert(withUnknown.find("\t<module "), "\t" + unknown + "\n\t" + powerElement + "\n");
  enginetest::writeFile(file(), withUnknown);

  // The second round loads what the first one saved, which shows that a kept element neither
  // changes nor multiplies with repeated saves.
  for (int round = 0; round < 2; ++round) {
    ProfileData p;
    ASSERT_EQ(storage->LoadProfile(kProfile, p), STATUS_OK);
    EXPECT_EQ(u32(p, kM, testmod::kPropU32, KY_AC), 55u) << "the loaded module reads as before";
    ASSERT_EQ(p.modules.size(), 1u) << "in memory the element is ignored";
    ASSERT_EQ(storage->SaveProfile(kProfile, p), STATUS_OK);
    const std::string saved = enginetest::readFile(file());
    const auto at = saved.find(unknown);
    ASSERT_NE(at, std::string::npos) << saved;
    // Searching on from just behind the first match finds a second copy if there is one.
    EXPECT_EQ(saved.find(unknown, at + 1), std::string::npos) << "kept once";
    EXPECT_NE(saved.find(powerElement), std::string::npos) << "the power module is not loaded either";
  }
  // The loaded module's element and the two kept ones.
  const std::string saved = enginetest::readFile(file());
  // Parsed as well as searched, since the unknown element contains the text "<module>" in a
  // comment, which counting by text would include.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(saved.c_str()));
  const auto elements = doc.child("profile").children("module");
  EXPECT_EQ(std::distance(elements.begin(), elements.end()), 3);
}

// A file the parser had to convert (UTF-16) has no bytes to keep as they
// stand: the element is written from what the parser saw, and must read back
// the same, CR and an attribute's white space included.
TEST_F(StorageTest, ElementsOfModulesNotLoadedFromAConvertedFileReadBackTheSame) {
  start({"all_profiles"});
  std::filesystem::create_directories(profiles);
  // The tab, the line feed and the CR are given as references; written out as plain characters
  // they would be changed by the next parse.
  const std::string unknown =
      "<module odd=\"a&#9;b&#10;c\"><moduleId>{6A0D00FF-0000-4000-8000-0000000000FF}</moduleId>"
      "<group>&#13;</group><x>a&#13;b &amp; &lt;c&gt;</x><![CDATA[d]]><!--e--><empty/></module>";
  std::string withUnknown = golden();
  withUnknown.insert(withUnknown.find("\t<module "), "\t" + unknown + "\n");
  const std::u16string wide = plat::toUtf16(withUnknown);
  // The byte order mark for little-endian UTF-16. The loop then writes the low byte of each unit
  // first: '<' becomes 3C 00.
  std::string utf16 = "\xFF\xFE";
  for (char16_t c : wide) {
    utf16 += static_cast<char>(c & 0xFF);
    utf16 += static_cast<char>(c >> 8);
  }
  enginetest::writeFile(file(), utf16);

  std::string first;
  for (int round = 0; round < 2; ++round) {
    ProfileData p;
    ASSERT_EQ(storage->LoadProfile(kProfile, p), STATUS_OK);
    ASSERT_EQ(storage->SaveProfile(kProfile, p), STATUS_OK);
    const std::string saved = enginetest::readFile(file());
    pugi::xml_document doc;
    // The second option keeps text that is nothing but white space when it is an element's only
    // content; without it the CR inside <group> would be dropped by this check itself.
    ASSERT_TRUE(doc.load_string(saved.c_str(), pugi::parse_default | pugi::parse_ws_pcdata_single)) << saved;
    pugi::xml_node kept;
    // Other modules are in the file too, so the kept element is found by its identifier.
    for (pugi::xml_node m : doc.child("profile").children("module"))
      if (std::string(m.child_value("moduleId")) == "{6A0D00FF-0000-4000-8000-0000000000FF}") kept = m;
    ASSERT_TRUE(kept) << saved;
    // A parser turns a plain tab or line feed in an attribute into a space, so getting both back
    // shows that they were written as references.
    EXPECT_STREQ(kept.attribute("odd").value(), "a\tb\nc");
    EXPECT_STREQ(kept.child_value("group"), "\r");
    EXPECT_STREQ(kept.child_value("x"), "a\rb & <c>");
    EXPECT_TRUE(kept.child("empty"));
    // The first round reads UTF-16 and the second the UTF-8 file saved by the first, so equal
    // bytes mean that both ways of keeping the element agree.
    if (round == 0) first = saved;
    else EXPECT_EQ(saved, first) << "a second load and save changes nothing";
  }
}

TEST_F(StorageTest, ArraysLoadUpToTheBoundAndAFileOverItIsKeptAside) {
  start({"all_profiles"});
  std::filesystem::create_directories(profiles);
  // The largest count allowed and the next one, so an error by one on either side shows.
  for (std::uint32_t n : {engine::kMaxArrayElements, engine::kMaxArrayElements + 1}) {
    SCOPED_TRACE(n);
    std::string list;
    // Digits from 0 to 9 in turn, with a semicolon before each element but the first, which makes
    // exactly n elements.
    for (std::uint32_t i = 0; i < n; ++i) list += (i ? ";" : "") + std::to_string(i % 10);
    enginetest::writeFile(file(), replaced(golden(), "<ACValue>1;2;3</ACValue>", "<ACValue>" + list + "</ACValue>"));
    for (const auto& f : keptAside()) std::filesystem::remove(f);
    ProfileData p;
    if (n <= engine::kMaxArrayElements) {
      ASSERT_EQ(storage->LoadProfile(kProfile, p), STATUS_OK);
      EXPECT_EQ(p.GetArraySize(kM, kA, testmod::kPropArr, KY_AC), n);
      EXPECT_TRUE(keptAside().empty());
    } else {
      EXPECT_EQ(storage->LoadProfile(kProfile, p), STATUS_FAILED);
      // The array is not cut to the limit: the whole file is turned down, so a later save cannot
      // drop elements unnoticed.
      EXPECT_TRUE(p.modules.empty());
      EXPECT_EQ(keptAside().size(), 1u);
      EXPECT_FALSE(std::filesystem::exists(file()));
    }
  }
  // The same bound holds for elements added later.
  ProfileData p;
  ASSERT_TRUE(engine::SyncProfile(*manager, p, kProfile));
  std::uint32_t size = p.GetArraySize(kM, kA, testmod::kPropArr, KY_AC);
  // Appends by using the size as the index, starting from the module's defaults, until the limit
  // is reached; the next append throws.
  for (; size < engine::kMaxArrayElements; ++size)
    p.SetArrayValue(kM, kA, testmod::kPropArr, KY_AC, size, makeUInt32Value(1));
  EXPECT_THROW(p.SetArrayValue(kM, kA, testmod::kPropArr, KY_AC, size, makeUInt32Value(1)), _KYStatus);
}

// Texts come back exactly as stored: the parser would turn CR and CR LF into LF.
TEST_F(StorageTest, TextsWithCarriageReturnsComeBackExactly) {
  start({"all_profiles"});
  // Covers a lone CR, CR LF, texts of nothing but white space, a control character and a text that
  // looks like markup. Each goes through the name, the description, the class and a string
  // property, as these could be written differently.
  for (const std::u16string t : {u"a\rb", u"a\r\nb", u"\r\n", u"\r", u" lead\ttrail\n ", u"x\r\r\ny", u" \t ", u"\n",
                                 u"\x01", u"]]>&amp;&lt;"}) {
    SCOPED_TRACE(plat::toUtf8(t));
    ProfileData p;
    ASSERT_TRUE(engine::SyncProfile(*manager, p, kProfile));
    plat::copyToFixed(p.info.profileName, t);
    plat::copyToFixed(p.info.profileDescription, t);
    plat::copyToFixed(p.profileClass, t);
    p.SetValue(kM, kA, testmod::kPropStr, KY_AC, makeStringValue(t.c_str()));
    ASSERT_EQ(storage->SaveProfile(kProfile, p), STATUS_OK);
    // A plain CR would be altered by the next parse, so none may be in the file; it has to be
    // there as a reference.
    EXPECT_EQ(enginetest::readFile(file()).find('\r'), std::string::npos);
    ProfileData back;
    ASSERT_EQ(storage->LoadProfile(kProfile, back), STATUS_OK);
    EXPECT_EQ(std::u16string(plat::fixedView(back.info.profileName)), t);
    EXPECT_EQ(std::u16string(plat::fixedView(back.info.profileDescription)), t);
    EXPECT_EQ(std::u16string(plat::fixedView(back.profileClass)), t);
    _KYPropertyValue v{};
    back.GetValue(kM, kA, testmod::kPropStr, KY_AC, v);
    EXPECT_EQ(std::u16string(valueString(v)), t);
  }
}

// Texts are escaped as the parser's own writer escapes them (and CR as a
// reference), so files keep the bytes earlier versions wrote.
TEST_F(StorageTest, TextsAreWrittenAsTheParsersWriterWritesThem) {
  start({"all_profiles"});
  // Includes unpaired surrogates, alone and at the end of a text. Some literals are split in two
  // because a hexadecimal escape would otherwise take the following b as one more digit.
  for (const std::u16string t : {u"a\x01" u"b\x1F", u"q\"'", u"<&>]]>", u"tab\tnl\n", u"cr\r\n", u"\u00E9\u20AC\U0001F600",
                                 u"\x7F", u"", u"a\xD800" u"b", u"\xDC00", u"z\xD83D"}) {
    SCOPED_TRACE(plat::toUtf8(t));
    pugi::xml_document reference;
    pugi::xml_node e = reference.append_child("profileName");
    // An empty text gets no text node, so the reference shows the writer's form for an element
    // without content.
    if (!t.empty()) e.append_child(pugi::node_pcdata).set_value(plat::toUtf8(t).c_str());
    std::ostringstream os;
    // No indentation and no declaration, and an empty element is written with both tags, since the
    // result is compared as a piece of the saved file.
    reference.save(os, "", pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags);
    // The one place where the expected text departs from the parser's writer: a CR has to be a
    // reference.
    std::string expected = std::regex_replace(os.str(), std::regex("\r"), "&#13;");

    ProfileData p;
    ASSERT_TRUE(engine::SyncProfile(*manager, p, kProfile));
    plat::copyToFixed(p.info.profileName, t);
    ASSERT_EQ(storage->SaveProfile(kProfile, p), STATUS_OK);
    // The tab and the line feed around it tie the match to a complete line of the file.
    EXPECT_NE(enginetest::readFile(file()).find("\t" + expected + "\n"), std::string::npos) << expected;
  }
}

TEST_F(StorageTest, FileThatIsNotUtf8IsCopiedAsideBeforeItIsRewritten) {
  start({"all_profiles"});
  std::filesystem::create_directories(profiles);
  // The byte E4 followed by a plain letter is no valid UTF-8, though it is a proper character in
  // Latin-1.
  const std::string latin1 = replaced(golden(), "Quiet &amp; cool", "Ger\xE4uschlos");
  enginetest::writeFile(file(), latin1);
  enginetest::LogCapture log;
  ProfileData p;
  ASSERT_EQ(storage->LoadProfile(kProfile, p), STATUS_OK);
  std::vector<std::filesystem::path> copies;
  for (const auto& e : std::filesystem::directory_iterator(profiles))
    if (e.path().filename().string().find(".xml.not-utf8-") != std::string::npos) copies.push_back(e.path());
  // Copied, not moved, because this file can be read and stays in use. The copy matters once a
  // save has replaced the original bytes.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(enginetest::readFile(copies[0]), latin1);
  EXPECT_EQ(enginetest::readFile(file()), latin1) << "the file itself stays until a save";
  EXPECT_TRUE(log.contains(engine::kGroupStorage, engine::kWarn, "not UTF-8"));
  ASSERT_EQ(storage->SaveProfile(kProfile, p), STATUS_OK);
  EXPECT_EQ(enginetest::readFile(copies[0]), latin1);

  // A file that is UTF-8 is not copied.
  ProfileData again;
  // The save has turned the file into UTF-8, so this load must leave the number of copies at one.
  ASSERT_EQ(storage->LoadProfile(kProfile, again), STATUS_OK);
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(profiles))
    n += e.path().filename().string().find(".xml.not-utf8-") != std::string::npos;
  EXPECT_EQ(n, 1u);
}

TEST_F(StorageTest, AnythingButARegularFileIsSkippedWithAWarning) {
  start({"all_profiles"});
  std::filesystem::create_directories(profiles);
  for (const char* kind : {"fifo", "folder"}) {
    SCOPED_TRACE(kind);
    // Opening a FIFO for reading waits for a writer, and there is none here, so a load that did
    // not check the type first would hang.
    if (std::string(kind) == "fifo") ASSERT_EQ(::mkfifo(file().c_str(), 0644), 0);
    else std::filesystem::create_directory(file());
    enginetest::LogCapture log;
    ProfileData p;
    EXPECT_EQ(storage->LoadProfile(kProfile, p), STATUS_OK_FALSE);
    EXPECT_TRUE(log.contains(engine::kGroupStorage, engine::kWarn, "not a regular file"));
    // Looks at the entry itself without following or opening it.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file()))) << "left where it is";
    EXPECT_TRUE(keptAside().empty());
    // Frees the name for the next kind.
    std::filesystem::remove(file());
  }
}

TEST(ElementEndTest, FindsTheEndOfTheElementWhateverItHolds) {
  struct Case {
    std::string xml;
    std::size_t end;  // npos: not well-formed to its end
  };
  const std::string tail = "<next/>";
  // The end is the position just behind the closing bracket, so "<a/>" gives 4. The longer rows
  // put a closing tag or a bracket where it does not count: in an attribute, a nested element of
  // the same name, a comment, CDATA and a processing instruction.
  const Case cases[] = {
      {"<a/>", 4},
      {"<a></a>", 7},
      {"<a x='>' y=\"/>\"><b/></a>", 24},
      {"<a><a><a/></a></a>", 18},
      {"<a><!-- </a> --></a>", 20},
      {"<a><![CDATA[</a>]]></a>", 23},
      {"<a><?pi </a> ?></a>", 19},
      {"<a>text", std::string::npos},
      {"<a x='>", std::string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(engine::ElementEnd(c.xml, 0), c.end);
    if (c.end != std::string::npos) {
      // With another element behind it the answer must stay the same, so the search stops at the
      // first complete element and does not run to the end of the text.
      EXPECT_EQ(engine::ElementEnd(c.xml + tail, 0), c.end);
    }
  }
}

TEST(ValueTextTest, SplittingDropsEmptyPieces) {
  // An empty text therefore means no elements and not one empty element, which is how an empty
  // array is told from the file.
  EXPECT_EQ(engine::SplitValueList(u"1;;2;"), (std::vector<std::u16string>{u"1", u"2"}));
  EXPECT_TRUE(engine::SplitValueList(u"").empty());
  EXPECT_TRUE(engine::SplitValueList(u";;").empty());
}

TEST(ValueTextTest, IntegersReadWithinTheirTypesRangeOnly) {
  // The start value shows through when a text does not fit: 2147483648 is one above the signed
  // 32-bit range and leaves the 1. Numbers may have white space before them and other text behind.
  // A string is taken whole, with its spaces and semicolon, because only lists are split.
  struct Case {
    _KYPropertyValue start;
    const char16_t* text;
    std::string expected;
  } cases[] = {
      {makeInt32Value(1), u"-2147483648", "-2147483648"},
      {makeInt32Value(1), u"2147483648", "1"},
      {makeUInt64Value(1), u"18446744073709551616", "1"},
      {makeInt64Value(1), u"\t-12 apples", "-12"},
      {makeUInt32Value(1), u"-0", "0"},
      {makeStringValue(u"old"), u" spaced ; kept ", " spaced ; kept "},
  };
  for (auto& c : cases) {
    _KYPropertyValue v = c.start;
    engine::TextToValue(c.text, v);
    EXPECT_EQ(plat::toUtf8(engine::ValueToText(v)), c.expected) << plat::toUtf8(c.text);
  }
  _KYPropertyValue s = makeStringValue(u"");
  // Cut to the field: 512 units less the terminator.
  engine::TextToValue(std::u16string(600, u'q'), s);
  EXPECT_EQ(valueString(s).size(), 511u);
}

}  // namespace
