#include "ui/widgets/bitmap_resources.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <cmath>

namespace ui {
namespace {

constexpr QRgb kMagenta = 0xFFFF00FF;

QImage blank(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(kMagenta);
  return img;
}

// Pictures are drawn without anti-aliasing so the transparent colour stays
// exact at the edges.
QImage drawIcon() {
  QImage img = blank(32, 32);
  QPainter p(&img);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(49, 49, 49));
  p.drawEllipse(1, 1, 29, 29);
  p.setBrush(QColor(0, 255, 0));
  p.drawRect(9, 8, 14, 4);
  p.drawRect(14, 8, 4, 16);
  return img;
}

QImage drawDial() {
  // The needle hub of the meter sits at (w/2, h/5 + h/2); the arc is
  // centred there.
  const int w = 84, h = 90;
  QImage img = blank(w, h);
  QPainter p(&img);
  const QPointF c(w / 2, h / 5 + h / 2);
  const double r = 33;
  // Scale from 0 % at 135 degrees to 100 % at 45 degrees, green to red.
  for (int step = 0; step <= 90; ++step) {
    const double deg = 135.0 - step;
    const double rad = deg * M_PI / 180.0;
    const int red = std::min(255, step * 255 / 45);
    const int green = std::min(255, (90 - step) * 255 / 45);
    p.setPen(QPen(QColor(red, green, 0), 3));
    p.drawLine(QPointF(c.x() + (r - 4) * std::cos(rad), c.y() - (r - 4) * std::sin(rad)),
               QPointF(c.x() + r * std::cos(rad), c.y() - r * std::sin(rad)));
  }
  p.setPen(QPen(QColor(230, 230, 230), 1));
  for (int tick = 0; tick <= 10; ++tick) {
    const double rad = (135.0 - tick * 9.0) * M_PI / 180.0;
    const double inner = (tick % 5 == 0) ? r - 12 : r - 8;
    p.drawLine(QPointF(c.x() + inner * std::cos(rad), c.y() - inner * std::sin(rad)),
               QPointF(c.x() + (r - 5) * std::cos(rad), c.y() - (r - 5) * std::sin(rad)));
  }
  return img;
}

QImage drawButtonFace() {
  const int w = 80, h = 35;
  QImage img(w, h, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0.0, QColor(236, 240, 236));
  g.setColorAt(0.5, QColor(206, 214, 206));
  g.setColorAt(1.0, QColor(170, 182, 170));
  p.fillRect(img.rect(), g);
  p.setPen(QColor(90, 100, 90));
  p.drawRect(0, 0, w - 1, h - 1);
  p.setPen(QColor(250, 252, 250));
  p.drawLine(1, 1, w - 2, 1);
  return img;
}

QImage drawBattery() {
  // Upright battery: terminal at the top; the gauge's charge bars fill the
  // body from a sixth of the height down.
  const int w = 40, h = 90;
  QImage img = blank(w, h);
  QPainter p(&img);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(200, 200, 200));
  p.drawRect(14, 2, 12, 8);
  p.drawRect(2, 10, 36, 80);
  p.setBrush(QColor(28, 28, 28));
  p.drawRect(4, 12, 32, 77);
  return img;
}

QImage drawMains() {
  // A plug with two pins and its cable, the same size as the battery.
  const int w = 40, h = 90;
  QImage img = blank(w, h);
  QPainter p(&img);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(210, 210, 210));
  p.drawRect(12, 8, 5, 16);
  p.drawRect(23, 8, 5, 16);
  p.drawRect(6, 24, 28, 24);
  p.drawRect(13, 48, 14, 8);
  p.drawRect(18, 56, 4, 32);
  return img;
}

}  // namespace

QImage loadBitmapResource(std::uint32_t id) {
  switch (id) {
    case kIconApplication:
      return drawIcon();
    case kBitmapDial:
      return drawDial();
    case kBitmapButton:
      return drawButtonFace();
    case kBitmapBattery:
      return drawBattery();
    case kBitmapMains:
      return drawMains();
    default:
      return {};
  }
}

QImage withMagentaTransparent(const QImage& image) {
  QImage out = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < out.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      if ((line[x] & 0x00FFFFFF) == (kMagenta & 0x00FFFFFF)) line[x] = 0;
    }
  }
  return out;
}

bool BitmapDC::Load(std::uint32_t resourceId) {
  Release();
  const QImage img = loadBitmapResource(resourceId);
  if (img.isNull()) return false;
  pixmap_ = QPixmap::fromImage(withMagentaTransparent(img));
  if (pixmap_.isNull()) return false;
  width_ = img.width();
  height_ = img.height();
  resourceId_ = resourceId;
  loaded_ = true;
  return true;
}

void BitmapDC::Release() {
  pixmap_ = QPixmap();
  width_ = height_ = 0;
  resourceId_ = 0;
  loaded_ = false;
}

}  // namespace ui
