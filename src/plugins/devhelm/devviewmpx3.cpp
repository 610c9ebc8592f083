#include "devviewmpx3.h"

#include <QAction>

#include "devctrlmpx3.h"
#include "devviewmpx2.h"
#include "pnldevstgmpx3.h"
#include "pnldigtest.h"
#include "pnlfilters.h"
#include "pnlhistogram.h"
#include "pnlimageinfo.h"
#include "pnlimageprops.h"
#include "pnlmeasurement.h"
#include "qmpxframe.h"
#include "ui_devviewmpx.h"
#include "zv/IDevMpx3.h"
#include "zv/IMpxPixCfg.h"

namespace PluginDevhelm {

DevViewMpx3::DevViewMpx3(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device) : DevViewMpx(parent, zarvo, device)
{
    DevViewMpx3::initialize();
}

DevViewMpx3::~DevViewMpx3()
{
    // A digital test still running is waited for while the controller exists.
    delete digTest;
    digTest = nullptr;
}

void DevViewMpx3::initialize()
{
    mDev3 = dynamic_cast<zv::IDevMpx3*>(dev);
    devMpx = mDev3;
    setupGui();
    mCtrl3 = new DevCtrlMpx3(zarvo, mDev3, ui->mpxFrame, subFrameTabBar());
    ctrl = mCtrl3;
    DevViewMpx::initialize();
    setupPanels();
    setupSlotsAndCbs();
    initMpxGuiParams();
    refreshZarvoMenu();
    loadPanelsStateFromSettings();
    enableGui(true, false);
}

void DevViewMpx3::setupPanels()
{
    DevViewMpx::setupPanels();
    imageProps = new PnlImageProps(this, ui->mpxFrame, ctrl);
    addStgPanel(imageProps);
    imagePropsAdv = new PnlImagePropsAdv(this, ui->mpxFrame, ctrl);
    addStgPanel(imagePropsAdv);
    mMeasurement = new PnlMeasurement(this, ctrl);
    addStgPanel(mMeasurement);
    mDevStg = new PnlDevStgMpx3(this, mCtrl3, zarvo);
    addStgPanel(mDevStg);
    digTest = new PnlDigTest(this, ctrl);
    addStgPanel(digTest);
    mFilters = new PnlFilters(this, ctrl);
    addStgPanel(mFilters);
    imageInfo = new PnlImageInfo(this);
    addStgPanel(imageInfo);
    histogram = new PnlHistogram(this);
    addStgPanel(histogram);
    stretchPanels(ui, settingsColumnWidth());
    ctrl->setImagePropsPanel(imageProps);
    ctrl->setHistogramPanel(histogram);
    ctrl->setImageInfoPanel(imageInfo);
    connect(this, &DevViewMpx::sigPixConfTriggered, mDevStg, &PnlDevStgMpx3::onPixConfTriggered);
    connect(mMeasurement, &PnlMeasurementBase::sigAcqStart, this, &DevViewMpx::onStartAcq);
    connect(mMeasurement, &PnlMeasurementBase::sigAcqStop, this, &DevViewMpx::onStopAcq);
    setupPanelsMenu();
}

void DevViewMpx3::setupPanelsMenu()
{
    addPanelAction("Image Properties", imageProps, true);
    addPanelAction("Advanced Image Properties", imagePropsAdv, false);
    addPanelAction("Measurement", mMeasurement, true);
    addPanelAction("Detector Settings", mDevStg, true);
    addPanelAction("Filters", mFilters, true);
    addPanelAction("Digital Test", digTest, false);
    addPanelAction("Image Info", imageInfo, true);
    addPanelAction("Histogram", histogram, true);
}

void DevViewMpx3::enableGui(bool enable, bool running)
{
    DevViewMpx::enableGui(enable, running);
    if (mDevStg)
        mDevStg->enableGui(enable, running);
    if (mMeasurement)
        mMeasurement->enableGui(enable, running);
}

void DevViewMpx3::onExit()
{
    if (mMeasurement)
        mMeasurement->onExit();
    if (mDevStg)
        mDevStg->onExit();
    DevViewMpx::onExit();
}

void DevViewMpx3::setAcqParams(int acqCount, double acqTime)
{
    if (mMeasurement)
        mMeasurement->setAcqParams(acqCount, acqTime);
}

void DevViewMpx3::setAcqType(int acqType)
{
    if (mMeasurement)
        mMeasurement->setAcqType(acqType);
}

void DevViewMpx3::setOutputParams(const char* fileName, bool outputEnabled)
{
    if (mMeasurement)
        mMeasurement->setOutputParams(fileName, outputEnabled);
}

void DevViewMpx3::setRepeatParams(int repeatCount, bool repeatEnabled)
{
    if (mMeasurement)
        mMeasurement->setRepeatParams(repeatCount, repeatEnabled);
}

void DevViewMpx3::start()
{
    if (mMeasurement)
        mMeasurement->start();
}

void DevViewMpx3::stop()
{
    if (mMeasurement)
        mMeasurement->stop();
}

void DevViewMpx3::loadSettings() { DevViewMpx::loadSettings(); }
void DevViewMpx3::saveSettings() { DevViewMpx::saveSettings(); }
void DevViewMpx3::onAcqFinished() {}

void DevViewMpx3::getChipRectsTexts(QList<QRect>& rects, QList<QString>& texts)
{
    chipRectsTexts(rects, texts, mDev3 && mDev3->isColorModeEnabled() ? 128 : 256);
}

QWidget* DevViewMpx3::initResetBitsMenu()
{
    return resetBitsButton(this, {ui->acResetAllBits, ui->acResetMaskBits, ui->acResetTestBits, ui->acResetThlBits,
                                  ui->acResetThhBits});
}

void DevViewMpx3::on_acResetAllBits_triggered()
{
    if (zv::IMpxPixCfg* cfg = mDev3 ? mDev3->pixCfg() : nullptr)
        cfg->setDefault();
}

void DevViewMpx3::on_acResetMaskBits_triggered()
{
    if (zv::IMpxPixCfg* cfg = mDev3 ? mDev3->pixCfg() : nullptr)
        cfg->maskAll(false);
}

void DevViewMpx3::on_acResetTestBits_triggered()
{
    if (zv::IMpxPixCfg* cfg = mDev3 ? mDev3->pixCfg() : nullptr)
        cfg->setTestBitAll(false);
}

void DevViewMpx3::on_acResetThlBits_triggered()
{
    if (zv::IMpxPixCfg* cfg = mDev3 ? mDev3->pixCfg() : nullptr)
        cfg->setThlAll(cfg->maxThl());
}

void DevViewMpx3::on_acResetThhBits_triggered()
{
    if (auto* cfg = mDev3 ? dynamic_cast<zv::IMpx3PixCfg*>(mDev3->pixCfg()) : nullptr)
        cfg->setThhAll(cfg->maxThh());
}

} // namespace PluginDevhelm
