// Shows the widget library's windows one after the other and saves a screenshot of each
// into the folder given as the first argument, for a person to look at. Run it under an X
// server (xvfb-run -a -s "-screen 0 1280x1024x24" build/tests/qtshared_shots /tmp/shots).
// Not a test: it checks nothing.
#include "qmpxframe.h"
#include "qplot.h"
#include "qwplot.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QTest>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Grabs the window as the X server shows it.
bool shoot(QWidget& window, const QDir& dir, const char* name)
{
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return false;
    QTest::qWait(300);
    QPixmap shot = window.screen()->grabWindow(window.winId());
    QString path = dir.filePath(QString::fromUtf8(name));
    bool ok = shot.save(path);
    std::printf("%s %s\n", ok ? "wrote" : "cannot write", qPrintable(path));
    return ok;
}

// A 256 x 256 matrix that shows its orientation: counts rise with the row number, a bright
// square sits near data (0, 0) and a bright bar runs along column 200.
std::vector<double> orientationMatrix()
{
    std::vector<double> values(256 * 256);
    for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) {
            double v = y + 20 * std::sin(x / 20.0);
            if (x < 48 && y < 48)
                v = 290;
            if (x >= 196 && x < 204 && y >= 64)
                v = 250;
            values[size_t(x + 256 * y)] = v;
        }
    }
    return values;
}

bool frameWithJet(const QDir& dir)
{
    QMpxFrame frame;
    frame.setWindowTitle(QStringLiteral("Frame display"));
    frame.resize(640, 620);
    frame.show();
    std::vector<double> values = orientationMatrix();
    frame.setData(values.data(), 256, 256);
    frame.setRange(0, 300);
    frame.setColorMap(ColorMap::Jet);
    frame.image->highlightFirstSelection = true;
    frame.image->setSelectionRects({QRect(QPoint(10, 10), QPoint(70, 40)), QRect(QPoint(150, 150), QPoint(230, 220))});
    bool ok = shoot(frame, dir, "frame-jet.png");
    ok = frame.saveToFile(qPrintable(dir.filePath(QStringLiteral("frame-jet-saved.png"))), 400, 400,
                          QMpxFrame::ImageAreaSize, true, true, true) &&
         ok;
    frame.keepAspectRatio(true);
    frame.resize(800, 500);
    QTest::qWait(100);
    return shoot(frame, dir, "frame-jet-aspect.png") && ok;
}

// A layered plot with two lines on a log Y axis, titles and the legend on the right.
bool layeredPlot(const QDir& dir)
{
    QWPlot plot;
    plot.setWindowTitle(QStringLiteral("Layered plot"));
    plot.resize(720, 480);
    QWDLayer* layer = plot.dataArea->dataLayers.first();
    QWDLine* spectrum = layer->addLine(nullptr, nullptr);
    QWDLine* background = layer->addLine(nullptr, nullptr);
    spectrum->pen.setWidth(2);
    background->pen.setWidth(2);
    for (int i = 0; i <= 200; ++i) {
        const double e = i * 0.5;
        spectrum->addPoint(e, 5 + 4000 * std::exp(-(e - 40) * (e - 40) / 30) + 300 * std::exp(-e / 20), false);
        background->addPoint(e, 5 + 300 * std::exp(-e / 20), false);
    }
    plot.axisLeft->setScaleType(QWAxis::ScaleLog);
    plot.axisLeft->setRange(1, 10000);
    plot.axisBottom->setAutoRange(true, true);
    plot.labelTitle->text = QStringLiteral("Energy spectrum");
    plot.labelBottom->text = QStringLiteral("Energy (keV)");
    plot.labelLeft->text = QStringLiteral("Counts");
    for (QWLayoutItem* item : {static_cast<QWLayoutItem*>(plot.labelTitle), static_cast<QWLayoutItem*>(plot.labelBottom),
                               static_cast<QWLayoutItem*>(plot.labelLeft)})
        item->setVisible(true);
    plot.legendRight->setDataLayerAndLegends(layer, {QStringLiteral("Measured"), QStringLiteral("Background")});
    return shoot(plot, dir, "wplot-log-legend.png");
}

// The simple plot showing a frame histogram as steps, with a marker line.
bool simplePlotHistogram(const QDir& dir)
{
    QPlot plot;
    plot.setWindowTitle(QStringLiteral("Simple plot"));
    plot.resize(560, 360);
    std::vector<double> counts(256);
    for (size_t i = 0; i < counts.size(); ++i)
        counts[i] = 12000 * std::exp(-(double(i) - 90) * (double(i) - 90) / 800) + 1500 * std::exp(-double(i) / 30);
    auto* histogram = new QPlotLine(0.0, 1.0, int(counts.size()), counts.data());
    histogram->setDrawStyle(QPlotLine::Steps);
    plot.layers.first()->addLine(histogram);
    auto* marker = new QPlotVerticalLine;
    marker->x = 90;
    plot.layers.first()->addObject(marker);
    plot.setAutoRange(true, true);
    return shoot(plot, dir, "qplot-histogram.png");
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder for the screenshots>\n", argv[0]);
        return 2;
    }
    QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot create folder %s\n", argv[1]);
        return 1;
    }
    bool ok = frameWithJet(dir);
    ok = layeredPlot(dir) && ok;
    ok = simplePlotHistogram(dir) && ok;
    return ok ? 0 : 1;
}
