/*
 * Drives one device through the shared base controller and adds its threshold, its fifth
 * configuration tab and its test-pulse settings. A threshold from a caller passes through mHeld,
 * which keeps it while run() is under way; otherwise it goes straight to setThresholdImpl. A kept
 * value is flushed by onAcqFinish or by the end of run(). Chip and flags of a threshold call
 * follow from the chip count and a cached calibrated flag, which the constructor and
 * onDevStgChanged refresh. Tab order matters, because the base class turns a tab index directly
 * into the kind of matrix to show.
 */
#include "devctrlmpx2.h"

#include <QSignalBlocker>
#include <QTabBar>

#include <vector>

#include "databuff.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx2.h"
#include "thresholdrule.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"

namespace PluginDevhelm {

const QString MODES[4] = {"Medipix", "ToT", "1 Hit", "Timepix"};

void loadMpx2TpSettings(zv::ISettings* settings, TpParamsMpx2& tp)
{
    if (!settings)
        return;
    // The unsigned count travels as a signed 32-bit integer and is cast back here, so large values
    // survive: 3000000000 is stored as -1294967296 and reads as 3000000000 again.
    tp.count = static_cast<uint32_t>(settings->getInt("TpPars", "Count", int32_t(tp.count)));
    tp.height = settings->getDouble("TpPars", "Height", tp.height);
    tp.manualTestBits = settings->getBool("TpPars", "ManualTpBits", tp.manualTestBits);
    tp.period = settings->getDouble("TpPars", "Period", tp.period);
}

void saveMpx2TpSettings(zv::ISettings* settings, const TpParamsMpx2& tp)
{
    if (!settings)
        return;
    settings->setInt("TpPars", "Count", int32_t(tp.count));
    settings->setDouble("TpPars", "Height", tp.height);
    settings->setBool("TpPars", "ManualTpBits", tp.manualTestBits);
    settings->setDouble("TpPars", "Period", tp.period);
}

DevCtrlMpx2::DevCtrlMpx2(zv::IZarvo* zarvo, zv::IDevMpx2* dev, QMpxFrame* frame, QTabBar* tabBar)
    : DevCtrlMpx(zarvo, dev, frame, tabBar), mDev2(dev)
{
    // The controller's address travels as the user value, from which the static callback recovers
    // the object.
    if (mDev2)
        mDev2->registerEvent("TpxClockChanged", &DevCtrlMpx2::onTpxClockChangedFunc, reinterpret_cast<long>(this));
    if (mTabBar) {
        // QTabBar emits currentChanged when the first tab enters an empty bar; blocking keeps that
        // from reaching slots while the object is still being built.
        const QSignalBlocker block(mTabBar);
        addPixCfgTabs();
    }
    getThresholdCalibrated();
}

DevCtrlMpx2::~DevCtrlMpx2()
{
    // This runs while the members and overrides of this class still exist. Once the base
    // destructor is entered, mHeld is gone and virtual calls reach only the base versions.
    endListenersAndWorkers();
    if (mDev2)
        mDev2->unregisterEvent("TpxClockChanged", &DevCtrlMpx2::onTpxClockChangedFunc, reinterpret_cast<long>(this));
}

void DevCtrlMpx2::onTpxClockChangedFunc(long, long user) { emit reinterpret_cast<DevCtrlMpx2*>(user)->sigTpxClockChanged(); }

void DevCtrlMpx2::addPixCfgTabs()
{
    for (const char* name : {"Frame", "Mask", "Test", "THL"})
        mTabBar->addTab(name);
    mTabBar->addTab(mDev2 && mDev2->isTimepix() ? "Mode" : "THH");
}

zv::IDevMpx2* DevCtrlMpx2::device() { return mDev2; }

bool DevCtrlMpx2::isThresholdCalibrated() const { return mCalibrated.load(); }

bool DevCtrlMpx2::getThresholdCalibrated()
{
    // The answer is kept in an atomic, so threshold calls can pick their flags from it without
    // asking the chips again.
    const bool calibrated = everyChipCalibrated(mDev2);
    mCalibrated = calibrated;
    return calibrated;
}

void DevCtrlMpx2::onDevStgChanged() { getThresholdCalibrated(); }

int DevCtrlMpx2::thresholdChip() { return thresholdChipFor(mDev2 ? mDev2->chipCount() : 0); }

unsigned DevCtrlMpx2::thresholdFlags() const
{
    return thresholdFlagsFor(mCalibrated.load(), mDev2 ? mDev2->chipCount() : 0);
}

// Reads with the same chip and flags as setThresholdImpl, so the result is in the unit that a new
// value is given in. Without a device it is 0.
double DevCtrlMpx2::threshold() { return mDev2 ? mDev2->threshold(thresholdChip(), thresholdFlags()) : 0; }

void DevCtrlMpx2::setThresholdImpl(double value)
{
    if (mDev2)
        mDev2->setThreshold(thresholdChip(), value, thresholdFlags());
}

void DevCtrlMpx2::setThreshold(double value)
{
    // A true result means the value was kept for later, and the device is not touched now.
    if (!mHeld.holdWhileRunning(value))
        setThresholdImpl(value);
}

void DevCtrlMpx2::applyPendingThreshold()
{
    // Both onAcqFinish and run() come here; whichever takes the value first sets it, and the other
    // finds nothing waiting.
    double value = 0;
    if (mHeld.take(&value))
        setThresholdImpl(value);
}

void DevCtrlMpx2::onAcqFinish(long frameNumber)
{
    applyPendingThreshold();
    DevCtrlMpx::onAcqFinish(frameNumber);
}

void DevCtrlMpx2::setTpxMode(int mode)
{
    zv::IMpxPixCfg* cfg = mDev ? mDev->pixCfg() : nullptr;
    if (!cfg || cfg->pixCfgType() != ZV_PIXCFG_TPX)
        return;
    // Only the low byte counts: 258 becomes mode 2.
    if (auto* tpx = dynamic_cast<zv::IMpx2TpxPixCfg*>(cfg))
        tpx->setModeAll(static_cast<uint8_t>(mode & 0xFF));
}

void DevCtrlMpx2::loadSettings(zv::ISettings* settings)
{
    DevCtrlMpx::loadSettings(settings);
    loadMpx2TpSettings(settings, mTpParams.mpx2);
}

void DevCtrlMpx2::saveSettings(zv::ISettings* settings)
{
    saveMpx2TpSettings(settings, mTpParams.mpx2);
    DevCtrlMpx::saveSettings(settings);
}

void DevCtrlMpx2::adjustAcqRecord(zv::_MpxAcqParams& acq, const AcqParams& params)
{
    // Integral test pulses keep the frame spacing in this family.
    if (params.type == 4)
        acq.spacing = params.spacing;
}

void DevCtrlMpx2::run()
{
    // Marked before the run parameters are read, so a threshold given while the run is starting is
    // already held.
    mHeld.setRunning(true);
    const uint32_t type = mRunParams.type;
    const bool testPulses = type == 2 || type == 4;
    runAcquisition(testPulses ? mTpParams.familyBlock() : nullptr);
    // The mark must fall before the last flush. In the other order, a value arriving between the
    // two steps would be held with no later step of this run to set it.
    mHeld.setRunning(false);
    // A threshold given after the last frame waits no longer than the run.
    applyPendingThreshold();
}

void DevCtrlMpx2::showPixCfgFrames(bool show)
{
    switchPixCfgTabs(show, {"Frame", "Mask", "Test", "THL", mDev2 && mDev2->isTimepix() ? "Mode" : "THH"});
}

void DevCtrlMpx2::showPixCfgFrame(PixCfgType type)
{
    if (type != PixCfgThh) {
        DevCtrlMpx::showPixCfgFrame(type);
        return;
    }
    if (!mDev2)
        return;
    zv::IMpxPixCfg* cfg = mDev2->pixCfg();
    zv::DataBuff<uint8_t> bytes;
    // A configuration that fits neither cast leaves the buffer empty, and showByteMatrix then gets
    // size 0.
    if (auto* tpx = dynamic_cast<zv::IMpx2TpxPixCfg*>(cfg); tpx && mDev2->isTimepix())
        tpx->modeMatrix(&bytes, false);
    else if (auto* mxr = dynamic_cast<zv::IMpx2MxrPixCfg*>(cfg))
        mxr->thhMatrix(&bytes, false);
    showByteMatrix(bytes.data(), bytes.size());
}

int DevCtrlMpx2::togglePixCfg(unsigned x, unsigned y, PixelArea area, QList<QRect> rects)
{
    if (mPixCfgType.load() != PixCfgThh)
        return DevCtrlMpx::togglePixCfg(x, y, area, rects);
    // Timepix modes are not edited by clicking, so the click is accepted with 0 and changes
    // nothing.
    if (!mDev2 || mDev2->isTimepix())
        return 0;
    auto* mxr = dynamic_cast<zv::IMpx2MxrPixCfg*>(mDev2->pixCfg());
    const uint32_t w = mDev2->width(), h = mDev2->height();
    // Without an MXR configuration the result is 0 even for a position outside the chip; with one,
    // such a position gives -1.
    if (!mxr || x >= w || y >= h)
        return mxr ? -1 : 0;
    if (area == AreaColumn) {
        mxr->incThhColumn(x, 1, true);
    } else if (area == AreaRow) {
        mxr->incThhRow(y, 1, true);
    } else if (area == AreaPixel) {
        // Pixels are numbered row by row: x 3, y 2 on a width of 256 is index 515.
        const uint32_t index = x + y * w;
        // No wrap: the largest adjustment stays.
        if (mxr->thh(index) < mxr->maxThh())
            mxr->setThh(index, static_cast<uint8_t>(mxr->thh(index) + 1));
    }
    return 0;
}

void DevCtrlMpx2::savePixCfg() { pixCfgFile(true, fifthTabFilter(), fifthTabKind(), true); }
void DevCtrlMpx2::openPixCfg() { pixCfgFile(false, fifthTabFilter(), fifthTabKind(), true); }

QString DevCtrlMpx2::fifthTabFilter() const
{
    return mDev2 && mDev2->isTimepix() ? "Ascii Timepix mode Matrix (*.txt)" : "Ascii THH adj. bits Matrix (*.txt)";
}

uint32_t DevCtrlMpx2::fifthTabKind() const { return mDev2 && mDev2->isTimepix() ? ZV_PIXCFG_TPXMODE : ZV_PIXCFG_THH; }

QString DevCtrlMpx2::onFrameTooltip(unsigned x, unsigned y, double value)
{
    // The range test keeps the index inside MODES: 2.7 is cut to 2 and reads "1 Hit", while 4 or
    // NaN goes to the base text.
    if (mPixCfgType.load() == PixCfgThh && mDev2 && mDev2->isTimepix() && value >= 0 && value < 4) {
        const int mode = static_cast<int>(value);
        DevCtrlMpx::onFrameTooltip(x, y, value); // the panels follow the cursor as always
        return QString("[%1,%2]=%3").arg(x).arg(y).arg(MODES[mode]);
    }
    return DevCtrlMpx::onFrameTooltip(x, y, value);
}

} // namespace PluginDevhelm
