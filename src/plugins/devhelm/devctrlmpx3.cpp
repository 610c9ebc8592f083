/*
 * Drives one device with eight separately addressed thresholds and a tab set that depends on its
 * operation mode. While run() is under way, setThreshold parks values in a table guarded by
 * mThresholdLock; onAcqFinish and the end of run() empty it through applyPendingThresholds. Tabs
 * are identified by their text, since the same index means different things in different modes.
 * Matrix tabs are drawn by showPixCfgFrame and frame tabs by the base class's frame display. The
 * test-pulse settings use the load and save functions shared with the Medipix2 controller.
 */
#include "devctrlmpx3.h"

#include <QSignalBlocker>
#include <QTabBar>

#include "databuff.h"
#include "devctrlmpx2.h"
#include "thresholdrule.h"
#include "zv/IDevMpx3.h"
#include "zv/IMpxPixCfg.h"

namespace PluginDevhelm {

namespace {

// What a tab of the pixel-configuration tab set shows.
struct TabKind {
    DevCtrlMpx::PixCfgType type;
    int subFrame; // the frame tabs' sub-frame, -1 for the matrix tabs
};

// Works from the text because positions shift with the mode: index 2 is "Mask" when there are two
// frame tabs and "Test" when there is one. A text not tested for, "TH1" among them, counts as the
// THH matrix.
TabKind tabKind(const QString& text)
{
    if (text == "TH1 Frame")
        return {DevCtrlMpx::PixCfgFrame, 1};
    if (text == "Frame" || text == "TH0 Frame")
        return {DevCtrlMpx::PixCfgFrame, 0};
    if (text == "Mask")
        return {DevCtrlMpx::PixCfgMask, -1};
    if (text == "Test")
        return {DevCtrlMpx::PixCfgTest, -1};
    if (text == "TH0")
        return {DevCtrlMpx::PixCfgThl, -1};
    return {DevCtrlMpx::PixCfgThh, -1};
}

} // namespace

QStringList mpx3TabTexts(int operationMode)
{
    if (operationMode == ZV_MPX3_OPM_SPM_2CH)
        return {"TH0 Frame", "TH1 Frame", "Mask", "Test", "TH0", "TH1"};
    if (operationMode == ZV_MPX3_OPM_SPM_1CH)
        return {"Frame", "Mask", "Test", "TH0"};
    // Modes other than the two above get one frame tab and both threshold matrices.
    return {"Frame", "Mask", "Test", "TH0", "TH1"};
}

DevCtrlMpx3::DevCtrlMpx3(zv::IZarvo* zarvo, zv::IDevMpx3* dev, QMpxFrame* frame, QTabBar* tabBar)
    : DevCtrlMpx(zarvo, dev, frame, tabBar), mDev3(dev)
{
    // The same event, function and user value must be passed to unregisterEvent in the destructor.
    if (mDev3)
        mDev3->registerEvent(ZV_EVENT_MPX3OPM_CHANGED, &DevCtrlMpx3::onOperationModeChangedFunc,
                             reinterpret_cast<long>(this));
    if (mTabBar) {
        const QSignalBlocker block(mTabBar);
        // A starting set only; showPixCfgFrames replaces it with the tabs of the mode the device
        // is in at that time.
        addTabs({"Frame", "Mask", "Test", "TH0", "TH1"});
    }
    getThresholdCalibrated();
}

DevCtrlMpx3::~DevCtrlMpx3()
{
    // Comes before this class's mutex and pending table are destroyed, as run() and onAcqFinish of
    // this class use them.
    endListenersAndWorkers();
    if (mDev3)
        mDev3->unregisterEvent(ZV_EVENT_MPX3OPM_CHANGED, &DevCtrlMpx3::onOperationModeChangedFunc,
                               reinterpret_cast<long>(this));
}

void DevCtrlMpx3::onOperationModeChangedFunc(long, long user)
{
    emit reinterpret_cast<DevCtrlMpx3*>(user)->sigOperationModeChanged();
}

void DevCtrlMpx3::addTabs(const QStringList& texts)
{
    for (const QString& text : texts)
        mTabBar->addTab(text);
}

zv::IDevMpx3* DevCtrlMpx3::device() { return mDev3; }

// ---------------------------------------------------------------------------------------
// Thresholds

void DevCtrlMpx3::getThresholdCalibrated()
{
    const uint32_t chips = mDev3 ? mDev3->chipCount() : 0;
    for (int index = 0; index < THRESHOLD_COUNT; ++index) {
        bool calibrated = true;
        // Stops at the first chip that is not calibrated: if chip 1 says no, chip 2 is not asked.
        for (uint32_t chip = 0; chip < chips && calibrated; ++chip)
            calibrated = mDev3->isThresholdCalibrated(int(chip), index);
        mCalibrated[size_t(index)] = calibrated;
    }
}

void DevCtrlMpx3::onDevStgChanged() { getThresholdCalibrated(); }

bool DevCtrlMpx3::isThresholdCalibrated(int index) const
{
    // An index outside 0 to 7 reads as not calibrated instead of reaching past the array.
    return index >= 0 && index < THRESHOLD_COUNT && mCalibrated[size_t(index)].load();
}

int DevCtrlMpx3::thresholdChip() { return thresholdChipFor(mDev3 ? mDev3->chipCount() : 0); }

unsigned DevCtrlMpx3::thresholdFlags(int index) const
{
    return thresholdFlagsFor(isThresholdCalibrated(index), mDev3 ? mDev3->chipCount() : 0);
}

double DevCtrlMpx3::threshold(int index)
{
    return mDev3 ? mDev3->threshold(thresholdChip(), index, thresholdFlags(index)) : 0;
}

int DevCtrlMpx3::setThresholdImpl(int index, double value)
{
    // The result is -1 without a device.
    return mDev3 ? mDev3->setThreshold(thresholdChip(), index, value, thresholdFlags(index)) : -1;
}

void DevCtrlMpx3::setThreshold(int index, double value)
{
    if (index < 0 || index >= THRESHOLD_COUNT)
        return;
    {
        // The lock covers the running mark and the table together, so a value is either parked
        // while the run is marked or sent on. It is released before the device call, which then
        // holds up no other thread at the table.
        std::lock_guard<std::mutex> hold(mThresholdLock);
        if (mThresholdRunning) {
            // One slot for an index: 5.0 and then 6.0 for index 3 during a frame leave only 6.0 to
            // be set.
            mPendingThresholds[size_t(index)] = value;
            mPending[size_t(index)] = true;
            return;
        }
    }
    setThresholdImpl(index, value);
}

bool DevCtrlMpx3::isThresholdPending(int index) const
{
    std::lock_guard<std::mutex> hold(mThresholdLock);
    return index >= 0 && index < THRESHOLD_COUNT && mPending[size_t(index)];
}

void DevCtrlMpx3::applyPendingThresholds()
{
    for (int index = 0; index < THRESHOLD_COUNT; ++index) {
        double value = 0;
        {
            // Taken anew for each index and dropped before the device call, so setThreshold can
            // park further values in between.
            std::lock_guard<std::mutex> hold(mThresholdLock);
            if (!mPending[size_t(index)])
                continue;
            // Cleared before the value is sent. A newer value that arrives during the device call
            // raises the mark again and is not lost.
            mPending[size_t(index)] = false;
            value = mPendingThresholds[size_t(index)];
        }
        setThresholdImpl(index, value);
    }
}

void DevCtrlMpx3::onAcqFinish(long frameNumber)
{
    // Waiting values reach the device before the base class handles the finished frame. The run is
    // still marked, so later ones are parked again.
    applyPendingThresholds();
    DevCtrlMpx::onAcqFinish(frameNumber);
}

// ---------------------------------------------------------------------------------------
// Acquisition

void DevCtrlMpx3::adjustAcqRecord(zv::_MpxAcqParams& acq, const AcqParams& params)
{
    // Types 1 and 2 leave the record as it was handed in.
    switch (params.type) {
    case 1:
    case 2: break;
    case 4:
        // Integral test pulses keep the frame spacing in this family.
        acq.spacing = params.spacing;
        break;
    default:
        // Every other kind is a plain frame acquisition for this family.
        acq.type = ZV_ACQTYPE_FRAMES;
        acq.integral = false;
        acq.spacing = params.spacing;
        break;
    }
}

void DevCtrlMpx3::run()
{
    {
        std::lock_guard<std::mutex> hold(mThresholdLock);
        mThresholdRunning = true;
    }
    const uint32_t type = mRunParams.type;
    const bool testPulses = type == 2 || type == 4;
    runAcquisition(testPulses ? mTpParams.familyBlock() : nullptr);
    {
        std::lock_guard<std::mutex> hold(mThresholdLock);
        // Falls before the final flush, so a value arriving from here on goes straight to the
        // device instead of into a table that this run no longer empties.
        mThresholdRunning = false;
    }
    // A threshold given after the last frame waits no longer than the run.
    applyPendingThresholds();
}

// ---------------------------------------------------------------------------------------
// Tabs and the THH matrix

void DevCtrlMpx3::showPixCfgFrames(bool show)
{
    // Set even without a tab bar, because onCurrentTabChanged, updateCurrentFrame and onShowFrame
    // decide by it.
    mPixCfgTabsShown = show;
    if (!mTabBar)
        return;
    const QSignalBlocker block(mTabBar);
    const int mode = mDev3 ? mDev3->operationMode() : 0;
    if (show) {
        removeAllFrameTabs();
        addTabs(mpx3TabTexts(mode));
        mTabBar->show();
        // The bar's own signals are blocked here, so the first tab is selected by a direct call.
        onCurrentTabChanged(0);
    } else {
        mTabBar->hide();
        removeAllFrameTabs();
        if (mPixCfgFrame)
            mPixCfgFrame->decRefCount();
        mPixCfgFrame = nullptr;
        // Set back before onShowFrame, since showFrame applies the filter, the normalisation and
        // the mask overlay only for this type.
        mPixCfgType = PixCfgFrame;
        onShowFrame();
    }
}

void DevCtrlMpx3::onCurrentTabChanged(int index)
{
    // Without the configuration tabs, the bar lists the sub-frames of the current frame and the
    // index is simply the sub-frame.
    if (!mPixCfgTabsShown) {
        mSubFrameIndex = index;
        updateCurrentFrame();
        return;
    }
    const QStringList texts = mpx3TabTexts(mDev3 ? mDev3->operationMode() : 0);
    // QTabBar reports -1 when it has no current tab; this and an index past the mode's list draw
    // the matrix kind already chosen.
    if (index < 0 || index >= texts.size()) {
        showPixCfgFrame(mPixCfgType.load());
        return;
    }
    const TabKind kind = tabKind(texts[index]);
    // Must be stored before updateCurrentFrame, which returns at once for any type but
    // PixCfgFrame.
    mPixCfgType = kind.type;
    if (kind.type == PixCfgFrame) {
        if (mPixCfgFrame)
            mPixCfgFrame->decRefCount();
        mPixCfgFrame = nullptr;
        mSubFrameIndex = kind.subFrame;
        updateCurrentFrame();
    } else {
        showPixCfgFrame(kind.type);
    }
}

void DevCtrlMpx3::showPixCfgFrame(PixCfgType type)
{
    if (type != PixCfgThh) {
        DevCtrlMpx::showPixCfgFrame(type);
        return;
    }
    auto* cfg = mDev3 ? dynamic_cast<zv::IMpx3PixCfg*>(mDev3->pixCfg()) : nullptr;
    zv::DataBuff<uint8_t> bytes;
    // With no fitting configuration the buffer stays empty and is shown with size 0.
    if (cfg)
        cfg->thhMatrix(&bytes, false);
    showByteMatrix(bytes.data(), bytes.size());
}

int DevCtrlMpx3::togglePixCfg(unsigned x, unsigned y, PixelArea area, QList<QRect> rects)
{
    if (mPixCfgType.load() != PixCfgThh)
        return DevCtrlMpx::togglePixCfg(x, y, area, rects);
    auto* cfg = mDev3 ? dynamic_cast<zv::IMpx3PixCfg*>(mDev3->pixCfg()) : nullptr;
    // Checked before the position: no fitting configuration gives 0, a pixel outside the chip
    // gives -1.
    if (!cfg)
        return 0;
    const uint32_t w = mDev3->width(), h = mDev3->height();
    if (x >= w || y >= h)
        return -1;
    if (area == AreaColumn) {
        cfg->incThhColumn(x, 1, true);
    } else if (area == AreaRow) {
        cfg->incThhRow(y, 1, true);
    } else if (area == AreaPixel) {
        // Row by row: on a width of 256, x 10 and y 1 give index 266.
        const uint32_t index = x + y * w;
        // No wrap: the largest adjustment stays.
        if (cfg->thh(index) < cfg->maxThh())
            cfg->setThh(index, static_cast<uint8_t>(cfg->thh(index) + 1));
    }
    return 0;
}

void DevCtrlMpx3::savePixCfg() { pixCfgFile(true, "Ascii THH adj. bits Matrix (*.txt)", ZV_PIXCFG_THH, true); }
void DevCtrlMpx3::openPixCfg() { pixCfgFile(false, "Ascii THH adj. bits Matrix (*.txt)", ZV_PIXCFG_THH, true); }

int DevCtrlMpx3::shiftThlOver(double value, int which)
{
    if (which != 1)
        return DevCtrlMpx::shiftThlOver(value, which);
    // Differs from shiftThlUnder only in the second argument, which picks the side of the limit.
    return editByLimit(value, true, true, AdjBits::Thh);
}

int DevCtrlMpx3::shiftThlUnder(double value, int which)
{
    if (which != 1)
        return DevCtrlMpx::shiftThlUnder(value, which);
    return editByLimit(value, false, true, AdjBits::Thh);
}

// ---------------------------------------------------------------------------------------
// Settings

void DevCtrlMpx3::loadSettings(zv::ISettings* settings)
{
    DevCtrlMpx::loadSettings(settings);
    // Comes after the base settings; saveSettings goes the other way round and writes this block
    // first.
    loadMpx2TpSettings(settings, mTpParams.mpx2);
}

void DevCtrlMpx3::saveSettings(zv::ISettings* settings)
{
    saveMpx2TpSettings(settings, mTpParams.mpx2);
    DevCtrlMpx::saveSettings(settings);
}

} // namespace PluginDevhelm
