// The logger classes on their own: filtering, line format, file rolling and
// encodings, the console appender and the stream buffer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/logger.h"
#include "common/tests/log_test_support.h"
#include "platform/core/text.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;
using logtest::RecordingAppender;
using logtest::Sink;

namespace {

// The regular expressions below work on char, so UTF-16 lines are converted before matching.
std::string utf8(std::u16string_view s) { return plat::toUtf8(s); }

// Level 6 has a name although it serves as a threshold; numbers outside 0 to 6 give an empty name,
// not an error.
TEST(LevelNames, KnownLevelsAndOthers) {
  const struct {
    std::int32_t level;
    const char16_t* name;
  } cases[] = {{0, u"TRACE"}, {1, u"DEBUG"}, {2, u"INFO"}, {3, u"WARN"}, {4, u"ERROR"},
               {5, u"FATAL"}, {6, u"NONE"},  {-1, u""},    {7, u""},    {1000, u""}};
  for (const auto& c : cases) EXPECT_EQ(GetLevelName(c.level), c.name) << c.level;
}

// Both thresholds are inclusive: entry 2 passes a logger at 2, and entry 3 an appender at 3. The
// appender's half is decided in RecordingAppender::Log, so the logger must hand the level on
// unchanged.
TEST(LoggerFiltering, LoggerAndAppenderThresholds) {
  const struct {
    std::int32_t loggerLevel;
    std::int32_t appenderLevel;
    std::int32_t entryLevel;
    bool written;
  } cases[] = {
      {0, 0, 0, true},   {2, 0, 1, false},  // below the logger: no appender sees it, even a lower one
      {2, 0, 2, true},   {0, 3, 2, false},  // below the appender's own threshold
      {0, 3, 3, true},   {6, 0, 5, false},  // NONE passes nothing below it
      {0, 0, 9, true},                      // out-of-range level: written, with an empty name
      {0, 0, -1, false},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<Sink>();
    Logger logger;
    logger.SetLevel(c.loggerLevel);
    logger.AddAppender(RecordingAppender(u"rec", sink, c.appenderLevel));
    logger.Log(u"entry", c.entryLevel);
    const auto entries = sink->snapshot();
    EXPECT_EQ(entries.size(), c.written ? 1u : 0u)
        << "logger " << c.loggerLevel << " appender " << c.appenderLevel << " entry " << c.entryLevel;
    // The size check above does not stop the test, so an entry lost by mistake must not be
    // indexed.
    if (c.written && !entries.empty()) {
      EXPECT_EQ(entries[0].levelName, GetLevelName(c.entryLevel));
    }
  }
}

// "b" is added before "a" but writes after it, so the order comes from the names. The first entry
// reaches a, b and root; with additive off the second reaches a and b alone, which makes 3 + 2 = 5
// records.
TEST(LoggerFiltering, AppendersInNameOrderThenRootAppenders) {
  auto order = std::make_shared<Sink>();
  Logger logger(u"core");
  logger.SetLevel(kLogTrace);
  // One sink records the order: each appender writes its own name.
  class Named : public RecordingAppender {
   public:
    using RecordingAppender::RecordingAppender;
    // Needed along with Write: the inherited Clone would make a plain RecordingAppender, and the
    // logger's copy would then record the message instead of the appender's name.
    std::unique_ptr<Appender> Clone() const override { return std::make_unique<Named>(*this); }
    void Write(std::u16string_view, std::u16string_view level, std::u16string_view logger) override {
      RecordingAppender::Write(name_, level, logger);
    }
  };
  logger.AddAppender(Named(u"b", order));
  logger.AddAppender(Named(u"a", order));
  AddRootAppender(Named(u"root", order));
  logger.Log(u"x", kLogInfo);
  logger.SetAdditive(false);
  logger.Log(u"y", kLogInfo);
  // Root appenders live outside the logger and would outlast this test. Removing this one before
  // the assertions matters, because a failed ASSERT leaves the test at once.
  RemoveRootAppender(u"root");

  const auto entries = order->snapshot();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].message, u"a");
  EXPECT_EQ(entries[1].message, u"b");
  EXPECT_EQ(entries[2].message, u"root");
  // A root appender is given the name of the logger that the entry came from.
  EXPECT_EQ(entries[2].loggerName, u"core");
  EXPECT_EQ(entries[3].message, u"a");
  EXPECT_EQ(entries[4].message, u"b");
}

TEST(LoggerAppenders, AddReplacesSameNameAndOpensTheCopy) {
  auto first = std::make_shared<Sink>();
  auto second = std::make_shared<Sink>();
  Logger logger;
  logger.SetLevel(kLogTrace);
  RecordingAppender original(u"same", first);
  logger.AddAppender(original);
  // The test never opens `original`; the count comes from the logger's clone, which shares the
  // sink, and it is 1 before anything is logged.
  EXPECT_EQ(first->opens, 1);
  logger.AddAppender(RecordingAppender(u"same", second));
  logger.Log(u"m", kLogInfo);
  EXPECT_TRUE(first->snapshot().empty());
  EXPECT_EQ(second->snapshot().size(), 1u);
  EXPECT_EQ(second->opens, 1);

  // Removing an unknown name changes nothing and does not fail.
  logger.RemoveAppender(u"absent");
  EXPECT_TRUE(logger.HasAppender(u"same"));
  logger.RemoveAppender(u"same");
  EXPECT_FALSE(logger.HasAppender(u"same"));
  logger.Log(u"m", kLogInfo);
  EXPECT_EQ(second->snapshot().size(), 1u);
}

// An empty logger name drops the parentheses, but an empty level name still leaves its space
// before the bracket. The line feed belongs to the formatted line.
TEST(LineFormat, StampLevelAndLoggerName) {
  const std::string plain = utf8(FormatLine(u"hello", u"ERROR", u""));
  EXPECT_TRUE(std::regex_match(plain, std::regex(R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d ERROR\] hello\n)"))) << plain;
  const std::string named = utf8(FormatLine(u"m", u"INFO", u"core"));
  EXPECT_TRUE(std::regex_match(named, std::regex(R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\(core\) INFO\] m\n)"))) << named;
  const std::string empty = utf8(FormatLine(u"m", u"", u""));
  EXPECT_TRUE(std::regex_match(empty, std::regex(R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d \] m\n)"))) << empty;

  // The stamp is today's local date.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char expected[48];
  // tm_mon counts from 0 and tm_year from 1900, so a tm_year of 125 gives 125 + 1900 - 2000 = 25.
  std::snprintf(expected, sizeof expected, "[%02d/%02d/%02d", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900 - 2000);
  EXPECT_EQ(plain.substr(0, 9), expected);
}

// The suffix goes before the last dot of the file name, so "x.tar.gz" becomes "x.tar_2.gz". A dot
// that opens the name, as in ".hidden", starts no extension either.
TEST(BackupNames, SuffixGoesBeforeTheFileExtension) {
  const struct {
    const char16_t* name;
    std::int32_t index;
    const char16_t* expected;
  } cases[] = {
      {u"log.txt", 1, u"log_1.txt"},
      {u"/var/x/TamrelServiceLog.txt", 3, u"/var/x/TamrelServiceLog_3.txt"},
      {u"dir/x.tar.gz", 2, u"dir/x.tar_2.gz"},
      {u"/data.d/log", 1, u"/data.d/log_1"},  // a dot in a folder is no extension
      {u"noext", 2, u"noext_2"},
      {u"/tmp/.hidden", 1, u"/tmp/.hidden_1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileAppender::BackupName(c.name, c.index), c.expected);
}

class FileAppenderTest : public ::testing::Test {
 protected:
  // The next two members are built from this one, and members are initialised in the order of
  // declaration, so root must stay first.
  tamrel::test::TempRoot root;
  fs::path dir = root.path() / "logs";
  std::u16string logName = plat::toUtf16((dir / "app.log").string());

  void SetUp() override { fs::create_directories(dir); }

  // Gives a configured appender that is not yet open. Append mode also decides the encoding of a
  // fresh file: UTF-8 without a mark when true, UTF-16LE after FF FE when false. Rolling is not
  // set here because it is on by default, which the rolling tests rely on.
  FileAppender make(bool appendMode) {
    FileAppender file(u"file");
    file.SetFileName(logName);
    file.SetAppendMode(appendMode);
    file.SetLevel(kLogTrace);
    return file;
  }
  fs::path backup(int i) const { return logtest::osPath(FileAppender::BackupName(logName, i)); }
  fs::path current() const { return logtest::osPath(logName); }
};

// Each opening moves app.log to app_1.log and the older backups one number up. After four runs,
// run 4 is in the current file and run 1 in app_3.log; the fifth opening pushes run 1 out.
TEST_F(FileAppenderTest, FourOpeningsKeepThreeBackups) {
  for (int run = 1; run <= 4; ++run) {
    FileAppender file = make(true);
    file.Open();
    ASSERT_TRUE(file.IsOpen());
    file.Log(u"run " + plat::toUtf16(std::to_string(run)), kLogInfo, u"");
  }
  EXPECT_NE(logtest::readUtf8File(current()).find(u"run 4"), std::u16string::npos);
  EXPECT_NE(logtest::readUtf8File(backup(1)).find(u"run 3"), std::u16string::npos);
  EXPECT_NE(logtest::readUtf8File(backup(2)).find(u"run 2"), std::u16string::npos);
  EXPECT_NE(logtest::readUtf8File(backup(3)).find(u"run 1"), std::u16string::npos);
  EXPECT_FALSE(fs::exists(backup(4)));

  FileAppender fifth = make(true);
  fifth.Open();
  EXPECT_EQ(logtest::readUtf8File(backup(3)).find(u"run 1"), std::u16string::npos) << "oldest content is gone";
  // A fresh UTF-8 log has no mark, so it stays at zero bytes until its first entry.
  EXPECT_EQ(fs::file_size(current()), 0u);
}

// The first line takes 31 bytes, which become the limit. The second write finds 31, not more, and
// brings the file to 63; the third finds 63 and rolls before it writes.
TEST_F(FileAppenderTest, RollsWhenAWriteFindsTheFileLongerThanTheLimit) {
  FileAppender file = make(true);
  file.Open();
  file.Log(u"first", kLogInfo, u"");
  // The file is now exactly at the limit: one more entry goes in unrolled.
  file.SetMaxFileSize(static_cast<std::int32_t>(fs::file_size(current())));
  file.Log(u"second", kLogInfo, u"");
  EXPECT_FALSE(fs::exists(backup(1)));
  const std::u16string both = logtest::readUtf8File(current());
  EXPECT_NE(both.find(u"second"), std::u16string::npos);
  // Longer than the limit now: the next write rolls first.
  file.Log(u"third", kLogInfo, u"");
  ASSERT_TRUE(fs::exists(backup(1)));
  EXPECT_EQ(logtest::readUtf8File(backup(1)), both);
  const std::u16string fresh = logtest::readUtf8File(current());
  EXPECT_NE(fresh.find(u"third"), std::u16string::npos);
  EXPECT_EQ(fresh.find(u"first"), std::u16string::npos);
}

// Another process writes the file (the running engine): the openings of
// other runs, rolling or starting afresh, append to it and rename nothing.
TEST_F(FileAppenderTest, FileAnotherLiveProcessWritesIsNeverRolledNorEmptied) {
  // Two pipes fix the order without sleeping: `ready` tells the parent that the child has the log
  // open and has written, `go` lets the child write again.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // The child leaves through _exit, so the fixture's and the test framework's clean-up do not run
  // a second time. Its status is 2 for a pipe failure, 1 for a log that is no longer open, and 0
  // otherwise.
  if (writer == 0) {
    FileAppender file = make(true);
    file.Open();
    file.Log(u"writer before", kLogInfo, u"");
    char c = 1;
    if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(2);
    file.Log(u"writer after", kLogInfo, u"");
    ::_exit(file.IsOpen() ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Runs 1 and 3 open with append mode off, 2 and 4 with it on, so both ways of opening meet the
  // live writer.
  for (int run = 1; run <= 4; ++run) {
    FileAppender other = make(run % 2 == 0);  // a client log starts afresh
    other.Open();
    ASSERT_TRUE(other.IsOpen());
    other.Log(u"other run " + plat::toUtf16(std::to_string(run)), kLogInfo, u"");
  }
  // Checked before the child is released, while it surely still holds the log.
  EXPECT_FALSE(fs::exists(backup(1)));
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = -1;
  // Besides fetching the status, this makes sure the child has ended; the last opening below may
  // roll only then.
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  // This reader also fails on a leading FF FE, so it shows that the runs with append mode off did
  // not restart the file in UTF-16.
  const std::u16string all = logtest::readUtf8File(current());
  for (const char16_t* line : {u"writer before", u"other run 1", u"other run 4", u"writer after"})
    EXPECT_NE(all.find(line), std::u16string::npos) << plat::toUtf8(line);

  // The writer is gone: the next run rolls as before.
  FileAppender next = make(true);
  next.Open();
  ASSERT_TRUE(fs::exists(backup(1)));
  EXPECT_EQ(logtest::readUtf8File(backup(1)), all);
}

TEST_F(FileAppenderTest, NewUnicodeFileIsUtf16LeAfterTheMark) {
  // The text mixes Latin letters, characters of one UTF-16 unit and U+1F600, which needs a
  // surrogate pair, so a writer that splits or drops units is noticed.
  const std::u16string message = u"Gr\u00FC\u00DFe \u20AC \U0001F600 \u65E5\u672C";
  FileAppender file = make(false);
  file.Open();
  EXPECT_EQ(logtest::readBytes(current()), std::string("\xFF\xFE", 2)) << "a new log holds only the mark";
  file.Log(message, kLogWarn, u"");
  file.Log(u"plain", kLogError, u"");
  const std::u16string text = logtest::readUtf16File(current());
  // The dot does not match a line feed, so the captured group ends with the first entry.
  const std::regex line(R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d WARN\] (.*)\n\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d ERROR\] plain\n)");
  std::smatch m;
  // The match results point into this string, so it must be a named variable that outlives them.
  const std::string asUtf8 = utf8(text);
  ASSERT_TRUE(std::regex_match(asUtf8, m, line)) << asUtf8;
  EXPECT_EQ(plat::toUtf16(m[1].str()), message);
}

TEST_F(FileAppenderTest, FileWithoutMarkIsUtf8AndAppendingKeepsAFilesEncoding) {
  const std::u16string message = u"caf\u00E9 \u20AC";
  {
    FileAppender file = make(true);  // a fresh file without the mark
    file.Open();
    file.Log(message, kLogInfo, u"");
  }
  const std::string bytes = logtest::readBytes(current());
  EXPECT_NE(bytes.find("caf\xC3\xA9 \xE2\x82\xAC\n"), std::string::npos);

  // A file that began with the mark goes on in UTF-16LE when appended to.
  {
    FileAppender file = make(false);
    // With rolling off the same file is used again: append mode off empties it, and the mark
    // replaces the UTF-8 text.
    file.SetRollFiles(false);
    file.Open();
  }
  FileAppender appending = make(true);
  // If rolling stayed on, the marked file would be renamed and a new UTF-8 one begun, and the mark
  // could not decide the encoding.
  appending.SetRollFiles(false);
  appending.Open();
  appending.Log(message, kLogInfo, u"");
  const std::u16string text = logtest::readUtf16File(current());
  EXPECT_NE(text.find(message + u"\n"), std::u16string::npos);
}

// Log does not create a file by itself, and Open does not create folders. That is why
// InitializeLogging makes the default folder before it adds the appender.
TEST_F(FileAppenderTest, ClosedOrUnopenableFileWritesNothing) {
  FileAppender file = make(true);
  file.Log(u"never opened", kLogFatal, u"");
  EXPECT_FALSE(fs::exists(current()));

  FileAppender missing = make(true);
  missing.SetFileName(plat::toUtf16((dir / "no-such-folder" / "x.log").string()));
  missing.Open();
  EXPECT_FALSE(missing.IsOpen());
  missing.Log(u"lost", kLogFatal, u"");
  EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
}

TEST_F(FileAppenderTest, CloneEqualityAndAssignment) {
  FileAppender file = make(false);
  file.SetMaxFileSize(1234);
  file.SetBackupCount(5);
  file.Open();
  std::unique_ptr<Appender> copy = file.Clone();
  auto* fileCopy = dynamic_cast<FileAppender*>(copy.get());
  ASSERT_NE(fileCopy, nullptr);
  // A clone takes over the settings but not the open file, so it has to be opened itself, as the
  // logger does with the copy it keeps.
  EXPECT_FALSE(fileCopy->IsOpen());
  EXPECT_EQ(fileCopy->GetMaxFileSize(), 1234);
  EXPECT_EQ(fileCopy->GetBackupCount(), 5);
  EXPECT_FALSE(fileCopy->GetAppendMode());
  EXPECT_TRUE(*copy == file);

  // The backup count takes part in the comparison, so this one change makes the two unequal.
  fileCopy->SetBackupCount(2);
  EXPECT_FALSE(*copy == file);
  // Name and level match those of `file`, so inequality can come only from the kind of appender.
  OStreamAppender screen(u"file", nullptr, false, false);
  screen.SetLevel(kLogTrace);
  EXPECT_FALSE(file == screen) << "another kind of appender is never equal";
  OStreamAppender sameScreen(u"file", &std::cout, true, true);
  sameScreen.SetLevel(kLogTrace);
  EXPECT_TRUE(screen == sameScreen) << "the base comparison looks at level and name only";
  sameScreen.SetLevel(kLogInfo);
  EXPECT_FALSE(screen == sameScreen);

  FileAppender other(u"other");
  // Assign takes over the name along with the settings.
  other.Assign(file);
  EXPECT_TRUE(other.Equals(file));
  EXPECT_EQ(other.GetName(), u"file");
}

// In narrow mode U+00E9 is kept and leaves as two UTF-8 bytes, while the euro sign and the emoji
// become one # each, although the emoji is two UTF-16 units. The stream must stay good, because a
// failed stream would drop whatever follows.
TEST(ConsoleAppender, UnshowableCharactersNeverSilenceLaterEntries) {
  std::ostringstream out;
  OStreamAppender screen(u"screen", &out, true, true);
  screen.SetLevel(kLogTrace);
  screen.Log(u"caf\u00E9 \u20AC \U0001F600 end", kLogError, u"");
  screen.Log(u"next", kLogInfo, u"core");
  EXPECT_TRUE(out.good());
  EXPECT_EQ(out.str(), "ERROR: caf\xC3\xA9 # # end\nINFO (core): next\n");

  std::ostringstream wide;
  // With both flags off there is no level prefix and the whole range is written as UTF-8. A lone
  // surrogate has no UTF-8 form and comes out as U+FFFD, the bytes EF BF BD.
  OStreamAppender full(u"full", &wide, false, false);
  full.SetLevel(kLogTrace);
  full.Log(u"\u20AC\U0001F600", kLogInfo, u"");
  full.Log(std::u16string(1, static_cast<char16_t>(0xD800)), kLogInfo, u"");  // a lone surrogate
  full.Log(u"after", kLogInfo, u"");
  EXPECT_TRUE(wide.good());
  EXPECT_EQ(wide.str(), "\xE2\x82\xAC\xF0\x9F\x98\x80\n\xEF\xBF\xBD\nafter\n");
}

// Each byte becomes the character of the same number: E9 turns into U+00E9 and is written as C3
// A9. The INFO text (2) is below the appender's WARN (3) and is dropped.
TEST(ConsoleAppender, NarrowTextsWidenEachByte) {
  std::ostringstream out;
  OStreamAppender screen(u"screen", &out, true, true);
  screen.SetLevel(kLogWarn);
  screen.LogA("\xE9t\xE9", kLogWarn, "n");
  screen.LogA("dropped", kLogInfo, "");
  EXPECT_EQ(out.str(), "WARN (n): \xC3\xA9t\xC3\xA9\n");
}

// std::endl adds its line feed before it flushes, so that entry ends with one, while std::flush
// adds nothing. Here bytes are decoded as UTF-8, unlike in LogA: C3 A9 becomes the single
// character U+00E9.
TEST(LogStreams, EachFlushLogsOneEntry) {
  auto sink = std::make_shared<Sink>();
  Logger logger;
  logger.SetLevel(kLogTrace);
  logger.AddAppender(RecordingAppender(u"rec", sink));
  {
    // The inner scope matters: the unflushed rest is logged when the stream is destroyed, so the
    // third entry exists only after the closing brace.
    LogStream stream(kLogWarn, &logger);
    stream << "value " << 42 << ' ' << 1.5 << std::flush;
    stream << "caf\xC3\xA9" << std::endl;
    stream << "unflushed";
  }
  const auto entries = sink->snapshot();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].message, u"value 42 1.5");
  EXPECT_EQ(entries[0].levelName, u"WARN");
  EXPECT_EQ(entries[1].message, u"caf\u00E9\n");
  EXPECT_EQ(entries[2].message, u"unflushed");
}

// Six threads write 400 entries each while another thread keeps changing the set of appenders. The
// appender that stays must receive all 2400.
TEST(LoggerConcurrency, AppendersComeAndGoWhileThreadsLog) {
  auto stays = std::make_shared<Sink>();
  auto churn = std::make_shared<Sink>();
  Logger logger;
  logger.SetLevel(kLogTrace);
  logger.AddAppender(RecordingAppender(u"stays", stays));
  constexpr int kThreads = 6;
  constexpr int kEntries = 400;
  std::atomic<bool> done{false};
  std::thread changer([&] {
    while (!done.load()) {
      logger.AddAppender(RecordingAppender(u"churn", churn));
      logger.RemoveAppender(u"churn");
      // This name is not removed, so from the second pass on it replaces an appender that a writer
      // may be using.
      logger.AddAppender(RecordingAppender(u"zz", churn));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEntries; ++i)
        logger.Log(plat::toUtf16(std::to_string(t) + ":" + std::to_string(i)), kLogInfo);
    });
  for (auto& w : writers) w.join();
  // Set after the writers have been joined, so the changes go on for as long as entries are
  // written.
  done.store(true);
  changer.join();

  const auto entries = stays->snapshot();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kEntries));
  // The count alone could hide a lost entry behind a doubled one. The texts "thread:number" are
  // all different, so an equal number of unique texts rules that out.
  std::set<std::u16string> unique;
  for (const auto& e : entries) unique.insert(e.message);
  EXPECT_EQ(unique.size(), entries.size());
}

}  // namespace
