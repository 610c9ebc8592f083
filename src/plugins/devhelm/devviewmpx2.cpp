/*
 * Fits the shared family view to two kinds of detector, each with its own controller and panels.
 * Each constructor calls initialize, which casts the device to its interface and hands buildView a
 * factory for the controller. The panel makers use that controller, so the factory has to run
 * before they do. The Timepix3 view also works out the running time, rate and progress shown
 * during a measurement.
 */
#include "devviewmpx2.h"

#include <QProgressBar>
#include <QTimer>

#include "devctrlmpx2.h"
#include "devctrltpx3.h"
#include "pnldevstgtpx.h"
#include "pnldevstgtpx3.h"
#include "pnlimageprops.h"
#include "pnlmeasurement.h"
#include "pnlmeasurementtpx3.h"
#include "qfancystatusbar.h"
#include "qmpxframe.h"
#include "qmpximage.h"
#include "qtutils.h"
#include "ui_devviewmpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxPixCfg.h"

namespace PluginDevhelm {

// ---------------------------------------------------------------------------------------
// Medipix2/Timepix

DevViewMpx2::DevViewMpx2(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device)
    : DevViewFamily(parent, zarvo, device, Layout{})
{
    // Called here and not left to the base constructor, where a virtual call would not yet reach
    // this class.
    initialize();
}

void DevViewMpx2::initialize()
{
    mDev2 = dynamic_cast<zv::IDevMpx2*>(dev);
    buildView(mDev2, [this] { return mCtrl2 = new DevCtrlMpx2(zarvo, mDev2, ui->mpxFrame, subFrameTabBar()); });
}

PnlMeasurementBase* DevViewMpx2::makeMeasurementPanel() { return mMeasurement = new PnlMeasurement(this, ctrl); }

QWidget* DevViewMpx2::makeSettingsPanel() { return mDevStg = bindSettingsPanel(new PnlDevStgTpx(this, mCtrl2)); }

bool DevViewMpx2::hasThhBits() const
{
    // Casts dev itself instead of using mDev2, so the answer does not depend on initialize having
    // run.
    auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(dev);
    return mpx2 && !mpx2->isTimepix();
}

void DevViewMpx2::on_acResetThhBits_triggered()
{
    if (!mDev2 || mDev2->isTimepix())
        return;
    // The reset value is the highest THH setting, not 0. A configuration of another type is left
    // untouched.
    if (auto* cfg = dynamic_cast<zv::IMpx2MxrPixCfg*>(mDev2->pixCfg()))
        cfg->setThhAll(cfg->maxThh());
}

// ---------------------------------------------------------------------------------------
// Timepix3

DevViewTpx3::DevViewTpx3(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device)
    : DevViewFamily(parent, zarvo, device,
                    Layout{.filtersAboveDigTest = true, .filtersShown = false, .thlResetToZero = true})
{
    initialize();
}

void DevViewTpx3::initialize()
{
    mDev3 = dynamic_cast<zv::IDevTpx3*>(dev);
    buildView(mDev3, [this] { return mCtrl3 = new DevCtrlTpx3(zarvo, mDev3, ui->mpxFrame, subFrameTabBar()); });
    // A pixel's tooltip value counts from the range's minimum.
    if (ui->mpxFrame->image)
        ui->mpxFrame->image->tooltipAboveMinimum = true;
}

PnlMeasurementBase* DevViewTpx3::makeMeasurementPanel()
{
    return mMeasurement = new PnlMeasurementTpx3(this, mCtrl3);
}

QWidget* DevViewTpx3::makeSettingsPanel() { return mDevStg = bindSettingsPanel(new PnlDevStgTpx3(this, mCtrl3)); }

void DevViewTpx3::enableGui(bool enable, bool running)
{
    DevViewFamily::enableGui(enable, running);
    // The panel may be absent, so it is checked before it follows the base class's state.
    if (imageProps)
        imageProps->enableGui(enable, running);
}

void DevViewTpx3::onTimeProgress()
{
    if (!timeProgressTimer->isActive() || !mCtrl3)
        return;
    const double now = nowSeconds();
    const double t = now - repeatStartTime;
    lTime->setText(QString("T: %1 s").arg(separeGroups(QString::number(t, 'f', 1), ' ')));
    // Before the first tenth of a second there is no rate to show yet.
    if (t > 0) {
        if (mCtrl3->isDataDriven())
            lFps->setText("PPS: " + separeGroups(QString::number(mCtrl3->pixelCount() / t, 'f', 1), ' '));
        else
            lFps->setText("FPS: " + separeGroups(QString::number(mCtrl3->curAcq() / t, 'f', 1), ' '));
    }
    const unsigned count = mCtrl3->acqCount();
    const double acqTime = mCtrl3->acqTime();
    if (count == 0 || !(acqTime > 0))
        return;
    // Finished acquisitions plus the elapsed part of the current one. With 10 acquisitions of 2 s,
    // acqIndex 3 and 1 s since the last report, this is (0.5 + 3) / 10 = 35 %. The part is capped
    // at 1, so a late report holds the bar at 40 %.
    const double value = (std::min((now - lastReportTime) / acqTime, 1.0) + acqIndex) * (1.0 / count) * 100;
    // The comparison also rejects a value that is not a number, before the conversion to int.
    if (value >= 0 && value <= 100)
        progressBar->setValue(int(value));
}

} // namespace PluginDevhelm
