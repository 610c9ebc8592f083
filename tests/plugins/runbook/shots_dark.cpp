// A test window in the dark look: a gradient frame with both axes and the colour bar, a side
// panel with two captioned panels, a tab widget and a status bar with badges, saved as a PNG for
// a person to look at. Usage: runbookdark_shots <file.png>
#include "ampxframe.h"
#include "apanels.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QPixmap>
#include <QSlider>
#include <QStyleFactory>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file.png>\n", argv[0]);
        return 2;
    }
    QWidget window;
    window.setStyle(QStyleFactory::create("Fusion"));
    window.setPalette(QDarkStyle::palette());
    auto* outer = new QVBoxLayout(&window);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* tabs = new ATabWidget;
    outer->addWidget(tabs, 1);
    auto* page = new QWidget;
    tabs->addTab(page, "Preview");
    tabs->addTab(new QWidget, "Project");
    tabs->setTabsClosable(true);
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);

    auto* frame = new AMpxFrame;
    const unsigned w = 256, h = 128;
    std::vector<double> values(size_t(w) * h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            values[x + y * w] = x + 100.0 * std::sin(y * 0.05);
    // Mark data row 0 and column 0 so the orientation can be checked by eye.
    for (unsigned x = 0; x < 40; ++x)
        values[x] = 400;
    frame->image->setData(values, w, h);
    frame->setColorMap(ColorMap::Jet);
    frame->setRange(0, 300);
    frame->image->useOverColor = true;
    frame->image->redraw();
    frame->xAxis.show();
    frame->yAxis.show();
    frame->colorBar.show();
    frame->keepAspectRatio(true);
    grid->addWidget(frame, 0, 0);

    auto* side = new ASidePanel;
    side->setMinimumWidth(220);
    auto* settings = new QWidget;
    settings->setWindowTitle("Settings");
    auto* sl = new QVBoxLayout(settings);
    sl->addWidget(new QCheckBox("Log scale"));
    sl->addWidget(new QSlider(Qt::Horizontal));
    auto* info = new QLabel("Frames: 12\nCounts: 34567");
    info->setWindowTitle("Information");
    side->addPanel(settings);
    side->addPanel(info);
    grid->addWidget(side, 0, 1);

    auto* bar = new AStatusBar;
    auto* messages = new QLabel("messages");
    auto* log = new QLabel("log");
    messages->hide();
    log->hide();
    bar->addButton(1, "Messages", messages);
    bar->addButton(2, "Log", log);
    bar->setButtonBadgeNumber(0, 7);
    bar->buttons[1]->setChecked(true);
    outer->addWidget(bar);

    window.resize(800, 480);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 5000))
        return 1;
    QTest::qWait(300);
    frame->zoomOut();
    QTest::qWait(200);
    return window.grab().save(argv[1]) ? 0 : 1;
}
