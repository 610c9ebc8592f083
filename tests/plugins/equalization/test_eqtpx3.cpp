// The Timepix3 equalization engine on a simulated Timepix3 of the core whose pixels answer
// by the simulator's seeded threshold model: full runs on one and two chips, failures that
// roll the configuration back, abort, Verify and the parameters a run refuses.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "eqhost.h"
#include "tpx3model.h"
#include "eqtpx3.h"
#include "simhwlib/simcontrol.h"
#include "simtpx3dev.h"
#include "zv/IDevTpx3.h"
#include "zv/IHwLib.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"

using namespace eqtest;
using PluginEqualization::EqTpx3;

namespace {

// Callbacks of one run, recorded on the worker thread.
struct RunWatch {
    std::atomic<bool> finished{false};
    std::atomic<int> reports{0};
    std::atomic<int> distribs{0};
    std::function<void(EqTpx3&)> onReport;
    EqTpx3* engine = nullptr;

    static void progress(bool done, void* user)
    {
        auto* watch = static_cast<RunWatch*>(user);
        if (done) {
            watch->finished = true;
            return;
        }
        ++watch->reports;
        if (watch->onReport)
            watch->onReport(*watch->engine);
    }
    static void distrib(int, int, int, int, double, void* user) { ++static_cast<RunWatch*>(user)->distribs; }
};

void attach(EqTpx3& engine, RunWatch& watch)
{
    watch.engine = &engine;
    engine.progressCallback = &RunWatch::progress;
    engine.distribCallback = &RunWatch::distrib;
    engine.callbackUser = &watch;
}

// Fast parameters for the model: small sub-grids, a short frame.
PluginEqualization::EqTpx3Params quick()
{
    PluginEqualization::EqTpx3Params p;
    p.spacing = 2;
    p.thlStep = 2;
    p.acqTime = 0.0001;
    return p;
}

bool runToEnd(EqTpx3& engine, RunWatch& watch, bool verify = false, int timeoutMs = 240000)
{
    const int started = verify ? engine.doFinalScanOnly() : engine.start();
    if (started != 0)
        return false;
    const bool ended = waitUntil([&] { return watch.finished.load(); }, timeoutMs);
    return engine.waitIdle(10000) && ended;
}

void expectEqualized(EqTpx3& engine, ModelDevice& device, const std::vector<uint32_t>& dead,
                     const std::vector<uint32_t>& outliers)
{
    const uint32_t chips = device.dev->chipCount();
    zv::IMpxPixCfg* cfg = device.dev->pixCfg();
    for (uint32_t c = 0; c < chips; ++c) {
        SCOPED_TRACE("chip " + std::to_string(c));
        const double sigmaMin = engine.sigmasMin().data[c];
        const double sigmaEq = engine.sigmasEq().data[c];
        EXPECT_GT(sigmaMin, 0.0);
        EXPECT_LT(sigmaEq, sigmaMin / 3.0) << "min " << sigmaMin << " eq " << sigmaEq;
        const int expected = int(std::trunc(engine.meansEq().data[c] - 7.0 * sigmaEq));
        EXPECT_EQ(device.dev->dacs()->dac(ZV_TPX3_VTHRESHOLD, int(c)), expected);
        // The threshold the chip got lies below the equalized edge of the model.
        EXPECT_LT(device.chipsSim->modelThreshold(c), int(engine.meansEq().data[c]));
    }
    for (uint32_t pixel : dead) {
        EXPECT_EQ(engine.edgeEq().data[pixel], 0u) << pixel;
        EXPECT_TRUE(cfg->isMaskedChip(pixel % 65536, int32_t(pixel / 65536))) << pixel;
    }
    for (uint32_t pixel : outliers)
        EXPECT_TRUE(cfg->isMaskedChip(pixel % 65536, int32_t(pixel / 65536))) << pixel;
    // Each masked pixel counts once.
    EXPECT_EQ(engine.maskedPixels(), uint32_t(cfg->maskedCount()));
    EXPECT_GE(engine.maskedPixels(), dead.size() + outliers.size());
    // Far fewer than all: the equalized pixels stay unmasked.
    EXPECT_LT(engine.maskedPixels(), 200u * chips);
}

} // namespace

TEST(EqTpx3Engine, FullRunOneChip)
{
    simhw::Tpx3ThresholdModel model;
    model.seed = 11;
    model.digitalFailures = 12;
    ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    // Pixels that never answer, and pixels too far off for the adjustment codes to reach.
    const std::vector<uint32_t> dead = {5, 40000};
    const std::vector<uint32_t> outliers = {1234, 30001};
    for (uint32_t p : dead)
        device.chipsSim->modelOffsets[p] = 1e9;
    for (uint32_t p : outliers)
        device.chipsSim->modelOffsets[p] = 90;

    EqTpx3 engine(device.dev);
    RunWatch watch;
    attach(engine, watch);
    engine.params = quick();
    std::atomic<uint32_t> maskedAfterDigitalTest{0};
    std::vector<std::string> stages;
    std::mutex stagesGuard;
    watch.onReport = [&](EqTpx3& e) {
        const EqTpx3::Display shown = e.display();
        std::lock_guard<std::mutex> hold(stagesGuard);
        if (stages.empty() || stages.back() != shown.stageName) {
            stages.push_back(shown.stageName);
            if (shown.stageName == "Finding Range")
                maskedAfterDigitalTest = shown.maskedCount;
        }
    };
    ASSERT_TRUE(runToEnd(engine, watch));
    EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
    EXPECT_EQ(engine.lastErrorText(), "");
    EXPECT_EQ(stages, (std::vector<std::string>{"Digital Test", "Finding Range", "Equalization"}));
    // The digital test masked every pixel that read back wrongly.
    EXPECT_EQ(maskedAfterDigitalTest.load(), model.digitalFailures);
    EXPECT_GT(watch.distribs.load(), 0);
    expectEqualized(engine, device, dead, outliers);
    // The run set bias, operation mode and the two DACs of its parameters.
    EXPECT_EQ(device.dev->operationMode(), ZV_TPX3_OPM_EVENT_ITOT);
    EXPECT_EQ(device.dev->dacs()->dac(ZV_TPX3_VFBK, 0), 128);
    EXPECT_EQ(device.dev->dacs()->dac(ZV_TPX3_IBIAS_DISCS1_ON, 0), 100);
    const EqTpx3::Display shown = engine.display();
    EXPECT_EQ(shown.progress, shown.progressTotal);
    EXPECT_EQ(shown.progressTotal, 300.0);
    // A device left unlocked: another thread can take it.
    std::atomic<int> locked{-1};
    std::thread other([&] {
        locked = device.dev->lockDevice();
        if (locked == 0)
            device.dev->unlockDevice(false);
    });
    other.join();
    EXPECT_EQ(locked.load(), 0);
}

TEST(EqTpx3Engine, FullRunTwoChipsWithFineTuning)
{
    simhw::Tpx3ThresholdModel model;
    model.seed = 5;
    model.chipBase = {1500.0, 1540.0};
    ModelDevice device(2, model);
    ASSERT_TRUE(device.ok());
    ASSERT_EQ(device.dev->chipCount(), 2u);
    const std::vector<uint32_t> dead = {65536 + 77};
    const std::vector<uint32_t> outliers = {100, 65536 + 500};
    for (uint32_t p : dead)
        device.chipsSim->modelOffsets[p] = 1e9;
    for (uint32_t p : outliers)
        device.chipsSim->modelOffsets[p] = 90;
    EqTpx3 engine(device.dev);
    RunWatch watch;
    attach(engine, watch);
    engine.params = quick();
    engine.params.fineTuningEnabled = true;
    engine.params.fineTuningLoops = 1;
    ASSERT_TRUE(runToEnd(engine, watch));
    EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
    expectEqualized(engine, device, dead, outliers);
    // Each chip is placed from its own distribution.
    EXPECT_GT(engine.meansEq().data[1], engine.meansEq().data[0] + 20);
    EXPECT_EQ(engine.display().progressTotal, 400.0);
}

TEST(EqTpx3Engine, FailuresRollBackAndSayWhy)
{
    simhw::Tpx3ThresholdModel model;
    ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    zv::IMpxPixCfg* own = device.dev->pixCfg();
    {
        // An acquisition refused in the middle of the equalization scan.
        EqTpx3 engine(device.dev);
        RunWatch watch;
        attach(engine, watch);
        engine.params = quick();
        std::atomic<int> inScan{0};
        watch.onReport = [&](EqTpx3& e) {
            if (e.display().stageName == "Equalization" && ++inScan == 40)
                device.sim->pixelSetup()->script.refuseStart = -1008;
        };
        ASSERT_TRUE(runToEnd(engine, watch));
        device.sim->pixelSetup()->script.refuseStart = 0;
        EXPECT_FALSE(engine.succeededRun());
        EXPECT_EQ(engine.lastErrorText(), "Threshold Scan failed");
        EXPECT_FALSE(engine.wasAborted());
        // The reset configuration: no codes, no masks, no test bits.
        EXPECT_EQ(own->maskedCount(), 0u);
        EXPECT_EQ(own->averageThl(), 0.0);
        EXPECT_EQ(own->testBitOnCount(), 0u);
    }
    {
        // A device another thread holds (the threshold set first: a change is refused while
        // another thread holds the device).
        own->setThlAll(9);
        std::atomic<bool> holding{false}, release{false};
        std::thread holder([&] {
            if (device.dev->lockDevice() == 0) {
                holding = true;
                while (!release)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                device.dev->unlockDevice(false);
            }
        });
        ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
        EqTpx3 engine(device.dev);
        RunWatch watch;
        attach(engine, watch);
        engine.params = quick();
        const bool ended = runToEnd(engine, watch);
        release = true;
        holder.join();
        ASSERT_TRUE(ended);
        EXPECT_FALSE(engine.succeededRun());
        EXPECT_EQ(engine.lastErrorText(), "Cannot lock device.");
        EXPECT_EQ(watch.reports.load(), 0);
        // Not touched.
        EXPECT_EQ(own->averageThl(), 9.0);
        own->setThlAll(0);
    }
}

TEST(EqTpx3Engine, AbortEndsAtTheStep)
{
    simhw::Tpx3ThresholdModel model;
    ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    EqTpx3 engine(device.dev);
    RunWatch watch;
    attach(engine, watch);
    engine.params = quick();
    engine.params.autoRange = false;
    engine.params.thlFrom = 1400;
    engine.params.thlTo = 1600;
    std::atomic<int> reportsAtAbort{-1};
    std::atomic<int> inScan{0};
    watch.onReport = [&](EqTpx3& e) {
        if (e.display().stageName == "Equalization" && ++inScan == 10) {
            e.abort();
            reportsAtAbort = watch.reports.load();
        }
    };
    // A second start while the run goes on is refused.
    ASSERT_EQ(engine.start(), 0);
    EXPECT_EQ(engine.start(), -1);
    EXPECT_EQ(engine.doFinalScanOnly(), -1);
    ASSERT_TRUE(waitUntil([&] { return watch.finished.load(); }, 60000));
    ASSERT_TRUE(engine.waitIdle(10000));
    EXPECT_FALSE(engine.succeededRun());
    EXPECT_EQ(engine.lastErrorText(), "Threshold Scan failed");
    EXPECT_TRUE(engine.wasAborted());
    // The step that saw the abort was the last one.
    EXPECT_EQ(watch.reports.load(), reportsAtAbort.load());
}

TEST(EqTpx3Engine, VerifyRestoresDacsAndConfiguration)
{
    simhw::Tpx3ThresholdModel model;
    ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    zv::IMpxPixCfg* own = device.dev->pixCfg();
    own->setThlAll(7);
    own->mask(300, true);
    ASSERT_EQ(device.dev->setPixCfg(own), 0);
    ASSERT_EQ(device.dev->dacs()->setDac(ZV_TPX3_VTHRESHOLD, 0, 1111), 0);
    EqTpx3 engine(device.dev);
    RunWatch watch;
    attach(engine, watch);
    engine.params = quick();
    // Verify scans the manual range, whatever autoRange says.
    engine.params.autoRange = true;
    engine.params.thlFrom = 1440;
    engine.params.thlTo = 1500;
    ASSERT_TRUE(runToEnd(engine, watch, true));
    EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
    EXPECT_EQ(engine.rangeFrom().data[0], 1440u);
    EXPECT_EQ(device.dev->dacs()->dac(ZV_TPX3_VTHRESHOLD, 0), 1111);
    EXPECT_EQ(own->averageThl(), 7.0);
    EXPECT_EQ(own->maskedCount(), 1u);
    EXPECT_TRUE(own->isMasked(300));
    // The edges of code 7 lie about 28 below the base: most pixels were found.
    EXPECT_GT(engine.meansEq().data[0], 1440.0);
    EXPECT_LT(engine.meansEq().data[0], 1500.0);
    EXPECT_EQ(engine.display().stageName, "");
}

TEST(EqTpx3Engine, FineTuningWithoutLoopsAdjustsOnce)
{
    simhw::Tpx3ThresholdModel model;
    model.seed = 3;
    ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    EqTpx3 engine(device.dev);
    RunWatch watch;
    attach(engine, watch);
    engine.params = quick();
    engine.params.fineTuningEnabled = true;
    engine.params.fineTuningLoops = 0;
    std::atomic<int> loopScanSteps{0};
    watch.onReport = [&](EqTpx3& e) {
        const EqTpx3::Display shown = e.display();
        if (shown.stageName == "Equalization" && shown.shownAdjustType == EqTpx3::ADJ_FINAL && shown.loopIndex > 0)
            ++loopScanSteps;
    };
    ASSERT_TRUE(runToEnd(engine, watch));
    EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
    // No scan of a loop past the first evaluation.
    EXPECT_EQ(loopScanSteps.load(), 0);
    EXPECT_LT(engine.sigmasEq().data[0], engine.sigmasMin().data[0] / 3.0);
}

// Fine tuning moves the codes of pixels that the interpolation left off target, whichever way
// the noise edge moves with the code: on the simulated chip it falls as the code rises (the
// difference of the extreme scans' means is negative), on others it rises. Pixels whose edge
// is moved by three codes' worth after the interpolation are brought back by one code per
// adjusting evaluation (two of them with two loops), towards the target.
TEST(EqTpx3Engine, FineTuningFollowsTheEdgeWhicheverWayItMoves)
{
    const struct {
        const char* what;
        double codeStep; // the edge moves by -codeStep per code
    } cases[] = {{"edge falls with the code", 4.0}, {"edge rises with the code", -4.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        simhw::Tpx3ThresholdModel model;
        model.seed = 21;
        model.spread = 4.0;
        model.codeStep = c.codeStep;
        ModelDevice device(1, model);
        ASSERT_TRUE(device.ok());
        EqTpx3 engine(device.dev);
        RunWatch watch;
        attach(engine, watch);
        engine.params = quick();
        engine.params.fineTuningEnabled = true;
        engine.params.fineTuningLoops = 2;
        // Every 97th pixel, its edge shifted up by three codes once the codes are interpolated.
        std::vector<uint32_t> moved;
        for (uint32_t k = 500; k < 65536; k += 97)
            moved.push_back(k);
        std::vector<int> interpolated(65536, -1);
        bool shifted = false;
        zv::IMpxPixCfg* own = device.dev->pixCfg();
        watch.onReport = [&](EqTpx3& e) {
            // The report after the interpolation, before the first fine-tuning scan (on the
            // worker thread, between two acquisitions).
            if (shifted || e.display().progress != 200.0)
                return;
            shifted = true;
            for (uint32_t k = 0; k < 65536; ++k)
                interpolated[k] = own->thlChip(k, 0);
            for (uint32_t k : moved)
                device.chipsSim->modelOffsets[k] += 3.0 * std::fabs(c.codeStep);
        };
        ASSERT_TRUE(runToEnd(engine, watch));
        ASSERT_TRUE(engine.succeededRun()) << engine.lastErrorText();
        ASSERT_TRUE(shifted);
        // Shifted up, the edge comes back down with a higher code where it falls with the code,
        // with a lower one where it rises.
        const int towards = c.codeStep > 0 ? 1 : -1;
        int eligible = 0, followed = 0, wrongWay = 0;
        for (uint32_t k : moved) {
            const int before = interpolated[k];
            if (before < 2 || before > 13 || own->isMaskedChip(k, 0))
                continue;
            ++eligible;
            const int change = int(own->thlChip(k, 0)) - before;
            if (change == 2 * towards)
                ++followed;
            else if (change * towards < 0)
                ++wrongWay;
        }
        ASSERT_GT(eligible, 300);
        EXPECT_GT(followed, eligible * 9 / 10) << followed << " of " << eligible;
        EXPECT_EQ(wrongWay, 0);
        // Pixels left alone keep their codes, but for a few at the tolerance's edge.
        int sampled = 0, unmovedChanged = 0;
        for (uint32_t k = 0; k < 65536; k += 101) {
            if (std::find(moved.begin(), moved.end(), k) != moved.end() || own->isMaskedChip(k, 0))
                continue;
            ++sampled;
            if (std::abs(int(own->thlChip(k, 0)) - interpolated[k]) > 1)
                ++unmovedChanged;
        }
        EXPECT_LT(unmovedChanged, sampled / 50) << unmovedChanged << " of " << sampled;
    }
}

TEST(EqTpx3Engine, RefusedParametersAndRangesPastTheDac)
{
    simhw::Tpx3ThresholdModel model;
    ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    struct Case {
        const char* name;
        std::function<void(PluginEqualization::EqTpx3Params&)> set;
        bool verify;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"step 0", [](auto& p) { p.thlStep = 0; }, false, "Invalid threshold step 0."},
        {"step 0 in Verify", [](auto& p) { p.thlStep = 0; }, true, "Invalid threshold step 0."},
        {"spacing 0", [](auto& p) { p.spacing = 0; }, false, "Invalid spacing 0."},
        {"manual end at its start",
         [](auto& p) {
             p.autoRange = false;
             p.thlFrom = p.thlTo = 1500;
         },
         false, "Invalid scan range: from 1500 to 1500."},
        {"manual end below its start",
         [](auto& p) {
             p.autoRange = false;
             p.thlFrom = 1600;
             p.thlTo = 1500;
         },
         false, "Invalid scan range: from 1600 to 1500."},
        {"Verify range reversed",
         [](auto& p) {
             p.thlFrom = 1600;
             p.thlTo = 1500;
         },
         true, "Invalid scan range: from 1600 to 1500."},
    };
    zv::IMpxPixCfg* own = device.dev->pixCfg();
    own->setThlAll(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EqTpx3 engine(device.dev);
        RunWatch watch;
        attach(engine, watch);
        engine.params = quick();
        c.set(engine.params);
        ASSERT_TRUE(runToEnd(engine, watch, c.verify, 20000));
        EXPECT_FALSE(engine.succeededRun());
        EXPECT_EQ(engine.lastErrorText(), c.error);
        EXPECT_EQ(watch.reports.load(), 0);
        EXPECT_EQ(own->averageThl(), 3.0);
    }
    own->setThlAll(0);
    // A manual range past the DAC's maximum is scanned up to the maximum and no further.
    EqTpx3 engine(device.dev);
    RunWatch watch;
    attach(engine, watch);
    engine.params = quick();
    engine.params.thlFrom = 2880;
    engine.params.thlTo = 3100;
    ASSERT_TRUE(runToEnd(engine, watch, true, 60000));
    EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
    EXPECT_EQ(engine.rangeTo().data[0], 2912u);
}

TEST(EqTpx3Engine, AuxiliariesAndAChipWithoutResponse)
{
    const uint32_t from[] = {10, 40, 30};
    const uint32_t to[] = {100, 70, 20};
    EXPECT_EQ(EqTpx3::getMaxRange(from, to, 3), 90u);
    EXPECT_EQ(EqTpx3::getMaxRange(from, to, 0), 0u);
    // A reversed pair counts as empty, not as a wrapped difference.
    EXPECT_EQ(EqTpx3::getMaxRange(from + 2, to + 2, 1), 0u);

    // No pixel ever answers: the range search ends bounded by the DAC, the scans run within
    // it, and every pixel is masked at the end.
    simhw::Tpx3ThresholdModel model;
    model.chipBase = {1e9};
    ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    EqTpx3 engine(device.dev);
    RunWatch watch;
    attach(engine, watch);
    engine.params = quick();
    engine.params.spacing = 1;
    engine.params.thlStep = 64;
    ASSERT_TRUE(runToEnd(engine, watch));
    EXPECT_LE(engine.rangeTo().data[0], 2912u);
    EXPECT_EQ(engine.maskedPixels(), 65536u);
    EXPECT_EQ(engine.display().notFoundCount, 65536u);
    const std::string dir = configsDir();
    const std::string path = dir + "/distribs.txt";
    EXPECT_EQ(engine.saveDistribs(path.c_str()), 0);
    FILE* file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    int lines = 0;
    for (int ch = std::fgetc(file); ch != EOF; ch = std::fgetc(file))
        lines += ch == '\n';
    std::fclose(file);
    EXPECT_EQ(lines, 3);
    EXPECT_EQ(engine.saveDistribs((dir + "/missing/dir/x.txt").c_str()), 0);
}
