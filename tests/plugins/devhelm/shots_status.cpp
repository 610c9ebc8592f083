// Screenshots of the device-control window with the program's window fit, one per device tab,
// for a person to check that each tab keeps its tool bar and status bar on the screen (run it
// with QT_SCALE_FACTOR=2 on a 1600x1200 screen and on a 1024x768 one), and of the status bar
// naming what runs: a measurement, a threshold scan reported by another window, a loaded file.
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <string>

#include "devctrlmpx.h"
#include "devhelmhost.h"
#include "devicejobs.h"
#include "devview.h"
#include "mainwindow.h"
#include "qfancystatusbar.h"
#include "qfancytabwidget.h"
#include "ui_devviewmpx.h"
#include "wheelguard.h"
#include "windowfit.h"

void statusShots(const std::string& out)
{
    auto pause = [](int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            QApplication::processEvents();
            QThread::msleep(5);
        }
    };
    installWindowFit(qApp);
    installWheelGuard(qApp);
    PluginDevhelm::MainWindow window(nullptr, devhelmtest::core(), false);
    window.onInitialize();
    window.onShowView(true);
    window.show();
    pause(400);
    const struct {
        const char* name;
        zv::IDev* device;
    } tabs[] = {{"file", devhelmtest::fileDevice()},
                {"mpx3", devhelmtest::simDevice()},
                {"tpx3", devhelmtest::timepix3Device()},
                {"timepix", devhelmtest::timepixDevice()}};
    for (const auto& tab : tabs) {
        PluginDevhelm::DevViewMpx* view = window.getView(tab.device);
        if (!view)
            continue;
        window.tabWidget()->setCurrentIndex(int(window.dockedViewList().indexOf(view)));
        pause(400);
        window.grab().save(QString::fromStdString(out + "/devhelm_fit_" + tab.name + ".png"));
    }
    // The Timepix3 tab with its Messages panel open, as the first-start message opens it.
    if (PluginDevhelm::DevViewMpx* tpx3 = window.getView(devhelmtest::timepix3Device())) {
        window.tabWidget()->setCurrentIndex(int(window.dockedViewList().indexOf(tpx3)));
        pause(200);
        if (auto* bar = tpx3->findChild<QFancyStatusBar*>("statusbar"))
            bar->openWidget(0);
        pause(400);
        window.grab().save(QString::fromStdString(out + "/devhelm_fit_tpx3_messages.png"));
    }
    PluginDevhelm::DevViewMpx* view = window.getView(devhelmtest::timepixDevice());
    if (!view)
        return;
    window.tabWidget()->setCurrentIndex(int(window.dockedViewList().indexOf(view)));
    const QString key = devicejobs::keyOf(devhelmtest::timepixDevice());
    devicejobs::report(key, "Threshold scan", 33.8021);
    pause(300);
    window.grab().save(QString::fromStdString(out + "/devhelm_status_scan.png"));
    devicejobs::end(key);
    view->controller()->acqParams().count = 100;
    view->onStartAcq();
    view->onAcqProgress(45.5, 45);
    pause(300);
    window.grab().save(QString::fromStdString(out + "/devhelm_status_measurement.png"));
    view->onAcqAllFinished(0);
    pause(100);
}
