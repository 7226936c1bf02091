// The profiles folder is computed once per process; every case here runs in
// a process of its own with a fresh system root.
#include <gtest/gtest.h>

#include <cstring>
#include <span>

#include "engine/core/profile_storage.h"
#include "engine/tests/engine_test_support.h"
#include "platform/core/known_folders.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "platform/power/power.h"

namespace {

using plat::reg::Hive;
// The tests here write the values that decide the folder under this key of the machine hive, each
// in a fresh root.
constexpr std::u16string_view kKey = u"SOFTWARE\\ORV\\TamrelUtility2";

TEST(ProfilesFolderTest, ProfilesPathWinsOverEverythingElse) {
  tamrel::test::TempRoot root;
  const std::string configured = (root.path() / "mine").string();
  ASSERT_EQ(plat::reg::writeString(Hive::Machine, kKey, u"ProfilesPath", plat::toUtf16(configured)), 0u);
  ASSERT_EQ(plat::reg::writeString(Hive::Machine, kKey, u"DefaultDataPath", u"/elsewhere"), 0u);
  // The configured path is taken as it stands. No "Profiles" is added to it, unlike with
  // DefaultDataPath.
  EXPECT_EQ(engine::GetProfilesPath(), std::filesystem::path(configured));
}

TEST(ProfilesFolderTest, ProfilesPathWithoutTerminatorOfAnyTypeIsReadWithinItsSize) {
  tamrel::test::TempRoot root;
  const std::u16string text = plat::toUtf16((root.path() / "raw").string());
  // Two bytes for each UTF-16 unit and none for a terminator, so the reader has to stop at the
  // stored size. The binary type shows that ProfilesPath is not tied to a string type.
  std::vector<std::uint8_t> bytes(text.size() * 2);
  std::memcpy(bytes.data(), text.data(), bytes.size());
  ASSERT_EQ(plat::reg::setValue(Hive::Machine, kKey, u"ProfilesPath", plat::reg::Type::Binary, bytes), 0u);
  EXPECT_EQ(engine::GetProfilesPath(), root.path() / "raw");
}

TEST(ProfilesFolderTest, DefaultDataPathCountsOnlyAsAPlainString) {
  tamrel::test::TempRoot root;
  ASSERT_EQ(plat::reg::writeString(Hive::Machine, kKey, u"DefaultDataPath", u"/data/tamrel"), 0u);
  // DefaultDataPath names the data folder, so "Profiles" is added below it.
  EXPECT_EQ(engine::GetProfilesPath(), std::filesystem::path("/data/tamrel/Profiles"));
}

TEST(ProfilesFolderTest, ExpandableDefaultDataPathFallsBackToProgramData) {
  tamrel::test::TempRoot root;
  // The same text as in the test above, with the type as the one difference, so it must be the
  // type that causes the fallback.
  ASSERT_EQ(plat::reg::writeString(Hive::Machine, kKey, u"DefaultDataPath", u"/data/tamrel", plat::reg::Type::ExpandSz),
            0u);
  EXPECT_EQ(engine::GetProfilesPath(),
            plat::knownFolder(plat::KnownFolder::ProgramData) / "ORV" / "TamrelUtility2" / "Profiles");
}

TEST(ProfilesFolderTest, StorageThreadCreatesTheFolderAndReadsTheSchemesTexts) {
  tamrel::test::TempRoot root;
  const auto folder = engine::GetProfilesPath();
  ASSERT_FALSE(folder.empty());
  // The module folder does not exist, so the profile gets its texts from the scheme and no values
  // from modules.
  engine::ModulesManager modules(root.path() / "no-modules", nullptr);
  modules.InitializeModulesManager();
  engine::ProfileStorage storage(modules);
  ASSERT_TRUE(storage.CreateSerialization());
  engine::ProfileData p;
  // There is no file yet, which is answered with STATUS_OK_FALSE and not with an error: p is
  // filled from the scheme all the same.
  EXPECT_EQ(storage.LoadProfile(GUID_TYPICAL_POWER_SAVINGS, p), STATUS_OK_FALSE);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  auto name = plat::power::schemeName(GUID_TYPICAL_POWER_SAVINGS);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(plat::fixedView(p.info.profileName), *name);
  EXPECT_EQ(plat::fixedView(p.profileClass), u"Windows");
  ASSERT_EQ(storage.SaveProfile(GUID_TYPICAL_POWER_SAVINGS, p), STATUS_OK);
  EXPECT_TRUE(std::filesystem::exists(engine::ProfileFilePath(folder, GUID_TYPICAL_POWER_SAVINGS)));
}

}  // namespace
