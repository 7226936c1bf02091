#pragma once
// CMainDlg: the GUI's main window. The profile tree grouped by class, the
// five buttons (help, About, duplicate, delete, activate), the tab strip
// over the page area, the processor and memory meters, the battery gauge
// and its digit display. It owns the engine connection and the tray icon.
#include <QDialog>
#include <QPointer>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "ky_types.h"
#include "ui/app/system_load.h"

class QTreeWidget;
class QTreeWidgetItem;
class QTimer;
class QPropertyAnimation;
class QWidget;
class CEngine;
class CProfile;
class CTrayWindow;
class CBaseTab;
class CTabGeneral;
class CTabDynamic;
namespace ui {
class CMeterControl;
class CLEDControl;
class CBatteryControl;
class CTabControl;
class CTextBitmapButton;
}
namespace plat {
class Event;
namespace session {
class SessionSubscriber;
}
}  // namespace plat

class CMainDlg : public QDialog {
  Q_OBJECT
 public:
  // Control identifiers.
  static constexpr int kIdTree = 1018;
  static constexpr int kIdTabs = 1003;
  static constexpr int kIdPageFrame = 1013;
  static constexpr int kIdMeter = 1004;
  static constexpr int kIdDigits = 1005;
  static constexpr int kIdBattery = 1012;
  static constexpr int kIdHelp = 1009;
  static constexpr int kIdAbout = 1045;
  static constexpr int kIdDuplicate = 1010;
  static constexpr int kIdDelete = 1011;
  static constexpr int kIdActivate = 1006;
  static constexpr int kCmdGeneralPage = 0x81;

  // `showCommand` 1 is a normal start (the position is restored and saved).
  // `dataFolder` holds the tab definitions; empty means the resources folder.
  explicit CMainDlg(int showCommand = 1, std::filesystem::path dataFolder = {});
  ~CMainDlg() override;

  // Connects to the engine and builds the dialog; false when the GUI is not
  // to run (a remote session without permission, or no engine).
  bool Start();
  std::int32_t StartResult() const { return startResult_; }

  // Asked before a delete; answers Yes. The default is a message box.
  using Confirmer = std::function<bool(QWidget* owner, const QString& caption, const QString& text)>;
  void SetConfirmer(Confirmer confirmer) { confirm_ = std::move(confirmer); }
  // Shows a failed start (string 5003); the default is a message box.
  using FailureNotice = std::function<void(QWidget* owner, const QString& caption, const QString& text)>;
  static void SetFailureNotice(FailureNotice notice);

  // The handlers behind the buttons, the timer, notifications and sessions.
  void OnDuplicate();
  void OnDelete();
  void OnActivate();
  void OnAbout();
  void OnHelp();
  void OnTimer();
  void OnNotification(const _KYNotificationInfo& info);
  void OnSessionChange(std::uint32_t event, std::uint32_t sessionId);
  void OnEndSession(bool ending);
  // A message of the client library. A failed call means the connection
  // may be lost: the connect flow runs again (RecoverConnection) in place of
  // a message; any other message is shown.
  void OnClientNotice(const QString& caption, const QString& text);
  // Runs the connect flow again over a lost connection; when the engine
  // cannot be reached the program ends after message 5003.
  void RecoverConnection();
  // A second start of the program: the dialog comes back, and a connection
  // whose engine has gone is made again.
  void OnSecondStart();
  bool Reconnecting() const { return reconnecting_; }
  // Selects the tree item of `profile`; false when the tree has none.
  bool SelectProfile(const GUID& profile);

  QTreeWidget* Tree() const { return tree_; }
  QWidget* Control(int id) const;
  CTrayWindow* Tray() const { return tray_.get(); }
  CEngine* Engine() const { return engine_.get(); }
  ui::CMeterControl* Meter() const { return meter_; }
  ui::CLEDControl* Digits() const { return digits_; }
  ui::CBatteryControl* Battery() const { return battery_; }
  ui::CTabControl* Tabs() const { return tabs_; }
  std::optional<GUID> SelectedProfile() const { return selectedProfile_; }
  int CurrentCommand() const { return currentCommand_; }
  // The page of a tab-strip command (0x81 to 0x88), else null.
  QWidget* PageOf(int command) const;
  QWidget* CurrentPage() const { return currentPageWidget_; }
  // Shows the page of a tab-strip command and selects its tab.
  void ShowPage(int command);
  // The profile item of `profile`, else null.
  QTreeWidgetItem* ItemOf(const GUID& profile) const;

 signals:
  // The program is to end (engine shutdown, session end, tray exit, remote connect).
  void quitRequested();

 public slots:
  void reject() override;
  void RestoreFromTray();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildControls();
  void buildTree();
  void placePageFrame();
  void buildPages();
  void attachPage(QWidget* page, CBaseTab* tab);
  CBaseTab* tabOf(int command) const;
  void updateLabels();
  void updateButtons();
  void onSelectionChanged(QTreeWidgetItem* item);
  void showPage(int command);
  void refreshMemory();
  void refreshProcessor();
  void refreshBattery();
  void requestQuit();
  bool hasTray() const;
  // Lets go of every pointer into the settings and profile lists.
  void detachPages();
  void queueRecovery(int loopLevel);
  static void clientNotifier(void* context, const char16_t* caption, const char16_t* text);
  // Fades the dialog out (150 ms) and hides it.
  void hideBlended();
  void startRestoreWatch();
  void stopRestoreWatch();
  CProfile* selected() const;

  std::int32_t startResult_ = 0;
  int showCommand_ = 1;
  std::filesystem::path dataFolder_;
  std::uint32_t sessionId_ = 0;
  bool quitRequested_ = false;
  bool reconnecting_ = false;
  bool recoveryQueued_ = false;
  int quietNotices_ = 0;  // failed calls that are expected (probes)
  bool hiding_ = false;
  QPointer<QPropertyAnimation> fade_;

  QTreeWidget* tree_ = nullptr;
  ui::CTabControl* tabs_ = nullptr;
  QWidget* pageFrame_ = nullptr;
  ui::CMeterControl* meter_ = nullptr;
  ui::CLEDControl* digits_ = nullptr;
  ui::CBatteryControl* battery_ = nullptr;
  ui::CTextBitmapButton* help_ = nullptr;
  ui::CTextBitmapButton* about_ = nullptr;
  ui::CTextBitmapButton* duplicate_ = nullptr;
  ui::CTextBitmapButton* delete_ = nullptr;
  ui::CTextBitmapButton* activate_ = nullptr;
  QTimer* timer_ = nullptr;

  std::unique_ptr<CEngine> engine_;
  std::unique_ptr<CTrayWindow> tray_;
  CTabGeneral* generalPage_ = nullptr;
  std::array<CTabDynamic*, 7> settingsPages_{};
  CBaseTab* currentPage_ = nullptr;
  QWidget* currentPageWidget_ = nullptr;
  int currentCommand_ = 0;
  // Held by GUID: the profile list is reloaded under the tree's feet.
  std::optional<GUID> selectedProfile_;
  ui::CpuLoadWindow cpu_;

  std::unique_ptr<plat::session::SessionSubscriber> sessions_;
  std::unique_ptr<plat::Event> restoreEvent_;
  std::thread restoreWatch_;
  std::atomic<bool> stopWatch_{false};
  Confirmer confirm_;
};

// The class of the GUI's windows, which the applications-shutdown fallback spares.
inline constexpr char16_t kMainDialogClass[] = u"ORVTAMREL2DLG";

// Named objects of the single-instance handling.
inline constexpr char16_t kInstanceMutexName[] = u"Local\\ORVTAMREL2DLG";
inline constexpr char16_t kRestoreEventName[] = u"Local\\ORVTAMREL2DLGRestore";
