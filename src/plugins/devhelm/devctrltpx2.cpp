/*
 * Runs a Timepix2 device on top of the shared DevCtrlMpx controller. A new threshold goes straight
 * to the device when idle; during a run mHeld keeps it until onAcqFinish or the end of run()
 * applies it. The chip and flags of threshold calls follow from the chip count and a cached
 * calibration flag, which is refreshed at construction and on device setting changes. The file
 * dialogs turn the chosen filter text into the file kind passed to the device's pixel
 * configuration.
 */
#include "devctrltpx2.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalBlocker>
#include <QTabBar>

#include "qmyfiledialog.h"
#include "qtutils.h"
#include "zv/IDevTpx2.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"
#include "zv/ISettings.h"

namespace PluginDevhelm {

namespace {

// The order must follow PixCfgMask to PixCfgThl and the file kinds 1 to 3, since both are turned
// into an index by subtracting one.
const char* const kMatrixFilters[3] = {"Ascii Mask Matrix (*.txt)", "Ascii Test Bit Matrix (*.txt)",
                                       "Ascii THL adj. bits Matrix (*.txt)"};

} // namespace

int pixCfgFileKind(const QString& filter)
{
    // The whole filter text must match. The THL text at index 2 gives kind 3; an empty or binary
    // filter falls through to 0.
    for (int kind = 1; kind <= 3; ++kind)
        if (filter == kMatrixFilters[kind - 1])
            return kind;
    return 0;
}

QString pixCfgFileFilters(DevCtrlMpx::PixCfgType shown)
{
    // The binary format is offered on every tab, and a matrix tab adds its own text format. Qt
    // separates filters with two semicolons.
    QString filters = "Binary Pixel Configuration (*.bpc)";
    if (shown >= DevCtrlMpx::PixCfgMask && shown <= DevCtrlMpx::PixCfgThl)
        filters += QString(";;") + kMatrixFilters[shown - 1];
    return filters;
}

// The event is registered with this object as user value, which the static callback casts back.
DevCtrlTpx2::DevCtrlTpx2(zv::IZarvo* zarvo, zv::IDevTpx2* dev, QMpxFrame* frame, QTabBar* tabBar)
    : DevCtrlMpx(zarvo, dev, frame, tabBar), mDevTpx2(dev)
{
    if (mDevTpx2)
        mDevTpx2->registerEvent(ZV_EVENT_TPX2STG_CHANGED, &DevCtrlTpx2::onTpx2StgChangedWrapper,
                                reinterpret_cast<long>(this));
    if (mTabBar) {
        // Adding the first tab to an empty QTabBar changes its current index, so signals are
        // blocked to keep connected slots from running during construction.
        const QSignalBlocker block(mTabBar);
        for (const char* name : {"Frame", "Mask", "Test", "THL"})
            mTabBar->addTab(name);
    }
    getThresholdCalibrated();
}

DevCtrlTpx2::~DevCtrlTpx2()
{
    // Comes first, while mHeld and this class's overrides still exist; by the time the base
    // destructor runs they are gone.
    endListenersAndWorkers();
    // Uses the same event, function and user value as the registration in the constructor.
    if (mDevTpx2)
        mDevTpx2->unregisterEvent(ZV_EVENT_TPX2STG_CHANGED, &DevCtrlTpx2::onTpx2StgChangedWrapper,
                                  reinterpret_cast<long>(this));
}

void DevCtrlTpx2::onTpx2StgChangedWrapper(long, long user) { emit reinterpret_cast<DevCtrlTpx2*>(user)->sigTpx2StgChanged(); }

zv::IDevTpx2* DevCtrlTpx2::device() { return mDevTpx2; }
bool DevCtrlTpx2::isThresholdCalibrated() const { return mCalibrated.load(); }

// Stores the result in an atomic, so thresholdFlags() and isThresholdCalibrated() read it without
// asking the device again.
bool DevCtrlTpx2::getThresholdCalibrated()
{
    const bool calibrated = everyChipCalibrated(mDevTpx2);
    mCalibrated = calibrated;
    return calibrated;
}

void DevCtrlTpx2::onDevStgChanged() { getThresholdCalibrated(); }

int DevCtrlTpx2::thresholdChip() { return thresholdChipFor(mDevTpx2 ? mDevTpx2->chipCount() : 0); }

unsigned DevCtrlTpx2::thresholdFlags() const
{
    return thresholdFlagsFor(mCalibrated.load(), mDevTpx2 ? mDevTpx2->chipCount() : 0);
}

// Reads with the same chip and flags that setThresholdImpl writes with, so both refer to the same
// threshold. Gives 0 without a device.
double DevCtrlTpx2::threshold() { return mDevTpx2 ? mDevTpx2->threshold(thresholdChip(), thresholdFlags()) : 0; }

void DevCtrlTpx2::setThresholdImpl(double value)
{
    if (mDevTpx2)
        mDevTpx2->setThreshold(thresholdChip(), value, thresholdFlags());
}

void DevCtrlTpx2::setThreshold(double value)
{
    // A true result means the value was kept for later, so the device must not be touched now.
    if (!mHeld.holdWhileRunning(value))
        setThresholdImpl(value);
}

// Does nothing when no value waits, so both onAcqFinish and run() can call it unconditionally.
void DevCtrlTpx2::applyHeldThreshold()
{
    double value = 0;
    if (mHeld.take(&value))
        setThresholdImpl(value);
}

int DevCtrlTpx2::opMode() { return mDevTpx2 ? mDevTpx2->operationMode() : 0; }

void DevCtrlTpx2::setOpMode(int mode)
{
    if (mDevTpx2)
        mDevTpx2->setOperationMode(mode);
}

void DevCtrlTpx2::onAcqFinish(long frameNumber)
{
    // The waiting threshold is set before the base class handles the finished acquisition.
    applyHeldThreshold();
    DevCtrlMpx::onAcqFinish(frameNumber);
}

void DevCtrlTpx2::adjustAcqRecord(zv::_MpxAcqParams& acq, const AcqParams& params)
{
    // Integral test pulses keep the frame spacing.
    if (params.type == 4)
        acq.spacing = params.spacing;
}

void DevCtrlTpx2::run()
{
    // Set before the acquisition starts, so that a threshold arriving from its first moment is
    // held.
    mHeld.setRunning(true);
    const uint32_t type = mRunParams.type;
    // Only types 2 and 4 pass the test pulse block; the others pass null.
    runAcquisition(type == 2 || type == 4 ? mTpParams.familyBlock() : nullptr);
    // Must come before the last applyHeldThreshold(). In the other order, a value arriving between
    // the two would be held with no call left in this run to apply it.
    mHeld.setRunning(false);
    // A threshold given after the last frame waits no longer than the run.
    applyHeldThreshold();
}

// The names repeat the constructor's tabs in the same order.
void DevCtrlTpx2::showPixCfgFrames(bool show) { switchPixCfgTabs(show, {"Frame", "Mask", "Test", "THL"}); }

void DevCtrlTpx2::savePixCfg()
{
    if (!mDevTpx2 || !mDevTpx2->pixCfg())
        return;
    QString selected;
    const QString path = QMyFileDialog::getSaveFileName(nullptr, "Save Pixel Configuration",
                                                        QLastDir("devctrl/savepixcfg"),
                                                        pixCfgFileFilters(mPixCfgType.load()), &selected, {}, "");
    // An empty path means the dialog was cancelled.
    if (path.isEmpty())
        return;
    // The selected filter decides the format, not the extension typed. The temporary UTF-8 buffer
    // lives until the call returns.
    mDevTpx2->pixCfg()->saveToFile(QDir::toNativeSeparators(path).toUtf8().constData(),
                                   uint32_t(pixCfgFileKind(selected)));
}

void DevCtrlTpx2::openPixCfg()
{
    if (!mDevTpx2 || !mDevTpx2->pixCfg())
        return;
    QString selected;
    const QString path = QMyFileDialog::getOpenFileName(nullptr, "Open Pixel Configuration",
                                                        QLastDir("devctrl/openpixcfg"),
                                                        pixCfgFileFilters(mPixCfgType.load()), &selected);
    if (path.isEmpty())
        return;
    const QString native = QDir::toNativeSeparators(path);
    mDevTpx2->pixCfg()->loadFromFile(native.toUtf8().constData(), uint32_t(pixCfgFileKind(selected)));
    // The DAC values saved beside the configuration: the whole name plus ".dacs".
    const QString dacsPath = native + ".dacs";
    // Opening "a.bpc" also looks for "a.bpc.dacs"; without that file the DACs stay as they are.
    if (QFileInfo::exists(dacsPath) && mDevTpx2->dacs())
        mDevTpx2->dacs()->loadFromFile(dacsPath.toUtf8().constData());
}

void DevCtrlTpx2::loadSettings(zv::ISettings* settings)
{
    DevCtrlMpx::loadSettings(settings);
    if (!settings)
        return;
    // The keys every family shares; they hold the Medipix2 block, the Timepix2 block keeps
    // its own defaults.
    TpParamsMpx2& tp = mTpParams.mpx2;
    // Each current value doubles as the default, so a missing key leaves it unchanged.
    tp.count = static_cast<uint32_t>(settings->getInt("TpPars", "Count", int32_t(tp.count)));
    tp.height = settings->getDouble("TpPars", "Height", tp.height);
    tp.manualTestBits = settings->getBool("TpPars", "ManualTpBits", tp.manualTestBits);
    tp.period = settings->getDouble("TpPars", "Period", tp.period);
}

void DevCtrlTpx2::saveSettings(zv::ISettings* settings)
{
    // Null settings skip this block only; the base class is still called. The keys must stay the
    // same as those in loadSettings.
    if (settings) {
        const TpParamsMpx2& tp = mTpParams.mpx2;
        settings->setInt("TpPars", "Count", int32_t(tp.count));
        settings->setDouble("TpPars", "Height", tp.height);
        settings->setBool("TpPars", "ManualTpBits", tp.manualTestBits);
        settings->setDouble("TpPars", "Period", tp.period);
    }
    DevCtrlMpx::saveSettings(settings);
}

} // namespace PluginDevhelm
