#include "devviewmpx2.h"

#include <QBoxLayout>
#include <QMenu>
#include <QProgressBar>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include "devctrlmpx2.h"
#include "devctrltpx3.h"
#include "pnldevstgtpx.h"
#include "pnldevstgtpx3.h"
#include "pnldigtest.h"
#include "pnlfilters.h"
#include "pnlhistogram.h"
#include "pnlimageinfo.h"
#include "pnlimageprops.h"
#include "pnlmeasurement.h"
#include "pnlmeasurementtpx3.h"
#include "qfancystatusbar.h"
#include "qmpxframe.h"
#include "qmpximage.h"
#include "ui_devviewmpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxPixCfg.h"

namespace PluginDevhelm {

QString separeGroups(QString text, QChar separator)
{
    const int dot = text.indexOf('.');
    int n = dot < 0 ? static_cast<int>(text.size()) : dot;
    while (n >= 4) {
        n -= 3;
        text.insert(n, separator);
    }
    return text;
}

namespace {
// The number of panels whose share of the column's height grows with it.
constexpr int kStretchedPanels = 6;
} // namespace

QToolButton* resetBitsButton(QWidget* view, const QList<QAction*>& actions)
{
    auto* menu = new QMenu(view);
    menu->addActions(actions);
    auto* button = new QToolButton();
    button->setIcon(QIcon(":/devhelm/toolbar2/icons/reset.png"));
    button->setMenu(menu);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setToolTip("Reset Pixel Cfg. Bits");
    return button;
}

void stretchPanels(Ui_DevViewMpx* ui, int settingsWidth)
{
    if (auto* box = qobject_cast<QBoxLayout*>(ui->scrollAreaWidgetContents->layout()))
        for (int i = 0; i < kStretchedPanels && i < box->count(); ++i)
            box->setStretch(i, 1);
    // The column of these tabs is often taller than the window: room for the vertical scroll
    // bar, so that it does not cut off the panels' right edge.
    const int bar = ui->saSettings->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, ui->saSettings);
    ui->saSettings->setMinimumWidth(settingsWidth + bar + 2 * ui->saSettings->frameWidth());
}


// ---------------------------------------------------------------------------------------
// Medipix2/Timepix

DevViewMpx2::DevViewMpx2(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device) : DevViewMpx(parent, zarvo, device)
{
    initialize();
}

DevViewMpx2::~DevViewMpx2()
{
    delete digTest;
    digTest = nullptr;
}

void DevViewMpx2::initialize()
{
    mDev2 = dynamic_cast<zv::IDevMpx2*>(dev);
    devMpx = mDev2;
    setupGui();
    mCtrl2 = new DevCtrlMpx2(zarvo, mDev2, ui->mpxFrame, subFrameTabBar());
    ctrl = mCtrl2;
    DevViewMpx::initialize();
    setupPanels();
    setupSlotsAndCbs();
    initMpxGuiParams();
    refreshZarvoMenu();
    loadPanelsStateFromSettings();
    enableGui(true, false);
}

void DevViewMpx2::setupPanels()
{
    DevViewMpx::setupPanels();
    imageProps = new PnlImageProps(this, ui->mpxFrame, ctrl);
    addStgPanel(imageProps);
    imagePropsAdv = new PnlImagePropsAdv(this, ui->mpxFrame, ctrl);
    addStgPanel(imagePropsAdv);
    mMeasurement = new PnlMeasurement(this, ctrl);
    addStgPanel(mMeasurement);
    mDevStg = new PnlDevStgTpx(this, mCtrl2);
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
    connect(this, &DevViewMpx::sigPixConfTriggered, mDevStg, &PnlDevStgTpx::onPixConfTriggered);
    connect(mMeasurement, &PnlMeasurementBase::sigAcqStart, this, &DevViewMpx::onStartAcq);
    connect(mMeasurement, &PnlMeasurementBase::sigAcqStop, this, &DevViewMpx::onStopAcq);
    setupPanelsMenu();
}

void DevViewMpx2::setupPanelsMenu()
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

void DevViewMpx2::enableGui(bool enable, bool running)
{
    DevViewMpx::enableGui(enable, running);
    if (mDevStg)
        mDevStg->enableGui(enable, running);
    if (mMeasurement)
        mMeasurement->enableGui(enable, running);
}

void DevViewMpx2::onExit()
{
    if (mMeasurement)
        mMeasurement->onExit();
    if (mDevStg)
        mDevStg->onExit();
    DevViewMpx::onExit();
}

// Remote operations: any thread; the panel's operations only emit its own signals.
void DevViewMpx2::setAcqParams(int acqCount, double acqTime)
{
    if (mMeasurement)
        mMeasurement->setAcqParams(acqCount, acqTime);
}

void DevViewMpx2::setAcqType(int acqType)
{
    if (mMeasurement)
        mMeasurement->setAcqType(acqType);
}

void DevViewMpx2::setOutputParams(const char* fileName, bool outputEnabled)
{
    if (mMeasurement)
        mMeasurement->setOutputParams(fileName, outputEnabled);
}

void DevViewMpx2::setRepeatParams(int repeatCount, bool repeatEnabled)
{
    if (mMeasurement)
        mMeasurement->setRepeatParams(repeatCount, repeatEnabled);
}

void DevViewMpx2::start()
{
    if (mMeasurement)
        mMeasurement->start();
}

void DevViewMpx2::stop()
{
    if (mMeasurement)
        mMeasurement->stop();
}

void DevViewMpx2::loadSettings() { DevViewMpx::loadSettings(); }
void DevViewMpx2::saveSettings() { DevViewMpx::saveSettings(); }
void DevViewMpx2::onAcqFinished() {}

QWidget* DevViewMpx2::initResetBitsMenu()
{
    QList<QAction*> actions = {ui->acResetAllBits, ui->acResetMaskBits, ui->acResetTestBits, ui->acResetThlBits};
    auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(dev);
    if (mpx2 && !mpx2->isTimepix())
        actions.append(ui->acResetThhBits);
    return resetBitsButton(this, actions);
}

void DevViewMpx2::on_acResetAllBits_triggered()
{
    if (zv::IMpxPixCfg* cfg = mDev2 ? mDev2->pixCfg() : nullptr)
        cfg->setDefault();
}

void DevViewMpx2::on_acResetMaskBits_triggered()
{
    if (zv::IMpxPixCfg* cfg = mDev2 ? mDev2->pixCfg() : nullptr)
        cfg->maskAll(false);
}

void DevViewMpx2::on_acResetTestBits_triggered()
{
    if (zv::IMpxPixCfg* cfg = mDev2 ? mDev2->pixCfg() : nullptr)
        cfg->setTestBitAll(false);
}

void DevViewMpx2::on_acResetThlBits_triggered()
{
    if (zv::IMpxPixCfg* cfg = mDev2 ? mDev2->pixCfg() : nullptr)
        cfg->setThlAll(cfg->maxThl());
}

void DevViewMpx2::on_acResetThhBits_triggered()
{
    if (!mDev2 || mDev2->isTimepix())
        return;
    if (auto* cfg = dynamic_cast<zv::IMpx2MxrPixCfg*>(mDev2->pixCfg()))
        cfg->setThhAll(cfg->maxThh());
}

// ---------------------------------------------------------------------------------------
// Timepix3

DevViewTpx3::DevViewTpx3(QWidget* parent, zv::IZarvo* zarvo, zv::IDev* device) : DevViewMpx(parent, zarvo, device)
{
    initialize();
}

DevViewTpx3::~DevViewTpx3()
{
    delete digTest;
    digTest = nullptr;
}

void DevViewTpx3::initialize()
{
    mDev3 = dynamic_cast<zv::IDevTpx3*>(dev);
    devMpx = mDev3;
    setupGui();
    mCtrl3 = new DevCtrlTpx3(zarvo, mDev3, ui->mpxFrame, subFrameTabBar());
    ctrl = mCtrl3;
    DevViewMpx::initialize();
    setupPanels();
    setupSlotsAndCbs();
    initMpxGuiParams();
    refreshZarvoMenu();
    // A pixel's tooltip value counts from the range's minimum.
    if (ui->mpxFrame->image)
        ui->mpxFrame->image->tooltipAboveMinimum = true;
    loadPanelsStateFromSettings();
    enableGui(true, false);
}

void DevViewTpx3::setupPanels()
{
    DevViewMpx::setupPanels();
    imageProps = new PnlImageProps(this, ui->mpxFrame, ctrl);
    addStgPanel(imageProps);
    imagePropsAdv = new PnlImagePropsAdv(this, ui->mpxFrame, ctrl);
    addStgPanel(imagePropsAdv);
    mMeasurement = new PnlMeasurementTpx3(this, mCtrl3);
    addStgPanel(mMeasurement);
    mDevStg = new PnlDevStgTpx3(this, mCtrl3);
    addStgPanel(mDevStg);
    mFilters = new PnlFilters(this, ctrl);
    addStgPanel(mFilters);
    digTest = new PnlDigTest(this, ctrl);
    addStgPanel(digTest);
    imageInfo = new PnlImageInfo(this);
    addStgPanel(imageInfo);
    histogram = new PnlHistogram(this);
    addStgPanel(histogram);
    stretchPanels(ui, settingsColumnWidth());
    ctrl->setImagePropsPanel(imageProps);
    ctrl->setHistogramPanel(histogram);
    ctrl->setImageInfoPanel(imageInfo);
    connect(this, &DevViewMpx::sigPixConfTriggered, mDevStg, &PnlDevStgTpx3::onPixConfTriggered);
    connect(mMeasurement, &PnlMeasurementBase::sigAcqStart, this, &DevViewMpx::onStartAcq);
    connect(mMeasurement, &PnlMeasurementBase::sigAcqStop, this, &DevViewMpx::onStopAcq);
    setupPanelsMenu();
}

void DevViewTpx3::setupPanelsMenu()
{
    addPanelAction("Image Properties", imageProps, true);
    addPanelAction("Advanced Image Properties", imagePropsAdv, false);
    addPanelAction("Measurement", mMeasurement, true);
    addPanelAction("Detector Settings", mDevStg, true);
    addPanelAction("Filters", mFilters, false);
    addPanelAction("Digital Test", digTest, false);
    addPanelAction("Image Info", imageInfo, true);
    addPanelAction("Histogram", histogram, true);
}

void DevViewTpx3::enableGui(bool enable, bool running)
{
    DevViewMpx::enableGui(enable, running);
    if (mDevStg)
        mDevStg->enableGui(enable, running);
    if (imageProps)
        imageProps->enableGui(enable, running);
    if (mMeasurement)
        mMeasurement->enableGui(enable, running);
}

void DevViewTpx3::onExit()
{
    if (mMeasurement)
        mMeasurement->onExit();
    if (mDevStg)
        mDevStg->onExit();
    DevViewMpx::onExit();
}

// Remote operations: any thread; the panel's operations only emit its own signals.
void DevViewTpx3::setAcqParams(int acqCount, double acqTime)
{
    if (mMeasurement)
        mMeasurement->setAcqParams(acqCount, acqTime);
}

void DevViewTpx3::setAcqType(int acqType)
{
    if (mMeasurement)
        mMeasurement->setAcqType(acqType);
}

void DevViewTpx3::setOutputParams(const char* fileName, bool outputEnabled)
{
    if (mMeasurement)
        mMeasurement->setOutputParams(fileName, outputEnabled);
}

void DevViewTpx3::setRepeatParams(int repeatCount, bool repeatEnabled)
{
    if (mMeasurement)
        mMeasurement->setRepeatParams(repeatCount, repeatEnabled);
}

void DevViewTpx3::start()
{
    if (mMeasurement)
        mMeasurement->start();
}

void DevViewTpx3::stop()
{
    if (mMeasurement)
        mMeasurement->stop();
}

void DevViewTpx3::loadSettings() { DevViewMpx::loadSettings(); }
void DevViewTpx3::saveSettings() { DevViewMpx::saveSettings(); }

QWidget* DevViewTpx3::initResetBitsMenu()
{
    return resetBitsButton(this, {ui->acResetAllBits, ui->acResetMaskBits, ui->acResetTestBits, ui->acResetThlBits});
}

void DevViewTpx3::on_acResetAllBits_triggered()
{
    if (zv::IMpxPixCfg* cfg = mDev3 ? mDev3->pixCfg() : nullptr)
        cfg->setDefault();
}

void DevViewTpx3::on_acResetMaskBits_triggered()
{
    if (zv::IMpxPixCfg* cfg = mDev3 ? mDev3->pixCfg() : nullptr)
        cfg->maskAll(false);
}

void DevViewTpx3::on_acResetTestBits_triggered()
{
    if (zv::IMpxPixCfg* cfg = mDev3 ? mDev3->pixCfg() : nullptr)
        cfg->setTestBitAll(false);
}

void DevViewTpx3::on_acResetThlBits_triggered()
{
    if (zv::IMpxPixCfg* cfg = mDev3 ? mDev3->pixCfg() : nullptr)
        cfg->setThlAll(0);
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
    const double value = (std::min((now - lastReportTime) / acqTime, 1.0) + acqIndex) * (1.0 / count) * 100;
    if (value >= 0 && value <= 100)
        progressBar->setValue(int(value));
}

} // namespace PluginDevhelm
