// The acquisition side of the pixel-device controller: settings, event wiring, the run on
// the worker thread, progress and the display throttle, held DAC writes, status and lock.
#include "devctrlmpx.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QTabBar>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "heldfolder.h"
#include "jobdevicehold.h"
#include "retiredobjects.h"
#include "windowend.h"
#include "qmpxframe.h"
#include "zv/IMpxDacs.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zverrors.h"

#if __has_include("pnlimageprops.h")
#include "pnlimageprops.h"
#define DEVHELM_IMAGE_PROPS 1
#endif

namespace PluginDevhelm {

double nowSeconds()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

namespace {

DevCtrlMpx* self(long user) { return reinterpret_cast<DevCtrlMpx*>(user); }

// Polls until done() holds, at most for the bound; whether it held.
template <class Done>
bool pollUntil(Done done, std::chrono::milliseconds bound, std::chrono::microseconds step)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// The device events and their listeners, in registration order.
struct Listener {
    const char* event;
    zv::DevEventFunc func;
};

const Listener LISTENERS[] = {
    {"PixCfgChanged", [](long, long user) { self(user)->onPixCfgChanged(); }},
    {"AcqMeasStarted", [](long, long user) { emit self(user)->acqMeasStarted(); }},
    {"AcqMeasFinished", [](long, long user) { emit self(user)->acqMeasFinished(); }},
    {"AcqFinished", [](long value, long user) { self(user)->onAcqFinish(value); }},
    {"AcqSerieFinished", [](long value, long user) { self(user)->onAcqRepeatFinish(value); }},
    {"AcqSerieStarted", [](long value, long user) { self(user)->onAcqRepeatStart(value); }},
    {"AcqNewData", [](long value, long user) { emit self(user)->sigNewData(static_cast<int>(value)); }},
    {"DacsChanged", [](long, long user) { emit self(user)->sigDacsChanged(); }},
    {"DeviceStatusChanged", [](long, long user) { self(user)->onDeviceStatusChanged(); }},
    {"FiltersChanged", [](long, long user) { emit self(user)->sigFiltersChanged(); }},
    {"DeviceCfgChanged", [](long, long user) { self(user)->postDevStgChanged(); }},
    {"BiasChanged", [](long, long user) { emit self(user)->sigBiasChanged(); }},
    {"LockChanged", [](long, long user) { self(user)->onDevLockChanged(); }},
};

void coreFiltersChanged(long, long user) { emit self(user)->sigFiltersChanged(); }

// The core's acquisition bits and integral flag of an acquisition kind.
struct KindBits {
    uint32_t type;
    bool integral;
    bool testPulses;
};

KindBits kindBits(uint32_t kind)
{
    switch (kind) {
    case 1: return {ZV_ACQTYPE_FRAMES, true, false};
    case 2: return {ZV_ACQTYPE_TESTPULSES, false, true};
    case 3: return {ZV_ACQTYPE_DATADRIVEN, false, false};
    case 4: return {ZV_ACQTYPE_TESTPULSES, true, true};
    case 5: return {ZV_ACQTYPE_TESTPULSES | ZV_ACQTYPE_DATADRIVEN, false, true};
    default: return {ZV_ACQTYPE_FRAMES, false, false};
    }
}

} // namespace

zvwin::JobThreads& jobThreads()
{
    static zvwin::JobThreads threads;
    return threads;
}

namespace {
zvwin::RetiredObjects& retiredControllers()
{
    static zvwin::RetiredObjects objects;
    return objects;
}
} // namespace

size_t retiredControllerCount() { return retiredControllers().count(); }

void buildControllerJobState()
{
    jobThreads();
    retiredControllers();
}

bool endControllerJobs(int boundMs)
{
    return zvwin::endPluginJobs(retiredControllers(), jobThreads(), boundMs,
                                reinterpret_cast<const void*>(&DevCtrlMpx::workerMain));
}

const void* TpParams::familyBlock() const
{
    switch (family) {
    case 1: return &mpx2;
    case 2: return &mpx3;
    case 3: return &tpx3;
    case 4: return &tpx2;
    default: return nullptr;
    }
}

DevCtrlMpx::DevCtrlMpx(zv::IZarvo* zarvo, zv::IDevMpx* dev, QMpxFrame* frame, QTabBar* tabBar)
    : mZarvo(zarvo), mDev(dev), mFrame(frame), mTabBar(tabBar)
{
    if (mDev) {
        mTpParams.family = static_cast<uint32_t>(mDev->deviceType());
        for (const Listener& l : LISTENERS)
            mDev->registerEvent(l.event, l.func, reinterpret_cast<long>(this));
    // The filter manager's changes are the core's event, not the device's.
    if (mZarvo)
        mZarvo->registerEvent("FiltersChanged", &coreFiltersChanged, reinterpret_cast<long>(this));
    }
    if (mTabBar)
        connect(mTabBar, &QTabBar::currentChanged, this, &DevCtrlMpx::onCurrentTabChanged);
    connect(this, &DevCtrlMpx::sigShowFrame, this, &DevCtrlMpx::onShowFrame);
    connect(this, &DevCtrlMpx::sigShowPixCfgFrame, this, &DevCtrlMpx::onShowPixCfgFrame);
    connect(this, &DevCtrlMpx::sigNewData, this, &DevCtrlMpx::onNewData);
    connect(this, &DevCtrlMpx::sigProgressDialogFinished, this, &DevCtrlMpx::onProgressDialogFinished);
    if (mFrame) {
        connect(mFrame, &QMpxFrame::zoomRectChanged, this, &DevCtrlMpx::onFrameZoomRectChanged);
        connect(mFrame, &QMpxFrame::selectionRectsChanged, this, &DevCtrlMpx::onSelectionRectsChanged);
        connect(mFrame, &QMpxFrame::mouseLeave, this, &DevCtrlMpx::onMpxFrameMouseLeave);
        mFrame->image->tooltipCallback = &DevCtrlMpx::onFrameTooltipWrapper;
        mFrame->image->tooltipUserData = reinterpret_cast<intptr_t>(this);
        mFrame->image->highlightFirstSelection = true;
    }
}

void DevCtrlMpx::detachListeners()
{
    if (!mListening)
        return;
    mListening = false;
    if (mDev)
        for (const Listener& l : LISTENERS)
            mDev->unregisterEvent(l.event, l.func, reinterpret_cast<long>(this));
    if (mZarvo)
        mZarvo->unregisterEvent("FiltersChanged", &coreFiltersChanged, reinterpret_cast<long>(this));
}

DevCtrlMpx::~DevCtrlMpx()
{
    // The device may outlive the view: no event may reach this object afterwards.
    endListenersAndWorkers();
    if (mFrame && mFrame->image->tooltipUserData == reinterpret_cast<intptr_t>(this)) {
        mFrame->image->tooltipCallback = nullptr;
        mFrame->image->tooltipUserData = 0;
    }
    setCurrentFrame(nullptr);
    for (zv::IMpxFrame** f : {&mPixCfgFrame, &mDisplayedFrame}) {
        if (*f)
            (*f)->decRefCount();
        *f = nullptr;
    }
    clearLoadedData();
    if (mNextRunFolder >= 0)
        ::close(mNextRunFolder);
}

void DevCtrlMpx::endListenersAndWorkers()
{
    detachListeners();
    finishWorkers();
}

void DevCtrlMpx::retire(DevCtrlMpx* ctrl, std::shared_ptr<void> keep)
{
    if (!ctrl)
        return;
    const auto idle = [ctrl] { return !ctrl->workersRunning(); };
    // What is kept goes after the controller (its destructor still calls the device).
    const auto end = [ctrl, keep] {
        delete ctrl;
        (void)keep;
    };
    if (idle()) {
        end();
        return;
    }
    // The view's widgets go with the view; the run and the device's threads reach the
    // controller only through its members, never its widgets, and its signals reach nobody.
    ctrl->blockSignals(true);
    QCoreApplication::removePostedEvents(ctrl);
    ctrl->mFrame = nullptr;
    ctrl->mTabBar = nullptr;
    ctrl->mImageProps = nullptr;
    ctrl->mImageInfo = nullptr;
    ctrl->mHistogram = nullptr;
    // At the exit every run has been aborted already.
    if (ctrl->mWorkerBusy.load() && !zvwin::exitHasBegun(ctrl->mZarvo))
        ctrl->stopAcq();
    retiredControllers().retire(idle, end);
}

void DevCtrlMpx::finishWorkers()
{
    // A worker still running would write into this object: end the run and wait for it.
    if (mWorkerBusy.load() && mDev) {
        abortRun(mRunNumber.load());
        while (mWorkerBusy.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (mStopWorkers.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// ---------------------------------------------------------------------------------------
// Settings

void DevCtrlMpx::loadSettings(zv::ISettings* s)
{
    if (!s)
        return;
    AcqParams& p = mAcqParams;
    auto u32 = [&](const char* key, uint32_t value) {
        return static_cast<uint32_t>(s->getInt("Acq", key, static_cast<int32_t>(value)));
    };
    p.type = u32("Type", p.type);
    p.count = u32("Count", p.count);
    p.time = s->getDouble("Acq", "Time", p.time);
    zv::String name;
    s->getStringStr("Acq", "FileName", p.fileName.c_str(), &name);
    p.fileName = name.str();
    p.fileOutputEnabled = s->getBool("Acq", "FileOutputEnabled", p.fileOutputEnabled);
    p.fileType = u32("FileType", p.fileType);
    p.mode = u32("Mode", p.mode);
    p.outputFlags = u32("OutputFlags", p.outputFlags);
    p.refreshDacs = s->getBool("Acq", "RefreshDacs", p.refreshDacs);
    p.refreshPixCfg = s->getBool("Acq", "RefreshPixCfg", p.refreshPixCfg);
    p.repeat = s->getBool("Acq", "Repeat", p.repeat);
    p.repeatCount = u32("RepeatCount", p.repeatCount);
    p.repeatDelay = s->getDouble("Acq", "RepeatDelay", p.repeatDelay);
    p.repeatDigits = u32("RepeatDigits", p.repeatDigits);
    p.repeatFlags = u32("RepeatFlags", p.repeatFlags);
    p.spacing = u32("Spacing", p.spacing);
    p.tpSpacing = u32("TpSpacing", p.tpSpacing);
    mNormalizeByTime = s->getBool("Image", "NormalizeByTime", mNormalizeByTime);
    mFrameMinRange = s->getDouble("Image", "MinRange", mFrameMinRange);
    mFrameMaxRange = s->getDouble("Image", "MaxRange", mFrameMaxRange);
}

void DevCtrlMpx::saveSettings(zv::ISettings* s)
{
    if (!s)
        return;
    const AcqParams& p = mAcqParams;
    auto i32 = [](uint32_t v) { return static_cast<int32_t>(v); };
    s->setInt("Acq", "Type", i32(p.type));
    s->setInt("Acq", "Count", i32(p.count));
    s->setDouble("Acq", "Time", p.time);
    s->setString("Acq", "FileName", p.fileName.c_str());
    s->setBool("Acq", "FileOutputEnabled", p.fileOutputEnabled);
    s->setInt("Acq", "FileType", i32(p.fileType));
    s->setInt("Acq", "Mode", i32(p.mode));
    s->setInt("Acq", "OutputFlags", i32(p.outputFlags));
    s->setBool("Acq", "RefreshDacs", p.refreshDacs);
    s->setBool("Acq", "RefreshPixCfg", p.refreshPixCfg);
    s->setBool("Acq", "Repeat", p.repeat);
    s->setInt("Acq", "RepeatCount", i32(p.repeatCount));
    s->setDouble("Acq", "RepeatDelay", p.repeatDelay);
    s->setInt("Acq", "RepeatDigits", i32(p.repeatDigits));
    s->setInt("Acq", "RepeatFlags", i32(p.repeatFlags));
    s->setInt("Acq", "Spacing", i32(p.spacing));
    s->setInt("Acq", "TpSpacing", i32(p.tpSpacing));
    s->setBool("Image", "NormalizeByTime", mNormalizeByTime);
    s->setDouble("Image", "MinRange", mFrameMinRange);
    s->setDouble("Image", "MaxRange", mFrameMaxRange);
}

// ---------------------------------------------------------------------------------------
// Plain accessors

zv::IDev* DevCtrlMpx::dev() { return mDev; }
zv::IDevMpx* DevCtrlMpx::devMpx() { return mDev; }
zv::IZarvo* DevCtrlMpx::zarvo() { return mZarvo; }
bool DevCtrlMpx::isDeviceLocked() const { return mDeviceLocked.load(); }
void DevCtrlMpx::setImageInfoPanel(PnlImageInfo* panel) { mImageInfo = panel; }
void DevCtrlMpx::setHistogramPanel(PnlHistogram* panel) { mHistogram = panel; }
void DevCtrlMpx::showPixCfgFrames(bool) {}
void DevCtrlMpx::setAutoUpdateEnabled(bool enabled) { mAutoUpdate = enabled; }
bool DevCtrlMpx::isAcqRunning() const { return mRunning.load(); }
unsigned DevCtrlMpx::curAcq() const { return mCurAcq.load(); }
unsigned DevCtrlMpx::curRepeat() const { return mCurRepeat.load(); }
unsigned DevCtrlMpx::acqCount() { return mAcqParams.count; }
unsigned DevCtrlMpx::repeatCount() { return mAcqParams.repeatCount; }
double DevCtrlMpx::acqTime() { return mAcqParams.time; }
AcqParams& DevCtrlMpx::acqParams() { return mAcqParams; }
void DevCtrlMpx::setTpParams(const TpParams& params) { mTpParams = params; }
TpParams DevCtrlMpx::tpParams() { return mTpParams; }
int DevCtrlMpx::setBias(double volts) { return mDev ? mDev->setBias(volts) : ZV_ERR_INVALID_ARG; }
double DevCtrlMpx::bias() { return mDev ? mDev->bias() : 0.0; }
bool DevCtrlMpx::isNormalizedByTime() const { return mNormalizeByTime; }
double DevCtrlMpx::frameMinRange() const { return mFrameMinRange; }
double DevCtrlMpx::frameMaxRange() const { return mFrameMaxRange; }
int DevCtrlMpx::lastAcqResult() const { return mLastAcqResult.load(); }
unsigned DevCtrlMpx::supportedAcqTypes() const { return mDev ? mDev->supportedAcqTypes() : 0; }
void DevCtrlMpx::run() {}
void DevCtrlMpx::onDevStgChanged() {}

// The listener runs on the thread that changed the configuration, and a removal of it (a
// closing window) holds the device while it waits for the call to return: reading the device
// there (a family's calibration takes the device's lock) would keep the removal waiting. The
// listener only posts; the controller reads the device again on its own thread, before the
// panels hear of the change. Changes that come before the posted call ran share it.
void DevCtrlMpx::postDevStgChanged()
{
    if (mStgChangePosted.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            mStgChangePosted = false;
            onDevStgChanged();
            emit sigDeviceStgChanged();
        },
        Qt::QueuedConnection);
}

void DevCtrlMpx::setFrameRange(double minimum, double maximum)
{
    mFrameMinRange = minimum;
    mFrameMaxRange = maximum;
}

void DevCtrlMpx::setAcqParams(const AcqParams& params)
{
    mAcqParams = params;
    emit sigAcqParamsChanged();
}

void DevCtrlMpx::setImagePropsPanel(PnlImageProps* panel)
{
    mImageProps = panel;
#ifdef DEVHELM_IMAGE_PROPS
    if (panel)
        connect(panel, &PnlImageProps::rangeChanged, this, &DevCtrlMpx::onRangeChanged);
#endif
}

// ---------------------------------------------------------------------------------------
// Acquisition

void DevCtrlMpx::workerMain(void* controller)
{
    auto* c = static_cast<DevCtrlMpx*>(controller);
    // A stop asked before this start is carried out first (bounded, here: a stop that waits
    // for a start that does not answer never holds the GUI thread): its thread checks the run
    // number and then aborts, and coming to the device after this run had begun it would end
    // it.
    pollUntil([c] { return c->mStopWorkers.load() == 0; }, std::chrono::seconds(2), std::chrono::microseconds(200));
    c->run();
    c->mRunning = false;
    if (c->mRunFolder >= 0)
        ::close(c->mRunFolder);
    c->mRunFolder = -1;
    c->mWorkerBusy = false; // last access: the destructor may go on from here
}

namespace {
// What a stop thread is given: the controller and the run the stop was asked for.
struct StopTask {
    DevCtrlMpx* controller;
    uint64_t run;
};
} // namespace

void DevCtrlMpx::stopMain(void* task)
{
    std::unique_ptr<StopTask> stop(static_cast<StopTask*>(task));
    DevCtrlMpx* c = stop->controller;
    c->abortRun(stop->run);
    c->mStopWorkers.fetch_sub(1);
}

void DevCtrlMpx::abortRun(uint64_t run)
{
    // A start that came after the stop was asked has begun a run of its own: it stays.
    if (mRunNumber.load() != run)
        return;
    mStopAsked = run;
    // The worker may not have reached the device yet: the device clears old aborts when its
    // run begins, so the abort waits (bounded) until the run is under way, the worker has
    // given up on it after seeing the stop, or a later start has taken over.
    pollUntil([this, run] { return !mWorkerBusy.load() || mDev->isAcquisitionRunning() || mRunNumber.load() != run; },
              std::chrono::seconds(10), std::chrono::milliseconds(2));
    if (mRunNumber.load() == run)
        mDev->abortOperation();
}

void DevCtrlMpx::startAcq()
{
    auto claimWorker = [this] {
        bool idle = false;
        return mWorkerBusy.compare_exchange_strong(idle, true);
    };
    // After the end of the previous run (its finished signal may be what asked for this start)
    // its worker is about to return and is waited for; a running acquisition stays as it is.
    if (!claimWorker() &&
        (!mRunEnded.load() || !pollUntil(claimWorker, std::chrono::seconds(5), std::chrono::microseconds(200))))
        return;
    mRunEnded = false;
    mLastAcqResult = 0;
    ++mRunNumber;
    clearLoadedData();
#ifdef DEVHELM_IMAGE_PROPS
    if (mImageProps) {
        mImageProps->onAcqDataChanged(nullptr);
        mImageProps->onFrameChanged(nullptr, nullptr);
    }
#endif
    mRunParams = mAcqParams;
    if (mNextRunFolder >= 0) {
        mRunFolder = mNextRunFolder;
        mNextRunFolder = -1;
        if (mRunParams.fileOutputEnabled)
            mRunParams.fileName = zv::pathInHeldFolder(mRunFolder, mNextRunFile);
    }
    const int started = jobThreads().start([this] { workerMain(this); }) ? 0 : ZV_ERR_OPERATION_FAILED;
    if (started != 0) {
        if (mRunFolder >= 0)
            ::close(mRunFolder);
        mRunFolder = -1;
        // Whoever waits for the end of the run must hear about it.
        mWorkerBusy = false;
        mLastAcqResult = started;
        emit acqAllFinished(started);
    }
}

int DevCtrlMpx::setRunFolder(int folder, const char* fileName)
{
    if (mNextRunFolder >= 0)
        ::close(mNextRunFolder);
    mNextRunFolder = folder >= 0 ? ::fcntl(folder, F_DUPFD_CLOEXEC, 0) : -1;
    mNextRunFile = folder >= 0 && fileName ? fileName : "";
    return folder >= 0 && mNextRunFolder < 0 ? -1 : 0;
}

void DevCtrlMpx::stopAcq()
{
    if (!mDev)
        return;
    mStopWorkers.fetch_add(1);
    auto* task = new StopTask{this, mRunNumber.load()};
    if (!jobThreads().start([task] { stopMain(task); })) {
        delete task;
        mStopWorkers.fetch_sub(1);
    }
}

int DevCtrlMpx::runAcquisition(const void* tp)
{
    mRunning = true;
    const AcqParams p = mRunParams;
    const KindBits kind = kindBits(p.type);
    // File output off: an empty name, never the remembered one.
    const std::string fileName = p.fileOutputEnabled ? p.fileName : std::string();
    zv::_MpxAcqParams acq{kind.type,
                          p.count,
                          p.time,
                          p.mode,
                          p.fileType,
                          p.outputFlags,
                          kind.testPulses ? p.tpSpacing : p.spacing,
                          kind.integral,
                          p.refreshDacs,
                          p.refreshPixCfg,
                          fileName.c_str()};
    // Repeat without a count runs until stopped: the largest count the device knows.
    const uint32_t series = p.repeat ? (p.repeatCount == 0 ? 0xFFFFFFFFu : p.repeatCount) : 1u;
    // Series until stopped are numbered with one digit unless the settings say otherwise, as
    // getFirstOutputFileName predicts (the largest count would ask for ten).
    const uint32_t digits = p.repeat && p.repeatCount == 0 && p.repeatDigits == 0 ? 1u : p.repeatDigits;
    adjustAcqRecord(acq, p);
    return runRecords(acq, zv::_MpxRepeatParams{series, p.repeatDelay, p.repeatFlags, digits}, tp);
}

int DevCtrlMpx::runRecords(const zv::_MpxAcqParams& acq, const zv::_MpxRepeatParams& repeat, const void* tp)
{
    mRunning = true;
    {
        std::lock_guard<std::mutex> hold(mRepeatLock);
        mRepeatRecord = repeat;
        mStoredRepeatCount = repeat.count;
        mPublishedRepeat = &mRepeatRecord.count;
    }
    mCurAcq = 0;
    int result = !mDev ? ZV_ERR_INVALID_ARG
                 : stopAskedForThisRun() ? ZV_ERR_ABORTED
                                     : mDev->doAcquisition(&acq, &mRepeatRecord, tp);
    {
        std::lock_guard<std::mutex> hold(mRepeatLock);
        mPublishedRepeat = nullptr;
        mStoredRepeatCount = 0;
    }
    mLastAcqResult = result;
    mRunEnded = true;
    emit acqAllFinished(result);
    mRunning = false;
    return result;
}

void DevCtrlMpx::adjustAcqRecord(zv::_MpxAcqParams&, const AcqParams&) {}

void DevCtrlMpx::setAcqRepeatEnabled(bool on)
{
    std::lock_guard<std::mutex> hold(mRepeatLock);
    if (!mPublishedRepeat)
        return;
    // The device reads the count again at every series boundary, with an atomic load.
    __atomic_store_n(mPublishedRepeat, on ? mStoredRepeatCount : 0u, __ATOMIC_RELEASE);
}

void DevCtrlMpx::onAcqFinish(long n)
{
    mCurAcq = static_cast<uint32_t>(n);
    const uint32_t fc = mDev ? mDev->acqFrameCount() : 0;
    setAcqFinishedDacValues();
    const uint32_t count = mRunParams.count;
    emit acqSingleFinished();
    emit progress(count ? static_cast<double>(n) / count * 100.0 : 0.0, static_cast<unsigned>(n));
    emit acqFrameCountChange(static_cast<int>(fc));
    if (fc == 0 || !mAutoUpdate.load() || mPixCfgType.load() != PixCfgFrame)
        return;
    const double t = nowSeconds();
    const bool always = n == 0 || static_cast<uint64_t>(n) == count;
    if (!always && !(t - mLastDisplayTime > 0.1 && mDisplayReady.load()))
        return;
    mLastDisplayTime = t;
    zv::IMpxFrame* f = mDev->lastAcqFrameRefInc();
    setCurrentFrame(f);
    if (f)
        f->decRefCount();
    mDisplayReady = false;
    emit sigShowFrame();
    onAcqDataChanged();
}

void DevCtrlMpx::onAcqRepeatStart(long r)
{
    mCurRepeat = static_cast<uint32_t>(r);
    mCurAcq = 0;
    emit acqRepeatStarted();
}

void DevCtrlMpx::onAcqRepeatFinish(long)
{
    mCurRepeat.fetch_add(1);
    emit acqRepeatFinished();
}

void DevCtrlMpx::onNewData(int)
{
    if (!mAutoUpdate.load() || mPixCfgType.load() != PixCfgFrame || !mDev)
        return;
    zv::IData* data = mDev->lastAcqDataRefInc();
    if (!data)
        return;
#ifdef DEVHELM_IMAGE_PROPS
    if (mImageProps)
        mImageProps->onAcqDataChanged(data);
#endif
    data->decRefCount();
}

void DevCtrlMpx::onAcqDataChanged()
{
#ifdef DEVHELM_IMAGE_PROPS
    if (!mImageProps)
        return;
    zv::IData* data = mLoadedData;
    if (data)
        data->incRefCount();
    else if (mDev)
        data = mDev->lastAcqDataRefInc();
    mImageProps->onAcqDataChanged(data);
    if (data)
        data->decRefCount();
#endif
}

// ---------------------------------------------------------------------------------------
// Acquired data

void DevCtrlMpx::clearLoadedData()
{
    ++mLoadGeneration;
    mLoadedEntries.clear();
    mLoadedNames.clear();
    if (mLoadedData)
        mLoadedData->decRefCount();
    mLoadedData = nullptr;
}

FileInfo DevCtrlMpx::loadedFile(size_t i) const
{
    const LoadedEntry& e = mLoadedEntries.at(i);
    return {mLoadedNames.at(e.file), e.index, e.fileType, e.frameEntry};
}

QString DevCtrlMpx::loadedFileName(unsigned long index) const
{
    if (index >= mLoadedEntries.size())
        return QString();
    return mLoadedNames.at(mLoadedEntries[index].file);
}

QList<FileInfo> DevCtrlMpx::loadedFiles() const
{
    QList<FileInfo> list;
    for (size_t i = 0; i < mLoadedEntries.size(); ++i)
        list.append(loadedFile(i));
    return list;
}

// While files are loaded their entries are the data list.
unsigned DevCtrlMpx::acqDataCount() const
{
    if (!mLoadedEntries.empty())
        return loadedCount();
    return mDev ? mDev->acqDataCount() : 0;
}

unsigned DevCtrlMpx::acqFrameCount() const
{
    if (!mLoadedEntries.empty())
        return loadedCount();
    return mDev ? mDev->acqFrameCount() : 0;
}

zv::IMpxFrame* DevCtrlMpx::frame(unsigned long index) const
{
    if (mLoadedEntries.empty())
        return mDev ? mDev->acqFrameRefInc(static_cast<uint32_t>(index)) : nullptr;
    if (index >= mLoadedEntries.size())
        return nullptr;
    const FileInfo entry = loadedFile(index);
    zv::IData* data = loadDataFromFile(entry);
    if (!data)
        return nullptr;
    zv::IMpxFrame* f = frameOfData(data, entry.index);
    data->decRefCount();
    return f;
}

zv::IData* DevCtrlMpx::acqData(unsigned long index) const
{
    if (mLoadedEntries.empty())
        return mDev ? mDev->acqDataRefInc(static_cast<uint32_t>(index)) : nullptr;
    if (index >= mLoadedEntries.size())
        return nullptr;
    return loadDataFromFile(loadedFile(index));
}

zv::IMpxFrame* DevCtrlMpx::lastFrame() const
{
    const unsigned n = acqFrameCount();
    return n ? frame(n - 1) : nullptr;
}

zv::IData* DevCtrlMpx::lastAcqData() const
{
    const unsigned n = acqDataCount();
    return n ? acqData(n - 1) : nullptr;
}

void DevCtrlMpx::showAcqFrame(unsigned long index)
{
    if (index >= acqFrameCount())
        return;
    zv::IMpxFrame* f = frame(index);
    if (!f)
        return;
    setCurrentFrame(f);
    updateCurrentFrame();
    f->decRefCount();
}

// ---------------------------------------------------------------------------------------
// DAC writes

void DevCtrlMpx::setDacValue(int dac, int chip, int value, bool hold)
{
    if (!mDev)
        return;
    if (!mRunning.load() && !hold) {
        if (mDev->isDeviceLocked())
            return;
        if (zv::IMpxDacs* dacs = mDev->dacs())
            dacs->setDac(static_cast<unsigned>(dac), chip, value);
        return;
    }
    std::lock_guard<std::mutex> lock(mDacLock);
    mPendingDacs.push_back({static_cast<uint32_t>(dac), chip, value});
}

void DevCtrlMpx::setDacValuesToDevice()
{
    if (!mRunning.load())
        setAcqFinishedDacValues();
}

void DevCtrlMpx::setAcqFinishedDacValues()
{
    std::vector<DacWrite> writes;
    {
        std::lock_guard<std::mutex> lock(mDacLock);
        if (mPendingDacs.empty() || !mDev || mDev->isDeviceLocked())
            return;
        writes.swap(mPendingDacs);
    }
    zv::IMpxDacs* copy = mDev->createCopyOfDacs();
    if (!copy)
        return;
    for (const DacWrite& w : writes)
        copy->setDac(w.dac, w.chip, w.value);
    mDev->setDacs(copy);
    copy->destroy();
}

size_t DevCtrlMpx::pendingDacCount() const
{
    std::lock_guard<std::mutex> lock(mDacLock);
    return mPendingDacs.size();
}

// ---------------------------------------------------------------------------------------
// Status, bias, lock, digital test, background tasks

int DevCtrlMpx::deviceStatus() { return mDev ? mDev->deviceStatus() : 0; }

QString DevCtrlMpx::deviceStatusText()
{
    if (!mDev)
        return QString();
    zv::String text;
    mDev->deviceStatusTextString(&text);
    return QString::fromUtf8(text.str().c_str());
}

void DevCtrlMpx::onDeviceStatusChanged() { emit sigDeviceStatusChanged(deviceStatus(), deviceStatusText()); }
void DevCtrlMpx::onDacsChanged() { emit sigDacsChanged(); }

void DevCtrlMpx::onDevLockChanged()
{
    mDeviceLocked = mDev && mDev->isDeviceLocked();
    emit sigDevLockChanged();
}

DevCtrlMpx::DigitalTestJob DevCtrlMpx::digitalTestJob()
{
    zv::IDevMpx* dev = mDev;
    auto hold = std::make_shared<zvwin::JobDeviceHold>();
    if (!dev || !hold->take(mZarvo, dev))
        return {};
    QPointer<DevCtrlMpx> self(this);
    return [dev, hold, self](unsigned* bad, unsigned* good) {
        zv::IMpxFrame* out = nullptr;
        dev->doDigitalTest(good, bad, &out);
        hold->release();
        if (!out)
            return;
        // Let go wherever the last copy of the call goes (a call dropped unrun too).
        std::shared_ptr<zv::IMpxFrame> frame(out, [](zv::IMpxFrame* f) { f->decRefCount(); });
        QMetaObject::invokeMethod(
            qApp,
            [self, frame] {
                if (self)
                    self->showMpxFrame(frame.get());
            },
            Qt::QueuedConnection);
    };
}

void DevCtrlMpx::onProgressDialogFinished(int result, QString errorText)
{
    zv::ScopedCount busy(mNestedLoops);
    if (mProgressDialog) {
        mProgressDialog->close();
        delete mProgressDialog;
        mProgressDialog = nullptr;
    }
    if (result != 0)
        zvwin::reportJobEnd(mZarvo, "devhelm", errorText, [this, errorText] { showErrorBox(errorText); });
}

void DevCtrlMpx::showErrorBox(const QString& text) { QMessageBox::critical(nullptr, "Error", text, QMessageBox::Ok); }

} // namespace PluginDevhelm
