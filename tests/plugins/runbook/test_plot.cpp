// The dark plot: grid layout of items, axis ranges, ticks and labels, automatic ranges from
// the data, mouse routing, and the saved PNG and text files.
#include "aplot.h"
#include "guitest.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A layout item with constant hints. A hint of -1, which is also the default height, asks for
// whatever room the items with a fixed hint leave over.
struct Fixed : ALayoutItem {
    Fixed(int w, int h = -1) : w(w), h(h) {}
    int widthHint(QPainter*) override { return w; }
    int heightHint(QPainter*) override { return h; }
    bool sizeHintsChanged() override { return false; }
    const char* className() override { return "Fixed"; }
    void paint(QPainter*) override {}
    int w, h;
};

// A painter on a small pixmap for calling the hint and drawing methods without a widget. The
// members must stay in this order: the painter is built on the pixmap and is destroyed before it.
struct Canvas {
    // The comma expression runs guitest::app() first and then yields 50 as the width, because a
    // QPixmap needs the application object to exist.
    Canvas() : pixmap((guitest::app(), 50), 50), painter(&pixmap) {}
    QPixmap pixmap;
    QPainter painter;
};

// Painting is what places the items, so the tests call this before they read a rect. The picture
// itself is thrown away, and changes to the plot's size or ranges need another call.
void layOut(APlot& plot)
{
    QPixmap pm(plot.size());
    plot.render(&pm);
}

// Uses EXPECT because ASSERT would need a function returning void. If the file can't be opened the
// test is marked failed and the result is an empty array.
QByteArray readAll(const QString& name)
{
    QFile f(name);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
    return f.readAll();
}

} // namespace

// The fixed hints 100 and 50 leave 400 - 150 = 250 pixels for the middle column, which therefore
// runs from x = 110 up to 360.
TEST(PlotLayout, ColumnsShareTheRemainingWidthAndInvisibleColumnsAreEmpty)
{
    Canvas c;
    ALayer layer;
    layer.setGrid(3, 1);
    layer.setItem(0, 0, new Fixed(100));
    layer.setItem(1, 0, new Fixed(-1));
    layer.setItem(2, 0, new Fixed(50));
    QRect area(10, 20, 400, 30);
    layer.adjustSizes(&c.painter, area, true);
    EXPECT_EQ(layer.item(0, 0)->rect, QRect(10, 20, 100, 30));
    EXPECT_EQ(layer.item(1, 0)->rect, QRect(110, 20, 250, 30));
    EXPECT_EQ(layer.item(2, 0)->rect, QRect(360, 20, 50, 30));

    layer.item(0, 0)->setVisible(false);
    layer.adjustSizes(&c.painter, area, true);
    EXPECT_EQ(layer.item(0, 0)->rect.width(), 0);
    // QRect::right() is left + width - 1, so an empty column that starts at x = 10 ends at 9. Its
    // 100 pixels go to the middle column, which grows from 250 to 350.
    EXPECT_EQ(layer.item(0, 0)->rect.right(), 9);
    EXPECT_EQ(layer.item(1, 0)->rect.width(), 350);

    // Indices outside the grid reach nothing; a cleared layer holds no cells.
    EXPECT_EQ(layer.item(3, 0), nullptr);
    EXPECT_EQ(layer.item(-1, 0), nullptr);
    // Lives on the stack and is declared after the layer, so it is destroyed first. Neither
    // setItem call may store it, or the layer would be left with a dangling pointer.
    Fixed outside(1);
    layer.setItem(0, 1, &outside);
    layer.clear();
    EXPECT_EQ(layer.columns, 0);
    EXPECT_EQ(layer.rows, 0);
    EXPECT_EQ(layer.item(0, 0), nullptr);
    // After clear() the grid is 0 by 0, so even cell (0, 0) is outside it, and adjustSizes has to
    // cope with having no columns to share the width among.
    layer.setItem(0, 0, &outside);
    layer.adjustSizes(&c.painter, area, true);
}

// A hidden member doesn't count towards the group's hint. Once it is shown, its -1 wins over the
// 30 of its neighbour, so one stretching member makes the whole group stretch.
TEST(PlotLayout, GroupHints)
{
    Canvas c;
    ALayoutItemGroup group;
    group.addItem(new Fixed(30, 30));
    auto* hidden = new Fixed(-1, -1);
    hidden->setVisible(false);
    group.addItem(hidden);
    EXPECT_EQ(group.widthHint(&c.painter), 30);
    hidden->setVisible(true);
    EXPECT_EQ(group.widthHint(&c.painter), -1);
    EXPECT_EQ(group.heightHint(&c.painter), -1);

    ALabel vertical("text", ALabel::Vertical);
    ALabel horizontal("text", ALabel::Horizontal);
    // A vertical label stretches along its height, while a horizontal one asks for one line of
    // text plus 10 pixels.
    EXPECT_EQ(vertical.heightHint(&c.painter), -1);
    EXPECT_EQ(horizontal.heightHint(&c.painter), c.painter.fontMetrics().height() + 10);
}

TEST(PlotAxis, LinearTicksStepsAndLabels)
{
    Canvas c;
    AAxis bottom(nullptr, AAxis::Bottom);
    bottom.setRange(0, 10);
    bottom.setupTicks();
    // The last tick is the first one at or past the maximum: steps of 1.5 from 0 reach 9, which is
    // short of 10, so 10.5 is added as the eighth tick.
    EXPECT_DOUBLE_EQ(bottom.tickStep, 1.5);
    EXPECT_EQ(bottom.subTickCount, 2);
    ASSERT_EQ(bottom.ticks.size(), 8);
    EXPECT_DOUBLE_EQ(bottom.ticks.last(), 10.5);
    EXPECT_EQ(bottom.tickLabels, (QList<QString>{"0", "1.5", "3", "4.5", "6", "7.5", "9", "10.5"}));

    AAxis left(nullptr, AAxis::Left);
    left.setRange(0, 100);
    // The left axis gets one percent of headroom above the maximum it is given, 100 * 1.01 = 101.
    // The bottom axis further down keeps its 100 exactly.
    EXPECT_DOUBLE_EQ(left.maximum, 101);
    left.setupTicks();
    EXPECT_DOUBLE_EQ(left.tickStep, 20);
    EXPECT_EQ(left.subTickCount, 3);
    // Because of the headroom the tick at 100 doesn't cover the maximum of 101, so the ticks run
    // 0, 20, ... 120, seven in all.
    ASSERT_EQ(left.ticks.size(), 7);
    EXPECT_DOUBLE_EQ(left.ticks.last(), 120);

    AAxis wide(nullptr, AAxis::Bottom);
    wide.setRange(0, 100);
    EXPECT_DOUBLE_EQ(wide.maximum, 100);
    wide.setupTicks();
    EXPECT_DOUBLE_EQ(wide.tickStep, 15);
    EXPECT_EQ(wide.subTickCount, 2);

    // A step of 1000 gives back the count already stored in the axis. Planting 7, a value the
    // earlier checks don't produce, shows that it is the stored count and not a computed one.
    wide.subTickCount = 7;
    EXPECT_EQ(wide.calculateAutoSubTickCount(1000), 7);
    EXPECT_EQ(wide.calculateAutoSubTickCount(0.5), 4);
    EXPECT_EQ(wide.calculateAutoSubTickCount(2.5), 4);
}

// Logarithmic ticks sit on powers of ten that enclose the range: 0.5 to 2000 needs 0.1 below and
// 10000 above, which makes six. The labels show only the exponents.
TEST(PlotAxis, LogarithmicTicksAndSwitch)
{
    AAxis bottom(nullptr, AAxis::Bottom);
    bottom.setScaleType(AAxis::Logarithmic);
    bottom.setRange(0.5, 2000);
    bottom.setupTicks();
    ASSERT_EQ(bottom.ticks.size(), 6);
    const double expected[] = {0.1, 1, 10, 100, 1000, 10000};
    for (int i = 0; i < 6; ++i)
        EXPECT_DOUBLE_EQ(bottom.ticks[i], expected[i]);
    EXPECT_EQ(bottom.tickLabels, (QList<QString>{"-1", "0", "1", "2", "3", "4"}));

    AAxis left(nullptr, AAxis::Left);
    left.setRange(0, 10, true, false);
    left.setScaleType(AAxis::Logarithmic);
    // Zero has no logarithm, so switching the scale replaces the minimum with 0.001. The maximum
    // stays at 10.1, which is 10 with its headroom applied once and not a second time.
    EXPECT_DOUBLE_EQ(left.minimum, 0.001);
    EXPECT_DOUBLE_EQ(left.maximum, 10.1);
    EXPECT_FALSE(left.autoMinimum);

    // Ranges a logarithmic mapping cannot use give no ticks and no crash.
    for (auto range : {std::pair{0.0, 0.0}, std::pair{-5.0, 5.0}, std::pair{-1.0, -1.0}}) {
        AAxis axis(nullptr, AAxis::Bottom);
        // Assigned directly, so that setScaleType, which replaced a zero minimum above, plays no
        // part here.
        axis.scaleType = AAxis::Logarithmic;
        axis.setRange(range.first, range.second, true, false);
        axis.setupTicks();
        EXPECT_TRUE(axis.ticks.isEmpty()) << range.first << " " << range.second;
        axis.setRect(QRect(0, 0, 100, 10));
        // The logarithm of a zero or negative end isn't a finite number, yet the pixel handed to
        // drawing code has to be one.
        EXPECT_TRUE(std::isfinite(axis.coordToPixel(1)));
    }
}

TEST(PlotAxis, DegenerateRangesGetNoTicks)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The last pair has finite ends, but its span of 2e308 overflows a double to infinity. It is
    // therefore held only to the tick limit and not to the checks for unusable ranges.
    for (auto range : {std::pair{3.0, 3.0}, std::pair{0.0, inf}, std::pair{nan, 1.0}, std::pair{-1e308, 1e308}}) {
        AAxis axis(nullptr, AAxis::Bottom);
        axis.setRect(QRect(10, 0, 100, 10));
        axis.setRange(range.first, range.second);
        axis.setupTicks();
        EXPECT_LE(axis.ticks.size(), 10000);
        if (range.first == range.second || !std::isfinite(range.first) || !std::isfinite(range.second)) {
            EXPECT_TRUE(axis.ticks.isEmpty());
            EXPECT_EQ(axis.coordToPixel(3), 10.0) << "the start edge for an unusable range";
        }
    }
    // A step far too small for the range is refused rather than filling memory.
    AAxis axis(nullptr, AAxis::Bottom);
    axis.setRange(0, 1e6);
    // Turned off so that setupTicks works with the step set by hand. A step of 0.001 over 1e6
    // would mean a thousand million ticks.
    axis.autoTickStep = false;
    axis.tickStep = 1e-3;
    axis.setupTicks();
    EXPECT_TRUE(axis.ticks.isEmpty());
    // With a zero step, a loop that adds the step to reach the maximum would never end.
    axis.tickStep = 0;
    axis.setupTicks();
    EXPECT_TRUE(axis.ticks.isEmpty());
}

// With valueType 1 the values are seconds, and the length of the range picks the label format. The
// first two cases pin one boundary: 86400 still shows seconds, and one second more switches to the
// two-line form.
TEST(PlotAxis, DateTimeFormatsFollowTheSpan)
{
    struct Case {
        double from, to;
        const char* format;
        bool twoLines;
    } cases[] = {
        {0, 86400, "HH:mm:ss", false},
        {0, 86401, "HH:mm\nMMM dd", true},
        {0, 3000000, "dd\nMMM", true},
        {0, 20000000, "MMM", false},
        {0, 40000000, "MMM\nyyyy", true},
        {0, 200000000, "yyyy", false},
        {-100000, 0, "HH:mm\nMMM dd", true},
    };
    for (const Case& c : cases) {
        AAxis axis(nullptr, AAxis::Bottom);
        axis.valueType = 1;
        axis.setRange(c.from, c.to);
        axis.setupTicks();
        EXPECT_EQ(axis.dateTimeFormat, QString(c.format)) << c.to;
        EXPECT_EQ(axis.twoLineLabels, c.twoLines) << c.to;
        ASSERT_FALSE(axis.tickLabels.isEmpty());
        EXPECT_EQ(axis.tickLabels[0].contains('\n'), c.twoLines);
    }
    AAxis axis(nullptr, AAxis::Bottom);
    axis.valueType = 1;
    axis.setRange(0, 86400);
    axis.setupTicks();
    // Second zero is midnight in UTC. Formatting it in the local time of a machine with another
    // offset would show a different hour.
    EXPECT_EQ(axis.tickLabels[0], "00:00:00");
}

// Buttons and wheel scale the range by different factors: plus by 0.8, minus by 1.2 and one wheel
// notch by 0.85.
TEST(PlotAxis, MoveButtonsAndWheel)
{
    Canvas c;
    AAxis axis(nullptr, AAxis::Bottom);
    axis.setRect(QRect(0, 0, 300, 30));
    axis.setRange(0, 10);
    axis.hovered = true;
    // Drawing the buttons on a hovered axis is what gives them their rectangles, and the presses
    // below are aimed at the centres of those.
    axis.drawMoveButtons(&c.painter, axis.rect);
    axis.mousePressed(axis.plusButton.center().x(), axis.plusButton.center().y(), Qt::LeftButton);
    EXPECT_DOUBLE_EQ(axis.maximum, 8);
    EXPECT_TRUE(axis.buttonAction);
    axis.mouseReleased(0, 0, Qt::LeftButton);
    axis.mousePressed(axis.minusButton.center().x(), axis.minusButton.center().y(), Qt::LeftButton);
    // Minus doesn't undo plus: 10 * 0.8 = 8, then 8 * 1.2 = 9.6.
    EXPECT_DOUBLE_EQ(axis.maximum, 9.6);
    axis.mouseReleased(0, 0, Qt::LeftButton);

    axis.setRange(0, 10);
    int middle = int(axis.coordToPixel(5));
    // Converted back from the whole pixel, since cutting the pixel to an int can move the value
    // slightly off 5. The zoom keeps this value under the pointer: from exactly 5, the range would
    // become 0.75 to 9.25.
    double at = axis.pixelToCoord(middle);
    axis.mouseWheelEvent(middle, 2, 120);
    EXPECT_NEAR(axis.maximum - axis.minimum, 8.5, 1e-9);
    EXPECT_NEAR(axis.minimum, at - (at - 0) * 0.85, 1e-9);
    // A wheel event without vertical movement must leave the range as it is.
    axis.mouseWheelEvent(middle, 2, 0);
    EXPECT_NEAR(axis.maximum - axis.minimum, 8.5, 1e-9);
}

TEST(PlotData, AutomaticRangesColoursAndPoints)
{
    guitest::app();
    {
        APlot plot;
        ADLayer* layer = plot.dataArea->layers[0];
        layer->addLine();
        plot.dataArea->recalculateAutoRange();
        // With no points at all the ranges fall back to 0 to 1, and the y axis then adds its
        // headroom.
        EXPECT_DOUBLE_EQ(plot.xAxis->minimum, 0);
        EXPECT_DOUBLE_EQ(plot.xAxis->maximum, 1);
        EXPECT_DOUBLE_EQ(plot.yAxis->minimum, 0);
        EXPECT_DOUBLE_EQ(plot.yAxis->maximum, 1.01);
    }
    {
        APlot plot;
        ADLine* line = plot.dataArea->layers[0]->addLine();
        // The true flag makes addPoint update the ranges at once. One point has no extent, so each
        // range is widened by 1: x becomes 3 to 4, y becomes 7 to 8 and, with headroom, 8.08.
        line->addPoint(3, 7, true);
        EXPECT_DOUBLE_EQ(plot.xAxis->minimum, 3);
        EXPECT_DOUBLE_EQ(plot.xAxis->maximum, 4);
        EXPECT_DOUBLE_EQ(plot.yAxis->minimum, 7);
        EXPECT_DOUBLE_EQ(plot.yAxis->maximum, 8.08);
    }
    {
        APlot plot;
        ADLayer* layer = plot.dataArea->layers[0];
        ADLine* last = nullptr;
        // The line with i = 20 takes COLORS[20], and the next one starts again at COLORS[0].
        for (int i = 0; i < 22; ++i) {
            last = layer->addLine();
            if (i == 20)
                EXPECT_EQ(last->pen.color(), ADLine::COLORS[20]);
        }
        EXPECT_EQ(last->pen.color(), ADLine::COLORS[0]);
        EXPECT_EQ(last->brush.color(), ADLine::COLORS[0]);
        // Added through addItem and not addLine, the bar line doesn't take the next colour in
        // turn, which would be COLORS[1].
        auto* bars = new ADBarLine(layer, plot.xAxis, plot.yAxis);
        layer->addItem(bars);
        EXPECT_EQ(layer->lines.last(), bars);
        EXPECT_EQ(bars->pen.color(), ADLine::COLORS[0]);
    }
    {
        APlot plot;
        ADLine* line = plot.dataArea->layers[0]->addLine();
        line->addPoint(1, 10, false);
        line->addPoint(1, 20, false);
        // Of two points with the same x only the first is replaced. An x that isn't found, as with
        // 2 below, is appended as a new point.
        line->replacePoint(1, 30, false);
        EXPECT_EQ(line->points[0].y, 30);
        EXPECT_EQ(line->points[1].y, 20);
        line->replacePoint(2, 5, false);
        ASSERT_EQ(line->points.size(), 3);
        EXPECT_EQ(line->points[2].x, 2);
        // The extent must be forgotten along with the points. An old one of 1 to 2 kept across
        // clear() would show up in the result for the single point at 50.
        line->clear();
        line->addPoint(50, 1, false);
        double lo, hi;
        line->minMaxX(&lo, &hi);
        EXPECT_EQ(lo, 50);
        EXPECT_EQ(hi, 50);
    }
    {
        APlot plot;
        ADLine* shown = plot.dataArea->layers[0]->addLine();
        shown->addPoint(0, 1, false);
        shown->addPoint(1, 2, false);
        ADLayer* hidden = plot.dataArea->addNewLayer();
        hidden->addLine()->addPoint(100, 500, false);
        // The points were added without an update, so hiding the layer has to leave the ranges
        // current by itself. The hidden point still stretches x to 100, but its 500 doesn't count
        // for y.
        hidden->setVisible(false);
        EXPECT_DOUBLE_EQ(plot.xAxis->minimum, 0);
        EXPECT_DOUBLE_EQ(plot.xAxis->maximum, 100);
        EXPECT_DOUBLE_EQ(plot.yAxis->minimum, 1);
        EXPECT_DOUBLE_EQ(plot.yAxis->maximum, 2 * 1.01);
    }
}

// Mostly a test that painting survives: NaN, infinite and huge coordinates go through ranges,
// ticks, lines, bars and legends.
TEST(PlotData, BadPointsAndLegendsAfterClear)
{
    guitest::app();
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    APlot plot;
    plot.resize(300, 200);
    ADLayer* layer = plot.dataArea->layers[0];
    ADLine* line = layer->addLine();
    line->addPoint(nan, nan, true);
    line->addPoint(1, inf, true);
    line->addPoint(-inf, 2, true);
    ADBarLine* bars = layer->addBarLine();
    bars->addPoint(1e300, -1e300, true);
    plot.rightLegend->setDataLayerAndLegends(layer, {"a", "b"});
    plot.bottomLegend->setDataLayerAndLegends(layer, {"a", "b"});
    layOut(plot);
    plot.yAxis->setScaleType(AAxis::Logarithmic);
    plot.xAxis->valueType = 1;
    // A range that starts more than thirty thousand years before 1970, to strain the date labels
    // and the tick limit while the y axis is logarithmic.
    plot.xAxis->setRange(-1e12, -1e3);
    layOut(plot);
    EXPECT_LE(plot.xAxis->ticks.size(), 10000);

    plot.clear();
    // The legends must let go of the layer when the plot is cleared, because the next painting
    // would otherwise read from it.
    EXPECT_EQ(plot.rightLegend->dataLayer, nullptr);
    EXPECT_EQ(plot.bottomLegend->dataLayer, nullptr);
    layOut(plot);
}

TEST(PlotWidget, FreshLayoutAndDragRouting)
{
    guitest::app();
    APlot plot;
    plot.resize(400, 300);
    layOut(plot);
    QRect all = plot.xAxis->rect.united(plot.yAxis->rect).united(plot.dataArea->rect);
    // A margin of 6 pixels on every side. QRect's right and bottom are inclusive, hence 400 - 6 -
    // 1 = 393 and 300 - 6 - 1 = 293.
    EXPECT_EQ(all, QRect(QPoint(6, 6), QPoint(393, 293)));
    EXPECT_EQ(plot.yAxis->rect.left(), 6);
    EXPECT_EQ(plot.xAxis->rect.bottom(), 293);
    EXPECT_EQ(plot.dataArea->rect.right(), 393);
    EXPECT_EQ(plot.dataArea->rect.top(), 6);
    EXPECT_EQ(plot.dataArea->rect.left(), plot.yAxis->rect.right() + 1);
    EXPECT_EQ(plot.dataArea->rect.bottom(), plot.xAxis->rect.top() - 1);
    // Comparing with a std::string compares the characters and not two pointers. The point (0, 0)
    // below lies in the margin, where there is no item.
    EXPECT_EQ(plot.itemAtCoords(200, 100)->className(), std::string("ALayoutItemGroup"));
    EXPECT_EQ(plot.itemAtCoords(0, 0), nullptr);

    plot.xAxis->setRange(0, 10);
    plot.yAxis->setRange(0, 10);
    layOut(plot);
    QPoint start = plot.dataArea->rect.center();
    QPoint onAxis(start.x() - 50, plot.xAxis->rect.center().y());
    double before = plot.xAxis->minimum;
    // Worked out before the drag, because pixelToCoord depends on the range that the drag changes.
    // Moving 50 pixels to the left raises the minimum by the width of those 50 pixels.
    double shift = plot.xAxis->pixelToCoord(start.x()) - plot.xAxis->pixelToCoord(onAxis.x());
    QTest::mousePress(&plot, Qt::LeftButton, Qt::NoModifier, start);
    // Built by hand so that the event names the left button as held during the move.
    QMouseEvent move(QEvent::MouseMove, QPointF(onAxis), plot.mapToGlobal(QPointF(onAxis)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&plot, &move);
    EXPECT_NEAR(plot.xAxis->minimum, before + shift, 1e-9)
        << "the drag stays with the data area's group";
    EXPECT_FALSE(plot.xAxis->autoMinimum);
    // Hover follows the pointer even while the drag still belongs to the item that was pressed.
    EXPECT_EQ(plot.hoveredItem, plot.xAxis);
    QTest::mouseRelease(&plot, Qt::LeftButton, Qt::NoModifier, onAxis);
    EXPECT_EQ(plot.xAxis->pressX, onAxis.x()) << "the release goes to the item under the pointer";
    EXPECT_FALSE(plot.buttonDown);
    EXPECT_EQ(plot.dragItem, nullptr);
}

TEST(PlotWidget, SavedTextFilesAreExact)
{
    guitest::app();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        APlot plot;
        ADLine* line = plot.dataArea->layers[0]->addLine();
        line->addPoint(1, 2, false);
        line->addPoint(3, 4, false);
        plot.dataArea->layers[0]->addHightlight();
        const QString name = dir.filePath("h.txt");
        ASSERT_TRUE(plot.saveToFile(name, false));
        // In this layout each line gives one row of x and one of y, with a tab after every value.
        // The added highlight leaves no trace in the file.
        EXPECT_EQ(readAll(name), QByteArray("1\t3\t\n2\t4\t\n"));
    }
    {
        APlot plot;
        ADLayer* layer = plot.dataArea->layers[0];
        ADLine* a = layer->addLine();
        a->addPoint(1, 2, false);
        a->addPoint(3, 4.5, false);
        a->addPoint(5, 1e7, false);
        ADBarLine* b = layer->addBarLine();
        b->addPoint(0.125, -8, false);
        const QString name = dir.filePath("v.vtxt");
        ASSERT_TRUE(plot.saveToFile(name, false));
        // In the .vtxt layout each line gives a pair of columns. The shorter bar line is padded
        // with empty cells so that its tabs still line up, and 1e7 is written with an exponent.
        EXPECT_EQ(readAll(name), QByteArray("1\t2\t0.125\t-8\t\n3\t4.5\t\t\t\n5\t1e+07\t\t\t\n"));
        // Only the name chooses the format.
        const QString other = dir.filePath("v.txt");
        ASSERT_TRUE(plot.saveToFile(other, false));
        EXPECT_EQ(readAll(other), QByteArray("1\t3\t5\t\n2\t4.5\t1e+07\t\n0.125\t\n-8\t\n"));
    }
    {
        APlot plot;
        plot.dataArea->layers[0]->addLine();
        const QString name = dir.filePath("empty.vtxt");
        ASSERT_TRUE(plot.saveToFile(name, false));
        EXPECT_EQ(readAll(name), QByteArray());
        EXPECT_FALSE(plot.saveToFile(dir.filePath("missing/x.txt"), false));
        EXPECT_FALSE(plot.saveToFile(QString(), false));
        // The line needs a point first: an empty file would write nothing to /dev/full, and so
        // nothing could fail.
        plot.dataArea->layers[0]->lines[0]->addPoint(1, 1, false);
        // Linux's /dev/full opens normally but refuses data for lack of space, so the error shows
        // only if the result of writing is checked.
        if (QFile::exists("/dev/full"))
            EXPECT_FALSE(plot.saveToFile("/dev/full", false)) << "a failed write is reported";
    }
}

TEST(PlotWidget, SavedPngDecodesToThePlot)
{
    guitest::app();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    APlot plot;
    plot.resize(320, 240);
    QPalette palette = plot.palette();
    palette.setColor(QPalette::Window, QColor(20, 20, 20));
    plot.setPalette(palette);
    ADLine* line = plot.dataArea->layers[0]->addLine();
    // A width of 3 keeps the sampled pixel inside the line even though the y coordinate below is
    // cut to an int.
    line->pen.setWidth(3);
    line->addPoint(0, 5, false);
    line->addPoint(10, 5, true);
    // Set after the last addPoint, whose automatic update would otherwise put the flat line at the
    // lower edge of the range.
    plot.yAxis->setRange(0, 10);
    const QString name = dir.filePath("plot.png");
    ASSERT_TRUE(plot.saveToFile(name, true));
    QImage image(name);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(320, 240));
    // The flat line crosses the middle of the data area in the first line colour.
    QRect data = plot.dataArea->rect;
    int y = int(plot.yAxis->coordToPixel(5));
    EXPECT_EQ(image.pixelColor(data.center().x(), y).rgb(), ADLine::COLORS[0].rgb());
    EXPECT_EQ(image.pixelColor(data.left() + 3, data.top() + 3).rgb(), QColor(20, 20, 20).rgb());
    EXPECT_FALSE(plot.saveToFile(dir.filePath("missing/plot.png"), true));
}

TEST(PlotWidget, DoubleClickResetsAndLeavingHidesTheButtons)
{
    guitest::app();
    APlot plot;
    plot.resize(400, 300);
    ADLine* line = plot.dataArea->layers[0]->addLine();
    line->addPoint(0, 0, false);
    line->addPoint(2.5, 5, false);
    line->addPoint(10, 10, true);
    plot.xAxis->setRange(2, 3);
    plot.yAxis->setRange(2, 3);
    layOut(plot);
    QPoint inData(plot.dataArea->rect.left() + 5, plot.dataArea->rect.top() + 60);
    // Before the x axis was ever hovered its buttons have no place, so only the y axis resets.
    QTest::mouseDClick(&plot, Qt::LeftButton, Qt::NoModifier, inData);
    EXPECT_DOUBLE_EQ(plot.xAxis->minimum, 2);
    // The y extent covers only the points inside the x range that stays.
    EXPECT_DOUBLE_EQ(plot.yAxis->minimum, 5);
    // Only (2.5, 5) lies between 2 and 3 in x. Its empty extent is widened to 5 to 6, and the
    // headroom makes the top 6.06.
    EXPECT_DOUBLE_EQ(plot.yAxis->maximum, 6.06);
    EXPECT_TRUE(plot.yAxis->autoMinimum);

    QPoint onAxis(plot.xAxis->rect.center());
    QTest::mouseMove(&plot, onAxis);
    QMouseEvent hover(QEvent::MouseMove, QPointF(onAxis), plot.mapToGlobal(QPointF(onAxis)), Qt::NoButton,
                      Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&plot, &hover);
    EXPECT_TRUE(plot.xAxis->hovered);
    // Hovering only sets the flag; the next painting gives the buttons their rectangles. These
    // outlast the hover, so the second double click resets x to the full 0 to 10.
    layOut(plot);
    EXPECT_FALSE(plot.xAxis->minusButton.isNull());
    QMouseEvent away(QEvent::MouseMove, QPointF(inData), plot.mapToGlobal(QPointF(inData)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&plot, &away);
    EXPECT_FALSE(plot.xAxis->hovered);
    QTest::mouseDClick(&plot, Qt::LeftButton, Qt::NoModifier, inData);
    EXPECT_DOUBLE_EQ(plot.xAxis->minimum, 0);
    EXPECT_DOUBLE_EQ(plot.xAxis->maximum, 10);
}

// A legend without entries takes no room. With entries, the vertical one asks for a fixed width,
// while the horizontal one asks for a fixed height and stretches across.
TEST(PlotLayout, LegendEntriesAndRoom)
{
    Canvas c;
    ADLayer layer(nullptr, nullptr, nullptr);
    ALegend column(ALegend::Vertical);
    ALegend row(ALegend::Horizontal);
    EXPECT_EQ(column.widthHint(&c.painter), 0);
    EXPECT_EQ(row.heightHint(&c.painter), 0);
    for (int i = 0; i < 3; ++i)
        layer.addItem(new ADLine(&layer, nullptr, nullptr));
    column.setDataLayerAndLegends(&layer, {"abcd", "wxyz"});
    row.setDataLayerAndLegends(&layer, {"abcd", "wxyz"});
    // The layer has three lines but only two names were given, and only named lines count as
    // entries.
    EXPECT_EQ(column.entryCount(), 2);
    // The hints are measured through the painter, so it must carry the same font as the metrics
    // used for the expected values.
    c.painter.setFont(column.font);
    QFontMetrics fm(column.font);
    EXPECT_EQ(column.widthHint(&c.painter), fm.height() + fm.horizontalAdvance("abcd") + 3 * 5 + 4);
    EXPECT_EQ(row.heightHint(&c.painter), fm.height() + 10);
    EXPECT_EQ(row.widthHint(&c.painter), -1);
    column.setDataLayerAndLegends(&layer, {});
    EXPECT_EQ(column.widthHint(&c.painter), 0);
}
