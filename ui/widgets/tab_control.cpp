/*
 * Draws a strip of rounded tabs with a page outline into an off-screen image, and fades from the
 * previous image to the new one when they differ. A new tab starts unmeasured; renderFrame()
 * measures and places it before drawing, so hit tests cannot find it until then. Mouse input
 * changes the items' state bits and requests a repaint, and paintEvent() decides whether a fade is
 * due. A new selection is also announced by a queued command. The selected index, hovered id and
 * first-tab flag are shared by all instances, while items and images belong to one widget.
 */
#include "ui/widgets/tab_control.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "ui/widgets/ui_strings.h"

namespace ui {
namespace {

// Process-wide, as the strip's selection outlives any one paint; the GUI
// thread is the only one that touches it.
int g_selectedIndex = 0;
// 0 stands for no hovered tab, the value hover() starts its search from.
std::uint32_t g_hoveredId = 0;
bool g_firstItem = true;

const QColor kBackground(49, 49, 49);

// Arcs are given as the drawing code of the strip thinks of them: bounding
// box, start and sweep in degrees, clockwise on screen.
void arcTo(QPainterPath& path, qreal x, qreal y, qreal w, qreal h, qreal start, qreal sweep) {
  // Qt measures angles counter-clockwise, hence the negated values. An empty path is first moved
  // to the start of the arc, as arcTo() would otherwise draw a line to it from (0, 0).
  if (path.elementCount() == 0) path.arcMoveTo(x, y, w, h, -start);
  path.arcTo(x, y, w, h, -start, -sweep);
}

void lineTo(QPainterPath& path, qreal x1, qreal y1, qreal x2, qreal y2) {
  path.lineTo(x1, y1);
  path.lineTo(x2, y2);
}

}  // namespace

CTabControl::CTabControl(QWidget* parent, LabelSource labels) : QWidget(parent), labels_(std::move(labels)) {
  if (!labels_) {
    labels_ = [](std::uint32_t id) { return loadUiString(id).value_or(QString()); };
  }
  // Without tracking, move events arrive only while a button is held, and hover() would miss plain
  // pointer movement.
  setMouseTracking(true);
  // Qt no longer clears the background, so paintEvent() has to cover the whole widget with opaque
  // pixels.
  setAttribute(Qt::WA_OpaquePaintEvent);

  // The normal font is the widget font one pixel larger; the hover font is
  // the same, underlined.
  normalFont_ = font();
  // QFontInfo reports the pixel size in use even for a font set in points, where
  // QFont::pixelSize() returns -1.
  const int px = QFontInfo(normalFont_).pixelSize();
  normalFont_.setPixelSize(std::max(1, px + 1));
  hoverFont_ = normalFont_;
  hoverFont_.setUnderline(true);
  const QFontMetrics fm(normalFont_);
  defaultItemHeight_ = fm.height();
  averageCharWidth_ = fm.averageCharWidth();

  fade_ = new QVariantAnimation(this);
  fade_->setStartValue(0.0);
  fade_->setEndValue(1.0);
  fade_->setEasingCurve(QEasingCurve::Linear);
  connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    fadeProgress_ = v.toDouble();
    update();
  });
  // By now animating() is false, so this last repaint renders the live state and picks up changes
  // made during the fade.
  connect(fade_, &QVariantAnimation::finished, this, [this] { update(); });
}

CTabControl::~CTabControl() = default;

int CTabControl::selectedIndex() { return g_selectedIndex; }
std::uint32_t CTabControl::hoveredId() { return g_hoveredId; }
bool CTabControl::animating() const { return fade_->state() == QAbstractAnimation::Running; }

void CTabControl::AddTab(std::uint32_t id) {
  TabItem item;
  item.id = id;
  if (g_firstItem) {
    item.state = TabItem::kSelected;
    g_firstItem = false;
  }
  items_.push_back(item);
  // The default QSize is invalid, which marks the tab as unmeasured for layoutItems(). Both
  // vectors must grow together, since they share their indexes.
  measured_.push_back(QSize());
}

QSize CTabControl::measureLabel(const QString& label) const {
  // The width of the first 15 characters on one line; the whole label
  // wraps within it, one text height per line.
  const QFontMetricsF fm(normalFont_);
  const qreal width = std::ceil(fm.horizontalAdvance(label.left(15)));
  QTextLayout layout(label, normalFont_);
  QTextOption option(Qt::AlignHCenter);
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  int lines = 0;
  // WordWrap does not break inside a word, so a long word can make a line wider than the
  // 15-character width; the tab then grows to fit it.
  qreal widest = width;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    widest = std::max(widest, line.naturalTextWidth());
    ++lines;
  }
  layout.endLayout();
  const int lineHeight = QFontMetrics(normalFont_).height();
  return QSize(static_cast<int>(std::ceil(widest)), std::max(1, lines) * lineHeight);
}

void CTabControl::layoutItems(QSize client) {
  bool measuredAny = false;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    // Placed tabs keep their first measurement, even if the label source later returns another
    // text. A placed tab has a right edge above 0, because the strip starts at x = 5.
    if (items_[i].rect.right != 0 && measured_[i].isValid()) continue;
    measured_[i] = measureLabel(labels_(items_[i].id));
    measuredAny = true;
  }
  if (!measuredAny) return;

  tallestHeight_ = 0;
  for (const QSize& m : measured_) tallestHeight_ = std::max(tallestHeight_, m.height());
  tall_ = tallestHeight_ > defaultItemHeight_;
  const int height = tall_ ? tallestHeight_ : defaultItemHeight_;

  int x = 5;
  (void)client;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    TabRect& r = items_[i].rect;
    r.left = x;
    r.top = 0;
    // The 10 extra pixels pad the label. With a measured width of 60, the first tab spans 5 to 75
    // and the next one starts at 77.
    r.right = x + measured_[i].width() + 10;
    r.bottom = height + 10;
    x = r.right + 2;
  }
}

void CTabControl::drawTabs(QPainter& p, QSize client) {
  const qreal CL = 0, CT = 0, CR = client.width(), CB = client.height();
  p.fillRect(QRect(QPoint(0, 0), client), kBackground);
  p.setRenderHint(QPainter::Antialiasing, true);
  for (const TabItem& item : items_) {
    const qreal L = item.rect.left, T = item.rect.top, R = item.rect.right, B = item.rect.bottom;
    QPainterPath path;
    // The gradient spans the height of the whole widget, not of the tab, so the selected tab and
    // its page area share one continuous shading.
    QLinearGradient fill(0, CT, 0, CB);
    if (item.state & TabItem::kSelected) {
      arcTo(path, L, T, 10, 10, 180, 90);
      lineTo(path, L + 10, T, R - 10, T);
      arcTo(path, R - 10, T, 10, 10, 270, 90);
      lineTo(path, R, T + 10, R, B - 10);
      // The negative sweep bends this corner outwards, so the side of the tab flows into the top
      // edge of the page. The path then runs clockwise round the page and returns to the tab's
      // left side through a matching curve.
      arcTo(path, R, B - 5, 5, 5, 180, -90);
      lineTo(path, R + 5, B, CR - 5, B);
      arcTo(path, CR - 5, B, 5, 5, 270, 90);
      lineTo(path, CR, B + 5, CR, CB - 5);
      arcTo(path, CR - 5, CB - 5, 5, 5, 0, 90);
      lineTo(path, CR - 5, CB, CL + 5, CB);
      arcTo(path, CL, CB - 5, 5, 5, 90, 90);
      lineTo(path, CL, CB - 5, CL, B + 5);
      arcTo(path, CL, B, 5, 5, 180, 90);
      lineTo(path, CL + 5, B, L - 5, B);
      arcTo(path, L - 5, B - 5, 5, 5, 90, -90);
      lineTo(path, L, B - 5, L, T + 5);
      fill.setColorAt(0.0, QColor(142, 142, 142));
      fill.setColorAt(0.2, QColor(142, 142, 142));
      fill.setColorAt(0.35, QColor(142, 142, 142));
      fill.setColorAt(0.45, QColor(142, 142, 142));
      fill.setColorAt(0.7, QColor(96, 96, 96));
      fill.setColorAt(1.0, QColor(49, 49, 49));
    } else {
      arcTo(path, L, T, 10, 10, 180, 90);
      lineTo(path, L + 10, T, R - 10, T);
      arcTo(path, R - 10, T, 10, 10, 270, 90);
      lineTo(path, R, T, R, B);
      arcTo(path, L - 5, B - 5, 5, 5, 90, -90);
      lineTo(path, L, B - 5, L, T + 5);
      fill.setColorAt(0.0, QColor(140, 140, 140));
      fill.setColorAt(tall_ ? 0.3 : 0.2, QColor(83, 83, 83));
      fill.setColorAt(1.0, QColor(10, 10, 10));
    }
    path.closeSubpath();
    p.fillPath(path, fill);
    p.strokePath(path, QPen(QColor(0xF5, 0xF5, 0xF5), 1));
    p.strokePath(path, QPen(Qt::black, 1));
  }
  p.setRenderHint(QPainter::Antialiasing, false);
}

void CTabControl::drawLabels(QPainter& p) {
  p.setPen(Qt::white);
  for (const TabItem& item : items_) {
    p.setFont(item.state == TabItem::kHovered ? hoverFont_ : normalFont_);
    // QRect includes its second point while TabRect excludes right and bottom, hence the -1.
    const QRect box(QPoint(item.rect.left, item.rect.top + 5), QPoint(item.rect.right - 1, item.rect.bottom - 1));
    p.drawText(box, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap | Qt::TextHideMnemonic,
               labels_(item.id));
  }
}

QImage CTabControl::renderFrame() {
  const QSize client = size();
  QImage frame(client, QImage::Format_ARGB32_Premultiplied);
  frame.fill(kBackground);
  layoutItems(client);
  // A painter cannot be opened on an empty image. The tabs have already been laid out at this
  // point.
  if (client.isEmpty()) return frame;
  QPainter p(&frame);
  drawTabs(p, client);
  drawLabels(p);
  return frame;
}

void CTabControl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // During a fade only the two stored frames are drawn; the items are not rendered again until it
  // ends.
  if (animating()) {
    p.drawImage(0, 0, fadeFrom_);
    p.setOpacity(fadeProgress_);
    p.drawImage(0, 0, fadeTo_);
    return;
  }
  const QImage frame = renderFrame();
  // The first paint, a changed size or an unchanged picture is shown at once. The duration is not
  // reset after use, so later differences fade as well.
  if (animationMs_ > 0 && !lastFrame_.isNull() && lastFrame_.size() == frame.size() && lastFrame_ != frame) {
    fadeFrom_ = lastFrame_;
    fadeTo_ = frame;
    fadeProgress_ = 0.0;
    fade_->setDuration(animationMs_);
    fade_->start();
    // The target becomes the last frame now, so the paint after the fade finds no difference and
    // does not start another one.
    lastFrame_ = frame;
    p.drawImage(0, 0, fadeFrom_);
    return;
  }
  lastFrame_ = frame;
  p.drawImage(0, 0, frame);
}

void CTabControl::SelectItem(QPoint point, std::uint32_t id) {
  // A point on row 0 or column 0 counts as no point, and the id decides instead.
  const bool byPoint = point.x() != 0 && point.y() != 0;
  int hit = -1;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    TabItem& item = items_[i];
    const bool isHit = byPoint ? item.rect.contains(point.x(), point.y()) : item.id == id;
    if (isHit && hit < 0) {
      item.state = TabItem::kSelected;  // a selected tab is never shown hovered
      hit = static_cast<int>(i);
    } else {
      item.state &= ~TabItem::kSelected;
    }
  }
  // The loop has cleared the selected bit everywhere, so a miss must put it back. The index is
  // shared by all strips and may lie beyond the tabs of this one, hence the range check.
  if (hit < 0) {
    if (g_selectedIndex >= 0 && static_cast<std::size_t>(g_selectedIndex) < items_.size()) {
      items_[static_cast<std::size_t>(g_selectedIndex)].state |= TabItem::kSelected;
      items_[static_cast<std::size_t>(g_selectedIndex)].state &= ~TabItem::kHovered;
    }
    return;
  }
  if (hit == g_selectedIndex) return;
  g_selectedIndex = hit;
  Redraw(kAnimationMs);
  postCommand(items_[static_cast<std::size_t>(hit)].id);
}

void CTabControl::hover(QPoint point) {
  std::uint32_t hovered = 0;
  for (TabItem& item : items_) {
    const bool under = item.rect.contains(point.x(), point.y());
    // The selected tab counts as not hovered, so moving onto it ends any hover and reports 0.
    if (under && !(item.state & TabItem::kSelected)) {
      item.state |= TabItem::kHovered;
      hovered = item.id;
    } else {
      item.state &= ~TabItem::kHovered;
    }
  }
  if (hovered != g_hoveredId) {
    g_hoveredId = hovered;
    Redraw(kAnimationMs);
  }
}

void CTabControl::Redraw(int durationMs) {
  animationMs_ = durationMs;
  update();
}

void CTabControl::postCommand(std::uint32_t id) {
  // An id of 0x1A2 is sent as 0xA2, which is 162; ids that differ only in higher bits give the
  // same command.
  const int cmd = static_cast<int>(id & 0xFF);
  // Queued, so receivers run after the mouse handler has returned. With this as context, the call
  // is dropped if the widget is destroyed first.
  QMetaObject::invokeMethod(this, [this, cmd] { emit command(cmd); }, Qt::QueuedConnection);
}

void CTabControl::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  SelectItem(event->position().toPoint(), 0);
}

void CTabControl::mouseMoveEvent(QMouseEvent* event) { hover(event->position().toPoint()); }

}  // namespace ui
