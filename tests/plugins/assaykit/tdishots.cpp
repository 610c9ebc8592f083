// A screenshot of the TDI window for a person to look at: the simulated row board in the
// middle of a scan, with two beam-hardening masks in the table (both measured from the table). Run under an X server; writes tdi_scan.png into the folder given as the first
// argument (default: the working folder).
#include <QApplication>
#include <QDir>
#include <QPixmap>

#include <cstdio>

#include "huescanhost.h"
#include "runbook.h"
#include "tdimgr.h"
#include "ui_viewtdi.h"
#include "viewtdi.h"

int main(int argc, char** argv)
{
    if (!hstest::makeTestDir())
        return 1;
    int rc = 0;
    {
        QApplication app(argc, argv);
        const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
        const std::string started = hstest::startCore();
        if (!started.empty()) {
            fprintf(stderr, "core: %s\n", started.c_str());
            return 1;
        }
        PluginAssaykit::Runbook runbook;
        {
            PluginAssaykit::ViewTdi view(nullptr, hstest::core(), &runbook, hstest::deviceNamed("SimTdi"));
            view.show();
            // A mask measured from the table: open beam, 0.1 s frames for 0.3 s, two repeats.
            view.on_btBHAdd_clicked();
            view.ui->twBHs->item(0, 0)->setText("0.1");
            view.ui->twBHs->item(0, 1)->setText("0.3");
            view.ui->twBHs->item(0, 2)->setText("0");
            view.ui->twBHs->item(0, 3)->setText("2");
            view.ui->twBHs->selectRow(0);
            view.on_btBHMeas_clicked();
            hstest::waitUntil([&view] { return !view.measuring; }, 30000);
            // A second mask behind 2.5 mm of absorber.
            view.on_btBHAdd_clicked();
            view.ui->twBHs->item(1, 0)->setText("0.1");
            view.ui->twBHs->item(1, 1)->setText("0.2");
            view.ui->twBHs->item(1, 2)->setText("2.5");
            view.ui->twBHs->selectRow(1);
            view.on_btBHMeas_clicked();
            hstest::waitUntil([&view] { return !view.measuring; }, 30000);
            // The scan: 0.25 s frames for 8 s, shown while frames arrive.
            view.ui->edFrameTime->setText("0.25");
            view.ui->edTotalTime->setText("8");
            view.ui->mpxFramePanel->setAutoRange(1);
            view.on_btMeasure_clicked();
            hstest::waitUntil([&view] { return view.mgr->framesReceived >= 12; }, 30000);
            hstest::spin(400);
            if (!view.grab().save(out + "/tdi_scan.png"))
                rc = 2;
            view.on_btMeasure_clicked();
            hstest::waitUntil([&view] { return !view.measuring; }, 30000);
        }
        hstest::exitCore();
    }
    hstest::removeTestDir();
    return rc;
}
