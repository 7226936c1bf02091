// The GUI's per-user values, the saved window rectangle and its placement,
// and the product type.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QWidget>

#include "platform/core/registry.h"
#include "platform/power/power.h"
#include "tests/support/temp_root.h"
#include "ui/core/shell_helpers.h"

namespace {

namespace reg = plat::reg;

// TempRoot comes first because the test needs an empty per-user store. The order of the next
// checks matters too: the key must be seen absent before any read, since ReadServiceStartupTimeout
// creates it on the way to returning its default of 30.
TEST(ShellHelpers, PerUserValuesFallBackToTheirDefaultsAndTheKeyIsMade) {
  tamrel::test::TempRoot root;
  EXPECT_FALSE(reg::keyExists(reg::Hive::User, ui::kUserKey));
  EXPECT_EQ(ReadServiceStartupTimeout(), 30u);
  EXPECT_TRUE(reg::keyExists(reg::Hive::User, ui::kUserKey));
  EXPECT_EQ(ReadAllowRemoteDesktop(), 0u);
  EXPECT_EQ(ReadMainDialogHandle(), 0u);

  // Each stored number differs from that value's default, 0 against 30 and 1 against 0, so the
  // reads below can only pass by using what was stored. A stored timeout of 0 counts as a real
  // setting, not as a missing one.
  ASSERT_EQ(reg::writeDword(reg::Hive::User, ui::kUserKey, u"ServiceStartupTimeout", 0), 0u);
  ASSERT_EQ(reg::writeDword(reg::Hive::User, ui::kUserKey, u"AllowRemoteDesktop", 1), 0u);
  EXPECT_EQ(ReadServiceStartupTimeout(), 0u);
  EXPECT_EQ(ReadAllowRemoteDesktop(), 1u);
  // A value that is not 4 bytes long is not used.
  ASSERT_EQ(reg::writeString(reg::Hive::User, ui::kUserKey, u"ServiceStartupTimeout", u"7"), 0u);
  EXPECT_EQ(ReadServiceStartupTimeout(), 30u);

  WriteMainDialogHandle(0x12345678u);
  EXPECT_EQ(ReadMainDialogHandle(), 0x12345678u);
  reg::Type type = reg::Type::None;
  std::uint32_t size = 0;
  // A null data pointer asks for the type and size alone. The handle is kept as four raw bytes of
  // binary, not as a dword, although it is read and written as a 32-bit number.
  ASSERT_EQ(reg::queryValue(reg::Hive::User, ui::kUserKey, u"MainDialogHandle", &type, nullptr, &size), 0u);
  EXPECT_EQ(type, reg::Type::Binary);
  EXPECT_EQ(size, 4u);
}

TEST(ShellHelpers, LastPosRoundTripsAsTopLeftRightBottom) {
  tamrel::test::TempRoot root;
  // Left is 10 and top is 20, so the text 20:10:810:620 shows that top is written before left.
  // Equal values here would hide a swap of the two.
  WindowRect r{10, 20, 810, 620};
  ASSERT_EQ(SaveLastPos(r), ui::kSOk);
  EXPECT_EQ(reg::readString(reg::Hive::User, ui::kUserKey, u"LastPos"), std::u16string(u"20:10:810:620"));
  WindowRect back;
  ASSERT_EQ(LoadLastPos(back), ui::kSOk);
  EXPECT_EQ(back, r);
}

// Each text breaks one rule of the saved format: no text, no numbers, too few fields, a wrong
// separator, an empty rectangle, right 10 before left 810, bottom 20 above top 620, or a field
// that is not a number.
class CorruptLastPos : public ::testing::TestWithParam<std::u16string> {};

TEST_P(CorruptLastPos, FailsAndLeavesTheRectangleSoTheCallerCentres) {
  tamrel::test::TempRoot root;
  ASSERT_EQ(reg::writeString(reg::Hive::User, ui::kUserKey, u"LastPos", GetParam()), 0u);
  // These marker values reveal a partial write. The text 20:10:810 has three good numbers before
  // it fails, and none of them may reach the rectangle.
  WindowRect r{1, 2, 3, 4};
  EXPECT_EQ(LoadLastPos(r), ui::kEFail);
  EXPECT_EQ(r, (WindowRect{1, 2, 3, 4}));
}

INSTANTIATE_TEST_SUITE_P(Texts, CorruptLastPos,
                         ::testing::Values(u"", u"garbage", u"20:10:810", u"20;10;810;620", u"0:0:0:0",
                                           u"20:810:10:620", u"620:10:810:20", u"x:10:810:620"),
                         [](const ::testing::TestParamInfo<std::u16string>& i) { return std::to_string(i.index); });

// Here neither the key nor the value was written, which must fail in the same way as an unusable
// text.
TEST(ShellHelpers, LastPosMissingFails) {
  tamrel::test::TempRoot root;
  WindowRect r;
  EXPECT_EQ(LoadLastPos(r), ui::kEFail);
}

struct FitCase {
  WindowRect in;
  WindowRect out;
};

// googletest finds this overload through the namespace of FitCase, so it has to stay beside the
// type. It prints the input rectangle in failure messages.
void PrintTo(const FitCase& c, std::ostream* os) {
  *os << c.in.left << "," << c.in.top << "," << c.in.right << "," << c.in.bottom;
}

class FitToScreenCases : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitToScreenCases, KeepTheWindowOnTheVirtualScreen) {
  // This QRect covers pixels 0 to 1919, while the right and bottom of a WindowRect lie one past
  // the last pixel. A fitted window may therefore end at exactly 1920 or 1080.
  const QRect screen(0, 0, 1920, 1080);
  EXPECT_EQ(FitToScreen(GetParam().in, screen), GetParam().out);
}

// A window that starts off the screen is moved with its size kept: 100,1500 to 900,1700 is 200
// high, so it moves up to 880. One that starts on the screen but overhangs is cut instead:
// 1500,900 to 2300,1500 keeps its corner and shrinks to 420 by 180.
INSTANTIATE_TEST_SUITE_P(
    Rects, FitToScreenCases,
    ::testing::Values(
        FitCase{{100, 100, 900, 700}, {100, 100, 900, 700}},
        // Right of the screen: moved back so its right edge meets the screen's.
        FitCase{{2500, 100, 3300, 700}, {1120, 100, 1920, 700}},
        // Wider than the screen, at its origin: keeps its left edge, loses width.
        FitCase{{0, 0, 2500, 500}, {0, 0, 1920, 500}},
        FitCase{{-300, -50, 500, 400}, {0, 0, 800, 450}},
        FitCase{{1500, 900, 2300, 1500}, {1500, 900, 1920, 1080}},
        FitCase{{100, 1500, 900, 1700}, {100, 880, 900, 1080}}),
    [](const ::testing::TestParamInfo<FitCase>& i) { return std::to_string(i.index); });

// A screen area can start at a negative x. The window is 800 wide and lies left of -1920, so it
// moves to -1920 and ends at -1120; clamping to 0 would put it in the wrong place.
TEST(ShellHelpers, FitToScreenHonoursAScreenOrigin) {
  EXPECT_EQ(FitToScreen({-3000, 10, -2200, 610}, QRect(-1920, 0, 3840, 1080)), (WindowRect{-1920, 10, -1120, 610}));
}

struct TypeCase {
  const char* name;
  int kind;  // 0 none, 1 dword, 2 string
  // Written only when kind is 1; the other kinds leave it unused.
  std::uint32_t value;
  bool battery;
  // The expected result, which is -1 when the value is missing or is not a dword.
  std::int32_t type;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class ProductType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ProductType, FollowsTamrelTypeAndThePlatformRole) {
  tamrel::test::TempRoot root;
  const TypeCase& c = GetParam();
  if (c.kind == 1) {
    ASSERT_EQ(reg::writeDword(reg::Hive::Machine, ui::kMachineKey, u"TamrelType", c.value), 0u);
  } else if (c.kind == 2) {
    ASSERT_EQ(reg::writeString(reg::Hive::Machine, ui::kMachineKey, u"TamrelType", u"0"), 0u);
  }
  // The simulated supply keeps the machine that runs the test out of the result, so only the
  // battery flag of the case decides the platform role.
  ASSERT_EQ(plat::power::setSupplyMode(plat::power::SupplyMode::Simulated), 0u);
  if (c.battery) {
    ASSERT_EQ(plat::power::setSimulatedBatteryPercent(50), 0u);
  }
  EXPECT_EQ(ReadProductType(), c.type);
}

// A plain number outranks the platform: Zero gives 0 even with a battery, and Five gives 1 without
// one. Only 0xFFFFFFFE asks the platform, which answers 1 with the simulated battery and 0 without
// it.
INSTANTIATE_TEST_SUITE_P(Values, ProductType,
                         ::testing::Values(TypeCase{"Zero", 1, 0, true, 0}, TypeCase{"One", 1, 1, false, 1},
                                           TypeCase{"Five", 1, 5, false, 1},
                                           TypeCase{"AskMobilePlatform", 1, 0xFFFFFFFEu, true, 1},
                                           TypeCase{"AskDesktopPlatform", 1, 0xFFFFFFFEu, false, 0},
                                           TypeCase{"Missing", 0, 0, false, -1},
                                           TypeCase{"StringValue", 2, 0, false, -1}),
                         [](const ::testing::TestParamInfo<TypeCase>& i) { return std::string(i.param.name); });

TEST(ShellHelpers, TitleFollowsTheProductTypeOncePerProcess) {
  tamrel::test::TempRoot root;
  // The value has to be in place before the first call that needs the product type, because that
  // first answer holds for the rest of the process.
  ASSERT_EQ(reg::writeDword(reg::Hive::Machine, ui::kMachineKey, u"TamrelType", 1), 0u);
  std::u16string title;
  GetWindowTitle(title);
  // The expected title comes from the same string lookup, so the check holds whether the resource
  // or the fallback text is found. The check for an empty title then rules out two empty strings
  // agreeing.
  EXPECT_EQ(title, ui::LoadUiString(147, u"Tamrel Utility"));
  EXPECT_FALSE(title.empty());
  EXPECT_TRUE(IsMobile());
  // The type is read once: a later change does not switch it.
  ASSERT_EQ(reg::writeDword(reg::Hive::Machine, ui::kMachineKey, u"TamrelType", 0), 0u);
  EXPECT_EQ(GetProductType(), 1);
  EXPECT_EQ(GetAppCaption(), u"Tamrel Utility");
}

TEST(ShellHelpers, DialogFontScalesThePointSizeAndPlacementFitsTheScreen) {
  tamrel::test::TempRoot root;
  int argc = 1;
  char name[] = "ui_core_tests";
  char* argv[] = {name, nullptr};
  // Qt needs the application object before any widget exists. Since the window is declared after
  // it, the window is also destroyed first. QApplication keeps a reference to argc, so argc and
  // argv must outlive it as well.
  QApplication app(argc, argv);
  QWidget window;
  const QFont font = CreateDialogFont(&window, 12, true);
  // A point is 1/72 inch, and adding 36 rounds the integer division to the nearest pixel. At 100
  // DPI, 12 points give (1200 + 36) / 72 = 17, where plain division would give 16.
  EXPECT_EQ(font.pixelSize(), (12 * window.logicalDpiY() + 36) / 72);
  EXPECT_EQ(font.weight(), QFont::Bold);
  EXPECT_EQ(CreateDialogFont(&window, 9, false).weight(), QFont::Normal);

  const QRect screen = QGuiApplication::primaryScreen()->virtualGeometry();
  // The rectangle starts 500 pixels beyond the right edge and is 400 wide. Keeping that width
  // needs a virtual screen of at least 400 pixels.
  PlaceWindow(&window, {screen.right() + 500, 10, screen.right() + 900, 310});
  EXPECT_TRUE(window.isVisible());
  EXPECT_LE(window.geometry().right(), screen.right());
  EXPECT_EQ(window.geometry().width(), 400);
  SetWindowIcon(&window);
}

}  // namespace
