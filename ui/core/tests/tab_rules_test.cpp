// Where the settings go: the tab definitions' exact and class rules, and the
// list of settings shown in minutes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/core/text.h"
#include "tests/support/temp_root.h"
#include "ui/core/engine.h"

namespace {

constexpr GUID kModule = guidLiteral("{11111111-0000-4000-8000-000000000001}");
constexpr GUID kGroup = guidLiteral("{22222222-0000-4000-8000-000000000002}");
constexpr GUID kProperty = guidLiteral("{33333333-0000-4000-8000-000000000003}");
// Differs from kProperty, so a rule written for it must not match the setting under test.
constexpr GUID kOther = guidLiteral("{44444444-0000-4000-8000-000000000004}");

// The group and module are fixed and only the setting varies, so when such a rule misses, the
// setting GUID is the sole reason.
std::u16string guidRule(const GUID& property, const char16_t* tab) {
  return u"<Guid SettingGuid=\"" + guidToU16String(property) + u"\" GroupGuid=\"" + guidToU16String(kGroup) +
         u"\" ModuleGuid=\"" + guidToU16String(kModule) + u"\" Tab=\"" + tab + u"\"/>";
}

struct Case {
  const char* name;
  // Rule elements pasted as they are into the Guids section; the next field does the same for the
  // Classes section. Empty text leaves the section without rules.
  std::u16string guids;
  std::u16string classes;
  std::uint32_t moduleClass;
  // One byte for each part, highest first: 0x02030400 is device type 0x02, PCI class 0x03 and PCI
  // subclass 0x04.
  std::uint32_t subClass;  // device type, PCI class, PCI subclass, 0
  std::int32_t tab;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TabRules : public ::testing::TestWithParam<Case> {};

// Builds a definitions document from the two fragments of the case and asks where a setting with
// the fixed GUIDs goes. Only the rules and the two class numbers change from case to case.
TEST_P(TabRules, PlaceTheSetting) {
  const Case& c = GetParam();
  CXmlDocumentWrapper doc;
  ASSERT_TRUE(doc.LoadText(u"<TabDefinitions><Guids>" + c.guids + u"</Guids><Classes>" + c.classes +
                           u"</Classes></TabDefinitions>"));
  _KYModuleInfo module{};
  module.moduleId = kModule;
  module.moduleClass = c.moduleClass;
  module.moduleSubClass = c.subClass;
  _KYGroupInfo group{};
  group.groupId = kGroup;
  _KYPropertyInfo property{};
  property.propertyId = kProperty;
  EXPECT_EQ(TabIndexFor(doc, module, group, property), c.tab);
}

// Both rules share the device type and PCI class. Only the first names a subclass, so the subclass
// of the module decides between tab 5 and tab 6.
const std::u16string kSubclassAndClass =
    u"<Class ModuleClass=\"1\" DeviceType=\"0x02\" PciClass=\"0x03\" PciSubclass=\"0x04\" Tab=\"5\"/>"
    u"<Class ModuleClass=\"1\" DeviceType=\"0x02\" PciClass=\"0x03\" Tab=\"6\"/>";

// Tab 8 is the answer when no rule applies. A tab out of range acts differently in the two
// sections: an exact rule with 9 is passed over and the class rules still get their turn, while a
// matching class rule with 12 ends the search at 8 although a broader rule offers 2. Device and
// PCI numbers in the rules are hexadecimal, but ModuleClass is decimal, so 16 matches 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, TabRules,
    ::testing::Values(
        Case{"NoRuleGivesEight", u"", u"", 1, 0, 8},
        Case{"ExactRule", guidRule(kProperty, u"4"), u"", 1, 0, 4},
        Case{"ExactRuleOfAnotherSettingIsIgnored", guidRule(kOther, u"4"), u"", 1, 0, 8},
        Case{"ExactRuleWithTabNineFallsToTheClassRules", guidRule(kProperty, u"9"),
             u"<Class ModuleClass=\"1\" Tab=\"2\"/>", 1, 0, 2},
        Case{"NegativeTabIsIgnored", guidRule(kProperty, u"-1"), u"", 1, 0, 8},
        Case{"ExactRuleBeatsClassRule", guidRule(kProperty, u"0"), u"<Class ModuleClass=\"1\" Tab=\"2\"/>", 1, 0,
             0},
        Case{"SubclassMatchTakesTheFirstRule", u"", kSubclassAndClass, 1, 0x02030400, 5},
        Case{"AnotherSubclassTakesTheClassOnlyRule", u"", kSubclassAndClass, 1, 0x02030900, 6},
        Case{"ClassOnlyRuleAfterTheSubclassRuleStillApplies", u"",
             u"<Class ModuleClass=\"1\" DeviceType=\"0x02\" PciClass=\"0x03\" Tab=\"6\"/>"
             u"<Class ModuleClass=\"1\" DeviceType=\"0x02\" PciClass=\"0x03\" PciSubclass=\"0x04\" Tab=\"5\"/>",
             1, 0x02030900, 6},
        Case{"ClassNodeCarryingAnotherSubclassYieldsEight", u"",
             u"<Class ModuleClass=\"1\" DeviceType=\"0x02\" PciClass=\"0x03\" PciSubclass=\"0x04\" Tab=\"5\"/>", 1,
             0x02030900, 8},
        Case{"EmptySubclassCountsAsMissing", u"",
             u"<Class ModuleClass=\"1\" DeviceType=\"0x02\" PciClass=\"0x03\" PciSubclass=\"\" Tab=\"3\"/>", 1,
             0x02030900, 3},
        Case{"DeviceTypeRule", u"", u"<Class ModuleClass=\"1\" DeviceType=\"0xab\" Tab=\"7\"/>", 1, 0xAB000000, 7},
        Case{"ModuleClassRule", u"", u"<Class ModuleClass=\"3\" Tab=\"6\"/>", 3, 0x00FF0000, 6},
        Case{"ClassRuleWithBadTabYieldsEight", u"",
             u"<Class ModuleClass=\"1\" DeviceType=\"0x02\" Tab=\"12\"/><Class ModuleClass=\"1\" Tab=\"2\"/>", 1,
             0x02000000, 8},
        Case{"ModuleClassIsDecimal", u"", u"<Class ModuleClass=\"16\" Tab=\"1\"/>", 16, 0, 1}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Placement has to work without definitions, both after a failed load and with a wrapper around a
// null document. Every setting then shares the default tab.
TEST(TabRulesFile, AnUnloadedDocumentPutsEverythingOnTabEight) {
  CXmlDocumentWrapper doc;
  EXPECT_FALSE(doc.LoadFile("/nonexistent/TabDefinitions.xml"));
  _KYModuleInfo module{};
  _KYGroupInfo group{};
  _KYPropertyInfo property{};
  EXPECT_EQ(TabIndexFor(doc, module, group, property), 8);
  EXPECT_EQ(TabIndexFor(CXmlDocumentWrapper(nullptr), module, group, property), 8);
}

TEST(TabRulesFile, TheShippedFilePlacesTheAutoClockSettingsOnTabZero) {
  CXmlDocumentWrapper doc;
  ASSERT_TRUE(doc.LoadFile(tamrel::test::sourceDir() / "resources" / "TabDefinitions.xml"));
  _KYModuleInfo module{};
  // The GUIDs in this test repeat the GUID_AUTOCLOCK values of ui/core/tuning_ids.h as literals,
  // so a change to either place has to be made in both.
  module.moduleId = guidLiteral("{4D37F9E4-00DC-4A83-B7D5-543015A91592}");
  _KYGroupInfo group{};
  group.groupId = guidLiteral("{21B4F613-4646-4214-89BF-4F0957D02F95}");
  _KYPropertyInfo property{};
  for (const GUID& p : {guidLiteral("{8A73AF89-9353-4953-8AD9-425BD763F2DF}"),
                        guidLiteral("{9E972932-DA53-45D6-9120-3989F9E64D98}"),
                        guidLiteral("{38D24829-4087-4F40-B264-4DF58331BE21}"),
                        guidLiteral("{C682AC43-F894-4B12-B0A8-3B7D6D68F205}")}) {
    property.propertyId = p;
    EXPECT_EQ(TabIndexFor(doc, module, group, property), 0) << guidToString(p);
  }
}

// ---- Engine language

TEST(EngineLanguage, TheUsersOrderWinsAndNamesMatchExactly) {
  // The result is an index into the second list, the available locales. The first list is the
  // user's order of preference: de-DE comes first there and sits at index 1, so the answer is 1
  // although en-US is available at 0.
  EXPECT_EQ(ChooseLocale({u"de-DE", u"en-US"}, {u"en-US", u"de-DE"}), 1);
  EXPECT_EQ(ChooseLocale({u"fr-FR", u"en-US"}, {u"en-US", u"de-DE"}), 0);
  // Names are compared with case, so en-US does not match EN-US and the answer is -1.
  EXPECT_EQ(ChooseLocale({u"en-US"}, {u"EN-US"}), -1);
  EXPECT_EQ(ChooseLocale({u"", u"en-US"}, {u"en-US"}), -1);  // an empty name ends the list
  EXPECT_EQ(ChooseLocale({u"en-US"}, {u"", u"en-US"}), 1);   // an unreadable locale is skipped
  EXPECT_EQ(ChooseLocale({u"en-US"}, {}), -1);
}

// ---- Seconds-to-minutes list

std::vector<GUID> listOf(const std::string& text) {
  tamrel::test::TempRoot root;
  const auto file = root.path() / "Seconds2MinList.txt";
  // Binary mode keeps carriage returns and byte order marks as the test wrote them. The unnamed
  // stream is closed at the end of this statement, so the text is on disk before the list is read.
  std::ofstream(file, std::ios::binary) << text;
  return ReadSecondsToMinutesList(file);
}

// The text forms of kProperty and kOther, used to check the parsed results.
const std::string kA = "{33333333-0000-4000-8000-000000000003}";
const std::string kB = "{44444444-0000-4000-8000-000000000004}";

TEST(SecondsToMinutes, NotesAfterTheGuidAreIgnoredAndCommentLinesSkipped) {
  EXPECT_EQ(listOf(kA + "/ a note\n" + kB + ": Its name\n"), (std::vector<GUID>{kProperty, kOther}));
  // A slash in front turns the whole line into a comment, even with a valid GUID behind it,
  // whereas a slash after the GUID only starts a note.
  EXPECT_TRUE(listOf("/" + kA + "\n// " + kB + "\n").empty());
  EXPECT_EQ(listOf("  \t" + kA + "  \n"), std::vector<GUID>{kProperty});
  // Lower-case digits are a GUID as well; repeats are kept.
  EXPECT_EQ(listOf("{33333333-0000-4000-8000-000000000003}\n{33333333-0000-4000-8000-000000000003}\n"),
            (std::vector<GUID>{kProperty, kProperty}));
  // The last digit is a letter here, so this is the input that tests lower case.
  EXPECT_EQ(listOf("{44444444-0000-4000-8000-00000000000a}\n").size(), 1u);
}

TEST(SecondsToMinutes, BlankAndCrlfLinesDoNotEmptyTheList) {
  // The first line starts with a UTF-8 byte order mark, which must not count as part of the GUID.
  // The empty line and the line of blanks are skipped instead of being taken for malformed
  // entries.
  EXPECT_EQ(listOf("\xEF\xBB\xBF" + kA + "\r\n\r\n   \r\n" + kB + "\r\n"), (std::vector<GUID>{kProperty, kOther}));
  // The last line needs no line break at its end.
  EXPECT_EQ(listOf("\n\n" + kA), std::vector<GUID>{kProperty});
}

// The list is all or nothing: valid GUIDs before and after the bad line are dropped too, so a
// damaged file converts no settings at all.
TEST(SecondsToMinutes, OneMalformedGuidEmptiesTheList) {
  EXPECT_TRUE(listOf(kA + "\n{not-a-guid}\n" + kB + "\n").empty());
  EXPECT_TRUE(listOf(kA + "\n" + kB.substr(1) + "\n").empty());  // no opening brace
  EXPECT_TRUE(ReadSecondsToMinutesList("/nonexistent/Seconds2MinList.txt").empty());
}

}  // namespace
