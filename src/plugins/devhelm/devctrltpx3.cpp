#include "devctrltpx3.h"

#include <QSignalBlocker>
#include <QTabBar>

#include <vector>

#include "zv/IDevTpx3.h"
#include "thresholdrule.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"
#include "zv/ISettings.h"
#include "zv/ITpx3Clusters.h"
#include "zv/ITpx3Pixels.h"

#if __has_include("pnlimageprops.h")
#include "pnlimageprops.h"
#define DEVHELM_IMAGE_PROPS 1
#endif

namespace PluginDevhelm {

DevCtrlTpx3::DevCtrlTpx3(zv::IZarvo* zarvo, zv::IDevTpx3* dev, QMpxFrame* frame, QTabBar* tabBar)
    : DevCtrlMpx(zarvo, dev, frame, tabBar), mDev3(dev)
{
    if (mDev3)
        mDev3->registerEvent("Tpx3StgChanged", &DevCtrlTpx3::onTpx3StgChangedWrapper, reinterpret_cast<long>(this));
    if (mTabBar) {
        const QSignalBlocker block(mTabBar);
        for (const char* name : {"Frame", "Mask", "Test", "THL"})
            mTabBar->addTab(name);
    }
    onDevStgChanged();
}

DevCtrlTpx3::~DevCtrlTpx3()
{
    endListenersAndWorkers();
    if (mDev3)
        mDev3->unregisterEvent("Tpx3StgChanged", &DevCtrlTpx3::onTpx3StgChangedWrapper, reinterpret_cast<long>(this));
}

void DevCtrlTpx3::onTpx3StgChangedWrapper(long, long user) { reinterpret_cast<DevCtrlTpx3*>(user)->onTpx3StgChangedFunc(); }
void DevCtrlTpx3::onTpx3StgChangedFunc() { emit sigTpx3StgChanged(); }
void DevCtrlTpx3::onNewDataFunc(int value) { emit sigNewData(value); }

zv::IDevTpx3* DevCtrlTpx3::device() { return mDev3; }
int DevCtrlTpx3::opMode() { return mDev3 ? mDev3->operationMode() & 0xFF : 0; }

void DevCtrlTpx3::setOpMode(int mode)
{
    if (mDev3)
        mDev3->setOperationMode(static_cast<uint8_t>(mode & 0xFF));
}

bool DevCtrlTpx3::isThresholdCalibrated() const { return mCalibrated.load(); }

void DevCtrlTpx3::onDevStgChanged() { mCalibrated = everyChipCalibrated(mDev3); }

int DevCtrlTpx3::thresholdChip() { return thresholdChipFor(mDev3 ? mDev3->chipCount() : 0); }

unsigned DevCtrlTpx3::thresholdFlags() const
{
    return thresholdFlagsFor(mCalibrated.load(), mDev3 ? mDev3->chipCount() : 0);
}

double DevCtrlTpx3::threshold() { return mDev3 ? mDev3->threshold(thresholdChip(), thresholdFlags()) : 0; }

void DevCtrlTpx3::setThreshold(double value)
{
    if (mDev3)
        mDev3->setThreshold(thresholdChip(), value, thresholdFlags());
}

bool DevCtrlTpx3::isDataDriven() { return mAcqParams.type == 3; }
unsigned DevCtrlTpx3::pixelCount() { return mPixelCount.load(); }

double DevCtrlTpx3::acqTime()
{
    const uint32_t type = mAcqParams.type;
    const double t = type == 3 || type == 5 ? mAcqParamsTpx3.timeDataDriven : mAcqParams.time;
    return t == 0 ? 1000 : t;
}

void DevCtrlTpx3::setAcqParamsTpx3(AcqParamsTpx3 params) { mAcqParamsTpx3.timeDataDriven = params.timeDataDriven; }
AcqParamsTpx3 DevCtrlTpx3::acqParamsTpx3() { return mAcqParamsTpx3; }

bool DevCtrlTpx3::isPixelFile(QString name)
{
    for (const char* end : {"t3p", "t3pa", "t3r", "zrd"})
        if (name.endsWith(QLatin1String(end), Qt::CaseSensitive))
            return true;
    return false;
}

namespace {

template <typename T>
T* ofFormat(zv::IData* data, uint32_t format)
{
    if (!data)
        return nullptr;
    if (data->dataFormat() == format)
        if (auto* typed = dynamic_cast<T*>(data))
            return typed; // the reference the caller was given stays with it
    data->decRefCount();
    return nullptr;
}

} // namespace

zv::ITpx3Pixels* DevCtrlTpx3::tpx3Pixels(unsigned long index) const
{
    return ofFormat<zv::ITpx3Pixels>(acqData(index), ZV_DATAFORMAT_TPX3_PIXELS);
}

zv::ITpx3Clusters* DevCtrlTpx3::tpx3Clusters(unsigned long index) const
{
    return ofFormat<zv::ITpx3Clusters>(acqData(index), ZV_DATAFORMAT_TPX3_CLUSTERS);
}

zv::ITpx3Pixels* DevCtrlTpx3::lastTpx3Pixels() const
{
    const unsigned n = acqDataCount();
    return n ? tpx3Pixels(n - 1) : nullptr;
}

zv::ITpx3Clusters* DevCtrlTpx3::lastTpx3Clusters() const
{
    const unsigned n = acqDataCount();
    return n ? tpx3Clusters(n - 1) : nullptr;
}

template <typename Op>
void DevCtrlTpx3::onLastPixelData(Op op)
{
    zv::IMpxFrame* preview = nullptr;
    if (zv::ITpx3Pixels* pixels = lastTpx3Pixels()) {
        op(pixels);
        preview = pixels->previewMpxFrame();
        pixels->decRefCount();
    } else if (zv::ITpx3Clusters* clusters = lastTpx3Clusters()) {
        op(clusters);
        preview = clusters->previewMpxFrame();
        clusters->decRefCount();
    }
    if (preview)
        setFrame(preview); // takes the preview's reference
}

void DevCtrlTpx3::setFadeWindowSize(double seconds)
{
    onLastPixelData([seconds](auto* data) { data->setFadeWindowSize(seconds); });
}

void DevCtrlTpx3::setFrameType(int type)
{
    onLastPixelData([type](auto* data) { data->setFrameType(type); });
}

double DevCtrlTpx3::fadeWindowSize() const
{
    double seconds = 0;
    if (zv::ITpx3Pixels* pixels = lastTpx3Pixels()) {
        seconds = pixels->fadeWindowSize();
        pixels->decRefCount();
    } else if (zv::ITpx3Clusters* clusters = lastTpx3Clusters()) {
        seconds = clusters->fadeWindowSize();
        clusters->decRefCount();
    }
    return seconds;
}

void DevCtrlTpx3::onNewData(int)
{
    zv::IData* data = mDev ? mDev->lastAcqDataRefInc() : nullptr;
    if (!data)
        return;
    const uint32_t format = data->dataFormat();
    zv::IMpxFrame* preview = nullptr;
    if (format == ZV_DATAFORMAT_TPX3_PIXELS) {
        if (auto* pixels = dynamic_cast<zv::ITpx3Pixels*>(data)) {
            mPixelCount = static_cast<unsigned>(pixels->totalPixelCount());
            preview = pixels->previewMpxFrame();
        }
    } else if (format == ZV_DATAFORMAT_TPX3_CLUSTERS) {
        if (auto* clusters = dynamic_cast<zv::ITpx3Clusters*>(data)) {
            mPixelCount = static_cast<unsigned>(clusters->totalPixelCount());
            preview = clusters->previewMpxFrame();
        }
    }
    if (mAutoUpdate.load() && mPixCfgType.load() == PixCfgFrame) {
#ifdef DEVHELM_IMAGE_PROPS
        if (mImageProps)
            mImageProps->onAcqDataChanged(data);
#endif
        if (preview)
            setFrame(preview); // takes the preview's reference
        preview = nullptr;
    }
    if (preview)
        preview->destroy();
    data->decRefCount();
}

void DevCtrlTpx3::showAcqFrame(unsigned long index)
{
    if (index >= acqFrameCount())
        return;
    if (isDataDriven() && loadedCount() == 0)
        onNewData(0);
    else
        DevCtrlMpx::showAcqFrame(index);
}

void DevCtrlTpx3::showPixCfgFrames(bool show)
{
    mPixCfgTabsShown = show;
    if (!mTabBar)
        return;
    const QSignalBlocker block(mTabBar);
    removeAllFrameTabs();
    if (show) {
        for (const char* name : {"Frame", "Mask", "Test", "THL"})
            mTabBar->addTab(name);
        mTabBar->show();
        onCurrentTabChanged(0);
    } else {
        mTabBar->hide();
        if (mPixCfgFrame)
            mPixCfgFrame->decRefCount();
        mPixCfgFrame = nullptr;
        mPixCfgType = PixCfgFrame;
        onShowFrame();
    }
}

int DevCtrlTpx3::shiftThlOver(double limit, int) { return shiftByPolarity(limit, true); }
int DevCtrlTpx3::shiftThlUnder(double limit, int) { return shiftByPolarity(limit, false); }

int DevCtrlTpx3::shiftByPolarity(double limit, bool over)
{
    zv::IMpxFrame* f = currentSubFrameOrFrame(true);
    if (!f)
        return -1;
    zv::IMpxPixCfg* copy = mDev ? mDev->createCopyOfPixCfg() : nullptr;
    zv::IMpxPixCfg* own = mDev ? mDev->pixCfg() : nullptr;
    if (!copy || !own) {
        if (copy)
            copy->destroy();
        f->decRefCount();
        return -1;
    }
    const std::vector<double> values = frameValues(f);
    const bool positive = mDev->isPolarityPositive(-1);
    const int maxThl = own->maxThl();
    const uint64_t pixels = std::min<uint64_t>(values.size(), uint64_t(mDev->width()) * mDev->height());
    for (uint64_t i = 0; i < pixels; ++i) {
        const double v = values[i];
        if (over ? !(v > limit) : !(v < limit))
            continue;
        const int step = (over == positive) ? 1 : -1;
        const int next = int(copy->thl(uint32_t(i))) + step;
        if (next < 0 || next > maxThl)
            copy->mask(uint32_t(i), true);
        else
            copy->setThl(uint32_t(i), static_cast<uint8_t>(next));
    }
    mDev->setPixCfg(copy);
    copy->destroy();
    f->decRefCount();
    return 0;
}

void DevCtrlTpx3::loadSettings(zv::ISettings* settings)
{
    DevCtrlMpx::loadSettings(settings);
    if (!settings)
        return;
    TpParamsTpx3& tp = mTpParams.tpx3;
    tp.count = static_cast<uint32_t>(settings->getInt("TpPars", "Count", int32_t(tp.count)));
    tp.digital = settings->getBool("TpPars", "Digital", tp.digital);
    tp.external = settings->getBool("TpPars", "External", tp.external);
    tp.manualTestBits = settings->getBool("TpPars", "ManualTpBits", tp.manualTestBits);
    tp.period = settings->getDouble("TpPars", "Period", tp.period);
    tp.phase = static_cast<uint8_t>(settings->getDouble("TpPars", "Phase", tp.phase));
    tp.autoCtpr = settings->getBool("TpPars", "AutoCtpr", tp.autoCtpr);
    tp.charge = static_cast<uint32_t>(settings->getInt("TpPars", "Charge", int32_t(tp.charge)));
    mAcqParamsTpx3.timeDataDriven = settings->getDouble("Acq", "TimeDataDriven", mAcqParamsTpx3.timeDataDriven);
}

void DevCtrlTpx3::saveSettings(zv::ISettings* settings)
{
    if (settings) {
        const TpParamsTpx3& tp = mTpParams.tpx3;
        settings->setInt("TpPars", "Count", int32_t(tp.count));
        settings->setBool("TpPars", "Digital", tp.digital);
        settings->setBool("TpPars", "External", tp.external);
        settings->setBool("TpPars", "ManualTpBits", tp.manualTestBits);
        settings->setDouble("TpPars", "Period", tp.period);
        settings->setDouble("TpPars", "Phase", tp.phase);
        settings->setBool("TpPars", "AutoCtpr", tp.autoCtpr);
        settings->setInt("TpPars", "Charge", int32_t(tp.charge));
        settings->setDouble("Acq", "TimeDataDriven", mAcqParamsTpx3.timeDataDriven);
    }
    DevCtrlMpx::saveSettings(settings);
}

void DevCtrlTpx3::adjustAcqRecord(zv::_MpxAcqParams& acq, const AcqParams& params)
{
    // Data-driven kinds measure for the data-driven time; only test-pulse frames (2, 4) use
    // the test-pulse spacing; this family never asks for refreshes.
    if (params.type == 3 || params.type == 5)
        acq.time = mAcqParamsTpx3.timeDataDriven;
    acq.spacing = params.type == 2 || params.type == 4 ? params.tpSpacing : params.spacing;
    acq.refreshDacs = false;
    acq.refreshPixCfg = false;
}

void DevCtrlTpx3::run()
{
    mPixelCount = 0;
    const uint32_t type = mRunParams.type;
    const bool testPulses = type == 2 || type == 4 || type == 5;
    runAcquisition(testPulses ? mTpParams.familyBlock() : nullptr);
}

} // namespace PluginDevhelm
