// String tables: parsing, the language fallback chain, per-thread languages.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/power/string_resources.h"
#include "tests/support/temp_root.h"

using namespace plat::res;

namespace {

// Sets or unsets one environment variable for the object's lifetime, then puts the former state
// back. It keeps the name as a pointer, so the name must outlive the object; the tests pass
// literals.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The value is copied because a later setenv may invalidate what getenv returned. The flag
    // tells a variable that was empty from one that was not set, which the destructor restores
    // differently.
    if (const char* v = std::getenv(name)) old_ = v, had_ = true;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Builds a small set of tables in a temporary root and points the lookup at it. LANG and LANGUAGE
// are pinned so that the locale of the machine cannot change the results. Members are destroyed in
// reverse order, so the variables are restored before the root goes away.
class Strings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = root.path() / "res";
    // One file carries the parser's edge cases: a comment, escapes, a carriage return before the
    // newline, a blank line, a line without a tab, an id that is not a number and a repeated id.
    // The doubled backslashes in this literal put single ones in the file.
    table("en-US", "# English\n1\tHello\n2\tOnly in English\n3\tLine one\\nLine two\\tTabbed \\\\ done\r\n\nbad line\n"
                   "x4\tnot an id\n5\tfirst\n5\tsecond\n");
    table("de", "1\tHallo\n");
    table("de-DE", "6\tNur in Deutschland\n");
    table("fr", "1\tBonjour\n");
    table("it", "1\tCiao\n");
    // Not a language: never listed or read.
    std::ofstream(dir / "strings" / "Prog" / "notes.txt") << "1\tx\n";
    env = std::make_unique<EnvVar>("TAMREL_RESOURCES_DIR", dir.c_str());
  }
  void table(const std::string& lang, const std::string& text) {
    std::filesystem::create_directories(dir / "strings" / "Prog");
    std::ofstream(dir / "strings" / "Prog" / (lang + ".txt"), std::ios::binary) << text;
  }
  tamrel::test::TempRoot root;
  std::filesystem::path dir;
  std::unique_ptr<EnvVar> env;
  EnvVar lang{"LANG", "C.UTF-8"};
  EnvVar language{"LANGUAGE", nullptr};
};

TEST_F(Strings, TablesAreParsedWithEscapesAndTheFirstEntryOfAnIdWins) {
  EXPECT_EQ(findString("Prog", u"en-US", 1), u"Hello");
  // The two-character escapes in the file become a newline, a tab and one backslash, and the
  // carriage return at the line's end is dropped.
  EXPECT_EQ(findString("Prog", u"en-US", 3), u"Line one\nLine two\tTabbed \\ done");
  EXPECT_EQ(findString("Prog", u"en-US", 5), u"first");
  EXPECT_FALSE(findString("Prog", u"en-US", 4));
  EXPECT_FALSE(findString("Prog", u"xx-YY", 1));
  EXPECT_FALSE(findString("../Prog", u"en-US", 1));
  EXPECT_FALSE(findString("Prog", u"../../x", 1));
  // The list comes back sorted, and "notes" is absent although its file has the same extension as
  // the tables.
  EXPECT_EQ(programLanguages("Prog"), (std::vector<std::u16string>{u"de", u"de-DE", u"en-US", u"fr", u"it"}));
  EXPECT_TRUE(programLanguages("NoSuchProgram").empty());
}

TEST_F(Strings, LookupWalksThePreferredLanguagesThenEnglish) {
  struct Case {
    const char* lang;                    // the user's locale
    std::vector<std::u16string> thread;  // set on the thread, walked as given
    std::uint32_t id;
    std::optional<std::u16string> want;
  } cases[] = {
      {"C.UTF-8", {}, 1, u"Hello"},
      {"de_DE.UTF-8", {}, 1, u"Hallo"},  // the neutral parent of the user's language
      {"de_DE.UTF-8", {}, 6, u"Nur in Deutschland"},
      {"de_DE.UTF-8", {}, 2, u"Only in English"},
      {"C.UTF-8", {u"it-IT", u"fr", u"en-US", u"en"}, 1, u"Bonjour"},
      {"C.UTF-8", {u"fr", u"de"}, 1, u"Bonjour"},
      {"de_DE.UTF-8", {u"pt-PT"}, 1, u"Hallo"},  // no table: the user's languages
      {"C.UTF-8", {u"pt-PT"}, 1, u"Hello"},
      {"de_DE.UTF-8", {u"fr"}, 999, std::nullopt},
  };
  // In the fifth case it-IT has no table, and its parent "it" is not tried although that table
  // exists, so the walk goes on to fr and gives Bonjour. Parents are added for the user's locale
  // only: de_DE finds id 1 in de, id 6 in de-DE and id 2 in en-US.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " id " + std::to_string(c.id));
    EnvVar l("LANG", c.lang);
    ScopedThreadLanguages scope(c.thread);
    EXPECT_EQ(loadString("Prog", c.id), c.want);
  }
}

TEST_F(Strings, TheBufferFormCutsAndReportsAMissingId) {
  char16_t buf[4] = {u'x', u'x', u'x', u'x'};
  // Four units hold three characters and the terminator, so Hello is cut to Hel and the result
  // counts the characters without the terminator.
  EXPECT_EQ(loadString("Prog", 1, buf, 4), 3u);
  EXPECT_EQ(std::u16string(buf), u"Hel");
  EXPECT_EQ(loadString("Prog", 999, buf, 4), 0u);
  // A missing id also empties the buffer, so the text of the earlier call does not remain in it.
  EXPECT_EQ(buf[0], u'\0');
  EXPECT_EQ(loadString("Prog", 1, nullptr, 4), 0u);
}

TEST_F(Strings, ThreadLanguagesAreValidatedRestoredAndPerThread) {
  // With no valid entry the call reports false and the thread's list stays empty.
  EXPECT_FALSE(setThreadPreferredLanguages({u"", u"not a language", u"x"}));
  EXPECT_TRUE(threadPreferredLanguages().empty());
  {
    ScopedThreadLanguages scope({u"fr-FR", u"bogus!", u"fr"});
    EXPECT_TRUE(scope.accepted());
    // One valid entry is enough for the list to be accepted; the bad one is dropped and the others
    // keep their order.
    EXPECT_EQ(threadPreferredLanguages(), (std::vector<std::u16string>{u"fr-FR", u"fr"}));
    std::vector<std::u16string> other;
    // The join comes before the read of other, so the two threads never touch it at the same time.
    std::thread([&] { other = threadPreferredLanguages(); }).join();
    EXPECT_TRUE(other.empty());
    {
      ScopedThreadLanguages inner({u"de"});
      EXPECT_EQ(loadString("Prog", 1), u"Hallo");
    }
    // The end of the inner scope brings back fr-FR and fr, not an empty list. There is no fr-FR
    // table, so the text comes from fr.
    EXPECT_EQ(loadString("Prog", 1), u"Bonjour");
  }
  EXPECT_TRUE(threadPreferredLanguages().empty());
  EXPECT_EQ(preferredUiLanguages(), (std::vector<std::u16string>{u"en-US", u"en"}));
}

TEST_F(Strings, TablesAreReadOnceAndServeManyThreads) {
  EXPECT_EQ(findString("Prog", u"de", 1), u"Hallo");
  EXPECT_EQ(findString("Prog", u"en-US", 1), u"Hello");
  // A miss is remembered like a table: es is written below, yet the second lookup still finds
  // nothing.
  EXPECT_FALSE(findString("Prog", u"es", 1));
  // Read once: what the tables said is what they say while the program runs.
  std::filesystem::remove_all(dir / "strings");
  table("es", "1\tHola\n");
  EXPECT_EQ(findString("Prog", u"de", 1), u"Hallo");
  EXPECT_FALSE(findString("Prog", u"es", 1));
  EXPECT_EQ(findString("Prog", u"en-US", 5), u"first");
  EXPECT_FALSE(findString("Prog", u"fr", 1));  // first read now: its file is gone
  // Another resources folder is another set of tables.
  auto other = root.path() / "other";
  std::filesystem::create_directories(other / "strings" / "Prog");
  std::ofstream(other / "strings" / "Prog" / "fr.txt") << "1\tSalut\n";
  {
    EnvVar e("TAMREL_RESOURCES_DIR", other.c_str());
    // The same language had no table in the first folder a moment ago, so what was remembered
    // there must not answer for this folder.
    EXPECT_EQ(findString("Prog", u"fr", 1), u"Salut");
  }

  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Odd threads use de, which was read before the folder was removed. Even threads ask for
      // "it", which was not read in time, so they fall back to the remembered en-US table and
      // expect Hello.
      ScopedThreadLanguages scope({t % 2 ? u"de" : u"it"});
      for (int i = 0; i < 500; ++i)
        if (loadString("Prog", 1) != (t % 2 ? u"Hallo" : u"Hello")) ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Strings, LocalizedFilesAreFoundInTheFirstLanguageFolderThatHasThem) {
  auto help = root.path() / "gui" / "overview_using.htm";
  std::filesystem::create_directories(help.parent_path() / "fr");
  std::filesystem::create_directories(help.parent_path() / "en-US");
  std::ofstream(help.parent_path() / "fr" / "overview_using.htm") << "fr";
  std::ofstream(help.parent_path() / "en-US" / "overview_using.htm") << "en";
  // No file exists at the path passed in. The language folder goes between its parent folder and
  // its file name.
  EXPECT_EQ(localizedFile(help), help.parent_path() / "en-US" / "overview_using.htm");
  {
    ScopedThreadLanguages scope({u"fr-FR", u"fr"});
    // There is no fr-FR folder, so the second language supplies the file.
    EXPECT_EQ(localizedFile(help), help.parent_path() / "fr" / "overview_using.htm");
  }
  EXPECT_TRUE(localizedFile(root.path() / "gui" / "missing.htm").empty());
}

TEST(UserLanguages, ComeFromTheEnvironmentWithEnglishLast) {
  struct Case {
    const char* lang;
    const char* language;
    std::vector<std::u16string> want;
  } cases[] = {
      {"de_DE.UTF-8", nullptr, {u"de-DE", u"de", u"en-US", u"en"}},
      {"de_DE.UTF-8", "fr_FR:it", {u"fr-FR", u"fr", u"it", u"en-US", u"en"}},
      {"C", "fr_FR", {u"en-US", u"en"}},  // LANGUAGE needs a real locale
      {nullptr, nullptr, {u"en-US", u"en"}},
      {"en_US.UTF-8", nullptr, {u"en-US", u"en"}},
      {"sr_RS@latin", nullptr, {u"sr-RS", u"sr", u"en-US", u"en"}},
  };
  // A regional locale is followed by its parent, so de_DE gives de-DE and de. LANGUAGE replaces
  // LANG's entries instead of adding to them, and an English locale does not list English twice.
  // The encoding and the @latin modifier are dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang ? c.lang : "(unset)");
    // LC_ALL takes precedence over LANG in the POSIX rules, so a value left over from the caller's
    // shell would hide the case.
    EnvVar a("LANG", c.lang), b("LANGUAGE", c.language), d("LC_ALL", nullptr);
    EXPECT_EQ(userDefaultLanguages(), c.want);
  }
  EXPECT_EQ(languageFromLocale("POSIX"), u"");
  EXPECT_EQ(languageFromLocale("zh_Hans_CN.UTF-8"), u"zh-Hans-CN");
}

TEST(ShippedTables, TheEngineTableHoldsTheTextsTheEngineAsksFor) {
  // Without the override the lookup uses its default folder, so this test reads the real tables
  // and not the ones made by the fixture.
  EnvVar noOverride("TAMREL_RESOURCES_DIR", nullptr);
  EnvVar a("LANG", "C.UTF-8");
  EXPECT_EQ(findString("TamrelUtility2Service", u"en-US", 1001), u"ORV Recovery Profile");
  EXPECT_EQ(findString("TamrelUtility2Service", u"en-US", 1002), u"ORV Recovery Profile Description");
  EXPECT_EQ(findString("TamrelUtility2Service", u"en-US", 1013), u"WINDOWS");
  EXPECT_TRUE(findString("TamrelUtility2Service", u"en-US", 1014));
  auto langs = programLanguages("TamrelUtility2Service");
  EXPECT_NE(std::find(langs.begin(), langs.end(), u"en-US"), langs.end());
}

}  // namespace
