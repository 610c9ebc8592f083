// Shows the widget library's windows one after the other and saves a screenshot of each
// into the folder given as the first argument, for a person to look at. Run it under an X
// server (xvfb-run -a -s "-screen 0 1280x1024x24" build/tests/qtshared_shots /tmp/shots).
// Not a test: it checks nothing.
#include "qmpxframe.h"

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
    return frameWithJet(dir) ? 0 : 1;
}
