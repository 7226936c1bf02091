#pragma once
// The dialogs' push button: image 0 of its image list stretched over the
// whole button, the button text centred and wrapped on top.
#include <QImage>
#include <QPushButton>
#include <QSize>
#include <cstdint>
#include <memory>
#include <vector>

namespace ui {

// Images of one size; a picture wider than that size adds one image per
// slice. Shared between buttons (a button never owns the list alone).
class ImageList {
 public:
  explicit ImageList(QSize imageSize) : imageSize_(imageSize) {}
  // Adds the picture; answers the index of its first image, -1 when the
  // picture is empty or narrower than one image.
  int Add(const QImage& picture);
  int count() const { return static_cast<int>(images_.size()); }
  QSize imageSize() const { return imageSize_; }
  // Image `index` scaled into `target`; false for an index with no image.
  bool Draw(QPainter& painter, int index, const QRect& target) const;

 private:
  QSize imageSize_;
  std::vector<QImage> images_;
};

// The 80 x 35 list holding bitmap 202 that the GUI's buttons share.
std::shared_ptr<ImageList> makeButtonImageList();

class CTextBitmapButton : public QPushButton {
  Q_OBJECT

 public:
  // Extended styles of the bitmap button.
  static constexpr std::uint32_t kAutoSize = 0x08;  // the button takes the image's size
  static constexpr std::uint32_t kAutoFire = 0x10;  // held down, it clicks repeatedly

  explicit CTextBitmapButton(QWidget* parent = nullptr);
  CTextBitmapButton(const QString& text, QWidget* parent = nullptr);

  void SetImageList(std::shared_ptr<const ImageList> images);
  const std::shared_ptr<const ImageList>& imageList() const { return images_; }
  // Replaces the extended style (kAutoSize, kAutoFire).
  void SetBitmapButtonExtendedStyle(std::uint32_t style);
  std::uint32_t extendedStyle() const { return style_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // Draws the button as it is now.
  void DoPaint(QPainter& painter);
  QImage renderImage();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void applyStyle();

  std::shared_ptr<const ImageList> images_;
  std::uint32_t style_ = kAutoSize;
};

}  // namespace ui
