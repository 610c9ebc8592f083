/*
 * Carries pixel values from a device's acquisition events to a frame widget or panel, dropping
 * events that come too soon. Handlers run under mHandlerLock and convert a frame into mWork, then
 * swap it with mReady under mHandoff. A signal then brings the slot, which copies mReady into
 * mDisplay and draws from there. initialize() must come before events can arrive, and
 * detachDevice() ends them.
 */
#include "qdevacqpreviewmgr.h"

#include <algorithm>

#include "engineshared.h"
#include "qmpxframe.h"
#include "qmpxframepanel.h"
#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/ITpx3Pixels.h"

namespace {

// Unsigned 64-bit values above 2^53 may lose their lowest digits as doubles.
template <typename T>
void convert(const T* values, double* out, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        out[i] = double(values[i]);
}

} // namespace

QDevAcqPreviewMgr::QDevAcqPreviewMgr() : QObject(nullptr)
{
    // The automatic connection queues the slot when a handler emits from another thread, so
    // drawing stays on the thread this object lives in.
    connect(this, &QDevAcqPreviewMgr::_sigAcqFinished, this, &QDevAcqPreviewMgr::sltOnAcqFinished);
}

QDevAcqPreviewMgr::~QDevAcqPreviewMgr()
{
    detachDevice();
    // A handler that entered before its listener went finishes first.
    std::lock_guard<std::mutex> hold(mHandlerLock);
    if (mLastFrame)
        mLastFrame->decRefCount();
    mLastFrame = nullptr;
}

// mHandlerLock is released before unregistering, so a handler running meanwhile can still take it
// and finish. A second call finds mDev null and returns, which lets the destructor follow an
// explicit detach.
void QDevAcqPreviewMgr::detachDevice()
{
    zv::IDevMpx* device = nullptr;
    {
        std::lock_guard<std::mutex> hold(mHandlerLock);
        device = mDev;
    }
    if (!device)
        return;
    device->unregisterEvent("AcqFinished", &QDevAcqPreviewMgr::onAcqFinishedW, reinterpret_cast<long>(this));
    if (mNewData)
        device->unregisterEvent("AcqNewData", &QDevAcqPreviewMgr::onAcqNewDataW, reinterpret_cast<long>(this));
    std::lock_guard<std::mutex> hold(mHandlerLock);
    mDev = nullptr;
}

void QDevAcqPreviewMgr::initialize(QMpxFrame* frame, QMpxFramePanel* panel, zv::IDevMpx* device, bool newData)
{
    mFrame = frame;
    mPanel = panel;
    mDev = device;
    mNewData = newData;
    if (!device)
        return;
    const size_t pixels = device->pixelCount();
    // Both buffers get the same size before the listeners are registered, since an event may come
    // at once.
    mWork.assign(pixels, 0.0);
    mReady.assign(pixels, 0.0);
    device->registerEvent("AcqFinished", &QDevAcqPreviewMgr::onAcqFinishedW, reinterpret_cast<long>(this));
    if (newData)
        device->registerEvent("AcqNewData", &QDevAcqPreviewMgr::onAcqNewDataW, reinterpret_cast<long>(this));
}

void QDevAcqPreviewMgr::onAcqFinishedW(long, long user)
{
    if (user)
        reinterpret_cast<QDevAcqPreviewMgr*>(user)->onAcqFinished();
}

void QDevAcqPreviewMgr::onAcqNewDataW(long, long user)
{
    if (user)
        reinterpret_cast<QDevAcqPreviewMgr*>(user)->onAcqNewData();
}

// Both events share mLastUpdate. With an interval of 0.1 s, an event 0.04 s after the last
// accepted one is refused and leaves the time unchanged; an interval of 0 accepts all.
bool QDevAcqPreviewMgr::takeEvent()
{
    // Tested before anything is fetched: a skipped event costs one clock read.
    if (previewDisabled.load())
        return false;
    const double interval = minUpdateInterval.load();
    const double now = zvproc::nowSeconds();
    if (interval > 0 && now - mLastUpdate.load() < interval)
        return false;
    mLastUpdate = now;
    return true;
}

bool QDevAcqPreviewMgr::copyFrame(zv::IMpxFrame* frame)
{
    const uint32_t width = frame->width(), height = frame->height();
    // A frame of another size than the device's: as many values as both hold, whole rows.
    const size_t n = std::min(mWork.size(), size_t(width) * height);
    // For 65536 values held and a 300 x 300 frame, n is 65536, rows 218 and count 65400. A width
    // of 0 gives no rows instead of a division by zero.
    const uint32_t rows = width ? uint32_t(n / width) : 0;
    const size_t count = size_t(rows) * width;
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16: convert(frame->dataI16(), mWork.data(), count); break;
    case ZV_FRAMETYPE_U32: convert(frame->dataU32(), mWork.data(), count); break;
    case ZV_FRAMETYPE_U64: convert(frame->dataU64(), mWork.data(), count); break;
    case ZV_FRAMETYPE_DOUBLE: convert(frame->dataDouble(), mWork.data(), count); break;
    default: return false;
    }
    std::lock_guard<std::mutex> hold(mHandoff);
    mWork.swap(mReady);
    mReadyWidth = width;
    mReadyHeight = rows;
    // A newer frame replaces one not yet drawn; the slot call left over finds the flag cleared and
    // redraws mDisplay.
    mReadyNew = true;
    return true;
}

void QDevAcqPreviewMgr::onAcqFinished()
{
    std::lock_guard<std::mutex> handler(mHandlerLock);
    if (!mDev || !takeEvent())
        return;
    zv::IMpxFrame* frame = mDev->lastAcqFrameRefInc();
    if (mLastFrame)
        mLastFrame->decRefCount();
    // The reference is kept until the next accepted event or the destructor.
    mLastFrame = frame;
    if (!frame)
        return;
    copyFrame(frame);
    // Directly connected receivers run with mHandlerLock held, so they must not call
    // detachDevice().
    emit sigAcqFinished();
    emit _sigAcqFinished(QPrivateSignal());
}

void QDevAcqPreviewMgr::onAcqNewData()
{
    std::lock_guard<std::mutex> handler(mHandlerLock);
    if (!mDev || !takeEvent())
        return;
    if (mDev->deviceType() != ZV_DEVTYPE_TPX3)
        return;
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(mDev);
    zv::ITpx3Pixels* pixels = tpx3 ? tpx3->lastAcqPixelsRefInc() : nullptr;
    if (!pixels)
        return;
    zv::IMpxFrame* preview = pixels->previewMpxFrame();
    bool shown = false;
    if (preview) {
        const std::vector<zv::IMpxFrame*> subs = preview->subFrames();
        if (subs.size() > 2 && subs[2]) {
            copyFrame(subs[2]);
            shown = true;
        }
        // Each call builds a frame of its own.
        preview->destroy();
    }
    pixels->decRefCount();
    // sigAcqFinished is not emitted here, so its receivers hear of finished acquisitions only.
    if (shown)
        emit _sigAcqFinished(QPrivateSignal());
}

void QDevAcqPreviewMgr::sltOnAcqFinished()
{
    {
        std::lock_guard<std::mutex> hold(mHandoff);
        if (mReadyNew) {
            // Copying under mHandoff leaves the drawing below free of locks.
            mDisplay.assign(mReady.begin(), mReady.begin() + std::min(mReady.size(), size_t(mReadyWidth) * mReadyHeight));
            mDisplayWidth = mReadyWidth;
            mDisplayHeight = mReadyHeight;
            mReadyNew = false;
        }
    }
    if (mDisplay.empty() || !mDisplayWidth || !mDisplayHeight)
        return;
    if (mPanel)
        mPanel->setData(mDisplay.data(), mDisplayWidth, mDisplayHeight);
    else if (mFrame)
        mFrame->setData(static_cast<const double*>(mDisplay.data()), mDisplayWidth, mDisplayHeight);
}
