/*
 * Supplies the services the dialogs share as a set of replaceable functions, plus their common
 * colours. defaultDialogSupport() wraps the shell helpers and the string table in lambdas, so
 * nothing is looked up until a dialog calls one. completed() lets a caller replace single
 * functions and keep the defaults for the others.
 */
#include "ui/widgets/dialog_support.h"

#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QWidget>

#include "ui/core/shell_helpers.h"
#include "ui/widgets/bitmap_resources.h"
#include "ui/widgets/ui_strings.h"

namespace ui {

DialogSupport defaultDialogSupport() {
  DialogSupport s;
  // The product name by the product type, as the main window's title.
  s.windowTitle = [] {
    std::u16string title;
    ::GetWindowTitle(title);
    return QString::fromStdU16String(title);
  };
  s.setWindowIcon = [](QWidget* window) {
    ::SetWindowIcon(window);
    // Without the icon file, the drawn stand-in.
    if (window->windowIcon().isNull())
      window->setWindowIcon(QIcon(QPixmap::fromImage(withMagentaTransparent(loadBitmapResource(kIconApplication)))));
  };
  s.dialogFont = [](QWidget* window, int points, bool bold) { return ::CreateDialogFont(window, points, bold); };
  s.loadString = [](std::uint32_t id) { return loadUiString(id); };
  return s;
}

DialogSupport completed(DialogSupport support) {
  const DialogSupport d = defaultDialogSupport();
  // An empty std::function throws when called, so dialogs run their support through here before
  // using it.
  if (!support.windowTitle) support.windowTitle = d.windowTitle;
  if (!support.setWindowIcon) support.setWindowIcon = d.setWindowIcon;
  if (!support.dialogFont) support.dialogFont = d.dialogFont;
  if (!support.loadString) support.loadString = d.loadString;
  return support;
}

void applyDialogColours(QWidget* dialog) {
  // Changing a copy of the current palette keeps its other roles; child widgets without their own
  // palette inherit the white text.
  QPalette pal = dialog->palette();
  pal.setColor(QPalette::Window, QColor(0x31, 0x31, 0x31));
  pal.setColor(QPalette::WindowText, Qt::white);
  dialog->setPalette(pal);
  dialog->setAutoFillBackground(true);
}

}  // namespace ui
