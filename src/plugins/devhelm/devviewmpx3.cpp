/*
 * Fits the shared family view to a Medipix3 detector: initialize supplies the controller that the
 * settings panel then uses, and the chip outlines follow the colour mode.
 */
#include "devviewmpx3.h"

#include "devctrlmpx3.h"
#include "pnldevstgmpx3.h"
#include "pnlmeasurement.h"
#include "qmpxframe.h"
#include "ui_devviewmpx.h"
#include "zv/IDevMpx3.h"
#include "zv/IMpxPixCfg.h"

namespace PluginDevhelm {

DevViewMpx3::DevViewMpx3(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device)
    : DevViewFamily(parent, zarvo, device, Layout{})
{
    // The qualified name calls this class's version without virtual dispatch.
    DevViewMpx3::initialize();
}

void DevViewMpx3::initialize()
{
    mDev3 = dynamic_cast<zv::IDevMpx3*>(dev);
    buildView(mDev3, [this] { return mCtrl3 = new DevCtrlMpx3(zarvo, mDev3, ui->mpxFrame, subFrameTabBar()); });
}

PnlMeasurementBase* DevViewMpx3::makeMeasurementPanel() { return mMeasurement = new PnlMeasurement(this, ctrl); }

QWidget* DevViewMpx3::makeSettingsPanel()
{
    return mDevStg = bindSettingsPanel(new PnlDevStgMpx3(this, mCtrl3, zarvo));
}

bool DevViewMpx3::hasThhBits() const { return true; }

void DevViewMpx3::getChipRectsTexts(QList<QRect>& rects, QList<QString>& texts)
{
    // The mode is asked on each call, so a switch shows at the next one; without a Medipix3
    // interface the size is 256.
    chipRectsTexts(rects, texts, mDev3 && mDev3->isColorModeEnabled() ? 128 : 256);
}

void DevViewMpx3::on_acResetThhBits_triggered()
{
    // A missing device or a configuration of another type makes this a no-op.
    if (auto* cfg = mDev3 ? dynamic_cast<zv::IMpx3PixCfg*>(mDev3->pixCfg()) : nullptr)
        cfg->setThhAll(cfg->maxThh());
}

} // namespace PluginDevhelm
