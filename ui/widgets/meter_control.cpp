/*
 * Draws up to three needle dials side by side over three grey bands. The setters store into
 * per-dial arrays and repaint; paintEvent copies an image in which paintInto has layered the
 * bands, dial picture, texts and needle. The static functions hold the geometry and must agree
 * with the dial picture's scale and pivot. The count has to be set before a dial's data, because
 * the setters refuse indexes at or above it.
 */
#include "ui/widgets/meter_control.h"

#include <QLinearGradient>
#include <QPainter>
#include <cmath>

namespace ui {

CMeterControl::CMeterControl(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void CMeterControl::SetMeterCount(std::int32_t count) {
  // A refused count leaves the old one in force. Lowering it hides dials but keeps their stored
  // data.
  if (count >= 0 && count <= kMaxMeters) count_ = count;
  repaint();
}

void CMeterControl::SetLabel(std::int32_t index, const QString& text) {
  if (!accepts(index)) return;
  labels_[static_cast<std::size_t>(index)] = text;
  repaint();
}

void CMeterControl::SetText(std::int32_t index, const QString& text) {
  if (!accepts(index)) return;
  texts_[static_cast<std::size_t>(index)] = text;
  repaint();
}

void CMeterControl::SetValue(std::int32_t index, std::int32_t percent) {
  if (!accepts(index)) return;
  values_[static_cast<std::size_t>(index)] = percent;
  repaint();
}

QString CMeterControl::label(int index) const {
  // Checked against the array size, not the current count, so the data of a hidden dial can still
  // be read.
  return index >= 0 && index < kMaxMeters ? labels_[static_cast<std::size_t>(index)] : QString();
}
QString CMeterControl::text(int index) const {
  return index >= 0 && index < kMaxMeters ? texts_[static_cast<std::size_t>(index)] : QString();
}
std::int32_t CMeterControl::value(int index) const {
  return index >= 0 && index < kMaxMeters ? values_[static_cast<std::size_t>(index)] : 0;
}

// Both steps truncate to whole degrees: 33 gives 60.3, then 60, then 105. Values are not clamped,
// so the needle can leave the scale: 160 gives -54 + 45 = -9, which becomes 351.
std::int32_t CMeterControl::ValueToAngle(std::int32_t value) {
  const double inner = std::trunc(90.0 - value / 100.0 * 90.0);
  auto angle = static_cast<std::int64_t>(std::trunc(inner + 45.0));
  if (angle < 0) angle += 360;
  return static_cast<std::int32_t>(angle);
}

namespace {
float radians(std::int32_t value) {
  return static_cast<float>(CMeterControl::ValueToAngle(value) * 3.1415926535 / 180.0);
}
}  // namespace

// The pivot lies at (w/2, h/5 + h/2), the centre of the arc in the dial picture, and the tip is 29
// pixels from it. The sine is subtracted because y grows downwards. On an 84x90 dial at 50 % the
// tip is at y = 18 + (45 - 29) = 34.
QPoint CMeterControl::NeedleTip(std::int32_t value, int x0, QSize dial) {
  const float r = radians(value);
  const int w = dial.width(), h = dial.height();
  return QPoint(x0 + static_cast<int>(w / 2 + 29.0f * std::cos(r)),
                h / 5 + static_cast<int>(h / 2 - 29.0f * std::sin(r)));
}

QPoint CMeterControl::NeedleHub(std::int32_t value, int x0, QSize dial) {
  const float r = radians(value);
  const int w = dial.width(), h = dial.height();
  // The height follows the angle but x stays on the dial's centre line; at 50 % on a 90-pixel-high
  // dial y is 18 + 40 = 58.
  return QPoint(x0 + w / 2, h / 5 + static_cast<int>(h / 2 - 5.0f * std::sin(r)));
}

int CMeterControl::DialLeft(int index, int clientWidth, int dialWidth, int count) {
  // Centres the row: three 84-pixel dials in 300 pixels start at 24, 108 and 192. If the client is
  // too narrow the first start is negative and the row is cut at both sides.
  return dialWidth * index + (clientWidth / 2 - dialWidth * count / 2);
}

void CMeterControl::loadPicture() {
  if (pictureLoaded_) return;
  dial_.Load(kBitmapDial);
  // Set even when loading fails, so it is tried once; dialSize() is then 0x0 and painting leaves
  // the picture out.
  pictureLoaded_ = true;
}

QSize CMeterControl::dialSize() {
  loadPicture();
  return QSize(dial_.width(), dial_.height());
}

QImage CMeterControl::renderImage() {
  QImage img(size(), QImage::Format_RGB32);
  img.fill(Qt::black);
  QPainter p(&img);
  paintInto(p, size());
  return img;
}

void CMeterControl::paintEvent(QPaintEvent*) {
  if (width() <= 0 || height() <= 0) return;
  const QImage img = renderImage();
  QPainter p(this);
  p.drawImage(0, 0, img);
}

void CMeterControl::paintInto(QPainter& p, QSize size) {
  const int W = size.width(), H = size.height();
  // Shows through below the bands when the height is no multiple of 3: for H = 100 they end at 99.
  p.fillRect(QRect(0, 0, W, H), backgroundColour_);
  loadPicture();

  auto band = [&](int y0, int y1, int topGrey, int bottomGrey) {
    // Below a height of 3 each band is empty.
    if (y1 <= y0) return;
    QLinearGradient g(0, y0, 0, y1);
    g.setColorAt(0, QColor(topGrey, topGrey, topGrey));
    g.setColorAt(1, QColor(bottomGrey, bottomGrey, bottomGrey));
    p.fillRect(QRect(0, y0, W, y1 - y0), g);
  };
  const int third = H / 3;
  band(0, third, 21, 89);
  band(third, 2 * third, 128, 107);
  band(2 * third, 3 * third, 85, 42);

  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(QPen(QColor(160, 160, 160), 2));
  // Drawn after the bands so that the two-pixel lines lie over their seams.
  p.drawLine(0, third, W, third);
  p.setPen(QPen(QColor(67, 67, 67), 2));
  p.drawLine(0, 2 * third, W, 2 * third);

  const int w = dial_.width(), h = dial_.height();
  p.setFont(font());
  for (int i = 0; i < count_; ++i) {
    const int x0 = DialLeft(i, W, w, count_);
    if (dial_.loaded()) p.drawPixmap(x0, 0, dial_.pixmap());
    const auto idx = static_cast<std::size_t>(i);
    p.setPen(QColor(6, 251, 0));
    // The label sits at the bottom of the dial's top third; QRect takes inclusive corners here,
    // hence the - 1.
    p.drawText(QRect(QPoint(x0, 0), QPoint(x0 + w - 1, h / 3 - 1)),
               Qt::AlignHCenter | Qt::AlignBottom | Qt::TextSingleLine, labels_[idx]);
    p.setPen(Qt::white);
    const int textTop = H / 2 - h / 2 + 2 * third;
    // For a 90-pixel dial, H = 150 puts the text at 75 - 45 + 100 = 130. H = 270 would give 270,
    // outside the widget, so nothing is drawn.
    if (textTop < H) {
      p.drawText(QRect(QPoint(x0, textTop), QPoint(x0 + w - 1, H - 1)),
                 Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, texts_[idx]);
    }

    const QPoint tip = NeedleTip(values_[idx], x0, QSize(w, h));
    const QPoint hub = NeedleHub(values_[idx], x0, QSize(w, h));
    QPen needle(QColor(167, 167, 167), 3);
    p.setPen(needle);
    p.drawLine(tip, hub);
    p.setBrush(Qt::white);
    // Drawn after the needle, so the white disc covers its lower end.
    p.drawEllipse(QRect(QPoint(hub.x() - 3, hub.y() - 3), QPoint(hub.x() + 3, hub.y() + 3)));
    p.setBrush(Qt::NoBrush);
  }
}

}  // namespace ui
