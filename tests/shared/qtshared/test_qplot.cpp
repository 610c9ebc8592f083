// The simple plot: tick steps and orders, automatic growth and fixed ends, the mouse (drag,
// wheel zones, buttons, double click), the drawing styles and the text export.
#include "qplot.h"
#include "menuanswer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMouseEvent>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void send(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent e(type, QPointF(at), QPointF(w->mapToGlobal(at)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

void wheel(QWidget* w, QPoint at, int delta)
{
    QWheelEvent e(QPointF(at), QPointF(w->mapToGlobal(at)), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

// A plot painted once at a fixed size, with one line 0 ... 100 over 0 ... 50.
struct ShownPlot {
    ShownPlot()
    {
        plot.resize(500, 350);
        line = new QPlotLine;
        for (int i = 0; i <= 100; ++i)
            line->points.push_back({double(i), i / 2.0});
        plot.layers.first()->addLine(line);
        plot.setAutoRange(true, true);
        paint();
    }
    QImage paint() { return plot.grab().toImage().convertToFormat(QImage::Format_RGB32); }
    QPlot plot;
    QPlotLine* line;
};

TEST(QPlotTicks, StepAndOrder)
{
    struct Case {
        double range;
        int count;
        double step;
        double order;         // after the step rule
        double adjustedOrder; // after the order rule on 0 ... range
    };
    const Case cases[] = {
        {255, 11, 25, 1, 1},        {255, 15, 25, 1, 1},        {1e6, 11, 1e5, 1e5, 1e7},
        {1e6, 5, 2.5e5, 1e5, 1e7},  {1, 4, 0.5, 1, 1},          {100, 10, 25, 1, 1},
        {50, 2, 50, 1, 1},          {2000, 10, 250, 1, 1},      {20000, 10, 2500, 1, 1e5},
        {7, 3, 2.5, 1, 1},          {30, 3, 25, 1, 1},
    };
    QPlot plot;
    for (const Case& c : cases) {
        double order = 0;
        const double step = plot.getTickStep(c.range, c.count, order);
        EXPECT_DOUBLE_EQ(step, c.step) << c.range << "/" << c.count;
        EXPECT_DOUBLE_EQ(order, c.order) << c.range << "/" << c.count;
        plot.adjustOrder(c.range, 0, step, order);
        EXPECT_DOUBLE_EQ(order, c.adjustedOrder) << c.range << "/" << c.count;
    }
    // An infinite end leaves the order loop too.
    double order = 10;
    plot.adjustOrder(std::numeric_limits<double>::infinity(), 0, 1, order);
    EXPECT_TRUE(std::isinf(order));
}

TEST(QPlotTicks, ValuesAndLabels)
{
    EXPECT_EQ(QPlot::tickValues(0, 25, 255), (QList<double>{0, 25, 50, 75, 100, 125, 150, 175, 200, 225, 250}));
    // Rounding error at zero is labelled 0 and the next ticks continue from exactly 0.
    const QList<double> around = QPlot::tickValues(-0.3, 0.1, 0.35);
    ASSERT_EQ(around.size(), 7);
    EXPECT_EQ(around[3], 0.0);
    EXPECT_EQ(around[4], 0.1);
    EXPECT_EQ(QPlot::tickLabel(around[3]), QStringLiteral("0"));
    EXPECT_EQ(QPlot::tickLabel(-0.3 + 3 * 0.1), QStringLiteral("5.551115123e-17"));
    // The maximum itself is not a tick.
    EXPECT_EQ(QPlot::tickValues(0, 1, 3), (QList<double>{0, 1, 2}));
    // Steps that cannot advance give no ticks instead of a loop without end.
    EXPECT_TRUE(QPlot::tickValues(1e15, 1e-6, 1e15 + 1).isEmpty());
    EXPECT_TRUE(QPlot::tickValues(0, 0, 1).isEmpty());
    EXPECT_TRUE(QPlot::tickValues(0, -1, 1).isEmpty());
    EXPECT_TRUE(QPlot::tickValues(kNaN, 1, 1).isEmpty());
    EXPECT_TRUE(QPlot::tickValues(0, kNaN, 1).isEmpty());

    struct Label {
        double value;
        const char* text;
    };
    const Label labels[] = {{0.025, "0.025"}, {1.0 / 3, "0.3333333333"}, {250, "250"}, {1e-5, "1e-05"},
                            {1234567890123.0, "1.23456789e+12"}};
    for (const Label& l : labels)
        EXPECT_EQ(QPlot::tickLabel(l.value), QString::fromLatin1(l.text)) << l.value;
}

TEST(QPlotRange, AutomaticGrowthAndFixedEnds)
{
    {
        // Layers without points: the empty range, and only frame and background are drawn.
        QPlot plot;
        plot.resize(200, 150);
        plot.setAutoRange(true, true);
        EXPECT_EQ(plot.xMin, 1e300);
        EXPECT_EQ(plot.xMax, -1e300);
        (void)plot.grab();
        plot.clear();
        EXPECT_TRUE(plot.layers.isEmpty());
        plot.setAutoRange(true, true);
        EXPECT_EQ(plot.yMin, 1e300);
        (void)plot.grab();
    }
    {
        // Lines built from arrays: the x extent reaches one step past the last point.
        const double values[4] = {3, -1, 7, 2};
        QPlotLine line(10.0, 2.0, 4, values);
        EXPECT_EQ(line.points.size(), 4u);
        EXPECT_EQ(line.minX, 10);
        EXPECT_EQ(line.maxX, 18);
        EXPECT_EQ(line.minY, -1);
        EXPECT_EQ(line.maxY, 7);
        QPlotLine back(10.0, -2.0, 4, values);
        EXPECT_EQ(back.minX, 2);
        EXPECT_EQ(back.maxX, 10);
        QPlotLine zeros(0.0, 1.0, 3, static_cast<const double*>(nullptr));
        EXPECT_EQ(zeros.points[2].y, 0);
        EXPECT_EQ(zeros.minY, 1e300);
        QPlotLine none(0.0, 1.0, 0, values);
        EXPECT_TRUE(none.points.empty());
        EXPECT_EQ(none.minX, 1e300);
    }
    {
        // Adding grows the automatic axes; a fixed minimum stays.
        QPlot plot;
        auto* line = new QPlotLine;
        plot.layers.first()->addLine(line);
        line->addPoint(1, 2);
        line->addPoint(4, 8);
        EXPECT_EQ(plot.xMin, 0);
        EXPECT_EQ(plot.xMax, 4);
        EXPECT_EQ(plot.yMax, 8);
        plot.fixAxisRanges(true, false, false, false);
        line->addPoint(-5.0, 1.0);
        EXPECT_EQ(plot.xMin, 0);
        line->addPoint(9, 9);
        EXPECT_EQ(plot.xMax, 9);
        // A manual axis does not grow.
        plot.setRangeY(0, 3);
        line->addPoint(1, 100);
        EXPECT_EQ(plot.yMax, 3);
        EXPECT_FALSE(plot.autoRangeY);
        // setAutoRange never switches an axis off, and the fold ignores fixed ends.
        plot.setAutoRange(false, true);
        EXPECT_TRUE(plot.autoRangeY);
        EXPECT_EQ(plot.yMax, 100);
        EXPECT_EQ(plot.xMin, -5);
        // Empty extents and NaN never move a range.
        plot.checkAutoRange(1e300, kNaN, -1e300, kNaN);
        EXPECT_EQ(plot.xMax, 9);
        EXPECT_EQ(plot.yMin, 1);
        // Markers take no part.
        auto* marker = new QPlotVerticalLine;
        marker->x = 1000;
        plot.layers.first()->addObject(marker);
        plot.updateAutoRange();
        EXPECT_EQ(plot.xMax, 9);
    }
    {
        // Widening and narrowing by 20 % of the width, keeping or fixing ends.
        QPlot plot;
        plot.setRangeX(0, 10);
        plot.incX(false, false);
        EXPECT_DOUBLE_EQ(plot.xMin, -2);
        EXPECT_DOUBLE_EQ(plot.xMax, 12);
        plot.setRangeY(0, 10);
        plot.decY(true, false);
        EXPECT_DOUBLE_EQ(plot.yMin, 0);
        EXPECT_DOUBLE_EQ(plot.yMax, 8);
        plot.fixAxisRanges(false, false, false, true);
        plot.incY(false, false);
        EXPECT_DOUBLE_EQ(plot.yMin, -1.6);
        EXPECT_DOUBLE_EQ(plot.yMax, 8);
    }
}

TEST(QPlotLayer, ColoursAndClearing)
{
    QPlot plot;
    QPlotLayer* layer = plot.layers.first();
    QList<QPlotLine*> lines;
    for (int i = 0; i < 22; ++i) {
        lines.append(new QPlotLine);
        layer->addLine(lines.last());
    }
    EXPECT_EQ(lines[0]->color, QColor(228, 26, 28));
    EXPECT_EQ(lines[1]->color, QColor(55, 126, 184));
    EXPECT_EQ(lines[21]->color, QColor(228, 26, 28));
    const QColor own(1, 2, 3);
    auto* chosen = new QPlotLine;
    layer->addLine(chosen, &own);
    EXPECT_EQ(chosen->color, own);
    EXPECT_EQ(chosen->parentPlot, &plot);

    auto* marker = new QPlotVerticalLine;
    layer->addObject(marker);
    chosen->addPoint(1.0, 2.0);
    layer->updateMinMax();
    EXPECT_EQ(layer->maxY, 2);
    layer->clearObjects();
    EXPECT_TRUE(layer->objects.isEmpty());
    EXPECT_EQ(layer->maxY, 2);
    layer->clearLines();
    EXPECT_TRUE(layer->lines.isEmpty());
    EXPECT_EQ(layer->maxY, -1e300);
    plot.addEmptyLayer();
    EXPECT_EQ(plot.layers.size(), 2);
}

TEST(QPlotMouse, DragWheelButtonsAndDoubleClick)
{
    ShownPlot s;
    QPlot& plot = s.plot;
    const QRect area = plot.dataArea;
    ASSERT_GT(area.width(), 100);

    // A drag keeps the grabbed data point under the cursor.
    const QPoint from = area.center();
    const double gx = plot.xMin + plot.xScale * (from.x() - area.left());
    send(&plot, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    send(&plot, QEvent::MouseMove, from + QPoint(40, 0), Qt::NoButton, Qt::LeftButton);
    send(&plot, QEvent::MouseButtonRelease, from + QPoint(40, 0), Qt::LeftButton, Qt::NoButton);
    EXPECT_NEAR(plot.xMin + plot.xScale * (from.x() + 40 - area.left()), gx, 1e-9);
    EXPECT_TRUE(plot.autoRangeX); // dragging keeps the mode

    // The wheel over the lower third of the y axis moves only the minimum.
    s.paint();
    double y0 = plot.yMin, y1 = plot.yMax;
    wheel(&plot, QPoint(area.left() - 5, area.bottom() - 3), 120);
    EXPECT_NEAR(plot.yMin, y0 + 0.2 * (y1 - y0), 1e-9);
    EXPECT_EQ(plot.yMax, y1);
    EXPECT_FALSE(plot.autoRangeY);
    // Over the upper third only the maximum; zero delta widens.
    y0 = plot.yMin;
    y1 = plot.yMax;
    wheel(&plot, QPoint(area.left() - 5, area.top() + 2), 0);
    EXPECT_EQ(plot.yMin, y0);
    EXPECT_NEAR(plot.yMax, y1 + 0.2 * (y1 - y0), 1e-9);

    // Over the data area the value under the cursor stays.
    s.paint();
    const QPoint at(area.left() + area.width() / 4, area.top() + area.height() / 3);
    auto valueAt = [&] {
        const double fx = double(at.x() - plot.dataArea.left()) / plot.dataArea.width();
        const double fy = double(plot.dataArea.bottom() - at.y()) / plot.dataArea.height();
        return QPointF(plot.xMin + fx * (plot.xMax - plot.xMin), plot.yMin + fy * (plot.yMax - plot.yMin));
    };
    const QPointF before = valueAt();
    const double width = plot.xMax - plot.xMin;
    wheel(&plot, at, 120);
    EXPECT_NEAR(valueAt().x(), before.x(), 1e-9);
    EXPECT_NEAR(valueAt().y(), before.y(), 1e-9);
    EXPECT_NEAR(plot.xMax - plot.xMin, 0.8 * width, 1e-9);

    // The x plus button narrows the x maximum by 20 %; a double click on it does not reset.
    plot.setRangeX(0, 100);
    s.paint();
    const QPoint plus = plot.btnXPlus.center();
    send(&plot, QEvent::MouseMove, plus, Qt::NoButton, Qt::NoButton);
    EXPECT_TRUE(plot.buttonsShown);
    send(&plot, QEvent::MouseButtonPress, plus, Qt::LeftButton, Qt::LeftButton);
    send(&plot, QEvent::MouseButtonRelease, plus, Qt::LeftButton, Qt::NoButton);
    EXPECT_DOUBLE_EQ(plot.xMax, 80);
    EXPECT_DOUBLE_EQ(plot.xMin, 0);
    send(&plot, QEvent::MouseButtonDblClick, plus, Qt::LeftButton, Qt::LeftButton);
    send(&plot, QEvent::MouseButtonRelease, plus, Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(plot.autoRangeX);
    // Leaving hides the buttons; a double click in the data area resets both axes.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&plot, &leave);
    EXPECT_FALSE(plot.buttonsShown);
    send(&plot, QEvent::MouseMove, area.center(), Qt::NoButton, Qt::NoButton);
    send(&plot, QEvent::MouseButtonDblClick, area.center(), Qt::LeftButton, Qt::LeftButton);
    send(&plot, QEvent::MouseButtonRelease, area.center(), Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(plot.autoRangeX);
    EXPECT_DOUBLE_EQ(plot.xMax, 100);

    // With the mouse disabled, drag, wheel and double click change nothing; buttons still do.
    plot.disableMouse(true);
    plot.setRangeX(0, 100);
    plot.setRangeY(0, 50);
    s.paint();
    send(&plot, QEvent::MouseButtonPress, area.center(), Qt::LeftButton, Qt::LeftButton);
    send(&plot, QEvent::MouseMove, area.center() + QPoint(30, 30), Qt::NoButton, Qt::LeftButton);
    send(&plot, QEvent::MouseButtonRelease, area.center(), Qt::LeftButton, Qt::NoButton);
    wheel(&plot, area.center(), 120);
    send(&plot, QEvent::MouseButtonDblClick, area.center(), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(plot.xMin, 0);
    EXPECT_EQ(plot.xMax, 100);
    EXPECT_EQ(plot.yMax, 50);
    EXPECT_FALSE(plot.autoRangeX);
    send(&plot, QEvent::MouseMove, plot.btnXPlus.center(), Qt::NoButton, Qt::NoButton);
    send(&plot, QEvent::MouseButtonPress, plot.btnXPlus.center(), Qt::LeftButton, Qt::LeftButton);
    send(&plot, QEvent::MouseButtonRelease, plot.btnXPlus.center(), Qt::LeftButton, Qt::NoButton);
    EXPECT_DOUBLE_EQ(plot.xMax, 80);
}

TEST(QPlotPaint, DrawStyles)
{
    struct Case {
        QPlotLine::DrawStyle style;
        int width;
    };
    const Case cases[] = {{QPlotLine::Points, 6}, {QPlotLine::Bars, 6}, {QPlotLine::Steps, 2}, {QPlotLine::Lines, 3}};
    for (const Case& c : cases) {
        QPlot plot;
        plot.resize(400, 300);
        auto* line = new QPlotLine;
        line->setDrawStyle(c.style);
        line->setWidth(c.width);
        for (int i = 0; i <= 10; ++i)
            line->points.push_back({double(i), 5.0});
        const QColor colour(10, 200, 30);
        plot.layers.first()->addLine(line, &colour);
        plot.setRangeX(0, 10);
        plot.setRangeY(0, 10);
        const QImage image = plot.grab().toImage().convertToFormat(QImage::Format_RGB32);
        // Every style shows the curve's colour on the row of y = 5, a little right of x = 5;
        // bars and steps fill down towards y = 0, points and lines do not.
        const int row = plot.dataArea.bottom() - int(5 / plot.yScale + 0.5);
        const int col = plot.dataArea.left() + int(5 / plot.xScale + 0.5);
        auto hasColour = [&](int x0, int x1, int y) {
            for (int x = x0; x <= x1; ++x)
                if (image.pixelColor(x, y) == colour)
                    return true;
            return false;
        };
        EXPECT_TRUE(hasColour(col - 2, col + 4, row) || hasColour(col - 2, col + 4, row + 1)) << c.style;
        const bool filled = c.style == QPlotLine::Bars || c.style == QPlotLine::Steps;
        EXPECT_EQ(hasColour(col - 2, col + 4, (row + plot.dataArea.bottom()) / 2), filled) << c.style;
    }
    // A style outside 0-3 draws nothing.
    QPlot plot;
    plot.resize(200, 150);
    auto* line = new QPlotLine;
    line->drawStyle = 7;
    line->points = {{0, 0}, {1, 1}};
    plot.layers.first()->addLine(line);
    (void)plot.grab();
}

TEST(QPlotPaint, BadInput)
{
    {
        // All x equal: only the background; an equal y range is widened for the paint only.
        QPlot plot;
        plot.resize(300, 200);
        auto* line = new QPlotLine;
        plot.layers.first()->addLine(line);
        line->addPoint(2.0, 3.0);
        line->addPoint(2.0, 3.0);
        plot.setAutoRange(true, true);
        (void)plot.grab();
        EXPECT_EQ(plot.xMin, 2);
        EXPECT_EQ(plot.xMax, 2);
        plot.setRangeX(0, 4);
        (void)plot.grab();
        EXPECT_EQ(plot.yMin, 3);
        EXPECT_EQ(plot.yMax, 3);
        EXPECT_GT(plot.yScale, 0);
    }
    {
        // NaN points, huge values, a widget narrower than one label, fewer than two rows.
        ShownPlot s;
        s.line->points.push_back({kNaN, 1});
        s.line->points.push_back({101, kNaN});
        s.line->points.push_back({102, 1e300});
        s.line->points.push_back({-1e300, 3});
        auto* marker = new QPlotVerticalLine;
        marker->x = kNaN;
        s.plot.layers.first()->addObject(marker);
        s.paint();
        for (QSize size : {QSize(30, 300), QSize(300, 12), QSize(5, 5), QSize(2, 2)}) {
            s.plot.resize(size);
            s.paint();
        }
        s.plot.setRangeX(5, 5);
        s.paint();
        s.plot.setRangeX(kNaN, 1);
        s.paint();
        s.plot.setRangeX(0, 1e-300);
        s.plot.resize(500, 350);
        s.paint();
    }
}

TEST(QPlotSave, TextAndPicture)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QPlot plot;
    plot.resize(300, 200);
    auto* a = new QPlotLine;
    a->points = {{1, 2}, {3, 4}};
    plot.layers.first()->addLine(a);
    plot.addEmptyLayer();
    auto* b = new QPlotLine;
    b->points = {{0.5, 1.0 / 3}};
    plot.layers[1]->addLine(b);
    plot.layers[1]->addObject(new QPlotVerticalLine);
    const QString text = dir.filePath(QStringLiteral("plot.txt"));
    ASSERT_TRUE(plot.saveToFile(text, false));
    QFile f(text);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll().toStdString(), "1\t3\t\n2\t4\t\n0.5\t\n0.333333\t\n");

    const QString missing = dir.filePath(QStringLiteral("no/such/plot"));
    EXPECT_FALSE(plot.saveToFile(missing + ".txt", false));
    EXPECT_FALSE(plot.saveToFile(missing + ".png", true));
    const QString png = dir.filePath(QStringLiteral("plot.png"));
    EXPECT_TRUE(plot.saveToFile(png, true));
    EXPECT_EQ(QImage(png).size(), QSize(300, 200));
}

TEST(QPlotSave, ContextMenuSavesByTheChosenFilter)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ShownPlot s;
    s.plot.show();
    const QString png = dir.filePath(QStringLiteral("menu.png"));
    {
        MenuAndDialogAnswerer answer(png, QStringLiteral("PNG Image (*.png)"));
        emit s.plot.customContextMenuRequested(QPoint(20, 20));
        EXPECT_EQ(answer.caption, QStringLiteral("Save plot to file"));
        EXPECT_EQ(answer.filters, (QStringList{"ASCII (*.txt)", "PNG Image (*.png)"}));
    }
    EXPECT_EQ(QImage(png).size(), s.plot.size());
    const QString text = dir.filePath(QStringLiteral("menu.txt"));
    {
        MenuAndDialogAnswerer answer(text, QStringLiteral("ASCII (*.txt)"));
        emit s.plot.customContextMenuRequested(QPoint(20, 20));
    }
    QFile f(text);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().startsWith("0\t1\t2\t"));
}

} // namespace
