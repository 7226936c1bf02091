#pragma once
// What the small dialogs need from the rest of the GUI: the product name,
// the window icon, dialog fonts and texts by number. The defaults are the
// GUI's shell helpers; tests hand in their own.
#include <QFont>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

class QWidget;

namespace ui {

// Result codes the dialogs end with.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

// Shaped like the GUI's shell helpers (SetWindowIcon, CreateDialogFont,
// GetWindowTitle), so the program can pass those in.
struct DialogSupport {
  std::function<QString()> windowTitle;
  std::function<void(QWidget* window)> setWindowIcon;
  std::function<QFont(QWidget* window, int points, bool bold)> dialogFont;
  std::function<std::optional<QString>(std::uint32_t id)> loadString;
};

// The shell helpers: the product name by the product type (GetWindowTitle),
// icon 128 (the drawn stand-in without the icon file), CreateDialogFont, the
// GUI's string table.
DialogSupport defaultDialogSupport();

// Fills the unset members of `support` from the defaults.
DialogSupport completed(DialogSupport support);

// Dark background (0x313131) with white text, as every dialog of the GUI.
void applyDialogColours(QWidget* dialog);

}  // namespace ui
