// Time-delay-integration scans of one pixel device: the device shifts and reads its matrix row
// by row while the object passes; every frame it delivers holds 256 rows with the start and
// acquisition time of each row as metadata. The manager runs the acquisition on a detached
// worker, appends every frame's rows to one tall measured image, saves and loads that image,
// measures beam-hardening masks (open beam through absorbers of known thickness, indexed by
// the time at which a row started) and computes the corrected image from them.
//
// Threads: starts, aborts, saves and loads on the GUI thread; frames arrive on the device's
// event thread; the acquisition call and the end of a measurement on the worker. The images,
// the masks and the out-of-date flag are shared between them under one lock: the event
// thread holds it while it adds a frame's rows (and corrects them) or accumulates a mask,
// every other reader or writer while it touches them (the window through lockImages).
#pragma once

#include "jobdevicehold.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "databuff.h"

class HDF;

namespace zv {
class IZarvo;
class IDev;
class IDevMpx;
class IMpxFrame;
} // namespace zv

namespace PluginAssaykit {

class Runbook;

// One image with per-row times: the measured image, the corrected image and every mask.
struct TDIImage {
    Buffer<double> data; // width values per row, row after row
    Buffer<double> startTimes; // seconds, on the time base of the acquisition
    Buffer<double> acqTimes; // seconds
    uint32_t width = 0;
    uint32_t height = 0; // rows held
    uint32_t repeat = 0; // acquisitions accumulated
    double thickness = 0.0; // absorber of a mask
    double frameTime = 0.0;
    double totalTime = 0.0;
    bool processed = false; // a mask's values are logarithmic count rates
};

class TdiMgr : public QObject
{
    Q_OBJECT
public:
    static constexpr uint32_t ROWS_PER_FRAME = 256;

    TdiMgr(zv::IZarvo* core, Runbook* runbook, zv::IDev* device);
    // Aborts a running measurement and waits (bounded) until its worker has let go.
    ~TdiMgr() override;

    virtual double encoderCountPerRow() const;
    // 0 without the parameter, -1 when it cannot be fetched, else the setter's result.
    virtual int setEncoderCountPerRow(double count) const;
    virtual bool isEncoderDirectionClockwise() const;
    virtual int setEncoderDirection(bool clockwise) const;

    void measureAcq(double frameTime, double totalTime, const char* fileName, bool encoder, bool applyCorrection);
    void abort();
    // Any thread, before the device goes: aborts a running measurement, waits (bounded) for
    // its worker and removes the listeners; nothing reaches the device afterwards.
    void deviceRemoved();
    static void onAcqFinishedStatic(long value, long user);
    void onAcqFinished(long value);
    void addFrameToMeasFrame(zv::IMpxFrame* frame);

    bool saveMeasImage(const char* path);
    bool saveBHImage(const char* path);
    bool loadMeasImage(const char* path);
    bool loadMeasImageFromFramesFile(const char* path);

    // Beam-hardening masks.
    void measureBHMask(double frameTime, double totalTime, double startStepTime, double stepIncrease,
                       double maxStepTime, double thickness, int repeat);
    static void onBHAcqFinishedStatic(long value, long user);
    void onBHAcqFinished(long value);
    void processBHMasks();
    void applyBH(int startRow);
    bool loadBH(const char* path);
    bool saveBH(const char* path);
    void removeMask(int index);

    // The row-time table of a mask: the start of each of its rows, 1e6 past the total time.
    static Buffer<double> maskRowTable(double totalTime, double startStep, double stepIncrease, double maxStep);

    // Runs the procedure (a std::function<void()> on the heap) and frees it.
    static void tdi_threadFunc(void* procedure);

    // Whether a measurement's worker is still running.
    bool isMeasuring() const;
    // The last frame with a new reference the caller releases with destroy(), or null; safe
    // while frames arrive on the event thread.
    zv::IMpxFrame* lastFrameRefInc();
    // Held while a reader on another thread than the one adding frames reads measImage,
    // bhImage or the masks; not while calling the manager, which takes it itself.
    std::unique_lock<std::mutex> lockImages() const { return std::unique_lock<std::mutex>(imageLock); }

signals:
    void sigNewFrame();
    void sigMeasStarted();
    void sigMeasFinished();
    void sigError(QString text);

public:
    zv::IZarvo* core;
    Runbook* runbook;
    zv::IDevMpx* dev;
    QList<TDIImage*> masks;
    zv::IMpxFrame* lastFrame = nullptr;
    TDIImage measImage;
    TDIImage bhImage;
    TDIImage* currentMask = nullptr;
    std::atomic<int32_t> framesReceived{0};
    uint32_t frameCount = 0;
    uint32_t repeatCount = 0;
    bool applyBHOn = false;
    bool dirty = true;
    std::atomic<bool> abortRequested{false};
    std::atomic<bool> devGone{false};

    // The last stop is still inside the device: a start now is refused.
    bool stopInsideDevice() const { return deviceCalls.aborting(); }

private:
    bool saveImage(const TDIImage& image, const char* path);
    // Commits an overwrite whose writes gave status, or drops it; a failure (of the open when
    // not opened) is reported with the file and the reason, in the signal and the core log.
    bool finishWrite(HDF& hdf, bool opened, int status, const char* path);
    // Empty when the frame fits the rows from firstRow of an image of that width and room.
    QString frameFits(zv::IMpxFrame* frame, uint32_t width, uint64_t roomRows, bool wholeFrame) const;
    void replaceLastFrame(zv::IMpxFrame* frame);
    bool startWorker(void (*body)(TdiMgr*, double, uint32_t, std::string), double frameTime, uint32_t mode,
                     std::string fileName);
    void workerEnded();

    // The images, the masks, currentMask, applyBHOn and dirty (see the top of the file).
    mutable std::mutex imageLock;
    // Parts of the operations of the same names that run with imageLock held; the errors
    // they find are returned, to be signalled once the lock is free.
    void processMasksHeld();
    void applyBHHeld(int startRow, QStringList& errors);
    // Writes the measured or the corrected image as it stands while frames may still arrive.
    bool saveCurrent(bool corrected, const char* path);
    std::mutex frameLock; // lastFrame's exchange against readers on other threads
    mutable std::mutex endLock;
    std::condition_variable endCond;
    bool workerRunning = false;
    // The running measurement's hold on its device.
    zvwin::JobDeviceHold jobHold;
    // The device's aborts, asked aside.
    zvwin::OffThreadDeviceCalls deviceCalls;
};

} // namespace PluginAssaykit
