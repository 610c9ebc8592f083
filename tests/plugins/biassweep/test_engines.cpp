// The counting and the analog DAC sweep on the real core with the simulated devices: the
// values a range gives, the statistics and their data file, the frames of every value, the
// refusals and failures with their texts, and the DACs put back after every end.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "analogscan.h"
#include "failingdisk.h"
#include "dacscan.h"
#include "eqhost.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxFrame.h"

using namespace eqtest;
using namespace PluginBiassweep;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file. Binary mode keeps
// the line ends as they are on disk, because the tests compare whole files byte for byte.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A line end closes a row and does not begin another: "a \nb \n" gives two rows, and "\n\n" gives
// two empty ones. Blanks at the end of a row are kept, which one test relies on.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Counts words separated by white space, so the blank that closes a row adds nothing. The words
// are not checked to be numbers.
size_t numbers(const std::string& line)
{
    std::stringstream in(line);
    size_t n = 0;
    for (std::string word; in >> word;)
        ++n;
    return n;
}

// A fresh folder below the test program's for one test.
std::string tempDir(const std::string& name)
{
    // The process id keeps test processes that run side by side out of each other's folders.
    auto dir = std::filesystem::temp_directory_path() /
               ("bsweep_" + name + "_" + std::to_string(::getpid()));
    // Removes what an earlier run with the same process id may have left, so that file checks see
    // this test's output alone.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

// Gives null when the device is missing or has another interface; the casts pass a null through,
// so the caller checks the result. Where the device has the IDevMpx2 interface, the wait after
// setting a DAC becomes 0, which keeps long sweeps short.
zv::IDevMpx* mpx(int type)
{
    auto* dev = dynamic_cast<zv::IDevMpx*>(deviceOfType(type));
    if (auto* timepix = dynamic_cast<zv::IDevMpx2*>(dev))
        timepix->setAfterSetDacDelay(0.0);
    return dev;
}

// The position in names() serves as the DAC index for every chip. An unknown name gives -1, which
// has to be checked before it is cast to unsigned.
int dacIndex(zv::IDevMpx* dev, const std::string& name)
{
    std::vector<std::string> names = dev->dacs()->names();
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return int(i);
    return -1;
}

// Lists the values chip after chip, each chip in DAC index order. Two snapshots of the same device
// can then be compared with ==, which is how the tests prove that a sweep put the DACs back.
std::vector<int> dacValues(zv::IDevMpx* dev)
{
    std::vector<int> values;
    zv::IMpxDacs* dacs = dev->dacs();
    for (unsigned chip = 0; chip < dev->chipCount(); ++chip)
        for (unsigned i = 0; i < dacs->singleChipCount(); ++i)
            values.push_back(dacs->dac(i, int(chip)));
    return values;
}

// What the callbacks of one engine saw; the finish flag ends every wait.
struct Recorder {
    // Guards the three vectors; the flags below are atomic and need no lock. Tests read the
    // vectors without it once waitEnd has returned true, when no worker is left to write them.
    std::mutex guard;
    std::vector<int> points;
    std::vector<double> progress;
    std::vector<int> subFrameNames;
    // A count and not a flag, so that one recorder can follow several scans of one engine and a
    // test can tell that the end was reported exactly once.
    std::atomic<int> finished{0};
    std::atomic<bool> abortAtFirst{false};
    DacScan* scan = nullptr;

    // The callbacks are static because the engine takes plain function pointers; the recorder
    // comes back through the user pointer that attach set.
    static void onProgress(uint64_t, uint64_t, double p, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> hold(r->guard);
        r->progress.push_back(p);
    }
    static void onPoint(int, int value, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        {
            // The lock ends with this inner block, before abortScan below. std::mutex is not
            // recursive, so a callback arriving on this thread during the abort would otherwise
            // block on it.
            std::lock_guard<std::mutex> hold(r->guard);
            r->points.push_back(value);
        }
        if (r->abortAtFirst && r->scan)
            r->scan->abortScan();
    }
    static void onFinish(void* user) { ++static_cast<Recorder*>(user)->finished; }
    static void onSubFrames(int n, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> hold(r->guard);
        r->subFrameNames.push_back(n);
    }
    // Must run before startScan, since a refused start also reports its finish. The engine holds a
    // bare pointer to this recorder, so a test waits for the end before it leaves the scope.
    void attach(DacScan& s)
    {
        scan = &s;
        s.setProgressCallback(&Recorder::onProgress);
        s.setNewPointCallback(&Recorder::onPoint);
        s.setFinishCallback(&Recorder::onFinish);
        s.setSubFramesCallback(&Recorder::onSubFrames);
        s.setUserData(this);
    }
    // Waits (bounded) for the n-th finish and for the worker to leave the engine.
    bool waitEnd(DacScan& s, int n = 1)
    {
        // 3000 rounds of 5 ms give at least 15 seconds before the wait gives up.
        for (int i = 0; i < 3000; ++i) {
            // The finish count alone is not enough: the callback can arrive while the worker is
            // still inside the engine, and the test goes on to read the device or destroy the
            // scan.
            if (finished >= n && s.activeWorkers() == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

// The fields not set here keep the defaults of DacScanParams; tests change count, integral,
// holdLines or the saving fields on the returned copy. The short time keeps a sweep of many values
// quick.
DacScanParams fastParams(int dac, int from, int to, int step)
{
    DacScanParams p;
    p.dacIndex = dac;
    p.from = from;
    p.to = to;
    p.step = step;
    p.time = 0.001;
    return p;
}

} // namespace

TEST(DacScanEngine, RangesGiveTheirValuesAndTheFileListsXAscending)
{
    zv::IDevMpx* dev = mpx(ZV_DEVTYPE_MPX2);
    ASSERT_NE(dev, nullptr);
    // The file texts below hold one row of totals per chip, so they are right for exactly two
    // chips.
    ASSERT_EQ(dev->chipCount(), 2u);
    const int thl = dacIndex(dev, "THL");
    ASSERT_GE(thl, 0);
    const std::vector<int> before = dacValues(dev);
    struct Case {
        int from, to, step;
        std::vector<int> values;
    };
    // The end value is included when a step lands on it, and the step is positive in both
    // directions. From 0 to 10 by 3 stops at 9, since 12 lies beyond; from 10 down to 0 stops at
    // 1, since -2 lies beyond; equal ends give one value.
    const std::vector<Case> cases = {{0, 10, 3, {0, 3, 6, 9}}, {10, 0, 3, {10, 7, 4, 1}}, {5, 5, 1, {5}}};
    const std::string dir = tempDir("ranges");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
        // A new engine for each case, so that lineCount starts afresh and no curve of the previous
        // range is left.
        DacScan scan(core(), dev);
        Recorder rec;
        rec.attach(scan);
        ASSERT_EQ(scan.startScan(fastParams(thl, c.from, c.to, c.step)), 0);
        ASSERT_TRUE(rec.waitEnd(scan));
        EXPECT_EQ(scan.lastError(), "");
        EXPECT_EQ(rec.points, c.values);
        ASSERT_FALSE(rec.progress.empty());
        EXPECT_DOUBLE_EQ(rec.progress.back(), 1.0);
        EXPECT_EQ(scan.lineCount(), 1u);
        std::vector<ScanValue> curve = scan.scanDataForChip(1, 0, 0, DacScan::Total, false, true);
        ASSERT_EQ(curve.size(), c.values.size());
        for (size_t k = 0; k < curve.size(); ++k) {
            EXPECT_EQ(curve[k].x, c.values[k]);
            // The total is a sum over the pixels of one chip: 256 x 256 pixels of 1 make 65536,
            // and the mean checked below is 65536 / 65536 = 1.
            EXPECT_EQ(curve[k].y, 65536.0); // every pixel of a first frame reads 1
        }
        EXPECT_EQ(scan.scanPointForChip(0, 0, 0, DacScan::Mean, 0, false, false).y, 1.0);
        // A difference needs two neighbouring points, so n points give n - 1 and the single-value
        // case is left out. Each x lies midway between its neighbours, (0 + 3) / 2 = 1.5 in the
        // first case, and equal totals give a y of 0.
        if (c.values.size() > 1) {
            std::vector<ScanValue> diff = scan.scanDataForChip(0, 0, 0, DacScan::Total, true, true);
            ASSERT_EQ(diff.size(), c.values.size() - 1);
            EXPECT_DOUBLE_EQ(diff[0].x, (c.values[0] + c.values[1]) / 2.0);
            EXPECT_EQ(diff[0].y, 0.0);
        }
        EXPECT_EQ(dacValues(dev), before);
        EXPECT_FALSE(dev->isDeviceLocked());
        // The descending sweep shows the two orders apart: its curve above keeps the order of the
        // sweep, 10 7 4 1, while the file lists the same points from the lowest x.
        if (c.from == 10) {
            const std::string path = dir + "/down.txt";
            ASSERT_EQ(scan.saveScanData(path, DacScan::Total, 0, false, true, false), 0);
            // One block is the row of x values, one row per chip and an empty line; a blank
            // follows every number.
            EXPECT_EQ(readFile(path), "1 4 7 10 \n65536 65536 65536 65536 \n65536 65536 65536 65536 \n\n");
            // The last argument appends, so the block of means follows the block of totals. The
            // save before it passed false and started the file anew.
            ASSERT_EQ(scan.saveScanData(path, DacScan::Mean, 0, false, true, true), 0);
            EXPECT_EQ(readFile(path), "1 4 7 10 \n65536 65536 65536 65536 \n65536 65536 65536 65536 \n\n"
                                      "1 4 7 10 \n1 1 1 1 \n1 1 1 1 \n\n");
            // The save does not create missing folders; the system's reason ends up in the error
            // text.
            EXPECT_EQ(scan.saveScanData(dir + "/missing/x.txt", 0, 0, false, true, false), -1);
            EXPECT_EQ(scan.lastError(), "Could not create file " + dir + "/missing/x.txt: " + std::strerror(ENOENT));
            EXPECT_EQ(scan.saveScanData("", 0, 0, false, true, false), -1);
            // Saving when no scan line is held counts as a success, not as an error.
            scan.clear();
            ASSERT_EQ(scan.saveScanData(path, DacScan::Total, 0, false, true, false), 0);
            EXPECT_EQ(readFile(path), "");
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(DacScanEngine, CountMeanIntegralHeldLinesAndSavedFrames)
{
    zv::IDevMpx* dev = mpx(ZV_DEVTYPE_MPX2);
    ASSERT_NE(dev, nullptr);
    const int thl = dacIndex(dev, "THL");
    DacScan scan(core(), dev);
    Recorder rec;
    rec.attach(scan);
    // Three frames (1, 2, 3 in every pixel) averaged into a double frame: 2 per pixel.
    DacScanParams p = fastParams(thl, 7, 7, 1);
    p.count = 3;
    ASSERT_EQ(scan.startScan(p), 0);
    ASSERT_TRUE(rec.waitEnd(scan, 1));
    EXPECT_EQ(scan.lastError(), "");
    EXPECT_DOUBLE_EQ(scan.scanPointForChip(0, 0, 0, DacScan::Mean, 0, false, true).y, 2.0);
    // Held: the integral frame of the device, unchanged, as a second line.
    p.integral = true;
    p.holdLines = true;
    const std::string dir = tempDir("frames");
    p.saveFrames = true;
    p.outputFile = dir + "/scan.zmf";
    // The same engine runs again with holdLines set, so its first line stays and the new one gets
    // index 1.
    ASSERT_EQ(scan.startScan(p), 0);
    // The recorder already counted the first scan's finish; waiting for 1 here would not wait for
    // this scan's end.
    ASSERT_TRUE(rec.waitEnd(scan, 2));
    EXPECT_EQ(scan.lastError(), "");
    EXPECT_EQ(scan.lineCount(), 2u);
    EXPECT_DOUBLE_EQ(scan.scanPointForChip(0, 1, 0, DacScan::Mean, 0, false, true).y, 6.0);
    EXPECT_DOUBLE_EQ(scan.scanPointForChip(0, 0, 0, DacScan::Mean, 0, false, true).y, 2.0);
    bool saved = false;
    // A saved frame's name is the stem of outputFile, the DAC's name and the value padded to three
    // digits, so 7 becomes 007. The search for a position of 0 tests for a prefix and accepts
    // whatever follows.
    for (auto& entry : std::filesystem::directory_iterator(dir))
        saved = saved || entry.path().filename().string().rfind("scan_THL_007", 0) == 0;
    EXPECT_TRUE(saved);
    scan.removeLastScanLine();
    EXPECT_EQ(scan.lineCount(), 1u);
    std::filesystem::remove_all(dir);
}

TEST(DacScanEngine, FourDigitValuesNameTheirFrames)
{
    // A Timepix2 DAC that reaches beyond 999, in a counting mode.
    auto* dev = dynamic_cast<zv::IDevTpx2*>(mpx(ZV_DEVTYPE_TPX2));
    ASSERT_NE(dev, nullptr);
    // The mode is kept so that it can be put back at the end, as the device outlives this test.
    const int oldMode = dev->operationMode();
    ASSERT_EQ(dev->setOperationMode(ZV_TPX2_OPM_CONT_CNT10), 0);
    int wide = -1;
    // Takes the first DAC whose range contains 1234; the loop ends as soon as wide is set, and -1
    // means that there is none.
    for (unsigned i = 0; i < dev->dacs()->singleChipCount() && wide < 0; ++i)
        if (dev->dacs()->maxValue(i) > 1234 && dev->dacs()->minValue(i) <= 1234)
            wide = int(i);
    ASSERT_GE(wide, 0);
    const std::string name = dev->dacs()->names()[size_t(wide)];
    const std::string dir = tempDir("wide");
    DacScan scan(core(), dev);
    Recorder rec;
    rec.attach(scan);
    DacScanParams p = fastParams(wide, 1234, 1234, 1);
    p.saveFrames = true;
    p.outputFile = dir + "/scan.zmf";
    ASSERT_EQ(scan.startScan(p), 0);
    ASSERT_TRUE(rec.waitEnd(scan));
    EXPECT_EQ(scan.lastError(), "");
    bool saved = false;
    for (auto& entry : std::filesystem::directory_iterator(dir))
        saved = saved || entry.path().filename().string().rfind("scan_" + name + "_1234", 0) == 0;
    // Three digits are the least width and not the limit: 1234 appears whole in the name.
    EXPECT_TRUE(saved);
    dev->setOperationMode(oldMode);
    std::filesystem::remove_all(dir);
}

TEST(DacScanEngine, RefusalsAndFailuresSayWhyAndPutTheDacsBack)
{
    // Modes that are not counting modes.
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(mpx(ZV_DEVTYPE_TPX3));
    auto* tpx2 = dynamic_cast<zv::IDevTpx2*>(mpx(ZV_DEVTYPE_TPX2));
    ASSERT_NE(tpx3, nullptr);
    ASSERT_NE(tpx2, nullptr);
    const uint8_t tpx3Mode = tpx3->operationMode();
    const int tpx2Mode = tpx2->operationMode();
    // Both modes are set before the loop, so each device is in a mode that the engine must refuse
    // when its turn comes.
    ASSERT_EQ(tpx3->setOperationMode(ZV_TPX3_OPM_TOATOT), 0);
    ASSERT_EQ(tpx2->setOperationMode(ZV_TPX2_OPM_TOT10_TOA18), 0);
    struct Refusal {
        zv::IDevMpx* dev;
        std::string text;
    };
    for (const Refusal& r : {Refusal{tpx3, "Dac scan in Toa/Tot or Toa mode is not supported."},
                             Refusal{tpx2, "DAC scan in modes involving Time and Energy is not supported. Please "
                                           "switch to Count mode."}}) {
        DacScan scan(core(), r.dev);
        Recorder rec;
        rec.attach(scan);
        EXPECT_EQ(scan.startScan(fastParams(0, 0, 10, 1)), -1);
        EXPECT_EQ(scan.lastError(), r.text);
        // There is no wait here: a refused start reports its finish before startScan returns -1.
        // Code that waits for the callback therefore also learns of a scan that never began.
        EXPECT_EQ(rec.finished, 1);
    }
    tpx3->setOperationMode(tpx3Mode);
    tpx2->setOperationMode(tpx2Mode);

    zv::IDevMpx* dev = mpx(ZV_DEVTYPE_MPX2);
    const int thl = dacIndex(dev, "THL");
    // The blocks below share this snapshot, so each of them must leave the device as it found it.
    const std::vector<int> before = dacValues(dev);
    {
        // A step of 0 would divide by zero.
        DacScan scan(core(), dev);
        Recorder rec;
        rec.attach(scan);
        EXPECT_EQ(scan.startScan(fastParams(thl, 0, 10, 0)), -1);
        EXPECT_NE(scan.lastError(), "");
        EXPECT_EQ(rec.finished, 1);
    }
    {
        // A value beyond the DAC's range ends the sweep with the device's reason; no point
        // stands at the refused value.
        DacScan scan(core(), dev);
        Recorder rec;
        rec.attach(scan);
        const int top = dev->dacs()->maxValue(unsigned(thl));
        // The range is not checked up front: the start succeeds and the sweep fails on the way.
        // With a maximum of 1023, for example, it visits 1018 and 1023 and is refused at 1028.
        ASSERT_EQ(scan.startScan(fastParams(thl, top - 5, top + 5, 5)), 0);
        ASSERT_TRUE(rec.waitEnd(scan));
        EXPECT_EQ(scan.lastError().rfind("Cannot set DAC: ", 0), 0u) << scan.lastError();
        // The text must be longer than its prefix, which shows that a reason from the device
        // follows.
        EXPECT_GT(scan.lastError().size(), std::string("Cannot set DAC: ").size());
        EXPECT_EQ(rec.points, (std::vector<int>{top - 5, top}));
        EXPECT_EQ(dacValues(dev), before);
        EXPECT_FALSE(dev->isDeviceLocked());
    }
    {
        // Another thread holds the device.
        std::atomic<bool> held{false}, release{false};
        // The lock is taken and given back on one thread of its own, so that the scan meets a
        // device held by somebody else.
        std::thread holder([&] {
            dev->lockDevice();
            held = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            dev->unlockDevice(false);
        });
        // The scan may start once the holder has the lock; started earlier, it could get the
        // device first and simply succeed.
        while (!held)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        DacScan scan(core(), dev);
        Recorder rec;
        rec.attach(scan);
        ASSERT_EQ(scan.startScan(fastParams(thl, 0, 10, 1)), 0);
        // The result is kept and asserted after the join, because a failed ASSERT leaves the test
        // at once and destroying a thread that is still joinable ends the program. The scan has to
        // give up while the lock is still held, so its wait for the lock is bounded.
        const bool ended = rec.waitEnd(scan);
        release = true;
        holder.join();
        ASSERT_TRUE(ended);
        EXPECT_EQ(scan.lastError(), "Cannot lock device");
        EXPECT_TRUE(rec.points.empty());
    }
    {
        // Held lines over frames whose sub-frame count changed.
        DacScan scan(core(), dev);
        Recorder rec;
        rec.attach(scan);
        zv::IMpxFrame* frame = core()->dataMgr()->createDeviceFrame(dev);
        ASSERT_NE(frame, nullptr);
        frame->addSubFrame("ToT");
        frame->addSubFrame("ToA");
        // Lays out the data for three sub-frames, the frame itself and the two added ones, without
        // running a scan. The count goes to the sub-frames callback.
        scan.prepareScanData(frame);
        // The frame is destroyed before the names are read, so the engine must have its own
        // copies.
        frame->destroy();
        EXPECT_EQ(scan.subFrameNames(), (std::vector<std::string>{"Frame", "ToT", "ToA"}));
        ASSERT_EQ(rec.subFrameNames, (std::vector<int>{3}));
        DacScanParams p = fastParams(thl, 0, 10, 1);
        // Holding the lines keeps the layout of three sub-frames, which the frames of this device
        // do not match. The start is still accepted; the mismatch ends the scan before its first
        // point.
        p.holdLines = true;
        ASSERT_EQ(scan.startScan(p), 0);
        ASSERT_TRUE(rec.waitEnd(scan));
        EXPECT_EQ(scan.lastError(),
                  "The number of subframes does not match. Please clear the data and start the scan again.");
        EXPECT_TRUE(rec.points.empty());
        EXPECT_EQ(dacValues(dev), before);
    }
    {
        // An abort after the first value: no error, the full progress, the DACs back.
        DacScan scan(core(), dev);
        Recorder rec;
        rec.attach(scan);
        // The abort is called from within the callback of the first point, so the sweep stops at
        // one of its 501 values.
        rec.abortAtFirst = true;
        ASSERT_EQ(scan.startScan(fastParams(thl, 0, 500, 1)), 0);
        ASSERT_TRUE(rec.waitEnd(scan));
        scan.abortScan(); // twice: nothing more happens
        EXPECT_EQ(scan.lastError(), "");
        EXPECT_EQ(rec.points.size(), 1u);
        // Progress ends at 1 after an abort too, so a progress display does not stay part-way.
        EXPECT_DOUBLE_EQ(rec.progress.back(), 1.0);
        EXPECT_EQ(rec.finished, 1);
        EXPECT_EQ(dacValues(dev), before);
        EXPECT_FALSE(dev->isDeviceLocked());
    }
}

namespace {

struct AnalogRecorder {
    std::mutex guard;
    std::vector<std::pair<uint32_t, double>> readings; // (value, analog) of chip 0
    // Counts the readings of all chips, whereas the list above holds those of chip 0.
    std::atomic<int> count{0};
    std::atomic<int> finished{0};
    // The default of 0 means no abort, because the count is already 1 when it is first compared.
    std::atomic<int> abortAfter{0};
    AnalogScan* scan = nullptr;

    static void onProgress(uint32_t chip, uint32_t, uint32_t value, double analog, double, void* user)
    {
        auto* r = static_cast<AnalogRecorder*>(user);
        if (chip == 0) {
            std::lock_guard<std::mutex> hold(r->guard);
            r->readings.emplace_back(value, analog);
        }
        // The comparison is for equality, so the abort is asked for once, at exactly that reading.
        // The lock on the list has been released by then.
        if (++r->count == r->abortAfter && r->scan)
            r->scan->abortScan();
    }
    static void onFinish(void* user) { ++static_cast<AnalogRecorder*>(user)->finished; }
    void attach(AnalogScan& s)
    {
        scan = &s;
        s.setProgressCallback(&AnalogRecorder::onProgress);
        s.setFinishCallback(&AnalogRecorder::onFinish);
        s.setUserData(this);
    }
    bool waitEnd(AnalogScan& s)
    {
        for (int i = 0; i < 3000; ++i) {
            // Any finish so far satisfies this, so a recorder used for a second scan needs its
            // count set back to 0 first.
            if (finished >= 1 && s.activeWorkers() == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

// Gives one flag per DAC index, with the picked ones set. An empty list selects no DAC; each index
// must be below count, as it is not checked.
std::vector<bool> only(size_t count, std::initializer_list<size_t> picked)
{
    std::vector<bool> sel(count, false);
    for (size_t i : picked)
        sel[i] = true;
    return sel;
}

} // namespace

TEST(AnalogScanEngine, ReadingsFollowTheDacAndFillOneFilePerChip)
{
    zv::IDevMpx* dev = mpx(ZV_DEVTYPE_MPX3);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(dev->chipCount(), 2u);
    const size_t n = dev->dacs()->singleChipCount();
    const std::vector<int> before = dacValues(dev);
    // The DAC with the largest range, and one whose maximum lies below 255.
    size_t wide = 0, narrow = n;
    for (size_t i = 0; i < n; ++i) {
        if (dev->dacs()->maxValue(unsigned(i)) > dev->dacs()->maxValue(unsigned(wide)))
            wide = i;
        // A minimum of 0 is required so that this DAC's row starts at the same value as the wide
        // one. If no DAC fits, narrow stays at n and the checks for it are skipped.
        if (narrow == n && dev->dacs()->maxValue(unsigned(i)) < 255 && dev->dacs()->minValue(unsigned(i)) == 0)
            narrow = i;
    }
    ASSERT_GE(dev->dacs()->maxValue(unsigned(wide)), 255);
    const std::string dir = tempDir("analog");
    AnalogScan scan(dev);
    AnalogRecorder rec;
    rec.attach(scan);
    scan.setOutputFile(dir + "/analog.txt");
    std::vector<bool> sel = narrow < n ? only(n, {wide, narrow}) : only(n, {wide});
    ASSERT_EQ(scan.startScan(0, 255, 2, sel, false), 0);
    ASSERT_TRUE(rec.waitEnd(scan));
    EXPECT_EQ(scan.lastError(), "");
    EXPECT_EQ(dacValues(dev), before);
    EXPECT_FALSE(dev->isDeviceLocked());
    // The chip's index, in three digits, goes between the stem and the extension of the output
    // file.
    for (const char* file : {"/analog000.txt", "/analog001.txt"}) {
        SCOPED_TRACE(file);
        const std::vector<std::string> rows = lines(readFile(dir + file));
        // Each file has one row per selected DAC; DACs that are not selected leave no row.
        ASSERT_EQ(rows.size(), sel.size() - std::count(sel.begin(), sel.end(), false));
        // The first selected row in index order.
        const size_t wideRow = narrow < n && narrow < wide ? 1 : 0;
        // The sweep from 0 to 255 by 2 visits 0, 2, up to 254, which makes 128 readings.
        EXPECT_EQ(numbers(rows[wideRow]), 128u);
        EXPECT_EQ(rows[wideRow].back(), ' ');
        std::stringstream first(rows[wideRow]);
        std::string v0, v1;
        first >> v0 >> v1;
        // The simulated reading is 0.5 at DAC value 0 and 0.502 at value 2, the second one
        // visited.
        EXPECT_EQ(v0, "0.500000");
        EXPECT_EQ(v1, "0.502000");
        if (narrow < n) {
            const int top = dev->dacs()->maxValue(unsigned(narrow));
            // This DAC stops below its own maximum, and its row is not padded to the width of the
            // other. With a maximum of 15 it reads 0, 2, up to 14, which is 16 / 2 = 8 numbers.
            EXPECT_EQ(numbers(rows[1 - wideRow]), size_t((top + 1) / 2));
        }
    }
    {
        std::lock_guard<std::mutex> hold(rec.guard);
        ASSERT_FALSE(rec.readings.empty());
        EXPECT_EQ(rec.readings[1].first, 2u);
        EXPECT_DOUBLE_EQ(rec.readings[1].second, 0.502);
    }
    std::filesystem::remove_all(dir);
}

TEST(AnalogScanEngine, AbortEmptyRangesAndUnwritableFiles)
{
    zv::IDevMpx* dev = mpx(ZV_DEVTYPE_MPX3);
    const size_t n = dev->dacs()->singleChipCount();
    const std::vector<int> before = dacValues(dev);
    const std::string dir = tempDir("analog2");
    {
        // An abort after three readings still writes the files; the rest reads 0.
        AnalogScan scan(dev);
        AnalogRecorder rec;
        rec.attach(scan);
        rec.abortAfter = 3;
        scan.setOutputFile(dir + "/ab.txt");
        // The end value is not visited: 0 to 20 by 2 gives the ten values 0 to 18.
        ASSERT_EQ(scan.startScan(0, 20, 2, only(n, {0}), true), 0);
        ASSERT_TRUE(rec.waitEnd(scan));
        scan.abortScan();
        EXPECT_EQ(scan.lastError(), "");
        // Exactly three: no further reading is reported once the abort has been asked for.
        EXPECT_EQ(rec.count, 3);
        const std::vector<std::string> rows = lines(readFile(dir + "/ab000.txt"));
        ASSERT_EQ(rows.size(), 1u);
        // The row keeps its full width of ten although the sweep was cut short, so every column
        // still stands for its DAC value.
        EXPECT_EQ(numbers(rows[0]), 10u);
        EXPECT_NE(rows[0].find("0.000000 "), std::string::npos);
        EXPECT_TRUE(std::filesystem::exists(dir + "/ab001.txt"));
        EXPECT_EQ(dacValues(dev), before);
    }
    {
        // to not above from: nothing set, one empty line per selected DAC; no row selected:
        // no lines.
        AnalogScan scan(dev);
        AnalogRecorder rec;
        rec.attach(scan);
        scan.setOutputFile(dir + "/empty.txt");
        // With the end value left out, equal ends make an empty range. It is accepted as a scan
        // with nothing to do and still reports its finish.
        ASSERT_EQ(scan.startScan(10, 10, 1, only(n, {0, 1}), true), 0);
        ASSERT_TRUE(rec.waitEnd(scan));
        EXPECT_EQ(rec.count, 0);
        EXPECT_EQ(readFile(dir + "/empty000.txt"), "\n\n");
        // Without this, waitEnd could take the first scan's finish for the second's.
        rec.finished = 0;
        ASSERT_EQ(scan.startScan(0, 10, 1, only(n, {}), true), 0);
        ASSERT_TRUE(rec.waitEnd(scan));
        EXPECT_EQ(readFile(dir + "/empty000.txt"), "");
    }
    {
        // A file in a missing folder is named in the error; the readings still arrive.
        AnalogScan scan(dev);
        AnalogRecorder rec;
        rec.attach(scan);
        scan.setOutputFile(dir + "/missing/a.txt");
        ASSERT_EQ(scan.startScan(0, 4, 2, only(n, {0}), true), 0);
        ASSERT_TRUE(rec.waitEnd(scan));
        // Two values, 0 and 2, on each of two chips make four readings. An output file that cannot
        // be created does not cut the sweep short.
        EXPECT_EQ(rec.count, 4);
        // The error names the file with its chip number, a000.txt, and not the path as it was
        // given.
        EXPECT_NE(scan.lastError().find("missing/a000.txt"), std::string::npos) << scan.lastError();
        EXPECT_EQ(dacValues(dev), before);
    }
    {
        AnalogScan scan(dev);
        AnalogRecorder rec;
        rec.attach(scan);
        // A step of 0 is refused like in the counting sweep: -1 is returned, and the finish has
        // been reported by then.
        EXPECT_EQ(scan.startScan(0, 4, 0, only(n, {0}), true), -1);
        EXPECT_EQ(rec.finished, 1);
    }
    std::filesystem::remove_all(dir);
}

TEST(AnalogScanEngine, ADacWhoseMinimumLiesAboveFromLeavesLeadingZeros)
{
    zv::IDevMpx* dev = mpx(ZV_DEVTYPE_TPX2);
    ASSERT_NE(dev, nullptr);
    const size_t n = dev->dacs()->singleChipCount();
    size_t raised = n;
    // Looks for a minimum well above 0, so that at least two slots of 10 lie below it, and for a
    // range wide enough that the end value chosen below is still within it.
    for (size_t i = 0; i < n && raised == n; ++i)
        if (dev->dacs()->minValue(unsigned(i)) > 20 && dev->dacs()->maxValue(unsigned(i)) > dev->dacs()->minValue(unsigned(i)) + 50)
            raised = i;
    ASSERT_LT(raised, n);
    const int low = dev->dacs()->minValue(unsigned(raised));
    const int to = low + 50;
    const std::string dir = tempDir("analogmin");
    AnalogScan scan(dev);
    AnalogRecorder rec;
    rec.attach(scan);
    scan.setOutputFile(dir + "/min.txt");
    ASSERT_EQ(scan.startScan(0, to, 10, only(n, {raised}), false), 0);
    ASSERT_TRUE(rec.waitEnd(scan));
    EXPECT_EQ(scan.lastError(), "");
    const std::vector<std::string> rows = lines(readFile(dir + "/min000.txt"));
    ASSERT_EQ(rows.size(), 1u);
    // The slots are laid out from the requested start, not from the DAC's minimum, and a partial
    // step counts as a whole one. With a minimum of 25 the end is 75, which gives 8 slots, and the
    // first 25 / 10 = 2 of them stay 0.
    const size_t slotCount = size_t(to / 10 + (to % 10 ? 1 : 0));
    EXPECT_EQ(numbers(rows[0]), slotCount);
    std::stringstream in(rows[0]);
    std::vector<std::string> values;
    for (std::string v; in >> v;)
        values.push_back(v);
    // The slots below the first value it visits (its minimum) keep 0.
    for (size_t j = 0; j < size_t(low / 10) && j < values.size(); ++j)
        EXPECT_EQ(values[j], "0.000000") << j;
    {
        std::lock_guard<std::mutex> hold(rec.guard);
        ASSERT_FALSE(rec.readings.empty());
        // The first value set is the minimum itself, even when it is not a multiple of the step.
        EXPECT_EQ(int(rec.readings.front().first), low);
    }
    std::filesystem::remove_all(dir);
}

// A scan's data saved on a failing disk, as a new file and appended to an old one: the
// reason is in lastError beside the file, the old file stays byte for byte, nothing else is
// left, and the data saves elsewhere afterwards.
TEST(DacScanEngine, FailedSavesKeepTheOldFileAndSayWhy)
{
    zv::IDevMpx* dev = mpx(ZV_DEVTYPE_MPX2);
    ASSERT_NE(dev, nullptr);
    DacScan scan(core(), dev);
    Recorder rec;
    rec.attach(scan);
    ASSERT_EQ(scan.startScan(fastParams(dacIndex(dev, "THL"), 5, 9, 1)), 0);
    ASSERT_TRUE(rec.waitEnd(scan, 1));
    const failingdisk::Root cases;
    // A reference into cases, which therefore has to live as long as the loops below.
    const std::string& root = cases.path();
    // Numbers the cases across both loops, so that each one is prepared under a number of its own.
    int n = 0;
    for (bool append : {false, true}) {
        for (const failingdisk::Kind& kind : failingdisk::kinds()) {
            SCOPED_TRACE(std::string(append ? "appended / " : "new / ") + kind.words);
            const failingdisk::Case c = failingdisk::prepare(root, n++, kind.failure, "scan.txt", "old scan\n");
            const std::string reason = failingdisk::run(
                c,
                [&] {
                    // A save that succeeds against expectation returns a word that fails the
                    // comparison below. The error is read right after the failed save, before the
                    // later save on the same engine.
                    return scan.saveScanData(c.path, DacScan::Total, 0, false, true, append) == 0 ? std::string("saved")
                                                                                                 : scan.lastError();
                },
                16);
            // A folder that takes no new file is named as the cause of a new file's failure.
            EXPECT_EQ(reason.rfind("Could not create file " + c.path + ": " + kind.words, 0), 0u) << reason;
            if (!append && kind.failure == failingdisk::Failure::ReadOnlyFolder)
                EXPECT_NE(reason.find("the folder " + c.dir), std::string::npos) << reason;
            EXPECT_EQ(failingdisk::unchanged(c), "");
            // The same engine saves again without a new scan: a failed save must not cost it the
            // data.
            EXPECT_EQ(scan.saveScanData(c.dir + "/elsewhere.txt", DacScan::Total, 0, false, true, append), 0);
        }
    }
}
