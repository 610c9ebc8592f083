// A screenshot of the education panel column in tracking mode, with spectra from classified
// tracks, for a person to look at (run under an X server: xvfb-run tutorlens_shots out.png).
#include <QApplication>
#include <QComboBox>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "devctrlmpx.h"
#include "panels.h"
#include "pnlmeas.h"
#include "devviewmpx.h"
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include "qsmallwidgets.h"
#include "qmpxframe.h"
#include "zv/IDataMgr.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"
#include "zvcore.h"

// Starts the core on a throwaway directory and ini file with a simulated device, then draws two
// scenes on that device. The first wires the panels to a bare controller by hand and feeds it
// twelve drawn frames. The second runs a whole device view through a short acquisition and then
// one drawn frame. Each scene destroys its widgets and controller before the next step, so nothing
// still uses the device or core when zvExit runs. The exit code comes from saving the first
// picture.
int main(int argc, char** argv)
{
    const char* out = argc > 1 ? argv[1] : "tutorlens_panels.png";
    QApplication app(argc, argv);
    char pattern[] = "/tmp/tutorlens_shots_XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string dir = pattern;
    std::filesystem::create_directories(dir + "/configs");
    std::filesystem::create_directories(dir + "/logs");
    if (chdir(dir.c_str()) != 0)
        return 1;
    setenv("ZVSIMHW_DEVICES", "mpx2", 1);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before zvInitialize is given its path.
    std::ofstream(dir + "/zarvo.ini") << "[Settings]\nLogRotateCount = 0\nFileDevice = false\nFileDeviceWhenNoDevs = false\n"
                                      << "ConfigsDir = " << dir << "/configs\nLogsDir = " << dir
                                      << "/logs\n[Hwlibs]\nHwlibs = " << ZV_SIMHW_LIBRARY << "\n[Plugins]\n";
    // Named strings give the writable char pointers that args needs and outlive the call; the
    // closing nullptr is not in the count of 3.
    std::string program = "shots", option = "-i", path = dir + "/zarvo.ini";
    char* args[] = {program.data(), option.data(), path.data(), nullptr};
    if (zvInitialize(3, args) != 0)
        return 1;
    zv::IZarvo* core = zvGetZarvo();
    zv::PtrList<zv::IDev*> devices;
    core->deviceList(&devices);
    zv::IDevMpx* dev = devices.size() ? dynamic_cast<zv::IDevMpx*>(devices.get(0)) : nullptr;
    if (!dev)
        return 1;
    int rc = 1;
    {
        QMpxFrame view;
        QTabBar tabs;
        // Declared before column, so column and the panels it owns, which hold a pointer to ctrl,
        // are destroyed first.
        PluginTutorlens::DevCtrlMpx ctrl(core, dev, &view, &tabs);
        QWidget column;
        column.setFixedWidth(280);
        auto* layout = new QVBoxLayout(&column);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* meas = new PluginTutorlens::PnlMeas(&column, &ctrl);
        auto* props = new PluginTutorlens::PnlImageProps(&column, &view, &ctrl);
        auto* info = new PluginTutorlens::PnlImageInfo(&column, &ctrl);
        auto* spectra = new PluginTutorlens::PnlSpectra(&column);
        for (QWidget* w : std::initializer_list<QWidget*>{meas, props, info, spectra})
            layout->addWidget(w);
        layout->addStretch();
        meas->cmbMode->setCurrentIndex(1);
        props->setMode(PluginTutorlens::AutoRangeTracking);
        info->onModeChange(1);
        info->tabWidget->setCurrentIndex(1);
        column.resize(280, 760);
        column.show();
        ctrl.mPnlSpectra = spectra;
        ctrl.mPnlImageInfo = info;
        ctrl.initData();
        // Frames of mixed tracks half a second apart.
        for (int k = 0; k < 12; ++k) {
            zv::IMpxFrame* f = core->dataMgr()->createFrame(256, 256, ZV_FRAMETYPE_U32);
            f->fillWithZeros();
            uint32_t* v = f->dataU32();
            // Tracks sit on a 14-pixel grid, 18 to a row. The widest shape is 12 pixels, so
            // neighbours keep two empty columns between them and stay separate clusters. The last
            // frame has 117 tracks; its columns end at 240 + 11 = 251, inside the 256.
            for (int t = 0; t < 40 + 7 * k; ++t) {
                const int cx = (t % 18) * 14 + 2, cy = (t / 18) * 14 + 2;
                auto set = [&](int x, int y, uint32_t value) { v[(cy + y) * 256 + cx + x] = value; };
                // Adding k moves the shapes on by one cell per frame: cell 0 holds a dot at k = 0
                // and a slanted line at k = 1.
                switch ((t + k) % 4) {
                case 0:
                    set(4, 4, 20 + (t * 7) % 40);
                    break;
                case 1:
                    for (int i = 0; i < 12; ++i)
                        set(i, i / 4, 30 + (t % 9) * 4);
                    break;
                case 2:
                    for (int i = 0; i < 6; ++i)
                        set(i, 0, 20 + i * 5);
                    for (int j = 1; j < 4; ++j)
                        set(5, j, 30);
                    break;
                default:
                    for (int y = 0; y < 5; ++y)
                        for (int x = 0; x < 5; ++x)
                            set(x + 2, y + 2, 60 + (t % 5) * 10);
                }
            }
            // Start times run from 1.0 at k = 0 to 7.6 at k = 11; they are the time values of the
            // count-rate points.
            f->setStartTime(1 + 0.6 * k);
            ctrl.analyzeClusters(f);
            f->decRefCount();
        }
        ctrl.onShowFrame();
        // sumFrame may return null; otherwise it hands over a reference that has to be dropped
        // here.
        zv::IMpxFrame* sum = ctrl.sumFrame();
        info->updateStatistics(sum, nullptr);
        if (sum)
            sum->decRefCount();
        // The total comes first, followed by the four classes.
        unsigned counts[5];
        ctrl.clusterTypeCounts(counts, nullptr);
        std::printf("tracks %u: alpha %u electron %u muon %u dot %u\n", counts[0], counts[1], counts[2], counts[3],
                    counts[4]);
        for (int i = 0; i < 20; ++i)
            app.processEvents();
        rc = column.grab().save(QString::fromLocal8Bit(out)) ? 0 : 1;
        // The panels die with column while ctrl still exists, so its pointers to them are cleared
        // first.
        ctrl.mPnlSpectra = nullptr;
        ctrl.mPnlImageInfo = nullptr;
    }
    // The device view in imaging mode after a short run, then in tracking mode with tracks.
    if (rc == 0) {
        QWidget host;
        auto* view = new PluginTutorlens::DevViewMpx(&host, core, dev);
        view->resize(1000, 760);
        view->show();
        bool done = false;
        QObject::connect(view->controller(), &PluginTutorlens::DevCtrlMpx::acqAllFinished, [&](int) { done = true; });
        view->pnlMeas->spCount->setValue(3);
        view->pnlMeas->edTime->setText("0.01");
        view->pnlMeas->btStartStop->click();
        QElapsedTimer t;
        t.start();
        // The time limit ends the wait after ten seconds even if the finish signal never comes.
        while (!done && t.elapsed() < 10000)
            app.processEvents(QEventLoop::AllEvents, 5);
        for (int i = 0; i < 20; ++i)
            app.processEvents();
        // For "out.png" the two pictures become "out_imaging.png" and "out_tracking.png".
        const QString base = QString::fromLocal8Bit(out).replace(".png", "");
        view->grab().save(base + "_imaging.png");
        // Switched only after the imaging picture is taken, and before analyzeClusters, since
        // imaging mode classifies nothing.
        view->pnlMeas->cmbMode->setCurrentIndex(1);
        zv::IMpxFrame* f = core->dataMgr()->createFrame(256, 256, ZV_FRAMETYPE_U32);
        f->fillWithZeros();
        uint32_t* v = f->dataU32();
        for (int k = 0; k < 60; ++k) {
            // Start positions lie in 5..234, so the longest shape, 18 pixels, ends at 251 at most.
            // For k = 1 the start is (42, 58).
            const int x0 = (k * 37) % 230 + 5, y0 = (k * 53) % 230 + 5;
            if (k % 3 == 0)
                for (int i = 0; i < 18; ++i)
                    v[(y0 + i / 3) * 256 + x0 + i] = 60 + i * 5;
            else if (k % 3 == 1)
                for (int y = 0; y < 5; ++y)
                    for (int x = 0; x < 5; ++x)
                        v[(y0 + y) * 256 + x0 + x] = 250;
            else
                v[y0 * 256 + x0] = 40;
        }
        f->setStartTime(5);
        view->controller()->analyzeClusters(f);
        view->controller()->setCurrentFrame(f);
        // Dropped only once the controller has the frame as its current one, which onShowFrame
        // then displays.
        f->decRefCount();
        view->controller()->onShowFrame();
        for (int i = 0; i < 20; ++i)
            app.processEvents();
        view->grab().save(base + "_tracking.png");
        view->onExit();
        delete view;
    }
    zvExit(0);
    std::error_code ignored;
    // With the error code overload a failed removal neither throws nor changes rc.
    std::filesystem::remove_all(dir, ignored);
    return rc;
}
