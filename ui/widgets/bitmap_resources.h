#pragma once
// Pictures of the GUI, by resource number. The language resources carry no
// pictures on this system, so each known number is drawn here; magenta
// (0xFF00FF) marks the transparent parts, as in the resource pictures.
#include <QImage>
#include <QPixmap>
#include <cstdint>

namespace ui {

// Resource numbers of the pictures the widgets draw.
inline constexpr std::uint32_t kIconApplication = 128;
inline constexpr std::uint32_t kBitmapDial = 201;
inline constexpr std::uint32_t kBitmapButton = 202;
inline constexpr std::uint32_t kBitmapBattery = 204;
inline constexpr std::uint32_t kBitmapMains = 207;

// The picture of `id` with magenta still in it; a null image for a number
// that has no picture.
QImage loadBitmapResource(std::uint32_t id);

// `image` with every magenta pixel made fully transparent.
QImage withMagentaTransparent(const QImage& image);

// A resource picture held ready for drawing (transparent colour applied).
class BitmapDC {
 public:
  // Drops any previous picture and loads `resourceId`; false (and nothing
  // loaded) when there is no such picture.
  bool Load(std::uint32_t resourceId);
  void Release();

  bool loaded() const { return loaded_; }
  int width() const { return width_; }
  int height() const { return height_; }
  std::uint32_t resourceId() const { return resourceId_; }
  const QPixmap& pixmap() const { return pixmap_; }

 private:
  QPixmap pixmap_;
  int width_ = 0;
  int height_ = 0;
  bool loaded_ = false;
  std::uint32_t resourceId_ = 0;
};

}  // namespace ui
