/*
 * Checks how EngineTexts finds its languages, picks a text for a locale and switches the current
 * language. Each test writes tab-separated tables into a temporary resources folder, then
 * initialises the engine, then looks texts up. The outcome also depends on the calling thread's
 * preferred languages, which tests set and inspect directly. The last test changes the language on
 * one thread while another reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "engine/core/engine_log.h"
#include "engine/core/engine_texts.h"
#include "engine/tests/engine_test_support.h"
#include "platform/core/text.h"
#include "platform/power/string_resources.h"

namespace {

using engine::EngineTexts;

constexpr const char* kProgram = "EngineTextsTest";

class EngineTextsTest : public ::testing::Test {
 protected:
  // The fixture's members, texts included, are constructed before this runs; the environment is
  // ready by the time a test initialises the engine. Fixing LANG and clearing the other variables
  // keeps the machine's own locale out of the results.
  void SetUp() override {
    ::setenv("TAMREL_RESOURCES_DIR", resources.c_str(), 1);
    ::setenv("LANG", "C", 1);
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    std::filesystem::create_directories(resources / "strings" / kProgram);
  }
  void TearDown() override {
    // The preferred languages belong to the thread, not the fixture, and would otherwise carry
    // over into the next test.
    plat::res::setThreadPreferredLanguages({});
    ::unsetenv("TAMREL_RESOURCES_DIR");
  }
  // Writes one language's table, each line an identifier, a tab and the text. Tests call it before
  // InitializeLocalizedStringsEngine.
  void table(const std::string& language, const std::string& lines) {
    enginetest::writeFile(resources / "strings" / kProgram / (language + ".txt"), lines);
  }
  // Reads the buffer even when a failure is expected, because a failed lookup still leaves a
  // message there. A status mismatch is recorded without ending the test.
  std::string lookup(const char16_t* locale, std::uint32_t id, _KYStatus expected = STATUS_OK) {
    char16_t buffer[64];
    EXPECT_EQ(texts.GetLocalizedString(locale, id, buffer, 64), expected);
    return plat::toUtf8(plat::fixedView(buffer));
  }

  tamrel::test::TempRoot root;
  // Initialised from root, so it must stay declared after it.
  std::filesystem::path resources = root.path() / "resources";
  EngineTexts texts{kProgram};
};

TEST_F(EngineTextsTest, LanguagesAreThoseWithATableAndTheCurrentOneIsTheThreadsFirst) {
  table("de-DE", "1\tHallo\n");
  table("en-US", "1\tHello\n");
  // No fr-FR table exists, yet it is still reported as current below, while the count covers just
  // the two tables.
  plat::res::setThreadPreferredLanguages({u"fr-FR"});
  ASSERT_TRUE(texts.InitializeLocalizedStringsEngine());
  EXPECT_EQ(texts.languageCount(), 2u);
  EXPECT_EQ(texts.currentLanguage(), u"fr-FR");
  _KYLocaleInfo info{};
  ASSERT_EQ(texts.GetEngineLocaleInfo(0, &info), STATUS_OK);
  EXPECT_EQ(plat::fixedView(info.localeName), u"de-DE");
  // Indexes start at 0, so with two languages 2 is the first one out of range.
  EXPECT_EQ(texts.GetEngineLocaleInfo(2, &info), STATUS_INVALID_ARG);
  EXPECT_EQ(texts.GetEngineLocaleInfo(0, nullptr), STATUS_INVALID_ARG);
}

TEST_F(EngineTextsTest, AnUnknownIdentifierAnswersNoTranslationCutToTheBuffer) {
  table("en-US", "1\tHello\n");
  texts.InitializeLocalizedStringsEngine();
  EXPECT_EQ(lookup(u"en-US", 999, STATUS_FAILED), "No translation available");
  char16_t small[5];
  EXPECT_EQ(texts.GetLocalizedString(nullptr, 999, small, 5), STATUS_FAILED);
  // Five units hold four characters and the terminator, which cuts "No translation available" to
  // "No t".
  EXPECT_EQ(plat::fixedView(small), u"No t");
  EXPECT_EQ(texts.GetLocalizedString(nullptr, 1, nullptr, 5), STATUS_INVALID_ARG);
  EXPECT_EQ(texts.GetLocalizedString(nullptr, 1, small, 0), STATUS_INVALID_ARG);
}

TEST_F(EngineTextsTest, FallbackListsDecideTheOrderOfLanguagesTried) {
  table("it", "5\tItaliano\n");
  table("fr", "5\tFrancais\n");
  table("en", "6\tEnglish only\n");
  table("de", "7\tDeutsch\n");
  texts.InitializeLocalizedStringsEngine();
  EXPECT_EQ(lookup(u"it-IT", 5), "Francais") << "Italian (Italy) falls back to French, not Italian";
  EXPECT_EQ(lookup(u"it", 5), "Italiano");
  // Identifier 6 is missing from the French table, so the search moves on to English instead of
  // stopping at the first table found.
  EXPECT_EQ(lookup(u"it-IT", 6), "English only");
  EXPECT_EQ(EngineTexts::fallbackList(u"zh-CN"), u"zh-CN;zh-Hans;en-US;en");
  EXPECT_TRUE(EngineTexts::fallbackList(u"DE-de").empty()) << "the table is matched exactly";
}

TEST_F(EngineTextsTest, ALocaleOutsideTheTableUsesTheThreadsLanguagesAndLeavesThemAlone) {
  table("de", "7\tDeutsch\n");
  table("en-US", "7\tEnglish\n");
  texts.InitializeLocalizedStringsEngine();
  plat::res::setThreadPreferredLanguages({u"de"});
  // pt-PT is not in the fallback table, so the thread's own "de" decides, although an en-US table
  // has the identifier too.
  EXPECT_EQ(lookup(u"pt-PT", 7), "Deutsch");
  EXPECT_EQ(plat::res::threadPreferredLanguages(), std::vector<std::u16string>{u"de"});
  // A locale from the table is used for the lookup only.
  EXPECT_EQ(lookup(u"en-US", 7), "English");
  EXPECT_EQ(plat::res::threadPreferredLanguages(), std::vector<std::u16string>{u"de"});
}

TEST_F(EngineTextsTest, TheCurrentLanguageStaysSetOnTheThreadAfterALookup) {
  table("en-US", "7\tEnglish\n");
  table("fr", "7\tFrancais\n");
  texts.InitializeLocalizedStringsEngine();
  ASSERT_EQ(texts.SetLocale(u"fr"), STATUS_OK);
  EXPECT_EQ(lookup(nullptr, 7), "Francais");
  // The null-locale lookup leaves the current language's whole fallback list on the thread, unlike
  // a lookup with an explicit locale.
  EXPECT_EQ(plat::res::threadPreferredLanguages(), (std::vector<std::u16string>{u"fr", u"en-US", u"en"}));
}

TEST_F(EngineTextsTest, SetLocaleIgnoresLetterCaseAndKeepsTheRequestsCase) {
  table("de-DE", "1\tHallo\n");
  texts.InitializeLocalizedStringsEngine();
  enginetest::LogCapture log;
  EXPECT_EQ(texts.SetLocale(u"DE-de"), STATUS_OK);
  EXPECT_EQ(texts.currentLanguage(), u"DE-de");
  // fr-FR has no table here; the refused calls leave the current language as it was.
  EXPECT_EQ(texts.SetLocale(u"fr-FR"), STATUS_INVALID_ARG);
  EXPECT_EQ(texts.SetLocale(nullptr), STATUS_INVALID_ARG);
  EXPECT_EQ(texts.currentLanguage(), u"DE-de");
  // The request is logged even though it was refused.
  EXPECT_TRUE(log.contains(engine::kGroupTexts, engine::kInfo, "Engine Localization: SetLocale(fr-FR)"));
}

TEST_F(EngineTextsTest, WithoutTablesThereAreNoLanguagesAndSetLocaleAlwaysFails) {
  texts.InitializeLocalizedStringsEngine();
  EXPECT_EQ(texts.languageCount(), 0u);
  EXPECT_EQ(texts.SetLocale(u"en-US"), STATUS_INVALID_ARG);
  EXPECT_EQ(lookup(nullptr, 1, STATUS_FAILED), "No translation available");
}

TEST_F(EngineTextsTest, SetLocaleRacesNoLookup) {
  table("de-DE", "1\tHallo\n");
  table("en-US", "1\tHello\n");
  texts.InitializeLocalizedStringsEngine();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread setter([&] {
    // Even rounds select en-US and odd ones de-DE, so the language changes on each call.
    for (int i = 0; i < 2000; ++i) texts.SetLocale(i % 2 ? u"de-DE" : u"en-US");
    stop = true;
  });
  std::thread reader([&] {
    while (!stop) {
      char16_t buffer[32];
      // The null locale makes the lookup depend on the language being switched. Either greeting is
      // right; a failed status, mixed text or the no-translation message counts as bad.
      if (texts.GetLocalizedString(nullptr, 1, buffer, 32) != STATUS_OK) ++bad;
      auto t = plat::fixedView(buffer);
      if (t != u"Hallo" && t != u"Hello") ++bad;
    }
  });
  // The setter raises stop when its rounds are done, which ends the reader's loop; bad is read
  // once both threads have finished.
  setter.join();
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
