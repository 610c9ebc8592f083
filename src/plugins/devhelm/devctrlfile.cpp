/*
 * Replays recorded data through the base controller's run: startAcq copies the settings into
 * mRunParams, the worker enters run, and runRecords hands the device an unending repeat of that
 * series. AcqFinished events come back through onAcqFinish, which signals progress and refreshes
 * the displayed frame. Data lookups go straight to the device, bypassing the base class's loaded
 * files.
 */
#include "devctrlfile.h"

namespace PluginDevhelm {

double nowSeconds();

DevCtrlFile::DevCtrlFile(zv::IZarvo* zarvo, zv::IDevFile* dev, QMpxFrame* frame, QTabBar* tabBar)
    : DevCtrlMpx(zarvo, dev, frame, tabBar), mDevFile(dev)
{
}

DevCtrlFile::~DevCtrlFile() { endListenersAndWorkers(); }

zv::IDevFile* DevCtrlFile::devFile() { return mDevFile; }

void DevCtrlFile::setData(QString path)
{
    if (mDevFile)
        mDevFile->setData(path.toUtf8().constData());
}

void DevCtrlFile::stopAcq()
{
    if (mDevFile)
        mDevFile->abortOperation();
}

unsigned DevCtrlFile::acqDataCount() const { return mDevFile ? mDevFile->acqDataCount() : 0; }

unsigned DevCtrlFile::acqFrameCount() const { return acqDataCount(); }

zv::IData* DevCtrlFile::acqData(unsigned long index) const
{
    return mDevFile ? mDevFile->acqDataRefInc(static_cast<uint32_t>(index)) : nullptr;
}

zv::IMpxFrame* DevCtrlFile::frame(unsigned long index) const
{
    zv::IData* data = acqData(index);
    if (!data)
        return nullptr;
    // The frame gets its own reference before the data item's is dropped, so it outlives that
    // release; the caller must drop it.
    zv::IMpxFrame* f = data->asIMpxFrame(0);
    if (f)
        f->incRefCount();
    data->decRefCount();
    return f;
}

void DevCtrlFile::run()
{
    const AcqParams p = mRunParams;
    // The file device refuses a request that names an output file: none is given.
    const zv::_MpxAcqParams acq{ZV_ACQTYPE_FRAMES, p.count, p.time, 0, 0, 0, 1, p.type == 1, false, false, nullptr};
    // runRecords resets mCurAcq but not the series counter, so the last replay's value is cleared
    // here.
    mCurRepeat = 0;
    runRecords(acq, zv::_MpxRepeatParams{0xFFFFFFFFu, 0, 0, 0}, nullptr);
}

void DevCtrlFile::onAcqFinish(long n)
{
    if (n < 0)
        return; // the failure arrives with doAcquisition's result as well
    mCurAcq = static_cast<uint32_t>(n);
    const unsigned fc = acqFrameCount();
    const uint32_t count = mRunParams.count;
    emit acqSingleFinished();
    emit progress(count ? static_cast<double>(n) / count * 100.0 : 0.0, static_cast<unsigned>(n));
    emit acqFrameCountChange(static_cast<int>(fc));
    // Without a device fc is 0, so this return also guards the mDevFile call below.
    if (fc == 0 || !mAutoUpdate.load() || mPixCfgType.load() != PixCfgFrame)
        return;
    const double t = nowSeconds();
    // Index 0 and the last one bypass the throttle: with count 100, index 37 coming 0.05 s after
    // the previous display is skipped, while index 100 is shown.
    const bool always = n == 0 || static_cast<uint64_t>(n) == count;
    if (!always && !(t - mLastDisplayTime > 0.1 && mDisplayReady.load()))
        return;
    mLastDisplayTime = t;
    zv::IMpxFrame* f = mDevFile->lastAcqFrameRefInc();
    setCurrentFrame(f);
    if (f)
        f->decRefCount();
    mDisplayReady = false;
    emit sigShowFrame();
    onAcqDataChanged();
}

} // namespace PluginDevhelm
