// Screenshots of the device-control window made as small as it lets itself be, with a frame
// of wide values in the Medipix3 tab: every text of the picture (colour-bar labels, axis
// numbers and titles) has to stay readable.
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <string>

#include "devctrlmpx.h"
#include "devhelmhost.h"
#include "devview.h"
#include "mainwindow.h"
#include "qfancytabwidget.h"
#include "qmpxframe.h"
#include "simplug.h"
#include "ui_devviewmpx.h"
#include "windowfit.h"

void smallWindowShots(const std::string& out)
{
    auto pause = [](int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            QApplication::processEvents();
            QThread::msleep(5);
        }
    };
    PluginDevhelm::MainWindow window(nullptr, devhelmtest::core(), false);
    window.onInitialize();
    window.onShowView(true);
    PluginDevhelm::DevViewMpx* view = window.getView(devhelmtest::simDevice());
    if (!view)
        return;
    window.tabWidget()->setCurrentIndex(int(window.dockedViewList().indexOf(view)));
    zv::IMpxFrame* f = devhelmtest::makeFrame(256, 256, ZV_FRAMETYPE_U32, 0);
    uint32_t* v = f->dataU32();
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            v[x + 256 * y] = uint32_t(x * 482 + y);
    view->controller()->showMpxFrame(f);
    f->decRefCount();
    pause(300);
    view->form()->mpxFrame->setRange(-123456.7, 123456.7);
    for (QSize size : {QSize(640, 480), QSize(1, 1)}) {
        window.resize(size);
        pause(400);
        view->form()->mpxFrame->setRange(-123456.7, 123456.7);
        pause(100);
        const std::string name = size.width() == 1 ? "smallest" : "640x480";
        window.grab().save(QString::fromStdString(out + "/devhelm_window_" + name + ".png"));
    }
    // A run that showed no frame: the earlier picture is marked as such.
    window.resize(948, 800);
    view->onStartAcq();
    pause(150);
    view->onAcqAllFinished(-1008);
    pause(300);
    window.grab().save(QString::fromStdString(out + "/devhelm_window_previous_run.png"));
}

void longNameShots(const std::string& out)
{
    // A device of a 60-character name, its entry elided in the list; the window as it first
    // opens on the screen (run with a scale factor to see a scaled laptop screen).
    devhelmtest::Plugged plugged;
    simhw::ISimDev* sim = devhelmtest::simLibrary()->addFamilyDevice(
        "mpx3", "Medipix3 readout of the beamline test bench, second hutch XXX", 8311);
    if (!sim)
        return;
    plugged.adopt(8311);
    // As the program does: shown windows fit their screen.
    installWindowFit(qApp);
    {
        PluginDevhelm::MainWindow window(nullptr, devhelmtest::core(), false);
        window.onInitialize();
        window.show();
        PluginDevhelm::DevView* view = window.getView(sim->coreDevice());
        if (view)
            window.tabWidget()->setCurrentIndex(int(window.dockedViewList().indexOf(view)));
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 500) {
            QApplication::processEvents();
            QThread::msleep(5);
        }
        window.grab().save(QString::fromStdString(out + "/devhelm_window_longname.png"));
        window.onExit();
    }
}
