#pragma once
// Digit display: a short text as seven-segment digits, a longer one as
// plain text.
#include <QColor>
#include <QString>
#include <QWidget>
#include <cstdint>

namespace ui {

class CLEDControl : public QWidget {
  Q_OBJECT

 public:
  // Texts this long or longer are drawn as plain text.
  static constexpr int kPlainTextLength = 6;

  explicit CLEDControl(QWidget* parent = nullptr);

  // Stores and repaints only when `text` differs from the current text.
  void SetText(const QString& text);
  const QString& text() const { return text_; }

  void setBackgroundColour(const QColor& c) { backgroundColour_ = c; }
  void setSegmentColour(const QColor& c) { segmentColour_ = c; }
  QColor backgroundColour() const { return backgroundColour_; }
  QColor segmentColour() const { return segmentColour_; }

  // The segments of one character: 0x80 top, 0x40 upper right, 0x20 lower
  // right, 0x10 bottom, 0x08 lower left, 0x04 upper left, 0x02 middle; 0
  // for a blank and for characters that have no digit form.
  static std::uint8_t SegmentMask(QChar c);

  QImage renderImage();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void paintInto(QPainter& painter, QSize size);

  QColor backgroundColour_{0, 0, 0};
  QColor segmentColour_{0x28, 0xFF, 0x28};
  int penWidth_ = 1;
  int segmentLength_ = 1;
  int segmentUnit_ = 1;
  QString text_;
};

}  // namespace ui
