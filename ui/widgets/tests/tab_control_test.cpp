// The tab strip: layout, drawing, selection by click and by id, hover and
// the command it emits. Selection and hover are shared process-wide, and
// every case runs in its own process.
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QSignalSpy>
#include <QDeadlineTimer>
#include <cmath>
#include <map>

#include "ui/widgets/tab_control.h"
#include "ui/widgets/tests/qt_app.h"

namespace ui {
namespace {

using test::near;

// 0x81 and 0x181 share their low eight bits on purpose, which lets a test tell the full id from
// the truncated one.
const std::map<std::uint32_t, QString> kLabels = {
    {0x81, QStringLiteral("General")},
    {0x82, QStringLiteral("Devices")},
    {0x83, QStringLiteral("Power")},
    {0x84, QStringLiteral("Processor power settings, long")},  // 30 characters
    {0x181, QStringLiteral("Services")},
};

// An id without an entry yields a null string. The lambda captures nothing, as the map lives at
// namespace scope.
CTabControl::LabelSource labels() {
  return [](std::uint32_t id) {
    const auto it = kLabels.find(id);
    return it == kLabels.end() ? QString() : it->second;
  };
}

// Each case adds tabs with `add()`, then drives the strip by synthetic mouse events aimed through
// `centreOf()`. Tab rectangles come from rendering, so `centreOf()` is meaningful only after
// `add()` has drawn a frame.
class UiTabStrip : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs the application object before any widget exists.
    test::app();
    strip = std::make_unique<CTabControl>(nullptr, labels());
    strip->resize(420, 120);
  }

  void add(std::initializer_list<std::uint32_t> ids) {
    for (auto id : ids) strip->AddTab(id);
    frame = strip->renderFrame();  // lays the tabs out
  }

  // sendEvent runs the handler before it returns, so tab states can be checked right after a
  // click; the command signal arrives later, from the event loop.
  void click(QPoint p) {
    QMouseEvent e(QEvent::MouseButtonPress, p, strip->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                  Qt::NoModifier);
    QApplication::sendEvent(strip.get(), &e);
  }

  // The event goes straight to the widget with no button held, so the real pointer plays no part.
  void move(QPoint p) {
    QMouseEvent e(QEvent::MouseMove, p, strip->mapToGlobal(p), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(strip.get(), &e);
  }

  QPoint centreOf(int index) const {
    const TabRect& r = strip->items()[static_cast<std::size_t>(index)].rect;
    return QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  }

  std::unique_ptr<CTabControl> strip;
  QImage frame;
};

TEST_F(UiTabStrip, FirstTabAddedIsSelectedAndTabsLineUpFromTheLeft) {
  add({0x81, 0x82, 0x83});
  const auto& items = strip->items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].state, TabItem::kSelected);
  EXPECT_EQ(items[1].state, 0u);
  EXPECT_EQ(CTabControl::selectedIndex(), 0);

  // Rounds the fractional text width up to whole pixels. A label 40.2 pixels wide counts as 41, so
  // the first tab runs from 5 to 5 + 41 + 10 = 56 and the second starts at 58.
  auto advance = [&](const QString& t) {
    return static_cast<int>(std::ceil(QFontMetricsF(strip->normalFont()).horizontalAdvance(t)));
  };
  EXPECT_EQ(items[0].rect.left, 5);
  EXPECT_EQ(items[0].rect.top, 0);
  EXPECT_EQ(items[0].rect.right, 5 + advance(QStringLiteral("General")) + 10);
  EXPECT_EQ(items[0].rect.bottom, strip->defaultItemHeight() + 10);
  EXPECT_EQ(items[1].rect.left, items[0].rect.right + 2);
  EXPECT_EQ(items[2].rect.left, items[1].rect.right + 2);
  EXPECT_FALSE(strip->tall());
  test::saveShot(frame, QStringLiteral("tabs-three"));
}

TEST_F(UiTabStrip, LongLabelTakesTheWidthOfFifteenCharactersAndMakesEveryTabTall) {
  add({0x81, 0x84, 0x82});
  const auto& items = strip->items();
  const QFontMetrics fm(strip->normalFont());
  // The text here is the first 15 characters of the long label, so the expected tab width is that
  // prefix plus the 10 pixels of padding.
  const int width15 =
      static_cast<int>(std::ceil(QFontMetricsF(strip->normalFont()).horizontalAdvance(QStringLiteral("Processor power"))));
  EXPECT_EQ(items[1].rect.right - items[1].rect.left, width15 + 10);
  ASSERT_TRUE(strip->tall());
  const int height = items[1].rect.bottom - items[1].rect.top;
  EXPECT_GE(height, 2 * fm.height() + 10) << "wraps onto further lines";
  // One wrapped label sets the height of the whole row, short labels included.
  for (const TabItem& item : items) EXPECT_EQ(item.rect.bottom - item.rect.top, height);
  test::saveShot(frame, QStringLiteral("tabs-tall"));

  // Unselected tabs take their middle grey at 30 % of the height, not 20 %:
  // at a quarter of the height the fill is still above the middle stop.
  const int y = strip->height() / 4;
  // The strip is 120 high, so y is 30; the sample must lie inside the tab or it would read the
  // panel instead.
  ASSERT_LT(y, items[2].rect.bottom - 2);
  const QColor fill = frame.pixelColor(centreOf(2).x(), y);
  // Linear blend from 140 at the top to 83 at 30 % of the height: 0.25 / 0.3 is about 0.83, which
  // gives 140 - 47.5 = 92.5. A stop at 20 % would already be passed at this height.
  const double expected = 140 - (0.25 / 0.3) * (140 - 83);
  EXPECT_NEAR(fill.red(), expected, 6);
}

TEST_F(UiTabStrip, SelectedTabIsJoinedToThePanelBelow) {
  add({0x81, 0x82});
  const auto& items = strip->items();
  // Below the selected tab the panel is filled; below the other tab too
  // (the panel spans the width), while above the tab row to the right of
  // the last tab the background shows.
  const QColor background(49, 49, 49);
  EXPECT_EQ(frame.pixelColor(strip->width() - 20, 3), background);
  const int belowTabs = items[0].rect.bottom + 10;
  // Holds when at least one channel differs from the background by more than 3.
  EXPECT_FALSE(near(frame.pixelColor(centreOf(0).x(), belowTabs), background, 3));
  // Selected tab (light grey down to 45 % of the height) against the
  // other one (dark from 20 %), beside the labels near the bottom.
  const int y = items[0].rect.bottom - 3;
  EXPECT_GT(frame.pixelColor(items[0].rect.left + 3, y).red(), 130);
  EXPECT_LT(frame.pixelColor(items[1].rect.left + 3, y).red(), 100);
  // White label pixels inside each tab.
  auto white = [](QColor c) { return c.red() > 230 && c.green() > 230 && c.blue() > 230; };
  for (const TabItem& item : items) {
    // Leaves out the top five rows of the tab and stops at its bottom edge, so panel pixels are
    // not counted.
    const QRect r(item.rect.left, item.rect.top + 5, item.rect.right - item.rect.left, item.rect.bottom - item.rect.top - 5);
    EXPECT_GT(test::countPixels(frame, r, white), 5);
  }
}

TEST_F(UiTabStrip, ClickOnAnotherTabSelectsItAndEmitsItsCommandOnce) {
  add({0x81, 0x82, 0x83});
  // The spy must be connected before the click, or it could miss the signal.
  QSignalSpy spy(strip.get(), &CTabControl::command);
  click(centreOf(2));
  EXPECT_EQ(strip->items()[2].state, TabItem::kSelected);
  EXPECT_EQ(strip->items()[0].state, 0u);
  EXPECT_EQ(CTabControl::selectedIndex(), 2);
  EXPECT_EQ(spy.count(), 0) << "delivered from the event loop, like a posted message";
  // Runs the event loop until the signal arrives, for at most five seconds.
  ASSERT_TRUE(spy.wait(5000));
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toInt(), 0x83);

  // The already selected tab posts nothing.
  click(centreOf(2));
  test::app().processEvents();
  // Gives a late command 200 ms to show up; a timeout is the expected result here.
  EXPECT_FALSE(spy.wait(200));
  EXPECT_EQ(spy.count(), 1);
}

TEST_F(UiTabStrip, ClicksOffTheTabsKeepTheSelection) {
  add({0x81, 0x82, 0x83});
  QSignalSpy spy(strip.get(), &CTabControl::command);
  const auto& items = strip->items();
  // The right edge is exclusive: with a right edge of 56, columns 56 and 57 belong to no tab and
  // the next one starts at 58.
  const QPoint between(items[0].rect.right, centreOf(0).y());  // the 2-pixel gap
  const QPoint below(centreOf(1).x(), items[1].rect.bottom + 20);
  const QPoint onLeftBorder(0, centreOf(0).y());  // a zero coordinate selects by id 0
  const QPoint onTopBorder(centreOf(1).x(), 0);
  for (const QPoint p : {between, below, onLeftBorder, onTopBorder}) {
    click(p);
    EXPECT_EQ(strip->items()[0].state, TabItem::kSelected) << p.x() << "," << p.y();
    // Tests the selected bit alone, so a hover bit would not matter here.
    EXPECT_EQ(strip->items()[1].state & TabItem::kSelected, 0u);
    EXPECT_EQ(CTabControl::selectedIndex(), 0);
  }
  test::app().processEvents();
  EXPECT_EQ(spy.count(), 0);
}

TEST_F(UiTabStrip, SelectionByIdAndOnlyTheLowEightBitsReachTheParent) {
  add({0x81, 0x181});
  QSignalSpy spy(strip.get(), &CTabControl::command);
  // The zero point makes the id decide. 0x181 picks the second tab, yet the signal carries 0x181 &
  // 0xFF = 0x81, the same number as the first tab's id.
  strip->SelectItem(QPoint(0, 0), 0x181);
  EXPECT_EQ(CTabControl::selectedIndex(), 1);
  ASSERT_TRUE(spy.wait(5000));
  EXPECT_EQ(spy.at(0).at(0).toInt(), 0x81);

  strip->SelectItem(QPoint(0, 0), 0x99);  // no such tab
  EXPECT_EQ(CTabControl::selectedIndex(), 1);
  EXPECT_EQ(strip->items()[1].state, TabItem::kSelected);
}

TEST_F(UiTabStrip, HoverUnderlinesOnlyUnselectedTabs) {
  add({0x81, 0x82});
  // Reference picture without hover; the last check compares against it pixel for pixel.
  const QImage plain = strip->renderFrame();

  move(centreOf(1));
  EXPECT_EQ(strip->items()[1].state, TabItem::kHovered);
  EXPECT_EQ(CTabControl::hoveredId(), 0x82u);
  const QImage hovered = strip->renderFrame();
  test::saveShot(hovered, QStringLiteral("tabs-hover"));
  const TabRect& r = strip->items()[1].rect;
  const QRect label(r.left, r.top + 5, r.right - r.left, r.bottom - r.top - 5);
  EXPECT_NE(plain.copy(label), hovered.copy(label)) << "the label is drawn underlined";

  move(centreOf(0));  // the selected tab
  // The selected tab does not take the hover bit, and moving onto it also clears the hover of the
  // tab just left.
  EXPECT_EQ(strip->items()[0].state, TabItem::kSelected);
  EXPECT_EQ(strip->items()[1].state, 0u);
  EXPECT_EQ(CTabControl::hoveredId(), 0u);
  EXPECT_EQ(strip->renderFrame(), plain);
}

TEST_F(UiTabStrip, HoverRedrawsOncePerChangeOfTab) {
  add({0x81, 0x82, 0x83});
  // The widget must be visible to receive paint events, and the first paint has to be over before
  // counting starts.
  strip->show();
  test::app().processEvents();

  // Counts paint events and returns false, so they still reach the strip and its drawing goes on
  // as usual.
  class Counter : public QObject {
   public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  strip->installEventFilter(&counter);

  move(centreOf(1));
  // Wait for the fade to finish.
  QDeadlineTimer deadline(10000);
  // The fade begins with a paint, so `animating()` can still be false right after the move;
  // waiting for a first paint as well keeps the loop from ending too early. The deadline turns a
  // fade that never ends into a failed check rather than a hang.
  while ((counter.paints == 0 || strip->animating()) && !deadline.hasExpired()) {
    test::app().processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  EXPECT_GT(counter.paints, 0);
  EXPECT_FALSE(strip->animating());

  // Flushes paints still queued from the fade before the counter is reset, so the next count
  // belongs to the second move alone.
  test::app().processEvents();
  counter.paints = 0;
  move(centreOf(1) + QPoint(2, 1));  // still the same tab
  test::app().processEvents();
  EXPECT_EQ(counter.paints, 0);
}

TEST_F(UiTabStrip, SelectionChangeFadesIntoTheNewPicture) {
  add({0x81, 0x82});
  strip->show();
  test::app().processEvents();
  // grab() paints the widget, so it also serves as the strip's first picture.
  const QImage before = strip->grab().toImage();
  EXPECT_FALSE(strip->animating()) << "the first picture is shown without a fade";

  click(centreOf(1));
  const QImage start = strip->grab().toImage();  // the paint that starts the fade
  EXPECT_TRUE(strip->animating());
  // At its start the fade shows the old picture unchanged, although the selection has already
  // moved.
  EXPECT_EQ(start, before);
  QDeadlineTimer deadline(10000);
  while (strip->animating() && !deadline.hasExpired()) {
    test::app().processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  ASSERT_FALSE(strip->animating());
  const QImage after = strip->grab().toImage();
  // Images in different formats do not compare equal, so the rendered frame is converted to the
  // format of the grabbed one.
  EXPECT_EQ(after, strip->renderFrame().convertToFormat(after.format()));
  EXPECT_NE(after, before);
}

TEST_F(UiTabStrip, ASecondStripSharesTheSelection) {
  add({0x81, 0x82});
  CTabControl other(nullptr, labels());
  other.resize(420, 120);
  other.AddTab(0x81);
  other.AddTab(0x82);
  // The shared index is already 0, but the state belongs to each strip's own items, so this tab
  // stays unmarked.
  EXPECT_EQ(other.items()[0].state, 0u) << "only the first tab of the process starts selected";
  strip->SelectItem(QPoint(0, 0), 0x82);
  EXPECT_EQ(CTabControl::selectedIndex(), 1);
  // The shared index is already 1 through the first strip, so this call finds no change and the
  // spy on the second strip stays at zero.
  other.SelectItem(QPoint(0, 0), 0x82);  // same index: nothing changes
  QSignalSpy spy(&other, &CTabControl::command);
  test::app().processEvents();
  EXPECT_EQ(spy.count(), 0);
}

TEST_F(UiTabStrip, TabsAddedAfterTheFirstPaintAreLaidOutOnce) {
  add({0x81});
  const TabRect first = strip->items()[0].rect;
  strip->AddTab(0x82);
  // The new tab gets its rectangle in this render. The first tab must keep its width, which shows
  // that the padding is not added to it a second time.
  strip->renderFrame();
  EXPECT_EQ(strip->items()[0].rect.right - strip->items()[0].rect.left, first.right - first.left);
  EXPECT_EQ(strip->items()[1].rect.left, first.right + 2);
}

TEST_F(UiTabStrip, TinyOrEmptyStripsPaintWithoutFault) {
  // These sizes leave little or no room for tabs: the first two are narrower than the 5-pixel left
  // margin, and the long label needs wrapping as well.
  for (const QSize size : {QSize(1, 1), QSize(4, 3), QSize(30, 10)}) {
    CTabControl tiny(nullptr, labels());
    tiny.resize(size);
    tiny.AddTab(0x84);
    tiny.AddTab(0x82);
    EXPECT_EQ(tiny.renderFrame().size(), size);
  }
  CTabControl empty(nullptr, labels());
  empty.resize(100, 40);
  // With no tabs, the centre shows plain background, so no panel is drawn there.
  EXPECT_EQ(empty.renderFrame().pixelColor(50, 20), QColor(49, 49, 49));
}

}  // namespace
}  // namespace ui
