// Screenshot of the frame panel for a person to look at: a 256 x 256 gradient (value growing
// to the right and downwards, so the frame's orientation can be checked against its axes) in
// "Jet" with the auto-range menu open. Run under an X server: qmpxframepanel_shots <out.png>.
#include "qmpxframepanel.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString out = argc > 1 ? argv[1] : "panel.png";
    QMpxFramePanel panel;
    panel.setWindowTitle("Frame panel");
    panel.resize(520, 560);
    panel.move(0, 0);
    // Column plus twice the row: the corner values 0 (top left) and 765 (bottom right) differ,
    // as do the two other corners, so a flip or rotation shows.
    std::vector<unsigned int> m(256 * 256);
    for (unsigned y = 0; y < 256; ++y)
        for (unsigned x = 0; x < 256; ++x)
            m[y * 256 + x] = x + 2 * y;
    // "axes" as the second argument shows the frame's axis strips, which the panel hides, to
    // check the picture's orientation against them.
    if (argc > 2 && QString(argv[2]) == "axes") {
        panel.mFrame->xAxis.show();
        panel.mFrame->yAxis.show();
    }
    panel.show();
    if (!QTest::qWaitForWindowExposed(&panel, 5000))
        std::fprintf(stderr, "window not exposed\n");
    panel.mBtColorMap->menu()->actions()[1]->trigger();
    panel.setAutoRange(1);
    panel.setData(m.data(), 256, 256);
    panel.setData(m.data(), 256, 256);
    QTest::qWait(300);
    int rc = 1;
    QTimer::singleShot(600, [&] {
        QPixmap shot = panel.screen()->grabWindow(0, 0, 0, 700, 700);
        rc = shot.save(out) ? 0 : 1;
        if (QWidget* popup = QApplication::activePopupWidget())
            popup->close();
        std::printf("range %g - %g, zoom rect %d,%d %dx%d\n", panel.mMin, panel.mMax, panel.mZoomRect.x(),
                    panel.mZoomRect.y(), panel.mZoomRect.width(), panel.mZoomRect.height());
    });
    QTimer::singleShot(5000, [] { QApplication::exit(); });
    // The menu runs its own event loop until the timer above closes it.
    panel.mBtAutoRange->showMenu();
    return rc;
}
