// The profiles tool's flow and operations in process, on a fresh root, with
// the message boxes and the engine service replaced by recorders.
#include <gtest/gtest.h>

#include <cctype>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <sstream>

#include "include/ky_types.h"
#include "platform/core/text.h"
#include "platform/power/power.h"
#include "platform/power/resources_dir.h"
#include "platform/power/string_resources.h"
#include "tests/support/temp_root.h"
#include "tools/profiles/profiles_tool.h"

namespace {

namespace fs = std::filesystem;
namespace power = plat::power;
using namespace profiles_tool;

// Ids of profiles that are none of the built-in schemes. Profile file names are made from these
// texts as they stand, braces and capitals included, so changing the spelling changes the names
// the tests look for.
constexpr char kCustomA[] = "{6E8C4E1A-3B0D-4C5E-9A61-2F7D0B5C9A11}";
constexpr char kCustomB[] = "{B2F4A7C3-5D19-4E82-8C3B-71A0E6D4F259}";
// The three built-in schemes. The tool may delete their profile files, but the tests expect the
// schemes themselves to outlive remove and restore.
constexpr char kBalanced[] = "{381B4222-F694-41F0-9685-FF5BB260DF2E}";
constexpr char kHigh[] = "{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}";
constexpr char kSaver[] = "{A1841308-3541-4FAB-BC81-F71556F20B4A}";
constexpr char kSubgroup[] = "{54533251-82BE-4824-96C1-47B60B740D00}";
constexpr char kPromote[] = "{7B224883-B3CC-4D79-819F-8374152CBE7C}";

// Dereferences the parse result unchecked, so pass it valid GUID texts only. Tests that need a
// malformed GUID put its text straight into the list.
GUID g(const char* text) { return *parseGuid(std::string_view(text)); }

using tamrel::test::readFile;
using tamrel::test::writeFile;

// Builds the five lines of one list record in the order the tool reads them: GUID, name,
// description, class name, personality. The name "Neu A" also yields "Neu A description" and "Neu
// A class", so a test can tell which line ended up where.
std::string record(const char* guid, const std::string& name, const char* personality) {
  return std::string(guid) + "\n" + name + "\n" + name + " description\n" + name + " class\n" + personality + "\n";
}

// A profile file with one power-settings value (idle promote threshold).
std::string profileXml(const std::string& name, int pmVisible, const std::string& ac = "55",
                       const std::string& dc = "45", bool withName = true) {
  // The values are passed as text so that a test can write "abc" or an out-of-range number. The
  // keep element is there to show that a rename leaves foreign content alone, and withName=false
  // yields a file whose name the tool cannot replace.
  return std::string("<?xml version=\"1.0\"?>\n<profile readOnly=\"0\" PMVisible=\"") + std::to_string(pmVisible) +
         "\">\n" + (withName ? "\t<profileName>" + name + "</profileName>\n" : std::string()) +
         "\t<profileDescription>old description</profileDescription>\n"
         "\t<profileClass>old class</profileClass>\n"
         "\t<keep>untouched</keep>\n"
         "\t<module><moduleId>{97B99CA8-62F8-4D20-93C6-465E4BA8C557}</moduleId>\n"
         "\t\t<group><groupId>" + kSubgroup + "</groupId>\n"
         "\t\t\t<property><propertyId>" + kPromote + "</propertyId><DCValue>" + dc + "</DCValue><ACValue>" + ac +
         "</ACValue></property>\n"
         "\t\t</group>\n\t</module>\n</profile>\n";
}

// Holds copies of the texts, because the notifier receives views that need not outlive the call.
// The question flag tells an ask() from a show().
struct Box {
  std::u16string caption, text;
  BoxIcon icon;
  bool question;
};

// Takes the place of the real message boxes: it records each one in order and returns at once, so
// a run never waits for a user.
class RecordingNotifier : public Notifier {
 public:
  void show(std::u16string_view caption, std::u16string_view text, BoxIcon icon) override {
    boxes.push_back({std::u16string(caption), std::u16string(text), icon, false});
  }
  BoxAnswer ask(std::u16string_view caption, std::u16string_view text) override {
    boxes.push_back({std::u16string(caption), std::u16string(text), BoxIcon::Question, true});
    return answer;
  }
  std::vector<Box> boxes;
  // Cancel is the default, so a test that runs into an unexpected question changes nothing and
  // then fails on its own expectations. Tests that want work done after the question set Yes or
  // No.
  BoxAnswer answer = BoxAnswer::Cancel;
};

// Gives each test its own tool folder, profiles folder, text table and scripted engine service.
// Tests set the state and result members first, call run(), and then examine the files, the power
// schemes, notifier_ and calls_.
class ProfilesToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = root_.path() / "tool";
    profiles_ = root_.path() / "profiles";
    // Each text becomes "T" and its id, so an expected "T112" names the table entry directly. 104
    // and 105 get a directive below, since the tool puts the language name and the missing id into
    // them.
    for (std::uint32_t id : {103u, 105u, 106u, 107u, 108u, 110u, 112u, 115u})
      texts_[id] = u"T" + plat::toUtf16(std::to_string(id));
    texts_[104] = u"T104 %s";
    texts_[105] = u"T105 %d";
  }

  // The callbacks capture the fixture and read its members when they are called, so a test may
  // change state_ or erase a text up to the moment of the run. Members of the service that are not
  // assigned here keep their defaults.
  ProfilesTool::Options options() {
    ProfilesTool::Options o;
    o.toolFolder = tool_;
    o.profilesFolder = profiles_;
    o.texts = [this](std::uint32_t id) -> std::optional<std::u16string> {
      auto it = texts_.find(id);
      if (it == texts_.end()) return std::nullopt;
      return it->second;
    };
    o.service.queryState = [this] {
      calls_.push_back("query");
      return state_;
    };
    o.service.stop = [this] {
      calls_.push_back("stop");
      return stopResult_;
    };
    // Takes a snapshot of A's profile file at the moment the tool believes the engine is going
    // down. A file that already shows the new name here would mean that work began too early.
    o.service.waitStopped = [this] {
      calls_.push_back("wait");
      // Nothing may have changed before the engine is gone.
      filesAtStop_ = fs::exists(profileFile(kCustomA)) ? readFile(profileFile(kCustomA)) : "";
      return stopped_;
    };
    o.service.waitRunning = [this] {
      calls_.push_back("waitRunning");
      return true;
    };
    o.service.start = [this] {
      calls_.push_back("start");
      return startResult_;
    };
    return o;
  }

  // Builds a new tool for each run, so switches and a cached profiles folder do not carry over.
  // Files, schemes, recorded boxes and calls do, which is why tests with several runs clear them
  // in between.
  int run(const std::vector<std::u16string>& args) {
    ProfilesTool t(options(), notifier_);
    return t.RunProfilesTool(args);
  }

  fs::path profileFile(const char* guid) const { return profiles_ / (std::string(guid) + ".xml"); }
  void writeList(const std::string& lang, const std::string& content) {
    writeFile(tool_ / lang / "ProfileList.txt", content);
  }
  void writeDefault(const char* guid, const std::string& xml) {
    writeFile(tool_ / "Profiles" / (std::string(guid) + ".xml"), xml);
  }
  void writeProfile(const char* guid, const std::string& xml) { writeFile(profileFile(guid), xml); }

  // Creates the scheme under a chosen GUID as a copy of another one, High performance by default.
  // Its values therefore come from the source scheme and not from the profile file with the same
  // GUID. The function returns void because ASSERT_EQ requires it, and a failure here leaves only
  // this helper.
  static void makeScheme(const char* guid, const char* from = kHigh) {
    GUID d = g(guid);
    ASSERT_EQ(power::duplicateScheme(g(from), &d), 0u);
  }
  // A scheme counts as present when the store has a name for it.
  static bool schemeExists(const char* guid) { return power::schemeName(g(guid)).has_value(); }
  static std::uint32_t acPromote(const char* scheme) {
    // The read's result code is ignored. The start value matches none of the numbers the tests
    // expect, such as 91 or 31, so a read that leaves it alone shows up as a mismatch.
    std::uint32_t v = 0xDEAD;
    GUID s = g(scheme), sg = g(kSubgroup), st = g(kPromote);
    power::readACValueIndex(&s, &sg, &st, &v);
    return v;
  }
  static std::uint32_t dcPromote(const char* scheme) {
    std::uint32_t v = 0xDEAD;
    GUID s = g(scheme), sg = g(kSubgroup), st = g(kPromote);
    power::readDCValueIndex(&s, &sg, &st, &v);
    return v;
  }
  static GUID active() {
    GUID a{};
    power::getActiveScheme(&a);
    return a;
  }

  // Two custom profiles with files and schemes, and the Balanced one.
  void prepareInstalled() {
    // The sources are kept apart by their numbers: installed files say 55/45, the default files
    // say 91/81 for A and 31/21 for B, and both custom schemes start as copies of High
    // performance. B's personality is Power saver all the same, so a restore that really starts
    // from the personality is visible. Balanced is listed last and gets no default file.
    writeList("de-DE", record(kCustomA, "Neu A", kHigh) + "\n" + record(kCustomB, "Neu B", kSaver) + "\n" +
                           record(kBalanced, "Ausbalanciert", kBalanced));
    writeProfile(kCustomA, profileXml("Old A", 1));
    writeProfile(kCustomB, profileXml("Old B", 1));
    writeProfile(kBalanced, profileXml("Balanced", 1));
    makeScheme(kCustomA);
    makeScheme(kCustomB);
    writeDefault(kCustomA, profileXml("Default A", 1, "91", "81"));
    writeDefault(kCustomB, profileXml("Default B", 1, "31", "21"));
  }


  tamrel::test::TempRoot root_;
  fs::path tool_, profiles_;
  std::map<std::uint32_t, std::u16string> texts_;
  RecordingNotifier notifier_;
  // Names of the service callbacks in the order the tool called them. Comparing the whole vector
  // checks the order as well as the presence of a step.
  std::vector<std::string> calls_;
  // With this default state the tool queries the service and then leaves it alone, so tests that
  // are not about the engine need no further setup.
  int state_ = 1;
  int stopResult_ = 0, startResult_ = 0;
  bool stopped_ = true;
  std::string filesAtStop_;
};

// ---- Text helpers ---------------------------------------------------------

TEST(ProfilesToolText, FormatTakesTheFirstDirectiveOnly) {
  // Only the first directive takes the argument: in "%ls and %s" the second one stays as text.
  // "100%% of %s" shows that a percent sign written double does not use up the argument, and
  // unknown directives such as %x and a lone percent sign at the end are copied unchanged.
  struct Case {
    std::u16string format, arg, expected;
  } cases[] = {
      {u"Failed to open %s", u"/x", u"Failed to open /x"},
      {u"id %d!", u"112", u"id 112!"},
      {u"%ls and %s", u"a", u"a and %s"},
      {u"100%% of %s", u"it", u"100% of it"},
      {u"%x %n %s", u"v", u"%x %n v"},
      {u"trailing %", u"v", u"trailing %"},
      {u"none", u"v", u"none"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatText(c.format, c.arg), c.expected) << plat::toUtf8(c.format);
}

TEST(ProfilesToolText, UnsignedDecimalReadsAsTheCRuntimeDoes) {
  // Three inputs reach 0xFFFFFFFF by different ways: "-1" wraps around, "4294967295" is the
  // largest value itself, and "99999999999" is clamped. The last would fit a 64-bit unsigned long,
  // so a plain strtoul on such a platform would not clamp it. "0x10" stops at the x and gives 0.
  struct Case {
    const char16_t* text;
    std::uint32_t expected;
  } cases[] = {
      {u"42", 42},         {u"  7x", 7},          {u"abc", 0},       {u"", 0},
      {u"+5", 5},          {u"-1", 0xFFFFFFFFu},  {u"4294967295", 0xFFFFFFFFu},
      {u"99999999999", 0xFFFFFFFFu}, {u"0x10", 0},  {u"\t12 ", 12},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUnsignedDecimal(c.text), c.expected) << plat::toUtf8(c.text);
}

TEST(ProfilesToolText, LanguageDisplayNames) {
  // Tags are matched without regard to case, and a language without a region gives the language
  // name alone. For an unknown tag the caller has to supply its own wording.
  EXPECT_EQ(languageDisplayName(u"de-DE"), u"German (Germany)");
  EXPECT_EQ(languageDisplayName(u"en-us"), u"English (United States)");
  EXPECT_EQ(languageDisplayName(u"fr"), u"French");
  EXPECT_FALSE(languageDisplayName(u"xx-YY"));
}

// ---- Console boxes ---------------------------------------------------------

struct ConsoleRun {
  BoxAnswer answer;
  std::string output;
};

// Runs one question against in-memory streams and returns both the answer and what was printed, so
// input handling can be tested without a terminal.
ConsoleRun askOnConsole(const std::string& input, bool interactive) {
  std::FILE* inFile = std::tmpfile();
  std::fputs(input.c_str(), inFile);
  // The stream was just written, and C requires a repositioning before it may be read. Without it
  // the notifier would start at the end of the input.
  std::rewind(inFile);
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* outFile = open_memstream(&buffer, &size);
  ConsoleRun r;
  {
    ConsoleNotifier n(inFile, outFile, interactive);
    r.answer = n.ask(u"Caption", u"Question?");
  }
  // The memory stream guarantees its buffer and size only after a flush or close, so the output is
  // copied after this line. The notifier is already destroyed by then, and the buffer belongs to
  // this function, which frees it.
  std::fclose(outFile);
  std::fclose(inFile);
  r.output.assign(buffer, size);
  std::free(buffer);
  return r;
}

TEST(ProfilesToolConsole, QuestionIsAnsweredOnATerminalOnly) {
  // Leading blanks and case do not matter. An empty line means No, while the end of the input
  // means Cancel. With no terminal even a "y" gives Cancel, so piped input cannot confirm a
  // change.
  struct Case {
    std::string input;
    bool interactive;
    BoxAnswer expected;
  } cases[] = {
      {"y\n", true, BoxAnswer::Yes},   {"  YES\n", true, BoxAnswer::Yes}, {"n\n", true, BoxAnswer::No},
      {"\n", true, BoxAnswer::No},     {"c\n", true, BoxAnswer::Cancel}, {"", true, BoxAnswer::Cancel},
      {"y\n", false, BoxAnswer::Cancel},
  };
  for (const auto& c : cases) {
    ConsoleRun r = askOnConsole(c.input, c.interactive);
    EXPECT_EQ(r.answer, c.expected) << c.input << c.interactive;
    // rfind with position 0 is a test for a prefix: the question must be printed in this form,
    // interactive or not, and what follows it is left open.
    EXPECT_EQ(r.output.rfind("Caption (question)\nQuestion?\n", 0), 0u) << r.output;
  }
}

TEST(ProfilesToolConsole, BoxShowsCaptionIconAndText) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  {
    ConsoleNotifier n(stdin, out, false);
    // The icon's word stands in brackets after the caption, and BoxIcon::None leaves both word and
    // brackets out. Line breaks inside the text are kept.
    n.show(u"Profiles error", u"Failed to read GUID personality", BoxIcon::Error);
    n.show(u"Help", u"line 1\nline 2", BoxIcon::None);
  }
  std::fclose(out);
  EXPECT_EQ(std::string(buffer, size),
            "Profiles error (error)\nFailed to read GUID personality\nHelp\nline 1\nline 2\n");
  std::free(buffer);
}

// ---- Command line and choice of operation -----------------------------------

TEST_F(ProfilesToolTest, HelpSwitchesShowTheHelpAndTouchNothing) {
  prepareInstalled();
  for (const char16_t* sw : {u"-h", u"/H", u"-?", u"/?"}) {
    notifier_.boxes.clear();
    // The help switch stands between an operation and a language, so this also shows that it wins
    // over a switch already read. The service must not even be queried.
    EXPECT_EQ(run({u"-remove", sw, u"de-DE"}), 0);
    ASSERT_EQ(notifier_.boxes.size(), 1u) << plat::toUtf8(sw);
    EXPECT_EQ(notifier_.boxes[0].caption, u"T103");
    EXPECT_EQ(notifier_.boxes[0].text, u"T106");
    EXPECT_EQ(notifier_.boxes[0].icon, BoxIcon::None);
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(fs::exists(profileFile(kCustomA)));
  EXPECT_TRUE(schemeExists(kCustomA));
}

// What each command line does with a renamed-and-changed installed profile.
TEST_F(ProfilesToolTest, ChoiceOfOperation) {
  enum class Op { Remove, Rename, Restore, Nothing };
  // Remove beats the other two switches. Restore or rename alone is carried out at once, while
  // both together, or neither, lead to the question: Yes restores, No renames, Cancel ends with
  // exit code 0. Switches match in any case, and the language may stand anywhere among them.
  struct Case {
    std::vector<std::u16string> args;
    BoxAnswer answer;
    bool asks;
    Op op;
  } cases[] = {
      {{u"-REMOVE", u"de-DE", u"-restore"}, BoxAnswer::Cancel, false, Op::Remove},
      {{u"-remove", u"-rename", u"-restore", u"de-DE"}, BoxAnswer::Cancel, false, Op::Remove},
      {{u"-Restore", u"de-DE"}, BoxAnswer::Cancel, false, Op::Restore},
      {{u"-rename", u"de-DE"}, BoxAnswer::Cancel, false, Op::Rename},
      {{u"-restore", u"-rename", u"de-DE"}, BoxAnswer::Yes, true, Op::Restore},
      {{u"-restore", u"-rename", u"de-DE"}, BoxAnswer::No, true, Op::Rename},
      {{u"-restore", u"-rename", u"de-DE"}, BoxAnswer::Cancel, true, Op::Nothing},
      {{u"de-DE"}, BoxAnswer::No, true, Op::Rename},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::toUtf8(c.args[0]) + " " + std::to_string(c.args.size()));
    tamrel::test::TempRoot root;  // a fresh store for each case
    // These folders lie under the fixture's own root and not under this case's, so they have to be
    // emptied by hand. Otherwise a file left by the previous case could satisfy the checks.
    fs::remove_all(tool_);
    fs::remove_all(profiles_);
    prepareInstalled();
    notifier_.boxes.clear();
    notifier_.answer = c.answer;
    int rc = run(c.args);
    bool asked = !notifier_.boxes.empty() && notifier_.boxes[0].question;
    EXPECT_EQ(asked, c.asks);
    if (asked) {
      EXPECT_EQ(notifier_.boxes[0].caption, u"T103");
      EXPECT_EQ(notifier_.boxes[0].text, u"T104 German (Germany)");
    }
    // A missing file becomes an empty text, so the searches below fail cleanly instead of reading
    // a file that is not there.
    std::string a = fs::exists(profileFile(kCustomA)) ? readFile(profileFile(kCustomA)) : "";
    switch (c.op) {
      case Op::Remove:
        EXPECT_EQ(rc, 0);
        EXPECT_FALSE(fs::exists(profileFile(kCustomA)));
        EXPECT_FALSE(schemeExists(kCustomA));
        break;
      case Op::Rename:
        EXPECT_EQ(rc, 0);
        EXPECT_NE(a.find("<profileName>Neu A</profileName>"), std::string::npos) << a;
        EXPECT_EQ(acPromote(kCustomA), acPromote(kHigh));  // values untouched
        EXPECT_EQ(power::schemeName(g(kCustomA)), u"Neu A");
        break;
      case Op::Restore:
        EXPECT_EQ(rc, 0);
        EXPECT_NE(a.find("<profileName>Neu A</profileName>"), std::string::npos) << a;
        // 91 stands only in the default file; the installed file says 55. The number therefore
        // proves that the scheme was filled from the default.
        EXPECT_EQ(acPromote(kCustomA), 91u);
        EXPECT_FALSE(fs::exists(profileFile(kBalanced)));
        break;
      case Op::Nothing:
        EXPECT_EQ(rc, 0);
        EXPECT_NE(a.find("Old A"), std::string::npos);
        // Cancel must take effect before the service is queried, so no engine is stopped for
        // nothing.
        EXPECT_TRUE(calls_.empty());
        break;
    }
    // Cleared after each case so that the check for no calls at all sees only the calls of its own
    // run.
    calls_.clear();
  }
}

TEST_F(ProfilesToolTest, NoArgumentsUseTheUserLanguage) {
  // With no arguments the tool takes the language from the environment, and "fr_FR.UTF-8" has to
  // become "fr-FR" to match this folder. LANGUAGE is removed because it takes precedence over LANG
  // in gettext's rules. Both changes stay in force for the rest of the process.
  writeList("fr-FR", record(kCustomA, "Nouveau", kHigh));
  writeProfile(kCustomA, profileXml("Old", 1));
  ::unsetenv("LANGUAGE");
  ::setenv("LANG", "fr_FR.UTF-8", 1);
  notifier_.answer = BoxAnswer::No;
  EXPECT_EQ(run({}), 0);
  ASSERT_FALSE(notifier_.boxes.empty());
  EXPECT_EQ(notifier_.boxes[0].text, u"T104 French (France)");
  EXPECT_NE(readFile(profileFile(kCustomA)).find("Nouveau"), std::string::npos);
}

TEST_F(ProfilesToolTest, LanguageWithoutKnownNameIsNamedByItsTag) {
  // The list exists but the language has no display name, so the question shows the tag in a
  // marked form. The missing name does not end the run.
  writeList("eo", record(kCustomA, "Nova", kHigh));
  notifier_.answer = BoxAnswer::Cancel;
  EXPECT_EQ(run({u"eo"}), 0);
  ASSERT_EQ(notifier_.boxes.size(), 1u);
  EXPECT_EQ(notifier_.boxes[0].text, u"T104 {locale:eo}");
}

TEST_F(ProfilesToolTest, NoListForTheLanguageWarnsAndChangesNothing) {
  prepareInstalled();
  // A state that would lead to a stop. That calls_ stays empty shows that the list is looked for
  // before the engine is touched.
  state_ = 4;
  // Besides languages without a folder, two names carry path parts. Such names must not lead out
  // of or around the language folders, and they end in the same warning and -1.
  for (const char16_t* lang : {u"fr-FR", u"../de-DE", u"de-DE/..", u"xx"}) {
    notifier_.boxes.clear();
    EXPECT_EQ(run({u"-remove", lang}), -1) << plat::toUtf8(lang);
    ASSERT_EQ(notifier_.boxes.size(), 1u);
    EXPECT_EQ(notifier_.boxes[0].caption, u"T103");
    EXPECT_EQ(notifier_.boxes[0].text, u"T112");
    EXPECT_EQ(notifier_.boxes[0].icon, BoxIcon::Warning);
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(fs::exists(profileFile(kCustomA)));
}

TEST_F(ProfilesToolTest, LanguageFolderMatchesWithoutRegardToCase) {
  prepareInstalled();
  // The folder is called "de-DE". On a case-sensitive file system a plain path lookup would miss
  // it, so the tool has to compare the names itself.
  EXPECT_EQ(run({u"-remove", u"DE-de"}), 0);
  EXPECT_FALSE(fs::exists(profileFile(kCustomA)));
}

TEST_F(ProfilesToolTest, MissingTextEndsWithGeneralFailure) {
  prepareInstalled();
  // Text 112 is the warning for a missing list, so asking for fr-FR makes the tool need exactly
  // the erased text. The error box then puts the id into text 105, "T105 %d" becoming "T105 112",
  // and the exit code is kExitFail instead of the usual -1.
  texts_.erase(112);
  EXPECT_EQ(run({u"-remove", u"fr-FR"}), kExitFail);
  ASSERT_EQ(notifier_.boxes.size(), 1u);
  EXPECT_EQ(notifier_.boxes[0].caption, u"T110");
  EXPECT_EQ(notifier_.boxes[0].text, u"T105 112");
  EXPECT_EQ(notifier_.boxes[0].icon, BoxIcon::Error);

  // Without the error texts themselves.
  texts_.erase(105);
  notifier_.boxes.clear();
  // When the text about missing texts is itself missing, both caption and message fall back to
  // fixed words, although text 110 is still in the table. This keeps the error report from needing
  // another lookup that can fail.
  EXPECT_EQ(run({u"-remove", u"fr-FR"}), kExitFail);
  ASSERT_EQ(notifier_.boxes.size(), 1u);
  EXPECT_EQ(notifier_.boxes[0].caption, u"ERROR");
  EXPECT_EQ(notifier_.boxes[0].text, u"LoadString() failed!");
}

TEST_F(ProfilesToolTest, MissingTextDuringTheWorkStillStartsTheEngineAgain) {
  prepareInstalled();
  // A file without a name makes the tool want warning 115, which is erased next, so the
  // missing-text exception is thrown in the middle of the work. "start" at the end of the calls
  // shows that the engine is brought back even on that path.
  writeProfile(kCustomA, profileXml("Old A", 1, "1", "1", /*withName=*/false));
  texts_.erase(115);
  state_ = 4;
  EXPECT_EQ(run({u"-rename", u"de-DE"}), kExitFail);
  EXPECT_EQ(calls_, (std::vector<std::string>{"query", "stop", "wait", "start"}));
}

// ---- The engine service -------------------------------------------------------

TEST_F(ProfilesToolTest, EngineIsStoppedAndStartedOnlyWhenItRuns) {
  // States 1 and 3 and the negative failure codes lead to a query and nothing more, and the work
  // is done without a warning. The others stop the engine and start it again afterwards. For 2 and
  // 5 the tool first waits until the engine runs, because a starting engine takes no stop.
  struct Case {
    int state;
    bool stops;
    bool waitsForRunning = false;
  } cases[] = {{1, false}, {3, false},       {-1, false}, {-2, false}, {-3, false},
               {2, true, true}, {4, true}, {5, true, true}, {6, true},   {7, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    tamrel::test::TempRoot root;
    fs::remove_all(tool_);
    fs::remove_all(profiles_);
    prepareInstalled();
    calls_.clear();
    notifier_.boxes.clear();
    state_ = c.state;
    EXPECT_EQ(run({u"-rename", u"de-DE"}), 0);
    if (c.stops) {
      std::vector<std::string> expected{"query", "stop", "wait", "start"};
      // Puts the extra wait straight after the query, giving query, waitRunning, stop, wait,
      // start.
      if (c.waitsForRunning) expected.insert(expected.begin() + 1, "waitRunning");
      EXPECT_EQ(calls_, expected);
      EXPECT_NE(filesAtStop_.find("Old A"), std::string::npos) << "changed before the engine stopped";
    } else {
      EXPECT_EQ(calls_, std::vector<std::string>{"query"});
    }
    EXPECT_TRUE(notifier_.boxes.empty());
    EXPECT_NE(readFile(profileFile(kCustomA)).find("Neu A"), std::string::npos);
  }
}

TEST_F(ProfilesToolTest, ServiceFailuresWarnAndTheWorkGoesOn) {
  // Trouble with the service is reported but does not prevent the work or change the exit code 0.
  // A failed stop request and an engine still running after the wait share warning T107, and a
  // failed start gives T108. When both go wrong, the warnings come in that order.
  struct Case {
    int stopResult;
    bool stopped;
    int startResult;
    std::vector<std::u16string> warnings;
  } cases[] = {
      {-3, true, 0, {u"T107"}},
      {0, false, 0, {u"T107"}},  // asked to stop, but still running after the wait
      {0, true, -3, {u"T108"}},
      {-3, true, -3, {u"T107", u"T108"}},
  };
  for (const auto& c : cases) {
    tamrel::test::TempRoot root;
    fs::remove_all(tool_);
    fs::remove_all(profiles_);
    prepareInstalled();
    notifier_.boxes.clear();
    state_ = 4;
    stopResult_ = c.stopResult;
    stopped_ = c.stopped;
    startResult_ = c.startResult;
    EXPECT_EQ(run({u"-rename", u"de-DE"}), 0);
    ASSERT_EQ(notifier_.boxes.size(), c.warnings.size());
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_EQ(notifier_.boxes[i].text, c.warnings[i]);
      EXPECT_EQ(notifier_.boxes[i].caption, u"T103");
      EXPECT_EQ(notifier_.boxes[i].icon, BoxIcon::Warning);
    }
    EXPECT_NE(readFile(profileFile(kCustomA)).find("Neu A"), std::string::npos);
  }
}

// ---- The profile list -----------------------------------------------------------

TEST_F(ProfilesToolTest, BlankAndIndentedLinesBetweenRecordsAreSkipped) {
  // Empty lines, and lines that begin with a blank or a tab, are passed over while the tool looks
  // for the start of a record, so a list may carry notes between its records and at its ends.
  writeList("de-DE", "\n\n" + record(kCustomA, "Neu A", kHigh) + "\n   comment\n\t{tab}\n\n" +
                         record(kCustomB, "Neu B", kSaver) + "\n\n");
  writeProfile(kCustomA, profileXml("Old A", 1));
  writeProfile(kCustomB, profileXml("Old B", 1));
  EXPECT_EQ(run({u"-rename", u"de-DE"}), 0);
  EXPECT_NE(readFile(profileFile(kCustomA)).find("Neu A"), std::string::npos);
  EXPECT_NE(readFile(profileFile(kCustomB)).find("Neu B"), std::string::npos);
  EXPECT_TRUE(notifier_.boxes.empty());
}

TEST_F(ProfilesToolTest, RecordCutShortShowsTheFirstMissingLine) {
  struct Case {
    int lines;
    const char16_t* message;
  } cases[] = {{1, u"Failed to read localized name!"},
               {2, u"Failed to read localized description!"},
               {3, u"Failed to read localized class name!"},
               {4, u"Failed to read GUID personality"}};
  // Four of the five lines, without the personality. Each case keeps the first few: with two lines
  // the GUID and the name are there, so the message must be the one about the description.
  const std::string second = std::string(kCustomB) + "\nNeu B\nB description\nB class\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string cutShort;
    std::istringstream in(second);
    std::string line;
    for (int i = 0; i < c.lines && std::getline(in, line); ++i) cutShort += line + "\n";
    writeList("de-DE", record(kCustomA, "Neu A", kHigh) + cutShort);
    writeProfile(kCustomA, profileXml("Old A", 1));
    writeProfile(kCustomB, profileXml("Old B", 1));
    notifier_.boxes.clear();
    calls_.clear();
    state_ = 4;
    // The records before the damaged one have been carried out and stay so; nothing is rolled
    // back. The damaged record itself must not touch its profile, and the engine is still started
    // again.
    EXPECT_EQ(run({u"-rename", u"de-DE"}), -1);
    ASSERT_EQ(notifier_.boxes.size(), 1u);
    EXPECT_EQ(notifier_.boxes[0].caption, u"T110");
    EXPECT_EQ(notifier_.boxes[0].text, c.message);
    EXPECT_EQ(notifier_.boxes[0].icon, BoxIcon::Error);
    EXPECT_NE(readFile(profileFile(kCustomA)).find("Neu A"), std::string::npos);  // the record before it
    EXPECT_NE(readFile(profileFile(kCustomB)).find("Old B"), std::string::npos);
    EXPECT_EQ(calls_.back(), "start");
  }
}

TEST_F(ProfilesToolTest, OverlongLinesAreCutWithoutShiftingTheRecord) {
  std::string longName(300, 'n');
  // The GUID line has 38 + 150 = 188 characters and is cut to 99, the name has 300 and is cut to
  // 199. The rest of each line must be thrown away: if the remaining 101 characters of the name
  // were read as the description, all later fields would move down by one.
  writeList("de-DE", std::string(kCustomA) + std::string(150, 'x') + "\n" + longName + "\nd\nc\n" + kHigh +
                         "\n" + record(kCustomB, "Neu B", kSaver));
  writeProfile(kCustomB, profileXml("Old B", 1));
  ProfilesTool t(options(), notifier_);
  std::u16string lang = u"de-DE";
  ASSERT_TRUE(t.LocateProfileList(&lang));
  auto file = ProfileListFile::open(t.profileListPath());
  ASSERT_TRUE(file);
  ProfileListRecord r;
  ASSERT_EQ(t.ReadProfileListRecord(*file, r), 0);
  EXPECT_EQ(r.guid.size(), 99u);
  EXPECT_EQ(r.name, std::u16string(199, u'n'));
  EXPECT_EQ(r.personality, plat::toUtf16(kHigh));
  ASSERT_EQ(t.ReadProfileListRecord(*file, r), 0);
  EXPECT_EQ(r.guid, plat::toUtf16(kCustomB));
  EXPECT_EQ(t.ReadProfileListRecord(*file, r), 1);
}

TEST_F(ProfilesToolTest, ListInUtf16WithByteOrderMarkAndCrLf) {
  std::u16string text = u"\uFEFF" + plat::toUtf16(std::string(kCustomA)) + u"\r\nGrüße A\r\nd\r\nc\r\n" +
                        plat::toUtf16(std::string(kHigh)) + u"\r\n";
  std::string bytes;
  // Writes each unit with its low byte first, so the byte-order mark becomes FF FE at the start of
  // the file and the reader can tell UTF-16 from UTF-8.
  for (char16_t ch : text) bytes += static_cast<char>(ch & 0xFF), bytes += static_cast<char>(ch >> 8);
  writeList("de-DE", bytes);
  writeProfile(kCustomA, profileXml("Old A", 1));
  EXPECT_EQ(run({u"-rename", u"de-DE"}), 0);
  // The profile file is searched as UTF-8. A carriage return left over from the list would stand
  // before the closing tag and make the search fail.
  EXPECT_NE(readFile(profileFile(kCustomA)).find("<profileName>Grüße A</profileName>"), std::string::npos);
  EXPECT_EQ(power::schemeName(g(kCustomA)), std::nullopt);  // there was no scheme to rename
}

TEST_F(ProfilesToolTest, UnreadableListIsAnError) {
  writeList("de-DE", record(kCustomA, "Neu A", kHigh));
  ProfilesTool t(options(), notifier_);
  std::u16string lang = u"de-DE";
  ASSERT_TRUE(t.LocateProfileList(&lang));
  // The list disappears after it was located, so the operation, which opens it itself, is the step
  // that fails. Calling the operation directly keeps the lookup of run() out of the way.
  fs::remove(t.profileListPath());
  // High performance is made active because removal switches to Balanced. If that switch came
  // before the list was opened, the check below would see it.
  ASSERT_EQ(power::setActiveScheme(g(kHigh)), 0u);
  EXPECT_EQ(t.RemoveAllProfiles(), -1);
  EXPECT_EQ(active(), g(kHigh));  // nothing changes without a list
  ASSERT_EQ(notifier_.boxes.size(), 1u);
  EXPECT_EQ(notifier_.boxes[0].text, u"Failed to open " + plat::toUtf16(t.profileListPath().string()));
}

// ---- Remove ---------------------------------------------------------------------

TEST_F(ProfilesToolTest, RemoveDeletesFilesAndSchemesButKeepsBuiltInSchemes) {
  prepareInstalled();
  // Replaces the prepared list. The invalid GUID stands before B on purpose: its record fails
  // without a box and turns the result into -1, yet B after it must still be removed.
  writeList("de-DE", record(kCustomA, "A", kHigh) + record(kHigh, "H", kHigh) + record("not-a-guid", "X", kHigh) +
                         record(kCustomB, "B", kSaver));
  writeProfile(kHigh, profileXml("High", 1));
  // The scheme about to be deleted is the active one, so the tool has to make another active. The
  // check further down expects Balanced.
  ASSERT_EQ(power::setActiveScheme(g(kCustomA)), 0u);
  EXPECT_EQ(run({u"-remove", u"de-DE"}), -1);  // the invalid GUID
  EXPECT_FALSE(fs::exists(profileFile(kCustomA)));
  EXPECT_FALSE(fs::exists(profileFile(kCustomB)));
  EXPECT_FALSE(fs::exists(profileFile(kHigh)));
  EXPECT_FALSE(schemeExists(kCustomA));
  EXPECT_FALSE(schemeExists(kCustomB));
  EXPECT_TRUE(schemeExists(kHigh));
  EXPECT_TRUE(fs::exists(profileFile(kBalanced)));  // not listed
  EXPECT_EQ(active(), g(kBalanced));
  EXPECT_TRUE(notifier_.boxes.empty());
}

TEST_F(ProfilesToolTest, RemoveOfProfilesAlreadyGoneSucceeds) {
  writeList("de-DE", record(kCustomA, "A", kHigh));
  // Neither the file nor the scheme exists, and that counts as done. Running remove a second time
  // is therefore no error.
  EXPECT_EQ(run({u"-remove", u"de-DE"}), 0);
}

// ---- Rename ---------------------------------------------------------------------

TEST_F(ProfilesToolTest, RenameChangesTextsOnlyAndKeepsTheRest) {
  prepareInstalled();
  // The list calls this profile "Ausbalanciert", so comparing the whole file would reveal a rename
  // of the built-in profile.
  std::string before = readFile(profileFile(kBalanced));
  EXPECT_EQ(run({u"-rename", u"de-DE"}), 0);
  std::string a = readFile(profileFile(kCustomA));
  EXPECT_NE(a.find("<profileName>Neu A</profileName>"), std::string::npos);
  EXPECT_NE(a.find("<profileDescription>Neu A description</profileDescription>"), std::string::npos);
  EXPECT_NE(a.find("<profileClass>Neu A class</profileClass>"), std::string::npos);
  EXPECT_NE(a.find("<keep>untouched</keep>"), std::string::npos);
  EXPECT_NE(a.find("PMVisible=\"1\""), std::string::npos);
  EXPECT_EQ(power::schemeName(g(kCustomA)), u"Neu A");
  EXPECT_EQ(power::schemeDescription(g(kCustomA)), u"Neu A description");
  // Built-in: nothing changes.
  EXPECT_EQ(readFile(profileFile(kBalanced)), before);
  EXPECT_EQ(power::schemeName(g(kBalanced)), u"Balanced");
  // No file with the added ending .tmp may remain beside the profile after a save.
  EXPECT_FALSE(fs::exists(profileFile(kCustomA).string() + ".tmp"));
}

TEST_F(ProfilesToolTest, ListGuidsInLowerCaseNameTheSameProfiles) {
  // The cast to unsigned char is needed because tolower is undefined for negative values of a
  // plain char.
  const auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  // The cases run one after the other on the same installation, so remove has to come last: it
  // deletes the file and the scheme that the other two check.
  struct Case {
    std::u16string operation;
    const char* expectA;  // in A's profile file afterwards; null: the file is gone
  } cases[] = {{u"-rename", "<profileName>Neu A</profileName>"},
               {u"-restore", "<profileName>Neu A</profileName>"},
               {u"-remove", nullptr}};
  prepareInstalled();
  writeDefault(kCustomA, profileXml("Default A", 1, "91", "81"));
  writeList("de-DE", record(lower(kCustomA).c_str(), "Neu A", lower(kHigh).c_str()));
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::toUtf8(c.operation));
    EXPECT_EQ(run({c.operation, u"de-DE"}), 0);
    if (c.expectA) {
      EXPECT_NE(readFile(profileFile(kCustomA)).find(c.expectA), std::string::npos);
      EXPECT_EQ(power::schemeName(g(kCustomA)), u"Neu A");
    } else {
      EXPECT_FALSE(fs::exists(profileFile(kCustomA)));
      EXPECT_FALSE(power::schemeName(g(kCustomA)).has_value());
    }
  }
  // File names must come from the parsed GUID and not from the list's spelling. Otherwise, on a
  // case-sensitive file system, a restore would put a second file beside the installed one.
  EXPECT_FALSE(fs::exists(profileFile(lower(kCustomA).c_str())));
}

TEST_F(ProfilesToolTest, RenameOfAMissingFileIsSilentAndTheNextRecordIsDone) {
  prepareInstalled();
  fs::remove(profileFile(kCustomA));
  // A missing profile file makes the result -1 but does not stop the run, unlike a file without a
  // profile name, which the next test covers.
  EXPECT_EQ(run({u"-rename", u"de-DE"}), -1);
  EXPECT_TRUE(notifier_.boxes.empty());
  EXPECT_FALSE(fs::exists(profileFile(kCustomA)));
  EXPECT_NE(readFile(profileFile(kCustomB)).find("Neu B"), std::string::npos);
}

TEST_F(ProfilesToolTest, FileWithoutProfileNameEndsTheRunWithAWarning) {
  prepareInstalled();
  writeProfile(kCustomA, profileXml("Old A", 1, "1", "1", /*withName=*/false));
  state_ = 4;
  // B comes after the damaged file in the list and must keep its old name, since this failure ends
  // the loop over the records at once. The engine is started again nevertheless.
  EXPECT_EQ(run({u"-rename", u"de-DE"}), -1);
  ASSERT_EQ(notifier_.boxes.size(), 1u);
  EXPECT_EQ(notifier_.boxes[0].text, u"T115");
  EXPECT_EQ(notifier_.boxes[0].icon, BoxIcon::Warning);
  EXPECT_NE(readFile(profileFile(kCustomB)).find("Old B"), std::string::npos);
  EXPECT_EQ(calls_.back(), "start");
}

// ---- Restore --------------------------------------------------------------------

TEST_F(ProfilesToolTest, RestoreRecreatesTheSchemeFromItsPersonality) {
  prepareInstalled();
  GUID sg = g(kSubgroup), st = g(kPromote), a = g(kCustomA);
  // Puts a value into the scheme that neither the default file nor the personality is expected to
  // supply, so that 91 afterwards can only come from the restore.
  ASSERT_EQ(power::writeACValueIndex(&a, &sg, &st, 3), 0u);
  EXPECT_EQ(run({u"-restore", u"de-DE"}), 0);
  std::string file = readFile(profileFile(kCustomA));
  EXPECT_NE(file.find("<profileName>Neu A</profileName>"), std::string::npos);
  EXPECT_NE(file.find("<ACValue>91</ACValue>"), std::string::npos);
  EXPECT_EQ(power::schemeName(g(kCustomA)), u"Neu A");
  EXPECT_EQ(acPromote(kCustomA), 91u);
  EXPECT_EQ(dcPromote(kCustomA), 81u);
  EXPECT_EQ(acPromote(kCustomB), 31u);
  // Settings the file does not name come from the personality.
  GUID other = g("{4B92D758-5A24-4851-A470-815D78AEE119}"), saver = g(kSaver), b = g(kCustomB);
  // The two start values differ on purpose: if both reads failed and left them alone, the
  // comparison would not pass by accident. B's scheme began as a copy of High performance, so
  // agreement with Power saver shows that it was built anew from its personality.
  std::uint32_t mine = 0, theirs = 1;
  power::readACValueIndex(&b, &sg, &other, &mine);
  power::readACValueIndex(&saver, &sg, &other, &theirs);
  EXPECT_EQ(mine, theirs);
  // Built-in: its file goes, its scheme stays.
  EXPECT_FALSE(fs::exists(profileFile(kBalanced)));
  EXPECT_TRUE(schemeExists(kBalanced));
  // Three built-in schemes and the two custom ones make five. A sixth would be a temporary copy
  // that the tool did not delete.
  EXPECT_EQ(power::listSchemes().size(), 5u);  // no copy left aside
}

TEST_F(ProfilesToolTest, RestoreWithoutPowerSchemeWritesTheFileOnly) {
  writeList("de-DE", record(kCustomA, "Neu A", kHigh));
  // PMVisible is 0, which marks a profile without a power scheme. The file is still written with
  // the name from the list, and leaving the scheme out is a success.
  writeDefault(kCustomA, profileXml("Default A", 0));
  EXPECT_EQ(run({u"-restore", u"de-DE"}), 0);
  EXPECT_NE(readFile(profileFile(kCustomA)).find("Neu A"), std::string::npos);
  EXPECT_FALSE(schemeExists(kCustomA));
}

TEST_F(ProfilesToolTest, RestoreOfTheActiveSchemeSwitchesAwayAndBack) {
  prepareInstalled();
  ASSERT_EQ(power::setActiveScheme(g(kCustomA)), 0u);
  std::vector<GUID> seen;
  {
    // Records each change of the active scheme while the restore runs. The result alone would not
    // show the switch away, because the same scheme is active before and after.
    power::PowerSubscriber sub([&](std::uint32_t type, const power::PowerBroadcastSetting* s) {
      if (type == power::kPbtPowerSettingChange && s && s->PowerSetting == power::kActivePowerScheme) {
        // Data is a plain run of bytes, so the GUID is copied out instead of being read through a
        // cast pointer.
        GUID v;
        std::memcpy(&v, s->Data, sizeof v);
        seen.push_back(v);
      }
    });
    ASSERT_EQ(sub.start(), 0u);
    ASSERT_EQ(sub.registerSetting(power::kActivePowerScheme), 0u);
    EXPECT_EQ(run({u"-restore", u"de-DE"}), 0);
    // Notifications can arrive after run() has returned, so the test waits for the third one, for
    // at most 500 times 10 ms, about five seconds.
    for (int i = 0; i < 500 && seen.size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(active(), g(kCustomA));
  EXPECT_EQ(acPromote(kCustomA), 91u);
  ASSERT_GE(seen.size(), 3u);  // the current value, Balanced meanwhile, then back
  EXPECT_EQ(seen[1], g(kBalanced));
  EXPECT_EQ(seen.back(), g(kCustomA));
}

TEST_F(ProfilesToolTest, ValueThatIsNotANumberWritesZero) {
  writeList("de-DE", record(kCustomA, "Neu A", kHigh));
  writeDefault(kCustomA, profileXml("Default A", 1, "abc", "7"));
  EXPECT_EQ(run({u"-restore", u"de-DE"}), 0);
  // Text without digits parses to 0, and this 0 is written like any other value, without a
  // failure. The DC value beside it shows that the rest of the entry is still used.
  EXPECT_EQ(acPromote(kCustomA), 0u);
  EXPECT_EQ(dcPromote(kCustomA), 7u);
}

TEST_F(ProfilesToolTest, ValueOutsideTheSettingsRangeFailsTheRecord) {
  writeList("de-DE", record(kCustomA, "Neu A", kHigh) + record(kCustomB, "Neu B", kSaver));
  writeDefault(kCustomA, profileXml("Default A", 1, "500", "7"));
  writeDefault(kCustomB, profileXml("Default B", 1, "31", "21"));
  EXPECT_EQ(run({u"-restore", u"de-DE"}), -1);
  // 500 is refused, so A's scheme keeps the value copied from its personality: the scheme is
  // created, but the record counts as failed. The following record is carried out as usual.
  EXPECT_EQ(acPromote(kCustomA), acPromote(kHigh));
  EXPECT_EQ(acPromote(kCustomB), 31u);
}

TEST_F(ProfilesToolTest, RestoreThatCannotCopyKeepsTheOldScheme) {
  // The first GUID is well formed but names no scheme, the second cannot be parsed at all. Both
  // must fail before the old scheme is given up.
  struct Case {
    const char* personality;
  } cases[] = {{"{00000000-1111-2222-3333-444444444444}"}, {"not a guid"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.personality);
    tamrel::test::TempRoot root;
    fs::remove_all(tool_);
    fs::remove_all(profiles_);
    writeList("de-DE", record(kCustomA, "Neu A", c.personality) + record(kCustomB, "Neu B", kSaver));
    writeDefault(kCustomA, profileXml("Default A", 1));
    writeDefault(kCustomB, profileXml("Default B", 1, "31", "21"));
    makeScheme(kCustomA);
    GUID sg = g(kSubgroup), st = g(kPromote), a = g(kCustomA);
    ASSERT_EQ(power::writeACValueIndex(&a, &sg, &st, 3), 0u);
    EXPECT_EQ(run({u"-restore", u"de-DE"}), -1);
    EXPECT_TRUE(schemeExists(kCustomA));
    // The 3 written above is still there, so the old scheme was neither replaced nor filled with
    // the defaults. The count of five is the three built-in schemes, the untouched A and the newly
    // made B.
    EXPECT_EQ(acPromote(kCustomA), 3u);
    EXPECT_EQ(acPromote(kCustomB), 31u);  // the next record is done
    EXPECT_EQ(power::listSchemes().size(), 5u);
  }
}

TEST_F(ProfilesToolTest, RestoreFromItselfKeepsTheScheme) {
  // The scheme is its own personality. Deleting it before copying would destroy the source, so the
  // copy has to exist first. Afterwards the three built-in schemes and this one must be left, four
  // in all.
  writeList("de-DE", record(kCustomA, "Neu A", kCustomA));
  writeDefault(kCustomA, profileXml("Default A", 1, "12", "13"));
  makeScheme(kCustomA);
  EXPECT_EQ(run({u"-restore", u"de-DE"}), 0);
  EXPECT_EQ(acPromote(kCustomA), 12u);
  EXPECT_EQ(power::listSchemes().size(), 4u);
}

TEST_F(ProfilesToolTest, RestoreWithoutDefaultFileFailsThatRecordOnly) {
  prepareInstalled();
  fs::remove(tool_ / "Profiles" / (std::string(kCustomA) + ".xml"));
  EXPECT_EQ(run({u"-restore", u"de-DE"}), -1);
  // The installed file is not touched when there is no default to put in its place, and the
  // failure stays with this record.
  EXPECT_NE(readFile(profileFile(kCustomA)).find("Old A"), std::string::npos);
  EXPECT_EQ(acPromote(kCustomB), 31u);
}

TEST_F(ProfilesToolTest, FailedSaveWarns) {
  writeList("de-DE", record(kCustomA, "Neu A", kHigh));
  writeDefault(kCustomA, profileXml("Default A", 1));
  // A folder under the file's name makes the save fail for any user, which removed write
  // permissions would not do for root.
  fs::create_directories(profileFile(kCustomA));  // a folder where the file should go
  EXPECT_EQ(run({u"-restore", u"de-DE"}), -1);
  ASSERT_EQ(notifier_.boxes.size(), 1u);
  EXPECT_EQ(notifier_.boxes[0].caption, u"Warning!");
  EXPECT_EQ(notifier_.boxes[0].text, u"Failed to save profile file " + plat::toUtf16(profileFile(kCustomA).string()));
  EXPECT_EQ(notifier_.boxes[0].icon, BoxIcon::Warning);
}

// ---- What ships with the tool -------------------------------------------------

TEST(ProfilesToolResources, ShippedTextsAndListsAreComplete) {
  tamrel::test::TempRoot root;
  fs::path strings = tamrel::test::sourceDir() / "resources" / "strings" / "Profiles";
  for (const auto& lang : plat::res::programLanguages(kProgramName)) {
    for (std::uint32_t id : {103u, 104u, 105u, 106u, 107u, 108u, 110u, 112u, 115u}) {
      auto s = plat::res::findString(kProgramName, lang, id);
      ASSERT_TRUE(s) << plat::toUtf8(lang) << " " << id;
      // Counted in UTF-16 units; a translation that reaches 512 fails here.
      EXPECT_LT(s->size(), 512u) << id;
    }
  }
  fs::path folder = tamrel::test::sourceDir() / "resources" / "profiles";
  RecordingNotifier n;
  ProfilesTool::Options o;
  o.toolFolder = folder;
  // The tool is used here for its record reader alone. Damaged records would open boxes in the
  // recorder, so the empty list of boxes at the end also covers them.
  ProfilesTool t(o, n);
  int lists = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    // Passes over folders without a list, such as the one that holds the default profile files.
    if (!fs::exists(e.path() / "ProfileList.txt")) continue;
    ++lists;
    auto file = ProfileListFile::open(e.path() / "ProfileList.txt");
    ASSERT_TRUE(file);
    ProfileListRecord r;
    int rc;
    while ((rc = t.ReadProfileListRecord(*file, r)) == 0) {
      auto guid = parseGuid(r.guid);
      ASSERT_TRUE(guid) << plat::toUtf8(r.guid);
      ASSERT_TRUE(parseGuid(r.personality)) << plat::toUtf8(r.personality);
      // Built-in schemes need no default file, because a restore only deletes their profile file.
      // Every other listed profile must come with one.
      bool builtIn = *guid == power::kSchemeBalanced || *guid == power::kSchemeHighPerformance ||
                     *guid == power::kSchemePowerSaver;
      if (!builtIn) {
        pugi::xml_document doc;
        // The path uses the GUID exactly as the list spells it, so on a case-sensitive file system
        // the shipped file name must match that spelling, braces included.
        EXPECT_TRUE(doc.load_file((folder / "Profiles" / (plat::toUtf8(r.guid) + ".xml")).c_str()))
            << plat::toUtf8(r.guid);
        // Without this element a rename or restore would have no name to replace.
        EXPECT_TRUE(doc.child("profile").child("profileName"));
      }
    }
    // The loop ends on any result other than 0. Only 1 means that the end of the list was reached;
    // -1 would be a record cut short.
    EXPECT_EQ(rc, 1) << e.path();
  }
  // Guards against a wrong folder, where no list would be found and the checks in the loop would
  // pass without having run.
  EXPECT_GE(lists, 1);
  EXPECT_TRUE(n.boxes.empty());
}

}  // namespace
