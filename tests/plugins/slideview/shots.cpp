// Screenshots of the frame viewer for a person to look at (run under an X server): a Timepix3
// time slice in the "ToT" mode with the slice selector, and a Timepix3 cluster-log frame on
// its "ToA" tab. The window is the one the plug-in, loaded by the core from "zarvo.ini",
// opens from the core's menu. Usage: slideview_shots <dir>.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QTabBar>
#include <QWidget>

#include <cmath>
#include <cstdio>
#include <string>

#include "mainwindow.h"
#include "qmpxframe.h"
#include "qmpxframepanel.h"
#include "slideviewhost.h"
#include "t3fixtures.h"
#include "zv/IMenuItem.h"
#include "zv/containers.h"

using namespace t3fix;

namespace {

void settle(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool waitIdle(Slideview::MainWindow* w)
{
    QElapsedTimer t;
    t.start();
    while (w->isBusy() && t.elapsed() < 15000)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return !w->isBusy();
}

void drop(QWidget* w, const QString& path)
{
    auto* panel = static_cast<QMpxFramePanel*>(w->findChild<QWidget*>("mfpFrame"));
    QMetaObject::invokeMethod(panel->mFrame, "dropFiles", Q_ARG(QList<QString>, QStringList{path}));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    const std::string failed = slideviewtest::startCore();
    if (!failed.empty()) {
        std::fprintf(stderr, "%s\n", failed.c_str());
        return 1;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    const QString data = QDir::currentPath() + "/data";
    QDir().mkpath(data);

    // A beam spot: more hits and higher ToT near the centre, 0.1 s of events.
    std::vector<t3fix::Event> events;
    uint64_t toa = 1000;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            const double r = std::hypot(x - 128.0, y - 110.0);
            const int hits = int(6 * std::exp(-r * r / 3000.0));
            for (int k = 0; k < hits; ++k)
                events.push_back({uint32_t(y * 256 + x), toa++, 0, uint8_t(k % 16),
                                  uint16_t(20 + 400 * std::exp(-r * r / 1500.0) + (x * 7 + y * 3) % 40)});
        }
    writeFile(data + "/beam.t3p", t3pRecords(events));
    // Three tracks of a Timepix3 cluster log.
    std::string log = "Frame 1 (12.500000, 1.000000 s)\n";
    for (int t = 0; t < 3; ++t) {
        for (int i = 0; i < 60; ++i) {
            const int x = 30 + t * 70 + i, y = 40 + t * 50 + i / 2;
            log += "[" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(30 + (i * 13) % 90) +
                   ", " + std::to_string(t * 500 + i * 8) + "] ";
        }
        log += "\n";
    }
    writeFile(data + "/tracks.clog", QByteArray::fromStdString(log));
    writeFile(data + "/tracks.clog.idx", QByteArray(8, '\0'));

    zv::IMenuItem* root = slideviewtest::core()->zarvoMenu();
    zv::PtrList<const zv::IMenuItem*> items;
    root->children(&items);
    for (const zv::IMenuItem* item : items.vect())
        if (item && std::string(item->name()) == "Frame Viewer")
            item->callFunc();
    Slideview::MainWindow* w = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == "Slideview__MainWindow")
            w = static_cast<Slideview::MainWindow*>(top);
    if (!w) {
        std::fprintf(stderr, "no viewer window\n");
        slideviewtest::stopCore();
        return 1;
    }
    w->resize(1429, 768);
    // The panel starts without an automatic range (0 to 1); choose "Min-Max" as a user would.
    auto* panel = static_cast<QMpxFramePanel*>(w->findChild<QWidget*>("mfpFrame"));
    if (panel->mAutoRangeActions.size() > 1)
        panel->mAutoRangeActions[1]->trigger();
    settle(300);

    drop(w, data + "/beam.t3p");
    waitIdle(w);
    auto* selector = w->findChild<QWidget*>("wgtParamsSelector");
    selector->findChild<QTabBar*>()->setCurrentIndex(1); // "ToT"
    waitIdle(w);
    settle(300);
    bool ok = w->grab().save(out + "/slideview_t3slice.png");

    drop(w, data + "/tracks.clog");
    waitIdle(w);
    w->findChild<QWidget*>("wgtSubframeSelector")->findChild<QTabBar*>()->setCurrentIndex(1); // "ToA"
    settle(300);
    ok = w->grab().save(out + "/slideview_clog.png") && ok;

    slideviewtest::stopCore();
    std::printf("%s\n", ok ? "saved" : "not saved");
    return ok ? 0 : 1;
}
