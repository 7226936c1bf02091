// The settings page's rules that need no engine: which question a setting
// asks, the editor it gets, typed numbers, group headers, and the clock
// test's flow after its wait dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_root.h"
#include "ui/core/setting.h"
#include "ui/core/shell_helpers.h"
#include "ui/core/tuning_ids.h"
#include "ui/pages/tab_dynamic.h"
#include "ui/pages/tab_general.h"
#include "ui/widgets/dialog_support.h"

// Font configuration keeps caches for the life of the process; they are
// not our leaks.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this hook up by name, hence the C linkage, default visibility and the used
  // attribute. Each line names a leak pattern to ignore.
  return "leak:libfontconfig.so\n";
}

namespace {

using namespace ui::pages;

QApplication& app() {
  // QApplication keeps references to argc and argv, so both must live as long as it does; locals
  // would dangle once this function returned.
  static int argc = 1;
  static char name[] = "ui_pages_tests";
  static char* argv[] = {name, nullptr};
  // Kept to the end of the process: shown windows outlive the tests.
  static QApplication* a = new QApplication(argc, argv);
  return *a;
}

GUID withData1(GUID g, std::uint32_t d1) {
  g.Data1 = d1;
  return g;
}

TEST(PageRules, ConfirmationKindByModuleGroupAndSetting) {
  // Stands for a family member: every field but Data1 is the same as in the family's own GUID. The
  // cases expect it to be treated like that GUID, and a wrong group or setting to remove the
  // question.
  const GUID family = withData1(GUID_CONFIRM_MODULE_FAMILY, 0x12345678);
  struct Case {
    GUID module, group, property;
    ConfirmKind kind;
  } cases[] = {
      {ui::GUID_AUTOCLOCK_MODULE, ui::GUID_AUTOCLOCK_GROUP, ui::GUID_AUTOCLOCK_SETTING, ConfirmKind::Test},
      {ui::GUID_AUTOCLOCK_MODULE, GUID_DEFAULT_GROUP, ui::GUID_AUTOCLOCK_SETTING, ConfirmKind::None},
      {ui::GUID_AUTOCLOCK_MODULE, ui::GUID_AUTOCLOCK_GROUP, ui::GUID_AUTOCLOCK_STATE, ConfirmKind::None},
      {family, GUID_DEFAULT_GROUP, GUID_CONFIRM_SETTING, ConfirmKind::Family},
      {GUID_CONFIRM_MODULE_FAMILY, GUID_DEFAULT_GROUP, GUID_CONFIRM_SETTING, ConfirmKind::Family},
      {family, ui::GUID_AUTOCLOCK_GROUP, GUID_CONFIRM_SETTING, ConfirmKind::None},
      {family, GUID_DEFAULT_GROUP, ui::GUID_AUTOCLOCK_SETTING, ConfirmKind::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfirmKindOf(c.module, c.group, c.property), c.kind) << guidToString(c.module);
  }
  // Only the first field may differ.
  GUID other = family;
  // Flipping the lowest bit is the smallest possible change to Data2, and it already puts the
  // module outside the family.
  other.Data2 ^= 1;
  EXPECT_EQ(ConfirmKindOf(other, GUID_DEFAULT_GROUP, GUID_CONFIRM_SETTING), ConfirmKind::None);
}

// The cut comes after the first blank line: of three paragraphs the last two stay joined. A text
// without a blank line is kept whole, and one that ends with it leaves nothing.
TEST(PageRules, FamilyQuestionDropsTheFirstParagraph) {
  EXPECT_EQ(FamilyConfirmText(u"First.\n\nSecond.\n\nThird"), u"Second.\n\nThird");
  EXPECT_EQ(FamilyConfirmText(u"No paragraph here."), u"No paragraph here.");
  EXPECT_EQ(FamilyConfirmText(u"Ends.\n\n"), u"");
}

// The shipped question: the clock test's names the restart, the family's
// (its second paragraph) says what OK does and nothing of a restart.
TEST(PageRules, ShippedQuestionsSayWhatOkDoes) {
  const std::u16string text = ui::LoadUiString(150);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find(u"restarts"), std::u16string::npos);
  const std::u16string family = FamilyConfirmText(text);
  // FamilyConfirmText returns a text without a blank line unchanged, so this shows that the
  // shipped question really has a first paragraph to drop.
  EXPECT_NE(family, text);
  EXPECT_EQ(family.find(u"restart"), std::u16string::npos) << QString::fromStdU16String(family).toStdString();
  EXPECT_NE(family.find(u"OK applies the new value"), std::u16string::npos);
  EXPECT_NE(family.find(u"Cancel keeps"), std::u16string::npos);
}

// A number is read from the leading digits after blanks are skipped: 3abc counts as 3 and fits 0
// to 10, 12abc counts as 12 and does not. -1 is refused although -5 to 10 contains it, because a
// sign is no digit. The 23-digit text is too long for 64 bits and must be refused, not wrapped
// into the range.
TEST(PageRules, TypedNumbersNeedALeadingDigitInsideTheBounds) {
  struct Case {
    const char16_t* text;
    std::int64_t low, high;
    bool ok;
  } cases[] = {
      {u"5", 0, 10, true},       {u"  7  ", 0, 10, true},   {u"10", 0, 10, true},
      {u"11", 0, 10, false},     {u"", 0, 10, false},       {u"   ", 0, 10, false},
      {u"-1", -5, 10, false},    {u"abc", 0, 10, false},    {u"3abc", 0, 10, true},
      {u"12abc", 0, 10, false},  {u"+3", 0, 10, false},     {u"0", 1, 10, false},
      // Unsigned bounds of 2^31 and more keep their value.
      {u"3000000000", 0, 4294967295LL, true},
      {u"4294967296", 0, 4294967295LL, false},
      {u"99999999999999999999999", 0, 4294967295LL, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AcceptNumberText(c.text, c.low, c.high), c.ok) << QString::fromStdU16String(c.text).toStdString();
  }
}

// The same group GUID appears under both modules, so groups have to be counted per module. In the
// third form each module has one group and the module names suffice; a second group under one
// module switches every header to the long form, even that of the module with a single group.
TEST(PageRules, GroupHeadersFollowModulesAndGroups) {
  const GUID m1 = guidLiteral("{00000001-0000-0000-0000-000000000000}");
  const GUID m2 = guidLiteral("{00000002-0000-0000-0000-000000000000}");
  const GUID g1 = guidLiteral("{00000011-0000-0000-0000-000000000000}");
  const GUID g2 = guidLiteral("{00000012-0000-0000-0000-000000000000}");
  using V = std::vector<std::u16string>;
  // One module, one group: no headers.
  EXPECT_EQ(GroupHeadersFor({{m1, u"A", g1, u"G1"}, {m1, u"A", g1, u"G1"}}), V{});
  EXPECT_EQ(GroupHeadersFor({}), V{});
  // One module, two groups: the group names in first-seen order.
  EXPECT_EQ(GroupHeadersFor({{m1, u"A", g2, u"G2"}, {m1, u"A", g1, u"G1"}, {m1, u"A", g2, u"G2"}}),
            (V{u"G2", u"G1"}));
  // Two modules of one group each: the module names alone.
  EXPECT_EQ(GroupHeadersFor({{m1, u"A", g1, u"G1"}, {m2, u"B", g1, u"G1"}}), (V{u"A", u"B"}));
  // Two modules, one of them with two groups: module - group everywhere.
  EXPECT_EQ(GroupHeadersFor({{m1, u"A", g1, u"G1"}, {m2, u"B", g1, u"G1"}, {m2, u"B", g2, u"G2"}}),
            (V{u"A - G1", u"B - G1", u"B - G2"}));
}

// The value-initialised struct leaves every field not set here at zero, so a case depends on these
// three inputs alone.
_KYPropertyInfo info(_KYValueType type, std::uint32_t possible, bool array) {
  _KYPropertyInfo i{};
  i.propertyType = type;
  i.possibleValuesCount = possible;
  i.arrayProperty = array ? 1 : 0;
  return i;
}

// The limit between radio buttons and a drop-down lies between four and five possible values.
// Possible values win over the array flag: an array with three of them still gets radio buttons.
// Without any, an array gets the element editor, a number the number field and a plain string
// nothing.
TEST(PageRules, EditorKindByPossibleValuesArrayAndType) {
  struct Case {
    _KYPropertyInfo info;
    EditorKind kind;
  } cases[] = {
      {info(KY_UINT32, 4, false), EditorKind::Radio},    {info(KY_UINT32, 5, false), EditorKind::DropDown},
      {info(KY_STRING, 2, false), EditorKind::Radio},    {info(KY_UINT32, 3, true), EditorKind::Radio},
      {info(KY_UINT32, 0, true), EditorKind::Elements},  {info(KY_STRING, 0, true), EditorKind::Elements},
      {info(KY_INT32, 0, false), EditorKind::Number},    {info(KY_UINT64, 0, false), EditorKind::Number},
      {info(KY_STRING, 0, false), EditorKind::None},
  };
  for (const Case& c : cases) {
    CSetting s(c.info, GUID{}, GUID{});
    EXPECT_EQ(EditorKindOf(s), c.kind) << c.info.propertyType << " " << c.info.possibleValuesCount;
  }
}

TEST(PageRules, TrimmingTakesBlanksTabsAndLineBreaks) {
  EXPECT_EQ(Trimmed(u" \t name \r\n"), u"name");
  EXPECT_EQ(Trimmed(u"a b"), u"a b");
  EXPECT_EQ(Trimmed(u"   "), u"");
}

// The clock test's end: the messages in order, the restart asked for
// through the hook, and the program ended with 0 either way.
class ClockTestFlow : public ::testing::Test {
 protected:
  // Replaces the page's outside effects with recorders. The lambdas read rebootWorks_ and
  // dialogResult_ when they are called, so a test can change those members after SetUp and still
  // steer the flow.
  void SetUp() override {
    app();
    PageHooks h;
    h.messageBox = [this](QWidget*, const std::u16string& text, const std::u16string& caption, MessageIcon icon,
                          bool) {
      shown_.push_back({caption, text, icon});
      return ui::kIdOk;
    };
    h.reboot = [this] {
      ++reboots_;
      return rebootWorks_;
    };
    h.exitProcess = [this](int code) { exitCodes_.push_back(code); };
    h.runWaitDialog = [this](QWidget*) { return dialogResult_; };
    SetHooks(h);
  }
  // The hooks are shared state and their lambdas hold this fixture's address, so they have to be
  // gone before gtest deletes the fixture.
  void TearDown() override { SetHooks({}); }

  struct Shown {
    std::u16string caption, text;
    MessageIcon icon;
  };
  tamrel::test::TempRoot root_;
  std::vector<Shown> shown_;
  int reboots_ = 0;
  bool rebootWorks_ = true;
  int dialogResult_ = CTabDynamic::kAutoClockDone;
  std::vector<int> exitCodes_;
};

// Two messages are expected: the end of the test, then the restart warning under the same caption.
// The restart works here, so no third message follows and the exit code is recorded once.
TEST_F(ClockTestFlow, FinishedTestShowsItsMessageAnnouncesAndRestarts) {
  CTabDynamic page(false, nullptr);
  page.RunAutoClockTest();
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[0].icon, MessageIcon::Information);
  EXPECT_EQ(shown_[1].text, u"YOUR SYSTEM WILL NOW REBOOT");
  EXPECT_EQ(shown_[1].icon, MessageIcon::Warning);
  EXPECT_EQ(shown_[0].caption, shown_[1].caption);
  EXPECT_EQ(reboots_, 1);
  EXPECT_EQ(exitCodes_, std::vector<int>{0});
}

// A cancelled wait still leads to the restart. The first message is the warning under the cancel
// caption, the second comes from the failed restart, and the program ends with 0 all the same.
TEST_F(ClockTestFlow, CancelledTestAndAFailedRestartWarnThenEnd) {
  dialogResult_ = ui::kIdCancel;
  rebootWorks_ = false;
  CTabDynamic page(false, nullptr);
  page.RunAutoClockTest();
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[0].caption, u"AUTOCLOCK TEST CANCELLED");
  EXPECT_EQ(shown_[0].text, u"YOUR SYSTEM WILL NOW REBOOT");
  EXPECT_EQ(shown_[1].caption, u"ORV TAMREL UTILITY: REBOOT REQUIRED!");
  EXPECT_NE(shown_[1].text.find(u"FAILED TO AUTOMATICALLY RESTART"), std::u16string::npos);
  EXPECT_EQ(reboots_, 1);
  EXPECT_EQ(exitCodes_, std::vector<int>{0});
}

TEST_F(ClockTestFlow, TheDefaultRestartRestartsNothingAndSaysSo) {
  // Starting from the installed hooks keeps the fixture's message box, so the text shown by the
  // default restart lands in shown_.
  PageHooks h = Hooks();
  h.reboot = nullptr;  // the default
  SetHooks(h);
  // SetHooks must have put a default in place of the empty function; calling an empty
  // std::function would throw instead of returning false.
  EXPECT_FALSE(Hooks().reboot());
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_NE(shown_[0].text.find(u"would now restart"), std::u16string::npos);
}

// Counts the stepped signal along with the position. From 1, one step up reaches 2 and the next is
// ignored; three steps down give 1, 0 and 0, of which two count. That makes three signals in all.
TEST(PageRules, UpDownStaysInsideItsRangeAndWritesItsBuddy) {
  app();
  QLineEdit buddy;
  CUpDown spin;
  spin.SetBuddy(&buddy);
  spin.SetRange(0, 2);
  spin.SetPos(1);
  int steps = 0;
  QObject::connect(&spin, &CUpDown::stepped, [&] { ++steps; });
  spin.Step(1);
  EXPECT_EQ(buddy.text(), "2");
  spin.Step(1);  // already at the top: no step
  EXPECT_EQ(steps, 1);
  spin.Step(-1);
  spin.Step(-1);
  spin.Step(-1);
  EXPECT_EQ(spin.Pos(), 0);
  EXPECT_EQ(buddy.text(), "0");
  EXPECT_EQ(steps, 3);
  spin.SetRange(0, 4294967295LL);
  // One below the largest unsigned 32-bit value: the step must carry the position past the signed
  // 32-bit range without a change of sign.
  spin.SetPos(4294967294LL);
  spin.Step(1);
  EXPECT_EQ(buddy.text(), "4294967295");
  // Signed bounds below zero and unsigned ones above the signed range.
  spin.SetRange(std::numeric_limits<std::int64_t>::min(), -1);
  // Starts one above the smallest signed 64-bit value. The first step down reaches it; the second
  // must stop there, since going lower would overflow.
  spin.SetPos(std::numeric_limits<std::int64_t>::min() + 1);
  spin.Step(-1);
  EXPECT_EQ(buddy.text(), "-9223372036854775808");
  spin.Step(-1);
  EXPECT_EQ(spin.Pos(), std::numeric_limits<std::int64_t>::min());
  spin.SetUnsignedRange(0, ~0ull);
  // Starts one below the largest unsigned 64-bit value. The first step reaches
  // 18446744073709551615 and the second must stay there instead of wrapping to 0; stepping down
  // again then gives ...614.
  spin.SetUnsignedPos(~0ull - 1);
  EXPECT_TRUE(spin.IsUnsigned());
  spin.Step(1);
  EXPECT_EQ(buddy.text(), "18446744073709551615");
  spin.Step(1);
  EXPECT_EQ(spin.UnsignedPos(), ~0ull);
  spin.Step(-1);
  EXPECT_EQ(buddy.text(), "18446744073709551614");
}

}  // namespace
