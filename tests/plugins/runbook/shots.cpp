// A test window with a dark plot (two lines, a bar series, a highlight, both legends) and a
// range slider, saved as a PNG for a person to look at. Usage: runbookwidgets_shots <file.png>
#include "aplot.h"
#include "arangeslider.h"

#include <QApplication>
#include <QPixmap>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>
#include <cstdio>

// Builds the window, fills the plot's first layer, shows it and writes what it grabs to the path
// in argv[1]. The exit code is 2 without a path, 1 if the window is not exposed within 5 seconds
// or the picture can't be saved, and 0 otherwise.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file.png>\n", argv[0]);
        return 2;
    }
    QWidget window;
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(30, 30, 30));
    palette.setColor(QPalette::WindowText, QColor(200, 200, 200));
    palette.setColor(QPalette::Highlight, QColor(40, 120, 200));
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&window);
    auto* plot = new APlot;
    auto* slider = new ARangeSlider(Qt::Horizontal);
    layout->addWidget(plot, 1);
    layout->addWidget(slider);
    slider->setRange(0, 100);
    slider->setValues(25, 70);

    ADLayer* layer = plot->dataArea->layers[0];
    ADLine* sine = layer->addLine();
    ADLine* cosine = layer->addLine();
    ADBarLine* bars = layer->addBarLine();
    bars->setBarWidth(0.6);
    // 41 points from x = 0 to 10, with the sine kept between 1 and 9.
    for (int i = 0; i <= 40; ++i) {
        double x = i * 0.25;
        sine->addPoint(x, 5 + 4 * std::sin(x), false);
        cosine->addPoint(x, 5 + 3 * std::cos(x), false);
    }
    for (int i = 1; i <= 9; ++i)
        bars->addPoint(i, 0.5 + (i % 4), false);
    ADHighlight* highlight = layer->addHightlight();
    // An alpha of 60 out of 255 lets what lies beneath show through.
    highlight->brush = QBrush(QColor(255, 255, 0, 60));
    highlight->start = 3;
    highlight->end = 4.5;
    sine->onNewData();
    plot->bottomLegend->setDataLayerAndLegends(layer, {"sine", "cosine", "counts"});
    plot->rightLegend->setDataLayerAndLegends(layer, {"sine", "cosine", "counts"});

    window.resize(640, 420);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 5000))
        return 1;
    // Keeps the event loop running so that pending layout and paint events are handled before the
    // grab.
    QTest::qWait(200);
    return window.grab().save(argv[1]) ? 0 : 1;
}
