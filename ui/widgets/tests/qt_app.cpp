/*
 * Supplies what the widget tests share: a lazily built application object, a way to keep rendered
 * pictures, and pixel checks on them. A test calls `app()` before it builds a widget, renders into
 * an image, then measures that image with the pixel helpers.
 */
#include "ui/widgets/tests/qt_app.h"

#include <QDir>
#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_root.h"

// Font configuration keeps caches for the life of the process; they are
// not our leaks.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace ui::test {

QApplication& app() {
  // Static because QApplication keeps references to argc and argv and needs them as long as it
  // lives.
  static int argc = 1;
  static char name[] = "tamrel_ui_widgets_tests";
  static char* argv[] = {name, nullptr};
  // The platform plugin is chosen during construction, so the variable must be set before it; a
  // value already in the environment wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

QString saveShot(const QImage& image, const QString& name) {
  QString dir = qEnvironmentVariable("TAMREL_WIDGET_SHOTS");
  if (dir.isEmpty()) dir = QString::fromStdString((tamrel::test::testBinDir() / "ui_widget_shots").string());
  QDir().mkpath(dir);
  const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
  image.save(path);
  return path;
}

int countPixels(const QImage& image, const QRect& area, const std::function<bool(QColor)>& match) {
  // Clipping keeps pixelColor inside the image. Without overlap the rectangle is null, its bottom
  // lies above its top, and the loops never run.
  const QRect r = area.intersected(image.rect());
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      if (match(image.pixelColor(x, y))) ++n;
    }
  }
  return n;
}

QRect boundsOf(const QImage& image, const QRect& area, const std::function<bool(QColor)>& match) {
  const QRect r = area.intersected(image.rect());
  QRect out;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      // Uniting with a null rectangle yields the other one, so the first match sets the box and
      // later ones grow it.
      if (match(image.pixelColor(x, y))) out |= QRect(x, y, 1, 1);
    }
  }
  return out;
}

// Compares per channel and ignores alpha; the limit is inclusive, so with tolerance 3 a red of 49
// matches 52 but not 53.
bool near(QColor a, QColor b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace ui::test
