// The threshold-scan engine: scans on the simulated Medipix2/Timepix and Timepix3 devices of
// the test core (a threshold calibration set first), and the frames, spectra, deconvolution,
// flat open beam and loading over hand-made frame lists. Every wait is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <QStringList>

#include "devicejobs.h"
#include "huescanhost.h"
#include "thlscanmgr.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"

using namespace hstest;
using PluginAssaykit::ThlScan::FrameRef;
using PluginAssaykit::ThlScan::ThlScanMgr;
using PluginAssaykit::ThlScan::ThlScanParams;

namespace {

// One emission of sigProgress. In a scan each step reports its threshold and percent, and a
// closing report has finished set; the last step alone, at 100 %, is not the end.
struct Report {
    double value;
    double percent;
    bool finished;
};

// The engine of a device with its reports recorded.
struct Scan {
    // The lambda keeps this, so a Scan must stay where it was built. With the engine as context
    // object, a signal sent from another thread is queued to the engine's thread, and reports
    // needs no lock.
    explicit Scan(zv::IDevMpx* device) : engine(core(), device)
    {
        QObject::connect(&engine, &ThlScanMgr::sigProgress, &engine,
                         [this](double v, double p, bool f) { reports.push_back({v, p, f}); });
    }
    // Runs one scan and returns whether it ended in time; errors are read from engine.lastError.
    // The old reports are cleared first, as a finished report of an earlier run would end the wait
    // at once. The parameters are taken by value, so a test can change one field of its own and
    // run again.
    bool runToEnd(ThlScanParams p, int timeoutMs = 20000)
    {
        reports.clear();
        engine.startScan(std::move(p));
        return waitUntil([this] { return !reports.empty() && reports.back().finished && !engine.isScanning(); },
                         timeoutMs);
    }
    ThlScanMgr engine;
    std::vector<Report> reports;
};

// Returns null if there is no Medipix2 device, if it lacks the needed interface, or if the
// calibration is refused; the tests check for this before building a Scan.
zv::IDevMpx* calibratedMpx2()
{
    zv::IDev* device = deviceOfType(ZV_DEVTYPE_MPX2);
    auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(device);
    if (!mpx2 || mpx2->setThresholdCalibCoeffs(0, 10, 100, 0, 0, 0) != 0)
        return nullptr;
    return dynamic_cast<zv::IDevMpx*>(device);
}

// A frame of the core of width x height and type whose pixel i holds values[i] (or fill).
FrameRef makeFrame(uint32_t width, uint32_t height, uint8_t type, std::vector<double> values, double fill = 0)
{
    FrameRef frame(core()->dataMgr()->createFrame(width, height, type));
    // The fill comes first, so pixels without an entry in values keep it; entries beyond the
    // frame's size are ignored.
    frame->fillWithValue(fill);
    for (size_t i = 0; i < values.size() && i < frame->size(); ++i) {
        switch (type) {
        case ZV_FRAMETYPE_I16: frame->dataI16()[i] = int16_t(values[i]); break;
        case ZV_FRAMETYPE_U32: frame->dataU32()[i] = uint32_t(values[i]); break;
        case ZV_FRAMETYPE_U64: frame->dataU64()[i] = uint64_t(values[i]); break;
        default: frame->dataDouble()[i] = values[i]; break;
        }
    }
    return frame;
}

// Reads a pixel through the accessor of the frame's actual type, so one comparison serves counts
// and computed doubles. The index is not checked against the size.
double pixel(zv::IMpxFrame* frame, size_t i)
{
    switch (frame->frameType()) {
    case ZV_FRAMETYPE_I16: return frame->dataI16()[i];
    case ZV_FRAMETYPE_U32: return frame->dataU32()[i];
    case ZV_FRAMETYPE_U64: return double(frame->dataU64()[i]);
    default: return frame->dataDouble()[i];
    }
}

std::vector<double> values(const Buffer<double>& b) { return std::vector<double>(b.data, b.data + b.size); }

} // namespace

TEST(ThlScanEngine, ScanWritesAFilePerStepOfSummedFrames)
{
    zv::IDevMpx* device = calibratedMpx2();
    ASSERT_NE(device, nullptr);
    Scan scan(device);
    const std::string dir = freshDir();
    ThlScanParams p;
    // From 5 to 7 by 1 makes three steps, each with ten summed acquisitions: three files, three
    // open beam frames, and 3 + 1 reports.
    p.from = 5;
    p.to = 7;
    p.step = 1;
    p.count = 10;
    p.time = 0.005;
    p.openBeam = true;
    p.openBeamFile = dir + "/ob.zmf";
    ASSERT_TRUE(scan.runToEnd(p)) << scan.engine.lastError;
    EXPECT_EQ(scan.engine.lastError, "");
    ASSERT_EQ(scan.engine.openBeamCount(), 3);
    EXPECT_EQ(scan.engine.sampleCount(), 0);
    // The threshold goes between stem and extension, padded to two integer digits and with one
    // decimal, so 5 becomes _thl_05.0.
    for (const char* name : {"ob_thl_05.0.zmf", "ob_thl_06.0.zmf", "ob_thl_07.0.zmf"}) {
        const std::string path = dir + "/" + name;
        ASSERT_TRUE(std::filesystem::exists(path)) << name;
        EXPECT_EQ(core()->dataMgr()->frameCountInFile(path.c_str()), 1u) << name;
        zv::IMpxFrame* saved = core()->dataMgr()->loadFrame(path.c_str(), 0);
        ASSERT_NE(saved, nullptr);
        // Ten frames of the values 1 to 10, summed.
        EXPECT_EQ(pixel(saved, 0), 55.0);
        EXPECT_EQ(pixel(saved, saved->size() - 1), 55.0);
        saved->destroy();
    }
    EXPECT_EQ(pixel(scan.engine.openBeamFrames[1].get(), 100), 55.0);
    ASSERT_EQ(scan.reports.size(), 4u);
    EXPECT_EQ(scan.reports[0].value, 5);
    // Percent is the step's index over the last index: 0/2, 1/2 and 2/2 give 0, 50 and 100.
    EXPECT_EQ(scan.reports[0].percent, 0);
    EXPECT_EQ(scan.reports[1].percent, 50);
    EXPECT_EQ(scan.reports[2].percent, 100);
    EXPECT_FALSE(scan.reports[2].finished);
    EXPECT_TRUE(scan.reports[3].finished);
    EXPECT_EQ(scan.reports[3].percent, 100);
    EXPECT_FALSE(device->isDeviceLocked());

    // Without extension the name ends in a dot (whose file type the core cannot tell: the
    // step's acquisition fails with that name, and the series measured before stays); From =
    // To is one step at 100 %; Single keeps the one name; From above To no step at all (the
    // series stays too: only a scan's first frame replaces it).
    p.openBeamFile = dir + "/bare";
    p.to = 5;
    ASSERT_TRUE(scan.runToEnd(p));
    EXPECT_NE(scan.engine.lastError.find("Cannot do acqsuition ("), std::string::npos) << scan.engine.lastError;
    EXPECT_NE(scan.engine.lastError.find(dir + "/bare_thl_05.0.)"), std::string::npos) << scan.engine.lastError;
    EXPECT_EQ(scan.engine.failure(), scan.engine.lastError);
    EXPECT_EQ(scan.engine.openBeamCount(), 3);
    p.openBeamFile = dir + "/one.zmf";
    ASSERT_TRUE(scan.runToEnd(p));
    // With one step the last index is 0, so index over last index would be 0/0; the engine reports
    // 100 instead. The second report is the closing one.
    ASSERT_EQ(scan.reports.size(), 2u);
    EXPECT_EQ(scan.reports[0].percent, 100);
    EXPECT_EQ(scan.engine.openBeamCount(), 1);
    EXPECT_TRUE(std::filesystem::exists(dir + "/one_thl_05.0.zmf"));
    p.openBeam = false;
    p.sampleFile = dir + "/single.zmf";
    p.multiSample = true;
    p.to = 6;
    ASSERT_TRUE(scan.runToEnd(p));
    EXPECT_TRUE(std::filesystem::exists(dir + "/single.zmf"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/single_thl_05.0.zmf"));
    EXPECT_EQ(scan.engine.sampleCount(), 2);
    EXPECT_EQ(scan.engine.openBeamCount(), 1);
    p.from = 8;
    p.sampleFile.clear();
    ASSERT_TRUE(scan.runToEnd(p));
    EXPECT_EQ(scan.engine.sampleCount(), 2);
    EXPECT_EQ(scan.engine.failure(), "");
    // Even a scan without a step sends the closing report; without it runToEnd would time out.
    ASSERT_EQ(scan.reports.size(), 1u);
    EXPECT_TRUE(scan.reports[0].finished);
    EXPECT_FALSE(device->isDeviceLocked());
}

TEST(ThlScanEngine, ARefusedLockChangesNothingAndStepZeroRepeatsUntilAbort)
{
    zv::IDevMpx* device = calibratedMpx2();
    ASSERT_NE(device, nullptr);
    Scan scan(device);
    scan.engine.sampleFrames.push_back(makeFrame(4, 3, ZV_FRAMETYPE_U32, {}, 1));
    ThlScanParams p;
    p.from = 5;
    p.to = 6;
    p.count = 1;
    p.time = 0.005;
    // Another thread holds the device's user lock during the scan.
    std::atomic<int> locked{0};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        locked = device->lockDevice() == 0 ? 1 : -1;
        // The loop lets go after 2000 x 5 ms, about 10 s, even if release is never set, and the
        // lock is given back by the thread that took it.
        for (int i = 0; i < 2000 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (locked == 1)
            device->unlockDevice(false);
    });
    ASSERT_TRUE(waitUntil([&] { return locked.load() != 0; }));
    EXPECT_EQ(locked.load(), 1);
    EXPECT_TRUE(scan.runToEnd(p));
    release = true;
    holder.join();
    EXPECT_EQ(scan.engine.lastError, "Cannot lock device");
    EXPECT_EQ(scan.engine.sampleCount(), 1);
    ASSERT_EQ(scan.reports.size(), 1u);
    EXPECT_TRUE(scan.reports[0].finished);

    // With step 0 the threshold stays at 5 and never passes 6, so the scan ends only by abortScan.
    // That is why it is started directly here and not with runToEnd.
    p.step = 0;
    scan.reports.clear();
    scan.engine.startScan(p);
    ASSERT_TRUE(waitUntil([&] { return scan.reports.size() >= 3; }));
    scan.engine.abortScan();
    ASSERT_TRUE(waitUntil([&] { return !scan.engine.isScanning(); }));
    // Reports still in the event queue get time to arrive, so that the closing one is the last in
    // the list.
    spin(20);
    EXPECT_GE(scan.engine.sampleCount(), 3);
    for (size_t i = 0; i + 1 < scan.reports.size(); ++i)
        EXPECT_EQ(scan.reports[i].value, 5);
    EXPECT_TRUE(scan.reports.back().finished);
}

TEST(ThlScanEngine, Timepix3OutsideEventModeMakesOneAcquisitionAndStops)
{
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(deviceOfType(ZV_DEVTYPE_TPX3));
    ASSERT_NE(tpx3, nullptr);
    ASSERT_EQ(tpx3->setThresholdCalibCoeffs(0, 10, 100), 0);
    // The mode belongs to the device and outlasts this test's engine, so it is kept here and put
    // back at the end.
    const uint8_t mode = tpx3->operationMode();
    ASSERT_EQ(tpx3->setOperationMode(ZV_TPX3_OPM_TOATOT), 0);
    auto* device = dynamic_cast<zv::IDevMpx*>(tpx3);
    Scan scan(device);
    const std::string dir = freshDir();
    ThlScanParams p;
    p.from = 5;
    p.to = 8;
    p.count = 1;
    p.time = 0.005;
    p.sampleFile = dir + "/s.zmf";
    // An error does not make this false: a scan that stops on one still sends its closing report,
    // and the reason is in lastError.
    ASSERT_TRUE(scan.runToEnd(p));
    EXPECT_EQ(scan.engine.lastError, "Threshold scan can be done only in event - itot mode");
    EXPECT_EQ(scan.engine.sampleCount(), 0);
    // One acquisition was made (and saved) before the mode was found wrong.
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename() != ".zvlocks") // the folder's lock file, no saved file
            written.push_back(entry.path().filename().string());
    EXPECT_FALSE(written.empty());
    // rfind with position 0 is a test for a prefix. Only names of threshold 5 may appear, although
    // the range goes to 8, so the scan stopped after its first step.
    for (const std::string& name : written)
        EXPECT_EQ(name.rfind("s_thl_05.0", 0), 0u) << name;
    tpx3->setOperationMode(mode);
}

TEST(ThlScanEngine, FramesSingleDifferentialAndNormalized)
{
    ThlScanMgr engine(core(), nullptr);
    EXPECT_EQ(engine.frame(0, ThlScanMgr::Sample, false), nullptr);
    // Open beam frames hold 100, 90 down to 10, sample frames 50, 45 down to 30: counts fall with
    // rising index, by a fixed 10 and 5 per step.
    for (int k = 0; k < 10; ++k)
        engine.openBeamFrames.push_back(makeFrame(4, 3, ZV_FRAMETYPE_U32, {}, 100 - 10 * k));
    for (int k = 0; k < 5; ++k)
        engine.sampleFrames.push_back(makeFrame(4, 3, ZV_FRAMETYPE_U32, {}, 50 - 5 * k));
    FrameRef single = engine.frame(2, ThlScanMgr::OpenBeam, false);
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->frameType(), ZV_FRAMETYPE_U32);
    EXPECT_EQ(pixel(single.get(), 0), 80);
    // Index 0 differential is the plain frame; index 2 the counts between steps 1 and 2.
    FrameRef zero = engine.frame(0, ThlScanMgr::OpenBeam, true);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->frameType(), ZV_FRAMETYPE_U32);
    EXPECT_EQ(pixel(zero.get(), 5), 100);
    FrameRef diff = engine.frame(2, ThlScanMgr::OpenBeam, true);
    ASSERT_NE(diff, nullptr);
    EXPECT_EQ(diff->frameType(), ZV_FRAMETYPE_DOUBLE);
    EXPECT_EQ(pixel(diff.get(), 5), 10);
    EXPECT_EQ(engine.frame(10, ThlScanMgr::OpenBeam, false), nullptr);
    EXPECT_EQ(engine.frame(-1, ThlScanMgr::Sample, false), nullptr);

    FrameRef norm = engine.frame(1, ThlScanMgr::Normalized, false);
    ASSERT_NE(norm, nullptr);
    EXPECT_DOUBLE_EQ(pixel(norm.get(), 0), 45.0 / 90.0);
    // Both series are differenced before the division: (50 - 45) / (100 - 90) = 0.5, whereas the
    // difference of the two ratios would be 0.
    FrameRef normDiff = engine.frame(1, ThlScanMgr::Normalized, true);
    ASSERT_NE(normDiff, nullptr);
    EXPECT_DOUBLE_EQ(pixel(normDiff.get(), 0), 5.0 / 10.0);
    // Steps 5 to 9 exist only in the open beam, so there is nothing to divide; the normalized
    // spectrum below ends after 5 points for the same reason.
    for (int i = 5; i < 10; ++i) {
        EXPECT_EQ(engine.frame(i, ThlScanMgr::Normalized, false), nullptr) << i;
        EXPECT_EQ(engine.frame(i, ThlScanMgr::Normalized, true), nullptr) << i;
    }
    Buffer<double> s;
    engine.spectrum(-1, nullptr, false, ThlScanMgr::Normalized, s);
    EXPECT_EQ(s.size, 5u);

    // A sample frame of another size cannot be divided: no frame.
    engine.sampleFrames[0] = makeFrame(5, 3, ZV_FRAMETYPE_U32, {}, 50);
    EXPECT_EQ(engine.frame(0, ThlScanMgr::Normalized, false), nullptr);
}

TEST(ThlScanEngine, SpectraOfPixelsAndRegions)
{
    ThlScanMgr engine(core(), nullptr);
    // With no frames the call leaves the buffer alone, size included, so a caller must not take
    // old contents for a new result.
    Buffer<double> untouched;
    untouched.resize(2);
    untouched.data[0] = 7;
    untouched.data[1] = 8;
    engine.spectrum(0, nullptr, false, ThlScanMgr::Sample, untouched);
    EXPECT_EQ(values(untouched), (std::vector<double>{7, 8}));

    // Three 2 x 2 frames: pixel values 10k + {1, 2, 3, 10}, and open beam 2 everywhere.
    for (int k = 3; k >= 1; --k) {
        engine.sampleFrames.push_back(makeFrame(2, 2, ZV_FRAMETYPE_I16, {10.0 * k + 1, 10.0 * k + 2, 10.0 * k + 3,
                                                                        10.0 * k + 10}));
        engine.openBeamFrames.push_back(makeFrame(2, 2, ZV_FRAMETYPE_I16, {}, 2));
    }
    struct Case {
        int pixel;
        bool differential;
        ThlScanMgr::FrameType type;
        bool median;
        std::vector<double> expected;
    };
    const zv::Region topRow{0, 0, 2, 1};
    // Pixel -1 takes the whole frame: the mean of 31, 32, 33, 40 is 136 / 4 = 34, and the median
    // is the lower middle value 32, not 32.5. Three frames give two differences, 31 - 21 and 21 -
    // 11, but the differential spectrum keeps three points. Normalized divides by the open beam,
    // 31 / 2 = 15.5.
    const std::vector<Case> cases = {
        {0, false, ThlScanMgr::Sample, false, {31, 21, 11}},
        {3, false, ThlScanMgr::Sample, false, {40, 30, 20}},
        {0, true, ThlScanMgr::Sample, false, {10, 10, 10}},
        {-1, false, ThlScanMgr::Sample, false, {34, 24, 14}},
        {-1, false, ThlScanMgr::Sample, true, {32, 22, 12}},
        {0, false, ThlScanMgr::Normalized, false, {15.5, 10.5, 5.5}},
        // Open beam differences are 0: the divisor gives 0.
        {0, true, ThlScanMgr::Normalized, false, {0, 0, 0}},
        // A pixel beyond the frame gives 0.
        {4, false, ThlScanMgr::Sample, false, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        engine.useMedian = c.median;
        Buffer<double> s;
        engine.spectrum(c.pixel, nullptr, c.differential, c.type, s);
        EXPECT_EQ(values(s), c.expected) << c.pixel << " " << c.differential << " " << c.type << " " << c.median;
    }
    // useMedian is state of the engine, so it is reset before the region is tested: 31.5 is the
    // mean of 31 and 32.
    engine.useMedian = false;
    Buffer<double> row;
    engine.spectrum(-1, &topRow, false, ThlScanMgr::Sample, row);
    EXPECT_EQ(values(row), (std::vector<double>{31.5, 21.5, 11.5}));

    // Mixed element types leave pixel points at 0; the frames of one type still count.
    engine.sampleFrames[1] = makeFrame(2, 2, ZV_FRAMETYPE_U32, {}, 5);
    Buffer<double> mixed;
    engine.spectrum(0, nullptr, true, ThlScanMgr::Sample, mixed);
    EXPECT_EQ(values(mixed), (std::vector<double>{0, 0, 0}));
    Buffer<double> plain;
    engine.spectrum(0, nullptr, false, ThlScanMgr::Sample, plain);
    EXPECT_EQ(values(plain), (std::vector<double>{31, 5, 11}));

    // A differential spectrum of one point is {0}.
    engine.sampleFrames.resize(1);
    Buffer<double> one;
    engine.spectrum(0, nullptr, true, ThlScanMgr::Sample, one);
    EXPECT_EQ(values(one), (std::vector<double>{0}));
}

TEST(ThlScanEngine, DeconvolutionOfSpectraAndFrames)
{
    Buffer<double> empty;
    // The buffer is both input and output. No points stay no points, and the last point comes out
    // as 0 in the cases below, so a single one does too.
    ThlScanMgr::deconvSpectrum(empty, 0.2, 6, 4, 5, 1);
    EXPECT_EQ(empty.size, 0u);
    Buffer<double> one;
    one.resize(1);
    one.data[0] = 42;
    ThlScanMgr::deconvSpectrum(one, 0.2, 6, 4, 5, 1);
    EXPECT_EQ(values(one), (std::vector<double>{0}));
    // By hand with b = 0 (r = a = 0.5 for every point): {8, 4, 2}.
    Buffer<double> three;
    three.resize(3);
    three.data[0] = 8;
    three.data[1] = 4;
    three.data[2] = 2;
    ThlScanMgr::deconvSpectrum(three, 0.5, 0, 4, 5, 1);
    // acc = 2, p2 = 0; i = 1: acc = 2 + (4 - 2) * 0.5 = 3, p1 = 1; i = 0: acc = 3 + 5 * 0.5 =
    // 5.5, p0 = 2.5.
    EXPECT_EQ(values(three), (std::vector<double>{2.5, 1, 0}));

    ThlScanMgr engine(core(), nullptr);
    engine.sampleFrames.push_back(makeFrame(2, 2, ZV_FRAMETYPE_U32, {}, 9));
    engine.openBeamFrames.push_back(makeFrame(2, 2, ZV_FRAMETYPE_I16, {}, 8));
    engine.openBeamFrames.push_back(makeFrame(2, 2, ZV_FRAMETYPE_I16, {}, 4));
    // The same sum runs through the frames for each pixel, and each series is treated alone. The
    // single sample frame is its own last point and becomes 0.
    engine.deconvFrames(0.5, 0, 4, 5, 1);
    EXPECT_EQ(engine.sampleFrames[0]->frameType(), ZV_FRAMETYPE_DOUBLE);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(pixel(engine.sampleFrames[0].get(), i), 0.0);
    // acc = 4, last 0; j = 0: acc = 4 + (8 - 4) * 0.5 = 6, p = 2.
    EXPECT_EQ(pixel(engine.openBeamFrames[0].get(), 3), 2.0);
    EXPECT_EQ(pixel(engine.openBeamFrames[1].get(), 3), 0.0);

    // Frames of mixed pixel counts are left as they are.
    engine.sampleFrames.clear();
    engine.sampleFrames.push_back(makeFrame(2, 2, ZV_FRAMETYPE_U32, {}, 3));
    engine.sampleFrames.push_back(makeFrame(3, 2, ZV_FRAMETYPE_U32, {}, 1));
    // Pixel counts 4 and 6 do not match, so nothing is converted: the type stays U32 as well as
    // the values.
    engine.deconvFrames(0.5, 0, 4, 5, 1);
    EXPECT_EQ(engine.sampleFrames[0]->frameType(), ZV_FRAMETYPE_U32);
    EXPECT_EQ(pixel(engine.sampleFrames[0].get(), 0), 3.0);
    EXPECT_EQ(pixel(engine.sampleFrames[1].get(), 0), 1.0);
}

TEST(ThlScanEngine, FlatOpenBeamAndLoadingFromFiles)
{
    ThlScanMgr engine(core(), nullptr);
    for (int k = 0; k < 3; ++k)
        engine.sampleFrames.push_back(makeFrame(4, 3, ZV_FRAMETYPE_U32, {}, 30 - 10 * k));
    // No region means the whole frame. Each step gets a flat frame of the samples' size with their
    // mean, so step 2 holds 30 - 20 = 10 in each pixel.
    engine.createOpenBeamFromRegion(nullptr, ThlScanMgr::Sample, false);
    ASSERT_EQ(engine.openBeamCount(), 3);
    EXPECT_EQ(engine.openBeamFrames[0]->width(), 4u);
    EXPECT_EQ(engine.openBeamFrames[0]->height(), 3u);
    EXPECT_EQ(engine.openBeamFrames[0]->frameType(), ZV_FRAMETYPE_DOUBLE);
    EXPECT_EQ(pixel(engine.openBeamFrames[2].get(), 11), 10.0);
    ThlScanMgr none(core(), nullptr);
    none.openBeamFrames.push_back(makeFrame(4, 3, ZV_FRAMETYPE_U32, {}, 1));
    none.createOpenBeamFromRegion(nullptr, ThlScanMgr::Sample, false);
    EXPECT_EQ(none.openBeamCount(), 0);

    // One path: every frame of the file; several: the first frame of each, missing ones skipped.
    const std::string dir = freshDir();
    const std::string multi = dir + "/multi.zmf";
    // Each save with ZV_FTYPE_MULTI_FRAME adds a frame to the same file; the values 1, 2, 3 show
    // the order on loading.
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(makeFrame(4, 3, ZV_FRAMETYPE_U32, {}, k + 1)->save(multi.c_str(), ZV_FTYPE_MULTI_FRAME, 0), 0);
    std::vector<QString> singles;
    for (int k = 0; k < 2; ++k) {
        const std::string path = dir + "/s" + std::to_string(k) + ".zmf";
        ASSERT_EQ(makeFrame(4, 3, ZV_FRAMETYPE_U32, {}, 10 + k)->save(path.c_str(), ZV_FTYPE_MULTI_FRAME, 0), 0);
        singles.push_back(QString::fromStdString(path));
    }
    // Open beam paths come first, sample paths second. The missing file leaves no gap: singles[1],
    // with value 11, lands at index 1.
    engine.loadFromFiles({QString::fromStdString(multi)},
                         {singles[0], QString::fromStdString(dir + "/missing.zmf"), singles[1]});
    ASSERT_EQ(engine.openBeamCount(), 3);
    EXPECT_EQ(pixel(engine.openBeamFrames[2].get(), 0), 3.0);
    ASSERT_EQ(engine.sampleCount(), 2);
    EXPECT_EQ(pixel(engine.sampleFrames[1].get(), 0), 11.0);
    // No sample paths: the sample frames stay.
    engine.loadFromFiles({singles[0]}, {});
    EXPECT_EQ(engine.openBeamCount(), 1);
    EXPECT_EQ(engine.sampleCount(), 2);
}

TEST(ThlScanEngine, DeviceRemovalEndsTheScanBeforeItReturnsAndRefusesNewOnes)
{
    zv::IDevMpx* device = calibratedMpx2();
    ASSERT_NE(device, nullptr);
    Scan scan(device);
    ThlScanParams p;
    p.from = 5;
    p.to = 60;
    p.count = 5;
    p.time = 0.01;
    scan.engine.startScan(p);
    ASSERT_TRUE(waitUntil([&] { return scan.engine.sampleCount() > 0; }));
    scan.engine.deviceRemoved();
    // Whatever the worker did, it has let go of the device by now.
    EXPECT_FALSE(scan.engine.isScanning());
    EXPECT_FALSE(device->isDeviceLocked());
    // Calls queued by the worker before it ended are let through now, so that none of them changes
    // the count recorded next.
    spin(50);
    const int kept = scan.engine.sampleCount();
    scan.reports.clear();
    scan.engine.startScan(p);
    scan.engine.abortScan();
    // A refused start sends not even a closing report, so there is nothing to wait for; the time
    // is for a wrongly started scan to show up.
    spin(100);
    EXPECT_FALSE(scan.engine.isScanning());
    EXPECT_TRUE(scan.reports.empty());
    EXPECT_EQ(scan.engine.sampleCount(), kept);
}

// The scan reports itself as the device's job ("Threshold scan" with its whole percent) while
// it runs, for the device window's status bar, and takes the job off at its end.
TEST(ThlScanEngine, ScanIsReportedAsTheDevicesJob)
{
    zv::IDevMpx* device = calibratedMpx2();
    ASSERT_NE(device, nullptr);
    Scan scan(device);
    const QString key = devicejobs::keyOf(device);
    QStringList seen;
    QObject watcher;
    devicejobs::watch(&watcher, key, [&] {
        const devicejobs::Job job = devicejobs::current(key);
        seen << (job.running() ? devicejobs::describe(job) : QString("ended"));
    });
    ThlScanParams p;
    p.from = 5;
    p.to = 8;
    p.step = 1;
    p.count = 1;
    p.time = 0.001;
    p.openBeam = true;
    p.openBeamFile = freshDir() + "/ob.zmf";
    ASSERT_TRUE(scan.runToEnd(p)) << scan.engine.lastError;
    ASSERT_TRUE(waitUntil([&] { return !seen.isEmpty() && seen.last() == "ended"; }));
    // Steps 5 to 8 have the last index 3, so the percents are 0, 33.3, 66.7 and 100, cut down and
    // not rounded: 66.7 shows as 66. Equality also rules out repeated notices.
    EXPECT_EQ(seen, (QStringList{"Threshold scan 0 %", "Threshold scan 33 %", "Threshold scan 66 %",
                                 "Threshold scan 100 %", "ended"}));
    EXPECT_FALSE(devicejobs::current(key).running());
}
