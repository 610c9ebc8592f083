// Screenshots of the controller's frame display for a person to look at (run under an X
// server): a frame with sub-frame tabs, one normalised by time with the statistics region and
// a selection, and the mask matrix of the simulated device; the DAC panel of the one- and
// three-chip devices, the pixel-configuration dialog of the Medipix3 and Timepix devices and
// the chip-layout editor with the ten-chip preset; the pixel-device window with a frame, its
// messages and the pixel-configuration toolbar, and the save-data dialog; a frame saved as a
// picture, the multi-frame layout question and the "Error" box of a failed save. Usage:
// devhelm_shots <dir>.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QMouseEvent>
#include <QSpinBox>
#include <QThread>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>
#include <string>
#include <vector>

#include "dacpanel.h"
#include "devhelmhost.h"
#include "devview.h"
#include "dlgpixcfg.h"
#include "dlgsavedata.h"
#include "msgpanel.h"
#include "pnlchiplayout.h"
#include "qfancystatusbar.h"
#include "qmpxframe.h"
#include "qsmallwidgets.h"
#include "ui_devviewmpx.h"
#include "zv/IMpxPixCfg.h"
#include "zvcore.h"

namespace devhelmtest {
zv::IZarvo* startCoreForShots(const char* dir);
}
void fileTabShots(const std::string& out);
void sourceViewShots(const std::string& out);
void familyShots(const std::string& out);
void filesShots(const std::string& out);
void mpx3Shots(const std::string& out);
void smallWindowShots(const std::string& out);
void longNameShots(const std::string& out);
void measurementShots(const std::string& out);
void tpx2TabShots(const std::string& out);
void statusShots(const std::string& out);

namespace {

// A pixel-device window put together the way the family views build theirs.
class ShotView : public PluginDevhelm::DevViewMpx
{
public:
    ShotView(zv::IDevMpx* device) : DevViewMpx(nullptr, devhelmtest::core(), device)
    {
        buildView(device, [&] {
            return new devhelmtest::TestCtrl(devhelmtest::core(), device, form()->mpxFrame, subFrameTabBar());
        });
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The program's own pictures (the core-menu button), as the graphical program has them.
    Q_INIT_RESOURCE(zarvogui);
    const std::string out = argc > 1 ? argv[1] : ".";
    zv::IZarvo* core = devhelmtest::startCoreForShots((out + "/shotcore").c_str());
    if (!core)
        return 1;
    // A second argument names one group of pictures ("small": the smallest window).
    if (argc > 2 && std::string(argv[2]) == "small") {
        smallWindowShots(out);
        zvExit(0);
        return 0;
    }
    // "longname": the window with a device of a long name (give a scale factor to see it on
    // a scaled screen).
    if (argc > 2 && std::string(argv[2]) == "longname") {
        longNameShots(out);
        zvExit(0);
        return 0;
    }
    // "status": each tab in the fitted window, and the status bar naming what runs.
    if (argc > 2 && std::string(argv[2]) == "status") {
        statusShots(out);
        zvExit(0);
        return 0;
    }
    {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* tabs = new QTabBar;
    auto* frame = new QMpxFrame;
    layout->addWidget(tabs);
    layout->addWidget(frame, 1);
    window.resize(520, 560);
    devhelmtest::TestCtrl ctrl(core, devhelmtest::simDevice(), frame, tabs);
    window.show();

    // A frame with two sub-frames: a gradient and a ring.
    zv::IMpxFrame* f = devhelmtest::makeFrame(256, 256, ZV_FRAMETYPE_U32, 0);
    const char* names[] = {"Gradient", "Ring"};
    for (int k = 0; k < 2; ++k) {
        zv::IMpxFrame* s = f->addSubFrame(names[k]);
        s->init(256, 256, ZV_FRAMETYPE_U32);
        uint32_t* v = s->dataU32();
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x)
                v[x + 256 * y] = k == 0 ? uint32_t(x + 2 * y) : uint32_t(400 * std::exp(-std::pow(std::hypot(x - 128, y - 64) - 50, 2) / 50));
    }
    frame->setRange(0, 800);
    ctrl.setFrame(f);
    for (int i = 0; i < 10; ++i)
        QApplication::processEvents();
    window.grab().save(QString::fromStdString(out + "/devhelm_subframes.png"));
    tabs->setCurrentIndex(1);
    frame->setRange(0, 400);
    for (int i = 0; i < 10; ++i)
        QApplication::processEvents();
    window.grab().save(QString::fromStdString(out + "/devhelm_ring.png"));

    // The mask matrix with a masked column and a masked rectangle.
    zv::IMpxPixCfg* cfg = devhelmtest::simDevice()->pixCfg();
    cfg->maskAll(false);
    cfg->maskColumn(40, true);
    cfg->maskRect(150, 20, 60, 30, true);
    ctrl.setPixCfgTabsShown(true);
    frame->setRange(0, 1);
    ctrl.onCurrentTabChanged(PluginDevhelm::DevCtrlMpx::PixCfgMask);
    for (int i = 0; i < 10; ++i)
        QApplication::processEvents();
    window.grab().save(QString::fromStdString(out + "/devhelm_mask.png"));
    ctrl.onCurrentTabChanged(0);
    }
    const auto settle = [] {
        for (int i = 0; i < 20; ++i)
            QApplication::processEvents();
    };
    // The DAC panels: three chips with a changed (marked) box and "All" checked, and one chip.
    for (zv::IDevMpx* device : {devhelmtest::simDevice3Chips(), devhelmtest::simDevice()}) {
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        QTabBar tabs;
        QMpxFrame frame;
        devhelmtest::TestCtrl ctrl(core, device, &frame, &tabs);
        auto* panel = new PluginDevhelm::DacPanel(&host, device, &ctrl);
        layout->addWidget(panel);
        host.resize(620, 220);
        host.show();
        settle();
        const bool several = device->chipCount() > 1;
        if (several) {
            panel->allBoxes()[8]->setChecked(true);
            panel->form()->chbRelative->setChecked(true);
            panel->form()->sbbChips->switchButtons[1]->click();
            const QSignalBlocker quiet(panel->spinBoxes()[9]);
            panel->spinBoxes()[9]->setValue(panel->spinBoxes()[9]->value() + 1);
            panel->spinBoxes()[9]->setStyleSheet("background-color: #ffd3a1;");
        }
        settle();
        host.grab().save(QString::fromStdString(out + (several ? "/devhelm_dacpanel3.png" : "/devhelm_dacpanel1.png")));
    }
    // The pixel-configuration dialog on one pixel of the Medipix3 device and on a region of the
    // Timepix device.
    {
        PluginDevhelm::DlgPixCfg dlg(nullptr, devhelmtest::simDevice(), {QRect(QPoint(5, 7), QPoint(5, 7))});
        dlg.show();
        settle();
        dlg.grab().save(QString::fromStdString(out + "/devhelm_dlgpixcfg_mpx3.png"));
    }
    {
        PluginDevhelm::DlgPixCfg dlg(nullptr, devhelmtest::timepixDevice(), {QRect(QPoint(3, 4), QPoint(40, 50))});
        dlg.show();
        settle();
        dlg.grab().save(QString::fromStdString(out + "/devhelm_dlgpixcfg_tpx.png"));
    }
    // The chip-layout editor with the ten-chip preset, one chip selected.
    {
        PluginDevhelm::PnlChipLayout panel;
        std::vector<int> chips(10), angles(10, 0);
        for (int i = 0; i < 10; ++i)
            chips[static_cast<size_t>(i)] = i;
        panel.setLayout(10, 1, chips.data(), angles.data());
        const int preset = panel.form()->cmbLayoutPreset->findText("Brennor 2x5");
        panel.form()->cmbLayoutPreset->setCurrentIndex(preset);
        panel.form()->cmbLayoutPreset->activated(preset);
        panel.resize(442, 300);
        panel.show();
        settle();
        QChipLayouter* l = panel.form()->wgChipLayouter;
        const QPoint at = l->positionOrigin(7) + QPoint(20, 20);
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), l->mapToGlobal(QPointF(at)), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(l, &press);
        settle();
        panel.grab().save(QString::fromStdString(out + "/devhelm_chiplayout.png"));
    }
    {
    // The window of the simulated device with a frame, the chip overlay, messages and a run
    // in progress.
    ShotView view(devhelmtest::simDevice());
    view.resize(1000, 760);
    view.show();
    zv::IMpxFrame* f = devhelmtest::makeFrame(256, 256, ZV_FRAMETYPE_U32, 0);
    uint32_t* v = f->dataU32();
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            v[x + 256 * y] = uint32_t(600 * std::exp(-(std::pow(x - 80, 2) + std::pow(y - 170, 2)) / 1500.0) + x / 2);
    view.form()->mpxFrame->setRange(0, 700);
    view.showFrame(f);
    f->decRefCount();
    view.form()->acCmJet->trigger();
    view.form()->acShowChips->trigger();
    view.onLogEvent(0, "Device SimMpx3 connected");
    view.onLogEvent(1, "Cannot set DAC <Threshold0> (-1005)");
    view.onLogEvent(0, "Acquisition started");
    view.controller()->acqParams().count = 100;
    view.onStartAcq();
    QThread::msleep(150);
    view.onAcqProgress(42, 42);
    view.onDeviceStatusChanged(ZV_DEVSTATUS_DATAOVERFLOW, "Data overflow");
    settle();
    view.grab().save(QString::fromStdString(out + "/devhelm_view.png"));

    // Pixel-configuration editing with the second toolbar, the run failed.
    view.onAcqAllFinished(-1008);
    view.form()->acPixCfgEdit->trigger();
    view.form()->acPixCfgToggleColumn->trigger();
    view.onDeviceStatusChanged(ZV_DEVSTATUS_ERROR, "Chip error");
    settle();
    view.grab().save(QString::fromStdString(out + "/devhelm_view_pixcfg.png"));
    }
    {
    DlgSaveData dialog;
    dialog.setChoise(1);
    dialog.show();
    settle();
    dialog.grab().save(QString::fromStdString(out + "/devhelm_savedata.png"));
    }
    fileTabShots(out);
    sourceViewShots(out);
    familyShots(out);
    filesShots(out);
    mpx3Shots(out);
    smallWindowShots(out);
    longNameShots(out);
    measurementShots(out);
    tpx2TabShots(out);
    zvExit(0);
    return 0;
}
