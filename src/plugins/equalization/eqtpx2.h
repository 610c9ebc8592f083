// The Timepix2 equalization engine: finds for every pixel the threshold at which it starts to
// answer its noise with the 5-bit adjustment at both extremes, interpolates each pixel's value
// towards the middle of the two distributions, optionally refines the values in loops,
// verifies them in a final scan, masks what does not fit and places each chip's threshold
// 7 standard deviations away from its equalized mean.
//
// One engine per Timepix2 window. A run executes on a detached worker; the engine reports
// through its signals (emitted on the worker, queued to the window) and the window reads what
// it shows through display(), which is safe while the worker runs.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "databuff.h"
#include "qprogresscalc.h"

namespace zv {
class IDevTpx2;
class IMpxDacs;
class IMpxPixCfg;
} // namespace zv

namespace PluginEqualization {

struct EqTpx2Params {
    uint8_t eqType = 0;
    uint32_t thlFrom = 200;
    uint32_t thlTo = 900;
    uint32_t thlStep = 5;
    uint32_t thCount = 5;
    uint32_t spacing = 3;
    uint32_t acqCount = 1;
    uint32_t maskFoundPixelsCount = 1000;
    uint32_t fineTuningLoops = 0;
    double acqTime = 0.05;
    double bias = 100.0;
    double maskStdDev = 15.0;
    bool maskStdDevPixels = true;
    bool maskFoundPixels = false;
    bool maskNotFoundPixels = false;
    bool resetPixCfg = true;
    bool autoRange = true;
    bool fineTuningEnabled = false;
    bool analogMasking = true;
};

class EqTpx2 : public QObject
{
    Q_OBJECT

public:
    enum AdjustType { AdjMin = 0, AdjMax = 1, AdjEq = 2, AdjLoop = 3 };

    // What the window shows, taken as one consistent copy.
    struct Display {
        std::string stageName;
        uint32_t currentThl = 0;
        uint32_t shownAdjustType = 0;
        uint32_t spacingIndex = 0;
        uint32_t loopIndex = 0;
        uint32_t maskedCount = 0;
        uint32_t notFoundCount = 0;
        uint32_t rangeFrom = 0, rangeTo = 0;
        // Per chip; empty before the first run.
        std::vector<double> meanMin, sigmaMin, meanMax, sigmaMax, meanEq, sigmaEq;
    };

    explicit EqTpx2(zv::IDevTpx2* device);
    // The owner makes sure no worker runs (abort, then waitIdle).
    ~EqTpx2() override;

    // true: the worker runs. false: a run is going on, or the worker thread could not be
    // started (lastError says so; no signal comes).
    bool start();
    void abort() { abortRequested = true; }
    bool isRunning() const { return running; }
    // Waits up to timeoutMs for the worker to have left the engine; true when it has.
    bool waitIdle(int timeoutMs);

    Display display() const;
    std::string lastErrorText() const;
    bool succeededRun() const { return succeeded; }
    // The last run failed because abort() asked it to stop.
    bool wasAborted() const { return aborted; }

    static uint32_t getMaxRange(const uint32_t* from, const uint32_t* to, uint32_t n);

    // Written by the window before a run.
    EqTpx2Params params;

    // The run's results; read them only while no worker runs.
    uint32_t chipCount() const { return mChips; }
    const Buffer<uint32_t>& edges(int type) const;
    const Buffer<uint8_t>& found(int type) const;
    const Buffer<uint32_t>& histogram(int type) const;
    const Buffer<double>& means(int type) const;
    const Buffer<double>& sigmas(int type) const;
    const Buffer<uint32_t>& rangeFrom() const { return scanFrom; }
    const Buffer<uint32_t>& rangeTo() const { return scanTo; }
    uint32_t maskedPixels() const { return maskedCount; }
    uint32_t binCount() const { return bins; }

signals:
    void sigOperationChanged(QString stage, bool newPlot);
    void sigProgress(double percent);
    void sigDistribPoint(int chip, int kind, int thl, int count);
    void sigFinished();
    void sigNewDistrib();

private:
    static void equalizationFuncWrapper(void* engine);
    void equalizationFunc();
    void run();
    bool checkParams();
    void initData();
    bool digitalTest();
    bool findRange();
    bool thresholdScan(bool final, int loop);
    void calculateNewScanRange();
    void calculateDistribStats(int type);
    void interpolateAdjBits();
    bool fineTuning();
    void evaluateLoopAndAdjust(uint32_t window, bool last);
    void maskNotFoundOrStdDevPixels();
    void setFinalThlSigma(double sigmas);
    void calculateNotFoundPixelCount(int type);
    bool setAdjBits(int kind, uint32_t subIndex, zv::IMpxPixCfg* cfg);
    bool doAcquisition();
    bool evaluateScanStep(uint32_t offset, int kind, zv::IMpxPixCfg* cfg, uint32_t* foundCount);
    bool logError(bool result, const char* format, ...);
    void setStage(const char* stage, bool newPlot);
    // Publishes the shown values.
    void publish();
    // Index of a kind's arrays: the loops use the final scan's.
    static int slot(int kind) { return kind == AdjLoop ? AdjEq : kind; }

    zv::IDevTpx2* device;
    uint32_t mChips = 0;
    uint32_t mPixels = 0;
    uint32_t thlMin = 0, thlMax = 0, bins = 0;
    QProgressCalc progressCalc;

    static constexpr uint32_t thlDacIndex = 6;
    static constexpr uint32_t rangeSearchStep = 4;
    static constexpr uint32_t rangeMargin = 10;
    static constexpr double finalSigmas = 7.0;
    static constexpr uint8_t GIVEN_UP = 32;

    std::string lastError;
    std::atomic<bool> abortRequested{false};
    std::atomic<bool> running{false};
    std::atomic<bool> succeeded{false};
    std::atomic<bool> aborted{false};
    bool negativePolarity = false;
    uint32_t maskedCount = 0;
    uint32_t notFoundCount = 0;
    zv::IMpxPixCfg* rollbackPixCfg = nullptr;
    Buffer<uint32_t> scanFrom, scanTo;
    Buffer<uint32_t> edgeThl[3];
    Buffer<uint8_t> foundFlags[3];
    Buffer<uint32_t> hist[3];
    Buffer<double> mean[3], sigma[3];
    Buffer<uint32_t> prevEdgeThl;
    Buffer<uint8_t> adjCodes, prevCodes;
    Buffer<double> target;
    std::string stageName;
    uint32_t currentThl = 0, shownAdjustType = 0, spacingIndex = 0, loopIndex = 0;

    mutable std::mutex shownGuard;
    Display shown;
    std::string shownError;
};

} // namespace PluginEqualization
