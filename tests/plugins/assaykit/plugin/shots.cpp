// Screenshots for a person to look at (run under an X server): the "Measurements" window of
// the plug-in loaded from "zarvo.ini" with a Timepix3 and a Medipix2 device, the frame
// chooser over a file of three frames with the second one previewed, the threshold-scan
// window of the Medipix2 device with the spectrum of a loaded series of frames, its
// file-loading dialog, and the threshold-scan window of a device unplugged after its scan.
// Usage: assaykit_shots <dir>.
#include <QApplication>
#include <QPointer>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>

#include "dlgloadfiles.h"
#include "eqhost.h"
#include "qdlgchooseframefromfile.h"
#include "qmpxframepanel.h"
#include "runbook.h"
#include "simhwlib/simcontrol.h"
#include "thlscanmgr.h"
#include "ui_dlgloadfiles.h"
#include "ui_qdlgchooseframefromfile.h"
#include "ui_viewthlscan.h"
#include "viewthlscan.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx2.h"
#include "zv/IMpxFrame.h"

using namespace eqtest;

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    setenv("ZV_HOST_DEVICES", "tpx3,mpx2", 1);
    if (!makeTestDir())
        return 1;
    QApplication app(argc, argv);
    const std::string failed = startCore();
    if (!failed.empty()) {
        fprintf(stderr, "%s\n", failed.c_str());
        removeTestDir();
        return 1;
    }
    const zv::IMenuItem* item = childEntry(core()->zarvoMenu(), "Measurement");
    std::vector<QWidget*> windows = windowsOfClass("PluginAssaykit::MainWindow");
    if (!item || windows.empty()) {
        fprintf(stderr, "no menu item or window\n");
        return 1;
    }
    item->callFunc();
    QWidget* window = windows.front();
    spin(300);
    bool saved = true;
    const QString measurements = QString::fromStdString(out + "/assaykit_measurements.png");
    saved = window->grab().save(measurements) && saved;
    printf("%s\n", measurements.toUtf8().constData());

    // Three frames of a gradient whose steepness grows with the frame number.
    const std::string file = out + "/assaykit_three.zmf";
    std::remove(file.c_str());
    for (int k = 0; k < 3; ++k) {
        zv::IMpxFrame* frame = core()->dataMgr()->createFrame(64, 64, ZV_FRAMETYPE_U32);
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x)
                frame->dataU32()[y * 64 + x] = (x + y) * uint32_t(k + 1) + ((x / 8 + y / 8) % 2) * 40;
        frame->save(file.c_str(), ZV_FTYPE_MULTI_FRAME, 0);
        frame->destroy();
    }
    const QString chooserShot = QString::fromStdString(out + "/assaykit_chooser.png");
    QDlgChooseFrameFromFile chooser;
    QTimer::singleShot(300, [&] {
        chooser.ui->sbFrame->setValue(2);
        QTimer::singleShot(300, [&] {
            saved = chooser.grab().save(chooserShot) && saved;
            printf("%s\n", chooserShot.toUtf8().constData());
            chooser.ui->bbOkCancel->button(QDialogButtonBox::Ok)->click();
        });
    });
    const int chosen = chooser.chooseFrame(core(), QString::fromStdString(file));
    printf("chosen %d\n", chosen);

    // A threshold series of 30 steps from 5: counts that fall with the threshold, with an edge
    // at 20, over a disc whose pixels count more. The device has no threshold calibration yet,
    // so the window speaks of DAC steps; the calibration set further down turns it to keV.
    {
    using namespace PluginAssaykit::ThlScan;
    PluginAssaykit::Runbook runbook;
    ViewThlScan scan(nullptr, core(), &runbook, deviceOfType(ZV_DEVTYPE_MPX2));
    scan.resize(1300, 780);
    for (int k = 0; k < 30; ++k) {
        const double thr = 5 + k;
        FrameRef frame(core()->dataMgr()->createFrame(256, 256, ZV_FRAMETYPE_U32));
        for (uint32_t y = 0; y < 256; ++y)
            for (uint32_t x = 0; x < 256; ++x) {
                const double r = std::hypot(double(x) - 128, double(y) - 128);
                const double base = 4000 * std::exp(-thr / 12) + (thr < 20 ? 800 : 0);
                frame->dataU32()[y * 256 + x] = uint32_t(base * (r < 70 ? 1.6 : 1.0));
            }
        scan.mEngine->sampleFrames.push_back(std::move(frame));
    }
    scan.ui->sbFrom->setValue(5);
    scan.ui->sbStep->setValue(1);
    scan.ui->sbFrame->setMaximum(30);
    scan.ui->slFrame->setMaximum(30);
    scan.ui->sbFrame->setValue(12);
    scan.enableGui(false);
    // Min-Max range, as a user would pick it from the panel's range menu.
    scan.ui->mpxFrame->setAutoRange(1);
    scan.show();
    spin(200);
    scan.updateFrame();
    scan.updatePlot(false);
    spin(400);
    const QString scanShot = QString::fromStdString(out + "/assaykit_thlscan.png");
    saved = scan.grab().save(scanShot) && saved;
    printf("%s\n", scanShot.toUtf8().constData());

    DlgLoadFiles load(&scan);
    load.ui->edOpen->setText(QString::fromStdString(out + "/ob_thl_05.0.zmf"));
    load.ui->edSample->setText(QString::fromStdString(out + "/sample_thl_05.0.zmf"));
    const QString loadShot = QString::fromStdString(out + "/assaykit_loadfiles.png");
    QTimer::singleShot(300, [&] {
        saved = load.grab().save(loadShot) && saved;
        printf("%s\n", loadShot.toUtf8().constData());
        load.ui->bbOKCancel->button(QDialogButtonBox::Cancel)->click();
    });
    load.showDialog(scan.mEngine);

    // A new window right after "Load Data Files..." of the frames saved above: the frame, the
    // spectrum and the counts show at once, the Frame box untouched.
    {
        const std::string loadDir = out + "/loaded";
        std::filesystem::create_directories(loadDir);
        scan.saveFramesTo(QString::fromStdString(loadDir + "/sample.txt"));
        ViewThlScan loaded(nullptr, core(), &runbook, deviceOfType(ZV_DEVTYPE_MPX2));
        loaded.resize(1300, 780);
        loaded.ui->sbFrom->setValue(5);
        loaded.show();
        spin(200);
        auto* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, [poll, loadDir] {
            auto* dialog = qobject_cast<DlgLoadFiles*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            poll->stop();
            poll->deleteLater();
            dialog->ui->edOpen->clear();
            dialog->ui->edSample->setText(QString::fromStdString(loadDir + "/sample000.txt"));
            dialog->ui->bbOKCancel->button(QDialogButtonBox::Ok)->click();
        });
        poll->start(50);
        loaded.ui->acLoadDataFiles->trigger();
        spin(400);
        const QString loadedShot = QString::fromStdString(out + "/assaykit_thlscan_loaded.png");
        saved = loaded.grab().save(loadedShot) && saved;
        printf("%s (%d sample frames)\n", loadedShot.toUtf8().constData(), loaded.mEngine->sampleCount());
    }

    // The warnings of a time the device cannot take, and of a scan whose sample file cannot
    // be written (the series above stays), each with the window behind it.
    const auto shootBox = [&](const std::string& name) {
        // Looks for the box every 50 ms (10 s at most), shoots and closes it.
        auto* poll = new QTimer;
        auto* tries = new int(0);
        QObject::connect(poll, &QTimer::timeout, [&, poll, tries, name] {
            QWidget* box = QApplication::activeModalWidget();
            if (!box && ++*tries < 200)
                return;
            poll->stop();
            poll->deleteLater();
            delete tries;
            if (!box)
                return;
            const QString file = QString::fromStdString(out + "/" + name);
            saved = box->grab().save(file) && saved;
            printf("%s\n", file.toUtf8().constData());
            if (auto* dialog = qobject_cast<QDialog*>(box))
                dialog->accept();
        });
        poll->start(50);
    };
    scan.ui->edTime->setText("nan");
    shootBox("assaykit_thlscan_badtime.png");
    scan.ui->btStart->click();
    if (auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(deviceOfType(ZV_DEVTYPE_MPX2)))
        mpx2->setThresholdCalibCoeffs(0, 10, 100, 0, 0, 0);
    const std::string plain = out + "/plain";
    fclose(fopen(plain.c_str(), "w"));
    scan.ui->edTime->setText("0.01");
    scan.ui->sbTo->setValue(8);
    scan.ui->edFileSample->setText(QString::fromStdString(plain + "/sample.txt"));
    shootBox("assaykit_thlscan_failed.png");
    scan.ui->btStart->click();
    waitUntil([&] { return !scan.mEngine->isScanning() && !scan.ui->btStart->property("on").toBool(); }, 20000);
    spin(800);
    const QString afterShot = QString::fromStdString(out + "/assaykit_thlscan_afterfailure.png");
    saved = scan.grab().save(afterShot) && saved;
    printf("%s\n", afterShot.toUtf8().constData());
    }

    // The threshold-scan window of a hot-plugged Medipix2 device after a short scan, the device
    // unplugged: device-less, its frames and spectrum still on screen, title and status saying
    // that the device was removed.
    if (simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY)) {
        offGuiThread([&] { lib->addFamilyDevice("mpx2", "SimShot", 9901); });
        zv::IDev* dev = nullptr;
        waitUntil([&] {
            for (zv::IDev* d : devices())
                if (d->fullName().rfind("SimShot", 0) == 0)
                    dev = d;
            return dev && menuEntry(dev, "Threshold Scan");
        });
        QPointer<QWidget> view;
        if (dev) {
            if (auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(dev))
                mpx2->setThresholdCalibCoeffs(0, 10, 100, 0, 0, 0);
            menuEntry(dev, "Threshold Scan")->callFunc();
            for (QWidget* w : windowsOfClass("PluginAssaykit::ThlScan::ViewThlScan"))
                if (w->windowTitle().contains(QString::fromStdString(dev->fullName())))
                    view = w;
        }
        if (auto* v = static_cast<PluginAssaykit::ThlScan::ViewThlScan*>(view.data())) {
            v->resize(1300, 780);
            v->ui->sbFrom->setValue(5);
            v->ui->sbTo->setValue(12);
            v->ui->sbStep->setValue(1);
            v->ui->sbCount->setValue(1);
            v->ui->edTime->setText("0.005");
            v->ui->edFileSample->setText("");
            v->ui->btStart->click();
            waitUntil([&] { return !v->mEngine->isScanning() && !v->ui->btStart->property("on").toBool(); }, 20000);
            offGuiThread([&] { lib->unplug(9901); }, 20000);
            waitUntil([&] { return !view.isNull() && view->windowTitle().contains(" - device removed at "); }, 5000);
            spin(400);
            if (view) {
                const QString goneShot = QString::fromStdString(out + "/assaykit_thlscan_deviceless.png");
                saved = view->grab().save(goneShot) && saved;
                printf("%s (%s)\n", goneShot.toUtf8().constData(), view->windowTitle().toUtf8().constData());
                view->close();
            } else {
                saved = false;
            }
        } else {
            saved = false;
        }
    }
    exitCore();
    removeTestDir();
    return saved && chosen == 1 ? 0 : 1;
}
