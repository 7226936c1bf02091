#pragma once
// One QApplication for the test process, made before the first widget.
#include <QApplication>
#include <QColor>
#include <QImage>
#include <QRect>
#include <functional>

namespace ui::test {

QApplication& app();

// Writes `image` under the test output folder ($TAMREL_WIDGET_SHOTS or
// ui_widget_shots beside the test programs) so a person can look at it;
// answers the path.
QString saveShot(const QImage& image, const QString& name);

// Pixels of `image` inside `area` for which `match` holds.
int countPixels(const QImage& image, const QRect& area, const std::function<bool(QColor)>& match);

// Bounding box of the pixels inside `area` for which `match` holds (empty
// when none does).
QRect boundsOf(const QImage& image, const QRect& area, const std::function<bool(QColor)>& match);

bool near(QColor a, QColor b, int tolerance);

}  // namespace ui::test
