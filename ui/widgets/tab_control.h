#pragma once
// The drawn tab strip above the settings pages: rounded tabs, the selected
// one joined to an outline that frames the page area. Picking a tab emits
// the low 8 bits of its id as a command, delivered from the event loop.
#include <QFont>
#include <QImage>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

class QVariantAnimation;

namespace ui {

struct TabRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

struct TabItem {
  static constexpr std::uint32_t kSelected = 0x1;
  static constexpr std::uint32_t kHovered = 0x2;

  std::uint32_t id = 0;     // label string id, and the command emitted
  std::uint32_t state = 0;  // kSelected or kHovered, never both
  TabRect rect;             // zero until laid out
};

class CTabControl : public QWidget {
  Q_OBJECT

 public:
  using LabelSource = std::function<QString(std::uint32_t id)>;
  static constexpr int kAnimationMs = 150;

  // Labels come from the GUI's string table unless `labels` is given.
  explicit CTabControl(QWidget* parent = nullptr, LabelSource labels = {});
  ~CTabControl() override;

  // Appends a tab; the first tab added in the process starts selected.
  void AddTab(std::uint32_t id);

  // A point with both coordinates non-zero selects by hit test, else the
  // tab whose id equals `id` is selected.
  void SelectItem(QPoint point, std::uint32_t id);

  const std::vector<TabItem>& items() const { return items_; }
  bool tall() const { return tall_; }
  int defaultItemHeight() const { return defaultItemHeight_; }
  int averageCharWidth() const { return averageCharWidth_; }
  const QFont& normalFont() const { return normalFont_; }
  const QFont& hoverFont() const { return hoverFont_; }
  bool animating() const;

  // Shared by every tab strip in the process (the GUI has one).
  static int selectedIndex();
  static std::uint32_t hoveredId();

  // The current state drawn in full (tabs and labels), without any fade.
  QImage renderFrame();

 signals:
  void command(int command);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  QSize measureLabel(const QString& label) const;
  void layoutItems(QSize client);
  void drawTabs(QPainter& painter, QSize client);
  void drawLabels(QPainter& painter);
  void hover(QPoint point);
  void Redraw(int durationMs);
  void postCommand(std::uint32_t id);

  LabelSource labels_;
  int animationMs_ = 0;
  QImage lastFrame_;
  QImage fadeFrom_;
  QImage fadeTo_;
  double fadeProgress_ = 1.0;
  QVariantAnimation* fade_ = nullptr;
  bool tall_ = false;
  int defaultItemHeight_ = 0;
  int averageCharWidth_ = 0;
  int tallestHeight_ = 0;
  QFont normalFont_;
  QFont hoverFont_;
  std::vector<TabItem> items_;
  // Measured label size per item (parallel to items_), so adding a tab
  // later re-lays the strip from sizes rather than from placed rectangles.
  std::vector<QSize> measured_;
};

}  // namespace ui
