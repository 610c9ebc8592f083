// The Medipix2/Timepix equalization engine on a simulated Timepix of the core whose pixels
// answer by the simulator's seeded threshold model: full runs on one and two chips, the FBK
// optimization and the threshold adjustment, failures that roll the device back, abort,
// Verify, the parameters a run refuses, and the settings store.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eqcommon.h"
#include "eqhost.h"
#include "eqmpx2.h"
#include "mpx2model.h"
#include "zv/IDevMpx2.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"
#include "zv/ISettings.h"

using namespace eqtest;
using PluginEqualization::EqMpx2;
using PluginEqualization::EqMpx2Params;

namespace {

constexpr int THL = 6, FBK = 9;

// Callbacks of one run, recorded on the worker thread.
struct RunWatch {
    std::atomic<bool> finished{false};
    std::atomic<int> reports{0};
    std::atomic<int> distribs{0};
    std::function<void(EqMpx2&)> onReport;
    EqMpx2* engine = nullptr;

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

void attach(EqMpx2& engine, RunWatch& watch)
{
    watch.engine = &engine;
    engine.progressCallback = &RunWatch::progress;
    engine.distribCallback = &RunWatch::distrib;
    engine.callbackUser = &watch;
}

// Fast parameters for the model: small sub-grids, short frames, a short adjustment.
EqMpx2Params quick()
{
    EqMpx2Params p;
    p.spacing = 2;
    p.thlStep = 2;
    p.acqTime = 0.0001;
    p.thAdjEnabled = false;
    p.thAdjCount = 2;
    p.thAdjTime = 0.001;
    p.thAdjRepeatCount = 3;
    return p;
}

bool runToEnd(EqMpx2& engine, RunWatch& watch, bool verify = false, int timeoutMs = 240000)
{
    watch.finished = false;
    const int started = verify ? engine.doFinalScan() : engine.start();
    if (started != 0)
        return false;
    const bool ended = waitUntil([&] { return watch.finished.load(); }, timeoutMs);
    return engine.waitIdle(10000) && ended;
}

uint64_t histogramTotal(const EqMpx2& engine, int type)
{
    uint64_t n = 0;
    const auto& h = engine.histogram(type);
    for (uint64_t i = 0; i < h.size; ++i)
        n += h.data[i];
    return n;
}

// The checks of an equalized device with the threshold adjustment off.
void expectEqualized(EqMpx2& engine, Mpx2ModelDevice& device, const std::vector<uint32_t>& dead, uint32_t failures)
{
    const uint32_t chips = device.dev->chipCount();
    zv::IMpxPixCfg* cfg = device.dev->pixCfg();
    for (uint32_t c = 0; c < chips; ++c) {
        SCOPED_TRACE("chip " + std::to_string(c));
        const double sigmaMin = engine.sigmas(EqMpx2::AdjMin).data[c];
        const double sigmaEq = engine.sigmas(EqMpx2::AdjEq).data[c];
        EXPECT_GT(sigmaMin, 4.0);
        EXPECT_LT(sigmaEq, sigmaMin / 3.0) << "min " << sigmaMin << " eq " << sigmaEq;
        // Every chip's THL at its equalized mean.
        EXPECT_EQ(device.dev->dacs()->dac(THL, int(c)), int(std::trunc(engine.means(EqMpx2::AdjEq).data[c])));
        // The bits-7 noise of the chip lies at the FBK target.
        const int fbk = device.dev->dacs()->dac(FBK, int(c));
        const simhw::Mpx2ThresholdModel& m = *device.chipsSim->model;
        const double base = m.chipBase[std::min<size_t>(c, m.chipBase.size() - 1)];
        EXPECT_NEAR(base + m.fbkSlope * (fbk - m.fbkRef) - 7 * m.codeStep, 750.0, 12.0) << "FBK " << fbk;
    }
    for (uint32_t pixel : dead) {
        const uint32_t k = pixel % 65536;
        const int32_t chip = int32_t(pixel / 65536);
        EXPECT_FALSE(engine.found(EqMpx2::AdjEq).data[pixel]) << pixel;
        EXPECT_TRUE(cfg->isMaskedChip(k, chip)) << pixel;
        EXPECT_EQ(cfg->thlChip(k, chip), 7) << pixel;
    }
    EXPECT_EQ(engine.maskedPixels(), failures + dead.size());
    EXPECT_EQ(engine.maskedPixels(), uint32_t(cfg->maskedCount()));
}

} // namespace

TEST(EqMpx2Engine, FullRunOneChipThenVerify)
{
    simhw::Mpx2ThresholdModel model;
    model.seed = 21;
    model.digitalFailures = 9;
    Mpx2ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    const std::vector<uint32_t> dead = {3, 41000};
    for (uint32_t p : dead) {
        ASSERT_FALSE(device.chipsSim->brokenPixels.count(p));
        device.chipsSim->modelOffsets[p] = 1e9;
    }
    // Pixels whose interpolated bits fall past either end of the 4-bit field.
    device.chipsSim->modelOffsets[5000] = 40;
    device.chipsSim->modelOffsets[6000] = -40;
    EqMpx2 engine(device.dev);
    RunWatch watch;
    attach(engine, watch);
    engine.params = quick();
    std::vector<std::string> stages;
    std::mutex stagesGuard;
    watch.onReport = [&](EqMpx2& e) {
        const EqMpx2::Display shown = e.display();
        std::lock_guard<std::mutex> hold(stagesGuard);
        if (stages.empty() || stages.back() != shown.stageName)
            stages.push_back(shown.stageName);
    };
    ASSERT_TRUE(runToEnd(engine, watch));
    EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
    EXPECT_EQ(engine.lastErrorText(), "");
    EXPECT_EQ(stages, (std::vector<std::string>{"Digital Test", "FBK Optimization", "Finding Range", "Equalization"}));
    expectEqualized(engine, device, dead, model.digitalFailures);
    EXPECT_EQ(device.dev->pixCfg()->thlChip(5000, 0), 15);
    EXPECT_EQ(device.dev->pixCfg()->thlChip(6000, 0), 0);
    const EqMpx2::Display shown = engine.display();
    EXPECT_EQ(shown.progressTotal, 400.0);
    EXPECT_EQ(shown.progress, shown.progressTotal);
    EXPECT_EQ(shown.subProgress, 0.0);
    // The THL coarse DAC of the parameters.
    EXPECT_EQ(device.dev->dacs()->dac(7, 0), 8);
    // The device is unlocked: another thread can take it.
    std::atomic<int> locked{-1};
    std::thread other([&] {
        locked = device.dev->lockDevice();
        if (locked == 0)
            device.dev->unlockDevice(false);
    });
    other.join();
    EXPECT_EQ(locked.load(), 0);

    // Verify keeps the pixels found before: none is counted again, the statistics stay, and
    // the DACs and the configuration of before come back.
    const uint64_t foundBefore = histogramTotal(engine, EqMpx2::AdjEq);
    const double meanBefore = engine.means(EqMpx2::AdjEq).data[0];
    const uint32_t edgeBefore = engine.edges(EqMpx2::AdjEq).data[100];
    const int thlBefore = device.dev->dacs()->dac(THL, 0);
    const uint32_t maskedBefore = device.dev->pixCfg()->maskedCount();
    engine.params.thlFrom = uint32_t(meanBefore) - 30;
    engine.params.thlTo = uint32_t(meanBefore) + 30;
    ASSERT_TRUE(runToEnd(engine, watch, true));
    EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
    EXPECT_EQ(histogramTotal(engine, EqMpx2::AdjEq), foundBefore);
    EXPECT_EQ(engine.means(EqMpx2::AdjEq).data[0], meanBefore);
    EXPECT_EQ(engine.edges(EqMpx2::AdjEq).data[100], edgeBefore);
    EXPECT_EQ(engine.rangeFrom().data[0], uint32_t(meanBefore) - 30);
    EXPECT_EQ(device.dev->dacs()->dac(THL, 0), thlBefore);
    EXPECT_EQ(device.dev->pixCfg()->maskedCount(), maskedBefore);
}

TEST(EqMpx2Engine, FullRunTwoChipsWithDifferentRanges)
{
    simhw::Mpx2ThresholdModel model;
    model.seed = 7;
    model.chipBase = {700.0, 740.0};
    model.digitalFailures = 5;
    Mpx2ModelDevice device(2, model);
    ASSERT_TRUE(device.ok());
    ASSERT_EQ(device.dev->chipCount(), 2u);
    const std::vector<uint32_t> dead = {65536 + 99};
    for (uint32_t p : dead)
        device.chipsSim->modelOffsets[p] = 1e9;
    EqMpx2 engine(device.dev);
    RunWatch watch;
    attach(engine, watch);
    engine.params = quick();
    // One FBK for both chips: the optimization sets each chip's own.
    ASSERT_TRUE(runToEnd(engine, watch));
    EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
    expectEqualized(engine, device, dead, model.digitalFailures);
    EXPECT_NE(device.dev->dacs()->dac(FBK, 0), device.dev->dacs()->dac(FBK, 1));
    for (int t = 0; t < EqMpx2::TYPES; ++t)
        EXPECT_EQ(engine.histogram(t).size, 2u * 1024u);
}

namespace {

// A run with the threshold adjustment (fewer than 20 counting pixels is quiet) on the model
// device, without FBK optimisation or range search: the scan from 660 to thlTo.
void runWithThresholdAdjustment(EqMpx2& engine, RunWatch& watch, Mpx2ModelDevice& device, uint32_t thlTo)
{
    attach(engine, watch);
    engine.params = quick();
    engine.params.fbkOptim = false;
    engine.params.autoRange = false;
    engine.params.thlFrom = 660;
    engine.params.thlTo = thlTo;
    engine.params.thAdjEnabled = true;
    engine.params.thAdjPixelCount = 20;
    ASSERT_TRUE(device.dev->dacs()->setDac(FBK, -1, 154) == 0);
    ASSERT_TRUE(runToEnd(engine, watch));
}

} // namespace

TEST(EqMpx2Engine, ThresholdAdjustmentMovesChipZeroOutOfTheNoise)
{
    simhw::Mpx2ThresholdModel model;
    model.seed = 4;
    Mpx2ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    EqMpx2 engine(device.dev);
    RunWatch watch;
    runWithThresholdAdjustment(engine, watch, device, 760);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
    EXPECT_EQ(engine.display().stageName, "Threshold Adjustment");
    EXPECT_EQ(engine.display().progressTotal, 300.0);
    // The shown percentage ends at 100, not past it.
    EXPECT_EQ(engine.display().progress + engine.display().subProgress, 300.0);
    const int mean = int(engine.means(EqMpx2::AdjEq).data[0]);
    const int thl = device.dev->dacs()->dac(THL, 0);
    EXPECT_LT(thl, mean - 3);
    EXPECT_GT(thl, mean - 100);
    // At the final THL (3 below where fewer than 20 pixels counted) next to nothing counts.
    ASSERT_EQ(device.dev->doSimpleAcquisition(1, 0.001, 0, nullptr), 0);
    zv::IMpxFrame* frame = device.dev->lastAcqFrameRefInc();
    ASSERT_NE(frame, nullptr);
    EXPECT_LT(frame->aboveValueCount(0.0), 20u);
    frame->decRefCount();
}

TEST(EqMpx2Engine, ThresholdAdjustmentMovesEveryChipOutOfItsOwnNoise)
{
    simhw::Mpx2ThresholdModel model;
    model.seed = 4;
    // The chips' noise lies 40 THL apart: one THL for both would leave one of them noisy.
    model.chipBase = {700.0, 740.0};
    Mpx2ModelDevice device(2, model);
    ASSERT_TRUE(device.ok());
    ASSERT_EQ(device.dev->chipCount(), 2u);
    EqMpx2 engine(device.dev);
    RunWatch watch;
    runWithThresholdAdjustment(engine, watch, device, 800);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
    ASSERT_EQ(engine.display().stageName, "Threshold Adjustment");
    for (int c = 0; c < 2; ++c) {
        const int mean = int(engine.means(EqMpx2::AdjEq).data[c]);
        const int thl = device.dev->dacs()->dac(THL, c);
        EXPECT_LT(thl, mean - 3) << "chip " << c;
        EXPECT_GT(thl, mean - 100) << "chip " << c;
    }
    EXPECT_NE(device.dev->dacs()->dac(THL, 0), device.dev->dacs()->dac(THL, 1));
    // At the final THLs next to nothing counts on either chip.
    ASSERT_EQ(device.dev->doSimpleAcquisition(1, 0.001, 0, nullptr), 0);
    zv::IMpxFrame* frame = device.dev->lastAcqFrameRefInc();
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->size(), 2u * 65536u);
    const PluginEqualization::FrameReader values(frame);
    ASSERT_EQ(values.size, 2u * 65536u);
    for (uint32_t c = 0; c < 2; ++c) {
        uint32_t counted = 0;
        for (uint32_t k = 0; k < 65536; ++k)
            counted += values[c * 65536 + k] > 0 ? 1 : 0;
        EXPECT_LT(counted, 20u) << "chip " << c;
    }
    frame->decRefCount();
}

TEST(EqMpx2Engine, FailuresRollBackAndSayWhy)
{
    simhw::Mpx2ThresholdModel model;
    model.fbkSlope = 0.0;
    Mpx2ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    zv::IMpxPixCfg* own = device.dev->pixCfg();
    auto prepare = [&] {
        own->setThlAll(9);
        ASSERT_EQ(device.dev->dacs()->setDac(THL, 0, 555), 0);
        ASSERT_EQ(device.dev->dacs()->setDac(FBK, 0, 128), 0);
    };
    auto expectRestored = [&] {
        EXPECT_EQ(own->averageThl(), 9.0);
        EXPECT_EQ(own->maskedCount(), 0u);
        EXPECT_EQ(device.dev->dacs()->dac(THL, 0), 555);
        EXPECT_EQ(device.dev->dacs()->dac(FBK, 0), 128);
    };
    struct Case {
        const char* name;
        std::function<void(EqMpx2&)> set;
        const char* error;
    };
    const std::vector<Case> cases = {
        // The noise does not move with FBK: both FBK values give the same peak.
        {"equal FBK peaks", [](EqMpx2&) {}, "Optimizing FBK failed"},
        {"no attempt at a frame",
         [](EqMpx2& e) {
             e.params.fbkOptim = false;
             e.params.autoRange = false;
             e.repeatAcq = 0;
         },
         "Threshold Scan failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        EqMpx2 engine(device.dev);
        RunWatch watch;
        attach(engine, watch);
        engine.params = quick();
        c.set(engine);
        ASSERT_TRUE(runToEnd(engine, watch));
        EXPECT_FALSE(engine.succeededRun());
        EXPECT_FALSE(engine.wasAborted());
        EXPECT_EQ(engine.lastErrorText(), c.error);
        expectRestored();
    }
    {
        // Configurations refused in the middle of the scan: the run fails, and the device,
        // which also refused the configuration on the way back, gets it with a rollback.
        prepare();
        EqMpx2 engine(device.dev);
        RunWatch watch;
        attach(engine, watch);
        engine.params = quick();
        engine.params.fbkOptim = false;
        engine.params.autoRange = false;
        std::atomic<int> inScan{0};
        watch.onReport = [&](EqMpx2& e) {
            if (e.display().stageName == "Equalization" && ++inScan == 30)
                device.chipsSim->failing.insert("setPixelCfg");
        };
        ASSERT_TRUE(runToEnd(engine, watch));
        device.chipsSim->failing.clear();
        EXPECT_FALSE(engine.succeededRun());
        EXPECT_EQ(engine.lastErrorText(), "Threshold Scan failed");
        EXPECT_EQ(device.dev->dacs()->dac(THL, 0), 555);
        EXPECT_EQ(engine.rollback(), 0);
        expectRestored();
    }
}

TEST(EqMpx2Engine, AbortKeepsTheStateUntilARollback)
{
    simhw::Mpx2ThresholdModel model;
    Mpx2ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    zv::IMpxPixCfg* own = device.dev->pixCfg();
    own->setThlAll(9);
    ASSERT_EQ(device.dev->dacs()->setDac(THL, 0, 555), 0);
    EqMpx2 engine(device.dev);
    RunWatch watch;
    attach(engine, watch);
    engine.params = quick();
    engine.params.fbkOptim = false;
    engine.params.autoRange = false;
    std::atomic<int> reportsAtAbort{-1};
    std::atomic<int> inScan{0};
    watch.onReport = [&](EqMpx2& e) {
        if (e.display().stageName == "Equalization" && ++inScan == 10) {
            e.abort();
            reportsAtAbort = watch.reports.load();
        }
    };
    ASSERT_EQ(engine.start(), 0);
    // A second start, a Verify and a rollback while the run goes on are refused.
    EXPECT_EQ(engine.start(), -1);
    EXPECT_EQ(engine.doFinalScan(), -1);
    EXPECT_EQ(engine.rollback(), -1);
    ASSERT_TRUE(waitUntil([&] { return watch.finished.load(); }, 60000));
    ASSERT_TRUE(engine.waitIdle(10000));
    // No failure to show and nothing rolled back.
    EXPECT_TRUE(engine.succeededRun());
    EXPECT_TRUE(engine.wasAborted());
    EXPECT_EQ(watch.reports.load(), reportsAtAbort.load());
    EXPECT_NE(own->averageThl(), 9.0);
    EXPECT_EQ(engine.rollback(), 0);
    EXPECT_EQ(own->averageThl(), 9.0);
    EXPECT_EQ(device.dev->dacs()->dac(THL, 0), 555);
}

TEST(EqMpx2Engine, RefusedParameters)
{
    simhw::Mpx2ThresholdModel model;
    Mpx2ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    struct Case {
        const char* name;
        std::function<void(EqMpx2Params&)> set;
        bool verify;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"step 0", [](auto& p) { p.thlStep = 0; }, false, "Invalid threshold step 0."},
        {"step 0 in Verify", [](auto& p) { p.thlStep = 0; }, true, "Invalid threshold step 0."},
        {"spacing 0", [](auto& p) { p.spacing = 0; }, false, "Invalid spacing 0."},
        {"count past 16 bits", [](auto& p) { p.thCount = 32768; }, false, "Invalid threshold count 32768 (at most 32767)."},
    };
    zv::IMpxPixCfg* own = device.dev->pixCfg();
    own->setThlAll(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EqMpx2 engine(device.dev);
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
    // The largest count a signed 16-bit frame reaches is accepted.
    EqMpx2 engine(device.dev);
    engine.params = quick();
    engine.params.thCount = 32767;
    engine.params.thlFrom = 700;
    engine.params.thlTo = 704;
    RunWatch watch;
    attach(engine, watch);
    ASSERT_TRUE(runToEnd(engine, watch, true, 20000));
    EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
}

TEST(EqMpx2Engine, SettingsAndDistributionFiles)
{
    simhw::Mpx2ThresholdModel model;
    Mpx2ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    const std::string path = configsDir() + "/eqmpx2_store.ini";
    std::remove(path.c_str());
    zv::ISettings* store = core()->createSettings(path.c_str(), ZV_STGTYPE_INI);
    ASSERT_NE(store, nullptr);
    {
        EqMpx2 engine(device.dev);
        engine.params.thCount = 77;
        engine.params.acqTime = 0.25;
        engine.params.fbkOptim = false;
        engine.params.thlCoarse = 11;
        engine.params.doDigitalTest = false;
        engine.maskFoundPixels = false;
        engine.repeatAcq = 5;
        engine.findRangeFrom = 120;
        engine.saveToSettings(store);
    }
    EqMpx2 loaded(device.dev);
    loaded.loadFromSettings(store);
    EXPECT_EQ(loaded.params.thCount, 77u);
    EXPECT_EQ(loaded.params.acqTime, 0.25);
    EXPECT_FALSE(loaded.params.fbkOptim);
    EXPECT_EQ(loaded.params.thlCoarse, 11u);
    EXPECT_FALSE(loaded.params.doDigitalTest);
    EXPECT_FALSE(loaded.maskFoundPixels);
    EXPECT_EQ(loaded.repeatAcq, 5u);
    EXPECT_EQ(loaded.findRangeFrom, 120u);
    const char* engineKeys[] = {"MaskFoundPixels", "FindRangeFrom", "FindRangeTo", "MaskFoundPixelsCount", "RepeatAcq"};
    for (const char* key : engineKeys)
        EXPECT_TRUE(store->itemExists("Settings", key)) << key;
    const char* paramKeys[] = {"EqType", "EqThlThh", "ThCount", "AcqTime", "Count", "Spacing", "AutoRange",
                               "ThlFrom", "ThlTo", "ThlStep", "TotMode", "FbkOptim", "FbkFrom", "FbkTo",
                               "FbkTarget", "ThAdjEnabled", "ThAdjCount", "ThAdjTime", "ThAdjPixelCount",
                               "ThAdjRepeatCount", "ThAdjDecThl", "ThlCoarseEnabled", "ThlCoarse", "ResetPixCfg",
                               "DoDigitalTest"};
    for (const char* key : paramKeys)
        EXPECT_TRUE(store->itemExists("EqSettings", key)) << key;
    // Hostile values: negative range and attempt counts stay within what a search can do,
    // a time that is no number keeps the current one.
    store->setInt("Settings", "FindRangeTo", -5);
    store->setInt("Settings", "RepeatAcq", -1);
    store->setString("EqSettings", "AcqTime", "nan");
    EqMpx2 hostile(device.dev);
    hostile.loadFromSettings(store);
    EXPECT_EQ(hostile.findRangeTo, 0u);
    EXPECT_LE(hostile.repeatAcq, 100u);
    EXPECT_EQ(hostile.params.acqTime, 0.001);
    store->destroy();

    EXPECT_EQ(loaded.saveDistribs((configsDir() + "/missing/dir/d.txt").c_str()), -1);
    EXPECT_NE(loaded.lastErrorText().find("missing/dir/d.txt"), std::string::npos) << loaded.lastErrorText();
    const std::string distribs = configsDir() + "/mpx2distribs.txt";
    EXPECT_EQ(loaded.saveDistribs(distribs.c_str()), 0);
    FILE* file = std::fopen(distribs.c_str(), "r");
    ASSERT_NE(file, nullptr);
    int lines = 0;
    for (int ch = std::fgetc(file); ch != EOF; ch = std::fgetc(file))
        lines += ch == '\n';
    std::fclose(file);
    EXPECT_EQ(lines, 3);

    const uint32_t from[] = {10, 40, 30};
    const uint32_t to[] = {100, 70, 20};
    EXPECT_EQ(EqMpx2::getMaxRange(from, to, 3), 90u);
    EXPECT_EQ(EqMpx2::getMaxRange(from, to, 0), 0u);
}

TEST(EqMpx2Engine, ScansCountInTheModeAsked)
{
    // The noise count of Medipix mode stays below the threshold count; ToT mode's passes it.
    simhw::Mpx2ThresholdModel model;
    model.noiseCount = 10000;
    model.totCount = 20000;
    Mpx2ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    ASSERT_EQ(device.dev->dacs()->setDac(FBK, -1, 154), 0);
    for (bool tot : {true, false}) {
        SCOPED_TRACE(tot ? "ToT" : "Medipix");
        EqMpx2 engine(device.dev);
        RunWatch watch;
        attach(engine, watch);
        engine.params = quick();
        engine.params.totMode = tot;
        engine.params.thCount = 15000;
        engine.params.fbkOptim = false;
        engine.params.autoRange = false;
        engine.params.doDigitalTest = false;
        engine.params.thlFrom = 620;
        engine.params.thlTo = 730;
        ASSERT_TRUE(runToEnd(engine, watch));
        EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
        if (tot) {
            EXPECT_LT(engine.maskedPixels(), 100u);
            EXPECT_LT(engine.sigmas(EqMpx2::AdjEq).data[0], engine.sigmas(EqMpx2::AdjMin).data[0] / 3.0);
        } else {
            EXPECT_EQ(engine.maskedPixels(), 65536u);
        }
    }
}

TEST(EqMpx2Engine, NegativePolarityCountsAPixelAtThlZeroOnce)
{
    // Chip 0's noise lies at the bottom of the THL DAC, chip 1's far above: chip 0 is stepped
    // down to THL 0 and held there while chip 1's wider range is scanned.
    simhw::Mpx2ThresholdModel model;
    model.seed = 3;
    model.negative = true;
    model.fbkSlope = 0.0;
    model.chipBase = {20.0, 400.0};
    Mpx2ModelDevice device(2, model);
    ASSERT_TRUE(device.ok());
    ASSERT_EQ(device.dev->setPolarityPositive(-1, false), 0);
    EqMpx2 engine(device.dev);
    RunWatch watch;
    attach(engine, watch);
    engine.params = quick();
    engine.params.fbkOptim = false;
    engine.params.doDigitalTest = false;
    engine.findRangeFrom = 0;
    ASSERT_TRUE(runToEnd(engine, watch));
    device.dev->setPolarityPositive(-1, true);
    EXPECT_TRUE(engine.succeededRun()) << engine.lastErrorText();
    EXPECT_EQ(engine.rangeFrom().data[0], 0u);
    ASSERT_GT(engine.rangeTo().data[1] - engine.rangeFrom().data[1], engine.rangeTo().data[0]);
    uint32_t atZero = 0;
    for (int t = 0; t < EqMpx2::TYPES; ++t)
        for (uint32_t c = 0; c < 2; ++c) {
            SCOPED_TRACE("type " + std::to_string(t) + " chip " + std::to_string(c));
            uint64_t found = 0, counted = 0;
            for (uint32_t k = 0; k < 65536; ++k) {
                const uint64_t i = uint64_t(c) * 65536 + k;
                found += engine.found(t).data[i];
                atZero += c == 0 && engine.found(t).data[i] && engine.edges(t).data[i] == 0;
            }
            for (uint32_t b = 0; b < 1024; ++b)
                counted += engine.histogram(t).data[c * 1024 + b];
            // Every pixel in its histogram once, whatever THL it answered at.
            EXPECT_EQ(counted, found);
        }
    EXPECT_GT(atZero, 0u);
    // Pixels that answered only at THL 0 in the final scan are found, not masked.
    zv::IMpxPixCfg* cfg = device.dev->pixCfg();
    for (uint32_t k = 0; k < 65536; ++k)
        if (engine.found(EqMpx2::AdjEq).data[k] && engine.edges(EqMpx2::AdjEq).data[k] == 0)
            EXPECT_FALSE(cfg->isMaskedChip(k, 0)) << k;
}

// Once every acquisition fails (a device being removed, or the failure an abort makes), each
// stage ends at its first failed step instead of walking its remaining thresholds: the run
// ends failed (or aborted, when the abort came with it) after a step or two of each loop.
TEST(EqMpx2Engine, EveryStageEndsAtItsFirstRefusedStep)
{
    struct Case {
        const char* stage;
        bool abort;
    };
    const std::vector<Case> cases = {
        {"FBK Optimization", false}, {"FBK Optimization", true}, {"Finding Range", false},
        {"Finding Range", true},     {"Equalization", false},    {"Equalization", true},
        {"Threshold Adjustment", false}, {"Threshold Adjustment", true},
    };
    simhw::Mpx2ThresholdModel model;
    model.seed = 4;
    Mpx2ModelDevice device(1, model);
    ASSERT_TRUE(device.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + (c.abort ? ", aborted" : ""));
        EqMpx2 engine(device.dev);
        RunWatch watch;
        attach(engine, watch);
        engine.params = quick();
        engine.params.thlFrom = 660;
        engine.params.thlTo = 760;
        engine.params.fbkOptim = std::string(c.stage) == "FBK Optimization";
        engine.params.autoRange = std::string(c.stage) == "Finding Range";
        engine.params.thAdjEnabled = std::string(c.stage) == "Threshold Adjustment";
        engine.params.thAdjPixelCount = 20;
        ASSERT_EQ(device.dev->dacs()->setDac(FBK, -1, 154), 0);
        // Set on the worker thread, which alone starts acquisitions meanwhile.
        std::atomic<int> reportsAtFailure{-1};
        watch.onReport = [&](EqMpx2& e) {
            if (reportsAtFailure < 0 && e.display().stageName == c.stage) {
                device.sim->pixelSetup()->script.refuseStart = -1024;
                if (c.abort)
                    e.abort();
                reportsAtFailure = watch.reports.load();
            }
        };
        const bool ended = runToEnd(engine, watch, false, 60000);
        device.sim->pixelSetup()->script.refuseStart = 0;
        ASSERT_TRUE(ended);
        ASSERT_GE(reportsAtFailure.load(), 0) << "the stage never began";
        // Before, a failed step went on to the next threshold: 50 to 160 more reports.
        EXPECT_LE(watch.reports.load() - reportsAtFailure.load(), 3);
        EXPECT_EQ(engine.wasAborted(), c.abort);
        EXPECT_EQ(engine.succeededRun(), c.abort) << engine.lastErrorText();
        if (!c.abort) {
            EXPECT_FALSE(engine.lastErrorText().empty());
        }
    }
}
