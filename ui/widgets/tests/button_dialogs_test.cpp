// The text bitmap button and the About, wait and prompt dialogs.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QDeadlineTimer>
#include <QTimer>
#include <utility>
#include <vector>

#include "platform/core/registry.h"
#include "tests/support/temp_root.h"
#include "ui/widgets/about_dlg.h"
#include "ui/widgets/auto_clock_dlg.h"
#include "ui/widgets/bitmap_resources.h"
#include "ui/widgets/text_bitmap_button.h"
#include "ui/widgets/tests/qt_app.h"

namespace ui {
namespace {

// Matches black text and focus dots but not the 0x80 grey of disabled text, so the two states can
// be told apart by counting pixels.
bool dark(QColor c) { return c.red() < 60 && c.green() < 60 && c.blue() < 60; }
bool midGrey(QColor c) { return test::near(c, QColor(0x80, 0x80, 0x80), 12); }

class UiDialogs : public ::testing::Test {
 protected:
  // Before any widget member of a derived fixture is made.
  UiDialogs() { test::app(); }
  // As a member, it is built before the constructor body calls test::app(), and it is destroyed
  // after the members of derived fixtures.
  tamrel::test::TempRoot root;
};

// ---- Text bitmap button -----------------------------------------------------------

class UiTextButton : public UiDialogs {
 protected:
  // Leaves each test with a button that has taken its size from the image list and has no size set
  // by hand.
  void SetUp() override {
    images = makeButtonImageList();
    button.SetImageList(images);
    button.setText(QStringLiteral("Activate"));
  }
  // Declared before the button, so the fixture's reference to the list outlives the button.
  std::shared_ptr<ImageList> images;
  CTextBitmapButton button;
};

TEST_F(UiTextButton, TakesTheImageSizeAndStretchesTheImageWhenResized) {
  ASSERT_EQ(images->count(), 1);
  EXPECT_EQ(button.size(), QSize(80, 35));
  EXPECT_EQ(button.sizeHint(), QSize(80, 35));

  // With text left on, the dark pixel count at the end could not be zero.
  button.setText(QString());
  button.SetBitmapButtonExtendedStyle(0);
  button.resize(160, 70);
  const QImage big = button.renderImage();
  // The face's top and bottom colours reach the corners of the larger button.
  QImage face = loadBitmapResource(kBitmapButton);
  // The button is twice the size of the picture, so (80, 3) falls on picture pixel (40, 1) and
  // (80, 66) on (40, 33). The tolerance leaves room for interpolation while scaling.
  EXPECT_TRUE(test::near(big.pixelColor(80, 3), face.pixelColor(40, 1), 12));
  EXPECT_TRUE(test::near(big.pixelColor(80, 66), face.pixelColor(40, 33), 12));
  EXPECT_EQ(test::countPixels(big, big.rect().adjusted(3, 3, -3, -3), dark), 0) << "no text";
}

TEST_F(UiTextButton, TextIsCentredBlackAndGreyWhenDisabled) {
  const QImage enabled = button.renderImage();
  test::saveShot(enabled, QStringLiteral("button-enabled"));
  const QRect box = test::boundsOf(enabled, enabled.rect(), dark);
  ASSERT_FALSE(box.isEmpty());
  // (40, 17) is the middle of the 80 by 35 button. The box encloses the inked pixels, not the
  // font's line box, so small offsets are allowed.
  EXPECT_LE(std::abs(box.center().x() - 40), 2);
  EXPECT_LE(std::abs(box.center().y() - 17), 3);

  button.setEnabled(false);
  const QImage disabled = button.renderImage();
  test::saveShot(disabled, QStringLiteral("button-disabled"));
  // Checks both sides: no black is left over, and some grey is present, so a button that simply
  // dropped its text would fail.
  EXPECT_EQ(test::countPixels(disabled, disabled.rect(), dark), 0);
  EXPECT_GT(test::countPixels(disabled, disabled.rect(), midGrey), 5);
}

TEST_F(UiTextButton, PressedTextMovesOnePixelRightAndDown) {
  const QRect up = test::boundsOf(button.renderImage(), QRect(0, 0, 80, 35), dark);
  button.setDown(true);
  const QRect down = test::boundsOf(button.renderImage(), QRect(0, 0, 80, 35), dark);
  ASSERT_FALSE(up.isEmpty());
  // Comparing whole rectangles also proves that the text keeps its size; a box from (20, 12) has
  // to reappear from (21, 13).
  EXPECT_EQ(down, up.translated(1, 1));
}

TEST_F(UiTextButton, LongTextWrapsAndStaysCentred) {
  button.SetBitmapButtonExtendedStyle(0);
  // Keeps the width of the picture but adds height, so the text has to wrap and has room for
  // further lines.
  button.resize(80, 60);
  button.setText(QStringLiteral("Restore all the defaults"));
  const QImage img = button.renderImage();
  test::saveShot(img, QStringLiteral("button-wrapped"));
  const QRect box = test::boundsOf(img, img.rect(), dark);
  const int line = QFontMetrics(button.font()).height();
  // The inked part of a single line stays within about one font height, so a taller box means that
  // the text has wrapped.
  EXPECT_GT(box.height(), line + 2) << "more than one line";
  EXPECT_LE(box.width(), 80);
  EXPECT_LE(std::abs(box.center().y() - 30), 3);
}

TEST_F(UiTextButton, NewTextIsShownAtTheNextPaint) {
  button.show();
  test::app().processEvents();
  const QImage before = button.grab().toImage();
  button.setText(QStringLiteral("Delete"));
  // No events are processed between setText() and this grab, so the new text has to be used by the
  // very next paint.
  const QImage after = button.grab().toImage();
  EXPECT_NE(before, after);
  // QImage treats images of different formats as unequal even when their colours match, so the
  // rendered image is converted first.
  EXPECT_EQ(after, button.renderImage().convertToFormat(after.format()));
}

TEST_F(UiTextButton, FocusedButtonShowsAFocusFrameInsideItsEdge) {
  // Without text, the dark pixels counted below can come only from the focus frame.
  button.setText(QString());
  button.show();
  button.activateWindow();
  button.setFocus();
  // The window system grants focus asynchronously. The loop waits in steps of up to 50 ms and
  // gives up after 10 seconds, when the assertion below reports the failure.
  QDeadlineTimer deadline(10000);
  while (!button.hasFocus() && !deadline.hasExpired()) {
    test::app().processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  ASSERT_TRUE(button.hasFocus());
  const QImage img = button.renderImage();
  test::saveShot(img, QStringLiteral("button-focus"));
  // Dotted frame 4 pixels in; nothing dark between it and the image edge.
  EXPECT_GT(test::countPixels(img, QRect(4, 4, 72, 1), dark), 10);
  // 27 is the height of 35 less 4 pixels at either end. The frame is dotted, so only a part of the
  // column has to be dark.
  EXPECT_GT(test::countPixels(img, QRect(4, 4, 1, 27), dark), 4);
  // Starts two pixels inside the frame's corner: 68 is 80 - 2 * 6 and 23 is 35 - 2 * 6. The frame
  // must be an outline and not a filled area.
  EXPECT_EQ(test::countPixels(img, QRect(6, 6, 68, 23), dark), 0);
}

TEST_F(UiTextButton, AutoFireStyleRepeatsAndDropsAutoSize) {
  EXPECT_FALSE(button.autoRepeat());
  button.SetBitmapButtonExtendedStyle(CTextBitmapButton::kAutoFire);
  EXPECT_TRUE(button.autoRepeat());
  EXPECT_NE(button.sizeHint(), QSize()) ;
  // Setting a style replaces the earlier one instead of adding to it, so auto repeat goes away
  // here.
  button.SetBitmapButtonExtendedStyle(CTextBitmapButton::kAutoSize);
  EXPECT_FALSE(button.autoRepeat());
}

TEST_F(UiTextButton, ImageListSlicesWidePicturesAndRefusesNarrowOnes) {
  ImageList list(QSize(10, 5));
  QImage strip(30, 5, QImage::Format_RGB32);
  strip.fill(Qt::red);
  // A 30-pixel strip holds three cells of 10. The result is the index of the first cell added, not
  // the number of cells.
  EXPECT_EQ(list.Add(strip), 0);
  EXPECT_EQ(list.count(), 3);
  // Four pixels do not fill one cell of 10. A refused picture returns -1 and leaves the count at
  // 3.
  EXPECT_EQ(list.Add(QImage(4, 5, QImage::Format_RGB32)), -1);
  EXPECT_EQ(list.Add(QImage()), -1);
  EXPECT_EQ(list.count(), 3);
}

// ---- About box ----------------------------------------------------------------------

AboutSources fakeSources() {
  // The icon and font helpers stay empty, so the dialog falls back to its defaults for them. The
  // engine and interface numbers differ, so swapped labels would show up in the tests.
  AboutSources s;
  s.dialog.windowTitle = [] { return QStringLiteral("Tamrel Utility Desktop"); };
  s.dialog.loadString = [](std::uint32_t id) -> std::optional<QString> {
    if (id == 137) return QStringLiteral("Notice text");
    return std::nullopt;
  };
  s.ownFileVersion = [] { return QStringLiteral("2.0.1.0"); };
  s.engineVersion = [](std::array<std::int32_t, 4>& v) { v = {2, 0, 7, 3}; };
  s.interfaceVersion = [](std::array<std::int32_t, 4>& v) { v = {2, 1, 0, 9}; };
  return s;
}

QString textOf(const CAboutDlg& dlg, int id) {
  // The cast gives null for a missing control and for one that is not a label. The marker text
  // then makes the comparison fail readably instead of crashing the test.
  auto* label = qobject_cast<QLabel*>(dlg.control(id));
  return label ? label->text() : QStringLiteral("<missing>");
}

TEST_F(UiDialogs, AboutShowsTheProductAndTheThreeVersions) {
  CAboutDlg dlg(nullptr, fakeSources());
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Tamrel Utility Desktop"));
  EXPECT_EQ(textOf(dlg, CAboutDlg::kTitle), QStringLiteral("Tamrel Utility Desktop"));
  EXPECT_EQ(textOf(dlg, CAboutDlg::kProgramVersion), QStringLiteral("Version 2.0.1.0"));
  EXPECT_EQ(textOf(dlg, CAboutDlg::kEngineVersion), QStringLiteral("Engine version 2.0.7.3"));
  EXPECT_EQ(textOf(dlg, CAboutDlg::kInterfaceVersion), QStringLiteral("Interface version 2.1.0.9"));
  EXPECT_EQ(textOf(dlg, CAboutDlg::kNotice), QStringLiteral("Notice text"));
  EXPECT_FALSE(dlg.windowIcon().isNull());
  // 0x31 is 49, the same grey that the tab strip uses as its background.
  EXPECT_EQ(dlg.palette().color(QPalette::Window), QColor(0x31, 0x31, 0x31));
  EXPECT_EQ(dlg.palette().color(QPalette::WindowText), QColor(Qt::white));
  dlg.show();
  test::saveShot(dlg.grab().toImage(), QStringLiteral("about"));
}

// The default fonts are the shell helper's: sized by the screen's dots per
// inch, Arial unless the user's language is Korean.
TEST_F(UiDialogs, AboutTitleIsLargeAndBoldWhileEveryOtherTextIsTenPoint) {
  CAboutDlg dlg(nullptr, fakeSources());
  const int dpi = dlg.logicalDpiY();
  const QFont title = dlg.control(CAboutDlg::kTitle)->font();
  // Points become pixels at dpi / 72, and adding 36 before the division rounds to the nearest
  // whole pixel. At 96 dpi, 18 points give 1764 / 72 = 24 and 10 points give 996 / 72 = 13.
  EXPECT_EQ(title.pixelSize(), (18 * dpi + 36) / 72);
  EXPECT_EQ(title.family(), QStringLiteral("Arial"));
  EXPECT_TRUE(title.bold());
  for (int id : {CAboutDlg::kProgramVersion, CAboutDlg::kEngineVersion, CAboutDlg::kInterfaceVersion,
                 CAboutDlg::kNotice, kIdOk}) {
    const QFont f = dlg.control(id)->font();
    EXPECT_EQ(f.pixelSize(), (10 * dpi + 36) / 72) << id;
    EXPECT_FALSE(f.bold()) << id;
  }
}

TEST_F(UiDialogs, DialogFontOfAKoreanUserIsTheShellDialogFace) {
  const QByteArray lang = qgetenv("LANG"), language = qgetenv("LANGUAGE");
  qputenv("LANG", "ko_KR.UTF-8");
  // By the gettext convention LANGUAGE takes priority over LANG, so a value from the environment
  // could hide the Korean setting.
  qunsetenv("LANGUAGE");
  const QFont korean = defaultDialogSupport().dialogFont(nullptr, 10, false);
  qputenv("LANG", "de_DE.UTF-8");
  // This second call in the same process has to follow the new LANG, which shows that the face is
  // not fixed by the first call.
  const QFont german = defaultDialogSupport().dialogFont(nullptr, 10, false);
  qputenv("LANG", lang);
  if (!language.isEmpty()) qputenv("LANGUAGE", language);
  // family() returns the name that was requested, not the font it resolves to, so the face need
  // not be installed.
  EXPECT_EQ(korean.family(), QStringLiteral("MS Shell Dlg"));
  EXPECT_EQ(german.family(), QStringLiteral("Arial"));
}

// The About box and the wait box carry the main window's product name: 148
// on a desktop, 147 on a mobile system, 146 when the type is unknown.
struct ProductCase {
  const char* name;
  // When false, no type is written to the registry and the type field goes unused.
  bool typeSet;
  std::uint32_t type;
  const char* title;
};

class UiProductName : public UiDialogs, public ::testing::WithParamInterface<ProductCase> {};

TEST_P(UiProductName, AboutAndWaitBoxesUseTheWindowTitle) {
  const ProductCase& c = GetParam();
  if (c.typeSet)
    plat::reg::writeDword(plat::reg::Hive::Machine, u"SOFTWARE\\ORV\\TamrelUtility2", u"TamrelType", c.type);
  AboutSources s = fakeSources();
  // Clears only the dialog helpers, so the title is worked out by the program while the version
  // functions stay faked.
  s.dialog = {};  // the program's own helpers
  CAboutDlg about(nullptr, s);
  EXPECT_EQ(about.windowTitle(), QString::fromLatin1(c.title));
  EXPECT_EQ(textOf(about, CAboutDlg::kTitle), QString::fromLatin1(c.title));
  CAutoClockDlg wait(nullptr);
  EXPECT_EQ(wait.windowTitle(), QString::fromLatin1(c.title));
  about.show();
  test::saveShot(about.grab().toImage(), QStringLiteral("about-") + QString::fromLatin1(c.name));
}

// The desktop and unknown cases both carry type 0 and differ only in whether it is written, so a
// missing value must not be read as 0.
INSTANTIATE_TEST_SUITE_P(Types, UiProductName,
                         ::testing::Values(ProductCase{"mobile", true, 1, "Tamrel Utility Mobile"},
                                           ProductCase{"desktop", true, 0, "Tamrel Utility Desktop"},
                                           ProductCase{"unknown", false, 0, "Tamrel Utility"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UiDialogs, AboutTakesItsIconAndFontsFromTheGivenHelpers) {
  AboutSources s = fakeSources();
  QWidget* iconWindow = nullptr;
  std::vector<std::pair<int, bool>> fonts;
  s.dialog.setWindowIcon = [&](QWidget* w) { iconWindow = w; };
  s.dialog.dialogFont = [&](QWidget*, int points, bool bold) {
    fonts.emplace_back(points, bold);
    QFont f(QStringLiteral("DejaVu Sans"));
    // Doubling the points gives 36 and 20 pixels, sizes that show the font came from this helper.
    f.setPixelSize(points * 2);
    f.setBold(bold);
    return f;
  };
  CAboutDlg dlg(nullptr, s);
  EXPECT_EQ(iconWindow, &dlg);
  // The exact list also fixes the number and order of calls: the title font first, then one font
  // for the remaining text.
  EXPECT_EQ(fonts, (std::vector<std::pair<int, bool>>{{18, true}, {10, false}}));
  EXPECT_EQ(dlg.control(CAboutDlg::kTitle)->font().pixelSize(), 36);
  EXPECT_EQ(dlg.control(CAboutDlg::kEngineVersion)->font().pixelSize(), 20);
}

TEST_F(UiDialogs, AboutShowsTheNumbersAsAFailedVersionCallLeavesThem) {
  AboutSources s = fakeSources();
  s.engineVersion = [](std::array<std::int32_t, 4>&) {};  // engine unreachable
  s.ownFileVersion = [] { return QString(); };
  CAboutDlg dlg(nullptr, s);
  EXPECT_EQ(textOf(dlg, CAboutDlg::kEngineVersion), QStringLiteral("Engine version 0.0.0.0"));
  EXPECT_EQ(textOf(dlg, CAboutDlg::kProgramVersion), QStringLiteral("Version "));
}

TEST_F(UiDialogs, AboutOkAndEscapeEndWithTheirIds) {
  {
    CAboutDlg dlg(nullptr, fakeSources());
    auto* ok = dlg.okButton();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    EXPECT_TRUE(ok->autoRepeat());
    EXPECT_EQ(ok->imageList()->count(), 1);
    // exec() blocks, so the click is queued beforehand and runs once the dialog's own event loop
    // has started.
    QTimer::singleShot(0, ok, [ok] { ok->click(); });
    EXPECT_EQ(dlg.exec(), kIdOk);
  }
  {
    CAboutDlg dlg(nullptr, fakeSources());
    QTimer::singleShot(0, &dlg, [&dlg] {
      QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(&dlg, &esc);
    });
    EXPECT_EQ(dlg.exec(), kIdCancel);
  }
}

// ---- Wait box ---------------------------------------------------------------------------

DialogSupport fakeSupport() {
  // Only the title is faked; the other helpers stay empty.
  DialogSupport s;
  s.windowTitle = [] { return QStringLiteral("Tamrel Utility Mobile"); };
  return s;
}

void pressKey(QWidget* w, Qt::Key key) {
  // The event can live on the stack because sendEvent() delivers it before returning. No release
  // event follows.
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
}

TEST_F(UiDialogs, WaitBoxRunsAMarqueeUnderTheProductName) {
  CAutoClockDlg dlg(nullptr, fakeSupport());
  EXPECT_TRUE(dlg.running());
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Tamrel Utility Mobile"));
  EXPECT_EQ(dlg.progressBar()->minimum(), 0);
  // Equal minimum and maximum of 0 switch QProgressBar to its busy display, with no percentage.
  EXPECT_EQ(dlg.progressBar()->maximum(), 0) << "busy (marquee) bar";
  dlg.setStatusText(QStringLiteral("Step 3 of 7"));
  EXPECT_EQ(dlg.statusText(), QStringLiteral("Step 3 of 7"));
}

TEST_F(UiDialogs, WaitBoxIgnoresEnterAndEndsAtOnceWhenTheTestEnds) {
  CAutoClockDlg dlg(nullptr, fakeSupport());
  bool stillOpenAfterEnter = false;
  QTimer::singleShot(0, &dlg, [&] {
    // Return goes to the dialog and keypad Enter straight to the stop button, since either of them
    // could handle the key. The state is recorded before onTestEnded() closes the box.
    pressKey(&dlg, Qt::Key_Return);
    pressKey(dlg.stopButton(), Qt::Key_Enter);
    stillOpenAfterEnter = dlg.isVisible() && dlg.running();
    dlg.onTestEnded();
  });
  EXPECT_EQ(dlg.exec(), CAutoClockDlg::kTestEnded);
  EXPECT_TRUE(stillOpenAfterEnter);
  EXPECT_FALSE(dlg.running());
}

TEST_F(UiDialogs, WaitBoxStopButtonAndEscapeEndWithoutTheTestResult) {
  {
    CAutoClockDlg dlg(nullptr, fakeSupport());
    QTimer::singleShot(0, &dlg, [&] { dlg.stopButton()->click(); });
    // The stop button and Escape each have a result of their own, different from kTestEnded, so
    // the caller can tell how the wait ended.
    EXPECT_EQ(dlg.exec(), CAutoClockDlg::kStopButton);
    EXPECT_FALSE(dlg.running());
  }
  {
    CAutoClockDlg dlg(nullptr, fakeSupport());
    QTimer::singleShot(0, &dlg, [&] { pressKey(&dlg, Qt::Key_Escape); });
    EXPECT_EQ(dlg.exec(), kIdCancel);
    EXPECT_FALSE(dlg.running());
  }
}

TEST_F(UiDialogs, PromptEndsWithOkOrCancel) {
  for (const int id : {kIdOk, kIdCancel}) {
    CPromptDlg dlg(nullptr, fakeSupport());
    // The buttons carry their numeric id as object name, which is how findChild() locates them.
    auto* button = dlg.findChild<QPushButton*>(QString::number(id));
    ASSERT_NE(button, nullptr);
    QTimer::singleShot(0, button, [button] { button->click(); });
    EXPECT_EQ(dlg.exec(), id);
    EXPECT_FALSE(dlg.windowIcon().isNull());
  }
}

}  // namespace
}  // namespace ui
