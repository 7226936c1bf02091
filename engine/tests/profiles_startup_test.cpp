// Start-up over what earlier runs left in the profiles folder: profile files
// of modules that are missing for a while, files that are not profile
// files, names in another case, a duplicate cut short by a crash, and
// modules that call the engine while their defaults are asked for.
#include <fcntl.h>
#include <sys/stat.h>

#include <future>
#include <chrono>
#include <map>

#include "engine/core/engine_callbacks.h"
#include "engine/core/engine_log.h"
#include "engine/tests/profiles_test_support.h"

namespace {

using namespace profilestest;
using engine::ProfilesManager;

constexpr GUID kNoScheme = guidLiteral("{6A0DF11E-0000-4000-8000-000000000001}");

std::uint32_t valueOf(const GUID& profile, const GUID& module, const GUID& property) {
  _KYPropertyValue out{};
  if (ProfilesManager::GetPropertyValueFn(&profile, &module, &testmod::kGroupA, &property, KY_AC, &out) != STATUS_OK)
    return 0xFFFFFFFFu;
  return out.uint32Value;
}

// A start that never ends is this test's failure, not a hung suite.
bool startsWithin(std::function<bool()> start) {
  auto done = std::async(std::launch::async, std::move(start));
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the start-up did not end";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return done.get();
}

// The default-value query reaches the module on the storage thread while the
// start-up thread holds the profiles lock and waits; the module's call back
// into the engine is made on the holder's behalf and must be served.
TEST_F(ProfilesTest, RestartOverSavedFilesWithAModuleWhoseDefaultsAskTheEngine) {
  callbacks = engine::GetEngineCallbacks();
  ::setenv("TEST_MODULE_DEFAULT_ASKS_ENGINE", "good.so", 1);
  start();
  ASSERT_EQ(set(kHigh, testmod::kPropU32, 42, 0), STATUS_OK);
  stop();
  folder.clearTrace();
  ASSERT_TRUE(startsWithin([this] { return startAgain(); }));
  EXPECT_FALSE(folder.traceWith("DefaultAskedEngine").empty()) << "the module did call back";
  EXPECT_EQ(get(kHigh, testmod::kPropU32), 42u);
  // Callers on other threads are served as before.
  std::uint32_t fromOtherThread = 0;
  std::thread([&] { fromOtherThread = valueOf(kHigh, testmod::kGood, testmod::kPropU32); }).join();
  EXPECT_EQ(fromOtherThread, 42u);
}

struct MissingCase {
  const char* name;
  std::function<void(ProfilesTest&, const std::filesystem::path& library)> takeAway;
  const char* warning;  // a WARN the start logs, or null
};

class MissingModuleTest : public ProfilesTest, public ::testing::WithParamInterface<MissingCase> {};

// One start without a module must not reset its values in every profile.
TEST_P(MissingModuleTest, ValuesOfAModuleMissingForOneStartAreThereWhenItIsBack) {
  folder.add("good");
  const std::filesystem::path library = folder.add("all_profiles");
  ASSERT_TRUE(startAgain());
  ASSERT_EQ(set(kHigh, testmod::kPropU32, 1234, 0, testmod::kAllProfiles), STATUS_OK);
  ASSERT_EQ(set(kHigh, testmod::kPropU32, 55, 0), STATUS_OK);
  stop();

  GetParam().takeAway(*this, library);
  {
    enginetest::LogCapture log;
    ASSERT_TRUE(startAgain());
    EXPECT_EQ(modules->FindContainerByModule(&testmod::kAllProfiles), nullptr);
    EXPECT_EQ(valueOf(kHigh, testmod::kAllProfiles, testmod::kPropU32), 0xFFFFFFFFu) << "not loaded: not in memory";
    if (GetParam().warning) {
      EXPECT_TRUE(log.contains(engine::kGroupHost, engine::kWarn, GetParam().warning));
    }
    EXPECT_NE(enginetest::readFile(fileOf(kHigh)).find(guidToString(testmod::kAllProfiles)), std::string::npos);
    stop();
  }
  ::unsetenv("TEST_MODULE_FAIL");
  // Put back as an installer would: a new file, never the loaded one rewritten.
  std::filesystem::remove(library);
  folder.add("all_profiles");
  ASSERT_TRUE(startAgain());
  EXPECT_EQ(valueOf(kHigh, testmod::kAllProfiles, testmod::kPropU32), 1234u);
  EXPECT_EQ(get(kHigh, testmod::kPropU32), 55u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, MissingModuleTest,
    ::testing::Values(
        MissingCase{"removed", [](ProfilesTest&, const std::filesystem::path& f) { std::filesystem::remove(f); },
                    nullptr},
        MissingCase{"untrusted",
                    [](ProfilesTest&, const std::filesystem::path& f) {
                      std::filesystem::permissions(f, std::filesystem::perms::others_write,
                                                   std::filesystem::perm_options::add);
                    },
                    "refused as untrusted"},
        MissingCase{"containerFails",
                    [](ProfilesTest&, const std::filesystem::path&) {
                      ::setenv("TEST_MODULE_FAIL", "all_profiles.so:GetContainerInfo", 1);
                    },
                    nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct OddFileCase {
  const char* name;
  bool fifo;           // else a folder
  const GUID* scheme;  // the GUID it is named by
};

class OddFileTest : public ProfilesTest, public ::testing::WithParamInterface<OddFileCase> {};

// A FIFO must not block the start in open(), a folder must not reach the parser.
TEST_P(OddFileTest, ThingsThatAreNotProfileFilesAreSkippedWithAWarning) {
  const OddFileCase& c = GetParam();
  std::filesystem::create_directories(profilesDir());
  const std::filesystem::path odd = fileOf(*c.scheme);
  if (c.fifo) ASSERT_EQ(::mkfifo(odd.c_str(), 0644), 0);
  else std::filesystem::create_directory(odd);
  folder.add("good");
  enginetest::LogCapture log;
  ASSERT_TRUE(startsWithin([this] { return startAgain(); }));
  EXPECT_TRUE(log.contains(engine::kGroupStorage, engine::kWarn, "not a regular file"));
  EXPECT_EQ(ProfilesManager::GetProfileCount(), 3u) << "the three schemes, nothing else";
  if (*c.scheme == kNoScheme) {
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(odd)));
  }
  if (!c.fifo) {
    EXPECT_TRUE(std::filesystem::is_directory(odd));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OddFileTest,
                         ::testing::Values(OddFileCase{"fifoOfNoScheme", true, &kNoScheme},
                                           OddFileCase{"folderOfNoScheme", false, &kNoScheme},
                                           OddFileCase{"folderOfAScheme", false, &kHigh}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfilesTest, FileNamedInLowerCaseIsReadAndWrittenUnderTheUpperCaseName) {
  start();
  ASSERT_EQ(set(kHigh, testmod::kPropU32, 4321, 0), STATUS_OK);
  stop();
  std::string lower = guidToString(kHigh);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::filesystem::path lowerFile = profilesDir() / (lower + ".XML");
  std::filesystem::rename(fileOf(kHigh), lowerFile);
  ASSERT_TRUE(startAgain());
  EXPECT_EQ(get(kHigh, testmod::kPropU32), 4321u);
  EXPECT_TRUE(std::filesystem::exists(fileOf(kHigh)));
  EXPECT_FALSE(std::filesystem::exists(lowerFile));

  // Both names at once: the upper-case file is the profile, the other is kept aside.
  stop();
  std::filesystem::copy_file(fileOf(kHigh), lowerFile);
  ASSERT_TRUE(startAgain());
  EXPECT_EQ(get(kHigh, testmod::kPropU32), 4321u);
  EXPECT_FALSE(std::filesystem::exists(lowerFile));
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(profilesDir()))
    aside += e.path().filename().string().rfind(lower + ".XML.duplicate-", 0) == 0;
  EXPECT_EQ(aside, 1);
}

struct CrashCase {
  int step;       // the duplicate ends after this step
  bool complete;  // what the next start shows: the whole copy, or none
};

class DuplicateCrashTest : public ProfilesTest, public ::testing::WithParamInterface<CrashCase> {};

// Killed at any point, a duplicate leaves no profile or the complete copy,
// never a listed copy with the source's name and the modules' defaults.
TEST_P(DuplicateCrashTest, NextStartShowsNoCopyOrTheCompleteCopy) {
  folder.add("good");
  std::filesystem::create_directories(profilesDir());
  ASSERT_NO_FATAL_FAILURE(enginetest::runCrashHelper(
      {"duplicate", folder.path().string(), profilesDir().string(), std::to_string(GetParam().step)},
      "the helper must end at the step"));

  enginetest::LogCapture log;
  ASSERT_TRUE(startAgain());
  std::vector<GUID> copies;
  for (const GUID& g : plat::power::listSchemes())
    if (g != kBalanced && g != kHigh && g != kSaver) copies.push_back(g);
  std::size_t files = 0, pending = 0;
  for (const auto& e : std::filesystem::directory_iterator(profilesDir())) {
    const std::string name = e.path().filename().string();
    files += name.size() > 4 && name.substr(name.size() - 4) == ".xml";
    pending += name.find(".new") != std::string::npos;
  }
  EXPECT_EQ(pending, 0u);
  if (!GetParam().complete) {
    EXPECT_TRUE(copies.empty());
    EXPECT_EQ(ProfilesManager::GetProfileCount(), 3u);
    EXPECT_EQ(files, 3u);
    return;
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(ProfilesManager::GetProfileCount(), 4u);
  EXPECT_EQ(files, 4u);
  _KYProfileInfo info{};
  ASSERT_EQ(ProfilesManager::GetProfileInfo(&copies[0], &info), STATUS_OK);
  EXPECT_EQ(text(info.profileName, KY_NAME_CHARS), u"Copy");
  EXPECT_EQ(text(info.profileDescription, KY_DESCRIPTION_CHARS), u"A copy");
  EXPECT_EQ(get(copies[0], testmod::kPropU32), 1234u) << "the source's value, not the module's default";
}

INSTANTIATE_TEST_SUITE_P(Steps, DuplicateCrashTest,
                         ::testing::Values(CrashCase{1, false}, CrashCase{2, true}, CrashCase{3, true},
                                           CrashCase{4, true}),
                         [](const auto& info) { return "afterStep" + std::to_string(info.param.step); });

}  // namespace

namespace {

// What a write leaves on a file: a rename gives a new inode, a write in place
// a new modification time.
struct FileStamp {
  ino_t inode = 0;
  std::int64_t modifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

std::map<std::string, FileStamp> stampsOf(const std::filesystem::path& folder) {
  std::map<std::string, FileStamp> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    struct stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    out[e.path().filename().string()] = {st.st_ino, st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec};
  }
  return out;
}

std::string withCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A start-up over the files it would write again leaves them as they are.
TEST_F(ProfilesTest, StartOverUnchangedFilesWritesNothing) {
  start();
  ASSERT_EQ(set(kHigh, testmod::kPropU32, 42, 0), STATUS_OK);
  stop();
  // Back-dated, so that a rewrite shows even within the clock's resolution.
  for (const auto& e : std::filesystem::directory_iterator(profilesDir())) {
    std::error_code error;
    std::filesystem::last_write_time(
        e.path(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365), error);
    ASSERT_FALSE(error) << error.message();
  }
  const auto before = stampsOf(profilesDir());
  ASSERT_EQ(before.size(), 3u);
  ASSERT_TRUE(startAgain());
  EXPECT_EQ(get(kHigh, testmod::kPropU32), 42u);
  stop();
  EXPECT_EQ(stampsOf(profilesDir()), before);

  // A file whose bytes differ from what the start writes is written, also
  // when its size is the same: here the attributes are quoted with ' not ".
  const std::string saved = enginetest::readFile(fileOf(kHigh));
  std::string high = saved;
  const auto tag = high.find("<profile ");
  ASSERT_NE(tag, std::string::npos);
  for (std::size_t i = tag; high[i] != '>'; ++i)
    if (high[i] == '"') high[i] = '\'';
  ASSERT_EQ(high.size(), saved.size());
  enginetest::writeFile(fileOf(kHigh), high);
  ASSERT_TRUE(startAgain());
  stop();
  EXPECT_EQ(enginetest::readFile(fileOf(kHigh)), saved);
  const auto after = stampsOf(profilesDir());
  EXPECT_NE(after.at(guidToString(kHigh) + ".xml"), before.at(guidToString(kHigh) + ".xml"));
  EXPECT_EQ(after.at(guidToString(kBalanced) + ".xml"), before.at(guidToString(kBalanced) + ".xml"));
}

class StartupSaveKillTest : public ProfilesTest, public ::testing::WithParamInterface<int> {};

// The start-up writes every changed file's temporary file before it puts the
// first one in place; killed at any rename, each profile file is whole: the
// old bytes or the new ones. The next start completes the work.
TEST_P(StartupSaveKillTest, EveryFileIsOldOrNewAndTheNextStartCompletes) {
  const int n = GetParam();
  start();
  ASSERT_EQ(set(kBalanced, testmod::kPropU32, 41, 0), STATUS_OK);
  ASSERT_EQ(set(kHigh, testmod::kPropU32, 42, 0), STATUS_OK);
  ASSERT_EQ(set(kSaver, testmod::kPropU32, 43, 0), STATUS_OK);
  stop();
  // CR LF line ends read the same; the start-up writes the files back with LF.
  std::map<std::string, std::string> fresh, old;
  for (const GUID& g : {kBalanced, kHigh, kSaver}) {
    const std::string id = guidToString(g);
    fresh[id] = enginetest::readFile(fileOf(g));
    old[id] = withCrLf(fresh[id]);
    enginetest::writeFile(fileOf(g), old[id]);
  }

  ASSERT_NO_FATAL_FAILURE(enginetest::runCrashHelper(
      {"startup", folder.path().string(), profilesDir().string(), std::to_string(n)},
      "the helper must end before a rename"));

  int renewed = 0, temporaries = 0;
  for (const GUID& g : {kBalanced, kHigh, kSaver}) {
    const std::string id = guidToString(g);
    SCOPED_TRACE(id);
    const std::string now = enginetest::readFile(fileOf(g));
    EXPECT_TRUE(now == old[id] || now == fresh[id]) << "neither the old file nor the new one";
    renewed += now == fresh[id];
    temporaries += std::filesystem::exists(fileOf(g).string() + ".tmp");
  }
  EXPECT_EQ(renewed, n - 1);
  EXPECT_EQ(temporaries, 3 - (n - 1)) << "every temporary file is written before the first rename";

  ASSERT_TRUE(startAgain());
  EXPECT_EQ(get(kBalanced, testmod::kPropU32), 41u);
  EXPECT_EQ(get(kHigh, testmod::kPropU32), 42u);
  EXPECT_EQ(get(kSaver, testmod::kPropU32), 43u);
  stop();
  for (const GUID& g : {kBalanced, kHigh, kSaver}) {
    EXPECT_EQ(enginetest::readFile(fileOf(g)), fresh[guidToString(g)]);
    EXPECT_FALSE(std::filesystem::exists(fileOf(g).string() + ".tmp"));
  }
}

INSTANTIATE_TEST_SUITE_P(Renames, StartupSaveKillTest, ::testing::Values(1, 2, 3),
                         [](const auto& info) { return "beforeRename" + std::to_string(info.param); });

}  // namespace
