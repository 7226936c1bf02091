#include "ui/widgets/radial_gradient.h"

#include <QPen>
#include <algorithm>
#include <cmath>

namespace ui {
namespace {

int channel(double value, double gamma) {
  double v = std::clamp(value, 0.0, 255.0);
  if (gamma != 1.0) v = 255.0 * std::pow(v / 255.0, gamma);
  return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0)));
}

QColor blend(const QColor& a, const QColor& b, double f, double gamma) {
  return QColor(channel(a.red() * f + b.red() * (1.0 - f), gamma),
                channel(a.green() * f + b.green() * (1.0 - f), gamma),
                channel(a.blue() * f + b.blue() * (1.0 - f), gamma));
}

}  // namespace

void DrawRadialGradient(QPainter& painter, const QRect& rect, const QColor* colours, int count, double gamma) {
  if (colours == nullptr || count < 1 || rect.width() <= 0 || rect.height() <= 0) return;
  // Edges as exclusive right/bottom.
  const int left = rect.x(), top = rect.y();
  const int right = rect.x() + rect.width(), bottom = rect.y() + rect.height();
  if (right - left > 2 && bottom - top > 2) {
    painter.fillRect(QRect(left + 1, top + 1, right - left - 2, bottom - top - 2), colours[0]);
  }
  if (count < 2) return;

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setBrush(Qt::NoBrush);
  const int m = std::min(right - left - 1, bottom - top - 1);
  const int s = 2 * m / count;
  const int half = s / 2;
  const int cx = (left + right) / 2;
  const int cy = (top + bottom) / 2;
  for (int k = count - 1; k >= 1; --k) {
    const QColor& inner = colours[count - k];
    const QColor& outer = colours[count - k - 1];
    for (int t = 0; t <= half; ++t) {
      // A band narrower than two pixels has no room to blend (and would
      // divide by zero): it keeps its inner colour.
      const double f = half > 0 ? 1.0 - static_cast<double>(t) / half : 1.0;
      const int r = (k - 1) * s / 2 + t;
      const QColor colour = blend(inner, outer, f, gamma);
      if (r < 2) {
        // The box would be turned inside out; the first one marks the
        // centre with a small dot of its colour instead.
        if (t == 0) {
          painter.setPen(Qt::NoPen);
          painter.setBrush(colour);
          painter.drawEllipse(QRect(cx - 2, cy - 2, 5, 5));
          painter.setBrush(Qt::NoBrush);
        }
        continue;
      }
      painter.setPen(QPen(colour, 2));
      painter.drawEllipse(QRect(QPoint(cx - r + 2, cy - r + 2), QPoint(cx + r - 2, cy + r - 2)));
    }
  }
  painter.restore();
}

}  // namespace ui
