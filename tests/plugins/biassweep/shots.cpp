// Screenshots for a person to look at (run under an X server): the analog scan tab of the
// two-chip Medipix3 device in the middle of a scan of five DACs ("analog"), the DAC scan tab of
// the two-chip Timepix device with two held THL lines whose counts follow the simulator's
// threshold model ("dac"), and the Timepix3 test-pulse dialog ("tpdialog").
// Usage: biassweep_shots <dir> [analog|dac|tpdialog].
#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>

#include <cstdio>
#include <string>

#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QTimer>

#include "eqhost.h"
#include "mainwindow.h"
#include "simhwlib/simcontrol.h"
#include "simmpx2dev.h"
#include "tabanalogscan.h"
#include "tabdacscan.h"
#include "tpstgdlg.h"
#include "ui_tabanalogscan.h"
#include "ui_tabdacscan.h"
#include "zv/IDevMpx2.h"
#include "zv/IMpxDacs.h"

using namespace eqtest;

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    if (!makeTestDir())
        return 1;
    QApplication app(argc, argv);
    const std::string failed = startCore();
    if (!failed.empty()) {
        fprintf(stderr, "%s\n", failed.c_str());
        removeTestDir();
        return 1;
    }
    int rc = 0;
    const std::string kind = argc > 2 ? argv[2] : "analog";
    auto save = [&](QWidget& w, const std::string& name) {
        const QString path = QString::fromStdString(out + "/" + name);
        if (!w.grab().save(path)) {
            fprintf(stderr, "cannot save %s\n", path.toUtf8().constData());
            rc = 1;
        }
    };
    if (kind == "dac") {
        zv::IDev* dev = deviceOfType(ZV_DEVTYPE_MPX2);
        simhw::ISimDev* sim = simhw::control(dev->privateInterface());
        if (auto* chips = sim ? dynamic_cast<simhw::SimMpx2Dev*>(sim->hwDevice()) : nullptr) {
            simhw::Mpx2ThresholdModel model;
            model.chipBase = {700.0, 720.0};
            chips->setThresholdModel(model);
        }
        auto* timepix = dynamic_cast<zv::IDevMpx2*>(dev);
        timepix->setAfterSetDacDelay(0.0);
        PluginBiassweep::MainWindow window(nullptr, core(), dev, nullptr);
        window.form()->tabScans->setCurrentIndex(1);
        Ui_TabDacScan* ui = window.form()->widgetTabDacScan->form();
        ui->dcmbDac->setCurrentText("THL");
        ui->dsbFrom->setValue(640);
        ui->dsbTo->setValue(780);
        ui->dsbStep->setValue(2);
        ui->dedTime->setText("0.001");
        ui->dchbHoldLines->setChecked(true);
        window.show();
        for (int line = 0; line < 2; ++line) {
            // FBK at the model's reference, then 2 up: the noise edge moves by 20 THL steps.
            timepix->dacs()->setDac(9, -1, 154 + 2 * line);
            ui->dbtnStartAbort->click();
            waitUntil([&] { return !ui->dbtnStartAbort->property("on").toBool() && ui->dbtnStartAbort->isEnabled(); },
                      20000);
        }
        spin(200);
        save(window, "dac_scan.png");
    } else if (kind == "tpdialog") {
        PluginBiassweep::TpStgDlg dialog;
        PluginBiassweep::GenTpParams tp;
        QTimer::singleShot(300, &dialog, [&] {
            save(dialog, "tp_dialog_tpx3.png");
            dialog.reject();
        });
        dialog.showDialog(&tp, deviceOfType(ZV_DEVTYPE_TPX3));
    } else {
        PluginBiassweep::MainWindow window(nullptr, core(), deviceOfType(ZV_DEVTYPE_MPX3), nullptr);
        Ui_TabAnalogScan* ui = window.form()->widgetTabAnalogScan->form();
        ui->abtClearAll->click();
        for (int i = 0; i < 5; ++i)
            ui->alstDacs->item(i)->setCheckState(Qt::Checked);
        ui->asbFrom->setValue(0);
        ui->asbTo->setValue(256);
        ui->asbStep->setValue(4);
        window.show();
        ui->abtStartAbort->click();
        // Part of the way through: the first DACs drawn, the scan still running.
        waitUntil([&] { return ui->apltPlot->layers[0]->lines[2]->points.size() > 40; }, 20000);
        spin(200);
        save(window, "analog_scan.png");
        ui->abtStartAbort->click();
        waitUntil([&] { return ui->abtStartAbort->isEnabled(); }, 10000);
    }
    exitCore();
    removeTestDir();
    return rc;
}
