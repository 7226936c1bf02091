#include "ui/widgets/dialog_support.h"

#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QWidget>

#include "ui/widgets/bitmap_resources.h"
#include "ui/widgets/ui_strings.h"

namespace ui {

DialogSupport defaultDialogSupport() {
  DialogSupport s;
  s.windowTitle = [] { return loadUiString(146).value_or(QStringLiteral("Tamrel Utility")); };
  s.setWindowIcon = [](QWidget* window) {
    window->setWindowIcon(QIcon(QPixmap::fromImage(withMagentaTransparent(loadBitmapResource(kIconApplication)))));
  };
  s.dialogFont = [](QWidget*, int points, bool bold) {
    QFont f(QStringLiteral("Arial"));
    f.setPointSize(points);
    f.setWeight(bold ? QFont::Bold : QFont::Normal);
    return f;
  };
  s.loadString = [](std::uint32_t id) { return loadUiString(id); };
  return s;
}

DialogSupport completed(DialogSupport support) {
  const DialogSupport d = defaultDialogSupport();
  if (!support.windowTitle) support.windowTitle = d.windowTitle;
  if (!support.setWindowIcon) support.setWindowIcon = d.setWindowIcon;
  if (!support.dialogFont) support.dialogFont = d.dialogFont;
  if (!support.loadString) support.loadString = d.loadString;
  return support;
}

void applyDialogColours(QWidget* dialog) {
  QPalette pal = dialog->palette();
  pal.setColor(QPalette::Window, QColor(0x31, 0x31, 0x31));
  pal.setColor(QPalette::WindowText, Qt::white);
  dialog->setPalette(pal);
  dialog->setAutoFillBackground(true);
}

}  // namespace ui
