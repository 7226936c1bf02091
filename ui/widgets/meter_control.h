#pragma once
// Needle dials (0 to 3) over a banded background, each with a label above
// and a text below.
#include <QColor>
#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>

#include "ui/widgets/bitmap_resources.h"

namespace ui {

class CMeterControl : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxMeters = 3;

  explicit CMeterControl(QWidget* parent = nullptr);

  // Takes `count` only when it is 0 to 3; repaints in any case.
  void SetMeterCount(std::int32_t count);
  // Each stores into dial `index` and repaints; an index outside the dials
  // is ignored.
  void SetLabel(std::int32_t index, const QString& text);
  void SetText(std::int32_t index, const QString& text);
  void SetValue(std::int32_t index, std::int32_t percent);

  std::int32_t meterCount() const { return count_; }
  QString label(int index) const;
  QString text(int index) const;
  std::int32_t value(int index) const;
  void setBackgroundColour(const QColor& c) { backgroundColour_ = c; }

  // Needle angle in degrees: 0 % at 135 (upper left), 50 % at 90, 100 % at
  // 45; a negative angle has 360 added.
  static std::int32_t ValueToAngle(std::int32_t value);

  // Where the needle of a dial at `x0` starts (its tip) and ends (the hub).
  static QPoint NeedleTip(std::int32_t value, int x0, QSize dial);
  static QPoint NeedleHub(std::int32_t value, int x0, QSize dial);
  // Left edge of dial `index` for a client width, dial width and count.
  static int DialLeft(int index, int clientWidth, int dialWidth, int count);

  QSize dialSize();
  QImage renderImage();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool accepts(std::int32_t index) const { return index >= 0 && index < count_; }
  void loadPicture();
  void paintInto(QPainter& painter, QSize size);

  QColor backgroundColour_{0, 0, 0};
  BitmapDC dial_;
  bool pictureLoaded_ = false;
  std::int32_t count_ = 0;
  std::array<QString, kMaxMeters> labels_;
  std::array<QString, kMaxMeters> texts_;
  std::array<std::int32_t, kMaxMeters> values_{};
};

}  // namespace ui
