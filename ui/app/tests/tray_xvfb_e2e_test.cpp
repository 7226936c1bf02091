// The tray icon and its menu seen working on a real X server: an Xvfb
// display of the test's own (on a free display number) with an XEmbed
// system tray host (wmdocker), the GUI's main dialog and tray against the
// real engine program, and the mouse driven through the X server (xdotool).
#include <gtest/gtest.h>
#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QPropertyAnimation>
#include <QScreen>
#include <QSystemTrayIcon>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ky_client.h"
#include "platform/core/text.h"
#include "platform/service/process.h"
#include "platform/service/x_windows.h"
#include "tests/support/engine_process.h"
#include "tests/support/gui_events.h"
#include "tests/support/temp_root.h"
#include "tests/support/xvfb_server.h"
#include "ui/app/main_dlg.h"
#include "ui/app/tests/app_engine_program.h"
#include "ui/app/tray_window.h"
#include "ui/core/engine.h"
#include "ui/core/profile.h"

// Font configuration and the X libraries keep caches for the life of the
// process; they are not our leaks.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libX11.so\nleak:libxcb.so\nleak:libdbus-1.so\n";
}

namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 30000;
const fs::path kXvfb = "/usr/bin/Xvfb";
const fs::path kTrayHost = "/usr/bin/wmdocker";
const fs::path kXdotool = "/usr/bin/xdotool";

using tamrel::test::pumpUntil;

// A child program that is ended with the test.
struct Child {
  pid_t pid = 0;
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (plat::waitProcess(pid, 5000) != 0) {
      ::kill(pid, SIGKILL);
      plat::waitProcess(pid, 5000);
    }
  }
};

class TrayOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& p : {kXvfb, kTrayHost, kXdotool}) {
      ASSERT_TRUE(fs::exists(p)) << p << " is missing: scripts/setup installs it";
    }
    ASSERT_TRUE(xvfb_.running()) << "Xvfb did not start";
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The tray is the X one (XEmbed), not a desktop bus service.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    plat::SpawnOptions to;
    to.outputFile = root_.path() / "tray.out";
    ASSERT_EQ(plat::spawnProcess(kTrayHost, {"-display", xvfb_.display(), "-iconsize", "32"}, to, &trayHost_.pid),
              0u);

    static int argc = 1;
    static char name[] = "ui_app_tray_e2e";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    ASSERT_TRUE(pumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) << "no tray host on the display";

    gatherDialogMessages(messages_);
    data_ = makeDialogData(root_.path());
    shots_ = tamrel::test::testBinDir() / "ui_app_shots";
    fs::create_directories(shots_);
  }

  void TearDown() override {
    dialog_.reset();
    releaseDialogMessages();
  }

  // Runs xdotool against the test's display and waits for it.
  void xdotool(const std::vector<std::string>& args) {
    plat::SpawnOptions o;
    o.outputFile = root_.path() / "xdotool.out";
    pid_t pid = 0;
    ASSERT_EQ(plat::spawnProcess(kXdotool, args, o, &pid), 0u);
    int code = -1;
    ASSERT_EQ(plat::waitProcess(pid, kWaitMs, &code), 0u);
    EXPECT_EQ(code, 0);
  }

  void clickAt(QPoint p, int button) {
    xdotool({"mousemove", "--sync", std::to_string(p.x()), std::to_string(p.y())});
    xdotool({"click", std::to_string(button)});
  }

  QImage screen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

  void save(const QImage& image, const char* name) {
    EXPECT_TRUE(image.save(QString::fromStdString((shots_ / name).string())));
  }

  // The bounding box of the icon's green letter on the screen.
  static QRect greenArea(const QImage& image) {
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.green() > 200 && c.red() < 60 && c.blue() < 60) box |= QRect(x, y, 1, 1);
      }
    }
    return box;
  }

  static QMenu* popup() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }

  static GUID engineActive() {
    GUID g{};
    KYGetActiveProfile(&g);
    return g;
  }

  tamrel::test::TempRoot root_;
  // Room for the tray host, the menus and the main dialog.
  tamrel::test::XvfbServer xvfb_{"1024x768x24"};
  Child trayHost_;
  std::unique_ptr<QApplication> app_;
  EngineProgram engine_{root_.path()};
  std::unique_ptr<CMainDlg> dialog_;
  fs::path data_;
  fs::path shots_;
  std::vector<QString> messages_;
};

TEST_F(TrayOnXvfb, TheIconAppearsItsMenuListsTheProfilesInReverseAndAChoiceActivatesIt) {
  ASSERT_TRUE(engine_.start());
  dialog_ = std::make_unique<CMainDlg>(1, data_);
  int quits = 0;
  QObject::connect(dialog_.get(), &CMainDlg::quitRequested, [&] { ++quits; });
  ASSERT_TRUE(dialog_->Start());
  CTrayWindow* tray = dialog_->Tray();
  ASSERT_TRUE(tray->IsInstalled());
  CProfiles& profiles = dialog_->Engine()->GetProfiles();
  // Two more profiles, so the order shows.
  for (const GUID& source : {GUID_TYPICAL_POWER_SAVINGS, GUID_MAX_POWER_SAVINGS}) {
    ASSERT_TRUE(dialog_->SelectProfile(source));
    dialog_->OnDuplicate();
  }
  ASSERT_EQ(profiles.GetCount(), 5);

  // The icon is drawn in the tray host's window (the main dialog is not shown).
  QRect icon;
  // The bare display has no window manager, which would map the tray
  // host's window as it appears; the test does that.
  xdotool({"search", "--sync", "--name", "^Docker$", "windowmap", "--sync"});
  ASSERT_TRUE(pumpUntil([&] { return !(icon = greenArea(screen())).isEmpty(); })) << "no icon on the screen";
  save(screen(), "tray_icon.png");
  EXPECT_LE(icon.width(), 40);
  EXPECT_LE(icon.height(), 40);

  // A right click on it opens the menu: Open, the profiles, Help, About, Exit.
  clickAt(icon.center(), 3);
  ASSERT_TRUE(pumpUntil([] { return popup() != nullptr && popup()->isVisible(); })) << "no menu";
  QMenu* menu = popup();
  QCoreApplication::processEvents();
  save(screen(), "tray_menu.png");
  const auto items = menu->actions();
  ASSERT_GE(items.size(), 5);
  EXPECT_EQ(items[0]->data().toInt(), CTrayWindow::kCmdOpen);
  ASSERT_NE(items[1]->menu(), nullptr);
  EXPECT_EQ(items[1]->text(), QStringLiteral("Profiles"));

  // The profiles submenu, opened by the mouse, lists them last one first.
  clickAt(menu->mapToGlobal(menu->actionGeometry(items[1]).center()), 1);
  ASSERT_TRUE(pumpUntil([&] { return items[1]->menu()->isVisible(); })) << "no submenu";
  QMenu* sub = items[1]->menu();
  QCoreApplication::processEvents();
  save(screen(), "tray_profiles.png");
  const auto entries = sub->actions();
  ASSERT_EQ(entries.size(), profiles.GetCount());
  for (int i = 0; i < entries.size(); ++i) {
    const CProfile* p = profiles.GetAt(profiles.GetCount() - 1 - i);
    EXPECT_EQ(entries[i]->text(), QString::fromStdU16String(p->GetName())) << i;
    EXPECT_EQ(entries[i]->isChecked(), p->IsActive()) << i;
  }

  // Choosing a copy (not the active profile) activates it in the engine.
  int pick = -1;
  for (int i = 0; i < entries.size(); ++i)
    if (entries[i]->text() == QStringLiteral("Copy of Balanced")) pick = i;
  ASSERT_GE(pick, 0);
  const GUID chosen = profiles.GetAt(profiles.GetCount() - 1 - pick)->GetGuid();
  ASSERT_NE(engineActive(), chosen);
  clickAt(sub->mapToGlobal(sub->actionGeometry(entries[pick]).center()), 1);
  ASSERT_TRUE(pumpUntil([&] { return engineActive() == chosen; })) << "the choice did not reach the engine";
  ASSERT_TRUE(pumpUntil([&] { return profiles.FindByGuid(chosen) && profiles.FindByGuid(chosen)->IsActive(); }));

  // With a tray, Escape and the close box hide the dialog; the menu's Open brings it back.
  dialog_->show();
  ASSERT_TRUE(pumpUntil([&] { return dialog_->isVisible(); }));
  dialog_->reject();
  ASSERT_TRUE(pumpUntil([&] { return !dialog_->isVisible(); }));
  clickAt(icon.center(), 3);
  ASSERT_TRUE(pumpUntil([] { return popup() != nullptr && popup()->isVisible(); }));
  menu = popup();
  clickAt(menu->mapToGlobal(menu->actionGeometry(menu->actions()[0]).center()), 1);
  ASSERT_TRUE(pumpUntil([&] { return dialog_->isVisible(); }));
  EXPECT_DOUBLE_EQ(dialog_->windowOpacity(), 1.0);
  // Open while fading out: the fade is dropped, so the dialog stays.
  dialog_->reject();
  tray->OnCommand(CTrayWindow::kCmdOpen);
  for (auto* fade : dialog_->findChildren<QPropertyAnimation*>()) {
    EXPECT_NE(fade->state(), QAbstractAnimation::Running);
  }
  EXPECT_TRUE(dialog_->isVisible());
  dialog_->close();
  ASSERT_TRUE(pumpUntil([&] { return !dialog_->isVisible(); }));
  tray->OnDoubleClick();
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(messages_.empty()) << messages_.front().toStdString();
}

// The GUI program's windows carry the class the applications-shutdown
// fallback spares: under X it is taken from the application name.
TEST_F(TrayOnXvfb, TheProgramsWindowsCarryTheMainDialogClass) {
  ASSERT_TRUE(engine_.start());
  plat::SpawnOptions o;
  o.outputFile = root_.path() / "gui.out";
  Child gui;
  ASSERT_EQ(plat::spawnProcess(fs::path(TAMREL_APP_E2E_PROGRAM), {}, o, &gui.pid), 0u);
  std::vector<plat::win::Window> own;
  const auto shown = [&] {
    own.clear();
    for (const auto& w : plat::win::x11::enumWindows().value_or(std::vector<plat::win::Window>{})) {
      if (w.pid == gui.pid) own.push_back(w);
    }
    return std::any_of(own.begin(), own.end(), [](const plat::win::Window& w) { return w.visible; });
  };
  ASSERT_TRUE(pumpUntil(shown)) << "the GUI's main dialog did not appear";
  for (const auto& w : own) {
    EXPECT_EQ(w.className, std::u16string(kMainDialogClass)) << plat::toUtf8(w.title);
  }
}

}  // namespace
