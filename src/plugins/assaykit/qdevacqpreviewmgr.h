// Shows the frames a device acquires, while a measurement view drives it, on a frame panel or
// a frame widget of that view: the device's "AcqFinished" events (and, for Timepix3 devices
// in data-driven runs, "AcqNewData") arrive on the acquisition thread, where the newest frame
// is copied into a buffer of doubles; the GUI thread then shows that buffer.
//
// Threads: initialize, the slot and the destructor on the GUI thread; the two handlers on the
// device's acquisition thread. The copied picture is handed over under a lock (the handler
// fills a buffer of its own and swaps it in); previewDisabled and minUpdateInterval are set by
// the owner on the GUI thread and read by the handlers.
#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class QMpxFrame;
class QMpxFramePanel;

namespace zv {
class IDevMpx;
class IMpxFrame;
} // namespace zv

class QDevAcqPreviewMgr : public QObject
{
    Q_OBJECT
public:
    QDevAcqPreviewMgr();
    // Removes the listeners (waiting for a handler that runs), releases the last frame. The
    // owner destroys the manager before the device goes.
    ~QDevAcqPreviewMgr() override;

    // Binds the manager once: without a device it does nothing at all. With newData the
    // data-driven updates of a Timepix3 device are followed too.
    void initialize(QMpxFrame* frame, QMpxFramePanel* panel, zv::IDevMpx* device, bool newData);
    // Any thread, before the device goes: the listeners are removed (a running handler ends
    // first) and nothing of the manager reaches the device afterwards; the picture stays.
    void detachDevice();

    static void onAcqFinishedW(long value, long user);
    static void onAcqNewDataW(long value, long user);
    // Device thread: a finished frame, and new pixel events of a data-driven run.
    void onAcqFinished();
    void onAcqNewData();

    // While set, device events are ignored.
    std::atomic<bool> previewDisabled{false};
    // Seconds; above 0, the least time between two taken updates.
    std::atomic<double> minUpdateInterval{0.0};

    // GUI thread: the picture shown last, with its width and height (empty before any).
    const std::vector<double>& shownValues() const { return mDisplay; }
    uint32_t shownWidth() const { return mDisplayWidth; }
    uint32_t shownHeight() const { return mDisplayHeight; }

signals:
    // Device thread: a finished frame has been taken and copied.
    void sigAcqFinished();
    // After every taken update; runs the slot queued on the GUI thread.
    void _sigAcqFinished(QPrivateSignal);

public slots:
    void sltOnAcqFinished();

private:
    // The throttle; true when the event is to be taken (and notes its time).
    bool takeEvent();
    // Copies the frame into the work buffer and hands it over. False for a pixel type that
    // is not shown (the previous picture stays).
    bool copyFrame(zv::IMpxFrame* frame);

    QMpxFramePanel* mPanel = nullptr;
    QMpxFrame* mFrame = nullptr;
    zv::IDevMpx* mDev = nullptr;
    zv::IMpxFrame* mLastFrame = nullptr;
    bool mNewData = false;
    std::atomic<double> mLastUpdate{0.0};

    // The device thread's buffer, sized once to the device's pixel count.
    std::vector<double> mWork;
    // Handed over under mHandoff: the newest copy and the size of the frame it came from.
    std::mutex mHandoff;
    std::vector<double> mReady;
    uint32_t mReadyWidth = 0;
    uint32_t mReadyHeight = 0;
    bool mReadyNew = false;
    // What the GUI thread shows.
    std::vector<double> mDisplay;
    uint32_t mDisplayWidth = 0;
    uint32_t mDisplayHeight = 0;
    // Held by a running handler; the destructor waits for it after removing the listeners.
    std::mutex mHandlerLock;
};
