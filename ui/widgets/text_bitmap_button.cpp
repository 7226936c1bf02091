/*
 * Cuts pictures into equal images and paints push buttons from the first of them, with the label
 * and focus frame on top. Changing the image list or the style leads through `applyStyle()`, which
 * settles size and auto-repeat and asks for a repaint. Screen and off-screen drawing share
 * `DoPaint()`, so both show the same button.
 */
#include "ui/widgets/text_bitmap_button.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPen>

#include "ui/widgets/bitmap_resources.h"

namespace ui {

int ImageList::Add(const QImage& picture) {
  // Rejecting an empty image size also protects the loop below, whose step would otherwise be
  // zero.
  if (picture.isNull() || imageSize_.isEmpty() || picture.width() < imageSize_.width()) return -1;
  const int first = count();
  // Only whole slices are kept: a picture 200 wide with 80-wide images gives slices at 0 and 80,
  // and the last 40 columns are dropped.
  for (int x = 0; x + imageSize_.width() <= picture.width(); x += imageSize_.width()) {
    images_.push_back(picture.copy(x, 0, imageSize_.width(), imageSize_.height()));
  }
  return first;
}

bool ImageList::Draw(QPainter& painter, int index, const QRect& target) const {
  if (index < 0 || index >= count()) return false;
  painter.drawImage(target, images_[static_cast<std::size_t>(index)]);
  return true;
}

std::shared_ptr<ImageList> makeButtonImageList() {
  auto list = std::make_shared<ImageList>(QSize(80, 35));
  // A null picture would leave the list empty, and buttons using it would fall back to a plain
  // fill.
  list->Add(loadBitmapResource(kBitmapButton).convertToFormat(QImage::Format_RGB32));
  return list;
}

CTextBitmapButton::CTextBitmapButton(QWidget* parent) : QPushButton(parent) { applyStyle(); }

CTextBitmapButton::CTextBitmapButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  applyStyle();
}

void CTextBitmapButton::SetImageList(std::shared_ptr<const ImageList> images) {
  images_ = std::move(images);
  applyStyle();
}

// Replaces all bits at once: passing kAutoFire alone drops kAutoSize, and the button then keeps
// its current size.
void CTextBitmapButton::SetBitmapButtonExtendedStyle(std::uint32_t style) {
  style_ = style;
  applyStyle();
}

void CTextBitmapButton::applyStyle() {
  setAutoRepeat((style_ & kAutoFire) != 0);
  // Has no effect in the constructors, where no list is set yet; the size follows once
  // `SetImageList()` runs.
  if ((style_ & kAutoSize) && images_ && !images_->imageSize().isEmpty()) resize(images_->imageSize());
  updateGeometry();
  update();
}

QSize CTextBitmapButton::sizeHint() const {
  // Same condition as in `applyStyle()`, so a layout asks for the size the button gave itself.
  if ((style_ & kAutoSize) && images_ && !images_->imageSize().isEmpty()) return images_->imageSize();
  return QPushButton::sizeHint();
}

QSize CTextBitmapButton::minimumSizeHint() const {
  if ((style_ & kAutoSize) && images_ && !images_->imageSize().isEmpty()) return images_->imageSize();
  return QPushButton::minimumSizeHint();
}

void CTextBitmapButton::DoPaint(QPainter& p) {
  const QString label = text();
  const QRect client = rect();
  // The normal image serves every state.
  if (!images_ || !images_->Draw(p, 0, client)) p.fillRect(client, palette().button());

  if (!label.isEmpty()) {
    p.setFont(font());
    p.setPen(isEnabled() ? QColor(0, 0, 0) : QColor(0x80, 0x80, 0x80));
    const QFontMetrics fm(font());
    // The flags centre only horizontally, so the wrapped text is measured first and its box is
    // then centred vertically.
    QRect box = fm.boundingRect(client, Qt::AlignHCenter | Qt::TextWordWrap, label);
    box.moveCenter(client.center());
    if (isDown()) box.translate(1, 1);
    p.drawText(box, Qt::AlignHCenter | Qt::TextWordWrap, label);
  }

  if (hasFocus()) {
    // Inset by twice a 3D edge (2 pixels each way).
    const QRect focus = client.adjusted(4, 4, -5, -5);
    // A button 9 pixels or less in either direction gets no focus frame.
    if (focus.width() > 0 && focus.height() > 0) {
      QPen pen(QColor(0, 0, 0), 1, Qt::DotLine);
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      // A one-pixel outline covers one pixel more than the rectangle's width, hence -5 against 4:
      // on an 80-wide button it spans columns 4 to 75, leaving 4 on each side.
      p.drawRect(focus);
    }
  }
}

QImage CTextBitmapButton::renderImage() {
  QImage img(size(), QImage::Format_RGB32);
  img.fill(Qt::white);
  // A button of zero size gives a null image, which a painter cannot draw on.
  if (img.isNull()) return img;
  QPainter p(&img);
  DoPaint(p);
  return img;
}

void CTextBitmapButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  DoPaint(p);
}

}  // namespace ui
