// Screenshots of the measurement panels (idle, running, the Timepix3 pixel kind) and of both
// tabs of the acquisition-settings dialog on a Timepix device with trigger parameters.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTabWidget>
#include <QToolButton>

#include <string>

#include "devctrltpx3.h"
#include "devhelmhost.h"
#include "dlgacqstg.h"
#include "modalscript.h"
#include "pnlmeasurement.h"
#include "pnlmeasurementtpx3.h"
#include "ui_dlgacqstg.h"
#include "ui_pnlmeasurement.h"
#include "ui_pnlmeasurementtpx3.h"
#include "zv/IDevTpx3.h"
#include "zv/IParam.h"

using namespace PluginDevhelm;

namespace {

// Polls the event loop until ms have passed, so timers, queued signals and repaints run before a
// picture is taken. The loop does not end early when no events are left.
void settleFor(int ms = 300)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Starting and stopping do nothing here, so a click on the panel's button brings no frames and the
// running state can be photographed for as long as needed.
class IdleCtrl : public devhelmtest::TestCtrl
{
public:
    using TestCtrl::TestCtrl;
    void startAcq() override {}
    void stopAcq() override {}
};

} // namespace

void measurementShots(const std::string& out)
{
    zv::IDevMpx* timepix = devhelmtest::timepixDevice();
    zv::IParamMgr* params = timepix->parameters();
    // The bracketed part of each description picks the editor: a true|false pair gives a check
    // box, the two-value list a combo box and 0..4 a spin box. They are created before the dialog
    // opens, so it has trigger rows to show.
    params->createBOOL("TrgWait", "Wait for trigger ready [true|false]", 1, nullptr, 0, 0);
    params->createByte("TrgOutLevel", "Trigger out active level [log 0|log 1]", 1, nullptr, 0, 0);
    params->createByte("TriggerMasterIndex", "Master device index [0..4]", 2, nullptr, 0, 0);
    // Declared outside the block below, so it outlives the panel that holds its address.
    IdleCtrl ctrl(devhelmtest::core(), timepix, nullptr, nullptr);
    AcqParams p = ctrl.acqParams();
    p.fileName = "/data/run.zmf";
    p.fileOutputEnabled = true;
    p.outputFlags = 0x06;
    p.repeat = true;
    p.repeatCount = 5;
    p.mode = 0x1;
    ctrl.setAcqParams(p);
    {
        PnlMeasurement panel(nullptr, &ctrl);
        panel.resize(260, 150);
        panel.show();
        settleFor();
        panel.grab().save(QString::fromStdString(out + "/devhelm_measurement.png"));
        panel.form()->btStartStop->click();
        settleFor();
        panel.grab().save(QString::fromStdString(out + "/devhelm_measurement_running.png"));
        // No measurement runs that could end by itself, so the end is signalled by hand, with 0 as
        // its result, before the settings are opened.
        emit ctrl.acqAllFinished(0);
        settleFor(100);

        devhelmtest::ModalScript script;
        // Queued before the click below, because the modal dialog keeps that click from returning
        // until this step has closed it.
        script.then(devhelmtest::onWindow<DlgAcqStg>([&](DlgAcqStg* dialog) {
            settleFor();
            dialog->grab().save(QString::fromStdString(out + "/devhelm_acqstg_general.png"));
            dialog->form()->tabWidget->setCurrentIndex(1);
            settleFor();
            dialog->grab().save(QString::fromStdString(out + "/devhelm_acqstg_output.png"));
            // Leaves by the cancel path, so taking the pictures writes no settings back.
            dialog->reject();
        }));
        panel.form()->btMeasStg->click();
    }
    DevCtrlTpx3 ctrl3(devhelmtest::core(), dynamic_cast<zv::IDevTpx3*>(devhelmtest::timepix3Device()), nullptr,
                      nullptr);
    PnlMeasurementTpx3 panel3(nullptr, &ctrl3);
    panel3.resize(260, 150);
    panel3.form()->cmAcqType->setCurrentIndex(3);
    panel3.form()->cbFileOutput->setChecked(true);
    panel3.form()->edFileOutput->setText("/data/pixels.t3pa");
    panel3.enableGui(true, false);
    panel3.show();
    settleFor();
    panel3.grab().save(QString::fromStdString(out + "/devhelm_measurement_tpx3.png"));
}
