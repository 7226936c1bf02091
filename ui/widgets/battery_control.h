#pragma once
// Battery gauge: on battery a battery picture with up to 20 charge bars and
// the percentage; on mains power a mains picture.
#include <QString>
#include <QWidget>
#include <cstdint>

#include "ui/widgets/bitmap_resources.h"

namespace ui {

class CBatteryControl : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kBarCount = 20;
  // What the system reports when it cannot tell the charge.
  static constexpr std::int32_t kUnknownPercent = 255;

  explicit CBatteryControl(QWidget* parent = nullptr);

  void SetPercent(std::int32_t value);
  // Repaints only when the flag changes.
  void SetOnBattery(bool onBattery);

  std::int32_t percent() const { return percent_; }
  bool onBattery() const { return onBattery_ != 0; }
  double pulseFactor() const { return pulseFactor_; }

  // Bars lit for a percentage: percent / 100 x 20, truncated. Anything
  // outside 0..100 (255 is "unknown") lights none.
  static int LitBars(std::int32_t percent);
  // "57%"; "--%" when the percentage is outside 0..100.
  static QString PercentText(std::int32_t percent);
  // Bar `index` (0 top .. 19 bottom) for a client size and picture size.
  static QRect BarRect(int index, QSize client, QSize picture);

  // The whole control as it paints itself.
  QImage renderImage();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void paintInto(QPainter& painter, QSize size);

  BitmapDC batteryPicture_;
  BitmapDC mainsPicture_;
  bool picturesLoaded_ = false;
  std::int32_t percent_ = 0;
  std::uint8_t onBattery_ = 0;
  double pulseFactor_ = 1.0;
};

}  // namespace ui
