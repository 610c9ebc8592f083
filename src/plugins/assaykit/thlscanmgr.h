// Threshold scans of one pixel device: the threshold of every chip is stepped over a range
// (keV on a chip with a threshold calibration, DAC steps on one without) with one integral
// acquisition at each step, and the frames go into one of two ordered lists, open beam
// (taken without the object) or sample (with it). From these lists the engine computes
// single, differential (the counts between two neighbouring thresholds) and normalized
// (sample over open beam) frames and spectra of a pixel, a region or the whole frame; it can
// replace the open beam by flat frames of a region spectrum, load both lists from frame files
// and apply the VC deconvolution to a spectrum or to every pixel.
//
// Threads: the scan runs on a detached worker and reports through sigProgress (queued to the
// view); everything else runs on the GUI thread. The lists are guarded by listLock: the
// worker appends while the GUI thread reads. The destructor aborts a running scan and waits
// (bounded) for its worker.
#pragma once

#include <chrono>

#include "jobdevicehold.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "databuff.h"
#include "devicejobs.h"
#include "zv/IMpxFrame.h"

namespace zv {
class IDevMpx;
class IDevMpx2;
class IDevMpx3;
class IDevTpx3;
class IZarvo;
} // namespace zv

namespace PluginAssaykit {
namespace ThlScan {

struct ThlScanParams {
    double from = 0;
    double to = 60;
    double step = 1;
    int32_t count = 10;
    double time = 0.1;
    bool openBeam = false;
    std::string openBeamFile;
    std::string sampleFile;
    bool multiOpenBeam = false;
    bool multiSample = false;
    int thresholdIndex = 0;
};

// One reference to a frame, released with the holder.
struct FrameRelease {
    void operator()(zv::IMpxFrame* frame) const
    {
        if (frame)
            frame->decRefCount();
    }
};
using FrameRef = std::unique_ptr<zv::IMpxFrame, FrameRelease>;

class ThlScanMgr : public QObject
{
    Q_OBJECT
public:
    enum FrameType { OpenBeam = 0, Sample = 1, Normalized = 2 };

    ThlScanMgr(zv::IZarvo* zarvo, zv::IDevMpx* device);
    ~ThlScanMgr() override;

    // Copies the parameters and starts the scan on a worker; returns at once.
    void startScan(ThlScanParams scanParams);
    void abortScan();
    // Any thread, before the device goes: aborts a running scan and waits a short while for
    // its worker, which holds the device until it ends; nothing else reaches the device
    // afterwards and no scan starts. Whether the worker has ended.
    bool deviceRemoved();
    // Whether a scan's worker is still running.
    bool isScanning() const;
    // Why the last scan ended early (the engine's error text), empty when it ran to its end,
    // was aborted or lost its device. Valid once its finished report has come.
    std::string failure() const;
    void run();
    static void runWrapper(void* engine);

    // A new frame (the caller's) of list entry index, or null.
    FrameRef frame(int index, FrameType type, bool differential);
    // The spectrum of pixel pixelIndex, or (pixelIndex < 0) of the region (null: the whole
    // frame) into result; left untouched when the list needed is empty.
    void spectrum(int pixelIndex, const zv::Region* region, bool differential, FrameType type, Buffer<double>& result);
    // Replaces the open beam by flat frames of the region spectrum's values, of the size of
    // the chosen kind's scan frames.
    void createOpenBeamFromRegion(const zv::Region* region, FrameType type, bool differential);
    static void deconvSpectrum(Buffer<double>& spectrum, double a, double b, double h, double e0, double de);
    // Both lists in place; a list whose frames differ in pixel count is left as it is.
    void deconvFrames(double a, double b, double h, double e0, double de);
    // What a load did: which lists it replaced, and why a file gave nothing (one line each).
    struct LoadOutcome {
        bool openBeam = false;
        bool sample = false;
        QStringList failures;
    };
    // Refills each list that is given paths: one path gives every frame of its file, several
    // give the first frame of each. Paths without frames are skipped and named in the
    // outcome's failures; a list none of whose paths gives a frame stays as it was.
    LoadOutcome loadFromFiles(QList<QString> openBeamPaths, QList<QString> samplePaths);
    // Counts the replacements of the open-beam (openBeam) or the sample list, by a scan's
    // first frame, a load or a flat open beam: a view that names the file a list came from
    // sees from it that the list no longer holds that file's frames. Any thread.
    unsigned listGeneration(bool openBeam) const { return (openBeam ? mOpenBeamGeneration : mSampleGeneration).load(); }
    // The frame the engine works on: a Timepix3 frame's second sub-frame, else the frame (also
    // a Timepix3 frame with fewer than two sub-frames).
    zv::IMpxFrame* getFrameOrSubFrame(zv::IMpxFrame* frame) const;
    int logError(int code, const char* format, ...);

    // The list sizes, under the lock.
    int openBeamCount() const;
    int sampleCount() const;

signals:
    void sigProgress(double value, double percent, bool finished);

public:
    zv::IZarvo* zarvo;
    zv::IDevMpx* dev;
    // The scan as the device window shows it.
    devicejobs::Reporter job;
    zv::IDevMpx2* devMpx2 = nullptr;
    zv::IDevMpx3* devMpx3 = nullptr;
    zv::IDevTpx3* devTpx3 = nullptr;
    std::vector<FrameRef> openBeamFrames;
    std::vector<FrameRef> sampleFrames;
    std::string lastError;
    ThlScanParams params;
    std::atomic<bool> abortRequested{false};
    std::atomic<bool> devGone{false};
    bool useMedian = false;
    // Guards both lists between the worker and the GUI thread.
    mutable std::recursive_mutex listLock;

private:
    std::atomic<unsigned> mOpenBeamGeneration{0};
    std::atomic<unsigned> mSampleGeneration{0};
    void workerEnded();
    // The last report of a scan; failed: it ended on the error in lastError.
    void endScan(bool failed);
    // Aborts until the worker has ended or the bound has passed; the device is asked to stop
    // only while it still exists.
    bool awaitWorker(bool deviceExists, std::chrono::milliseconds bound);
    mutable std::mutex mEndLock;
    // The running scan's hold on its device.
    zvwin::JobDeviceHold mJobHold;
    // The device's aborts of a Stop, asked aside.
    zvwin::OffThreadDeviceCalls deviceCalls;
    std::condition_variable mEndCond;
    bool mWorkerRunning = false;
    std::string mFailure;
};

} // namespace ThlScan
} // namespace PluginAssaykit
