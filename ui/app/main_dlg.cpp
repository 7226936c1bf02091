/*
 * Runs the main window: it connects to the engine, lists the profiles in a tree under their
 * classes and shows one settings page at a time for the selected profile. Start() builds in a
 * fixed order, engine wrapper, controls, pages, then tree, because each step uses the earlier
 * ones. The selection is held as a GUID and looked up through selected() when needed, since a
 * reload or reconnect replaces the profile list. Session changes and second starts come from other
 * threads and are queued to the GUI thread. Failed library calls lead to one delayed reconnect,
 * and the ways to end the program meet in requestQuit().
 */
#include "ui/app/main_dlg.h"

#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QShortcut>
#include <QThread>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>

#include "ky_client.h"
#include "platform/ipc/event.h"
#include "platform/power/power.h"
#include "platform/power/session.h"
#include "ui/app/tray_window.h"
#include "ui/core/engine.h"
#include "ui/core/profile.h"
#include "ui/core/shell_helpers.h"
#include "ui/pages/tab_dynamic.h"
#include "ui/pages/tab_general.h"
#include "ui/widgets/battery_control.h"
#include "ui/widgets/dialog_support.h"
#include "ui/widgets/led_control.h"
#include "ui/widgets/meter_control.h"
#include "ui/widgets/tab_control.h"
#include "ui/widgets/text_bitmap_button.h"
#include "ui/widgets/ui_strings.h"

namespace {

// Only profile items carry data under this role, which is how guidOf() tells them from class
// items.
constexpr int kGuidRole = Qt::UserRole + 1;
const QColor kBackground(0x31, 0x31, 0x31);
const QColor kActiveText(0x00, 0xFF, 0x00);

QString uiString(std::uint32_t id, const char16_t* fallback) {
  return QString::fromStdU16String(ui::LoadUiString(id, fallback));
}

QString productTitle() {
  std::u16string t;
  GetWindowTitle(t);
  return QString::fromStdU16String(t);
}

std::mutex gNoticeLock;  // guards gNotice
CMainDlg::FailureNotice gNotice;

// The notice is copied under the lock and called after its release, so a notice that sets another
// one cannot deadlock. When a notice is set, no message box opens and the warning flag has no
// effect.
void showFailure(QWidget* owner, const QString& caption, const QString& text, bool warning = false) {
  CMainDlg::FailureNotice notice;
  {
    std::lock_guard<std::mutex> lock(gNoticeLock);
    notice = gNotice;
  }
  if (notice) {
    notice(owner, caption, text);
    return;
  }
  if (warning) QMessageBox::warning(owner, caption, text);
  else QMessageBox::critical(owner, caption, text);
}

// The caption of the client library's failed calls.
const QString kRtcCaption = QStringLiteral("RTC Exception!");

// Gives nothing for a null item, a class item or text that does not parse, so callers need a
// single check for all three.
std::optional<GUID> guidOf(const QTreeWidgetItem* item) {
  if (item == nullptr) return std::nullopt;
  const QVariant v = item->data(0, kGuidRole);
  if (!v.isValid()) return std::nullopt;
  const std::u16string text = v.toString().toStdU16String();
  GUID g{};
  if (CEngine::TextToGuid(text, &g) != 0) return std::nullopt;
  return g;
}

QString guidText(const GUID& g) {
  std::u16string t;
  CEngine::GuidToText(t, g);
  return QString::fromStdU16String(t);
}

}  // namespace

// An empty notice brings the message boxes back, because showFailure() tests it before use.
void CMainDlg::SetFailureNotice(FailureNotice notice) {
  std::lock_guard<std::mutex> lock(gNoticeLock);
  gNotice = std::move(notice);
}

CMainDlg::CMainDlg(int showCommand, std::filesystem::path dataFolder)
    : QDialog(nullptr), showCommand_(showCommand), dataFolder_(std::move(dataFolder)) {
  setObjectName(QStringLiteral("ORVTAMREL2DLG"));
  // Any answer other than Yes, closing the box included, counts as a refusal.
  confirm_ = [](QWidget* owner, const QString& caption, const QString& text) {
    return QMessageBox::question(owner, caption, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  };
}

CMainDlg::~CMainDlg() {
  // Only a dialog that connected, and whose engine is not yet marked as gone, probes it here. The
  // raised quietNotices_ keeps a failed probe from queuing a reconnect in a dialog that is being
  // destroyed.
  if (startResult_ == 1 && engine_ && !engine_->EngineShutDown()) {
    // An engine that has gone gets no inactive mark and no unregistration
    // (each would only fail with a message).
    ++quietNotices_;
    if (!CEngine::EngineAnswers()) {
      KYUninitializeTamrelEngine();
      engine_->SetEngineShutDown();
    }
    --quietNotices_;
  }
  // Start() registered this dialog as the notifier's context, so the registration has to end
  // before the object does.
  KYSetClientNotifier(nullptr, nullptr);
  if (startResult_ == 1) {
    sessions_.reset();
    stopRestoreWatch();
    // The position is saved under the same showCommand_ condition under which Start() loads it.
    if (showCommand_ == 1) SaveLastPos(WindowRect::fromQRect(geometry()));
    tray_.reset();
    WriteMainDialogHandle(0);
  }
  if (timer_) timer_->stop();
  // The pages use the engine wrapper: they go before it.
  currentPage_ = nullptr;
  currentPageWidget_ = nullptr;
  // The pages are children of the dialog. Left to Qt, they would be deleted by the base class
  // destructor, after the engine_ member is already gone.
  delete generalPage_;
  for (CTabDynamic*& page : settingsPages_) {
    delete page;
    page = nullptr;
  }
}

// Returns false in two cases: silently for a remote session without permission, and after a
// message when the engine cannot be reached. main() enters the event loop only on true.
bool CMainDlg::Start() {
  plat::session::processIdToSessionId(static_cast<std::uint32_t>(::getpid()), &sessionId_);
  if (ReadAllowRemoteDesktop() == 0 && sessionId_ != plat::session::activeConsoleSessionId()) {
    return false;  // a remote session without permission: end silently
  }

  KYSetClientNotifier(&CMainDlg::clientNotifier, this);
  engine_ = std::make_unique<CEngine>(dataFolder_);
  // The pointer turns null once the dialog is deleted, so a notification delivered after that is
  // dropped.
  QPointer<CMainDlg> self(this);
  const bool connected = engine_->Initialize(this, [self](const _KYNotificationInfo& info) {
    if (self) self->OnNotification(info);
  });
  // The destructor, OnClientNotice() and RecoverConnection() all test for 1. With 0 there is no
  // reconnect, no saved position and no main dialog handle to clear.
  startResult_ = connected ? 1 : 0;
  if (!connected) {
    showFailure(this, productTitle(), uiString(5003, u"The Tamrel Utility engine could not be reached."));
    return false;
  }

  // The handle a second instance uses to restore this one.
  WriteMainDialogHandle(static_cast<std::uint32_t>(::getpid()));
  SetWindowIcon(this);
  setWindowTitle(productTitle());
  buildControls();
  buildPages();

  // The first page is shown while nothing is selected yet; buildTree() then picks a profile and
  // passes it to that page.
  showPage(kCmdGeneralPage);
  buildTree();

  tray_ = std::make_unique<CTrayWindow>();
  tray_->Init(this, engine_.get());
  connect(tray_.get(), &CTrayWindow::quitRequested, this, &CMainDlg::requestQuit);
  connect(tray_.get(), &CTrayWindow::profileActivated, this, [this](GUID) { updateLabels(); });

  meter_->SetMeterCount(2);
  meter_->SetLabel(0, uiString(160, u"CPU"));
  meter_->SetLabel(1, uiString(161, u"MEM"));
  // Fills the gauges now, as the timer's first tick comes a second after it starts.
  OnTimer();

  resize(800, 560);
  setMinimumSize(640, 480);
  // The saved rectangle is fitted to the whole virtual desktop, so a place on a second monitor
  // still counts as on screen. If there is no saved position, the window is centred on the primary
  // screen's available area.
  if (showCommand_ == 1) {
    WindowRect last;
    if (LoadLastPos(last) == ui::kSOk) {
      const WindowRect fitted = FitToScreen(last, QGuiApplication::primaryScreen()
                                                      ? QGuiApplication::primaryScreen()->virtualGeometry()
                                                      : QRect(0, 0, 1920, 1080));
      setGeometry(fitted.toQRect());
    } else if (QScreen* s = QGuiApplication::primaryScreen()) {
      QRect r = geometry();
      r.moveCenter(s->availableGeometry().center());
      move(r.topLeft());
    }
  }

  timer_ = new QTimer(this);
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, &CMainDlg::OnTimer);
  timer_->start();

  sessions_ = std::make_unique<plat::session::SessionSubscriber>([this](std::uint32_t event, std::uint32_t id) {
    // Arrives on the subscriber's thread; handled on the GUI thread. The
    // subscriber ends before the dialog, and Qt drops calls to a deleted one.
    QMetaObject::invokeMethod(
        this, [this, event, id] { OnSessionChange(event, id); }, Qt::QueuedConnection);
  });
  sessions_->start();
  startRestoreWatch();
  return true;
}

void CMainDlg::buildControls() {
  ui::applyDialogColours(this);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kBackground);
  pal.setColor(QPalette::WindowText, Qt::white);
  setPalette(pal);
  setAutoFillBackground(true);

  tree_ = new QTreeWidget(this);
  tree_->setObjectName(QStringLiteral("1018"));
  tree_->setHeaderHidden(true);
  tree_->setColumnCount(1);
  tree_->setFixedWidth(230);
  tree_->setRootIsDecorated(true);
  QPalette tp = tree_->palette();
  tp.setColor(QPalette::Base, Qt::black);
  tp.setColor(QPalette::Window, Qt::black);
  tp.setColor(QPalette::Text, Qt::white);
  tp.setColor(QPalette::WindowText, Qt::white);
  tree_->setPalette(tp);
  tree_->setStyleSheet(QStringLiteral("QTreeWidget { background: black; color: white; border: 1px solid #555; }"));
  connect(tree_, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* current, QTreeWidgetItem*) { onSelectionChanged(current); });

  tabs_ = new ui::CTabControl(this);
  tabs_->setObjectName(QStringLiteral("1003"));
  // pageFrame_ is in no layout. This filter lets placePageFrame() follow each move and resize of
  // the strip.
  tabs_->installEventFilter(this);
  connect(tabs_, &ui::CTabControl::command, this, [this](int command) { showPage(command); });

  // The pages fill this frame.
  pageFrame_ = new QWidget(this);
  pageFrame_->setObjectName(QStringLiteral("1013"));

  meter_ = new ui::CMeterControl(this);
  meter_->setObjectName(QStringLiteral("1004"));
  meter_->setMinimumHeight(110);
  digits_ = new ui::CLEDControl(this);
  digits_->setObjectName(QStringLiteral("1005"));
  digits_->setFixedSize(110, 40);
  battery_ = new ui::CBatteryControl(this);
  battery_->setObjectName(QStringLiteral("1012"));
  battery_->setFixedSize(110, 60);

  const auto images = ui::makeButtonImageList();
  auto makeButton = [this, &images](int id, const char16_t* text) {
    auto* b = new ui::CTextBitmapButton(QString::fromStdU16String(text), this);
    b->setObjectName(QString::number(id));
    b->SetImageList(images);
    return b;
  };
  help_ = makeButton(kIdHelp, u"Help");
  about_ = makeButton(kIdAbout, u"About");
  duplicate_ = makeButton(kIdDuplicate, u"Duplicate");
  delete_ = makeButton(kIdDelete, u"Delete");
  activate_ = makeButton(kIdActivate, u"Activate");
  connect(help_, &QPushButton::clicked, this, &CMainDlg::OnHelp);
  connect(about_, &QPushButton::clicked, this, &CMainDlg::OnAbout);
  connect(duplicate_, &QPushButton::clicked, this, &CMainDlg::OnDuplicate);
  connect(delete_, &QPushButton::clicked, this, &CMainDlg::OnDelete);
  connect(activate_, &QPushButton::clicked, this, &CMainDlg::OnActivate);
  connect(new QShortcut(QKeySequence::HelpContents, this), &QShortcut::activated, this, &CMainDlg::OnHelp);


  // The strip's outline frames the page area; the frame sits inside it.
  auto* top = new QHBoxLayout;
  top->addWidget(tree_);
  top->addWidget(tabs_, 1);

  auto* gauges = new QVBoxLayout;
  gauges->addWidget(battery_);
  gauges->addWidget(digits_);
  auto* bottom = new QHBoxLayout;
  bottom->addLayout(gauges);
  bottom->addWidget(meter_, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(help_);
  buttons->addWidget(about_);
  buttons->addStretch(1);
  buttons->addWidget(duplicate_);
  buttons->addWidget(delete_);
  buttons->addWidget(activate_);

  auto* outer = new QVBoxLayout(this);
  outer->addLayout(top, 1);
  outer->addLayout(bottom);
  outer->addLayout(buttons);
}

QWidget* CMainDlg::Control(int id) const {
  switch (id) {
    case kIdTree: return tree_;
    case kIdTabs: return tabs_;
    case kIdPageFrame: return pageFrame_;
    case kIdMeter: return meter_;
    case kIdDigits: return digits_;
    case kIdBattery: return battery_;
    case kIdHelp: return help_;
    case kIdAbout: return about_;
    case kIdDuplicate: return duplicate_;
    case kIdDelete: return delete_;
    case kIdActivate: return activate_;
    default: return nullptr;
  }
}

// Null when nothing is selected or when the profile has left the list. Use the pointer at once and
// do not store it: a reload of the list makes it invalid.
CProfile* CMainDlg::selected() const {
  if (!selectedProfile_ || !engine_) return nullptr;
  return engine_->GetProfiles().FindByGuid(*selectedProfile_);
}

QTreeWidgetItem* CMainDlg::ItemOf(const GUID& profile) const {
  if (!tree_) return nullptr;
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* cls = tree_->topLevelItem(i);
    for (int j = 0; j < cls->childCount(); ++j) {
      const auto g = guidOf(cls->child(j));
      if (g && *g == profile) return cls->child(j);
    }
  }
  return nullptr;
}

// Making the item current triggers onSelectionChanged(), which records the GUID and updates the
// buttons and the page. False means that the profile has no item in the tree.
bool CMainDlg::SelectProfile(const GUID& profile) {
  QTreeWidgetItem* item = ItemOf(profile);
  if (!item) return false;
  tree_->setCurrentItem(item);
  return true;
}

// Rebuilds the tree from the list as it stands. The old selection survives only if its profile is
// still listed. If the selected profile was deleted elsewhere, selected() is null after the
// reload, so keep is empty and the active profile is picked instead.
void CMainDlg::buildTree() {
  if (!tree_ || !engine_) return;
  // Keep the user's selection across a rebuild: whatever the user types
  // next belongs to the profile still shown as selected.
  const std::optional<GUID> keep = selected() ? selectedProfile_ : std::nullopt;
  {
    // With signals blocked, clearing cannot call onSelectionChanged() for items that are going
    // away.
    const QSignalBlocker block(tree_);
    tree_->clear();
  }
  selectedProfile_.reset();
  CProfiles& profiles = engine_->GetProfiles();
  QFont bold = tree_->font();
  bold.setWeight(QFont::Bold);
  std::optional<GUID> active;
  for (std::int32_t i = 0; i < profiles.GetCount(); ++i) {
    const CProfile* p = profiles.GetAt(i);
    if (!p) continue;
    const QString cls = QString::fromStdU16String(p->GetClass());
    QTreeWidgetItem* root = nullptr;
    // Profiles with the same class text share one class item, and classes appear in the order of
    // their first profile.
    for (int r = 0; r < tree_->topLevelItemCount() && !root; ++r) {
      if (tree_->topLevelItem(r)->text(0) == cls) root = tree_->topLevelItem(r);
    }
    if (!root) {
      const QSignalBlocker block(tree_);
      root = new QTreeWidgetItem(tree_, QStringList{cls});
      root->setFont(0, bold);
      root->setForeground(0, Qt::white);
      root->setBackground(0, Qt::black);
      root->setExpanded(true);
    }
    auto* item = new QTreeWidgetItem(root, QStringList{QString::fromStdU16String(p->GetName())});
    item->setData(0, kGuidRole, guidText(p->GetGuid()));
    root->setExpanded(true);
    if (p->IsActive()) active = p->GetGuid();
  }
  const std::optional<GUID> pick = keep ? keep : active;
  // Signals are live again here on purpose: selectedProfile_ was reset above, and only
  // onSelectionChanged() sets it again.
  if (pick) SelectProfile(*pick);
  // No page may keep a pointer into a list that was reloaded: hidden pages
  // let go, the shown one gets the selected profile of the list as it is now.
  for (int c = kCmdGeneralPage; c <= kCmdGeneralPage + 7; ++c) {
    CBaseTab* tab = tabOf(c);
    if (!tab) continue;
    // Needed even after SelectProfile(): with nothing to pick, that call is skipped and the page
    // would keep its old pointer.
    if (tab == currentPage_) tab->SetProfile(selected());
    else if (tab->Profile() != nullptr) tab->SetProfile(nullptr);
  }
  updateLabels();
}

// Each text is built afresh from the profile's name, so repeated calls do not pile up marks:
// "Quiet" becomes "Quiet (active)" and later plain "Quiet" again. Items whose profile is no longer
// listed are left alone.
void CMainDlg::updateLabels() {
  if (!tree_ || !engine_) return;
  const QString activeMark = uiString(1000, u"(active)");
  QFont normal = tree_->font();
  QFont bold = normal;
  bold.setWeight(QFont::Bold);
  CProfiles& profiles = engine_->GetProfiles();
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* cls = tree_->topLevelItem(i);
    for (int j = 0; j < cls->childCount(); ++j) {
      QTreeWidgetItem* item = cls->child(j);
      const auto g = guidOf(item);
      const CProfile* p = g ? profiles.FindByGuid(*g) : nullptr;
      if (!p) continue;
      QString text = QString::fromStdU16String(p->GetName());
      if (p->IsActive()) {
        text += QLatin1Char(' ') + activeMark;
        item->setFont(0, bold);
        item->setForeground(0, kActiveText);
      } else {
        item->setFont(0, normal);
        item->setForeground(0, Qt::white);
      }
      item->setText(0, text);
    }
  }
  // An activation made elsewhere changes what the selected profile offers.
  updateButtons();
}

// Delete is hidden for active and built-in profiles, while Activate is only greyed out. With
// nothing selected, both buttons keep their last state.
void CMainDlg::updateButtons() {
  const CProfile* p = selected();
  if (!p) return;
  const bool active = p->IsActive();
  delete_->setVisible(!active && !isBuiltInSchemeGuid(p->GetGuid()));
  activate_->setEnabled(!active);
}

// A click on a class item changes nothing: the last profile stays selected and its page stays
// filled.
void CMainDlg::onSelectionChanged(QTreeWidgetItem* item) {
  const auto g = guidOf(item);
  if (!g) return;  // a class item
  selectedProfile_ = *g;
  updateButtons();
  if (currentPage_) currentPage_->SetProfile(selected());
}

namespace {
// Settings pages in strip order with their tab indexes (1 and 7 have no page).
constexpr std::array<std::int32_t, 7> kPageTabIndexes = {4, 0, 5, 3, 6, 2, 8};
}  // namespace

// Page i answers to command kCmdGeneralPage + 1 + i. For i = 2 that is tab index 5 and command
// kCmdGeneralPage + 3. A page without visible settings is still created but gets no tab, so the
// commands of later pages do not shift.
void CMainDlg::buildPages() {
  generalPage_ = new CTabGeneral(this);
  attachPage(generalPage_, generalPage_);
  tabs_->AddTab(kCmdGeneralPage);
  for (std::size_t i = 0; i < settingsPages_.size(); ++i) {
    auto* page = new CTabDynamic(this);
    settingsPages_[i] = page;
    attachPage(page, page);
    page->SetTabIndex(kPageTabIndexes[i]);
    if (!page->HasNoVisibleSetting()) tabs_->AddTab(static_cast<std::uint32_t>(kCmdGeneralPage + 1 + i));
  }
}

// Both arguments are the same object, seen as a widget and as a tab. Its parent is the dialog and
// not pageFrame_, so it covers the frame by geometry and raise(). The tab gets a plain engine
// pointer; the dialog keeps ownership.
void CMainDlg::attachPage(QWidget* page, CBaseTab* tab) {
  page->setWindowFlags(Qt::Widget);
  page->setParent(this);
  page->setGeometry(pageFrame_->geometry());
  page->hide();
  page->setEnabled(false);
  tab->SetParentWnd(this);
  tab->SetEngine(engine_.get());
}

// kCmdGeneralPage + 1 maps to settingsPages_[0]. A command outside the range gives null, which
// showPage() ignores. tabOf() must keep the same mapping, because showPage() uses both for one
// command.
QWidget* CMainDlg::PageOf(int command) const {
  if (command == kCmdGeneralPage) return generalPage_;
  const int i = command - kCmdGeneralPage - 1;
  if (i < 0 || i >= static_cast<int>(settingsPages_.size())) return nullptr;
  return settingsPages_[static_cast<std::size_t>(i)];
}

CBaseTab* CMainDlg::tabOf(int command) const {
  if (command == kCmdGeneralPage) return generalPage_;
  const int i = command - kCmdGeneralPage - 1;
  if (i < 0 || i >= static_cast<int>(settingsPages_.size())) return nullptr;
  return settingsPages_[static_cast<std::size_t>(i)];
}

void CMainDlg::ShowPage(int command) {
  showPage(command);
  // The strip echoes the command from the event loop; that page is shown already.
  if (tabs_) tabs_->SelectItem(QPoint(), static_cast<std::uint32_t>(command));
}

void CMainDlg::showPage(int command) {
  QWidget* page = PageOf(command);
  CBaseTab* tab = tabOf(command);
  // Leaving early for the page already shown also ends the strip's echo after ShowPage().
  if (!page || !tab || page == currentPageWidget_) return;
  QWidget* previous = currentPageWidget_;
  currentCommand_ = command;
  currentPage_ = tab;
  currentPageWidget_ = page;
  if (previous && previous != page) {
    previous->hide();
    previous->setEnabled(false);
  }
  page->setEnabled(true);
  page->show();
  activate_->setVisible(true);
  // A selection change reaches only the page that is shown, so a page coming into view must be
  // given the current profile here.
  tab->SetProfile(selected());
  // placePageFrame() moves only the current page, so a page that was hidden during a resize still
  // has its old geometry.
  page->setGeometry(pageFrame_->geometry());
  page->raise();
}

void CMainDlg::OnDuplicate() {
  const CProfile* p = selected();
  if (!p) return;
  QString name = ui::fillFormat(uiString(1001, u"Copy of %s"), QString::fromStdU16String(p->GetName()));
  std::u16string n = name.toStdU16String();
  // The limit counts UTF-16 units, not characters. A name of 130 units is cut to 127; if the last
  // of these is 0xD83D, the first half of an emoji, 126 remain.
  if (n.size() > 127) n.resize(127);
  // Cutting must not leave half a surrogate pair.
  if (!n.empty() && n.back() >= 0xD800 && n.back() <= 0xDBFF) n.pop_back();
  engine_->GetProfiles().Duplicate(p, n, p->GetDescription());
  // The rebuild keeps the source profile selected, not the copy.
  buildTree();
}

void CMainDlg::OnDelete() {
  const CProfile* p = selected();
  if (!p || isBuiltInSchemeGuid(p->GetGuid()) || p->IsActive()) return;
  const QString text = ui::fillFormat(uiString(5001, u"Delete the profile \"%s\"?"),
                                      QString::fromStdU16String(p->GetName()));
  if (!confirm_(this, QStringLiteral("Tamrel Utility"), text)) return;
  // The dialog may have been re-entered while asking: look the profile up again.
  p = selected();
  // A notification may have rebuilt the tree while the question was open. If the profile vanished,
  // the active one is now selected, and the IsActive() test keeps that one from being deleted in
  // its place.
  if (!p || p->IsActive()) return;
  engine_->GetProfiles().Delete(p);
  // With no selection to keep, buildTree() moves on to the active profile.
  selectedProfile_.reset();
  buildTree();
}

void CMainDlg::OnActivate() {
  CProfile* p = selected();
  if (!p) return;
  engine_->GetProfiles().SetActive(p);
  updateLabels();
  delete_->setVisible(false);
  activate_->setEnabled(false);
}

void CMainDlg::OnAbout() {
  if (tray_) tray_->OnCommand(CTrayWindow::kCmdAbout);
}

void CMainDlg::OnHelp() { OpenHelp(this); }

void CMainDlg::OnTimer() {
  refreshMemory();
  refreshProcessor();
  refreshBattery();
}

void CMainDlg::refreshMemory() {
  const std::int32_t load = ui::ReadMemoryLoad().value_or(0);
  meter_->SetText(1, QString::asprintf("%d%%", load));
  meter_->SetValue(1, load);
}

void CMainDlg::refreshProcessor() {
  // A failed reading adds no sample, so the load shown comes from the samples taken before.
  if (const auto sample = ui::ReadSystemTimes()) cpu_.Add(*sample);
  const std::int32_t load = cpu_.Load();
  meter_->SetText(0, QString::asprintf("%d%%", load));
  meter_->SetValue(0, load);
}

// Charge and remaining time are shown only for a mobile machine running on DC; otherwise the
// digits hold a plain label. A remaining time of 5400 seconds gives 1 hour and 1800 / 60 = 30
// minutes, shown as "01:30". A failed query or an unknown time shows dashes.
void CMainDlg::refreshBattery() {
  if (engine_ && engine_->GetPowerSource() == KY_DC && IsMobile()) {
    battery_->SetOnBattery(true);
    plat::power::SystemPowerStatus status{};
    if (plat::power::getSystemPowerStatus(&status) != 0) {
      battery_->SetPercent(0);
      digits_->SetText(uiString(149, u"--:--"));
      return;
    }
    battery_->SetPercent(status.BatteryLifePercent);
    if (status.BatteryLifeTime == 0xFFFFFFFFu) {
      digits_->SetText(uiString(149, u"--:--"));
    } else {
      const std::uint32_t hours = status.BatteryLifeTime / 3600;
      const std::uint32_t minutes = status.BatteryLifeTime % 3600 / 60;
      digits_->SetText(QString::asprintf("%02u:%02u", hours, minutes));
    }
    return;
  }
  battery_->SetOnBattery(false);
  digits_->SetText(uiString(138, u"Battery"));
}

void CMainDlg::OnNotification(const _KYNotificationInfo& info) {
  if (!engine_) return;
  switch (info.notificationType) {
    case ActiveProfileChanged:
      engine_->GetProfiles().MarkActive(info.profileGuid);
      updateLabels();
      return;
    case ProfileAdded:
    case ProfileDeleted:
    case ProfileInfoChanged:
    case ProfileClassInfoChanged:
      // The reload invalidates the profile pointers held by pages, so buildTree() has to follow
      // directly to replace or clear them.
      engine_->GetProfiles().Load();
      buildTree();
      return;
    case Engine_Shutdown:
      // Marking the wrapper as shut down keeps RecoverConnection() and the destructor from
      // contacting an engine that has gone.
      KYUninitializeTamrelEngine();
      engine_->SetEngineShutDown();
      requestQuit();
      return;
    case PropertyValueChanged:
    case PropertyInfoChanged:
    case PropertyArrayValueDeleted:
    case PropertyArrayValueAdded:
      // Only a settings page on display takes property changes; the general page fails the cast
      // and ignores them.
      if (auto* page = dynamic_cast<CTabDynamic*>(currentPage_)) page->OnNotification(info);
      return;
    default:
      return;
  }
}

void CMainDlg::OnSessionChange(std::uint32_t event, std::uint32_t sessionId) {
  // sessionId_ was read in Start(); events of other users' sessions are dropped.
  if (sessionId != sessionId_ || !engine_) return;
  if (event == plat::session::kConsoleConnect) {
    engine_->SelectLanguage();
  } else if (event == plat::session::kRemoteConnect) {
    if (ReadAllowRemoteDesktop() == 0) requestQuit();
    else engine_->SelectLanguage();
  }
}

void CMainDlg::OnEndSession(bool ending) {
  if (ending) requestQuit();
}

// The library may call this on any thread. The texts are copied first, since a queued message is
// shown after this call has returned. That message is bound to the application and not to the
// dialog, so it does not depend on context.
void CMainDlg::clientNotifier(void* context, const char16_t* caption, const char16_t* text) {
  const QString c = caption ? QString::fromUtf16(caption) : QString();
  const QString t = text ? QString::fromUtf16(text) : QString();
  auto* app = QCoreApplication::instance();
  if (!app) return;
  if (QThread::currentThread() == app->thread() && context != nullptr) {
    static_cast<CMainDlg*>(context)->OnClientNotice(c, t);
    return;
  }
  // Another thread (the receiver) must not wait for the GUI thread.
  QMetaObject::invokeMethod(app, [c, t] { showFailure(nullptr, c, t, true); }, Qt::QueuedConnection);
}

void CMainDlg::OnClientNotice(const QString& caption, const QString& text) {
  // Recovery hangs on an exact match with the library's caption. Other notices, and those that
  // come before the start has succeeded, are only shown.
  if (caption != kRtcCaption || startResult_ != 1) {
    showFailure(nullptr, caption, text, true);
    return;
  }
  // A failed call: the connection is made again once the call that failed
  // has returned (it may still use the lists that a new connection replaces).
  if (quietNotices_ > 0 || reconnecting_ || recoveryQueued_ || quitRequested_) return;
  // Folds a burst of failures into one recovery: three failed calls in one handler queue a single
  // reconnect.
  recoveryQueued_ = true;
  queueRecovery(QThread::currentThread()->loopLevel());
}

// Runs the recovery from the event loop of the failed call: a modal loop
// opened further down that call (a message box) must end first, or the
// call would go on with lists the new connection has freed.
void CMainDlg::queueRecovery(int loopLevel) {
  // Suppose a call fails at loop level 1 and then opens a message box, which runs level 2. The
  // timer fires inside the box, finds 2 > 1 and tries again every 50 ms. Once the box closes the
  // level is 1 and the reconnect runs. Without a nested loop the first delay is 0.
  QTimer::singleShot(loopLevel < QThread::currentThread()->loopLevel() ? 50 : 0, this, [this, loopLevel] {
    if (QThread::currentThread()->loopLevel() > loopLevel) {
      queueRecovery(loopLevel);
      return;
    }
    recoveryQueued_ = false;
    RecoverConnection();
  });
}

void CMainDlg::detachPages() {
  for (int c = kCmdGeneralPage; c <= kCmdGeneralPage + 7; ++c) {
    if (CBaseTab* tab = tabOf(c)) tab->SetProfile(nullptr);
  }
}

void CMainDlg::RecoverConnection() {
  if (reconnecting_ || quitRequested_ || !engine_ || startResult_ != 1 || engine_->EngineShutDown()) return;
  // While this is set, failures reported by the reconnect itself queue no further recovery, and a
  // second start does not probe the engine.
  reconnecting_ = true;
  detachPages();
  bool ok = false;
  {
    ui::WaitCursor wait;
    ok = engine_->Reconnect();
  }
  reconnecting_ = false;
  if (!ok) {
    // As a start that fails: the message, then the program ends.
    engine_->SetEngineShutDown();
    // The engine is marked as shut down before this message, because a message box runs an event
    // loop in which a second start could otherwise begin another reconnect.
    showFailure(this, productTitle(),
                uiString(5003, u"The Tamrel Utility engine could not be reached."));
    requestQuit();
    return;
  }
  // Detaching the pages left selectedProfile_ untouched, so the same profile is found again by
  // GUID in the new list.
  buildTree();
}

// The window comes back first, whatever state the engine is in. The probe is kept quiet because a
// failure is handled right here instead of through the queue.
void CMainDlg::OnSecondStart() {
  RestoreFromTray();
  if (startResult_ != 1 || !engine_ || reconnecting_ || engine_->EngineShutDown()) return;
  ++quietNotices_;
  const bool answers = CEngine::EngineAnswers();
  --quietNotices_;
  if (!answers) RecoverConnection();
}

// The flag stops later recoveries. main() receives the signal through a queued connection, so the
// caller finishes before the event loop ends.
void CMainDlg::requestQuit() {
  quitRequested_ = true;
  emit quitRequested();
}

bool CMainDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tabs_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) placePageFrame();
  return QDialog::eventFilter(watched, event);
}

void CMainDlg::placePageFrame() {
  if (!tabs_ || !pageFrame_) return;
  // With an item height of 20 this gives max(20, 24) + 8 = 32. A strip of 500 by 300 then leaves a
  // frame of 488 by 262.
  const int tabHeight = std::max(tabs_->defaultItemHeight(), 24) + 8;
  const QRect strip = tabs_->geometry();
  pageFrame_->setGeometry(strip.adjusted(6, tabHeight, -6, -6));
  if (currentPageWidget_) {
    currentPageWidget_->setGeometry(pageFrame_->geometry());
    currentPageWidget_->raise();
  }
}

// Hiding is only safe while the tray icon can bring the dialog back.
bool CMainDlg::hasTray() const { return tray_ && tray_->IconShown(); }

// Escape ends up here. QDialog's own version would hide the window even with no tray icon to bring
// it back.
void CMainDlg::reject() {
  if (hasTray()) {
    hideBlended();
    return;
  }
  // No tray: the task bar (or a second start) brings it back.
  showMinimized();
}

void CMainDlg::hideBlended() {
  // A second request during the fade is ignored, so two animations never compete for the opacity.
  if (!isVisible() || hiding_) return;
  hiding_ = true;
  auto* fade = new QPropertyAnimation(this, "windowOpacity", this);
  fade_ = fade;
  fade->setDuration(150);
  fade->setStartValue(1.0);
  fade->setEndValue(0.0);
  connect(fade, &QPropertyAnimation::finished, this, [this] {
    hide();
    // Opacity is restored once the window is hidden; otherwise the next show would be fully
    // transparent.
    setWindowOpacity(1.0);
    hiding_ = false;
  });
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void CMainDlg::closeEvent(QCloseEvent* event) {
  // Qt must not close the window itself: it is either faded out or left open until the program
  // ends.
  event->ignore();
  if (hasTray()) {
    hideBlended();
    return;
  }
  // No tray to come back from or to exit with: closing ends the program.
  requestQuit();
}

void CMainDlg::RestoreFromTray() {
  if (fade_) fade_->stop();  // stopped, it neither hides nor finishes
  // A stopped animation does not emit finished, so the flag and the opacity have to be reset by
  // hand.
  hiding_ = false;
  setWindowOpacity(1.0);
  // Clears only the minimised bit, so a maximised window comes back maximised.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void CMainDlg::startRestoreWatch() {
  plat::ErrorCode rc = 0;
  auto e = plat::Event::create(kRestoreEventName, false, false, plat::ObjectAccess::Private, rc);
  // Without the event the dialog still works, but a second start cannot bring its window back.
  if (!e) return;
  restoreEvent_ = std::make_unique<plat::Event>(std::move(*e));
  stopWatch_ = false;
  plat::Event* ev = restoreEvent_.get();
  // Joined before the dialog goes; a queued call to a deleted dialog is dropped.
  restoreWatch_ = std::thread([this, ev] {
    while (!stopWatch_) {
      // The 250 ms limit lets the thread notice stopWatch_ without a signal, which bounds how long
      // stopRestoreWatch() waits in join().
      if (ev->wait(250) != plat::WaitStatus::Signaled) continue;
      if (stopWatch_) break;
      QMetaObject::invokeMethod(this, &CMainDlg::OnSecondStart, Qt::QueuedConnection);
    }
  });
}

// The thread uses a plain pointer to the event, so it must be joined before the event is released.
// If the watch never started, there is nothing to join.
void CMainDlg::stopRestoreWatch() {
  stopWatch_ = true;
  if (restoreWatch_.joinable()) restoreWatch_.join();
  restoreEvent_.reset();
}
