// The Medipix2/Timepix equalization engine: tunes FBK so that the noise sits at a chosen
// threshold, finds where the pixels start to answer their noise, scans every sub-grid with
// the adjustment bits at both extremes, interpolates each pixel's bits towards a common
// edge, verifies them in a final scan, masks the pixels that never answered, puts each
// chip's THL at its equalized mean and can then move the threshold out of the noise.
//
// One engine per Medipix2/Timepix window. A run executes on a detached worker; the window
// writes the parameters before a run, gets two plain callbacks on the worker thread and
// reads what it shows through display(), which is safe while the worker runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "databuff.h"

namespace zv {
class IDevMpx2;
class IMpxDacs;
class IMpxFrame;
class IMpxPixCfg;
class ISettings;
} // namespace zv

namespace PluginEqualization {

struct EqMpx2Params {
    uint32_t eqType = 0;
    uint32_t eqThlThh = 0;
    uint32_t thCount = 5000;
    double acqTime = 0.001;
    uint32_t count = 1;
    uint32_t spacing = 4;
    bool autoRange = true;
    uint32_t thlFrom = 670;
    uint32_t thlTo = 1000;
    uint32_t thlStep = 4;
    bool totMode = true;
    bool fbkOptim = true;
    uint32_t fbkFrom = 154;
    uint32_t fbkTo = 161;
    uint32_t fbkTarget = 750;
    bool thAdjEnabled = true;
    uint32_t thAdjCount = 20;
    double thAdjTime = 0.1;
    uint32_t thAdjPixelCount = 300;
    uint32_t thAdjRepeatCount = 25;
    uint32_t thAdjDecThl = 3;
    bool thlCoarseEnabled = true;
    uint32_t thlCoarse = 8;
    bool resetPixCfg = true;
    bool doDigitalTest = true;

    // The 25 keys in section, each with the current value as default.
    void saveToSettings(zv::ISettings* settings, const char* section) const;
    void loadFromSettings(zv::ISettings* settings, const char* section);
};

class EqMpx2
{
public:
    enum AdjustType { AdjMin = 0, AdjMax = 1, AdjEq = 2 };
    static constexpr int TYPES = 3;
    static constexpr uint32_t THL_BINS = 1024;

    typedef void (*ProgressFunc)(bool finished, void* user);
    typedef void (*DistribFunc)(int chip, int reserved, int type, int thl, double value, void* user);

    // What the window shows, taken as one consistent copy.
    struct Display {
        std::string stageName;
        double progress = 0.0;
        double progressTotal = 0.0;
        double subProgress = 0.0;
        uint32_t currentThl = 0;
        uint32_t adjustType = 0;
        uint32_t spacingIndex = 0;
        uint32_t maskedCount = 0;
        // Per chip and type; empty before the first run.
        std::vector<double> means[TYPES], sigmas[TYPES];
        // The range of the last chip.
        uint32_t rangeFrom = 0, rangeTo = 0;
    };

    explicit EqMpx2(zv::IDevMpx2* device);
    // Frees the saved copies; the owner makes sure no worker runs (abort, then waitIdle).
    ~EqMpx2();
    EqMpx2(const EqMpx2&) = delete;
    EqMpx2& operator=(const EqMpx2&) = delete;

    // 0: the worker runs; -1: a run is going on (nothing changes); -2: the worker thread could
    // not be started (lastError says so, no callback comes).
    int start();
    int doFinalScan();
    void abort() { abortRequested = true; }
    // Puts the configuration and the DACs saved at the start of the last full run back on the
    // device: 0 when both were accepted (or nothing was saved); -1 while a run goes on.
    int rollback();
    bool isRunning() const { return running; }
    // Waits up to timeoutMs for the worker to have left the engine; true when it has.
    bool waitIdle(int timeoutMs);

    Display display() const;
    std::string lastErrorText() const;
    // True when the last run succeeded or was aborted.
    bool succeededRun() const { return succeeded; }
    bool wasAborted() const { return aborted; }
    uint32_t getThlRangeFromMin() const;
    uint32_t getThlRangeToMax() const;

    void saveToSettings(zv::ISettings* settings) const;
    void loadFromSettings(zv::ISettings* settings);

    // Auxiliaries the run itself does not call. saveDistribs: 0, or -1 with lastError when
    // the file cannot be written.
    int saveDistribs(const char* path);
    bool setThresholds(int offset, zv::IMpxDacs* dacs);
    static uint32_t getMaxRange(const uint32_t* from, const uint32_t* to, uint32_t n);

    // Written by the window before a run.
    EqMpx2Params params;
    ProgressFunc progressCallback = nullptr;
    DistribFunc distribCallback = nullptr;
    void* callbackUser = nullptr;
    // Engine settings (section "Settings").
    bool maskFoundPixels = true;
    uint32_t findRangeFrom = 100;
    uint32_t findRangeTo = 1023;
    uint32_t maskFoundPixelsCount = 1000;
    uint32_t repeatAcq = 2;

    // The run's results; read them only while no worker runs (isRunning false).
    uint32_t chipCount() const { return mChips; }
    const Buffer<uint32_t>& edges(int type) const { return edgeThl[type]; }
    const Buffer<uint8_t>& found(int type) const { return foundFlags[type]; }
    const Buffer<uint32_t>& histogram(int type) const { return hist[type]; }
    const Buffer<double>& means(int type) const { return mean[type]; }
    const Buffer<double>& sigmas(int type) const { return sigma[type]; }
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
    bool checkParams();

    void initData();
    bool digitalTest();
    bool doFbkOptimization();
    bool scanThresholdGetMax(uint32_t from, uint32_t to, uint32_t step, double time, int type,
                             std::vector<uint32_t>& peaks);
    bool findRange();
    bool thresholdScan(bool final);
    bool setAdjBits(int type, uint32_t subIndex, zv::IMpxPixCfg* work, const zv::IMpxPixCfg* ref);
    bool doAcquisition();
    bool evaluateScanStep(uint32_t offset, int type, zv::IMpxPixCfg* maskCfg, uint32_t& foundCount);
    void calculateDistribStats(int type);
    void interpolateAdjBits();
    void maskUnresponsive();
    int setFinalThlSigma(double k);
    bool doThAdj();
    void adjustThlBitCountingOver(zv::IMpxFrame* frame, double limit, int delta);
    void setPixelModes(uint8_t mode);
    // The THL a chip gets at a scan offset: inside 0-1023 whatever the chip's range.
    uint32_t scanThl(uint32_t chip, uint32_t offset) const;
    bool logError(bool result, const char* format, ...);
    // Publishes the shown values, then calls the progress callback.
    void report(bool finished);

    zv::IDevMpx2* device;
    bool timepix = false;
    uint32_t mChips = 0;
    uint32_t mPixels = 0;

    static constexpr uint32_t thlDacIndex = 6;
    static constexpr uint32_t thlCoarseDacIndex = 7;
    static constexpr uint32_t fbkDacIndex = 9;
    static constexpr uint32_t thlMax = 1023;

    std::string lastError;
    std::atomic<bool> abortRequested{false};
    std::atomic<bool> running{false};
    std::atomic<bool> succeeded{false};
    std::atomic<bool> aborted{false};
    bool dataReady = false;
    bool negativePolarity = false;
    bool finalScanOnly = false;
    uint32_t maskedCount = 0;
    zv::IMpxPixCfg* savedPixCfg = nullptr;
    zv::IMpxDacs* savedDacs = nullptr;
    Buffer<uint32_t> scanFrom, scanTo;
    Buffer<uint32_t> edgeThl[TYPES];
    // Set when a pixel has answered with that type's bits: a THL of 0 is a valid edge.
    Buffer<uint8_t> foundFlags[TYPES];
    Buffer<uint32_t> hist[TYPES];
    Buffer<double> mean[TYPES], sigma[TYPES];
    std::string stageName;
    double progress = 0.0, progressTotal = 0.0, subProgress = 0.0;
    uint32_t currentThl = 0, adjustType = 0, spacingIndex = 0;

    mutable std::mutex shownGuard;
    Display shown;
    std::string shownError;
};

} // namespace PluginEqualization
