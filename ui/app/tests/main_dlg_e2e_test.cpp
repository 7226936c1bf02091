// The main dialog and the tray menu against the real engine program, started
// on a fresh system root with a module library beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <QAction>
#include <QDesktopServices>
#include <QFile>
#include <QKeyEvent>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QEventLoop>
#include <QUrl>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QLineEdit>
#include <QMenu>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QTreeWidget>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "ky_client.h"
#include "platform/core/registry.h"
#include "platform/ipc/event.h"
#include "platform/power/power.h"
#include "platform/power/session.h"
#include "platform/service/process.h"
#include "tests/support/engine_process.h"
#include "tests/support/gui_events.h"
#include "tests/support/temp_root.h"
#include "ui/app/main_dlg.h"
#include "ui/app/tests/app_engine_program.h"
#include "ui/app/tray_window.h"
#include "ui/core/engine.h"
#include "ui/core/profile.h"
#include "ui/core/shell_helpers.h"
#include "ui/pages/tab_dynamic.h"
#include "ui/pages/tab_general.h"
#include "ui/widgets/tab_control.h"
#include "ui/widgets/battery_control.h"
#include "ui/widgets/led_control.h"
#include "ui/widgets/meter_control.h"

namespace {

namespace fs = std::filesystem;
namespace reg = plat::reg;

constexpr int kWaitMs = 30000;
const QColor kGreen(0x00, 0xFF, 0x00);

using tamrel::test::pumpUntil;

class MainDialogE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    tamrel::test::makeApplication(app_, "ui_app_e2e");
    gatherDialogMessages(messages_);
    data_ = makeDialogData(root_.path());
    std::ofstream(data_ / "Seconds2MinList.txt") << "";
  }

  void TearDown() override {
    dialog_.reset();
    releaseDialogMessages();
  }

  // A started dialog; quits land in `quits_`, delete questions answer `answer_`.
  CMainDlg& open() {
    dialog_ = std::make_unique<CMainDlg>(1, data_);
    QObject::connect(dialog_.get(), &CMainDlg::quitRequested, [this] { ++quits_; });
    dialog_->SetConfirmer([this](QWidget*, const QString&, const QString& text) {
      questions_.push_back(text);
      return answer_;
    });
    return *dialog_;
  }

  CProfiles& profiles() { return dialog_->Engine()->GetProfiles(); }

  CProfile* byName(const QString& name) {
    for (std::int32_t i = 0; i < profiles().GetCount(); ++i) {
      if (QString::fromStdU16String(profiles().GetAt(i)->GetName()) == name) return profiles().GetAt(i);
    }
    return nullptr;
  }

  static GUID engineActive() {
    GUID g{};
    KYGetActiveProfile(&g);
    return g;
  }

  bool deleteVisible() const { return !dialog_->Control(CMainDlg::kIdDelete)->isHidden(); }
  bool activateEnabled() const { return dialog_->Control(CMainDlg::kIdActivate)->isEnabled(); }

  // Duplicates `source` through the dialog and answers the new profile's GUID.
  GUID duplicate(const GUID& source) {
    EXPECT_TRUE(dialog_->SelectProfile(source));
    const std::int32_t before = profiles().GetCount();
    dialog_->OnDuplicate();
    EXPECT_EQ(profiles().GetCount(), before + 1);
    return profiles().GetAt(profiles().GetCount() - 1)->GetGuid();
  }

  tamrel::test::TempRoot root_;
  EngineProgram engine_{root_.path()};
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<CMainDlg> dialog_;
  fs::path data_;
  std::vector<QString> messages_;
  std::vector<QString> questions_;
  bool answer_ = true;
  int quits_ = 0;
};

TEST_F(MainDialogE2E, TreeGroupsProfilesByClassWithTheActiveOneGreenAndSelected) {
  ASSERT_TRUE(engine_.start());
  ASSERT_TRUE(open().Start());
  EXPECT_EQ(dialog_->StartResult(), 1);
  EXPECT_EQ(ReadMainDialogHandle(), static_cast<std::uint32_t>(::getpid()));

  QTreeWidget* tree = dialog_->Tree();
  ASSERT_GE(tree->topLevelItemCount(), 1);
  int items = 0;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* cls = tree->topLevelItem(i);
    EXPECT_TRUE(cls->font(0).bold());
    EXPECT_TRUE(cls->isExpanded());
    items += cls->childCount();
  }
  EXPECT_EQ(items, profiles().GetCount());

  const GUID active = engineActive();
  EXPECT_EQ(active, GUID_TYPICAL_POWER_SAVINGS);
  QTreeWidgetItem* item = dialog_->ItemOf(active);
  ASSERT_NE(item, nullptr);
  const QString name = QString::fromStdU16String(profiles().FindByGuid(active)->GetName());
  EXPECT_EQ(item->text(0), name + QStringLiteral(" (active)"));
  EXPECT_EQ(item->foreground(0).color(), kGreen);
  EXPECT_TRUE(item->font(0).bold());
  EXPECT_EQ(tree->currentItem(), item);
  ASSERT_TRUE(dialog_->SelectedProfile());
  EXPECT_EQ(*dialog_->SelectedProfile(), active);
  EXPECT_FALSE(deleteVisible());
  EXPECT_FALSE(activateEnabled());

  // The other built-in schemes can be activated, never deleted.
  ASSERT_TRUE(dialog_->SelectProfile(GUID_MIN_POWER_SAVINGS));
  EXPECT_FALSE(deleteVisible());
  EXPECT_TRUE(activateEnabled());
  EXPECT_NE(dialog_->ItemOf(GUID_MIN_POWER_SAVINGS)->foreground(0).color(), kGreen);

  // The general page is shown first; the test module's settings fall to
  // tab 8, so only that settings page joins the strip.
  EXPECT_EQ(dialog_->CurrentCommand(), CMainDlg::kCmdGeneralPage);
  EXPECT_TRUE(dialog_->CurrentPage()->isEnabled());
  std::vector<std::uint32_t> tabs;
  for (const auto& t : dialog_->Tabs()->items()) tabs.push_back(t.id);
  EXPECT_EQ(tabs, (std::vector<std::uint32_t>{0x81, 0x88}));
  auto* general = dynamic_cast<CTabGeneral*>(dialog_->CurrentPage());
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(general->NameEdit()->text(),
            QString::fromStdU16String(profiles().FindByGuid(GUID_MIN_POWER_SAVINGS)->GetName()));
  dialog_->ShowPage(0x88);
  auto* settings = dynamic_cast<CTabDynamic*>(dialog_->CurrentPage());
  ASSERT_NE(settings, nullptr);
  EXPECT_FALSE(general->isVisible());
  EXPECT_EQ(settings->Profile(), profiles().FindByGuid(GUID_MIN_POWER_SAVINGS));
  EXPECT_GT(settings->List()->topLevelItemCount(), 0);

  // Meters are labelled; the processor reads 0 until three samples are held.
  EXPECT_EQ(dialog_->Meter()->meterCount(), 2);
  EXPECT_EQ(dialog_->Meter()->label(0), QStringLiteral("CPU"));
  EXPECT_EQ(dialog_->Meter()->label(1), QStringLiteral("MEM"));
  EXPECT_EQ(dialog_->Meter()->text(0), QStringLiteral("0%"));
  dialog_->OnTimer();
  EXPECT_EQ(dialog_->Meter()->value(0), 0);

  dialog_->show();
  ASSERT_TRUE(pumpUntil([&] { return dialog_->isVisible(); }));
  QCoreApplication::processEvents();
  const QImage shot = dialog_->grab().toImage();
  const fs::path file = fs::temp_directory_path() / "tamrel_main_dialog.png";
  EXPECT_TRUE(shot.save(QString::fromStdString(file.string())));
  // The active profile's label is drawn green in the tree; the dialog's own
  // background is 0x313131.
  const QRect treeArea = tree->geometry();
  int green = 0;
  for (int y = treeArea.top(); y <= treeArea.bottom(); ++y) {
    for (int x = treeArea.left(); x <= treeArea.right(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (c.green() > 200 && c.red() < 60 && c.blue() < 60) ++green;
    }
  }
  EXPECT_GT(green, 20);
  EXPECT_EQ(shot.pixelColor(2, shot.height() / 2), QColor(0x31, 0x31, 0x31));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(MainDialogE2E, ActivateDuplicateAndDeleteFollowTheEngine) {
  ASSERT_TRUE(engine_.start());
  ASSERT_TRUE(open().Start());

  ASSERT_TRUE(dialog_->SelectProfile(GUID_MIN_POWER_SAVINGS));
  dialog_->OnActivate();
  EXPECT_EQ(engineActive(), GUID_MIN_POWER_SAVINGS);
  EXPECT_EQ(dialog_->ItemOf(GUID_MIN_POWER_SAVINGS)->foreground(0).color(), kGreen);
  EXPECT_NE(dialog_->ItemOf(GUID_TYPICAL_POWER_SAVINGS)->foreground(0).color(), kGreen);
  EXPECT_FALSE(deleteVisible());
  EXPECT_FALSE(activateEnabled());

  // A duplicate is named after its source; the selection stays where it was.
  const GUID copy = duplicate(GUID_MIN_POWER_SAVINGS);
  const QString sourceName = QString::fromStdU16String(profiles().FindByGuid(GUID_MIN_POWER_SAVINGS)->GetName());
  ASSERT_NE(dialog_->ItemOf(copy), nullptr);
  EXPECT_EQ(dialog_->ItemOf(copy)->text(0), QStringLiteral("Copy of ") + sourceName);
  ASSERT_TRUE(dialog_->SelectedProfile());
  EXPECT_EQ(*dialog_->SelectedProfile(), GUID_MIN_POWER_SAVINGS);

  // A user profile that is not active may be deleted, after a Yes.
  ASSERT_TRUE(dialog_->SelectProfile(copy));
  EXPECT_TRUE(deleteVisible());
  EXPECT_TRUE(activateEnabled());
  answer_ = false;
  dialog_->OnDelete();
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_TRUE(questions_[0].contains(QStringLiteral("Copy of ") + sourceName)) << questions_[0].toStdString();
  EXPECT_NE(profiles().FindByGuid(copy), nullptr);
  answer_ = true;
  dialog_->OnDelete();
  EXPECT_EQ(profiles().FindByGuid(copy), nullptr);
  EXPECT_EQ(dialog_->ItemOf(copy), nullptr);
  // The engine agrees once it has told us.
  ASSERT_TRUE(pumpUntil([&] {
    _KYProfileInfo info{};
    return KYGetProfileInfo(&copy, &info) != STATUS_OK;
  }));

  // Built-in schemes are never deleted, even when asked directly.
  ASSERT_TRUE(dialog_->SelectProfile(GUID_MAX_POWER_SAVINGS));
  questions_.clear();
  dialog_->OnDelete();
  EXPECT_TRUE(questions_.empty());
  EXPECT_NE(profiles().FindByGuid(GUID_MAX_POWER_SAVINGS), nullptr);
}

TEST_F(MainDialogE2E, AnActivationElsewhereUpdatesLabelsAndButtonsOfTheSelection) {
  ASSERT_TRUE(engine_.start());
  ASSERT_TRUE(open().Start());
  const GUID copy = duplicate(GUID_TYPICAL_POWER_SAVINGS);
  ASSERT_TRUE(dialog_->SelectProfile(copy));
  ASSERT_TRUE(deleteVisible());

  // Another client activates the selected profile.
  ASSERT_EQ(KYSetActiveProfile(&copy), STATUS_OK);
  ASSERT_TRUE(pumpUntil([&] { return dialog_->ItemOf(copy)->foreground(0).color() == kGreen; }));
  EXPECT_TRUE(profiles().FindByGuid(copy)->IsActive());
  EXPECT_FALSE(deleteVisible());
  EXPECT_FALSE(activateEnabled());
  answer_ = true;
  dialog_->OnDelete();
  EXPECT_TRUE(questions_.empty());
  EXPECT_NE(profiles().FindByGuid(copy), nullptr);
}

TEST_F(MainDialogE2E, ARebuildKeepsTheSelectedProfileAndDropsStalePointers) {
  ASSERT_TRUE(engine_.start());
  ASSERT_TRUE(open().Start());
  const GUID copy = duplicate(GUID_TYPICAL_POWER_SAVINGS);
  ASSERT_TRUE(dialog_->SelectProfile(copy));

  // Another client adds a profile: the list reloads and the tree is rebuilt.
  GUID added{};
  ASSERT_EQ(KYDuplicateProfile(&GUID_MAX_POWER_SAVINGS, &added, u"Added elsewhere", u""), STATUS_OK);
  ASSERT_TRUE(pumpUntil([&] { return dialog_->ItemOf(added) != nullptr; }));
  ASSERT_TRUE(dialog_->SelectedProfile());
  EXPECT_EQ(*dialog_->SelectedProfile(), copy);
  EXPECT_EQ(dialog_->Tree()->currentItem(), dialog_->ItemOf(copy));
  // The buttons act on the profile still selected, through the new list.
  dialog_->OnDuplicate();
  EXPECT_EQ(QString::fromStdU16String(profiles().GetAt(profiles().GetCount() - 1)->GetName()),
            QStringLiteral("Copy of ") +
                QString::fromStdU16String(profiles().FindByGuid(copy)->GetName()));

  // The general page shows the kept profile from the reloaded list, so an
  // edit made now reaches that profile.
  auto* general = dynamic_cast<CTabGeneral*>(dialog_->PageOf(CMainDlg::kCmdGeneralPage));
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(general->Profile(), profiles().FindByGuid(copy));
  general->DescriptionEdit()->setText(QStringLiteral("typed after a rebuild"));
  general->OnDescriptionKillFocus();
  _KYProfileInfo info{};
  ASSERT_EQ(KYGetProfileInfo(&copy, &info), STATUS_OK);
  EXPECT_EQ(QString::fromUtf16(info.profileDescription), QStringLiteral("typed after a rebuild"));

  // The selected profile deleted elsewhere: the active one is selected.
  ASSERT_EQ(KYDeleteProfile(&copy), STATUS_OK);
  ASSERT_TRUE(pumpUntil([&] { return dialog_->ItemOf(copy) == nullptr; }));
  ASSERT_TRUE(dialog_->SelectedProfile());
  EXPECT_EQ(*dialog_->SelectedProfile(), engineActive());
  dialog_->OnDelete();  // the active one: nothing
  EXPECT_TRUE(questions_.empty());
}

TEST_F(MainDialogE2E, TrayMenuListsProfilesInReverseAndActivatesTheOneShown) {
  ASSERT_TRUE(engine_.start());
  ASSERT_TRUE(open().Start());
  const GUID a = duplicate(GUID_TYPICAL_POWER_SAVINGS);
  const GUID b = duplicate(GUID_TYPICAL_POWER_SAVINGS);
  CTrayWindow* tray = dialog_->Tray();
  ASSERT_NE(tray, nullptr);

  std::unique_ptr<QMenu> menu(tray->BuildMenu());
  const auto items = menu->actions();
  ASSERT_GE(items.size(), 5);
  EXPECT_EQ(items[0]->data().toInt(), CTrayWindow::kCmdOpen);
  ASSERT_NE(items[1]->menu(), nullptr);
  EXPECT_EQ(items[1]->text(), QStringLiteral("Profiles"));
  const auto entries = items[1]->menu()->actions();
  ASSERT_EQ(entries.size(), profiles().GetCount());
  for (int i = 0; i < entries.size(); ++i) {
    const std::int32_t index = profiles().GetCount() - 1 - i;
    const CProfile* p = profiles().GetAt(index);
    EXPECT_EQ(entries[i]->text(), QString::fromStdU16String(p->GetName()));
    EXPECT_EQ(entries[i]->data().toInt(), CTrayWindow::kFirstProfileCmd + index);
    EXPECT_EQ(entries[i]->isChecked(), p->IsActive());
  }

  // `b` is last; deleting `a` elsewhere moves it up the list before the
  // user picks it: the command still names `b`.
  const int bCommand = entries[0]->data().toInt();
  ASSERT_EQ(KYDeleteProfile(&a), STATUS_OK);
  ASSERT_TRUE(pumpUntil([&] { return profiles().FindByGuid(a) == nullptr; }));
  int activations = 0;
  QObject::connect(tray, &CTrayWindow::profileActivated, [&](GUID g) {
    EXPECT_EQ(g, b);
    ++activations;
  });
  entries.isEmpty() ? void() : tray->OnCommand(bCommand);
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(engineActive(), b);
  EXPECT_EQ(dialog_->ItemOf(b)->foreground(0).color(), kGreen);

  // Commands outside the menu do nothing.
  tray->OnCommand(CTrayWindow::kFirstProfileCmd + 100);
  tray->OnCommand(CTrayWindow::kLastProfileCmd + 1);
  EXPECT_EQ(activations, 1);

  // Exit asks the program to end.
  tray->OnCommand(CTrayWindow::kCmdExit);
  EXPECT_EQ(quits_, 1);
  tray->OnEndSession(false);
  EXPECT_EQ(quits_, 1);
  tray->OnEndSession(true);
  EXPECT_EQ(quits_, 2);
}

TEST_F(MainDialogE2E, AboutFromTheTrayOpensOnceAtATime) {
  ASSERT_TRUE(engine_.start());
  ASSERT_TRUE(open().Start());
  CTrayWindow* tray = dialog_->Tray();
  dialog_->hide();
  int shown = 0;
  tray->SetAboutShower([&](QWidget* owner) {
    ++shown;
    EXPECT_EQ(owner, dialog_.get());
    EXPECT_TRUE(dialog_->isVisible());  // the main dialog came back first
    EXPECT_TRUE(tray->AboutOpen());
    tray->OnCommand(CTrayWindow::kCmdAbout);  // while open: nothing
  });
  tray->OnCommand(CTrayWindow::kCmdAbout);
  EXPECT_EQ(shown, 1);
  EXPECT_FALSE(tray->AboutOpen());
  tray->OnCommand(CTrayWindow::kCmdAbout);
  EXPECT_EQ(shown, 2);

}

// The offscreen platform has no system tray: nothing could bring a hidden
// dialog back, so Escape minimises it and the close box ends the program.
TEST_F(MainDialogE2E, WithoutATrayEscapeMinimisesAndTheCloseBoxQuits) {
  ASSERT_TRUE(engine_.start());
  ASSERT_TRUE(open().Start());
  CTrayWindow* tray = dialog_->Tray();
  ASSERT_FALSE(tray->IconShown());
  dialog_->show();
  ASSERT_TRUE(pumpUntil([&] { return dialog_->isVisible(); }));
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(dialog_.get(), &esc);
  EXPECT_TRUE(pumpUntil([&] { return dialog_->isMinimized(); }));
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_EQ(quits_, 0);
  // The tray's Open (and a second start) restores it.
  tray->OnCommand(CTrayWindow::kCmdOpen);
  EXPECT_FALSE(dialog_->isMinimized());
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_DOUBLE_EQ(dialog_->windowOpacity(), 1.0);
  QCoreApplication::processEvents();
  const fs::path shots = tamrel::test::testBinDir() / "ui_app_shots";
  fs::create_directories(shots);
  EXPECT_TRUE(dialog_->grab().save(QString::fromStdString((shots / "restored_without_tray.png").string())));

  dialog_->close();
  EXPECT_EQ(quits_, 1);
  EXPECT_TRUE(dialog_->isVisible());  // the program's quit takes it down
}

TEST_F(MainDialogE2E, EngineShutdownEndsTheGuiOnce) {
  ASSERT_TRUE(engine_.start());
  ASSERT_TRUE(open().Start());
  engine_.stop();
  ASSERT_TRUE(pumpUntil([&] { return quits_ > 0; }));
  EXPECT_EQ(quits_, 1);
  dialog_.reset();  // no second release of the connection
  EXPECT_EQ(ReadMainDialogHandle(), 0u);
}

// After an engine crash the restarted engine waits in recovery. The first
// call that fails runs the connect flow again: the recovery message, the
// resume, and a connection that works (values, notifications) without a
// single failed-call message.
TEST_F(MainDialogE2E, AFailedCallAfterAnEngineCrashConnectsAgainThroughRecovery) {
  CEngine::SetRetryPauseMs(200);
  ASSERT_TRUE(engine_.start());
  ASSERT_TRUE(open().Start());
  const GUID copy = duplicate(GUID_TYPICAL_POWER_SAVINGS);
  engine_.kill();
  ASSERT_TRUE(engine_.tamrel::test::EngineProcess::start());  // not ready: it waits in recovery
  ASSERT_TRUE(engine_.waitRecovering());

  ASSERT_TRUE(dialog_->SelectProfile(GUID_MIN_POWER_SAVINGS));
  dialog_->OnActivate();  // fails: the engine is not listening
  {
    // A modal loop opened after the failed call (as a message box would)
    // runs first: the lists the call may still use stay until it ends.
    QEventLoop modal;
    QTimer::singleShot(400, &modal, &QEventLoop::quit);
    modal.exec();
    EXPECT_TRUE(messages_.empty());
    EXPECT_FALSE(dialog_->Reconnecting());
  }
  ASSERT_TRUE(pumpUntil([&] { return !dialog_->Reconnecting() && dialog_->ItemOf(GUID_RECOVERY_PROFILE) != nullptr; }));
  EXPECT_EQ(quits_, 0);
  ASSERT_EQ(messages_.size(), 1u) << messages_.back().toStdString();
  EXPECT_EQ(messages_[0], QString::fromStdU16String(ui::LoadUiString(145)));
  // The engine left recovery with its recovery profile active, and the tree shows it.
  EXPECT_EQ(engineActive(), GUID_RECOVERY_PROFILE);
  EXPECT_EQ(dialog_->ItemOf(GUID_RECOVERY_PROFILE)->foreground(0).color(), kGreen);
  ASSERT_NE(dialog_->ItemOf(copy), nullptr);

  // The buttons act through the new connection.
  ASSERT_TRUE(dialog_->SelectProfile(GUID_MIN_POWER_SAVINGS));
  dialog_->OnActivate();
  EXPECT_EQ(engineActive(), GUID_MIN_POWER_SAVINGS);
  // Notifications arrive again: an activation elsewhere turns the label green.
  ASSERT_EQ(KYSetActiveProfile(&copy), STATUS_OK);
  ASSERT_TRUE(pumpUntil([&] { return dialog_->ItemOf(copy)->foreground(0).color() == kGreen; }));
  // The settings page reads the new connection's lists.
  dialog_->ShowPage(0x88);
  auto* settings = dynamic_cast<CTabDynamic*>(dialog_->CurrentPage());
  ASSERT_NE(settings, nullptr);
  EXPECT_GT(settings->List()->topLevelItemCount(), 0);
  dialog_->show();
  QCoreApplication::processEvents();
  const fs::path shots = tamrel::test::testBinDir() / "ui_app_shots";
  fs::create_directories(shots);
  EXPECT_TRUE(dialog_->grab().save(QString::fromStdString((shots / "after_recovery.png").string())));
  EXPECT_EQ(messages_.size(), 1u);
  dialog_.reset();
  EXPECT_EQ(messages_.size(), 1u);  // a clean close
}

// A second start of the program over a crashed engine runs the connect flow
// too, so the engine waiting in recovery is resumed.
TEST_F(MainDialogE2E, ASecondStartOverACrashedEngineResumesIt) {
  CEngine::SetRetryPauseMs(200);
  ASSERT_TRUE(engine_.start());
  ASSERT_TRUE(open().Start());
  engine_.kill();
  ASSERT_TRUE(engine_.tamrel::test::EngineProcess::start());  // not ready: it waits in recovery
  ASSERT_TRUE(engine_.waitRecovering());
  plat::ErrorCode rc = 0;
  auto restore = plat::Event::open(kRestoreEventName, rc);
  ASSERT_TRUE(restore) << rc;
  ASSERT_EQ(restore->set(), 0u);
  ASSERT_TRUE(pumpUntil([&] { return dialog_->ItemOf(GUID_RECOVERY_PROFILE) != nullptr && !dialog_->Reconnecting(); }));
  EXPECT_TRUE(dialog_->isVisible());
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], QString::fromStdU16String(ui::LoadUiString(145)));
  EXPECT_TRUE(engine_.waitReady());
  EXPECT_EQ(engineActive(), GUID_RECOVERY_PROFILE);
  // A second start over a live connection only restores the window.
  dialog_->hide();
  ASSERT_EQ(restore->set(), 0u);
  ASSERT_TRUE(pumpUntil([&] { return dialog_->isVisible(); }));
  EXPECT_EQ(messages_.size(), 1u);
}

// The engine gone for good: the failed call tries the connect flow, which
// ends the program with message 5003; closing shows nothing more.
TEST_F(MainDialogE2E, AFailedCallWithTheEngineGoneEndsTheProgramWithOneMessage) {
  CEngine::SetRetryPauseMs(10);
  reg::writeDword(reg::Hive::User, ui::kUserKey, u"ServiceStartupTimeout", 2);
  ASSERT_TRUE(engine_.start());
  ASSERT_TRUE(open().Start());
  engine_.kill();
  ASSERT_TRUE(dialog_->SelectProfile(GUID_MIN_POWER_SAVINGS));
  dialog_->OnActivate();
  dialog_->OnDuplicate();
  ASSERT_TRUE(pumpUntil([&] { return quits_ > 0; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(quits_, 1);
  ASSERT_EQ(messages_.size(), 1u) << messages_.back().toStdString();
  EXPECT_TRUE(messages_[0].contains(QStringLiteral("not running"))) << messages_[0].toStdString();
  dialog_.reset();
  EXPECT_EQ(messages_.size(), 1u);
  EXPECT_EQ(ReadMainDialogHandle(), 0u);
}

// Closing over an engine that crashed while nothing was asked of it makes
// no failed calls and shows no message.
TEST_F(MainDialogE2E, ClosingOverACrashedEngineShowsNothing) {
  ASSERT_TRUE(engine_.start());
  ASSERT_TRUE(open().Start());
  engine_.kill();
  dialog_.reset();
  EXPECT_TRUE(messages_.empty()) << messages_.front().toStdString();
}

TEST_F(MainDialogE2E, RemoteConnectQuitsUnlessRemoteUseIsAllowed) {
  ASSERT_TRUE(engine_.start());
  ASSERT_TRUE(open().Start());
  std::uint32_t session = 0;
  ASSERT_EQ(plat::session::processIdToSessionId(static_cast<std::uint32_t>(::getpid()), &session), 0u);

  reg::writeDword(reg::Hive::User, ui::kUserKey, u"AllowRemoteDesktop", 1);
  dialog_->OnSessionChange(plat::session::kRemoteConnect, session);
  dialog_->OnSessionChange(plat::session::kConsoleConnect, session);
  EXPECT_EQ(quits_, 0);
  reg::writeDword(reg::Hive::User, ui::kUserKey, u"AllowRemoteDesktop", 0);
  dialog_->OnSessionChange(plat::session::kRemoteConnect, session + 1);  // another session
  dialog_->OnSessionChange(plat::session::kSessionLock, session);
  EXPECT_EQ(quits_, 0);
  dialog_->OnSessionChange(plat::session::kRemoteConnect, session);
  EXPECT_EQ(quits_, 1);
}

TEST_F(MainDialogE2E, ARemoteConnectOfThisSessionReachesTheDialog) {
  ASSERT_TRUE(engine_.start());
  reg::writeDword(reg::Hive::User, ui::kUserKey, u"AllowRemoteDesktop", 0);
  ASSERT_TRUE(open().Start());
  std::uint32_t session = 0;
  ASSERT_EQ(plat::session::processIdToSessionId(static_cast<std::uint32_t>(::getpid()), &session), 0u);
  ASSERT_EQ(plat::session::remoteConnectSession(session), 0u);
  EXPECT_TRUE(pumpUntil([&] { return quits_ > 0; }));
}

TEST_F(MainDialogE2E, OutsideTheConsoleSessionTheGuiRunsOnlyWhenRemoteUseIsAllowed) {
  ASSERT_TRUE(engine_.start());
  ASSERT_EQ(plat::session::disconnectSession(plat::session::activeConsoleSessionId()), 0u);
  reg::writeDword(reg::Hive::User, ui::kUserKey, u"AllowRemoteDesktop", 0);
  EXPECT_FALSE(open().Start());
  EXPECT_EQ(dialog_->StartResult(), 0);
  EXPECT_TRUE(messages_.empty());  // silently
  EXPECT_EQ(ReadMainDialogHandle(), 0u);
  dialog_.reset();
  reg::writeDword(reg::Hive::User, ui::kUserKey, u"AllowRemoteDesktop", 1);
  EXPECT_TRUE(open().Start());
}

TEST_F(MainDialogE2E, TheSavedPositionIsPulledOntoTheScreenAndSavedOnlyOnANormalStart) {
  ASSERT_TRUE(engine_.start());
  ASSERT_EQ(SaveLastPos(WindowRect{-5000, 100, -4300, 580}), ui::kSOk);
  ASSERT_TRUE(open().Start());
  const QRect screen = QGuiApplication::primaryScreen()->virtualGeometry();
  EXPECT_EQ(dialog_->geometry().left(), screen.left());
  EXPECT_EQ(dialog_->geometry().width(), 700);  // kept, not the default 800
  dialog_->move(screen.left() + 10, screen.top() + 20);
  const QRect placed = dialog_->geometry();
  dialog_.reset();
  WindowRect saved;
  ASSERT_EQ(LoadLastPos(saved), ui::kSOk);
  EXPECT_EQ(saved, WindowRect::fromQRect(placed));

  // Started minimised: neither restored nor saved.
  dialog_ = std::make_unique<CMainDlg>(7, data_);
  ASSERT_TRUE(dialog_->Start());
  EXPECT_NE(dialog_->geometry(), placed);
  dialog_->move(screen.left() + 30, screen.top() + 40);
  dialog_.reset();
  ASSERT_EQ(LoadLastPos(saved), ui::kSOk);
  EXPECT_EQ(saved, WindowRect::fromQRect(placed));
}

TEST_F(MainDialogE2E, ASecondStartRestoresTheMinimisedDialog) {
  ASSERT_TRUE(engine_.start());
  ASSERT_TRUE(open().Start());
  dialog_->show();
  dialog_->reject();
  ASSERT_TRUE(pumpUntil([&] { return dialog_->isMinimized(); }));
  plat::ErrorCode rc = 0;
  auto restore = plat::Event::open(kRestoreEventName, rc);
  ASSERT_TRUE(restore) << rc;
  ASSERT_EQ(restore->set(), 0u);
  EXPECT_TRUE(pumpUntil([&] { return dialog_->isVisible() && !dialog_->isMinimized(); }));
}

TEST_F(MainDialogE2E, NoEngineIsAFailedStartWithItsMessage) {
  CEngine::SetRetryPauseMs(10);
  reg::writeDword(reg::Hive::User, ui::kUserKey, u"ServiceStartupTimeout", 1);
  EXPECT_FALSE(open().Start());
  EXPECT_EQ(dialog_->StartResult(), 0);
  ASSERT_FALSE(messages_.empty());
  EXPECT_TRUE(messages_.back().contains(QStringLiteral("not running"))) << messages_.back().toStdString();
  EXPECT_EQ(dialog_->Tray(), nullptr);
  dialog_.reset();
  EXPECT_EQ(ReadMainDialogHandle(), 0u);
}

// Catches what the program asks the desktop to open.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

TEST_F(MainDialogE2E, HelpOpensTheShippedPageAndTheWindowCarriesTheIcon) {
  ASSERT_TRUE(engine_.start());
  ASSERT_TRUE(open().Start());
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
  qobject_cast<QPushButton*>(dialog_->Control(CMainDlg::kIdHelp))->click();
  dialog_->Tray()->OnCommand(CTrayWindow::kCmdHelp);
  dialog_->show();
  dialog_->activateWindow();
  ASSERT_TRUE(pumpUntil([&] { return dialog_->isActiveWindow(); }));
  QTest::keyClick(dialog_.get(), Qt::Key_F1);
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
  ASSERT_EQ(catcher.urls.size(), 3u);
  EXPECT_EQ(catcher.urls[0], catcher.urls[1]);
  EXPECT_EQ(catcher.urls[0], catcher.urls[2]);
  const fs::path page = catcher.urls[0].toLocalFile().toStdString();
  ASSERT_TRUE(fs::is_regular_file(page)) << page;
  EXPECT_EQ(page.filename(), "overview_using.htm");
  EXPECT_EQ(page.parent_path().filename(), "en-US");
  QFile file(QString::fromStdString(page.string()));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString html = QString::fromUtf8(file.readAll());
  for (const char* part : {"profiles", "Mains power", "Battery power", "tray menu", "General"}) {
    EXPECT_TRUE(html.contains(QLatin1String(part))) << part;
  }
  QTextBrowser browser;
  browser.resize(640, 720);
  browser.setHtml(html);
  browser.show();
  QCoreApplication::processEvents();
  const fs::path shots = tamrel::test::testBinDir() / "ui_app_shots";
  fs::create_directories(shots);
  EXPECT_TRUE(browser.grab().save(QString::fromStdString((shots / "help_page.png").string())));

  // The window's icon is the shipped picture: 128 pixels, the green letter
  // on the dark disc, transparent corners.
  const QIcon icon = dialog_->windowIcon();
  ASSERT_FALSE(icon.isNull());
  EXPECT_TRUE(icon.availableSizes().contains(QSize(128, 128)));
  const QImage picture = icon.pixmap(QSize(128, 128)).toImage();
  EXPECT_EQ(picture.pixelColor(64, 40), QColor(0x00, 0xFF, 0x00));
  EXPECT_EQ(picture.pixelColor(64, 110), QColor(49, 49, 49));
  EXPECT_EQ(picture.pixelColor(1, 1).alpha(), 0);
  EXPECT_TRUE(picture.save(QString::fromStdString((shots / "window_icon.png").string())));
}

struct BatteryCase {
  const char* name;
  std::uint32_t productType;
  bool onBattery;
};

class BatteryGauge : public MainDialogE2E, public ::testing::WithParamInterface<BatteryCase> {};

TEST_P(BatteryGauge, FollowsThePowerSourceOnlyOnMobileSystems) {
  const BatteryCase& c = GetParam();
  reg::writeDword(reg::Hive::Machine, ui::kMachineKey, u"TamrelType", c.productType);
  ASSERT_EQ(plat::power::setSimulatedPowerSource(plat::power::PowerSource::Dc), 0u);
  ASSERT_EQ(plat::power::setSimulatedBatteryPercent(40), 0u);
  ASSERT_TRUE(engine_.start());
  ASSERT_TRUE(open().Start());
  dialog_->OnTimer();
  EXPECT_EQ(dialog_->Battery()->onBattery(), c.onBattery);
  if (c.onBattery) {
    EXPECT_EQ(dialog_->Battery()->percent(), 40);
    const QString t = dialog_->Digits()->text();
    EXPECT_TRUE(t == QStringLiteral("--:--") || QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d$")).match(t).hasMatch())
        << t.toStdString();
  } else {
    EXPECT_EQ(dialog_->Digits()->text(), QStringLiteral("Battery"));
  }
}

INSTANTIATE_TEST_SUITE_P(Types, BatteryGauge,
                         ::testing::Values(BatteryCase{"Mobile", 1, true}, BatteryCase{"Desktop", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The program itself: one instance per session, and it ends with the engine.
TEST(TamrelUiProgram, ASecondStartLeavesTheFirstRunningAndTheFirstEndsWithTheEngine) {
  tamrel::test::TempRoot root;
  EngineProgram engine(root.path());
  ASSERT_TRUE(engine.start());
  const fs::path program(TAMREL_APP_E2E_PROGRAM);
  plat::SpawnOptions o;
  o.outputFile = root.path() / "gui.out";
  pid_t first = 0;
  ASSERT_EQ(plat::spawnProcess(program, {}, o, &first), 0u);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (ReadMainDialogHandle() != static_cast<std::uint32_t>(first)) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the GUI did not come up";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  pid_t second = 0;
  ASSERT_EQ(plat::spawnProcess(program, {}, o, &second), 0u);
  int code = -1;
  ASSERT_EQ(plat::waitProcess(second, kWaitMs, &code), 0u);
  EXPECT_EQ(code, 0);
  EXPECT_NE(plat::waitProcess(first, 200), 0u);  // still running

  engine.stop();
  ASSERT_EQ(plat::waitProcess(first, kWaitMs, &code), 0u);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadMainDialogHandle(), 0u);
}

}  // namespace

namespace {

TEST(TamrelUiProgram, TheEndOfTheSessionQuitsInOrderAndKeepsThePosition) {
  tamrel::test::TempRoot root;
  EngineProgram engine(root.path());
  ASSERT_TRUE(engine.start());
  plat::SpawnOptions o;
  o.outputFile = root.path() / "gui.out";
  pid_t gui = 0;
  ASSERT_EQ(plat::spawnProcess(fs::path(TAMREL_APP_E2E_PROGRAM), {}, o, &gui), 0u);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (ReadMainDialogHandle() != static_cast<std::uint32_t>(gui)) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the GUI did not come up";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(gui, SIGTERM);
  int code = -1;
  ASSERT_EQ(plat::waitProcess(gui, kWaitMs, &code), 0u);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadMainDialogHandle(), 0u);
  WindowRect last;
  EXPECT_EQ(LoadLastPos(last), ui::kSOk);
  EXPECT_GT(last.width(), 0);
}

}  // namespace

#include "main_dlg_e2e_test.moc"
