// The client log set up at every connect, and the default notifier.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "client/client_log.h"
#include "client/tests/client_test_support.h"
#include "common/logging.h"
#include "platform/core/known_folders.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"

namespace client::test {
namespace {

namespace fs = std::filesystem;
namespace reg = plat::reg;

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed
// comparison with kBom.
std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Skips the two-byte mark and reads the rest as 16-bit units in the machine's own byte order. The
// division drops an odd last byte: 7 bytes give (7 - 2) / 2 = 2 units.
std::u16string readLog(const fs::path& p) {
  const std::string bytes = readBytes(p);
  if (bytes.size() < 2) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
}

// The UTF-16 little-endian byte order mark. A log equal to just this has been set up but holds no
// entry yet.
const std::string kBom("\xFF\xFE", 2);

fs::path backup(const fs::path& log, int i) {
  return fs::path(plat::toUtf8(FileAppender::BackupName(plat::toUtf16(log.string()), i)));
}

// Each connect starts a new file and shifts the older ones along. After five connects the log
// holds generation 5, backups 1 to 3 hold generations 4, 3 and 2, and generation 1 is gone.
TEST(ClientLog, DefaultsToTheUsersDataFolderWithAFreshLogPerConnect) {
  tamrel::test::TempRoot root;
  FakeEngine engine;
  const fs::path expected =
      plat::knownFolder(plat::KnownFolder::LocalAppData) / "ORV" / "TamrelUtility2" / "ClientProxyLog.txt";
  // Connects fail without an engine, but each still sets the log up.
  for (int generation = 1; generation <= 5; ++generation) {
    EXPECT_EQ(KYInitializeTamrelEngine(), STATUS_ENGINE_NOT_RUNNING);
    ASSERT_EQ(clientLogPath(), expected);
    // Checked before this round writes its entry, so a leftover from the previous round would make
    // the comparison fail.
    EXPECT_EQ(readBytes(expected), kBom) << "generation " << generation;
    logLocalization(u"generation " + plat::toUtf16(std::to_string(generation)));
  }
  EXPECT_NE(readLog(expected).find(u"generation 5"), std::u16string::npos);
  for (int i = 1; i <= 3; ++i) {
    const std::u16string content = readLog(backup(expected, i));
    EXPECT_NE(content.find(u"generation " + plat::toUtf16(std::to_string(5 - i))), std::u16string::npos) << i;
  }
  EXPECT_FALSE(fs::exists(backup(expected, 4)));
}

// One registry setting: value names a DWORD under the engine's key, data is its content, and
// written says whether a localization entry then reaches the file.
struct FilterCase {
  const char* name;
  std::u16string value;
  std::uint32_t data;
  bool written;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class ClientLogFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(ClientLogFilter, LevelAndGroupDecideWhatIsWritten) {
  tamrel::test::TempRoot root;
  FakeEngine engine;
  // Has to be in the registry before the connect, since that is when the log is set up.
  ASSERT_EQ(reg::writeDword(reg::Hive::Machine, kEngineRegistryKey, GetParam().value, GetParam().data), 0u);
  KYInitializeTamrelEngine();
  logLocalization(u"the entry");
  const std::u16string content = readLog(clientLogPath());
  EXPECT_EQ(content.find(u"the entry") != std::u16string::npos, GetParam().written);
}

// The entry passes a level of 4 but not 5 or 6. For groups one bit decides: 0x4 has bit 2 alone,
// while 0xFFFFFFFB has every bit except that one, so the entry is dropped although 31 groups are
// on.
INSTANTIATE_TEST_SUITE_P(Settings, ClientLogFilter,
                         ::testing::Values(FilterCase{"LevelError", u"LogLevel", 4, true},
                                           FilterCase{"LevelFatal", u"LogLevel", 5, false},
                                           FilterCase{"LevelOff", u"LogLevel", 6, false},
                                           FilterCase{"GroupWithBit2", u"LogGroup", 0x4, true},
                                           FilterCase{"GroupWithoutBit2", u"LogGroup", 0xFFFFFFFB, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientLog, AConfiguredFileIsUsedAsItStands) {
  tamrel::test::TempRoot root;
  FakeEngine engine;
  const fs::path file = root.path() / "logs" / "mine.txt";
  // The folder is made here because this test is about the file name alone; creating a folder is
  // left to the per-user folder test.
  fs::create_directories(file.parent_path());
  ASSERT_EQ(reg::writeString(reg::Hive::Machine, kEngineRegistryKey, u"PerUserFilePath",
                             plat::toUtf16(file.string())),
            0u);
  KYInitializeTamrelEngine();
  EXPECT_EQ(clientLogPath(), file);
  EXPECT_EQ(readBytes(file), kBom);
}

// PerUserPath names a folder, not a file: the default file name is appended to it, and the two
// missing levels, per and user, are created on the way.
TEST(ClientLog, APerUserFolderIsCreated) {
  tamrel::test::TempRoot root;
  FakeEngine engine;
  const fs::path folder = root.path() / "per" / "user";
  ASSERT_EQ(reg::writeString(reg::Hive::Machine, kEngineRegistryKey, u"PerUserPath",
                             plat::toUtf16(folder.string() + "/")),
            0u);
  KYInitializeTamrelEngine();
  EXPECT_EQ(clientLogPath(), folder / "ClientProxyLog.txt");
  EXPECT_EQ(readBytes(folder / "ClientProxyLog.txt"), kBom);
}

// Sets the log up 20 times while four threads write to it. The final file must still begin with
// the mark and hold an even number of bytes, since an odd count would mean a 16-bit unit was cut
// in half.
TEST(ClientLog, SetUpWhileOtherThreadsLogIsSafe) {
  tamrel::test::TempRoot root;
  FakeEngine engine;
  setUpClientLog();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      while (!stop.load()) logLocalization(u"busy writer");
    });
  }
  for (int i = 0; i < 20; ++i) setUpClientLog();
  // The writers loop until they see this flag, so the joins below would never return without it.
  stop = true;
  for (auto& t : writers) t.join();
  const std::string bytes = readBytes(clientLogPath());
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), kBom);
  EXPECT_EQ(bytes.size() % 2, 0u);
}

TEST(ClientNotifier, TheDefaultWritesOneLineToStandardErrorAndTheLog) {
  tamrel::test::TempRoot root;
  FakeEngine engine;
  // The connect fails for want of an engine, but it sets up the log that the default notifier
  // writes to.
  KYInitializeTamrelEngine();
  ::testing::internal::CaptureStderr();
  std::int32_t count = 0;
  EXPECT_EQ(KYGetProfileCount(&count), STATUS_FAILED);  // not connected
  // The message text ends in a newline of its own. The notifier strips it and prints one, so
  // exactly one is expected here.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "RTC Exception!: Runtime reported exception 0x6a6 = 1702\n");
  EXPECT_NE(readLog(clientLogPath()).find(u"Runtime reported exception 0x6a6 = 1702"), std::u16string::npos);
}

TEST(ClientNotifier, AnInstalledNotifierReplacesTheDefaultUntilRemoved) {
  tamrel::test::TempRoot root;
  FakeEngine engine;
  std::int32_t count = 0;
  {
    // Lives for the inner block only. While it does, the message reaches the capture and standard
    // error stays empty; after the block the same failing call prints again.
    NoticeCapture capture;
    ::testing::internal::CaptureStderr();
    KYGetProfileCount(&count);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(capture.notices().size(), 1u);
    EXPECT_EQ(capture.notices()[0].caption, u"RTC Exception!");
  }
  ::testing::internal::CaptureStderr();
  KYGetProfileCount(&count);
  EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace client::test
