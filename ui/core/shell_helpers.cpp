/*
 * Connects the dialogs to the registry, the resource files and the Qt desktop. The saved rectangle
 * travels as text: LoadLastPos parses and checks it, and PlaceWindow passes a rectangle through
 * FitToScreen before showing the window. The product type is read from the machine key once per
 * process, and IsMobile and GetWindowTitle work from that cached answer. The wait cursor and the
 * sound first check which kind of application object exists, so callers can use them without a
 * GUI.
 */
#include "ui/core/shell_helpers.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QUrl>
#include <QWidget>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/core/file_version.h"
#include "platform/core/known_folders.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "platform/power/power.h"
#include "platform/power/resources_dir.h"
#include "platform/power/string_resources.h"

namespace reg = plat::reg;

namespace ui {

std::u16string LoadUiString(std::uint32_t id, std::u16string_view fallback) {
  if (auto s = plat::res::loadString(kStringTable, id)) return *s;
  return std::u16string(fallback);
}

WaitCursor::WaitCursor() {
  // With no application, or a plain QCoreApplication, the cast gives null and `shown_` stays
  // false, so the destructor restores nothing.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    shown_ = true;
  }
}

WaitCursor::~WaitCursor() {
  // Qt keeps override cursors on a stack, so a restore without its own push would remove a cursor
  // that other code had set.
  if (shown_) QGuiApplication::restoreOverrideCursor();
}

void PlayDefaultSound() {
  // The beep belongs to QApplication, so this cast is stricter than the one in WaitCursor: a bare
  // QGuiApplication stays silent.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) QApplication::beep();
}

}  // namespace ui

namespace {

// A 4-byte DWORD or binary value of the per-user key; the key is made on
// the way, as the GUI's first read creates it.
std::optional<std::uint32_t> readUserWord(std::u16string_view name) {
  reg::createKey(reg::Hive::User, ui::kUserKey);
  reg::Type type = reg::Type::None;
  std::uint32_t v = 0;
  // Goes in as the room available and comes back as the stored size; a two-byte binary value is
  // refused, as it would fill only half of `v`.
  std::uint32_t size = sizeof v;
  if (reg::queryValue(reg::Hive::User, ui::kUserKey, name, &type, &v, &size) != 0 || size != sizeof v) {
    return std::nullopt;
  }
  // A four-character text is not a number.
  if (type != reg::Type::Dword && type != reg::Type::Binary) return std::nullopt;
  return v;
}

// One signed decimal field; false when there is none.
bool scanField(std::string_view& s, std::int32_t& out) {
  // from_chars takes a minus sign but no leading blank or plus, and reports a number beyond 32
  // bits as an error. The digits read are cut off `s`, so the caller next sees the separator.
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec != std::errc()) return false;
  s.remove_prefix(static_cast<std::size_t>(r.ptr - s.data()));
  return true;
}

// Spans all screens of the virtual desktop, so its origin can be negative when a screen lies left
// of or above the primary one.
QRect virtualScreen() {
  QScreen* primary = QGuiApplication::primaryScreen();
  if (primary == nullptr) return {};
  return primary->virtualGeometry();
}

}  // namespace

std::int32_t LoadLastPos(WindowRect& rect) {
  reg::createKey(reg::Hive::User, ui::kUserKey);
  auto text = reg::readString(reg::Hive::User, ui::kUserKey, u"LastPos");
  if (!text) return ui::kEFail;
  std::string s = plat::toUtf8(*text);
  std::string_view v(s);
  // Filled separately so that a failure halfway leaves the caller's `rect` untouched.
  // "10:20:820:610" gives top 10, left 20, right 820 and bottom 610, a window of 800 by 590.
  WindowRect r;
  if (!scanField(v, r.top) || v.empty() || v[0] != ':') return ui::kEFail;
  v.remove_prefix(1);
  if (!scanField(v, r.left) || v.empty() || v[0] != ':') return ui::kEFail;
  v.remove_prefix(1);
  if (!scanField(v, r.right) || v.empty() || v[0] != ':') return ui::kEFail;
  v.remove_prefix(1);
  if (!scanField(v, r.bottom)) return ui::kEFail;
  // A rectangle without a size would place an invisible window.
  if (r.right <= r.left || r.bottom <= r.top) return ui::kEFail;
  rect = r;
  return ui::kSOk;
}

std::int32_t SaveLastPos(const WindowRect& rect) {
  // The order top, left, right, bottom must match LoadLastPos. An empty rectangle is written as it
  // is and refused only on loading.
  const std::string text = std::to_string(rect.top) + ":" + std::to_string(rect.left) + ":" +
                           std::to_string(rect.right) + ":" + std::to_string(rect.bottom);
  if (reg::writeString(reg::Hive::User, ui::kUserKey, u"LastPos", plat::toUtf16(text)) != 0) return ui::kEFail;
  return ui::kSOk;
}

WindowRect FitToScreen(const WindowRect& rect, const QRect& screen) {
  // 64-bit sums cannot overflow near the 32-bit limits. The far edges come from width and height
  // because QRect::right() and bottom() lie one pixel inside.
  const std::int64_t sl = screen.left(), st = screen.top();
  const std::int64_t sr = sl + screen.width(), sb = st + screen.height();
  std::int64_t left = rect.left, top = rect.top;
  std::int64_t width = std::max(rect.width(), 0), height = std::max(rect.height(), 0);
  // On a screen from 0 to 1920, a window 800 wide saved at 2000 moves to 1120. One saved at 1500
  // stays there and is cut to 420 below.
  if (left > sr) left = sr - width;
  // Must follow the move above: a window 2500 wide would land at -580, is put back to 0 and then
  // cut to 1920.
  if (left < sl) left = sl;
  if (left + width > sr) width = std::max<std::int64_t>(sr - left, 0);
  if (top > sb) top = sb - height;
  if (top < st) top = st;
  if (top + height > sb) height = std::max<std::int64_t>(sb - top, 0);
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::int32_t>(left + width),
          static_cast<std::int32_t>(top + height)};
}

void PlaceWindow(QWidget* window, const WindowRect& rect) {
  if (window == nullptr) return;
  const WindowRect fitted = FitToScreen(rect, virtualScreen());
  // Set before showing, so the window appears at its place; showNormal then undoes a minimized or
  // maximized state.
  window->setGeometry(fitted.toQRect());
  window->showNormal();
  window->raise();
  window->activateWindow();
}

QIcon LoadAppIcon() {
  const std::filesystem::path file = plat::res::findResource("TamrelUI/icon128.png");
  if (file.empty()) return QGuiApplication::windowIcon();
  QIcon icon(QString::fromStdString(file.string()));
  // A file that is no picture counts as missing.
  return icon.availableSizes().isEmpty() ? QGuiApplication::windowIcon() : icon;
}

void SetWindowIcon(QWidget* window) {
  if (window == nullptr) return;
  window->setWindowIcon(LoadAppIcon());
}

QFont CreateDialogFont(QWidget* window, int points, bool bold) {
  const std::vector<std::u16string> langs = plat::res::userDefaultLanguages();
  // Only the first preferred language counts. The hyphen keeps other codes that begin with the
  // same letters, such as "kok", from matching.
  const bool korean = !langs.empty() && (langs[0] == u"ko" || langs[0].starts_with(u"ko-"));
  QFont font(korean ? QStringLiteral("MS Shell Dlg") : QStringLiteral("Arial"));
  int dpi = 96;
  if (window != nullptr) dpi = window->logicalDpiY();
  else if (QScreen* s = QGuiApplication::primaryScreen()) dpi = static_cast<int>(s->logicalDotsPerInchY());
  // Adding 36, half of 72, rounds to the nearest pixel: 8 points at 96 dpi give 804 / 72 = 11. Qt
  // needs a pixel size above zero, hence the lower limit.
  font.setPixelSize(std::max(1, (points * dpi + 36) / 72));
  font.setWeight(bold ? QFont::Bold : QFont::Normal);
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

std::int32_t ReadProductType() {
  reg::Type type = reg::Type::None;
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  if (reg::queryValue(reg::Hive::Machine, ui::kMachineKey, u"TamrelType", &type, &value, &size) != 0 ||
      type != reg::Type::Dword || size != sizeof value) {
    return -1;
  }
  if (value == 0) return 0;
  // This value leaves the decision to the platform role: 1 and 3 to 7 give desktop, any other role
  // mobile. Other nonzero values mean mobile without asking.
  if (value == 0xFFFFFFFEu) {
    // Desktop, workstation and the server and appliance roles count as desktop.
    const auto role = static_cast<std::uint32_t>(plat::power::determinePlatformRole());
    return role == 1 || (role >= 3 && role <= 7) ? 0 : 1;
  }
  return 1;
}

std::int32_t GetProductType() {
  // Initialised on the first call, safely across threads. A later registry change is not seen
  // until restart, and a failed read (-1) is kept too.
  static const std::int32_t cached = ReadProductType();
  return cached;
}

// An undetermined type (-1) counts as mobile here.
bool IsMobile() { return GetProductType() != 0; }

void GetWindowTitle(std::u16string& title) {
  const std::int32_t type = GetProductType();
  const std::uint32_t id = type == 0 ? 148 : type == 1 ? 147 : 146;
  title = ui::LoadUiString(id, u"Tamrel Utility");
}

std::u16string GetAppCaption() { return u"Tamrel Utility"; }

void GetOwnFileVersion(std::u16string& version) {
  version.clear();
  if (auto v = plat::readFileVersion(plat::selfExePath())) {
    version = plat::toUtf16(std::to_string(v->major) + "." + std::to_string(v->minor) + "." +
                            std::to_string(v->build) + "." + std::to_string(v->revision));
  }
}

std::filesystem::path HelpFilePath() {
  // The first folder with a match wins, so the order of the resource folders sets the precedence.
  for (const std::filesystem::path& folder : plat::res::resourceFolders()) {
    std::filesystem::path found = plat::res::localizedFile(folder / "TamrelUI" / "overview_using.htm");
    if (!found.empty()) return found;
  }
  return {};
}

void OpenHelp(QWidget*) {
  const std::filesystem::path file = HelpFilePath();
  if (file.empty()) return;
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
}

std::uint32_t ReadAllowRemoteDesktop() { return readUserWord(u"AllowRemoteDesktop").value_or(0); }
// The default of 30 replaces only a missing or malformed value; a stored 0 stays 0.
std::uint32_t ReadServiceStartupTimeout() { return readUserWord(u"ServiceStartupTimeout").value_or(30); }
std::uint32_t ReadMainDialogHandle() { return readUserWord(u"MainDialogHandle").value_or(0); }

void WriteMainDialogHandle(std::uint32_t handle) {
  // Stored as four raw bytes of type binary, which is why readUserWord accepts that type besides
  // DWORD.
  std::uint8_t bytes[4];
  std::memcpy(bytes, &handle, 4);
  reg::writeBinary(reg::Hive::User, ui::kUserKey, u"MainDialogHandle", bytes);
}
