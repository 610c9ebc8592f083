// A screenshot of the analog scan tab for a person to look at (run under an X server): the
// DAC-scans window of the two-chip Medipix3 device in the middle of a scan of five DACs.
// Usage: biassweep_shots <dir>.
#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>

#include <cstdio>
#include <string>

#include "eqhost.h"
#include "mainwindow.h"
#include "tabanalogscan.h"
#include "ui_tabanalogscan.h"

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
    {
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
        const QString path = QString::fromStdString(out + "/analog_scan.png");
        if (!window.grab().save(path)) {
            fprintf(stderr, "cannot save %s\n", path.toUtf8().constData());
            rc = 1;
        }
        ui->abtStartAbort->click();
        waitUntil([&] { return ui->abtStartAbort->isEnabled(); }, 10000);
    }
    exitCore();
    removeTestDir();
    return rc;
}
