#pragma once
// Shell helpers of the GUI: its per-user registry values, the product type
// (desktop or mobile), the saved main-window rectangle and its placement on
// the screens, the window title, the dialog font, the window icon and help.
#include <QFont>
#include <QIcon>
#include <QRect>

#include <cstdint>
#include <filesystem>
#include <string>

class QWidget;

namespace ui {

// Per-user key of the GUI (HKCU).
inline constexpr char16_t kUserKey[] = u"Software\\ORV\\TamrelUtility2UI\\";
// Machine key holding the product type.
inline constexpr char16_t kMachineKey[] = u"SOFTWARE\\ORV\\TamrelUtility2";

inline constexpr std::int32_t kSOk = 0;
inline constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005u);

// The GUI's string table (resources/strings/TamrelUI).
inline constexpr char kStringTable[] = "TamrelUI";
// String `id` of the GUI's table in the user's languages; `fallback` when no
// table holds it.
std::u16string LoadUiString(std::uint32_t id, std::u16string_view fallback = {});

// Shows the wait cursor for its lifetime (when a GUI application runs).
class WaitCursor {
 public:
  WaitCursor();
  ~WaitCursor();
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;

 private:
  bool shown_ = false;
};

// The system's default sound, for a change the engine refused.
void PlayDefaultSound();

}  // namespace ui

// A window rectangle as the registry keeps it; right and bottom exclusive.
struct WindowRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  QRect toQRect() const { return QRect(left, top, width(), height()); }
  static WindowRect fromQRect(const QRect& r) {
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  }
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

// "LastPos" as "top:left:right:bottom". LoadLastPos answers kEFail, and
// leaves `rect` as it was, when the value is missing, not four numbers, or
// not a rectangle with a size: the caller then centres the window.
std::int32_t LoadLastPos(WindowRect& rect);
std::int32_t SaveLastPos(const WindowRect& rect);

// `rect` moved and cut to lie inside `screen` (the virtual screen).
WindowRect FitToScreen(const WindowRect& rect, const QRect& screen);
// Places `window` at `rect` fitted to the virtual screen, shows it restored
// and brings it to the front.
void PlaceWindow(QWidget* window, const WindowRect& rect);

// The GUI's icon, "TamrelUI/icon128.png" of the resources (the application
// icon when the file is missing or no picture).
QIcon LoadAppIcon();
// The GUI's icon on `window`.
void SetWindowIcon(QWidget* window);
// The point size scaled to the screen's vertical dots per inch.
QFont CreateDialogFont(QWidget* window, int points, bool bold);

// String 148 (desktop), 147 (mobile) or 146 (undetermined); "Tamrel Utility"
// when the string does not load.
void GetWindowTitle(std::u16string& title);
std::u16string GetAppCaption();
// The running program's version "a.b.c.d"; empty without a version record.
void GetOwnFileVersion(std::u16string& version);

// 0 desktop, 1 mobile, -1 undetermined; read once per process.
std::int32_t GetProductType();
// The same, read now (no cache).
std::int32_t ReadProductType();
bool IsMobile();

// The help file "TamrelUI/<language>/overview_using.htm" of the resources in
// the first preferred language that has one; empty when none has.
std::filesystem::path HelpFilePath();
void OpenHelp(QWidget* owner);

std::uint32_t ReadAllowRemoteDesktop();
std::uint32_t ReadServiceStartupTimeout();
std::uint32_t ReadMainDialogHandle();
void WriteMainDialogHandle(std::uint32_t handle);
