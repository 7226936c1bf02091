#pragma once
// CTrayWindow: the notification-area icon of the GUI and its context menu
// (Open, the profiles, Help, About, Exit). The menu logic works without a
// system tray, so a machine without one still builds and runs it.
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>

#include "ky_guid.h"

class QMenu;
class QSystemTrayIcon;
class QWidget;
class CEngine;

class CTrayWindow : public QObject {
  Q_OBJECT
 public:
  // Menu command identifiers.
  static constexpr std::uint32_t kIconId = 206;
  static constexpr int kCmdOpen = 32783;
  static constexpr int kCmdHelp = 32785;
  static constexpr int kCmdAbout = 32786;
  static constexpr int kCmdExit = 32787;
  static constexpr int kFirstProfileCmd = 4096;
  static constexpr int kLastProfileCmd = 8192;
  static constexpr std::uint32_t kProfilesLabel = 1002;

  explicit CTrayWindow(QObject* parent = nullptr);
  ~CTrayWindow() override;

  // Installs the icon (when the desktop has a tray) and keeps both.
  void Init(QWidget* mainDialog, CEngine* engine);
  bool InstallIcon(const QString& tooltip, std::uint32_t id);
  void RemoveIcon();
  void SetTooltipText(const QString& text);
  void ShowBalloon(const QString& title, const QString& text);
  bool IsInstalled() const { return installed_; }
  // The desktop has a tray and the icon is in it (installed now if the tray
  // came after Init).
  bool IconShown();

  // The context menu as a right click shows it, built from the current
  // profile list. The profile commands remember which profile each names.
  QMenu* BuildMenu();
  void PrepareMenu(QMenu* menu);
  // Runs a menu command; unknown identifiers do nothing.
  void OnCommand(int id);
  // A double click on the icon.
  void OnDoubleClick();
  // The end of the user's session: the program quits.
  void OnEndSession(bool ending);

  bool AboutOpen() const { return aboutOpen_; }
  // Replaces the modal About box (tests); the default shows CAboutDlg.
  void SetAboutShower(std::function<void(QWidget* owner)> shower) { showAbout_ = std::move(shower); }

 signals:
  // Exit or the end of the session.
  void quitRequested();
  // A profile was activated from the menu.
  void profileActivated(GUID profile);

 private:
  void restoreMainDialog();
  void fillMenu(QMenu* menu);

  QPointer<QWidget> mainDialog_;
  CEngine* engine_ = nullptr;
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  bool installed_ = false;
  bool aboutOpen_ = false;
  QString tooltip_;
  std::map<int, GUID> menuProfiles_;  // built with the menu
  std::function<void(QWidget*)> showAbout_;
};
