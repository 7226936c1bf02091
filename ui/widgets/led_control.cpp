/*
 * Draws a short text as seven-segment characters scaled to the widget's height, or a longer one in
 * the widget's font. SetText triggers the repaint, and paintEvent copies an image that paintInto
 * has filled. There SegmentMask picks the strokes of a character, while a running x offset places
 * it.
 */
#include "ui/widgets/led_control.h"

#include <QPainter>
#include <algorithm>

namespace ui {

CLEDControl::CLEDControl(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void CLEDControl::SetText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  repaint();
}

// The bits run clockwise from the top segment, then the middle one; 0x01 is unused. '2' is 0x80 +
// 0x40 + 0x10 + 0x08 + 0x02 = 0xDA.
std::uint8_t CLEDControl::SegmentMask(QChar c) {
  switch (c.unicode()) {
    case u'0': return 0xFC;
    case u'1': return 0x60;
    case u'2': return 0xDA;
    case u'3': return 0xF2;
    case u'4': return 0x66;
    case u'5': return 0xB6;
    case u'6': return 0xBE;
    case u'7': return 0xE0;
    case u'8': return 0xFE;
    case u'9': return 0xF6;
    case u'A': return 0xEE;
    case u'C': return 0x9C;
    case u'-': return 0x02;  // the middle segment: "--:--" is an unknown time
    default: return 0;
  }
}

QImage CLEDControl::renderImage() {
  QImage img(size(), QImage::Format_RGB32);
  img.fill(Qt::black);
  QPainter p(&img);
  paintInto(p, size());
  return img;
}

void CLEDControl::paintEvent(QPaintEvent*) {
  if (width() <= 0 || height() <= 0) return;
  const QImage img = renderImage();
  QPainter p(this);
  p.drawImage(0, 0, img);
}

void CLEDControl::paintInto(QPainter& p, QSize size) {
  const QRect client(QPoint(0, 0), size);
  p.fillRect(client, backgroundColour_);
  // "12:34" has five characters and gets segments; a sixth switches to plain text.
  if (text_.size() >= kPlainTextLength) {
    p.setFont(font());
    p.setPen(segmentColour_);
    p.drawText(client, Qt::AlignCenter | Qt::TextSingleLine, text_);
    return;
  }

  const int H = size.height();
  // Stroke unit and segment length follow the height alone: H = 70 gives u = 4 and s = 24, with
  // the bottom segment at 2 * 24 + 4 * 4 = 64. The minimum of 1 keeps strokes visible in a very
  // low widget. The width is not consulted, so a long text can run off the right edge.
  const int u = std::max(1, static_cast<int>(0.06 * H));
  const int s = std::max(1, static_cast<int>(0.35 * H));
  segmentUnit_ = u;
  segmentLength_ = s;
  penWidth_ = u;
  QPen pen(segmentColour_, penWidth_, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setRenderHint(QPainter::Antialiasing, false);

  int x = 0;
  for (qsizetype i = 0; i < text_.size(); ++i) {
    const QChar c = text_.at(i);
    // The step is taken before drawing, so the continue statements below cannot skip it. Steps
    // into and out of a colon are shorter: with u = 4 and s = 24, "12:34" starts its characters at
    // 0, 40, 68, 93 and 133.
    if (i > 0) {
      if (c == u':') {
        x += s + u;
      } else if (text_.at(i - 1) == u':') {
        x += s + 1;
      } else {
        x += s + 4 * u;
      }
    }
    auto line = [&](int x1, int y1, int x2, int y2) { p.drawLine(x + x1, y1, x + x2, y2); };
    if (c == u'.') {
      line(2 * u, 2 * s + 4 * u, s / 2, 2 * s + 4 * u);
      continue;
    }
    if (c == u':') {
      line(4 * u, s, s / 2 + 2 * u, s);
      line(4 * u, 2 * s + u, s / 2 + 2 * u, 2 * s + u);
      continue;
    }
    // A character without a digit form has mask 0 and leaves an empty cell of normal width.
    const std::uint8_t mask = SegmentMask(c);
    if (mask & 0x80) line(2 * u, u, s, u);
    if (mask & 0x40) line(s + u, 2 * u, s + u, s + 2 * u);
    if (mask & 0x20) line(s + u, s + 4 * u, s + u, 2 * s + 3 * u);
    if (mask & 0x10) line(2 * u, 2 * s + 4 * u, s, 2 * s + 4 * u);
    if (mask & 0x08) line(u, s + 4 * u, u, 2 * s + 3 * u);
    if (mask & 0x04) line(u, 2 * u, u, s + 2 * u);
    if (mask & 0x02) line(2 * u, s + 3 * u, s, s + 3 * u);
  }
}

}  // namespace ui
