// Screenshots of the Medipix3 settings panel (plain and in a colour mode), its colour-threshold
// dialog, the three tabs of the Medipix3 settings dialog of the three-chip device, and the
// Medipix3 tab after a frame, and with its THH matrix tab.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QThread>

#include <string>

#include "devctrlmpx3.h"
#include "devhelmhost.h"
#include "devviewmpx3.h"
#include "dlgdevstgmpx3.h"
#include "pnldevstgmpx3.h"
#include "qmpxframe.h"
#include "ui_devviewmpx.h"
#include "ui_dlgdevstgmpx3.h"
#include "ui_pnldevstgmpx3.h"
#include "zv/IDevMpx3.h"

using namespace PluginDevhelm;

namespace {

void pause(int ms = 200)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QApplication::processEvents();
        QThread::msleep(5);
    }
}

void save(QWidget& w, const std::string& out, const char* name)
{
    pause();
    w.grab().save(QString::fromStdString(out + "/" + name));
}

} // namespace

void mpx3Shots(const std::string& out)
{
    auto* one = dynamic_cast<zv::IDevMpx3*>(devhelmtest::simDevice());
    auto* three = dynamic_cast<zv::IDevMpx3*>(devhelmtest::simDevice3Chips());
    if (!one || !three)
        return;
    QMpxFrame frame;
    QTabBar tabs;
    {
        DevCtrlMpx3 ctrl(devhelmtest::core(), one, &frame, &tabs);
        PnlDevStgMpx3 panel(nullptr, &ctrl, devhelmtest::core());
        panel.resize(300, panel.sizeHint().height());
        panel.show();
        save(panel, out, "devhelm_mpx3_panel.png");
        // A colour mode (the coarse pitch allows it): the colour-threshold button and dialog.
        const double pitch = one->sensorPitch(0);
        one->setSensorPitch(0, 110.0);
        panel.onDevStgChanged();
        panel.form()->cbMode->setCurrentIndex(ZV_MPX3_OPM_CSM_COLOR);
        save(panel, out, "devhelm_mpx3_panel_colour.png");
        panel.form()->btColorModeThl->click();
        if (QWidget* dlg = panel.colorThlDialog())
            save(*dlg, out, "devhelm_mpx3_colourthl.png");
        one->setOperationMode(ZV_MPX3_OPM_SPM_1CH);
        one->setSensorPitch(0, pitch);
    }
    {
        DevCtrlMpx3 ctrl(devhelmtest::core(), three, &frame, &tabs);
        DlgDevStgMpx3 dlg(nullptr, three, devhelmtest::core());
        dlg.show();
        save(dlg, out, "devhelm_mpx3_dlg_detector.png");
        dlg.form()->tbTab->setCurrentIndex(1);
        save(dlg, out, "devhelm_mpx3_dlg_chip.png");
        dlg.form()->tbTab->setCurrentIndex(2);
        save(dlg, out, "devhelm_mpx3_dlg_layout.png");
    }
    {
        DevViewMpx3 view(nullptr, devhelmtest::core(), three);
        view.resize(1200, 900);
        view.show();
        AcqParams p = view.controller()->acqParams();
        p.count = 1;
        p.time = 0.05;
        p.repeat = false;
        p.fileOutputEnabled = false;
        view.controller()->setAcqParams(p);
        view.controller()->startAcq();
        devhelmtest::waitUntil([&] { return view.controller()->lastFrame() != nullptr; }, 5000);
        pause(500);
        save(view, out, "devhelm_mpx3_view.png");
        three->setOperationMode(ZV_MPX3_OPM_SPM_2CH);
        view.controller()->showPixCfgFrames(true);
        view.subFrameTabBar()->setCurrentIndex(5);
        save(view, out, "devhelm_mpx3_view_thh.png");
        view.controller()->showPixCfgFrames(false);
        three->setOperationMode(ZV_MPX3_OPM_SPM_1CH);

        // The chips shown, then the layout turned from a row into a column: the overlay
        // follows the new layout with the next frame.
        view.form()->acShowChips->trigger();
        save(view, out, "devhelm_mpx3_chips_row.png");
        unsigned width = 0, height = 0;
        unsigned order[3] = {0, 1, 2}, angles[3] = {0, 0, 0};
        three->chipLayout(&width, &height, order, angles);
        const unsigned column[3] = {2, 1, 0};
        three->setChipLayout(1, 3, column, angles);
        view.controller()->startAcq();
        devhelmtest::waitUntil([&] { return !view.controller()->isAcqRunning(); }, 5000);
        pause(500);
        save(view, out, "devhelm_mpx3_chips_column.png");
        three->setChipLayout(width, height, order, angles);
        view.form()->acShowChips->trigger();
    }
}
