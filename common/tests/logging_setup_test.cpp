// The program-level set-up: registry values, default paths, entry text,
// group filtering and rolling of the real log file. Every case runs in its
// own process, so the global logger starts fresh each time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include <unistd.h>

#include "common/logging.h"
#include "common/tests/log_test_support.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;
namespace reg = plat::reg;
using logtest::RecordingAppender;
using logtest::Sink;

namespace {

constexpr reg::Hive kMachine = reg::Hive::Machine;

class LoggingSetup : public ::testing::Test {
 public:
  // The root is a member, so each test gets its own folder tree, and every path from dataDir()
  // lies below it.
  tamrel::test::TempRoot root;
  fs::path dataDir() const { return root.path() / "ProgramData" / "ORV" / "TamrelUtility2"; }
  fs::path engineLog() const { return dataDir() / "TamrelServiceLog.txt"; }
  // ASSERT_EQ in a helper leaves only the helper, not the test that called it. After a failed
  // set-up the test body still runs on, so read the first failure reported.
  void createKey() { ASSERT_EQ(reg::createKey(kMachine, kEngineRegistryKey), plat::kErrorSuccess); }
  void setDword(std::u16string_view name, std::uint32_t v) {
    ASSERT_EQ(reg::writeDword(kMachine, kEngineRegistryKey, name, v), plat::kErrorSuccess);
  }
  void setString(std::u16string_view name, const std::string& v) {
    ASSERT_EQ(reg::writeString(kMachine, kEngineRegistryKey, name, plat::toUtf16(v)), plat::kErrorSuccess);
  }
  // The text goes from UTF-8 to UTF-16 and back, so that cases can search it with plain narrow
  // literals.
  std::string engineLogText() const { return plat::toUtf8(logtest::readUtf8File(engineLog())); }
};

TEST_F(LoggingSetup, WithoutTheKeyEverythingGoesToTheDataFolder) {
  InitializeLogging();
  // A missing key opens the log fully at kLogTrace. A key that exists without LogLevel gives
  // kLogError instead, as the table in RegistryValuesSetThresholdMaskAndPath shows.
  EXPECT_EQ(GetLogThreshold(), kLogTrace);
  EXPECT_EQ(GetMainLogger().GetLevel(), kLogTrace);
  ASSERT_TRUE(fs::exists(engineLog())) << "the data folder is made and the log opened";
  EXPECT_EQ(AddLogEntry(25, u"trace entry", kLogTrace), 1);
  EXPECT_NE(engineLogText().find("trace entry"), std::string::npos);
}

TEST_F(LoggingSetup, EntryTextInTheFile) {
  InitializeLogging();
  const std::uint32_t tid = plat::currentThreadId();
  AddLogEntry(21, u"first message", kLogInfo);
  AddLogEntry(4, u"second \u00E9", kLogError);
  // The pattern must match the whole file, so a banner, a third entry or a missing blank line
  // fails the test. Each entry is a header line, the message and an empty line. Group 21 has no
  // name and group 4 has one, and U+00E9 must arrive as the two bytes C3 A9.
  const std::string expected =
      R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d INFO\] \[Tid: )" + std::to_string(tid) +
      R"(\] <Unknown group>\nfirst message\n\n)"
      R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d ERROR\] \[Tid: )" + std::to_string(tid) +
      "\\] <PROXY_LOCALIZATION>\\nsecond \xC3\xA9\\n\\n";
  const std::string text = engineLogText();
  EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
}

// An entry passes when mask & group is not zero, so groups are not bit positions. Mask 4 lets
// group 12 through (4 & 12 = 4) but not group 3 (4 & 3 = 0), and mask 1 passes every odd group.
// Group 0 shares no bit with any mask and is dropped even by 0xFFFFFFFF.
TEST_F(LoggingSetup, GroupMaskIsAndedWithTheGroupNumber) {
  const struct {
    std::uint32_t mask;
    std::uint32_t group;
    bool written;
  } cases[] = {
      {0xFFFFFFFF, 21, true}, {0xFFFFFFFF, 0, false}, {0, 1, false},   {0, 33, false},
      {1, 1, true},           {1, 3, true},           {1, 11, true},   {1, 21, true},
      {1, 33, true},          {1, 2, false},          {1, 12, false},  {1, 24, false},
      {1, 32, false},         {4, 4, true},           {4, 12, true},   {4, 3, false},
  };
  auto sink = std::make_shared<Sink>();
  // InitializeLogging() is not called here, so the level is opened by hand; otherwise a level
  // filter could hide what the mask does.
  GetMainLogger().SetLevel(kLogTrace);
  AddAppender(RecordingAppender(u"rec", sink));
  for (const auto& c : cases) {
    SetLogGroupMask(c.mask);
    // The sink keeps the entries of earlier cases, so only the growth in size tells whether this
    // one was written.
    const std::size_t before = sink->snapshot().size();
    // A filtered entry still answers 1. The result reports that nothing went wrong, not that
    // something was written.
    EXPECT_EQ(AddLogEntry(c.group, u"m", kLogInfo), 1);
    EXPECT_EQ(sink->snapshot().size() - before, c.written ? 1u : 0u) << "mask " << c.mask << " group " << c.group;
  }
}

TEST_F(LoggingSetup, GroupNamesAndNullMessage) {
  const struct {
    std::uint32_t group;
    const char16_t* shown;
  } cases[] = {
      {1, u"<PROXY_INIT>"},         {2, u"<PROXY_CALLBACK>"},       {3, u"<PROXY_SCHEMES>"},
      {4, u"<PROXY_LOCALIZATION>"}, {11, u"<PROFILETOOL_INIT>"},    {12, u"<PROFILETOOL_CALLBACK>"},
      {13, u"<PROFILETOOL_SCHEMES>"}, {14, u"<PROFILETOOL_LOCALIZATION>"}, {21, u"<Unknown group>"},
      {5, u"<Unknown group>"},      {0xFFFFFFFF, u"<Unknown group>"},
  };
  auto sink = std::make_shared<Sink>();
  GetMainLogger().SetLevel(kLogTrace);
  AddAppender(RecordingAppender(u"rec", sink));
  const std::u16string tid = plat::toUtf16(std::to_string(plat::currentThreadId()));
  for (const auto& c : cases) AddLogEntry(c.group, u"text", kLogDebug);
  // A null message counts as empty text: the group line and the closing line break remain, and
  // nothing stands between them.
  AddLogEntry(21, nullptr, kLogDebug);
  const auto entries = sink->snapshot();
  // This has to be an ASSERT, because the loop below indexes entries by case number and would run
  // past the end if one were absent.
  ASSERT_EQ(entries.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(entries[i].message, u"[Tid: " + tid + u"] " + cases[i].shown + u"\ntext\n");
  EXPECT_EQ(entries.back().message, u"[Tid: " + tid + u"] <Unknown group>\n\n");
}

TEST_F(LoggingSetup, RegistryValuesSetThresholdMaskAndPath) {
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers. The fixture is
    // therefore handed in as an argument.
    void (*prepare)(LoggingSetup&);
    std::int32_t threshold;
    std::uint32_t mask;
  };
  const Case cases[] = {
      {"key without values", [](LoggingSetup& t) { t.createKey(); }, kLogError, 0xFFFFFFFF},
      {"level and group", [](LoggingSetup& t) { t.setDword(u"LogLevel", 2); t.setDword(u"LogGroup", 0x10); }, 2, 0x10},
      {"level of another type leaves 0",
       [](LoggingSetup& t) { t.setString(u"LogLevel", "3"); t.setString(u"LogGroup", "1"); }, 0, 0xFFFFFFFF},
      {"qword level", [](LoggingSetup&) {
         ASSERT_EQ(reg::writeQword(kMachine, kEngineRegistryKey, u"LogLevel", 1), plat::kErrorSuccess);
       }, 0, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case finds no key to delete, so the result is not checked. Later cases need a
    // clean key, and the set-up calls that follow make it again by writing a value.
    reg::deleteKey(kMachine, kEngineRegistryKey);
    // The threshold and mask are global and outlive a case. Without this reset the 2 and 0x10 of
    // "level and group" would still stand in the next case, where values of the wrong type leave
    // both settings as they were and 0 and 0xFFFFFFFF are expected.
    SetLogThreshold(0);
    SetLogGroupMask(0xFFFFFFFF);
    c.prepare(*this);
    InitializeLogging();
    EXPECT_EQ(GetLogThreshold(), c.threshold);
    EXPECT_EQ(GetMainLogger().GetLevel(), c.threshold);
    EXPECT_EQ(GetLogGroupMask(), c.mask);
  }
}

TEST_F(LoggingSetup, KeyWithoutLogLevelWritesOnlyErrorsAndWorse) {
  // The empty key is what matters here: it turns the threshold from kLogTrace to kLogError, and
  // the two milder entries below are dropped.
  createKey();
  InitializeLogging();
  AddLogEntry(21, u"an info", kLogInfo);
  AddLogEntry(21, u"a warning", kLogWarn);
  AddLogEntry(21, u"an error", kLogError);
  AddLogEntry(21, u"a fatal", kLogFatal);
  const std::string text = engineLogText();
  EXPECT_EQ(text.find("an info"), std::string::npos);
  EXPECT_EQ(text.find("a warning"), std::string::npos);
  EXPECT_NE(text.find("an error"), std::string::npos);
  EXPECT_NE(text.find("a fatal"), std::string::npos);
}

TEST_F(LoggingSetup, LogGroupZeroSilencesEverything) {
  setDword(u"LogLevel", 0);
  setDword(u"LogGroup", 0);
  InitializeLogging();
  // Group 0xFFFFFFFF shares a bit with every mask but 0 and the level is fatal, so nothing except
  // the zero mask can hold this entry back. The file is opened all the same and stays at 0 bytes.
  AddLogEntry(0xFFFFFFFF, u"silenced", kLogFatal);
  EXPECT_EQ(fs::file_size(engineLog()), 0u);
}

TEST_F(LoggingSetup, ProfilesToolWritesAtInfo) {
  const fs::path toolLog = dataDir() / "ProfileToolLog.txt";
  // The order of the levels matters. The entry takes the default level, which shows as INFO, so
  // threshold 3 drops it and threshold 2 lets it through. The first run thus leaves an empty log,
  // which the second start still rolls.
  for (std::uint32_t level : {3u, 2u}) {
    setDword(u"LogLevel", level);
    InitializeLogging(kProfileToolLogFileName);
    AddLogEntry(11, (u"at level " + plat::toUtf16(std::to_string(level))).c_str());
  }
  // The second start rolled the first run's log into "_1".
  const std::string first = plat::toUtf8(logtest::readUtf8File(dataDir() / "ProfileToolLog_1.txt"));
  const std::string second = plat::toUtf8(logtest::readUtf8File(toolLog));
  EXPECT_EQ(first, "");
  EXPECT_NE(second.find(" INFO] "), std::string::npos);
  EXPECT_NE(second.find("<PROFILETOOL_INIT>\nat level 2\n"), std::string::npos);
}

TEST_F(LoggingSetup, LogFilePathIsUsedOnlyAsAString) {
  const fs::path custom = root.path() / "custom.log";
  ASSERT_EQ(reg::writeString(kMachine, kEngineRegistryKey, u"LogFilePath", plat::toUtf16(custom.string()),
                             reg::Type::ExpandSz),
            plat::kErrorSuccess);
  InitializeLogging();
  // The key now exists without LogLevel, so the threshold is kLogError. A milder entry would reach
  // neither file, and the checks would fail for the wrong reason.
  AddLogEntry(21, u"to the default", kLogError);
  EXPECT_FALSE(fs::exists(custom));
  EXPECT_NE(engineLogText().find("to the default"), std::string::npos);

  // Writing the value again as a plain string replaces the ExpandSz one, and only now does the
  // next start take the path from it.
  setString(u"LogFilePath", custom.string());
  InitializeLogging();
  AddLogEntry(21, u"to the custom file", kLogError);
  EXPECT_NE(plat::toUtf8(logtest::readUtf8File(custom)).find("to the custom file"), std::string::npos);
  EXPECT_EQ(GetFileAppender().GetFileName(), plat::toUtf16(custom.string()));
}

TEST_F(LoggingSetup, EachStartRollsThePreviousLog) {
  // The folder is made by hand because the old log must be there before InitializeLogging() runs.
  fs::create_directories(dataDir());
  { std::ofstream(engineLog()) << "previous run\n"; }
  InitializeLogging();
  AddLogEntry(21, u"this run", kLogError);
  // The old log moves to "_1" with its bytes unchanged, although the file is opened in append
  // mode. Without the roll, the new entries would follow the old text.
  EXPECT_EQ(logtest::readBytes(dataDir() / "TamrelServiceLog_1.txt"), "previous run\n");
  EXPECT_EQ(engineLogText().find("previous run"), std::string::npos);
  const FileAppender& file = GetFileAppender();
  EXPECT_EQ(file.GetMaxFileSize(), 1048575);
  EXPECT_TRUE(file.GetAppendMode());
  EXPECT_EQ(file.GetBackupCount(), 3);
  EXPECT_EQ(file.GetLevel(), kLogTrace);
}

TEST_F(LoggingSetup, RollsOnceTheFileGrowsBeyondTheLimit) {
  // No log exists yet, so this start rolls nothing, and a "_1" file seen later can only come from
  // the size limit.
  InitializeLogging();
  // One entry that takes the file just past 1,048,575 bytes.
  const std::u16string big(1048575, u'x');
  // The message alone has 1,048,575 characters of one byte each, so the header and line breaks
  // push the file over the limit. The entry is written whole and nothing rolls yet, because the
  // size counts only when the next entry comes.
  AddLogEntry(21, big.c_str(), kLogError);
  ASSERT_GT(fs::file_size(engineLog()), 1048575u);
  EXPECT_FALSE(fs::exists(dataDir() / "TamrelServiceLog_1.txt"));
  AddLogEntry(21, u"after the roll", kLogError);
  ASSERT_TRUE(fs::exists(dataDir() / "TamrelServiceLog_1.txt"));
  EXPECT_GT(fs::file_size(dataDir() / "TamrelServiceLog_1.txt"), 1048575u);
  const std::string text = engineLogText();
  EXPECT_NE(text.find("after the roll"), std::string::npos);
  // The bound of 200 characters shows that the big entry went with the rolled file and that the
  // new one holds little more than the second entry.
  EXPECT_LT(text.size(), 200u);
}

TEST_F(LoggingSetup, ExceptionWhileLoggingAnswersZero) {
  class Throwing : public RecordingAppender {
   public:
    using RecordingAppender::RecordingAppender;
    // A copy made by the inherited Clone() could not know of this class and would lose the
    // throwing Write(), so the class copies itself.
    std::unique_ptr<Appender> Clone() const override { return std::make_unique<Throwing>(*this); }
    void Write(std::u16string_view, std::u16string_view, std::u16string_view) override {
      throw std::runtime_error("sink failed");
    }
  };
  GetMainLogger().SetLevel(kLogTrace);
  AddAppender(Throwing(u"bad", std::make_shared<Sink>()));
  testing::internal::CaptureStderr();
  // The exception stays inside AddLogEntry(): the caller gets 0, and a single line on the error
  // stream is all that tells of it.
  EXPECT_EQ(AddLogEntry(21, u"m", kLogInfo), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "We caught an exception in the AddLogEntry function\n");
  RemoveAppender(u"bad");
  // Success on this thread does not prove that the lock is free, since a thread may enter a lock
  // it already holds. That is why a second thread tries as well.
  EXPECT_EQ(AddLogEntry(21, u"m", kLogInfo), 1);
  // The lock was released: another thread can log.
  std::thread other([] { EXPECT_EQ(AddLogEntry(21, u"m", kLogInfo), 1); });
  other.join();
}

TEST_F(LoggingSetup, ScreenAppenderShowsUnshowableCharactersAsHash) {
  const OStreamAppender& screen = GetScreenAppender();
  EXPECT_EQ(screen.GetName(), u"Tamrel Service Screen Logger");
  EXPECT_EQ(screen.GetLevel(), kLogNone);
  EXPECT_EQ(screen.GetStream(), &std::cerr);
  EXPECT_TRUE(screen.GetNarrowOnly());
  EXPECT_TRUE(screen.GetShowLevel());

  // This is a copy, so raising its level leaves the shared screen appender at kLogNone.
  OStreamAppender attached = GetScreenAppender();
  attached.SetLevel(kLogTrace);
  GetMainLogger().SetLevel(kLogTrace);
  testing::internal::CaptureStderr();
  AddAppender(attached);
  // The euro sign has no narrow form here and becomes '#'. A failed conversion could leave the
  // stream in an error state that swallows all later output, so a second entry and good() are
  // checked too.
  AddLogEntry(21, u"price \u20AC", kLogWarn);
  AddLogEntry(21, u"still shown", kLogInfo);
  const std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("WARN: [Tid: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("price #\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("INFO: [Tid: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("still shown\n"), std::string::npos) << shown;
  EXPECT_TRUE(std::cerr.good());
}

TEST_F(LoggingSetup, AppendersComeAndGoWhileThreadsAddEntries) {
  auto stays = std::make_shared<Sink>();
  GetMainLogger().SetLevel(kLogTrace);
  AddAppender(RecordingAppender(u"stays", stays));
  FileAppender churn(u"churn");
  churn.SetFileName(plat::toUtf16((root.path() / "churn.log").string()));
  churn.SetLevel(kLogTrace);
  constexpr int kThreads = 6;
  constexpr int kEntries = 300;
  std::atomic<bool> done{false};
  // The changer adds and removes a file appender for as long as the writers run, so entries meet
  // the appender list in both states.
  std::thread changer([&] {
    while (!done.load()) {
      AddAppender(churn);  // opens (and rolls) under the logger lock
      RemoveAppender(u"churn");
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([] {
      for (int i = 0; i < kEntries; ++i) ASSERT_EQ(AddLogEntry(21, u"entry", kLogInfo), 1);
    });
  // The writers are joined before done is set; the other way round the changer could stop before
  // they had met it. It must itself be joined before churn and done, which it uses by reference,
  // go out of scope.
  for (auto& w : writers) w.join();
  done.store(true);
  changer.join();
  // 6 threads with 300 entries each make 1800: none is lost or written twice while the list
  // changes.
  EXPECT_EQ(stays->snapshot().size(), static_cast<std::size_t>(kThreads * kEntries));
}

TEST_F(LoggingSetup, DefaultDataPathFromRegistryOrKnownFolder) {
  char16_t buffer[kDataPathChars];
  EXPECT_EQ(GetDefaultDataPath(nullptr), 0);
  ASSERT_EQ(GetDefaultDataPath(buffer), 1);
  // The path is given with a closing slash, so a file name can be put straight behind it.
  EXPECT_EQ(std::u16string(buffer), plat::toUtf16(dataDir().string()) + u"/");

  setString(u"DefaultDataPath", "/srv/data/");
  ASSERT_EQ(GetDefaultDataPath(buffer), 1);
  EXPECT_EQ(std::u16string(buffer), u"/srv/data/");

  // Another type, or a text longer than 260 characters, is not used.
  ASSERT_EQ(reg::writeString(kMachine, kEngineRegistryKey, u"DefaultDataPath", u"/x/", reg::Type::ExpandSz),
            plat::kErrorSuccess);
  EXPECT_EQ(defaultDataPath(), plat::toUtf16(dataDir().string()) + u"/");
  // The value is 302 characters long. It is neither cut nor reported as an error: the known folder
  // is used instead.
  setString(u"DefaultDataPath", "/" + std::string(300, 'd') + "/");
  EXPECT_EQ(defaultDataPath(), plat::toUtf16(dataDir().string()) + u"/");
}

// The fixture is not used, since the test needs a root of its own making. The process id in the
// name keeps runs side by side apart.
TEST(LoggingDataPath, TooLongForTheBufferIsAnErrorNotACutPath) {
  const fs::path base = fs::temp_directory_path() / ("tamrel-long-" + std::to_string(::getpid()));
  // Common Linux file systems allow 255 bytes in one name, so the length is split over two.
  // Together they already make 261 characters.
  const fs::path deep = base / std::string(200, 'r') / std::string(60, 's');
  fs::create_directories(deep);
  setenv("TAMREL_ROOT", deep.c_str(), 1);
  char16_t buffer[kDataPathChars];
  EXPECT_THROW(GetDefaultDataPath(buffer), std::runtime_error);
  // The string form has no buffer to fit into and returns the same long path in full.
  EXPECT_EQ(defaultDataPath(), plat::toUtf16((deep / "ProgramData" / "ORV" / "TamrelUtility2").string()) + u"/");
  unsetenv("TAMREL_ROOT");
  fs::remove_all(base);
}

TEST_F(LoggingSetup, LogStreamsWriteToTheStreamLogger) {
  auto sink = std::make_shared<Sink>();
  GetStreamLogger().SetLevel(kLogTrace);
  GetStreamLogger().AddAppender(RecordingAppender(u"rec", sink));
  // The pieces become one entry when the stream is flushed. The text arrives without the thread id
  // and group line that AddLogEntry() puts in front.
  GetLogStream(kLogDebug) << "count " << 3 << std::flush;
  std::thread other([] { GetLogStream(kLogFatal) << "from another thread" << std::flush; });
  // The join before the snapshot fixes the order of the two entries.
  other.join();
  EXPECT_THROW(GetLogStream(6), std::out_of_range);
  const auto entries = sink->snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, u"count 3");
  EXPECT_EQ(entries[0].levelName, u"DEBUG");
  EXPECT_EQ(entries[1].levelName, u"FATAL");
}

}  // namespace

namespace {

TEST(LoggingWithoutDataFolder, StartUpGoesOnWithoutAFileLog) {
  // A root below a plain file cannot be made: no data folder can be found.
  const fs::path file = fs::temp_directory_path() / ("tamrel-blocked-" + std::to_string(::getpid()));
  { std::ofstream(file) << "x"; }
  setenv("TAMREL_ROOT", (file / "root").c_str(), 1);
  char16_t buffer[kDataPathChars];
  EXPECT_THROW(GetDefaultDataPath(buffer), std::runtime_error);
  testing::internal::CaptureStderr();
  // Start-up does not pass on the exception that GetDefaultDataPath() throws. It says so on the
  // error stream, leaves out the file appender and still sets the level.
  InitializeLogging();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("logging to the file is off"), std::string::npos) << said;
  EXPECT_FALSE(GetMainLogger().HasAppender(kFileAppenderName));
  EXPECT_EQ(GetMainLogger().GetLevel(), kLogTrace);
  // With no file to write to, an entry still counts as handled and answers 1.
  EXPECT_EQ(AddLogEntry(21, u"nowhere to go", kLogError), 1);
  unsetenv("TAMREL_ROOT");
  fs::remove(file);
}

}  // namespace
