/*
 * Shows the GUI's icon in the system tray and turns the entries chosen from its context menu into
 * actions on the main dialog and the engine. A menu entry carries a number, and a click passes
 * that number to OnCommand, which either acts on it directly or looks it up in menuProfiles_, the
 * table that PrepareMenu rewrites with each menu. Init supplies the dialog and the engine; without
 * an engine the profiles submenu stays empty. Quitting is only signalled here, so whoever is
 * connected to the signal carries it out.
 */
#include "ui/app/tray_window.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

#include <algorithm>

#include "ui/core/engine.h"
#include "ui/core/shell_helpers.h"
#include "ui/widgets/about_dlg.h"
#include "ui/widgets/bitmap_resources.h"

namespace {

QString uiString(std::uint32_t id, const char16_t* fallback) {
  return QString::fromStdU16String(ui::LoadUiString(id, fallback));
}

}  // namespace

CTrayWindow::CTrayWindow(QObject* parent) : QObject(parent) {
  setObjectName(QStringLiteral("TamrelUITrayWnd"));
  showAbout_ = [](QWidget* owner) {
    ui::CAboutDlg dlg(owner);
    dlg.exec();
  };
}

// The icon goes first because it still points at menu_. The menu has no parent that would delete
// it, so it is deleted here.
CTrayWindow::~CTrayWindow() {
  RemoveIcon();
  delete menu_;
}

void CTrayWindow::Init(QWidget* mainDialog, CEngine* engine) {
  InstallIcon(tooltip_, kIconId);
  mainDialog_ = mainDialog;
  engine_ = engine;
}

// Returns false when an icon is already installed or the desktop has no tray; IconShown can try
// again later.
bool CTrayWindow::InstallIcon(const QString& tooltip, std::uint32_t /*id*/) {
  if (installed_) return false;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  QIcon icon = LoadAppIcon();
  if (icon.isNull()) {
    const QImage picture = ui::withMagentaTransparent(ui::loadBitmapResource(ui::kIconApplication));
    if (!picture.isNull()) icon = QIcon(QPixmap::fromImage(picture));
  }
  icon_ = new QSystemTrayIcon(icon, this);
  if (!tooltip.isEmpty()) icon_->setToolTip(tooltip);
  if (!menu_) menu_ = new QMenu();
  icon_->setContextMenu(menu_);
  // The menu is built afresh each time it opens.
  connect(menu_, &QMenu::aboutToShow, this, [this] {
    menu_->clear();
    fillMenu(menu_);
  });
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) OnDoubleClick();
  });
  icon_->show();
  installed_ = true;
  return true;
}

bool CTrayWindow::IconShown() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  return installed_ || InstallIcon(tooltip_, kIconId);
}

void CTrayWindow::RemoveIcon() {
  if (!installed_) return;
  icon_->hide();
  delete icon_;
  icon_ = nullptr;
  installed_ = false;
}

// The text is kept even while there is no icon, because Init and IconShown pass it on to
// InstallIcon. An empty text is stored too, but leaves the tooltip on show unchanged.
void CTrayWindow::SetTooltipText(const QString& text) {
  tooltip_ = text;
  if (!text.isEmpty() && icon_) icon_->setToolTip(text);
}

void CTrayWindow::ShowBalloon(const QString& title, const QString& text) {
  if (title.isEmpty() || text.isEmpty() || !icon_) return;
  icon_->showMessage(title, text, QSystemTrayIcon::Information, 10000);
}

void CTrayWindow::fillMenu(QMenu* menu) {
  auto add = [this, menu](int id, const char16_t* fallback) {
    QAction* a = menu->addAction(uiString(static_cast<std::uint32_t>(id), fallback));
    a->setData(id);
    connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
    return a;
  };
  QAction* open = add(kCmdOpen, u"Open");
  QFont bold = open->font();
  bold.setBold(true);
  open->setFont(bold);  // the default item
  menu->setDefaultAction(open);
  add(kCmdHelp, u"Help");
  add(kCmdAbout, u"About");
  menu->addSeparator();
  add(kCmdExit, u"Exit");
  // PrepareMenu comes last because it places the profiles submenu by position among the entries
  // added above.
  PrepareMenu(menu);
}

QMenu* CTrayWindow::BuildMenu() {
  auto* menu = new QMenu();
  fillMenu(menu);
  return menu;
}

void CTrayWindow::PrepareMenu(QMenu* menu) {
  menuProfiles_.clear();
  auto* popup = new QMenu(uiString(kProfilesLabel, u"Profiles"), menu);
  if (engine_) {
    CProfiles& profiles = engine_->GetProfiles();
    // The command range holds 8192 - 4096 + 1 = 4097 profiles; those beyond that get no entry.
    const int count = std::min(profiles.GetCount(), kLastProfileCmd - kFirstProfileCmd + 1);
    for (int i = 0; i < count; ++i) {
      const CProfile* p = profiles.GetAt(i);
      if (!p) continue;
      // The number follows the list position, so the third profile (i = 2) gets 4098, and a null
      // entry leaves a gap instead of shifting the later ones.
      const int id = kFirstProfileCmd + i;
      const GUID guid = p->GetGuid();
      menuProfiles_[id] = guid;
      auto* a = new QAction(QString::fromStdU16String(p->GetName()), popup);
      a->setData(id);
      a->setCheckable(p->IsActive());
      a->setChecked(p->IsActive());
      connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
      // Each one goes first, so the finished submenu lists them in reverse order.
      const auto existing = popup->actions();
      popup->insertAction(existing.isEmpty() ? nullptr : existing.front(), a);
    }
  }
  const auto items = menu->actions();
  // For a menu from fillMenu, items[1] is Help, so the submenu lands between Open and Help; a menu
  // with fewer than two entries gets it at the end.
  menu->insertMenu(items.size() > 1 ? items[1] : nullptr, popup);
}

void CTrayWindow::OnCommand(int id) {
  switch (id) {
    case kCmdOpen:
      restoreMainDialog();
      return;
    case kCmdHelp:
      OpenHelp(mainDialog_);
      return;
    case kCmdAbout:
      // A modal About box runs its own event loop, in which a tray command can still arrive; the
      // flag keeps a second About choice from stacking another box.
      if (aboutOpen_) return;
      aboutOpen_ = true;
      restoreMainDialog();
      showAbout_(mainDialog_);
      aboutOpen_ = false;
      return;
    case kCmdExit:
      emit quitRequested();
      return;
    default:
      break;
  }
  if (id < kFirstProfileCmd || id > kLastProfileCmd || !engine_) return;
  // The profile named when the menu was built, wherever the list has moved it since.
  const auto it = menuProfiles_.find(id);
  if (it == menuProfiles_.end()) return;
  const GUID guid = it->second;
  CProfile* p = engine_->GetProfiles().FindByGuid(guid);
  if (!p) return;
  engine_->GetProfiles().SetActive(p);
  emit profileActivated(guid);
}

void CTrayWindow::OnDoubleClick() { restoreMainDialog(); }

void CTrayWindow::OnEndSession(bool ending) {
  if (ending) emit quitRequested();
}

void CTrayWindow::restoreMainDialog() {
  if (!mainDialog_) return;
  // The main dialog knows how to come back (it may be fading out).
  if (QMetaObject::invokeMethod(mainDialog_, "RestoreFromTray", Qt::DirectConnection)) return;
  // Reached when the dialog has no RestoreFromTray to invoke. Only the minimized bit is cleared,
  // so a maximized window comes back maximized.
  mainDialog_->setWindowState(mainDialog_->windowState() & ~Qt::WindowMinimized);
  mainDialog_->show();
  mainDialog_->raise();
  mainDialog_->activateWindow();
}
