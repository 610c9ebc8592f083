// The layered plot: axis ticks and ranges, automatic range of the data area, layout, mouse
// routing and selection, legends, colour tables and bar, and the text and picture exports.
#include "qwplot.h"
#include "menuanswer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// NaN compares false with everything, itself included, so the cases that feed it in check tick
// counts, ranges or pixel colours instead of comparing a result with it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An axis alone, laid out over a rectangle, without a plot.
struct LoneAxis {
    // The rectangle is set here because the mapping tests call coordToPixel straight after
    // setRange, with no layout pass in between that could give the axis a size.
    explicit LoneAxis(QWAxis::AxisType type, QRect r = QRect(0, 0, 100, 100))
        : axis(nullptr, type)
    {
        axis.setRect(r);
    }
    QWAxis axis;
};

// n counts values, not intervals: seq(0, 2, 6) is 0, 2, 4, 6, 8, 10. Each value is computed from
// first, so rounding errors do not add up along the list. An n of zero gives an empty list.
QList<double> seq(double first, double step, int n)
{
    QList<double> out;
    for (int i = 0; i < n; ++i)
        out.append(first + i * step);
    return out;
}

// A plot shown at a fixed size and painted once, so that every item has its rectangle.
struct ShownPlot {
    // The size has to be set before the paint, because the item rectangles are worked out from it.
    // Tests that map values to pixels rely on this first pass.
    ShownPlot()
    {
        plot.resize(600, 400);
        layOut();
    }
    // grab() renders the widget into a pixmap at once, even though it is not on screen. The
    // picture is thrown away; what counts is the layout and painting done on the way. Call it
    // again after a change whose effect appears at the next paint, such as the axis buttons.
    void layOut() { (void)plot.grab(); }
    // Needs at least one data layer. After plot.clear() the list is empty, so a test must call
    // addNewLayer() before it uses this again.
    QWDLayer* layer() { return plot.dataArea->dataLayers.first(); }
    QWPlot plot;
};

// Opened without the text flag, so line ends are compared byte for byte. An unreadable file gives
// a marker string, which turns up in the failed comparison instead of looking like an empty file.
std::string readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<cannot open>";
    return f.readAll().toStdString();
}

// The step comes from a fifth of the range, brought to a round value: 30 / 5 = 6 stays, 7 / 5 =
// 1.4 becomes 1. Ticks are multiples of the step that enclose the range, so the first and last may
// lie outside it: -1 / 0.4 = -2.5 goes down to -3, which gives -1.2.
TEST(WAxis, LinearTicksFollowTheRange)
{
    struct Case {
        QWAxis::AxisType type;
        double min, max;
        // Differs from max on the left axis, which adds one percent: 7 is stored as 7.07. That is
        // why the same 0 ... 7 has ticks up to 8 there but up to 7 on the bottom axis.
        double storedMax;
        double step;
        QList<double> ticks;
        int subTicksPerInterval;
    };
    const Case cases[] = {
        {QWAxis::AxisBottom, 0, 10, 10, 2, seq(0, 2, 6), 3},
        {QWAxis::AxisBottom, 0, 30, 30, 6, seq(0, 6, 6), 2},
        {QWAxis::AxisBottom, 0, 7, 7, 1, seq(0, 1, 8), 4},
        {QWAxis::AxisLeft, 0, 7, 7.07, 1, seq(0, 1, 9), 4},
        // A raw step of 5.5: mantissas from 5 to below 6 give 4.
        {QWAxis::AxisBottom, 0, 27.5, 27.5, 4, seq(0, 4, 8), 3},
        {QWAxis::AxisBottom, -1, 1, 1, 0.4, {-1.2, -0.8, -0.4, 0, 0.4, 0.8, 1.2}, 3},
    };
    for (const Case& c : cases) {
        LoneAxis a(c.type);
        a.axis.setRange(c.min, c.max);
        // Must follow setRange, since step, ticks, sub ticks and labels are all derived from the
        // stored range.
        a.axis.setupTicks();
        EXPECT_DOUBLE_EQ(a.axis.rangeMax, c.storedMax) << c.max;
        EXPECT_DOUBLE_EQ(a.axis.tickStep, c.step) << c.max;
        // Fatal on purpose: the loop below indexes both lists by the expected size.
        ASSERT_EQ(a.axis.ticks.size(), c.ticks.size()) << c.max;
        // Compared with a tolerance because multiples of 0.4 are not exact in binary.
        for (qsizetype i = 0; i < c.ticks.size(); ++i)
            EXPECT_NEAR(a.axis.ticks[i], c.ticks[i], 1e-12) << c.max << " tick " << i;
        EXPECT_EQ(a.axis.subTickCount, c.subTicksPerInterval) << c.max;
        // Sub ticks lie inside the range only.
        for (double s : a.axis.subTicks) {
            EXPECT_GE(s, a.axis.rangeMin);
            EXPECT_LE(s, a.axis.rangeMax);
        }
        // Every tick has a label, even one outside the range, so both lists can be walked with one
        // index.
        EXPECT_EQ(a.axis.tickLabels.size(), a.axis.ticks.size());
    }
    LoneAxis a(QWAxis::AxisBottom);
    a.axis.setRange(0, 10);
    a.axis.setupTicks();
    EXPECT_EQ(a.axis.tickLabels, (QList<QString>{"0", "2", "4", "6", "8", "10"}));
    // 4 intervals x 3 sub ticks plus the 3 of the last one: all inside 0 ... 10.
    EXPECT_EQ(a.axis.subTicks.size(), 15);
}

// The count depends on the leading digits of the step and not on its power of ten: 20 gives 3 like
// 2, 300 gives 2 like 3, and 0.25 gives 4 like 2.5.
TEST(WAxis, SubTickCountByStep)
{
    struct Case {
        double step;
        int count;
    };
    const Case cases[] = {
        {1, 4},  {2, 3},  {3, 2},   {4, 3},   {5, 4},   {6, 2},   {7, 6},   {8, 3},   {9, 2},
        {0.1, 4}, {20, 3}, {300, 2}, {1.5, 2}, {2.5, 4}, {3.5, 4}, {4.5, 2}, {9.5, 4}, {0.25, 4},
        // Neither whole nor half: the present count (7) stays.
        {1.23, 7}, {0, 7},  {kNaN, 7},
    };
    LoneAxis a(QWAxis::AxisBottom);
    // No row with a recognised step yields 7, so reading 7 back proves that the present count was
    // kept. The axis is shared by all rows: if a call stored its result, the 1.23 row would return
    // the 4 of the row before it.
    a.axis.subTickCount = 7;
    for (const Case& c : cases)
        EXPECT_EQ(a.axis.calculateAutoSubTickCount(c.step), c.count) << c.step;
}

// Log ticks are the whole decades that enclose the range: 0.05 ... 20 widens to 0.01 ... 100. The
// labels are the exponents alone, taken from the absolute value on a negative axis, so -1000 reads
// "3". A range that crosses zero has no decades and gets neither ticks nor labels.
TEST(WAxis, LogTicksAndLabels)
{
    struct Case {
        double min, max;
        QList<double> ticks;
        QList<QString> labels;
    };
    const Case cases[] = {
        {1, 1000, {1, 10, 100, 1000}, {"0", "1", "2", "3"}},
        {0.05, 20, {0.01, 0.1, 1, 10, 100}, {"-2", "-1", "0", "1", "2"}},
        {-1000, -1, {-1000, -100, -10, -1}, {"3", "2", "1", "0"}},
        {-5, 10, {}, {}},
    };
    for (const Case& c : cases) {
        LoneAxis a(QWAxis::AxisBottom);
        // The field is written directly because setScaleType would also adjust the range, and the
        // row -5 ... 10 has to reach setupTicks as it stands.
        a.axis.scaleType = QWAxis::ScaleLog;
        a.axis.setRange(c.min, c.max);
        a.axis.setupTicks();
        ASSERT_EQ(a.axis.ticks.size(), c.ticks.size()) << c.min;
        // The tolerance scales with the tick, since the values run from 0.01 to 1000 and a fixed
        // one would be too strict or too loose at one end.
        for (qsizetype i = 0; i < c.ticks.size(); ++i)
            EXPECT_NEAR(a.axis.ticks[i], c.ticks[i], std::fabs(c.ticks[i]) * 1e-12) << c.min;
        EXPECT_EQ(a.axis.tickLabels, c.labels) << c.min;
    }
}

// Headroom is one percent of the absolute maximum, added upwards: 10 becomes 10.1, -5 becomes
// -4.95 and 0 stays 0. It applies to the vertical axes with label mode 0; horizontal axes and
// label mode 1 keep the maximum as given.
TEST(WAxis, HeadroomAndLogGuard)
{
    struct Case {
        QWAxis::AxisType type;
        int labelMode;
        double min, max;
        double storedMax;
    };
    const Case cases[] = {
        {QWAxis::AxisLeft, 0, 0, 10, 10.1},     {QWAxis::AxisRight, 0, 0, 10, 10.1},
        {QWAxis::AxisBottom, 0, 0, 10, 10},     {QWAxis::AxisTop, 0, 0, 10, 10},
        {QWAxis::AxisLeft, 0, -10, -5, -4.95},  {QWAxis::AxisLeft, 0, -10, 0, 0},
        {QWAxis::AxisLeft, 1, 0, 10, 10},
    };
    for (const Case& c : cases) {
        LoneAxis a(c.type);
        a.axis.labelMode = c.labelMode;
        a.axis.setRange(c.min, c.max);
        EXPECT_DOUBLE_EQ(a.axis.rangeMax, c.storedMax) << c.type << " " << c.max;
        // With its default arguments setRange makes the range manual and marks the size hints as
        // stale.
        EXPECT_FALSE(a.axis.autoMin);
        EXPECT_FALSE(a.axis.autoMax);
        EXPECT_TRUE(a.axis.hintsChanged);
    }
    // Switching 0 ... 100 to log moves the minimum off zero.
    LoneAxis bottom(QWAxis::AxisBottom);
    // A log axis cannot start at zero, so setScaleType replaces the minimum; the maximum of the
    // bottom axis stays at 100.
    bottom.axis.setRange(0, 100);
    bottom.axis.setScaleType(QWAxis::ScaleLog);
    EXPECT_DOUBLE_EQ(bottom.axis.rangeMin, 0.001);
    EXPECT_DOUBLE_EQ(bottom.axis.rangeMax, 100);
    // A small maximum takes a minimum a thousandth of it; the left axis gets headroom again.
    LoneAxis left(QWAxis::AxisLeft);
    // The last argument switches the headroom off, so 0.5 is stored as given. The 0.505 expected
    // below is therefore added by setScaleType alone; headroom applied at both steps would give
    // 0.51005.
    left.axis.setRange(0, 0.5, true, false);
    left.axis.setScaleType(QWAxis::ScaleLog);
    EXPECT_DOUBLE_EQ(left.axis.rangeMin, 0.0005);
    EXPECT_DOUBLE_EQ(left.axis.rangeMax, 0.505);
    // Without padding and without clearing the automatic flags.
    LoneAxis kept(QWAxis::AxisLeft);
    // The third argument decides whether the automatic flags are cleared, the fourth whether
    // headroom is added.
    kept.axis.setRange(1, 2, false, false);
    EXPECT_DOUBLE_EQ(kept.axis.rangeMax, 2);
    EXPECT_TRUE(kept.axis.autoMin);
}

TEST(WAxis, MappingBothWays)
{
    // The rectangle starts at x = 10 and is 100 wide for 100 units, so 50 maps to 10 + 50 = 60.
    // The offset would reveal a mapping that forgets the left edge.
    LoneAxis h(QWAxis::AxisBottom, QRect(10, 0, 100, 20));
    h.axis.setRange(0, 100);
    EXPECT_DOUBLE_EQ(h.axis.coordToPixel(0), 10);
    EXPECT_DOUBLE_EQ(h.axis.coordToPixel(50), 60);
    EXPECT_DOUBLE_EQ(h.axis.pixelToCoord(60), 50);

    // The vertical axis counts upwards from the bottom pixel. QRect::bottom() is top + height - 1
    // = 99, so 0 maps to 99, and pixel 49 maps back to 99 - 49 = 50.
    LoneAxis v(QWAxis::AxisLeft, QRect(0, 0, 20, 100));
    v.axis.setRange(0, 100, true, false);
    EXPECT_DOUBLE_EQ(v.axis.coordToPixel(0), 99);
    EXPECT_DOUBLE_EQ(v.axis.pixelToCoord(49), 50);

    // Three decades over 300 pixels make 100 pixels per decade: 10 lies at 100, and pixel 200 is
    // the value 100.
    LoneAxis log(QWAxis::AxisBottom, QRect(0, 0, 300, 20));
    log.axis.setRange(1, 1000);
    log.axis.setScaleType(QWAxis::ScaleLog);
    EXPECT_NEAR(log.axis.coordToPixel(10), 100, 1e-9);
    EXPECT_NEAR(log.axis.pixelToCoord(200), 100, 1e-9);
    // Values of the wrong sign land 200 pixels outside.
    EXPECT_DOUBLE_EQ(log.axis.coordToPixel(0), -200);
    // Zero and negative values have no logarithm; they get a finite position outside the
    // rectangle, so painting code never receives NaN or infinity for them.
    EXPECT_DOUBLE_EQ(log.axis.coordToPixel(-3), -200);
}

// With label mode 1 the values are seconds since the epoch, and the span alone picks the format in
// the rows below: an hour shows seconds, two days show time above date, six years show only the
// year.
TEST(WAxis, DateTimeFormats)
{
    struct Case {
        // In seconds, so the rows write days as multiples of 86400.
        double span;
        const char* format;
        bool twoLines;
    };
    const Case cases[] = {
        {3600, "HH:mm:ss", false},       {2 * 86400.0, "HH:mm\nMMM dd", true}, {60 * 86400.0, "dd\nMMM", true},
        {200 * 86400.0, "MMM", false},   {400 * 86400.0, "MMM\nyyyy", true},  {6 * 365 * 86400.0, "yyyy", false},
    };
    for (const Case& c : cases) {
        LoneAxis a(QWAxis::AxisBottom);
        a.axis.labelMode = 1;
        a.axis.setRange(1.7e9, 1.7e9 + c.span);
        a.axis.setupTicks();
        EXPECT_EQ(a.axis.dateTimeFormat, QString::fromLatin1(c.format)) << c.span;
        EXPECT_EQ(a.axis.twoLineLabels, c.twoLines) << c.span;
    }
    // Two-line labels reserve a second line of height.
    QImage image(10, 10, QImage::Format_ARGB32);
    // The height hints need a painter for their font metrics; the small image only gives it
    // something to be active on.
    QPainter painter(&image);
    LoneAxis oneLine(QWAxis::AxisBottom), twoLines(QWAxis::AxisBottom);
    oneLine.axis.labelMode = twoLines.axis.labelMode = 1;
    oneLine.axis.setRange(0, 3600);
    twoLines.axis.setRange(0, 2 * 86400.0);
    const int h = QFontMetrics(oneLine.axis.font).height();
    // Both axes have the same font and label mode and differ only in span, so the difference
    // between the hints is exactly the second line of text.
    EXPECT_EQ(twoLines.axis.heightHint(&painter) - oneLine.axis.heightHint(&painter), h);

    // Labels in the axis's time zone: one hour ahead of UTC.
    LoneAxis zone(QWAxis::AxisBottom);
    zone.axis.labelMode = 1;
    // The offset is in seconds and is added to the UTC time, so the value 0, midnight UTC, is
    // labelled 01:00:00.
    zone.axis.timeOffset = 3600;
    zone.axis.setRange(0, 3000);
    zone.axis.setupTicks();
    ASSERT_FALSE(zone.axis.tickLabels.isEmpty());
    EXPECT_EQ(zone.axis.tickLabels.first(), QStringLiteral("01:00:00"));
}

// A step below one second would put several ticks into the same second, and HH:mm:ss would show
// the same text for each. The step therefore stops at 1 even for a span of 0.5.
TEST(WAxis, TimeLabelsWithinADayNeverRepeat)
{
    // Spans of under a second to a day: ticks at whole clock steps, every label its own.
    struct Case {
        double span;
        double step;
    };
    const Case cases[] = {{0.5, 1}, {1, 1}, {7, 2}, {40, 10}, {300, 60}, {3600, 900}, {86400, 21600}};
    for (const Case& c : cases) {
        LoneAxis a(QWAxis::AxisBottom);
        a.axis.labelMode = 1;
        // The start lies 0.3 s past a whole second, so the ticks have to be aligned to the clock
        // and cannot simply be counted from the range minimum.
        a.axis.setRange(1.7e9 + 0.3, 1.7e9 + 0.3 + c.span);
        a.axis.setupTicks();
        EXPECT_DOUBLE_EQ(a.axis.tickStep, c.step) << c.span;
        // With fewer than two labels the loop below would compare nothing and pass.
        ASSERT_GE(a.axis.tickLabels.size(), 2) << c.span;
        // Neighbours are compared, not all pairs.
        for (qsizetype i = 1; i < a.axis.tickLabels.size(); ++i)
            EXPECT_NE(a.axis.tickLabels[i], a.axis.tickLabels[i - 1]) << c.span << ": " << a.axis.tickLabels.join(' ').toStdString();
    }
}

// Without a bound these inputs would exhaust memory or never finish: a range of 1000 with a step
// of 1e-9 asks for 1e12 ticks.
TEST(WAxis, TickCountIsBounded)
{
    // A caller's step tiny against the range, a huge sub-tick count, a range too narrow for its
    // offset and infinite ends: each finishes with a bounded list.
    LoneAxis fixedStep(QWAxis::AxisBottom);
    // The automatic step has to be off, otherwise setupTicks would work out its own step and the
    // tiny one would not be tried.
    fixedStep.axis.autoTickStep = false;
    fixedStep.axis.tickStep = 1e-9;
    fixedStep.axis.setRange(0, 1000);
    fixedStep.axis.setupTicks();
    // A step that asks for too many ticks gives an empty list, not one cut off at the limit.
    EXPECT_TRUE(fixedStep.axis.ticks.isEmpty());

    LoneAxis subs(QWAxis::AxisBottom);
    subs.axis.autoSubTickCount = false;
    subs.axis.subTickCount = 1000000000;
    subs.axis.setRange(0, 10);
    subs.axis.setupTicks();
    EXPECT_LE(subs.axis.subTicks.size(), QWAxis::kMaxTicks);

    // Near 1e15 neighbouring doubles are 0.125 apart, so the second pair has no value in between,
    // and adding a smaller step can leave the number unchanged and a loop standing still. For
    // -1e308 ... 1e308 the width itself overflows to infinity.
    const double ends[][2] = {{1e15, 1e15}, {1e15, 1e15 + 0.125}, {0, kNaN}, {0, 1e308}, {-1e308, 1e308},
                              {0, std::numeric_limits<double>::infinity()}};
    for (const auto& e : ends) {
        LoneAxis a(QWAxis::AxisBottom);
        a.axis.setRange(e[0], e[1]);
        a.axis.setupTicks();
        EXPECT_LE(a.axis.ticks.size(), QWAxis::kMaxTicks) << e[0] << " " << e[1];
        LoneAxis log(QWAxis::AxisBottom);
        // Set directly so that the minimum of 1e-300 stays in place; up to 1e308 that makes more
        // than 600 decades.
        log.axis.scaleType = QWAxis::ScaleLog;
        log.axis.setRange(1e-300, e[1]);
        log.axis.setupTicks();
        EXPECT_LE(log.axis.ticks.size(), QWAxis::kMaxTicks) << e[1];
    }
}

// The handlers are called directly, without events through the plot, so each step of hovering,
// pressing and dragging can be checked on its own. The order matters: the buttons get their
// rectangles only by a paint that follows mouseEnter.
TEST(WAxis, WheelDragButtonsAndDoubleClick)
{
    // Wheel up over value 5 of a 0 ... 10 axis narrows around it.
    ShownPlot p;
    QWAxis* x = p.plot.axisBottom;
    x->setRange(0, 10);
    const int px = int(x->coordToPixel(5));
    const int py = x->rect.top() + 2;
    // int() cuts the pixel position, so the value under the pointer may not be exactly 5. It is
    // read back so that the expected range is built around the same point the axis uses.
    const double under = x->pixelToCoord(px);
    x->mouseWheelEvent(px, py, 120);
    // Each end moves to 85 percent of its distance from the pointer value. With exactly 5 under
    // the mouse, 0 ... 10 would become 0.75 ... 9.25.
    EXPECT_NEAR(x->rangeMin, under - 0.85 * under, 1e-9);
    EXPECT_NEAR(x->rangeMax, under + 0.85 * (10 - under), 1e-9);
    // A wheel event without a vertical delta must not zoom in either direction.
    x->mouseWheelEvent(px, py, 0);
    EXPECT_NEAR(x->rangeMin, under - 0.85 * under, 1e-9);

    // Never hovered: the horizontal axis ignores a double click; the vertical one reacts below
    // y = 40.
    x->setRange(2, 3);
    x->mouseDoubleClick(x->rect.left() + 20, py, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(x->rangeMin, 2);
    EXPECT_FALSE(x->autoMin);
    QWAxis* y = p.plot.axisLeft;
    y->setRange(2, 3);
    // Above y = 40 the double click is ignored, so the manual range stays; the same click at y =
    // 60 hands both ends back to the automatic range.
    y->mouseDoubleClick(y->rect.left() + 2, 30, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(y->rangeMin, 2);
    y->mouseDoubleClick(y->rect.left() + 2, 60, Qt::LeftButton);
    EXPECT_TRUE(y->autoMin);
    EXPECT_TRUE(y->autoMax);

    // Hovered: the buttons are placed at the next paint; a press on plus narrows the maximum
    // and a drag does not pan until the release.
    y->setRange(0, 10, true, false);
    y->mouseEnter();
    // mouseEnter only marks the axis as hovered; the button rectangles read next come from this
    // paint.
    p.layOut();
    ASSERT_FALSE(y->plusButtonRect.isNull());
    const QPoint plus = y->plusButtonRect.center();
    y->mousePressed(plus.x(), plus.y(), Qt::LeftButton);
    // Plus keeps the minimum and shortens the span to 80 percent: 0 ... 10 becomes 0 ... 8.
    EXPECT_DOUBLE_EQ(y->rangeMax, 8);
    EXPECT_TRUE(y->buttonHeld);
    y->mouseDraggingStart(plus.x(), plus.y(), Qt::LeftButton);
    // While buttonHeld is set, a 50 pixel drag is swallowed. Without that, a slight movement
    // during a button press would shift the range just set.
    y->mouseDragging(plus.x(), plus.y() + 50, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(y->rangeMin, 0);
    EXPECT_DOUBLE_EQ(y->rangeMax, 8);
    y->mouseReleased(plus.x(), plus.y(), Qt::LeftButton);
    EXPECT_FALSE(y->buttonHeld);
    // Now a drag pans: the grabbed value stays under the mouse.
    const int from = y->rect.top() + 100;
    // Read before the drag starts: panning is defined by this value staying under the pointer,
    // which needs no knowledge of the pixel scale.
    const double grabbed = y->pixelToCoord(from);
    y->mouseDraggingStart(y->rect.left() + 2, from, Qt::LeftButton);
    y->mouseDragging(y->rect.left() + 2, from + 30, Qt::LeftButton);
    EXPECT_NEAR(y->pixelToCoord(from + 30), grabbed, 1e-9);
    const QPoint minus = y->minusButtonRect.center();
    y->mousePressed(minus.x(), minus.y(), Qt::LeftButton);
    // The pan moved both ends alike, so the span was still 8 before minus was pressed; anything
    // larger comes from the button.
    EXPECT_GT(y->rangeMax - y->rangeMin, 8);
    y->mouseReleased(minus.x(), minus.y(), Qt::LeftButton);
}

// The data area's automatic range, case by case.
TEST(WDataArea, AutoRange)
{
    {
        // No layers at all: Y 0 ... 1 (1.01 with headroom) and, mended, X 0 ... 1 instead of
        // the empty 1e300 ... -1e300.
        ShownPlot p;
        p.plot.clear();
        p.plot.dataArea->recalculateAutoRange();
        EXPECT_DOUBLE_EQ(p.plot.axisLeft->rangeMin, 0);
        EXPECT_DOUBLE_EQ(p.plot.axisLeft->rangeMax, 1.01);
        EXPECT_DOUBLE_EQ(p.plot.axisBottom->rangeMin, 0);
        EXPECT_DOUBLE_EQ(p.plot.axisBottom->rangeMax, 1);
        p.layOut();
    }
    {
        // One point: Y 5 ... 6; X (zero width, mended) 3 ... 4.
        ShownPlot p;
        // The last argument of addPoint asks for the recalculation. With false the point is only
        // stored, and the ranges stay as they are until something else triggers it.
        p.layer()->addLine(nullptr, nullptr)->addPoint(3, 5, true);
        EXPECT_DOUBLE_EQ(p.plot.axisLeft->autoMinValue, 5);
        EXPECT_DOUBLE_EQ(p.plot.axisLeft->autoMaxValue, 6);
        EXPECT_DOUBLE_EQ(p.plot.axisBottom->rangeMin, 3);
        EXPECT_DOUBLE_EQ(p.plot.axisBottom->rangeMax, 4);
        // A zero-width range would divide by zero in the mapping, which is why it is widened to 3
        // ... 4.
        EXPECT_TRUE(std::isfinite(p.plot.axisBottom->coordToPixel(3.5)));
    }
    {
        // A hidden layer widens X but not Y.
        ShownPlot p;
        p.layer()->addLine(nullptr, nullptr)->addPoint(0, 1, false);
        QWDLayer* hidden = p.plot.dataArea->addNewLayer();
        hidden->addLine(nullptr, nullptr)->addPoint(100, 50, false);
        // Hiding the layer also recalculates the ranges; both points were added without asking for
        // it.
        hidden->setVisible(false);
        EXPECT_DOUBLE_EQ(p.plot.axisBottom->rangeMax, 100);
        // The visible point has y = 1 alone, so the zero-height extent grows to 1 ... 2, by the
        // same rule that makes 5 into 5 ... 6.
        EXPECT_DOUBLE_EQ(p.plot.axisLeft->autoMaxValue, 2);
    }
    {
        // Bar lines: without min-max nothing; an empty one with the flag pulls Y to 0 ... 1.
        ShownPlot p;
        QWDLine* line = p.layer()->addLine(nullptr, nullptr);
        line->addPoint(1, 5, false);
        line->addPoint(2, 7, false);
        QWDBarLine* off = p.layer()->addBarLine(nullptr, nullptr);
        off->addPoint(50, 100, false);
        // With its part in the extents switched off, the bar line's point at (50, 100) widens
        // neither axis.
        off->enableMinMax(false);
        line->onNewData();
        EXPECT_DOUBLE_EQ(p.plot.axisBottom->rangeMax, 2);
        EXPECT_DOUBLE_EQ(p.plot.axisLeft->autoMinValue, 5);
        // This one is empty but takes part. It contributes 0 ... 1 to Y, which joined with 5 ... 7
        // gives 0 ... 7, while X stays at 1 ... 2 because it has no position to add.
        p.layer()->addBarLine(nullptr, nullptr);
        line->onNewData();
        EXPECT_DOUBLE_EQ(p.plot.axisBottom->rangeMin, 1);
        EXPECT_DOUBLE_EQ(p.plot.axisBottom->rangeMax, 2);
        EXPECT_DOUBLE_EQ(p.plot.axisLeft->autoMinValue, 0);
        EXPECT_DOUBLE_EQ(p.plot.axisLeft->autoMaxValue, 7);
    }
    {
        // A manual X axis: points outside it do not count; a line without points inside pulls
        // Y to 0 ... 1.
        ShownPlot p;
        QWDLine* a = p.layer()->addLine(nullptr, nullptr);
        a->addPoint(1, 10, false);
        a->addPoint(20, 1000, false);
        // Once X is manual, Y is fitted to what is visible: of the two points only (1, 10) lies in
        // 0 ... 5, so Y becomes 10 ... 11 and the 1000 does not count.
        p.plot.axisBottom->setRange(0, 5);
        a->onNewData();
        EXPECT_DOUBLE_EQ(p.plot.axisLeft->autoMinValue, 10);
        EXPECT_DOUBLE_EQ(p.plot.axisLeft->autoMaxValue, 11);
        QWDLine* b = p.layer()->addLine(nullptr, nullptr);
        b->addPoint(30, 500, true);
        EXPECT_DOUBLE_EQ(p.plot.axisLeft->autoMinValue, 0);
        // The maximum is 10 and no longer 11: joined with 0 ... 1 the extent is 0 ... 10, which
        // has a height and needs no widening.
        EXPECT_DOUBLE_EQ(p.plot.axisLeft->autoMaxValue, 10);
        EXPECT_DOUBLE_EQ(p.plot.axisBottom->autoMinValue, 0);
        EXPECT_DOUBLE_EQ(p.plot.axisBottom->autoMaxValue, 5);
    }
    {
        // Only the Y minimum automatic: each recalculation adds headroom to the kept maximum.
        ShownPlot p;
        p.layer()->addLine(nullptr, nullptr)->addPoint(0, 1, false);
        // Keeps the automatic flags and adds no headroom; the next line then makes the maximum
        // alone manual, so the stored 10 is the starting point.
        p.plot.axisLeft->setRange(0, 10, false, false);
        p.plot.axisLeft->autoMax = false;
        p.plot.dataArea->recalculateAutoRange();
        EXPECT_DOUBLE_EQ(p.plot.axisLeft->rangeMax, 10.1);
        p.plot.dataArea->recalculateAutoRange();
        // The headroom is applied to the value already stored, so it compounds: 10 * 1.01 = 10.1,
        // then 10.1 * 1.01 = 10.201.
        EXPECT_DOUBLE_EQ(p.plot.axisLeft->rangeMax, 10.201);
    }
    {
        // NaN points take no part in the extents.
        ShownPlot p;
        QWDLine* line = p.layer()->addLine(nullptr, nullptr);
        // The two coordinates are treated differently. A NaN x drops the whole point, so its y of
        // 3 does not lower the minimum of 4; a NaN y still lets x = 1 count, so X starts at 1.
        line->addPoint(kNaN, 3, false);
        line->addPoint(1, kNaN, false);
        line->addPoint(2, 4, false);
        line->addPoint(3, 8, true);
        EXPECT_DOUBLE_EQ(p.plot.axisBottom->rangeMin, 1);
        EXPECT_DOUBLE_EQ(p.plot.axisBottom->rangeMax, 3);
        EXPECT_DOUBLE_EQ(p.plot.axisLeft->autoMinValue, 4);
        EXPECT_DOUBLE_EQ(p.plot.axisLeft->autoMaxValue, 8);
        p.layOut();
    }
}

TEST(WDataArea, LinePointsAndColours)
{
    ShownPlot p;
    QWDLine* line = p.layer()->addLine(nullptr, nullptr);
    line->addPoint(1.0, 1, false);
    line->addPoint(2.0, 2, false);
    line->addPoint(2.0, 3, false);
    // Changes the first point with this x and leaves later duplicates alone: points[1] becomes 9,
    // points[2] stays 3. If no point has the x, as with 4.0 below, the point is appended and the
    // extents grow.
    line->replacePoint(2.0, 9, false);
    ASSERT_EQ(line->points.size(), 3u);
    EXPECT_EQ(line->points[1].y, 9);
    EXPECT_EQ(line->points[2].y, 3);
    line->replacePoint(4.0, 5, false);
    ASSERT_EQ(line->points.size(), 4u);
    EXPECT_EQ(line->maxX, 4);
    line->clear();
    EXPECT_TRUE(line->points.empty());
    // An empty line keeps an inverted extent that starts at 1e300, so the first value added
    // becomes the minimum by plain comparison.
    EXPECT_EQ(line->minX, 1e300);

    const unsigned int counts[4] = {5, 1, 7, 2};
    // Treats the counts as bins: x is first + i * step, so the last point is at 10 + 3 * 0.5 =
    // 11.5. The extent reaches the end of that bin, 10 + 4 * 0.5 = 12.
    line->setData(10.0, 0.5, counts, 4);
    ASSERT_EQ(line->points.size(), 4u);
    EXPECT_EQ(line->points[3].x, 11.5);
    EXPECT_EQ(line->points[2].y, 7);
    EXPECT_EQ(line->minX, 10);
    EXPECT_EQ(line->maxX, 12);
    // A null array still produces two points. The type has to be written out because it cannot be
    // deduced from nullptr.
    line->setData<unsigned int>(0.0, 1.0, nullptr, 2);
    ASSERT_EQ(line->points.size(), 2u);
    EXPECT_EQ(line->points[1].y, 1);

    EXPECT_EQ(line->pen.color(), QColor(55, 126, 184));
    EXPECT_EQ(p.layer()->addLine(nullptr, nullptr)->pen.color(), QColor(77, 175, 74));
    // Lines and bar lines draw from one colour sequence. Two lines and these 19 bar lines use up
    // 21 colours, so the 22nd item starts again with the first.
    for (int i = 2; i < 21; ++i)
        p.layer()->addBarLine(nullptr, nullptr);
    QWDLine* again = p.layer()->addLine(nullptr, nullptr);
    EXPECT_EQ(p.layer()->lines.size(), 22);
    EXPECT_EQ(again->pen.color(), QColor(55, 126, 184));
    EXPECT_EQ(p.layer()->lines[20]->brush.color(), QColor(127, 145, 227));

    // addItem files by type and gives no colour.
    auto* own = new QWDBarLine(p.layer(), p.plot.axisBottom, p.plot.axisLeft);
    // Set before addItem, so that a colour handed out there would overwrite the black and show up
    // below.
    own->pen.setColor(Qt::black);
    p.layer()->addItem(own);
    p.layer()->addItem(new QWDHighlight(p.layer(), p.plot.axisBottom, p.plot.axisLeft));
    EXPECT_EQ(p.layer()->lines.last(), own);
    EXPECT_EQ(own->pen.color(), QColor(Qt::black));
    EXPECT_EQ(p.layer()->highlights.size(), 1);
}

// A layout item that records what reaches it.
struct Recorder : QWLayoutItem {
    // A hint of -1 means that the item stretches, so a default recorder takes whatever room is
    // left.
    explicit Recorder(int w = -1, int h = -1)
        : w(w)
        , h(h)
    {
    }
    int widthHint(QPainter*) override { return w; }
    int heightHint(QPainter*) override { return h; }
    bool sizeHintsChanged() override { return false; }
    const char* className() override { return "Recorder"; }
    void paint(QPainter*) override {}
    void mousePressed(int, int, Qt::MouseButton) override { calls.append("press"); }
    void mouseDraggingStart(int, int, Qt::MouseButton) override { calls.append("start"); }
    void mouseDragging(int, int, Qt::MouseButton) override { calls.append("drag"); }
    void mouseDraggingStop(int, int, Qt::MouseButton) override { calls.append("stop"); }
    void mouseReleased(int, int, Qt::MouseButton) override { calls.append("release"); }
    void mouseWheelEvent(int, int, int) override { calls.append("wheel"); }
    void mouseEnter() override { calls.append("enter"); }
    void mouseLeave() override { calls.append("leave"); }
    int w, h;
    // Names in order of arrival, without positions or buttons. Tests compare the whole list, so an
    // extra or repeated call fails as well as a missing one.
    QStringList calls;
};

// button is the one that caused the event and buttons the set still held afterwards. A move during
// a drag therefore passes NoButton with LeftButton held, and a release passes LeftButton with none
// held. sendEvent delivers before it returns, so the outcome can be checked right away and the
// event may live on the stack.
void send(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent e(type, QPointF(at), QPointF(w->mapToGlobal(at)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// Indices are column first, then row. A fixed hint sets the size of a column or row, but one
// stretching item makes the whole row stretch: a and c ask for 20 and 10, b for -1, so row 0 takes
// the full height of 50.
TEST(WPlot, LayoutStretchesAndHints)
{
    QWLayer layer;
    layer.setGrid(3, 2);
    auto* a = new Recorder(-1, 20);
    auto* b = new Recorder(30, -1);
    auto* c = new Recorder(-1, 10);
    // Large hints make a mistake visible: if the hidden item counted, column 1 would be 500 wide
    // and not 30.
    auto* hidden = new Recorder(500, 500);
    hidden->setVisible(false);
    layer.setItem(0, 0, a);
    layer.setItem(1, 0, b);
    layer.setItem(2, 0, c);
    layer.setItem(1, 1, hidden);
    // On the stack, unlike the items above, which the layer takes over. This is sound only because
    // a position outside the grid is refused.
    Recorder outside;
    layer.setItem(7, 7, &outside); // outside the grid: ignored, not owned
    EXPECT_EQ(layer.item(7, 7), nullptr);
    QImage image(10, 10, QImage::Format_ARGB32);
    QPainter painter(&image);
    QRect r(0, 0, 130, 50);
    // 130 minus the fixed 30 leaves 100. Both stretching columns receive all of it, so c starts at
    // 130, the right end of the given rectangle.
    layer.adjustSizes(&painter, r, true);
    // Two stretch columns each get the whole free width (100).
    EXPECT_EQ(layer.colWidths, (QList<int>{-1, 30, -1}));
    EXPECT_EQ(a->rect, QRect(0, 0, 100, 50));
    EXPECT_EQ(b->rect, QRect(100, 0, 30, 50));
    EXPECT_EQ(c->rect, QRect(130, 0, 100, 50));
    // The hidden item takes no room but still receives its cell.
    EXPECT_EQ(layer.rowHeights, (QList<int>{-1, 0}));
    EXPECT_EQ(hidden->rect.height(), 0);

    // Labels: a horizontal one stretches across, a vertical one along.
    QWLabel horizontal(QStringLiteral("t"), QWLabel::LabelHorizontal);
    QWLabel vertical(QStringLiteral("t"), QWLabel::LabelVertical);
    const int fh = painter.fontMetrics().height();
    EXPECT_EQ(horizontal.widthHint(&painter), -1);
    EXPECT_EQ(horizontal.heightHint(&painter), fh + 10);
    EXPECT_EQ(vertical.widthHint(&painter), fh + 10);
    EXPECT_EQ(vertical.heightHint(&painter), -1);
    // Writing the text does not announce itself; whoever assigns it must also set changed, or the
    // layout keeps the old size.
    horizontal.text = QStringLiteral("new");
    EXPECT_FALSE(horizontal.sizeHintsChanged());
    horizontal.changed = true;
    // Asking clears the flag, so one change is reported once and the second call returns false.
    EXPECT_TRUE(horizontal.sizeHintsChanged());
    EXPECT_FALSE(horizontal.sizeHintsChanged());

    // The basic layout: class names and visible cells.
    QWPlot plot;
    ASSERT_EQ(plot.layers.size(), 1);
    QWLayer* basic = plot.layers.first();
    EXPECT_EQ(basic->cols, 8);
    EXPECT_EQ(basic->rows, 7);
    EXPECT_EQ(basic->item(1, 3), plot.axisLeft);
    EXPECT_STREQ(basic->item(2, 3)->className(), "QWLayoutItemGroup");
    EXPECT_STREQ(basic->item(7, 3)->className(), "QWLegend");
    EXPECT_FALSE(plot.colorBar->visible);
    EXPECT_EQ(plot.labelTitle->text, QStringLiteral("Graph Title"));
    EXPECT_EQ(plot.dataArea->dataLayers.size(), 1);
}

// Two stretching recorders stand side by side, and real Qt events are sent to the plot. Press,
// start and drag go to the item where the button went down; stop and release go to the item under
// the pointer at the end.
TEST(WPlot, MouseRouting)
{
    QWPlot plot;
    plot.resize(300, 200);
    // Removes the basic layout so that the two recorders are the only items that can receive the
    // mouse.
    plot.clearAllItems();
    auto* layer = new QWLayer;
    plot.layers.append(layer);
    layer->setGrid(2, 1);
    auto* first = new Recorder;
    auto* second = new Recorder;
    layer->setItem(0, 0, first);
    layer->setItem(1, 0, second);
    plot.margins[0] = plot.margins[1] = plot.margins[2] = plot.margins[3] = 0;
    (void)plot.grab();
    // Makes sure that the layout gave the items a real width, so that the two centres are distinct
    // points inside them.
    ASSERT_GT(first->rect.width(), 10);
    const QPoint inFirst = first->rect.center();
    const QPoint inSecond = second->rect.center();

    // A drag that starts on one item and ends over another: stop and release go to the second.
    send(&plot, QEvent::MouseButtonPress, inFirst, Qt::LeftButton, Qt::LeftButton);
    send(&plot, QEvent::MouseMove, inSecond, Qt::NoButton, Qt::LeftButton);
    send(&plot, QEvent::MouseButtonRelease, inSecond, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(first->calls, (QStringList{"press", "start", "drag"}));
    EXPECT_EQ(second->calls, (QStringList{"enter", "stop", "release"}));
    EXPECT_FALSE(plot.mousePressed);
    EXPECT_EQ(plot.draggedItem, nullptr);
    EXPECT_EQ(plot.hoveredItem, second);

    // A press outside every item, released over an item: that item still gets stop and release.
    first->calls.clear();
    second->calls.clear();
    send(&plot, QEvent::MouseButtonPress, QPoint(-5, -5), Qt::LeftButton, Qt::LeftButton);
    // The plot notes the press even though no item was hit, and this is why the release below is
    // still passed on.
    EXPECT_TRUE(plot.mousePressed);
    send(&plot, QEvent::MouseButtonRelease, inFirst, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(first->calls, (QStringList{"stop", "release"}));

    // Moving from one item to the other leaves the first and enters the second on every move.
    first->calls.clear();
    second->calls.clear();
    send(&plot, QEvent::MouseMove, inFirst, Qt::NoButton, Qt::NoButton);
    send(&plot, QEvent::MouseMove, inFirst, Qt::NoButton, Qt::NoButton);
    send(&plot, QEvent::MouseMove, inSecond, Qt::NoButton, Qt::NoButton);
    // enter repeats for each move, so an item's mouseEnter has to tolerate being called while it
    // is already hovered.
    EXPECT_EQ(first->calls, (QStringList{"enter", "enter", "leave"}));

    // With the mouse switched off nothing reaches the items.
    first->calls.clear();
    second->calls.clear();
    plot.mouseEnabled = false;
    send(&plot, QEvent::MouseButtonPress, inFirst, Qt::LeftButton, Qt::LeftButton);
    send(&plot, QEvent::MouseMove, inSecond, Qt::NoButton, Qt::LeftButton);
    send(&plot, QEvent::MouseButtonRelease, inSecond, Qt::LeftButton, Qt::NoButton);
    // 120 is one notch of a common wheel; only the angle delta is filled in.
    QWheelEvent wheel(QPointF(inFirst), QPointF(plot.mapToGlobal(inFirst)), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&plot, &wheel);
    EXPECT_TRUE(first->calls.isEmpty());
    EXPECT_TRUE(second->calls.isEmpty());
    EXPECT_FALSE(plot.mousePressed);
}

TEST(WPlot, PanZoomAndSelectionThroughTheDataArea)
{
    ShownPlot p;
    QWAxis* x = p.plot.axisBottom;
    QWAxis* y = p.plot.axisLeft;
    QWDataArea* area = p.plot.dataArea;
    // One data unit per pixel from the left and bottom edges of the data area.
    x->setRange(0, x->rect.width(), true, false);
    y->setRange(0, y->rect.height(), true, false);
    // Captures by reference and maps with the range valid at the moment of the call, so the same
    // data point gives another pixel once the plot has been panned.
    auto at = [&](double vx, double vy) {
        return QPoint(int(x->coordToPixel(vx)), int(y->coordToPixel(vy)));
    };
    ASSERT_TRUE(area->rect.contains(at(50, 50)));

    // Without a selection a drag pans both axes.
    send(&p.plot, QEvent::MouseButtonPress, at(50, 50), Qt::LeftButton, Qt::LeftButton);
    send(&p.plot, QEvent::MouseMove, at(60, 40), Qt::NoButton, Qt::LeftButton);
    // The move has already shifted the ranges, so this position lies 10 pixels further on than the
    // move's in both directions. The results below still show a pan of 10, because the release
    // itself does not pan.
    send(&p.plot, QEvent::MouseButtonRelease, at(60, 40), Qt::LeftButton, Qt::NoButton);
    // Dragging to the right lowers the X range by 10, dragging down raises the Y range by 10: the
    // content follows the mouse.
    EXPECT_NEAR(x->rangeMin, -10, 1e-9);
    EXPECT_NEAR(y->rangeMin, 10, 1e-9);
    EXPECT_FALSE(x->autoMin);

    // With a selection the drag draws the rectangle and reports it in data units.
    x->setRange(0, x->rect.width(), true, false);
    y->setRange(0, y->rect.height(), true, false);
    // Setting a selection changes what a drag does: it now draws this rectangle, and the axes stay
    // where they are.
    area->selection = p.layer()->addHighlight();
    // Has to exist before the drag, since a spy records only what is emitted during its lifetime.
    QSignalSpy spy(&p.plot, &QWPlot::onSelection);
    send(&p.plot, QEvent::MouseButtonPress, at(10, 5), Qt::LeftButton, Qt::LeftButton);
    send(&p.plot, QEvent::MouseMove, at(20, 7), Qt::NoButton, Qt::LeftButton);
    send(&p.plot, QEvent::MouseButtonRelease, at(20, 7), Qt::LeftButton, Qt::NoButton);
    // takeFirst needs an entry, so a wrong count has to end the test here.
    ASSERT_EQ(spy.count(), 1);
    const QList<QVariant> args = spy.takeFirst();
    EXPECT_NEAR(args[0].toDouble(), 10, 1e-9);
    EXPECT_NEAR(args[1].toDouble(), 20, 1e-9);
    // The press point is (x1, y2), the release point (x2, y1).
    EXPECT_NEAR(args[2].toDouble(), 7, 1e-9);
    EXPECT_NEAR(args[3].toDouble(), 5, 1e-9);
    // The minimum is still 0, so drawing the rectangle did not pan as well.
    EXPECT_NEAR(x->rangeMin, 0, 1e-9);

    // A selection side that follows its axis spans it.
    area->selection->setAutoRange(false, true);
    send(&p.plot, QEvent::MouseButtonPress, at(30, 5), Qt::LeftButton, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(area->selection->rectY1, y->rangeMin);
    EXPECT_DOUBLE_EQ(area->selection->rectY2, y->rangeMax);
    send(&p.plot, QEvent::MouseButtonRelease, at(30, 5), Qt::LeftButton, Qt::NoButton);

    // The wheel zooms both axes around the pointer.
    area->selection = nullptr;
    const double before = x->rangeMax - x->rangeMin;
    QWheelEvent wheel(QPointF(at(50, 50)), QPointF(p.plot.mapToGlobal(at(50, 50))), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&p.plot, &wheel);
    EXPECT_NEAR(x->rangeMax - x->rangeMin, 0.85 * before, 1e-6);
}

// Drags write into the selection: it goes with its highlight, whichever way that is deleted.
TEST(WDataArea, SelectionGoesWithItsHighlight)
{
    ShownPlot p;
    QWDataArea* area = p.plot.dataArea;
    QWDLayer* other = area->addNewLayer();
    other->addHighlight();
    QWDHighlight* kept = p.layer()->addHighlight();
    area->selection = kept;
    // Clearing a layer that does not hold the selection must leave it alone, even though that
    // layer deletes a highlight of its own.
    other->clear();
    EXPECT_EQ(area->selection, kept);
    p.layer()->clear();
    EXPECT_EQ(area->selection, nullptr);
    area->selection = other->addHighlight();
    p.plot.clear();
    EXPECT_EQ(area->selection, nullptr);
    // A drag afterwards pans again instead of writing into the deleted item.
    const QPoint centre = area->rect.center();
    send(&p.plot, QEvent::MouseButtonPress, centre, Qt::LeftButton, Qt::LeftButton);
    send(&p.plot, QEvent::MouseMove, centre + QPoint(10, 10), Qt::NoButton, Qt::LeftButton);
    send(&p.plot, QEvent::MouseButtonRelease, centre + QPoint(10, 10), Qt::LeftButton, Qt::NoButton);
    // Panning makes the axis manual, so a cleared flag shows that the drag went to the axes.
    EXPECT_FALSE(p.plot.axisBottom->autoMin);
}

TEST(WLegend, EntriesHintsAndPaint)
{
    ShownPlot p;
    QWDLayer* layer = p.layer();
    QWDLine* lines[3];
    // The loop variable is a reference to the array element, so the assignment fills lines itself.
    for (QWDLine*& l : lines) {
        l = layer->addLine(nullptr, nullptr);
        l->addPoint(0, 0, false);
    }
    QImage probe(10, 10, QImage::Format_ARGB32);
    QPainter painter(&probe);
    QWLegend* right = p.plot.legendRight;
    // Until it is bound to a layer, the legend asks for no width and leaves the room to the data
    // area.
    EXPECT_EQ(right->widthHint(&painter), 0);
    right->setDataLayerAndLegends(layer, {QStringLiteral("first"), QStringLiteral("a much longer text")});
    // The expected width is computed from this painter's metrics, so it must use the legend's own
    // font.
    painter.setFont(right->font);
    const QFontMetrics fm = painter.fontMetrics();
    // The widest text decides the width. To it come one font height, three gaps of 5 and 4 more
    // pixels. The height is left to stretch, while the bottom legend below stretches in width and
    // fixes its height to one text line plus 10.
    EXPECT_EQ(right->widthHint(&painter),
              fm.height() + fm.horizontalAdvance(QStringLiteral("a much longer text")) + 3 * 5 + 4);
    EXPECT_EQ(right->heightHint(&painter), -1);
    QWLegend* bottom = p.plot.legendBottom;
    bottom->setDataLayerAndLegends(layer, {QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("z")});
    EXPECT_EQ(bottom->heightHint(&painter), fm.height() + 10);

    // Three lines and two texts: two entries, the third line's colour appears nowhere.
    lines[2]->pen.setColor(QColor(1, 2, 3));
    lines[2]->points.clear();
    // This legend has three texts and would show the third line's colour, so it is emptied and
    // hidden before the picture is taken.
    bottom->clear();
    p.plot.legendBottom->setVisible(false);
    p.plot.resize(601, 400);
    // RGB32 has no transparency, so each pixel reads back opaque and can be compared directly with
    // an opaque pen colour.
    const QImage shot = p.plot.grab().toImage().convertToFormat(QImage::Format_RGB32);
    auto contains = [&](QColor c) {
        for (int yy = 0; yy < shot.height(); ++yy)
            for (int xx = 0; xx < shot.width(); ++xx)
                if (shot.pixelColor(xx, yy) == c)
                    return true;
        return false;
    };
    EXPECT_TRUE(contains(lines[1]->pen.color()));
    EXPECT_FALSE(contains(QColor(1, 2, 3)));

    // Unbound, the legend takes no room and paints nothing.
    right->clear();
    EXPECT_EQ(right->widthHint(&painter), 0);
    EXPECT_EQ(bottom->heightHint(&painter), 0);
}

TEST(WColorMap, TablesAndBar)
{
    struct Case {
        QWColorMap::DefaultColorMap map;
        unsigned int count;
        unsigned int index;
        QRgb color;
    };
    const Case cases[] = {
        {QWColorMap::Gray, 256, 0, qRgb(0, 0, 0)},         {QWColorMap::Gray, 256, 255, qRgb(255, 255, 255)},
        {QWColorMap::JetWhite, 257, 0, qRgb(255, 255, 255)}, {QWColorMap::JetWhite, 257, 1, qRgb(0, 0, 130)},
        {QWColorMap::Hot, 768, 256, qRgb(255, 0, 0)},      {QWColorMap::Hot, 768, 767, qRgb(255, 255, 255)},
        {QWColorMap::CoolWarm, 256, 128, qRgb(221, 221, 221)},
        {QWColorMap::InvertedGray, 256, 0, qRgb(255, 255, 255)},
    };
    for (const Case& c : cases) {
        QWColorMap map(c.map);
        EXPECT_EQ(map.count, c.count) << c.map;
        EXPECT_EQ(map.colors[c.index], c.color) << c.map << " " << c.index;
        // The table has count + 1 entries and the last colour is stored twice, so a value exactly
        // at the top of the range, whose index works out as count, still reads a valid entry.
        EXPECT_EQ(map.colors[map.count], map.colors[map.count - 1]) << c.map;
        EXPECT_EQ(map.defaultColorMap, c.map);
    }
    QWColorMap hot(QWColorMap::Hot);
    EXPECT_EQ(hot.overRangeColor, qRgb(0, 255, 255));
    // 8 is not a known map: the call is ignored and the 768 Hot colours stay.
    hot.setColorMap(static_cast<QWColorMap::DefaultColorMap>(8));
    EXPECT_EQ(hot.count, 768u);
    QWColorMap empty;
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(empty.colors, nullptr);

    // The bar: one row per colour, the first at the bottom; stretched over its cell.
    QWColorMap gray(QWColorMap::Gray);
    QWColorBar bar(nullptr);
    EXPECT_EQ(bar.widthHint(nullptr), 25);
    bar.setColorMap(&gray);
    ASSERT_EQ(bar.image.height(), 256);
    EXPECT_EQ(bar.image.width(), 15);
    // Image rows count from the top, so the lowest colour, black, sits in row 255 and white in row
    // 0.
    EXPECT_EQ(bar.image.pixel(7, 255), qRgb(0, 0, 0));
    EXPECT_EQ(bar.image.pixel(7, 0), qRgb(255, 255, 255));
    QImage cell(40, 100, QImage::Format_RGB32);
    // Red does not occur in the grey map, so a pixel that is still red was not painted.
    cell.fill(Qt::red);
    {
        // The scope ends the painter before the pixels are read.
        QPainter painter(&cell);
        bar.setRect(QRect(0, 0, 40, 100));
        bar.paint(&painter);
    }
    // 256 rows are squeezed into 100, so the end rows may blend neighbouring greys; hence limits
    // and not exact values.
    EXPECT_LE(qRed(cell.pixel(15, 99)), 2);
    EXPECT_GT(qRed(cell.pixel(15, 0)), 250);
    EXPECT_EQ(cell.pixel(5, 50), qRgb(255, 0, 0));
    EXPECT_EQ(cell.pixel(26, 50), qRgb(255, 0, 0));
    // A map without colours drops the old picture instead of leaving it on the bar.
    bar.setColorMap(&empty);
    EXPECT_TRUE(bar.image.isNull());
}

TEST(WGrid, PensFollowTheBackground)
{
    QWGrid grid(nullptr, nullptr);
    EXPECT_EQ(grid.backgroundColor(), QColor(Qt::white));
    EXPECT_EQ(grid.mainPen.color(), QColor(230, 230, 230));
    EXPECT_EQ(grid.subPen.color(), QColor(230, 230, 230));
    // Dotted as built; the plot's own background call at its end makes it solid.
    EXPECT_EQ(grid.subPen.style(), Qt::DotLine);
    grid.setBackgroundColor(QColor(20, 20, 20));
    EXPECT_EQ(grid.subPen.style(), Qt::SolidLine);
    EXPECT_EQ(grid.mainPen.color(), QColor(80, 80, 80));
    EXPECT_EQ(grid.subPen.color(), QColor(77, 77, 77));
    // Choosing a sub grid colour makes the pen dotted; the next background call makes it solid
    // again, so a dotted sub grid has to be set after the background.
    grid.setSubGridColor(Qt::red);
    EXPECT_EQ(grid.subPen.style(), Qt::DotLine);
    grid.setBackgroundColor(Qt::white);
    EXPECT_EQ(grid.subPen.style(), Qt::SolidLine);

    QWPlot plot;
    plot.setBackgroundColor(QColor(30, 30, 30));
    EXPECT_EQ(plot.axisLeft->labelColor, QColor(200, 200, 200));
    // The left axis labels turn light on the dark background, but those of the colour axis stay
    // black.
    EXPECT_EQ(plot.axisColor->labelColor, QColor(Qt::black));
    EXPECT_EQ(plot.grid->bgColor, QColor(30, 30, 30));
    QWPlot light;
    EXPECT_EQ(light.grid->subPen.style(), Qt::SolidLine);
}

// Paints a scatter into an image: which cells show and in which colour.
TEST(WScatter, CellColours)
{
    ShownPlot p;
    // No axes are passed, and the points are still placed by the plot's own bottom, left and
    // colour axes, as the sampled positions confirm.
    QWDScatter* s = p.layer()->addScatter(nullptr, nullptr, nullptr, nullptr);
    s->cellWidth = -6;
    s->cellHeight = -6;
    p.plot.axisBottom->setRange(0, 10);
    p.plot.axisLeft->setRange(0, 10, true, false);
    p.plot.axisColor->setRange(0, 100, true, false);
    s->addPoint(2, 5, 0, false);   // lowest value: not painted
    s->addPoint(5, 5, 500, false); // above the range: last colour
    s->addPoint(8, 5, kNaN, false);
    // Paints the scatter alone onto white, without grid or axes, so any other colour comes from a
    // cell. The sample lies 2 pixels right of and below the point, to stay off the cell's edge.
    auto colourAt = [&](double vx, double vy) {
        QImage image(p.plot.size(), QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        s->paint(&painter, p.plot.dataArea->rect);
        painter.end();
        QPoint c(int(p.plot.axisBottom->coordToPixel(vx)) + 2, int(p.plot.axisLeft->coordToPixel(vy)) + 2);
        return image.pixel(c);
    };
    EXPECT_EQ(colourAt(2, 5), qRgb(255, 255, 255));
    EXPECT_EQ(colourAt(5, 5), s->colorMap.colors[s->colorMap.count - 1]);
    EXPECT_EQ(colourAt(8, 5), qRgb(255, 255, 255));
    // An empty value range does not divide by zero: the cells show in the last colour.
    p.plot.axisColor->setRange(7, 7, true, false);
    // Empties only the list. The recorded extents survive, so minValue is still 0 from the first
    // point although the one remaining value is 7.
    s->points.clear();
    s->addPoint(5, 5, 7, false);
    EXPECT_EQ(colourAt(5, 5), s->colorMap.colors[s->colorMap.count - 1]);
    EXPECT_EQ(s->minValue, 0);
    s->clear();
    // clear() does not reset the extents either: the 500 outlives all points.
    EXPECT_EQ(s->maxValue, 500);
}

TEST(WPlot, BadInputPaints)
{
    // Each of these paints without a crash and leaves finite ranges.
    {
        QWPlot plot;
        plot.clearAllItems();
        plot.resize(200, 100);
        (void)plot.grab();
        EXPECT_EQ(plot.itemAtCoords(50, 50), nullptr);
        // With no items left the text export still succeeds.
        EXPECT_TRUE(plot.saveToFile(QDir::temp().filePath(QStringLiteral("zv_wplot_none.txt")), false));
    }
    {
        ShownPlot p;
        QWDLine* line = p.layer()->addLine(nullptr, nullptr);
        // Five points with the same x give X no width, and the 1e308 added below puts Y close to
        // the largest double, where further arithmetic can overflow.
        for (int i = 0; i < 5; ++i)
            line->addPoint(3, i, false);
        line->addPoint(kNaN, kNaN, false);
        line->addPoint(3, 1e308, true);
        p.layOut();
        EXPECT_DOUBLE_EQ(p.plot.axisBottom->rangeMin, 3);
        EXPECT_DOUBLE_EQ(p.plot.axisBottom->rangeMax, 4);
        p.plot.axisLeft->setScaleType(QWAxis::ScaleLog);
        // An empty manual range, set on purpose and not the result of a single data point.
        p.plot.axisBottom->setRange(5, 5);
        p.layOut();
        // At 20 x 15 and then 3 x 3 there is no room for labels and axes, so the layout has to
        // cope with cells that have no size left.
        p.plot.resize(20, 15);
        p.layOut();
        p.plot.resize(3, 3);
        p.layOut();
    }
}

// The plain form writes two rows per line, first all x, then all y. The vertical form writes two
// columns per line and fills the shorter one with empty fields, hence "3\t4\t\t\t". The suffix
// chooses between them; the second argument chooses picture or text.
TEST(WPlot, SaveToFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ShownPlot p;
    QWDLine* a = p.layer()->addLine(nullptr, nullptr);
    a->addPoint(1, 2, false);
    a->addPoint(3, 4, false);
    p.layer()->addLine(nullptr, nullptr)->addPoint(5, 6, true);
    // The scatter's 7, 8, 9 appear in no expected text: the export covers lines only.
    p.layer()->addScatter(nullptr, nullptr, nullptr, nullptr)->addPoint(7, 8, 9, false);

    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"plot.txt", "1\t3\t\n2\t4\t\n5\t\n6\t\n"},
        {"plot.vtxt", "1\t2\t5\t6\t\n3\t4\t\t\t\n"},
        // Only a lower-case "vtxt" chooses the vertical form.
        {"plot.VTXT", "1\t3\t\n2\t4\t\n5\t\n6\t\n"},
        {"plotvtxt", "1\t2\t5\t6\t\n3\t4\t\t\t\n"},
    };
    for (const Case& c : cases) {
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        EXPECT_TRUE(p.plot.saveToFile(path, false)) << c.name;
        EXPECT_EQ(readAll(path), c.bytes) << c.name;
    }
    // Numbers with six significant digits.
    p.plot.clear();
    // The layer is new because clear() removed them all. Six digits turn 1234567 into 1.23457e+06,
    // so the export does not keep full precision.
    p.plot.dataArea->addNewLayer()->addLine(nullptr, nullptr)->addPoint(1.0 / 3, 1234567, false);
    const QString digits = dir.filePath(QStringLiteral("digits.txt"));
    ASSERT_TRUE(p.plot.saveToFile(digits, false));
    EXPECT_EQ(readAll(digits), "0.333333\t\n1.23457e+06\t\n");
    // No data layer: an empty file.
    p.plot.clear();
    const QString none = dir.filePath(QStringLiteral("none.vtxt"));
    EXPECT_TRUE(p.plot.saveToFile(none, false));
    EXPECT_EQ(readAll(none), "");

    // Unwritable paths report failure, for the picture too.
    const QString missing = dir.filePath(QStringLiteral("no/such/dir/plot"));
    EXPECT_FALSE(p.plot.saveToFile(missing + ".txt", false));
    EXPECT_FALSE(p.plot.saveToFile(missing + ".png", true));
    EXPECT_FALSE(p.plot.saveToFile(QString(), true));
    EXPECT_FALSE(p.plot.saveToFile(QString(), false));
    const QString png = dir.filePath(QStringLiteral("plot.png"));
    EXPECT_TRUE(p.plot.saveToFile(png, true));
    QImage read(png);
    EXPECT_EQ(read.size(), p.plot.size());
}

// The filter picked in the dialog decides between picture and text. The test sends the signal
// itself and compares the caption and the filters offered, so their wording and order are part of
// what is checked.
TEST(WPlot, ContextMenuSavesByTheChosenFilter)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ShownPlot p;
    p.plot.show();
    p.layer()->addLine(nullptr, nullptr)->addPoint(1, 2, true);
    struct Case {
        const char* filter;
        const char* name;
        bool picture;
    };
    const Case cases[] = {
        {"PNG Image (*.png)", "menu.png", true},
        {"ASCII Vertical (*.vtxt)", "menu.vtxt", false},
        {"ASCII (*.txt)", "menu.txt", false},
    };
    for (const Case& c : cases) {
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        // Has to exist before the signal is sent: by the time the emit returns, the menu and the
        // dialog have been answered and the file is written.
        MenuAndDialogAnswerer answer(path, QString::fromLatin1(c.filter));
        emit p.plot.customContextMenuRequested(QPoint(20, 20));
        EXPECT_EQ(answer.caption, QStringLiteral("Save plot to file"));
        EXPECT_EQ(answer.filters, (QStringList{"ASCII (*.txt)", "ASCII Vertical (*.vtxt)", "PNG Image (*.png)"}));
        ASSERT_TRUE(QFile::exists(path)) << c.name;
        // QImage stays null for a file that is not a picture, which separates the PNG from the two
        // text files.
        EXPECT_EQ(!QImage(path).isNull(), c.picture) << c.name;
        if (!c.picture) {
            // Character 5 follows "menu.", so 'v' marks the vertical form, one row with x and y;
            // otherwise x and y stand in separate rows.
            EXPECT_EQ(readAll(path), c.name[5] == 'v' ? "1\t2\t\n" : "1\t\n2\t\n") << c.name;
        }
    }
}

} // namespace

TEST(WPlot, AxisTitlesShowUnderAndBesideTheAxes)
{
    QWPlot plot;
    ASSERT_TRUE(plot.labelBottom && plot.labelLeft);
    // Cleared first, so that a set flag afterwards can only come from setAxisTitles. It has to set
    // the flag because the layout does not notice a new text by itself.
    plot.labelBottom->changed = plot.labelLeft->changed = false;
    plot.setAxisTitles("Energy (keV)", "Counts");
    EXPECT_EQ(plot.labelBottom->text, "Energy (keV)");
    EXPECT_EQ(plot.labelLeft->text, "Counts");
    for (QWLabel* label : {plot.labelBottom, plot.labelLeft}) {
        EXPECT_TRUE(label->visible);
        EXPECT_TRUE(label->changed);
    }
}
