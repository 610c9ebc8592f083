/*
 * Runs measurements on one pixel detector for the plug-in's GUI and keeps the frames, their sum
 * and the data for display. A run blocks a worker thread; the device reports new frames through
 * listeners, which find their controller by id in a locked registry and never by pointer.
 * onAcqFinished takes a frame in, processAcqFrame adds it to the sum and, at a limited rate,
 * signals the GUI side, which fills the tabs, the image and the panels. Frame pointers are guarded
 * by mFrameSync, spectra and rates by mClassSync. On teardown the controller first leaves the
 * registry and then frees what callbacks could use.
 */
#include "devctrlmpx.h"
#include "windowend.h"

#include <QMessageBox>
#include <QProgressDialog>
#include <QTabBar>

#include <chrono>
#include <thread>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "qmpxframe.h"
#include "qtutils.h"
#include "tpx3clusterer.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxPixCfg.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"

namespace PluginTutorlens {

double nowSeconds()
{
    using namespace std::chrono;
    // Wall-clock time, cast to whole microseconds first, so the division keeps the fraction:
    // 1500000 becomes 1.5. processAcqFrame uses the difference of two such values to limit the
    // display rate.
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

// A missing store gives -1, otherwise the result is that of the store's own save. The address of
// this function is also what endControllerJobs hands to endAll.
int saveSettingsStore(zv::ISettings* store)
{
    if (!store)
        return -1;
    return store->save();
}

namespace {

// Live controllers by identity. Listeners and workers look their controller up here and run
// under this lock, so a controller that has left the registry is never reached.
std::recursive_mutex& registryMutex()
{
    // Built on first use. It is recursive because a function run by withController may come back
    // to the registry on the same thread, which would lock up a plain mutex.
    static std::recursive_mutex m;
    return m;
}
std::map<long, DevCtrlMpx*>& registry()
{
    static std::map<long, DevCtrlMpx*> r;
    return r;
}
// Read and raised only under the registry lock. Ids are not reused, so an event that arrives late
// for a destroyed controller finds no entry instead of a newer controller.
long gNextId = 1;

// The order must match the listeners array in DevCtrlMpx::listen, which pairs names and functions
// by index.
constexpr const char* kEvents[4] = {"AcqMeasStarted", "AcqMeasFinished", "AcqFinished", "LockChanged"};

QString tooltipProvider(unsigned int x, unsigned int y, intptr_t user, double value)
{
    // Here user is the controller's address, not its registry id. The constructor stores it in the
    // image, and the destructor takes it out again.
    return reinterpret_cast<DevCtrlMpx*>(user)->onFrameTooltip(x, y, value);
}

// The sub-frames of f in order.
std::vector<zv::IMpxFrame*> subFramesOf(zv::IMpxFrame* f)
{
    // Entries can be null, so callers test each one before use. A null frame or one without
    // sub-frames gives an empty list.
    std::vector<zv::IMpxFrame*> out;
    if (!f || f->subFrameCount() == 0)
        return out;
    zv::PtrList<zv::IMpxFrame*> subs;
    f->subFrameList(&subs);
    for (uint32_t i = 0; i < subs.size(); ++i)
        out.push_back(subs.get(i));
    return out;
}

// The "iToT" and "Event" pair of a Timepix3 frame, or nulls when it has not both.
std::pair<zv::IMpxFrame*, zv::IMpxFrame*> tpx3Pair(zv::IMpxFrame* f)
{
    // The pair is found by position, 0 and 1, not by name. Since the result is both or neither, a
    // caller needs to test only the first pointer.
    std::vector<zv::IMpxFrame*> subs = subFramesOf(f);
    if (subs.size() < 2 || !subs[0] || !subs[1])
        return {nullptr, nullptr};
    return {subs[0], subs[1]};
}

} // namespace

zvwin::JobThreads& jobThreads()
{
    static zvwin::JobThreads threads;
    return threads;
}

void buildControllerJobState()
{
    // Calling the accessors builds their static objects now, in this order, if nothing has used
    // them before. Statics are destroyed in reverse order, so the registry then goes first and the
    // threads last.
    jobThreads();
    registryMutex();
    registry();
}

bool endControllerJobs(int boundMs)
{
    return jobThreads().endAll(boundMs, reinterpret_cast<const void*>(&saveSettingsStore));
}

bool DevCtrlMpx::withController(long id, const std::function<void(DevCtrlMpx*)>& fn)
{
    // The lock is held until fn returns, and the destructor needs it to erase its entry, so the
    // controller cannot go away under fn. For the same reason fn must not wait for another thread
    // that needs the registry.
    std::lock_guard<std::recursive_mutex> hold(registryMutex());
    auto it = registry().find(id);
    if (it == registry().end())
        return false;
    fn(it->second);
    return true;
}

// zarvo and dev are used at once and must not be null; frame and tabBar may be null, and their
// connections are then left out.
DevCtrlMpx::DevCtrlMpx(zv::IZarvo* zarvo, zv::IDevMpx* dev, QMpxFrame* frame, QTabBar* tabBar)
    : mZarvo(zarvo), mDev(dev), mFrame(frame), mTabBar(tabBar)
{
    mPluginSettings = mZarvo->createPluginSettings("tutorlens", mDev, ZV_STGTYPE_INI);
    const std::string eduPath = std::string(mZarvo->appDir()) + "/tutorlens.ini";
    mEduSettings = mZarvo->createSettings(eduPath.c_str(), ZV_STGTYPE_INI);
    if (mPluginSettings)
        mPluginSettings->load();
    if (mEduSettings)
        mEduSettings->load();

    mClusterer = new t3cl::Tpx3Clusterer(mDev->width(), mDev->height());
    initData();

    {
        // The entry must exist before listen(true) below: an event that came earlier would look
        // the id up in vain and be lost.
        std::lock_guard<std::recursive_mutex> hold(registryMutex());
        mId = gNextId++;
        registry()[mId] = this;
    }
    // Set before listening starts, because processAcqFrame reads it on whatever thread delivers a
    // frame.
    mTpx3 = mDev->deviceType() == ZV_DEVTYPE_TPX3;
    listen(true);

    if (mTabBar)
        connect(mTabBar, &QTabBar::currentChanged, this, &DevCtrlMpx::onCurrentTabChanged);
    if (mFrame) {
        connect(mFrame, &QMpxFrame::zoomRectChanged, this, &DevCtrlMpx::onFrameZoomRectChanged);
        connect(mFrame, &QMpxFrame::selectionRectsChanged, this, &DevCtrlMpx::onSelectionRectsChanged);
        connect(mFrame, &QMpxFrame::mouseLeave, this, &DevCtrlMpx::onMpxFrameMouseLeave);
    }
    // The signal is emitted from the thread that processed the frame. Qt's automatic connection
    // queues it to the controller's own thread when the two differ, so the widgets are touched
    // only there.
    connect(this, &DevCtrlMpx::sigShowFrame, this, &DevCtrlMpx::onShowFrame);
    connect(this, &DevCtrlMpx::sigProgressDialogFinished, this, &DevCtrlMpx::onProgressDialogFinished);

    if (mFrame && mFrame->image) {
        mFrame->image->tooltipCallback = &tooltipProvider;
        mFrame->image->tooltipUserData = reinterpret_cast<intptr_t>(this);
        mFrame->image->highlightFirstSelection = true;
    }

    zv::IMpxFrame* sum = mZarvo->dataMgr()->createFrame(mDev->width(), mDev->height(), ZV_FRAMETYPE_U32);
    mSumFrame.adopt(sum);
    // For a Timepix3 device the sum gets its own pair, in the order tpx3Pair reads it. Without
    // these sub-frames processAcqFrame would add such frames to the sum frame itself.
    if (sum && mDev->deviceType() == ZV_DEVTYPE_TPX3) {
        for (const char* name : {"iToT", "Event"})
            if (zv::IMpxFrame* sub = sum->addSubFrame(name))
                sub->init(mDev->width(), mDev->height(), ZV_FRAMETYPE_U32);
    }
    loadSettings();
}

DevCtrlMpx::~DevCtrlMpx()
{
    // A running measurement is aborted and its workers are given time to end; whatever still
    // runs after that holds the device and finds the controller gone from the registry. A
    // released device is gone already and is not called. At the exit every run of every
    // device has been aborted already: it is not asked again.
    if (!mReleased.load())
        endAside(mAcqRunning.load() && !zvwin::closingForExit());
    // Not waited for on the GUI thread: a worker reaches the controller only through the
    // registry and holds its device, and the plug-in's close joins it (endControllerJobs).
    {
        // Taking the lock waits for a callback that is just running inside withController; once
        // the entry is erased, later ones find nothing. The members must therefore be freed after
        // this block, not before.
        std::lock_guard<std::recursive_mutex> hold(registryMutex());
        registry().erase(mId);
    }
    // Reached with mListening still set only when endAside had nothing running to care for;
    // otherwise the removal was already handed to another thread.
    if (!mReleased.load() && mListening)
        listen(false);
    // Another controller may have put itself on the same image since, so the callback is cleared
    // only while it still points here.
    if (mFrame && mFrame->image && mFrame->image->tooltipUserData == reinterpret_cast<intptr_t>(this)) {
        mFrame->image->tooltipCallback = nullptr;
        mFrame->image->tooltipUserData = 0;
    }
    delete mProgressDialog;
    mProgressDialog = nullptr;
    delete mClusterer;
    mClusterer = nullptr;
    if (mPluginSettings)
        mPluginSettings->destroy();
    if (mEduSettings)
        mEduSettings->destroy();
    SyncHold hold(mFrameSync);
    mHeldFrames.clear();
    mSumFrame.reset();
    mLastFrame.reset();
    mCurrentFrame.reset();
}

void DevCtrlMpx::listen(bool on)
{
    // Keeps mListening in step with the registration, which endAside, releaseDevice and the
    // destructor use to avoid removing the listeners twice.
    listen(mDev, mId, on);
    mListening = on;
}

// Takes the device and the id as arguments and touches no member, so it can still run on another
// thread after the controller is destroyed.
void DevCtrlMpx::listen(zv::IDevMpx* dev, long id, bool on)
{
    using Listener = void (*)(long, long);
    // Index i belongs to kEvents[i]. The id goes along as user data and comes back as the
    // listener's second argument.
    const Listener listeners[4] = {&DevCtrlMpx::onAcqMeasStartedEvent, &DevCtrlMpx::onAcqMeasFinishedEvent,
                                   &DevCtrlMpx::onAcqFinishedEvent, &DevCtrlMpx::onLockChangedEvent};
    for (int i = 0; i < 4; ++i) {
        if (on)
            dev->registerEvent(kEvents[i], listeners[i], id);
        else
            dev->unregisterEvent(kEvents[i], listeners[i], id);
    }
}

void DevCtrlMpx::endAside(bool abort)
{
    // With no run and no worker there is nothing to wait for, so the listeners stay and the caller
    // removes them directly.
    if (!mListening || (!mAcqRunning.load() && !workersRunning()))
        return;
    // The device's abort waits seconds for a run that does not answer, and removing the
    // listeners waits for the device's mutex, which that run's start keeps: both are asked
    // on a thread that holds the device, never waited for. Meanwhile the listeners find the
    // controller gone from the registry. Nothing is asked of a device whose removal has begun
    // (the removal ends the run and the listeners with the device).
    zv::IDevMpx* dev = mDev;
    // Copied together with the device pointer so that the function below captures no controller,
    // which may be gone when it runs.
    const long id = mId;
    mDeviceCalls.aside(mZarvo, dev, [dev, id, abort] {
        if (abort)
            dev->abortOperation();
        listen(dev, id, false);
    });
    // Cleared at once, though the removal may still be under way, so that the caller does not ask
    // for it a second time on its own thread.
    mListening = false;
}

bool DevCtrlMpx::waitForWorkers(int ms)
{
    // A local share keeps the mutex and the condition alive for the length of the wait. The result
    // is true as soon as no worker runs, at once if there is none, and false when ms have passed
    // first.
    std::shared_ptr<WorkerState> state = mWorkerState;
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->done.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state->running == 0; });
}

bool DevCtrlMpx::releaseDevice(int waitMs)
{
    // A repeated call reports true without waiting again, whatever the first one returned.
    if (mReleased.load())
        return true;
    // A device being removed on another thread is closed there, its run with it: asking it
    // here would wait for that thread.
    endAside(mAcqRunning.load() && !mDeviceGone.load());
    // The workers hold the device: one that does not end within the bound goes on alone.
    const bool ended = waitForWorkers(waitMs);
    if (mListening)
        listen(false);
    // Set last. From here on the event handlers, stopAcq and the destructor leave the device
    // alone.
    mReleased = true;
    return ended;
}

zv::IDevMpx* DevCtrlMpx::devMpx() { return deviceOff() ? nullptr : mDev; }
zv::IZarvo* DevCtrlMpx::zarvo() { return mZarvo; }
bool DevCtrlMpx::isDeviceLocked() const { return mDeviceLocked.load(); }

void DevCtrlMpx::loadSettings()
{
    if (!mEduSettings)
        return;
    const char* s = "Settings";
    // The current value is passed as the default, so a key missing from the file leaves that
    // threshold as it was.
    AlphaMinSize = mEduSettings->getInt(s, "AlphaMinSize", int(AlphaMinSize));
    DotMaxSize = mEduSettings->getInt(s, "DotMaxSize", int(DotMaxSize));
    AlphaMinRoundness = mEduSettings->getDouble(s, "AlphaMinRoundness", AlphaMinRoundness);
    MuonMinSize = mEduSettings->getInt(s, "MuonMinSize", int(MuonMinSize));
    MuonMinLinearity = mEduSettings->getDouble(s, "MuonMinLinearity", MuonMinLinearity);
}

void DevCtrlMpx::onExit()
{
    // Only the per-device store is saved here; the one opened from tutorlens.ini is not.
    saveSettingsStore(mPluginSettings);
}

// ---- Workers

bool DevCtrlMpx::startWorker(std::function<void()> fn)
{
    // Every worker calls the device: it holds it, so that a worker the controller stops
    // waiting for (a start that does not answer) never finds it destroyed.
    auto hold = std::make_shared<zvwin::JobDeviceHold>();
    // Taken on the calling thread, before the new thread exists, so there is no gap in which the
    // device could go. If it is refused, no worker starts and the caller sees false.
    if (!hold->take(mZarvo, mDev))
        return false;
    std::shared_ptr<WorkerState> state = mWorkerState;
    // Counted before the thread starts: if the worker counted itself, waitForWorkers could see 0
    // and return while the thread was still on its way.
    state->enter();
    if (!jobThreads().start([state, hold, fn] {
            fn();
            // The device is let go before the worker is counted out, so whoever waits for the
            // count to reach 0 finds this hold already released.
            hold->release();
            state->leave();
        })) {
        // No thread will do it, so the count taken above is given back here; otherwise
        // waitForWorkers would run to its time limit.
        state->leave();
        return false;
    }
    return true;
}

void DevCtrlMpx::setDetectorOperationMode(zv::IDevMpx* dev, MeasMode mode)
{
    if (dev->deviceType() == ZV_DEVTYPE_MPX2) {
        zv::IMpxPixCfg* cfg = dev->pixCfg();
        // The pixel mode is set only on a Timepix configuration: Medipix mode for imaging, time
        // over threshold for the rest. Calibration below is decided separately, for a device that
        // has one, and is off for imaging.
        if (cfg && cfg->pixCfgType() == ZV_PIXCFG_TPX)
            if (auto* tpx = dynamic_cast<zv::IMpx2TpxPixCfg*>(cfg))
                tpx->setModeAll(mode == MeasModeImaging ? ZV_TPXMODE_MEDIPIX : ZV_TPXMODE_TOT);
        if (auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(dev))
            if (mpx2->hasCalibration())
                mpx2->useCalibration(mode != MeasModeImaging);
    } else if (dev->deviceType() == ZV_DEVTYPE_TPX3) {
        // The same mode serves imaging and tracking, as it delivers the iToT and Event pair that
        // the sum is built from.
        if (auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(dev))
            tpx3->setOperationMode(ZV_TPX3_OPM_EVENT_ITOT);
    }
}

void DevCtrlMpx::acqThreadFunc(long id, zv::IDevMpx* dev, MeasMode mode, double time, unsigned long count)
{
    setDetectorOperationMode(dev, mode);
    // Runs on a worker thread, and the run counts as running until this returns. The controller
    // may be destroyed meanwhile, so it is reached afterwards only by id; if it is gone, the
    // result is dropped.
    const int rc = dev->doSimpleAcquisition(uint32_t(count), time, ZV_FTYPE_NONE, "");
    withController(id, [rc](DevCtrlMpx* c) {
        // Cleared before the signal, so a receiver that looks at the state or starts the next run
        // finds this one over.
        c->mAcqRunning = false;
        emit c->acqAllFinished(rc);
    });
}

void DevCtrlMpx::startAcq(double time, unsigned long count, MeasMode mode)
{
    // Where no run begins, here or when the worker cannot start, the caller still gets
    // acqAllFinished, with -1018. It can therefore wait for that signal in either case.
    if (deviceOff()) {
        emit acqAllFinished(-1018);
        return;
    }
    mMeasMode = mode;
    initData();
    {
        // Sum and held frames are emptied under one lock because the sum stands for the held
        // frames: a frame left from the old run would later be subtracted from a sum that never
        // contained it.
        SyncHold hold(mFrameSync);
        resetSum();
        mHeldFrames.clear();
    }
    mFrameCount = int32_t(count);
    mFrameTime = time;
    mFramesBefore = 0;
    {
        SyncHold hold(mClassSync);
        mRateFrameCount = count;
        mRateFrameTime = time;
    }
    mLoadedFiles.clear();
    if (mPnlImageProps)
        mPnlImageProps->onFrameChanged(nullptr, nullptr);
    // Set before the worker starts. Set afterwards, it could overwrite the false of a run that
    // ended quickly and leave the controller running for good.
    mAcqRunning = true;
    // Makes stops meant for earlier runs void: one asked in run 4 finds the number at 5 and does
    // not abort.
    ++*mRunNumber;
    const long id = mId;
    zv::IDevMpx* dev = mDev;
    std::shared_ptr<std::atomic<int>> pending = mPendingStops;
    if (!startWorker([id, dev, mode, time, count, pending] {
            // A stop asked before this start is carried out first (bounded, here: a stop that
            // waits for a start that does not answer never holds the GUI thread): its thread
            // checks the run number and then aborts, and coming to the device after this run
            // had begun it would end it.
            for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                 pending->load() > 0 && std::chrono::steady_clock::now() < giveUp;)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            acqThreadFunc(id, dev, mode, time, count);
        })) {
        mAcqRunning = false;
        emit acqAllFinished(-1018);
    }
}

void DevCtrlMpx::stopAcq()
{
    if (mReleased.load())
        return;
    // The abort runs on a worker, since it can take long. The counters are shared objects and the
    // device is held, so the worker needs nothing from the controller.
    zv::IDevMpx* dev = mDev;
    std::shared_ptr<std::atomic<uint64_t>> runs = mRunNumber;
    std::shared_ptr<std::atomic<int>> pending = mPendingStops;
    // The number is read when the stop is asked, not when the worker runs, which ties the stop to
    // the run the user saw.
    const uint64_t run = runs->load();
    // Raised before the worker exists, so a startAcq that follows at once sees the stop and waits
    // for it. Both ways out lower it again: the worker after its abort, or this function when no
    // worker started.
    ++*pending;
    if (!startWorker([dev, runs, run, pending] {
            if (runs->load() == run)
                dev->abortOperation();
            --*pending;
        }))
        --*pending;
}

void DevCtrlMpx::resetSum()
{
    if (!mSumFrame)
        return;
    // startAcq calls this with mFrameSync held. The sub-frames are cleared as well, because
    // Timepix3 counts are summed in them and not in the parent.
    mSumFrame->fillWithZeros();
    std::vector<zv::IMpxFrame*> subs = subFramesOf(mSumFrame.get());
    for (size_t i = 0; i < subs.size() && i < 2; ++i)
        if (subs[i])
            subs[i]->fillWithZeros();
}

// ---- Device events

void DevCtrlMpx::onAcqMeasStartedEvent(long, long user)
{
    // The user value is the registry id given at registration, so an event for a destroyed
    // controller ends here without effect. The other three listeners work alike.
    withController(user, [](DevCtrlMpx* c) { emit c->acqMeasStarted(); });
}

void DevCtrlMpx::onAcqMeasFinishedEvent(long, long user)
{
    withController(user, [](DevCtrlMpx* c) { emit c->acqMeasFinished(); });
}

void DevCtrlMpx::onAcqFinishedEvent(long, long user)
{
    // The whole processing of the frame runs under the registry lock, on the thread that delivered
    // the event; the destructor waits for it before it frees anything.
    withController(user, [](DevCtrlMpx* c) { c->onAcqFinished(); });
}

void DevCtrlMpx::onLockChangedEvent(long, long user)
{
    withController(user, [](DevCtrlMpx* c) { c->onDevLockChanged(); });
}

void DevCtrlMpx::onDevLockChanged()
{
    if (mReleased.load())
        return;
    // Kept as a copy so that isDeviceLocked can answer without calling the device.
    mDeviceLocked = mDev->isDeviceLocked();
    emit sigDevLockChanged();
}

void DevCtrlMpx::onAcqFinished()
{
    if (mReleased.load())
        return;
    const uint32_t n = mDev->acqFrameCount();
    {
        SyncHold hold(mFrameSync);
        // Counted before the new frame is added: 0 marks the first frame of a run, which
        // processAcqFrame shows without regard to the display rate.
        mFramesBefore = int32_t(mHeldFrames.size());
    }
    if (n == 0)
        return;
    zv::RefData<zv::IMpxFrame> frame;
    frame.adopt(mDev->lastAcqFrameRefInc());
    if (!frame)
        return;
    {
        SyncHold hold(mFrameSync);
        // Added before processing, because the size test there must include this frame.
        mHeldFrames.push_back(frame);
    }
    processAcqFrame(frame, n, true);
}

void DevCtrlMpx::processAcqFrame(const zv::RefData<zv::IMpxFrame>& frame, uint32_t n, bool live)
{
    const bool tpx3 = mTpx3;
    {
        SyncHold hold(mFrameSync);
        // Each frame is added in the form it has: a Timepix3 pair into the sum's pair, any
        // other frame into the sum frame itself; a missing sub-frame is never touched.
        auto add = [&](zv::IMpxFrame* f, bool subtract) {
            if (!mSumFrame || !f)
                return;
            auto [sumA, sumB] = tpx3Pair(mSumFrame.get());
            auto [a, b] = tpx3 ? tpx3Pair(f) : std::pair<zv::IMpxFrame*, zv::IMpxFrame*>{nullptr, nullptr};
            // Either both halves go to the sum's pair or the frame goes to the sum itself. Adding
            // and subtracting pick the same branch for the same frame, which keeps the sum
            // balanced.
            if (a && sumA) {
                subtract ? sumA->substractFromFrame(a) : sumA->addToFrame(a);
                subtract ? sumB->substractFromFrame(b) : sumB->addToFrame(b);
            } else {
                subtract ? mSumFrame->substractFromFrame(f) : mSumFrame->addToFrame(f);
            }
        };
        add(frame.get(), false);
        // Keeps the sum over the latest n frames. With n = 10, the eleventh frame makes 11 held:
        // it is added, the first is subtracted and dropped, and the sum covers frames 2 to 11.
        if (mHeldFrames.size() > n) {
            add(mHeldFrames.front().get(), true);
            mHeldFrames.pop_front();
        }
    }
    if (mMeasMode == MeasModeTracking) {
        // Clusters are searched in the iToT half of a Timepix3 frame, or in the frame itself when
        // there is no pair. This runs outside mFrameSync, so the GUI can fetch frames meanwhile.
        zv::IMpxFrame* a = tpx3 ? tpx3Pair(frame.get()).first : nullptr;
        analyzeClusters(a ? a : frame.get());
    }
    {
        SyncHold hold(mFrameSync);
        mLastFrame = frame;
    }
    if (!live)
        return;
    const double now = nowSeconds();
    // A frame is shown when more than 0.1 s have passed and the previous one has been drawn, so
    // slow drawing does not pile up requests. At 100 frames a second about every eleventh is shown
    // at most; the others still count in the sum.
    if ((now - mLastDisplayTime > 0.1 && mFrameShown.load()) || mFramesBefore.load() == 0) {
        mLastDisplayTime = now;
        {
            SyncHold hold(mFrameSync);
            mCurrentFrame = mShowSum.load() ? mSumFrame : frame;
        }
        // Cleared before the signal. onShowFrame sets it again, and if it ran directly a later
        // clearing would undo that and stop the display after this frame.
        mFrameShown = false;
        emit sigShowFrame();
    }
    size_t held;
    {
        SyncHold hold(mFrameSync);
        held = mHeldFrames.size();
    }
    emit acqFrameFinished(int(held));
}

// ---- Frames

zv::IMpxFrame* DevCtrlMpx::currentFrame()
{
    SyncHold hold(mFrameSync);
    // The caller receives a reference of its own and must give it back; callers here do so by
    // adopting it into a RefData.
    return mCurrentFrame.refInc();
}

void DevCtrlMpx::setCurrentFrame(zv::IMpxFrame* frame)
{
    SyncHold hold(mFrameSync);
    mCurrentFrame.reset(frame);
}

zv::IMpxFrame* DevCtrlMpx::sumFrame()
{
    SyncHold hold(mFrameSync);
    return mSumFrame.refInc();
}

zv::IMpxFrame* DevCtrlMpx::lastFrame()
{
    SyncHold hold(mFrameSync);
    return mLastFrame.refInc();
}

size_t DevCtrlMpx::heldFrameCount()
{
    SyncHold hold(mFrameSync);
    return mHeldFrames.size();
}

zv::IMpxFrame* DevCtrlMpx::currentSubFrameOrFrame()
{
    SyncHold hold(mFrameSync);
    zv::IMpxFrame* f = mCurrentFrame.get();
    if (!f)
        return nullptr;
    // An index of -1, or one beyond this frame's sub-frames, falls through to the whole frame.
    // Either way one reference is counted for the caller.
    if (mSubFrameIndex >= 0 && uint32_t(mSubFrameIndex) < f->subFrameCount()) {
        std::vector<zv::IMpxFrame*> subs = subFramesOf(f);
        if (size_t(mSubFrameIndex) < subs.size() && subs[size_t(mSubFrameIndex)]) {
            subs[size_t(mSubFrameIndex)]->incRefCount();
            return subs[size_t(mSubFrameIndex)];
        }
    }
    f->incRefCount();
    return f;
}

void DevCtrlMpx::setShowSumFrame(bool show)
{
    // The flag decides what later live frames show; the block below switches the picture at once,
    // also when no run is going on.
    mShowSum = show;
    {
        SyncHold hold(mFrameSync);
        mCurrentFrame = show ? mSumFrame : mLastFrame;
    }
    emit sigShowFrame();
}

void DevCtrlMpx::setImagePropsPanel(PnlImageProps* panel)
{
    mPnlImageProps = panel;
    if (panel)
        connect(panel, &PnlImageProps::sigRangeChanged, this, &DevCtrlMpx::onRangeChanged);
}

void DevCtrlMpx::removeAllFrameTabs()
{
    if (!mTabBar)
        return;
    while (mTabBar->count() > 0)
        mTabBar->removeTab(mTabBar->count() - 1);
}

void DevCtrlMpx::updateCurrentFrame()
{
    zv::RefData<zv::IMpxFrame> f;
    f.adopt(currentFrame());
    // Must come before showFrame: it may correct mSubFrameIndex, which showFrame uses to choose
    // the sub-frame.
    prepareSubFrameTabs(f.get());
    showFrame(f.get());
}

void DevCtrlMpx::onShowFrame()
{
    zv::RefData<zv::IMpxFrame> f;
    f.adopt(currentFrame());
    prepareSubFrameTabs(f.get());
    showFrame(f.get());
    // Opens the gate in processAcqFrame for the next live frame, after the drawing is done.
    mFrameShown = true;
    if (mPnlSpectra) {
        SyncHold hold(mClassSync);
        mPnlSpectra->updateSpectra(mSizeSpectra, mEnergySpectra, mCountRateSeries);
    }
}

void DevCtrlMpx::prepareSubFrameTabs(zv::IMpxFrame* frame)
{
    if (!frame || !mTabBar)
        return;
    const uint32_t n = frame->subFrameCount();
    const std::string name = frame->frameName();
    if (n >= 1) {
        std::vector<zv::IMpxFrame*> subs = subFramesOf(frame);
        // Changing tabs would emit currentChanged, which leads through onCurrentTabChanged and
        // updateCurrentFrame back into this function.
        const bool blocked = mTabBar->blockSignals(true);
        auto subName = [&](uint32_t i) {
            return QString::fromStdString(i < subs.size() && subs[i] ? subs[i]->frameName() : std::string());
        };
        // With an unchanged number only the texts are renewed, so the tabs are not rebuilt for
        // each frame of a run.
        if (uint32_t(mTabBar->count()) == n) {
            for (uint32_t i = 0; i < n; ++i)
                mTabBar->setTabText(int(i), subName(i));
        } else {
            removeAllFrameTabs();
            for (uint32_t i = 0; i < n; ++i)
                mTabBar->addTab(subName(i));
        }
        // A choice that does not exist in this frame goes back to the first: index 3 with two tabs
        // becomes 0.
        if (mSubFrameIndex < 0 || mSubFrameIndex >= mTabBar->count())
            mSubFrameIndex = 0;
        mTabBar->setCurrentIndex(mSubFrameIndex);
        // Puts back the earlier state instead of plain false, in case a caller had the signals
        // blocked already.
        mTabBar->blockSignals(blocked);
        mTabBar->setVisible(true);
    } else if (!name.empty()) {
        const bool blocked = mTabBar->blockSignals(true);
        if (mTabBar->count() == 1) {
            mTabBar->setTabText(0, QString::fromStdString(name));
        } else {
            removeAllFrameTabs();
            mTabBar->addTab(QString::fromStdString(name));
        }
        mTabBar->setCurrentIndex(mSubFrameIndex);
        mTabBar->blockSignals(blocked);
        mTabBar->setVisible(true);
    } else {
        if (mTabBar->isVisible())
            mTabBar->setVisible(false);
        // With no sub-frames and no name there is nothing to choose; -1 stands for the whole
        // frame.
        mSubFrameIndex = -1;
    }
}

void DevCtrlMpx::onCurrentTabChanged(int index)
{
    mSubFrameIndex = index;
    updateCurrentFrame();
}

void DevCtrlMpx::showFrame(zv::IMpxFrame* frame)
{
    if (!frame || !mFrame)
        return;
    zv::IMpxFrame* f = frame;
    if (mSubFrameIndex == -1 && frame->subFrameCount() > 0)
        mSubFrameIndex = 0;
    if (mSubFrameIndex >= 0 && uint32_t(mSubFrameIndex) < frame->subFrameCount()) {
        std::vector<zv::IMpxFrame*> subs = subFramesOf(frame);
        if (size_t(mSubFrameIndex) < subs.size() && subs[size_t(mSubFrameIndex)])
            f = subs[size_t(mSubFrameIndex)];
    }
    const unsigned w = f->width(), h = f->height();
    // Compared before setData below, which hands the image its new size.
    const bool sizeChanged = w != mFrame->image->dataWidth || h != mFrame->image->dataHeight;
    bool shown = true;
    // The data are fetched in the frame's own type, so no value is converted on the way to
    // setData. Another type leaves the former picture, and a copy that fails does the same.
    switch (f->frameType()) {
    case ZV_FRAMETYPE_I16: {
        zv::DataBuff<int16_t> buf;
        if (f->dataCopy(&buf, ZV_FRAMETYPE_I16) == 0)
            mFrame->setData(buf.data(), w, h);
        break;
    }
    case ZV_FRAMETYPE_U32: {
        zv::DataBuff<uint32_t> buf;
        if (f->dataCopy(&buf, ZV_FRAMETYPE_U32) == 0)
            mFrame->setData(buf.data(), w, h);
        break;
    }
    case ZV_FRAMETYPE_U64: {
        zv::DataBuff<uint64_t> buf;
        if (f->dataCopy(&buf, ZV_FRAMETYPE_U64) == 0)
            mFrame->setData(buf.data(), w, h);
        break;
    }
    case ZV_FRAMETYPE_DOUBLE: {
        zv::DataBuff<double> buf;
        if (f->dataCopy(&buf, ZV_FRAMETYPE_DOUBLE) == 0)
            mFrame->setData(buf.data(), w, h);
        break;
    }
    default:
        shown = false;
    }
    if (!shown)
        return;
    ++mDisplayCount;
    if (sizeChanged)
        mFrame->ensureAspectRatio();
}

// ---- Statistics region and tool tip

void DevCtrlMpx::onFrameZoomRectChanged(QRect zoomRect)
{
    zv::RefData<zv::IMpxFrame> frame;
    {
        SyncHold hold(mFrameSync);
        frame = mCurrentFrame; // keeps the parent of a sub-frame alive
    }
    zv::RefData<zv::IMpxFrame> f;
    f.adopt(currentSubFrameOrFrame());
    if (!f) {
        if (mPnlImageProps)
            mPnlImageProps->onFrameChanged(nullptr, mRegionPtr);
        return;
    }
    // The newest selection takes precedence over the zoomed area.
    const QRect r = mSelRects.isEmpty() ? zoomRect : mSelRects.last();
    if (r.right() >= r.left() && r.bottom() >= r.top()) {
        // QRect's right and bottom lie inside the rectangle, hence the + 1: left 10 and right 19
        // give a width of 10.
        mRegion = zv::Region{r.left(), r.top(), r.right() - r.left() + 1, r.bottom() - r.top() + 1};
        mRegionPtr = &mRegion;
        // A region covering the full frame is passed as null, which stands for the whole frame: 0,
        // 0, 256, 256 on a 256 x 256 frame.
        if (mRegion.x == 0 && mRegion.y == 0 && uint32_t(mRegion.w) == f->width() &&
            uint32_t(mRegion.h) == f->height())
            mRegionPtr = nullptr;
    }
    if ((zoomRect.right() < zoomRect.left() || zoomRect.bottom() < zoomRect.top()) && mSelRects.isEmpty())
        mRegionPtr = nullptr;
    if (mPnlImageProps) {
        // The range panel comes first, since the histogram below takes its limits from it.
        mPnlImageProps->onFrameChanged(f.get(), mRegionPtr);
        if (mPnlHistogram)
            mPnlHistogram->updateHistogram(f.get(), mPnlImageProps->minRange(), mPnlImageProps->maxRange(),
                                           mRegionPtr);
        if (mPnlImageInfo)
            mPnlImageInfo->updateStatistics(f.get(), mRegionPtr);
    }
    if (mFrame && mFrame->image)
        mFrame->image->update();
}

void DevCtrlMpx::onSelectionRectsChanged(QList<QRect> rects)
{
    mSelRects = rects;
    // A default QRect is empty (right is -1), so the last selection decides, or the whole frame
    // once none is left.
    onFrameZoomRectChanged(QRect());
}

void DevCtrlMpx::onRangeChanged(double minRange, double maxRange)
{
    if (!mPnlImageProps)
        return;
    if (mPnlHistogram) {
        zv::RefData<zv::IMpxFrame> frame;
        {
            SyncHold hold(mFrameSync);
            // Held for the length of the call, as the sub-frame fetched below belongs to this
            // frame.
            frame = mCurrentFrame;
        }
        zv::RefData<zv::IMpxFrame> f;
        f.adopt(currentSubFrameOrFrame());
        mPnlHistogram->updateHistogram(f.get(), minRange, maxRange, mRegionPtr);
    }
}

void DevCtrlMpx::onMpxFrameMouseLeave()
{
    if (mPnlImageInfo)
        mPnlImageInfo->onMpxFrameMouseLeave();
}

QString DevCtrlMpx::onFrameTooltip(unsigned int x, unsigned int y, double value)
{
    // The position is reported for every call, before the early returns; text is returned only
    // inside a selection.
    emit sigFrameMouseMove(int(x), int(y), value);
    if (mPnlImageInfo)
        mPnlImageInfo->updateCoordinates(int(x), int(y), value);
    if (mSelRects.isEmpty())
        return QString();
    int found = -1;
    // Searched from the end, so where selections overlap the newest one is described.
    for (int i = int(mSelRects.size()) - 1; i >= 0; --i) {
        const QRect& r = mSelRects[i];
        if (int(x) >= r.left() && int(x) <= r.right() && int(y) >= r.top() && int(y) <= r.bottom()) {
            found = i;
            break;
        }
    }
    if (found < 0)
        return QString();
    zv::RefData<zv::IMpxFrame> frame;
    {
        SyncHold hold(mFrameSync);
        frame = mCurrentFrame;
    }
    zv::RefData<zv::IMpxFrame> f;
    f.adopt(currentSubFrameOrFrame());
    if (!f)
        return QStringLiteral("");
    auto regionOf = [](const QRect& r) { return zv::Region{r.left(), r.top(), r.width(), r.height()}; };
    zv::Region ri = regionOf(mSelRects[found]);
    zv::Region r0 = regionOf(mSelRects[0]);
    const double mn = f->min(&ri), mx = f->max(&ri);
    const double count = f->nonZeroCount(&ri);
    const double sum = f->sum(&ri), mean = f->mean(&ri), sd = f->stdDev(&ri);
    const double mean0 = f->mean(&r0), sd0 = f->stdDev(&r0);
    // The first selection is the reference. Inside it the value is |mean| / deviation; elsewhere
    // it is the contrast to it. With means 100 and 80 and deviations 3 and 4, that is 20 / 5 = 4.
    const double ratio = found == 0 ? std::fabs(mean0) / sd0
                                    : std::fabs(mean0 - mean) / std::sqrt(sd0 * sd0 + sd * sd);
    auto num = [](double v) { return QString::number(v, 'g', 6); };
    QStringList lines;
    lines << QStringLiteral("[%1,%2]=%3").arg(x).arg(y).arg(num(value));
    lines << QStringLiteral("Min, Max: %1, %2").arg(num(mn), num(mx));
    lines << QStringLiteral("Count, Total: %1, %2").arg(num(count), num(sum));
    lines << QStringLiteral("Mean: %1 \u00B1 %2").arg(num(mean), num(sd));
    lines << QStringLiteral("%1: %2").arg(found == 0 ? QStringLiteral("SNR") : QStringLiteral("CNR"), num(ratio));
    return lines.join(QStringLiteral("\n"));
}

// ---- Background jobs

void DevCtrlMpx::closeProgressDialog()
{
    if (mProgressDialog) {
        mProgressDialog->close();
        delete mProgressDialog;
        // Nulled so that a repeated call, or the destructor's delete, finds nothing to free.
        mProgressDialog = nullptr;
    }
}

void DevCtrlMpx::onProgressDialogFinished(int result, QString errorText)
{
    // Closed first, so the progress window is gone before an error is reported. A result of 0 ends
    // without a message.
    closeProgressDialog();
    if (result != 0)
        zvwin::reportJobEnd(mZarvo, "tutorlens", errorText, [this, errorText] { showError(errorText); });
}

void DevCtrlMpx::showError(const QString& text)
{
    // Returns only when the user has closed the box.
    QMessageBox::critical(nullptr, QStringLiteral("Error"), text, QMessageBox::Ok);
}

} // namespace PluginTutorlens
