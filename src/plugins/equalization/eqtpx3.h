// The Timepix3 equalization engine: finds for every pixel the threshold at which it starts to
// answer its own noise with the adjustment codes at both extremes, interpolates each pixel's
// code towards a common edge, optionally refines the codes, verifies them in a final scan,
// masks the pixels that do not fit and places each chip's threshold below the equalized edge.
//
// One engine per Timepix3 window. The run executes on a detached worker; the window writes
// the parameters before a run, gets two plain callbacks on the worker thread and reads what
// it shows through display(), which is safe while the worker runs.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#include "databuff.h"

namespace zv {
class IDevTpx3;
class IMpxDacs;
class IMpxPixCfg;
} // namespace zv

namespace PluginEqualization {

struct EqTpx3Params {
    uint32_t eqType = 0;
    uint32_t thCount = 5;
    double acqTime = 0.005;
    uint32_t count = 1;
    uint32_t spacing = 4;
    bool autoRange = true;
    uint32_t thlFrom = 1300;
    uint32_t thlTo = 1900;
    uint32_t thlStep = 2;
    double bias = 50.0;
    bool fineTuningEnabled = false;
    uint32_t fineTuningLoops = 2;
    double maskStdDev = 10.0;
    uint32_t fbk = 128;
    uint32_t discs1On = 100;
    int32_t targetThl = -1;
};

class EqTpx3
{
public:
    enum AdjustType { ADJ_MIN = 0, ADJ_MAX = 1, ADJ_LOOP = 2, ADJ_FINAL = 3 };

    typedef void (*ProgressFunc)(bool finished, void* user);
    typedef void (*DistribFunc)(int chip, int zero, int kind, int threshold, double count, void* user);

    // What the window shows, taken as one consistent copy.
    struct Display {
        std::string stageName;
        double progress = 0.0;
        double progressTotal = 0.0;
        double subProgress = 0.0;
        uint32_t currentThl = 0;
        uint32_t shownAdjustType = 0;
        uint32_t spacingIndex = 0;
        uint32_t loopIndex = 0;
        uint32_t maskedCount = 0;
        uint32_t notFoundCount = 0;
        // Chip 0's statistics; 0 before the first run.
        double meanMin = 0.0, sigmaMin = 0.0, meanMax = 0.0, sigmaMax = 0.0, meanEq = 0.0, sigmaEq = 0.0;
        uint32_t rangeFrom = 0, rangeTo = 0;
    };

    explicit EqTpx3(zv::IDevTpx3* device);
    // Frees the buffers; the owner makes sure no worker runs (abort, then waitIdle).
    ~EqTpx3();
    EqTpx3(const EqTpx3&) = delete;
    EqTpx3& operator=(const EqTpx3&) = delete;

    // 0: the worker runs; -1: a run is going on (nothing changes); -2: the worker thread could
    // not be started (lastError says so, no callback comes).
    int start();
    int doFinalScanOnly();
    void abort() { abortRequested = true; }
    bool isRunning() const { return running; }
    // Waits up to timeoutMs for the worker to have left the engine; true when it has.
    bool waitIdle(int timeoutMs);

    Display display() const;
    std::string lastErrorText() const;
    bool succeededRun() const { return succeeded; }
    // The last run failed because abort() asked it to stop.
    bool wasAborted() const { return aborted; }
    uint32_t getThlRangeFromMin() const;
    uint32_t getThlRangeToMax() const;

    // Auxiliaries the run itself does not call.
    int saveDistribs(const char* path);
    bool setThresholds(int offset, zv::IMpxDacs* dacs);
    void calculateNotFoundPixelCount(const Buffer<uint32_t>& edges);
    static uint32_t getMaxRange(const uint32_t* from, const uint32_t* to, uint32_t n);

    // Written by the window before a run.
    EqTpx3Params params;
    ProgressFunc progressCallback = nullptr;
    DistribFunc distribCallback = nullptr;
    void* callbackUser = nullptr;

    // The run's results; read them only while no worker runs (isRunning false).
    uint32_t chipCount() const { return mChips; }
    const Buffer<uint32_t>& edgeMin() const { return edgeThlMin; }
    const Buffer<uint32_t>& edgeMax() const { return edgeThlMax; }
    const Buffer<uint32_t>& edgeEq() const { return edgeThlEq; }
    const Buffer<uint32_t>& histogramEq() const { return histEq; }
    const Buffer<double>& meansEq() const { return meanEq; }
    const Buffer<double>& sigmasEq() const { return sigmaEq; }
    const Buffer<double>& meansMin() const { return meanMin; }
    const Buffer<double>& sigmasMin() const { return sigmaMin; }
    const Buffer<double>& meansMax() const { return meanMax; }
    const Buffer<double>& sigmasMax() const { return sigmaMax; }
    const Buffer<uint32_t>& rangeFrom() const { return scanFrom; }
    const Buffer<uint32_t>& rangeTo() const { return scanTo; }
    uint32_t maskedPixels() const { return maskedCount; }

private:
    static void equalizationFuncWrapper(void* engine);
    void equalizationFunc();
    void runFull();
    void runFinalScanOnly();
    int launch(bool finalOnly);
    // Refuses parameters the scans cannot run with; false with the text in lastError.
    bool checkParams(bool finalOnly);

    void initData();
    bool digitalTest();
    bool findRange();
    bool thresholdScan(bool final, int loop);
    bool setAdjBits(uint32_t kind, uint32_t subIndex, zv::IMpxPixCfg* cfg);
    bool doAcquisition();
    bool evaluateScanStep(uint32_t offset, uint32_t kind, zv::IMpxPixCfg* maskCfg, uint32_t& newCount,
                          const Buffer<uint8_t>& evaluated);
    void calculateNewScanRange(const Buffer<uint32_t>& a, const Buffer<uint32_t>& b);
    void calculateDistribStats(const Buffer<uint32_t>& hist, Buffer<double>& means, Buffer<double>& sigmas);
    void interpolateAdjBits();
    bool fineTuning();
    void evaluateLoopAndAdjust(uint32_t tol, Buffer<uint32_t>& prevEdge, const Buffer<uint32_t>& curEdge,
                               Buffer<uint8_t>& prevCodes, Buffer<uint8_t>& codes, const Buffer<double>& target,
                               bool last);
    void maskNotFoundOrStdDevPixels();
    void setFinalThlSigma(double sigmas);
    bool logError(bool result, const char* format, ...);
    // Publishes the shown values, then calls the progress callback.
    void report(bool finished);
    uint32_t binCount() const;

    zv::IDevTpx3* device;
    uint32_t mChips = 0;
    uint32_t mPixels = 0;

    static constexpr uint32_t thlDacIndex = 5;
    static constexpr uint32_t rangeSearchFrom = 700;
    static constexpr uint32_t rangeSearchTo = 2500;
    static constexpr uint32_t rangeSearchStep = 4;
    static constexpr uint32_t acqAttempts = 2;
    static constexpr bool maskWhileScanning = true;
    static constexpr uint32_t maskPushThreshold = 1;
    static constexpr bool maskBadPixels = true;
    static constexpr double finalSigmas = 7.0;

    std::string lastError;
    std::atomic<bool> abortRequested{false};
    std::atomic<bool> running{false};
    std::atomic<bool> succeeded{false};
    std::atomic<bool> aborted{false};
    bool dataReady = false;
    bool negativePolarity = false;
    bool finalScanOnly = false;
    uint32_t maskedCount = 0;
    uint32_t notFoundCount = 0;
    zv::IMpxPixCfg* rollbackPixCfg = nullptr;
    Buffer<uint32_t> scanFrom, scanTo;
    Buffer<uint32_t> edgeThlMin, edgeThlMax, edgeThlEq, prevEdgeThl;
    Buffer<uint8_t> adjCodes;
    Buffer<uint32_t> histMin, histMax, histEq;
    Buffer<double> meanMin, meanMax, meanEq, sigmaMin, sigmaMax, sigmaEq;
    std::string stageName;
    double progress = 0.0, progressTotal = 0.0, subProgress = 0.0;
    uint32_t currentThl = 0, shownAdjustType = 0, spacingIndex = 0, loopIndex = 0;

    mutable std::mutex shownGuard;
    Display shown;
    std::string shownError;
};

} // namespace PluginEqualization
