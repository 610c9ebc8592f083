// Screenshots for a person to look at (run under an X server): the Timepix3 measurement
// window in an endless run with its summed image, and the triggered measurement's software
// tab while a run triggers a Medipix2 and a Medipix3 device, with their previews.
// Usage: assaykit_meas_shots <dir>.
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>

#include <cstdio>
#include <string>

#include "eqhost.h"
#include "runbook.h"
#include "simtrigger.h"
#include "ui_viewtpx3meas.h"
#include "ui_viewtriggermeas.h"
#include "viewtpx3meas.h"
#include "viewtriggermeas.h"
#include "zv/IDevMpx.h"
#include "zv/IDevTpx3.h"

using namespace eqtest;

int main(int argc, char** argv)
{
    return shotsMain(argc, argv, [](const std::string& out) {
        bool saved = true;
        {
            // Just opened: the progress bar is empty.
            PluginAssaykit::Runbook runbook;
            PluginAssaykit::ViewTpx3Meas view(nullptr, core(), &runbook, deviceOfType(ZV_DEVTYPE_TPX3));
            view.resize(820, 480);
            view.show();
            spin(1300);
            saved &= view.grab().save(QString::fromStdString(out + "/tpx3meas_opened.png"));
        }
        {
            PluginAssaykit::Runbook runbook;
            PluginAssaykit::ViewTpx3Meas view(nullptr, core(), &runbook, deviceOfType(ZV_DEVTYPE_TPX3));
            view.ui->edTime->setText("0.2");
            view.ui->sbRepeat->setValue(0);
            view.ui->chbSum->setChecked(true);
            view.resize(820, 480);
            view.show();
            view.ui->btStartStop->click();
            spin(1500);
            view.onNewFrame();
            spin(200);
            saved &= view.grab().save(QString::fromStdString(out + "/tpx3meas_running.png"));
            view.ui->btStartStop->click();
            waitUntil([&] { return !view.isBusy(); }, 20000);
        }
        simhw::ISimDev* mpx2 = assaykittest::plugOnRefresh("mpx2", "TrgMpx2", 9102, 4);
        simhw::ISimDev* mpx3 = assaykittest::plugOnRefresh("mpx3", "TrgMpx3", 9103, 5);
        offGuiThread([] { core()->refreshDevices(); });
        waitUntil([&] { return mpx2 && mpx3 && mpx2->coreDevice() && mpx3->coreDevice(); });
        {
            PluginAssaykit::ViewTriggerMeas view(nullptr, core(), nullptr, nullptr);
            view.resize(980, 440);
            view.show();
            view.ui->tabWidget->setCurrentIndex(1);
            view.ui->edCountSw->setText("50");
            view.ui->edTimeSw->setText("0.05");
            view.on_btStartSw_clicked();
            for (int i = 0; i < 20 && view.isSwRunning(); ++i) {
                mpx2->raiseEvent(ZV_HWEVT_SWTRIGGER_READY, 0);
                mpx3->raiseEvent(ZV_HWEVT_SWTRIGGER_READY, 0);
                spin(60);
            }
            saved &= view.grab().save(QString::fromStdString(out + "/triggermeas_running.png"));
            view.on_btAbortSw_clicked();
            waitUntil([&] { return !view.isSwRunning(); }, 5000);
            spin(200);
            // A device plugged in while the view is open joins both lists, ticked.
            simhw::ISimDev* late = assaykittest::plugOnRefresh("mpx2", "TrgLate", 9104, 4);
            offGuiThread([] { core()->refreshDevices(); });
            waitUntil([&] { return late && late->coreDevice(); });
            if (late && late->coreDevice()) {
                view.deviceAdded(late->coreDevice());
                view.refreshDevices();
            }
            view.ui->tabWidget->setCurrentIndex(0);
            spin(300);
            saved &= view.grab().save(QString::fromStdString(out + "/triggermeas_lists.png"));
        }
        return saved ? 0 : 1;
    });
}
