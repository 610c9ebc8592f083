// The Medipix3 equalization engine: for THL, THH or both, optionally picks each chip's disc
// DAC from two scans, scans the pixels' positions on the threshold DAC with the adjustments
// at 31 and at 26, interpolates each pixel's adjustment to the target, refines it in
// fine-tuning loops and verifies it in a final scan.
//
// One engine per Medipix3 window. A run executes on a detached worker; the engine reports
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
class IDevMpx3;
class IMpx3PixCfg;
} // namespace zv

namespace PluginEqualization {

struct EqMpx3Params {
    uint8_t eqTh = 0;
    uint8_t eqType = 0;
    uint8_t gain = 3;
    bool csm = false;
    bool color = false;
    bool maskFound = false;
    bool centroid = true;
    bool fineTuneSpacingOn = false;
    bool optimizeDacDisc = true;
    bool resetPixCfg = true;
    uint32_t thlLevel = 10;
    uint32_t eqTarget = 10;
    uint32_t loops = 6;
    uint32_t thlFrom = 200;
    uint32_t thlTo = 0;
    uint32_t thlStep = 2;
    uint32_t spacing = 2;
    uint32_t acqCount = 10;
    double acqTime = 0.001;
};

class EqMpx3 : public QObject
{
    Q_OBJECT

public:
    // The statistics pairs, in the order the window shows them.
    enum Stat { Disc1 = 0, Disc2, Max, Min, Int, Eq, STATS };
    static constexpr uint16_t NOT_FOUND = 511;

    struct Display {
        uint32_t subStep = 0;
        uint32_t currentThl = 0;
        uint32_t loop = 0;
        uint32_t meanAdjustment = 0;
        uint32_t badPixels = 0;
        uint32_t notFound = 0;
        // Per statistics pair and chip.
        std::vector<double> means[STATS], sigmas[STATS];
    };

    explicit EqMpx3(zv::IDevMpx3* device);
    ~EqMpx3() override = default;

    // true: the worker runs. false: a run is going on, or the worker thread could not be
    // started (lastError says so; no signal comes).
    bool start();
    void abort() { abortRequested = true; }
    bool isRunning() const { return running; }
    bool waitIdle(int timeoutMs);

    Display display() const;
    std::string lastErrorText() const;
    // True when the last run succeeded or was aborted.
    bool succeededRun() const { return succeeded; }

    // Mean of the positions 1-510 (not a number without any), and the root mean squared
    // deviation from mean over them (0 without any).
    static double getMean(const uint16_t* positions, uint32_t count);
    static double getStdDev(const uint16_t* positions, double mean, uint32_t count);
    static int findMaximalThreashold(const uint16_t* positions, uint32_t count);
    // The interpolated adjustment of a pixel found at h with adjustment 26 and at j with 31;
    // *sum gets the unclamped value when one is computed.
    static uint8_t interpolate(uint32_t h, uint32_t j, uint32_t target, double* sum);

    EqMpx3Params params;

    uint32_t chipCount() const { return mChips; }
    // Scans of the last run, for tests.
    uint32_t scanCount() const { return scans; }

signals:
    void sigOperationChanged(QString text, bool newPlot);
    void sigProgress(double percent);
    void sigDistribPoint(int chip, int threshold, int count);
    void sigNewDistrib();
    void sigFinished();

private:
    static void equalizationFuncWrapper(void* engine);
    void equalizationFunc();
    bool run();
    bool digitalTest();
    bool setMpx3Params(bool thh);
    // 1: done (or aborted); 0: a scan failed; -1: the chip settings failed.
    int equalizeSingleThreshold(bool thh);
    bool scanWithDacDiscL(std::vector<int>& disc, bool thh, uint32_t from, uint32_t to, uint32_t step,
                          uint32_t spacing, zv::IMpx3PixCfg* cfg, const Buffer<uint8_t>& adj, Buffer<uint16_t>& positions,
                          Stat stat);
    bool thresholdFinder(Buffer<uint16_t>& positions, uint32_t from, uint32_t to, uint32_t step, uint32_t spacing,
                         bool thh);
    bool setThreshold(int value, bool thh, bool colour, int chip);
    bool logError(bool result, const char* format, ...);
    void publish();

    zv::IDevMpx3* device;
    uint32_t mChips = 0;
    uint32_t mPixels = 0;
    QProgressCalc progressCalc;

    std::string lastError;
    std::atomic<bool> abortRequested{false};
    std::atomic<bool> running{false};
    std::atomic<bool> succeeded{false};
    std::atomic<uint32_t> scans{0};
    uint32_t subStep = 0, currentThl = 0, loop = 0, meanAdjustment = 0, badPixels = 0, notFound = 0;
    std::vector<double> mean[STATS], sigma[STATS];

    mutable std::mutex shownGuard;
    Display shown;
    std::string shownError;
};

} // namespace PluginEqualization
