/*
 * Paints a power gauge whose look depends on two stored values, the percentage and the on-battery
 * flag. The setters store and repaint; paintEvent then draws a complete off-screen image through
 * renderImage and paintInto and copies it to the widget. The static helpers turn a percentage into
 * bars, text and rectangles without touching the widget's state.
 */
#include "ui/widgets/battery_control.h"

#include <QLinearGradient>
#include <QPainter>

#include "ui/widgets/radial_gradient.h"

namespace ui {

CBatteryControl::CBatteryControl(QWidget* parent) : QWidget(parent) {
  // Qt no longer clears the background, so painting must cover the whole widget; the black-filled
  // image of full size does that.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void CBatteryControl::SetPercent(std::int32_t value) {
  // Stored unclamped, since LitBars and PercentText do the range check; 255 therefore shows as
  // "--%" with no bars.
  percent_ = value;
  repaint();
}

void CBatteryControl::SetOnBattery(bool onBattery) {
  const std::uint8_t flag = onBattery ? 1 : 0;
  if (flag == onBattery_) return;
  onBattery_ = flag;
  repaint();
}

int CBatteryControl::LitBars(std::int32_t percent) {
  if (percent < 0 || percent > 100) return 0;
  // 57 gives 11.4 and so 11 bars; below 5 percent no bar is lit, and 20 need the full 100.
  return static_cast<int>(percent / 100.0 * kBarCount);
}

QString CBatteryControl::PercentText(std::int32_t percent) {
  if (percent < 0 || percent > 100) return QStringLiteral("--%");
  return QStringLiteral("%1%").arg(percent);
}

// Bars are a thirtieth of the picture's height, with gaps of about a quarter bar. For a 100x100
// client and a 40x90 picture b is 3, x runs from 37 for 26 pixels, bar 0 starts at y 20 and bar 19
// at 20 + 57 + 14 = 91. Multiplying by the index before dividing by 4 matters: b / 4 alone would
// be 0 here and the gaps would vanish.
QRect CBatteryControl::BarRect(int index, QSize client, QSize picture) {
  const int W = client.width(), H = client.height();
  const int w = picture.width(), h = picture.height();
  const int b = h / 30;
  const int left = W / 2 - w / 3;
  const int right = W / 2 + w / 3;
  const int top = H / 2 - h / 3 + b * index + (b * index) / 4;
  return QRect(left, top, right - left, b);
}

QImage CBatteryControl::renderImage() {
  QImage img(size(), QImage::Format_RGB32);
  img.fill(Qt::black);
  QPainter p(&img);
  paintInto(p, size());
  return img;
}

void CBatteryControl::paintEvent(QPaintEvent*) {
  if (width() <= 0 || height() <= 0) return;
  const QImage img = renderImage();
  QPainter p(this);
  p.drawImage(0, 0, img);
}

void CBatteryControl::paintInto(QPainter& p, QSize size) {
  // Loaded on the first paint; the flag is set even if a picture fails to load, so later paints do
  // not try again.
  if (!picturesLoaded_) {
    batteryPicture_.Load(kBitmapBattery);
    mainsPicture_.Load(kBitmapMains);
    picturesLoaded_ = true;
  }
  const int W = size.width(), H = size.height();

  static const QColor kRim[] = {QColor(0, 0, 0), QColor(48, 75, 39), QColor(48, 75, 39), QColor(93, 123, 81),
                                QColor(128, 179, 116)};
  DrawRadialGradient(p, QRect(0, 0, W, H), kRim, 5, pulseFactor_);

  // One-pixel line along the bottom: light at both ends, dark in the middle.
  if (H > 0 && W > 1) {
    const int mid = W / 2;
    QLinearGradient leftHalf(0, 0, mid, 0);
    leftHalf.setColorAt(0, QColor(129, 190, 125));
    leftHalf.setColorAt(1, QColor(25, 25, 25));
    p.fillRect(QRect(0, H - 1, mid, 1), leftHalf);
    QLinearGradient rightHalf(mid, 0, W, 0);
    rightHalf.setColorAt(0, QColor(25, 25, 25));
    rightHalf.setColorAt(1, QColor(129, 190, 125));
    // W - mid gives the odd pixel to the right half: a width of 101 splits into 50 and 51.
    p.fillRect(QRect(mid, H - 1, W - mid, 1), rightHalf);
  }

  if (!onBattery_) {
    if (mainsPicture_.loaded()) {
      p.drawPixmap(W / 2 - mainsPicture_.width() / 2, H / 2 - mainsPicture_.height() / 2, mainsPicture_.pixmap());
    }
    return;
  }

  // Without a picture both sizes are 0, which makes the bars empty and the loop below skip them.
  const int w = batteryPicture_.width(), h = batteryPicture_.height();
  if (batteryPicture_.loaded()) p.drawPixmap(W / 2 - w / 2, H / 2 - h / 2, batteryPicture_.pixmap());

  const int lit = LitBars(percent_);
  // Fills from the bottom up: 11 lit bars are indexes 19 down to 9.
  for (int i = kBarCount - 1; i >= kBarCount - lit; --i) {
    const QRect bar = BarRect(i, size, QSize(w, h));
    if (bar.width() <= 0 || bar.height() <= 0) continue;
    QLinearGradient g(bar.left(), 0, bar.left() + bar.width(), 0);
    g.setColorAt(0, QColor(180, 245, 128));
    g.setColorAt(1, QColor(18, 121, 11));
    p.fillRect(bar, g);
  }

  // Percentage with a black shadow two pixels down and right.
  const QString text = PercentText(percent_);
  const int textLeft = W / 2 - w / 2;
  p.setFont(font());
  p.setPen(Qt::black);
  p.drawText(QRect(QPoint(textLeft + 2, H / 2 + 2), QPoint(textLeft + w - 1, H - 1)),
             Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, text);
  p.setPen(Qt::white);
  p.drawText(QRect(QPoint(textLeft, H / 2), QPoint(textLeft + w - 1, H - 1)),
             Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, text);
}

}  // namespace ui
