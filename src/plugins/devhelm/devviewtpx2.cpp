/*
 * Fits the shared family view to a Timepix2 detector by supplying its controller and panels.
 */
#include "devviewtpx2.h"

#include "devctrltpx2.h"
#include "pnldevstgtpx2.h"
#include "pnlmeasurement.h"
#include "ui_devviewmpx.h"
#include "zv/IDevTpx2.h"

namespace PluginDevhelm {

DevViewTpx2::DevViewTpx2(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device)
    : DevViewFamily(parent, zarvo, device, Layout{.roomForScrollBar = false})
{
    initialize();
}

void DevViewTpx2::initialize()
{
    mDevTpx2 = dynamic_cast<zv::IDevTpx2*>(dev);
    // The factory stores the controller in mCtrlTpx2 as it returns it; makeSettingsPanel reads
    // that member, so it must run after the factory.
    buildView(mDevTpx2,
             [this] { return mCtrlTpx2 = new DevCtrlTpx2(zarvo, mDevTpx2, ui->mpxFrame, subFrameTabBar()); });
}

PnlMeasurementBase* DevViewTpx2::makeMeasurementPanel() { return mMeasurement = new PnlMeasurement(this, ctrl); }

QWidget* DevViewTpx2::makeSettingsPanel() { return mSettings = bindSettingsPanel(new PnlDevStgTpx2(this, mCtrlTpx2)); }

} // namespace PluginDevhelm
