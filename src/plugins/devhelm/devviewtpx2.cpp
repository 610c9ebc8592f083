#include "devviewtpx2.h"

#include <QBoxLayout>
#include <QMenu>
#include <QScrollArea>
#include <QToolButton>

#include "devctrltpx2.h"
#include "pnldevstgtpx2.h"
#include "pnlfilters.h"
#include "pnlhistogram.h"
#include "pnlimageinfo.h"
#include "pnldigtest.h"
#include "pnlmeasurement.h"
#include "pnlimageprops.h"
#include "ui_devviewmpx.h"
#include "zv/IDevTpx2.h"
#include "zv/IMpxPixCfg.h"


namespace PluginDevhelm {

DevViewTpx2::DevViewTpx2(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device) : DevViewMpx(parent, zarvo, device)
{
    digTest = nullptr;
    initialize();
}

void DevViewTpx2::initialize()
{
    mDevTpx2 = dynamic_cast<zv::IDevTpx2*>(dev);
    devMpx = mDevTpx2;
    setupGui();
    mCtrlTpx2 = new DevCtrlTpx2(zarvo, mDevTpx2, ui->mpxFrame, subFrameTabBar());
    ctrl = mCtrlTpx2;
    DevViewMpx::initialize();
    setupPanels();
    setupSlotsAndCbs();
    initMpxGuiParams();
    refreshZarvoMenu();
    loadPanelsStateFromSettings();
    enableGui(true, false);
}

void DevViewTpx2::setupPanels()
{
    DevViewMpx::setupPanels();
    imageProps = new PnlImageProps(this, ui->mpxFrame, ctrl);
    addStgPanel(imageProps);
    imagePropsAdv = new PnlImagePropsAdv(this, ui->mpxFrame, ctrl);
    addStgPanel(imagePropsAdv);
    mMeasurement = new PnlMeasurement(this, ctrl);
    addStgPanel(mMeasurement);
    mSettings = new PnlDevStgTpx2(this, mCtrlTpx2);
    addStgPanel(mSettings);
    digTest = new PnlDigTest(this, ctrl);
    addStgPanel(digTest);
    mFilters = new PnlFilters(this, ctrl);
    addStgPanel(mFilters);
    imageInfo = new PnlImageInfo(this);
    addStgPanel(imageInfo);
    histogram = new PnlHistogram(this);
    addStgPanel(histogram);
    if (auto* box = qobject_cast<QBoxLayout*>(ui->scrollAreaWidgetContents->layout()))
        for (int i = 0; i < 6 && i < box->count(); ++i)
            box->setStretch(i, 1);
    ui->saSettings->setMinimumWidth(settingsColumnWidth());
    ctrl->setImagePropsPanel(imageProps);
    ctrl->setHistogramPanel(histogram);
    ctrl->setImageInfoPanel(imageInfo);
    connect(this, SIGNAL(sigPixConfTriggered(bool)), mSettings, SLOT(onPixConfTriggered(bool)));
    connect(mMeasurement, SIGNAL(sigAcqStart()), this, SLOT(onStartAcq()));
    connect(mMeasurement, SIGNAL(sigAcqStop()), this, SLOT(onStopAcq()));
    setupPanelsMenu();
}

void DevViewTpx2::setupPanelsMenu()
{
    addPanelAction("Image Properties", imageProps, true);
    addPanelAction("Advanced Image Properties", imagePropsAdv, false);
    addPanelAction("Measurement", mMeasurement, true);
    addPanelAction("Detector Settings", mSettings, true);
    addPanelAction("Filters", mFilters, true);
    addPanelAction("Digital Test", digTest, false);
    addPanelAction("Image Info", imageInfo, true);
    addPanelAction("Histogram", histogram, true);
}

QWidget* DevViewTpx2::initResetBitsMenu()
{
    auto* menu = new QMenu(this);
    menu->addAction(ui->acResetAllBits);
    menu->addAction(ui->acResetMaskBits);
    menu->addAction(ui->acResetTestBits);
    menu->addAction(ui->acResetThlBits);
    auto* button = new QToolButton;
    button->setIcon(QIcon(":/devhelm/toolbar2/icons/reset.png"));
    button->setMenu(menu);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setToolTip("Reset Pixel Cfg. Bits");
    return button;
}

void DevViewTpx2::on_acResetAllBits_triggered()
{
    if (zv::IMpxPixCfg* cfg = mDevTpx2 ? mDevTpx2->pixCfg() : nullptr)
        cfg->setDefault();
}

void DevViewTpx2::on_acResetMaskBits_triggered()
{
    if (zv::IMpxPixCfg* cfg = mDevTpx2 ? mDevTpx2->pixCfg() : nullptr)
        cfg->maskAll(false);
}

void DevViewTpx2::on_acResetTestBits_triggered()
{
    if (zv::IMpxPixCfg* cfg = mDevTpx2 ? mDevTpx2->pixCfg() : nullptr)
        cfg->setTestBitAll(false);
}

void DevViewTpx2::on_acResetThlBits_triggered()
{
    if (zv::IMpxPixCfg* cfg = mDevTpx2 ? mDevTpx2->pixCfg() : nullptr)
        cfg->setThlAll(static_cast<uint8_t>(cfg->maxThl()));
}

void DevViewTpx2::enableGui(bool enable, bool flag)
{
    DevViewMpx::enableGui(enable, flag);
    if (mSettings)
        mSettings->enableGui(enable, flag);
    if (mMeasurement)
        mMeasurement->enableGui(enable, flag);
}

void DevViewTpx2::onExit()
{
    if (mMeasurement)
        mMeasurement->onExit();
    if (mSettings)
        mSettings->onExit();
    DevViewMpx::onExit();
}

void DevViewTpx2::setAcqParams(int acqCount, double acqTime)
{
    if (mMeasurement)
        mMeasurement->setAcqParams(acqCount, acqTime);
}
void DevViewTpx2::setAcqType(int acqType)
{
    if (mMeasurement)
        mMeasurement->setAcqType(acqType);
}
void DevViewTpx2::setOutputParams(const char* fileName, bool outputEnabled)
{
    if (mMeasurement)
        mMeasurement->setOutputParams(fileName, outputEnabled);
}
void DevViewTpx2::setRepeatParams(int repeatCount, bool repeatEnabled)
{
    if (mMeasurement)
        mMeasurement->setRepeatParams(repeatCount, repeatEnabled);
}
void DevViewTpx2::start()
{
    if (mMeasurement)
        mMeasurement->start();
}
void DevViewTpx2::stop()
{
    if (mMeasurement)
        mMeasurement->stop();
}

void DevViewTpx2::loadSettings() { DevViewMpx::loadSettings(); }
void DevViewTpx2::saveSettings() { DevViewMpx::saveSettings(); }
void DevViewTpx2::onAcqFinished() {}

} // namespace PluginDevhelm
