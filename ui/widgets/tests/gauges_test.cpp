// Battery, digit display and meter gauges, rendered into images.
#include <gtest/gtest.h>

#include <QEvent>
#include <QPainter>

#include "ui/widgets/battery_control.h"
#include "ui/widgets/led_control.h"
#include "ui/widgets/meter_control.h"
#include "ui/widgets/radial_gradient.h"
#include "ui/widgets/tests/qt_app.h"

namespace ui {
namespace {

using test::countPixels;
using test::near;

// Counts the paint events that reach a widget by filtering its events. The tests declare it after
// the widget, so it is destroyed first, and Qt then drops the filter by itself.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* w) { w->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    // Returning true would swallow the event, and the widget would not be painted.
    return false;
  }
};

// Needs green to lead both other channels by more than 40, which rules out white and greys, where
// the channels are equal.
bool barGreen(QColor c) { return c.green() - c.red() > 40 && c.green() - c.blue() > 40 && c.green() > 90; }

class UiGauges : public ::testing::Test {
 protected:
  void SetUp() override { test::app(); }
};

// ---- Battery ---------------------------------------------------------------

struct BarCase {
  std::int32_t percent;
  int lit;
};

class UiBatteryBars : public UiGauges, public ::testing::WithParamInterface<BarCase> {};

TEST_P(UiBatteryBars, LightsTheBarsOfThePercentageFromTheBottom) {
  const BarCase c = GetParam();
  // Checks the arithmetic by itself first, so a failure here can be told from a drawing error
  // below.
  EXPECT_EQ(CBatteryControl::LitBars(c.percent), c.lit);

  CBatteryControl battery;
  battery.resize(90, 110);
  // On mains the control shows a plug instead of bars, so battery mode is needed before any bar
  // can be lit.
  battery.SetOnBattery(true);
  battery.SetPercent(c.percent);
  const QImage img = battery.renderImage();
  test::saveShot(img, QStringLiteral("battery-%1").arg(c.percent));

  // The size of the battery picture, which BarRect() needs to place the bars within the control.
  const QSize picture(40, 90);
  int lit = 0;
  for (int i = 0; i < CBatteryControl::kBarCount; ++i) {
    // Bar 0 is the top one. At 50 percent 10 of the 20 bars are lit, so bars 10 to 19 must be
    // green and bars 0 to 9 must not.
    const bool on = countPixels(img, CBatteryControl::BarRect(i, battery.size(), picture), barGreen) > 3;
    // Lit bars are always the bottom ones.
    EXPECT_EQ(on, i >= CBatteryControl::kBarCount - c.lit) << "bar " << i;
    lit += on ? 1 : 0;
  }
  EXPECT_EQ(lit, c.lit);
}

// A bar stands for five full percent: 4 lights none, 5 lights one and 99 lights 19. Values outside
// 0 to 100 light none and are not clamped, so 101 gives 0 bars and not 20.
INSTANTIATE_TEST_SUITE_P(Percentages, UiBatteryBars,
                         ::testing::Values(BarCase{100, 20}, BarCase{0, 0}, BarCase{4, 0}, BarCase{5, 1},
                                           BarCase{50, 10}, BarCase{99, 19}, BarCase{255, 0}, BarCase{101, 0},
                                           BarCase{-1, 0}),
                         [](const auto& info) {
                           const std::int32_t p = info.param.percent;
                           // Test names may not contain a minus sign, so -1 becomes minus1.
                           return p < 0 ? std::string("minus") + std::to_string(-p) : std::to_string(p);
                         });

TEST_F(UiGauges, BatteryTextShowsThePercentageOrUnknown) {
  EXPECT_EQ(CBatteryControl::PercentText(57), QStringLiteral("57%"));
  EXPECT_EQ(CBatteryControl::PercentText(0), QStringLiteral("0%"));
  EXPECT_EQ(CBatteryControl::PercentText(100), QStringLiteral("100%"));
  EXPECT_EQ(CBatteryControl::PercentText(CBatteryControl::kUnknownPercent), QStringLiteral("--%"));
}

TEST_F(UiGauges, BatteryOnMainsShowsThePlugWithoutBarsOrText) {
  CBatteryControl battery;
  battery.resize(90, 110);
  // A full charge would light every bar, so their absence on mains cannot come from a low
  // percentage.
  battery.SetPercent(100);
  auto white = [](QColor c) { return c.red() > 245 && c.green() > 245 && c.blue() > 245; };

  battery.SetOnBattery(true);
  const QImage onBattery = battery.renderImage();
  // Shows first that the white filter does find the text, which gives the zero count on mains its
  // meaning.
  EXPECT_GT(countPixels(onBattery, onBattery.rect(), white), 0) << "the percentage is written in white";

  battery.SetOnBattery(false);
  const QImage onMains = battery.renderImage();
  test::saveShot(onMains, QStringLiteral("battery-mains"));
  EXPECT_EQ(countPixels(onMains, onMains.rect(), white), 0);
  for (int i = 0; i < CBatteryControl::kBarCount; ++i) {
    EXPECT_EQ(countPixels(onMains, CBatteryControl::BarRect(i, battery.size(), QSize(40, 90)), barGreen), 0);
  }
  // The plug's grey is in the middle.
  EXPECT_TRUE(near(onMains.pixelColor(45, 55 - 45 + 30), QColor(210, 210, 210), 2));
}

TEST_F(UiGauges, BatteryRepaintsOnlyWhenTheModeChanges) {
  CBatteryControl battery;
  battery.resize(90, 110);
  battery.show();
  ASSERT_TRUE(battery.isVisible());
  // Lets the paints caused by show() happen before counting starts.
  test::app().processEvents();
  PaintCounter counter(&battery);

  battery.SetOnBattery(false);  // already off
  EXPECT_EQ(counter.paints, 0);
  battery.SetOnBattery(true);
  // No events are processed between the call and this check, so the control has to repaint at
  // once; a request through update() would still be waiting in the queue.
  EXPECT_EQ(counter.paints, 1);
  battery.SetOnBattery(true);
  EXPECT_EQ(counter.paints, 1);
  battery.SetPercent(40);  // a percentage always repaints
  EXPECT_EQ(counter.paints, 2);
}

TEST_F(UiGauges, TinyBatteryControlsPaintWithoutFault) {
  // Includes sizes that are narrow in one direction only, so width and height are each taken to
  // small values on their own.
  for (const QSize size : {QSize(1, 1), QSize(2, 3), QSize(4, 4), QSize(6, 5), QSize(3, 40), QSize(40, 2)}) {
    CBatteryControl battery;
    battery.resize(size);
    battery.SetOnBattery(true);
    battery.SetPercent(50);
    const QImage img = battery.renderImage();
    EXPECT_EQ(img.size(), size);
  }
}

// ---- Pictures ------------------------------------------------------------------

TEST_F(UiGauges, PicturesLoadByNumberWithMagentaTransparent) {
  BitmapDC dc;
  EXPECT_FALSE(dc.Load(999));
  EXPECT_FALSE(dc.loaded());
  ASSERT_TRUE(dc.Load(kBitmapBattery));
  EXPECT_EQ(dc.resourceId(), kBitmapBattery);
  EXPECT_EQ(QSize(dc.width(), dc.height()), QSize(40, 90));
  const QImage shown = dc.pixmap().toImage();
  // The loaded resource keeps its magenta; the transparency appears only in the pixmap that
  // BitmapDC makes from it.
  EXPECT_EQ(loadBitmapResource(kBitmapBattery).pixelColor(0, 0), QColor(255, 0, 255));
  EXPECT_EQ(shown.pixelColor(0, 0).alpha(), 0) << "magenta corner is transparent";
  EXPECT_EQ(shown.pixelColor(20, 50).alpha(), 255);
  // Loading again replaces the picture; a failed load leaves none.
  ASSERT_TRUE(dc.Load(kBitmapDial));
  EXPECT_EQ(dc.width(), 84);
  // The dial loaded just before must not survive the failed load, so the width falls back to 0.
  EXPECT_FALSE(dc.Load(0));
  EXPECT_EQ(dc.width(), 0);
}

// ---- Radial gradient -----------------------------------------------------------

TEST_F(UiGauges, RadialGradientRunsFromTheCentreColourToTheRimColour) {
  const QColor colours[] = {QColor(200, 0, 0), QColor(0, 200, 0), QColor(0, 0, 200)};
  QImage img(200, 50, QImage::Format_RGB32);
  // A colour that the gradient does not use, so pixels left untouched can be recognised.
  img.fill(QColor(1, 2, 3));
  {
    // The braces end the painter before the image is read.
    QPainter p(&img);
    DrawRadialGradient(p, img.rect(), colours, 3);
  }
  test::saveShot(img, QStringLiteral("radial-wide"));
  EXPECT_EQ(img.pixelColor(0, 0), QColor(1, 2, 3)) << "the outer pixel ring is left alone";
  // With height 50 and three colours the band step is 2 * 49 / 3 = 32, so the rings end near
  // radius 32 around (100, 25). The corners are far outside and keep the plain fill.
  EXPECT_EQ(img.pixelColor(2, 2), colours[0]) << "corners keep the rim colour";
  EXPECT_EQ(img.pixelColor(197, 47), colours[0]);
  // The centre is not pure blue. The ring for r = 2 shrinks to the centre point and is drawn over
  // the dot with f = 1 - 2 / 16 = 0.875, which gives blue 175 and green 25.
  const QColor centre = img.pixelColor(100, 25);
  EXPECT_TRUE(centre.blue() > 120 && centre.blue() > 2 * centre.green() && centre.red() < 20)
      << centre.red() << "," << centre.green() << "," << centre.blue();
}

TEST_F(UiGauges, RadialGradientOnTinyRectanglesUsesOnlyItsColours) {
  // Too small for a band width: bands are drawn in their own colours, no
  // blend is computed from a zero width.
  const QColor colours[] = {QColor(200, 0, 0), QColor(0, 200, 0), QColor(0, 0, 200), QColor(200, 200, 0),
                            QColor(0, 200, 200)};
  const QColor untouched(1, 2, 3);
  // With five colours half a band is 0 pixels up to side 5 and 1 pixel at sides 6 and 7, where 2 *
  // 6 / 5 = 2 is halved. The blend factor is then 1 or 0, so no mixed colour can arise.
  for (int side = 1; side <= 7; ++side) {
    QImage img(side, side, QImage::Format_RGB32);
    img.fill(untouched);
    {
      QPainter p(&img);
      DrawRadialGradient(p, img.rect(), colours, 5);
    }
    const int foreign = countPixels(img, img.rect(), [&](QColor c) {
      if (c == untouched) return false;
      for (const QColor& k : colours) {
        if (c == k) return false;
      }
      return true;
    });
    EXPECT_EQ(foreign, 0) << "side " << side;
  }
}

// ---- Digit display -------------------------------------------------------------

struct Segment {
  std::uint8_t bit;
  int x, y;  // a point on the segment, in units of (u, s) below
};

// Midpoints of the seven segments for unit u and length s.
std::vector<std::pair<std::uint8_t, QPoint>> segmentPoints(int u, int s) {
  // From the top bit down the order is top, upper right, lower right, bottom, lower left, upper
  // left and middle. For u = 3 and s = 17 the top point is (11, 3), the upper right one (20, 14)
  // and the middle one (11, 26).
  return {{0x80, QPoint((2 * u + s) / 2, u)},
          {0x40, QPoint(s + u, s / 2 + 2 * u)},
          {0x20, QPoint(s + u, (3 * s) / 2 + 3 * u)},
          {0x10, QPoint((2 * u + s) / 2, 2 * s + 4 * u)},
          {0x08, QPoint(u, (3 * s) / 2 + 3 * u)},
          {0x04, QPoint(u, s / 2 + 2 * u)},
          {0x02, QPoint((2 * u + s) / 2, s + 3 * u)}};
}

// Compares the exact lit colour, so the sample points have to lie inside a segment and not on a
// softened edge.
bool lit(const QImage& img, QPoint p) { return img.pixelColor(p) == QColor(0x28, 0xFF, 0x28); }

struct DigitCase {
  QChar c;
  // Uses the bits of segmentPoints(); a set bit means that the segment is lit.
  std::uint8_t mask;
};

class UiLedDigits : public UiGauges, public ::testing::WithParamInterface<DigitCase> {};

TEST_P(UiLedDigits, DrawsTheSegmentsOfTheCharacter) {
  const DigitCase c = GetParam();
  CLEDControl led;
  led.resize(120, 50);  // u = 3, s = 17
  led.SetText(QString(c.c));
  const QImage img = led.renderImage();
  for (const auto& [bit, point] : segmentPoints(3, 17)) {
    // All seven segments are compared, so one that is wrongly lit fails just like one that is
    // missing.
    EXPECT_EQ(lit(img, point), (c.mask & bit) != 0) << "segment 0x" << std::hex << int(bit);
  }
}

// 0xFE lights all seven segments, and 0x60 is 0x40 + 0x20, the two on the right. B has no segment
// pattern and stays dark like the space.
INSTANTIATE_TEST_SUITE_P(Characters, UiLedDigits,
                         ::testing::Values(DigitCase{u'8', 0xFE}, DigitCase{u'1', 0x60}, DigitCase{u'7', 0xE0},
                                           DigitCase{u'0', 0xFC}, DigitCase{u'A', 0xEE}, DigitCase{u'C', 0x9C},
                                           DigitCase{u'-', 0x02}, DigitCase{u'B', 0x00}, DigitCase{u' ', 0x00}),
                         [](const auto& info) {
                           const QChar c = info.param.c;
                           // A space or a minus sign is not allowed in a test name, so both are
                           // spelled out.
                           if (c == u' ') return std::string("blank");
                           if (c == u'-') return std::string("minus");
                           return std::string(1, char(c.toLatin1()));
                         });

TEST_F(UiGauges, LedTimeTextPlacesDigitsAroundTheColon) {
  CLEDControl led;
  led.resize(160, 50);
  led.SetText(QStringLiteral("12:34"));
  const QImage img = led.renderImage();
  test::saveShot(img, QStringLiteral("led-time"));
  // With these values the digits start at 0, 29, 67 and 96 and the colon at 49. A digit normally
  // takes s + 4 * u = 29 pixels, but the one before the colon takes only s + u = 20.
  const int u = 3, s = 17;
  const int x2 = s + 4 * u;        // '2'
  const int xColon = x2 + s + u;   // ':'
  const int x3 = xColon + s + 1;   // '3' right after the colon
  const int x4 = x3 + s + 4 * u;   // '4'
  EXPECT_TRUE(lit(img, QPoint(s + u, s / 2 + 2 * u)));                    // '1' upper right
  EXPECT_TRUE(lit(img, QPoint(x2 + (2 * u + s) / 2, s + 3 * u)));         // '2' middle
  // The offset is (12 + 8 + 6) / 2 = 13, so the two dashes of the colon are sampled at x = 62, at
  // heights 17 and 37.
  EXPECT_TRUE(lit(img, QPoint(xColon + (4 * u + s / 2 + 2 * u) / 2, s)));  // colon, upper dash
  EXPECT_TRUE(lit(img, QPoint(xColon + (4 * u + s / 2 + 2 * u) / 2, 2 * s + u)));
  EXPECT_TRUE(lit(img, QPoint(x3 + s + u, (3 * s) / 2 + 3 * u)));         // '3' lower right
  EXPECT_TRUE(lit(img, QPoint(x4 + u, s / 2 + 2 * u)));                   // '4' upper left
  EXPECT_FALSE(lit(img, QPoint(x4 + (2 * u + s) / 2, u)));                // '4' has no top
}

TEST_F(UiGauges, LedUnknownTimeShowsFourDashesAroundTheColon) {
  CLEDControl led;
  led.resize(160, 50);
  led.SetText(QStringLiteral("--:--"));
  const QImage img = led.renderImage();
  test::saveShot(img, QStringLiteral("led-unknown-time"));
  const int u = 3, s = 17;
  const int xColon = (s + 4 * u) + (s + u);
  // Gives 0, 29, 67 and 96, the same digit positions as in a normal time, so the display does not
  // shift when the time becomes unknown.
  const int cells[] = {0, s + 4 * u, xColon + s + 1, xColon + s + 1 + s + 4 * u};
  for (int x : cells) {
    for (const auto& [bit, point] : segmentPoints(u, s)) {
      // 0x02 is the middle segment, the only one that may be lit in these four cells.
      EXPECT_EQ(lit(img, point + QPoint(x, 0)), bit == 0x02) << "cell at " << x << ", segment 0x" << std::hex << int(bit);
    }
  }
  EXPECT_TRUE(lit(img, QPoint(xColon + (4 * u + s / 2 + 2 * u) / 2, s)));  // the colon still
}

TEST_F(UiGauges, LedUnknownCharacterLeavesAnEmptyCellOfNormalWidth) {
  CLEDControl led;
  led.resize(120, 50);
  led.SetText(QStringLiteral("1B1"));
  const QImage img = led.renderImage();
  const int u = 3, s = 17, step = s + 4 * u;
  // The whole second cell, from x = 29 to 57, must be free of green, not just the sample points.
  // The check below then finds the following digit one full cell further on.
  EXPECT_EQ(countPixels(img, QRect(step, 0, step, 50), [](QColor c) { return c.green() > 0; }), 0);
  EXPECT_TRUE(lit(img, QPoint(2 * step + s + u, s / 2 + 2 * u)));
}

TEST_F(UiGauges, LedLongTextIsPlainTextCentred) {
  CLEDControl led;
  led.resize(200, 50);
  led.SetText(QStringLiteral("Battery"));
  const QImage img = led.renderImage();
  test::saveShot(img, QStringLiteral("led-text"));
  // Accepts partly lit pixels as well, since the smoothed edges of normal text do not have the
  // exact segment colour.
  const QRect box = test::boundsOf(img, img.rect(), [](QColor c) { return c.green() > 128; });
  ASSERT_FALSE(box.isEmpty());
  EXPECT_LE(std::abs(box.center().x() - 100), 3);
  EXPECT_LE(std::abs(box.center().y() - 25), 4);
  EXPECT_LT(box.height(), 30) << "one line";
  // (11, 3) is where the top segment of a first digit would be.
  EXPECT_FALSE(lit(img, QPoint((2 * 3 + 17) / 2, 3))) << "no segment drawn";
}

TEST_F(UiGauges, LedRepaintsOnlyWhenTheTextChanges) {
  CLEDControl led;
  led.resize(120, 40);
  // Only a visible widget receives paint events, and the first ones are handled before the counter
  // is attached.
  led.show();
  test::app().processEvents();
  PaintCounter counter(&led);
  led.SetText(QStringLiteral("01:15"));
  EXPECT_EQ(counter.paints, 1);
  led.SetText(QStringLiteral("01:15"));
  // Setting the same text again must not paint. As with the battery, the count is read without
  // processing events, so a changed text has to be painted at once.
  EXPECT_EQ(counter.paints, 1);
  led.SetText(QStringLiteral("01:14"));
  EXPECT_EQ(counter.paints, 2);
}

TEST_F(UiGauges, TinyLedControlsPaintWithoutFault) {
  for (const QSize size : {QSize(1, 1), QSize(3, 2), QSize(8, 5), QSize(2, 30)}) {
    CLEDControl led;
    led.resize(size);
    // An 8 lights all seven segments, so these sizes exercise each segment shape as well as the
    // colon.
    led.SetText(QStringLiteral("88:88"));
    EXPECT_EQ(led.renderImage().size(), size);
  }
}

// ---- Meter ------------------------------------------------------------------------

TEST_F(UiGauges, MeterAnglesRunFromUpperLeftToUpperRight) {
  // The angle is 135 less 0.9 degrees per unit. For 25 that is 112.5, cut to 112, and for 200 it
  // is -45, wrapped to 315, so values above 100 are not clamped.
  const std::pair<std::int32_t, std::int32_t> cases[] = {{0, 135}, {50, 90}, {100, 45}, {200, 315}, {25, 112}};
  for (const auto& [value, angle] : cases) EXPECT_EQ(CMeterControl::ValueToAngle(value), angle) << value;
}

bool needleGrey(QColor c) { return near(c, QColor(167, 167, 167), 3); }

// Pixels of needle grey within 2 pixels of the point.
int greyAround(const QImage& img, QPoint p) { return countPixels(img, QRect(p - QPoint(2, 2), QSize(5, 5)), needleGrey); }

TEST_F(UiGauges, MeterNeedlePointsAtItsValue) {
  CMeterControl meter;
  meter.resize(200, 120);
  meter.SetMeterCount(1);
  const QSize dial = meter.dialSize();
  ASSERT_EQ(dial, QSize(84, 90));
  const int x0 = CMeterControl::DialLeft(0, 200, dial.width(), 1);
  const std::int32_t values[] = {0, 50, 100};
  for (const std::int32_t v : values) {
    meter.SetValue(0, v);
    const QImage img = meter.renderImage();
    test::saveShot(img, QStringLiteral("meter-%1").arg(v));
    // Also looks where the needle would be for the other values, so a needle left over from an
    // earlier value or drawn twice is caught.
    for (const std::int32_t other : values) {
      const QPoint tip = CMeterControl::NeedleTip(other, x0, dial);
      const QPoint hub = CMeterControl::NeedleHub(other, x0, dial);
      // Three quarters of the way from hub to tip. The needles lie close together at the hub,
      // where the grey of one could be counted for another.
      const QPoint along = (tip * 3 + hub) / 4;  // away from the shared hub
      if (other == v) {
        EXPECT_GT(greyAround(img, along), 3) << "value " << v;
      } else {
        EXPECT_EQ(greyAround(img, along), 0) << "value " << v << " drawn where " << other << " points";
      }
    }
  }
}

TEST_F(UiGauges, MeterIgnoresCountsAndIndexesOutOfRange) {
  CMeterControl meter;
  meter.resize(200, 120);
  meter.SetMeterCount(2);
  // 4 and -1 are ignored and not clamped, so the count stays at 2; 3 is accepted further down.
  meter.SetMeterCount(4);
  meter.SetMeterCount(-1);
  EXPECT_EQ(meter.meterCount(), 2);
  meter.SetValue(1, 70);
  // With two meters the valid indexes are 0 and 1. The calls with other indexes must leave the
  // stored values as they are.
  meter.SetValue(2, 90);
  meter.SetValue(-1, 90);
  meter.SetLabel(-5, QStringLiteral("x"));
  meter.SetText(7, QStringLiteral("x"));
  EXPECT_EQ(meter.value(1), 70);
  EXPECT_EQ(meter.value(2), 0);
  EXPECT_EQ(meter.value(0), 0);
  meter.SetMeterCount(3);
  EXPECT_EQ(meter.meterCount(), 3);
}

TEST_F(UiGauges, MeterDrawsLabelsAboveAndTextsBelowCentredDials) {
  CMeterControl meter;
  meter.resize(220, 130);
  meter.SetMeterCount(2);
  meter.SetLabel(0, QStringLiteral("CPU"));
  meter.SetLabel(1, QStringLiteral("Memory"));
  meter.SetText(0, QStringLiteral("12%"));
  meter.SetValue(0, 12);
  meter.SetValue(1, 64);
  const QImage img = meter.renderImage();
  test::saveShot(img, QStringLiteral("meter-two"));
  const QSize dial = meter.dialSize();
  const int x0 = CMeterControl::DialLeft(0, 220, dial.width(), 2);
  const int x1 = CMeterControl::DialLeft(1, 220, dial.width(), 2);
  // The two dials of 84 pixels are centred as a block: (220 - 168) / 2 = 26, and the second
  // follows directly at 26 + 84 = 110.
  EXPECT_EQ(x0, 26);
  EXPECT_EQ(x1, 110);
  // Labels are green and texts white, so each kind can be counted without the other getting in the
  // way.
  auto labelGreen = [](QColor c) { return near(c, QColor(6, 251, 0), 10); };
  auto white = [](QColor c) { return c.red() > 240 && c.green() > 240 && c.blue() > 240; };
  const QRect labelArea0(x0, 0, dial.width(), dial.height() / 3);
  const QRect labelArea1(x1, 0, dial.width(), dial.height() / 3);
  EXPECT_GT(countPixels(img, labelArea0, labelGreen), 5);
  EXPECT_GT(countPixels(img, labelArea1, labelGreen), 5);
  // Works out as 65 - 45 + 2 * 43 = 106, which leaves the lowest 24 rows of the control for the
  // text.
  const int textTop = 130 / 2 - dial.height() / 2 + 2 * (130 / 3);
  EXPECT_GT(countPixels(img, QRect(x0, textTop, dial.width(), 130 - textTop), white), 5);
  // Dial 1 has a label and a value of 64 but no SetText() call, so a value must not write a number
  // by itself.
  EXPECT_EQ(countPixels(img, QRect(x1, textTop, dial.width(), 130 - textTop), white), 0) << "dial 1 has no text";
}

TEST_F(UiGauges, TinyMeterControlsPaintWithoutFault) {
  for (const QSize size : {QSize(1, 1), QSize(3, 3), QSize(10, 2)}) {
    CMeterControl meter;
    meter.resize(size);
    // Asks for three dials in as little as one pixel of width, so the layout has to cope with far
    // less room than the dials want.
    meter.SetMeterCount(3);
    for (int i = 0; i < 3; ++i) meter.SetValue(i, 50);
    EXPECT_EQ(meter.renderImage().size(), size);
  }
}

}  // namespace
}  // namespace ui
