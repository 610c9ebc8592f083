// Clustering engines through the exported C functions, without a core: handles, replays of
// pixel files, cluster logs and frame files, calibration, records and bad input.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framemetadata.h"
#include "mpxframefile.h"
#include "procfixture.h"
#include "replayfixture.h"
#include "zvproc.h"

using proctest::TempDir;
using proctest::readText;
using proctest::writeBytes;
using proctest::writeText;
using proctest::kT3paHeader;
using proctest::t3paRow;
using proctest::t3pOf;
using proctest::writeCalibration;
using proctest::writeFrames;
using proctest::writeMatrixFile;

namespace {

// Reads the error text with its own check, so a failed lookup is reported along with the caller's
// comparison. The tests also pass null, freed and unknown handles here: the lookup is expected to
// return 0 for those too, and to deliver a text that explains the refusal.
std::string lastError(ZvpHandle h)
{
    char text[256];
    EXPECT_EQ(zvpClGetLastError(h, text, sizeof text), 0);
    return text;
}

struct Pixel {
    uint16_t x, y;
    double time;
    float value;
};

// One reported cluster together with copies of its pixels. The pixels stay empty when the record
// came through the plain callback, which delivers none.
struct Record {
    ZVPCluster c;
    std::vector<Pixel> pixels;
};

// Everything the callbacks of one engine report.
struct Recorder {
    std::mutex lock;
    std::vector<std::pair<bool, std::string>> messages;
    std::vector<std::pair<bool, double>> progress;
    std::vector<Record> clusters;
    std::vector<size_t> acqIndexes;
    std::vector<int> started;

    static void onMessage(bool isError, const char* text, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> hold(r->lock);
        r->messages.emplace_back(isError, text ? text : "(null)");
    }
    static void onProgress(bool finished, double percent, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> hold(r->lock);
        r->progress.emplace_back(finished, percent);
    }
    static void onStarted(int index, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> hold(r->lock);
        r->started.push_back(index);
    }
    static void onClusters(const ZVPClusterWithPixels* c, size_t count, size_t acq, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> hold(r->lock);
        for (size_t i = 0; i < count; ++i) {
            Record rec{c[i].cluster, {}};
            // The pixels of one batch lie one after another, so a cluster ends where the next one
            // begins, and the pointer difference gives the true count even if the size field is
            // saturated. The last cluster has no successor and falls back to its size field: a
            // last cluster of 65,536 pixels is therefore copied with 65,535.
            const ZVPPixel* end = i + 1 < count ? c[i + 1].pixels : nullptr;
            const size_t n = end ? size_t(end - c[i].pixels) : c[i].cluster.size;
            for (size_t k = 0; k < n; ++k)
                rec.pixels.push_back({c[i].pixels[k].x, c[i].pixels[k].y, c[i].pixels[k].time, c[i].pixels[k].value});
            r->clusters.push_back(rec);
            r->acqIndexes.push_back(acq);
        }
    }
    static void onPlain(const ZVPCluster* c, size_t count, size_t acq, void* user)
    {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> hold(r->lock);
        for (size_t i = 0; i < count; ++i) {
            r->clusters.push_back({c[i], {}});
            r->acqIndexes.push_back(acq);
        }
    }
    // Makes this Recorder the target of all reports, replacing the one attached before. Cluster
    // reports go through one of two setters, and the later setter wins. The ASSERT macros leave
    // just this function when they fail; the calling test goes on.
    void attach(ZvpHandle h, bool withPixels = true)
    {
        ASSERT_EQ(zvpClSetMessageCallback(h, onMessage, this), 0);
        ASSERT_EQ(zvpClSetProgressCallback(h, onProgress, this), 0);
        ASSERT_EQ(zvpClSetAcqStartedCallback(h, onStarted, this), 0);
        if (withPixels)
            ASSERT_EQ(zvpClSetNewClustersWithPixelsCallback(h, onClusters, this), 0);
        else
            ASSERT_EQ(zvpClSetNewClustersCallback(h, onPlain, this), 0);
    }
    int finishedCount()
    {
        std::lock_guard<std::mutex> hold(lock);
        int n = 0;
        for (auto& p : progress)
            n += p.first;
        return n;
    }
};

// Two neighbours (10,10) and (11,10) hit together, and one pixel (100,100) much later.
std::string threeRows()
{
    // The second number is the matrix index y * 256 + x: 10 * 256 + 11 = 2571 is pixel (11,10).
    // Then come the coarse time in steps of 25 ns, the value, and a fine time that is subtracted
    // in steps of 25/16 ns. The second row thus lies at 25000 - 12.5 = 24987.5 ns, earlier than
    // the first row at 25000 ns.
    return std::string(kT3paHeader) + t3paRow(0, 10 * 256 + 10, 1000, 5, 0) + t3paRow(1, 10 * 256 + 11, 1000, 15, 8) +
           t3paRow(2, 100 * 256 + 100, 100000, 7, 0);
}

// A ".t3p" of count single-pixel events far apart in time.
std::vector<uint8_t> t3pEvents(unsigned count, unsigned firstTot = 10)
{
    std::vector<uint8_t> bytes;
    for (unsigned n = 0; n < count; ++n) {
        // A record has 16 bytes: index at 0, time at 4, value at 14. Bytes 12 and 13 stay zero.
        // The fields are copied in the byte order of the machine.
        uint8_t r[16] = {};
        // 4099 is odd, so 65,536 events in a row hit 65,536 different pixels before the pattern
        // repeats. The product may overflow 32 bits for large n without harm, because 2^32 is a
        // multiple of 65536.
        const uint32_t index = (n * 4099u) % 65536u;
        const uint64_t toa = 1000 + 1000ull * n;
        const uint16_t tot = uint16_t(firstTot + n);
        std::memcpy(r, &index, 4);
        std::memcpy(r + 4, &toa, 8);
        std::memcpy(r + 14, &tot, 2);
        bytes.insert(bytes.end(), r, r + 16);
    }
    return bytes;
}

} // namespace

// Runs first: handles in a fresh process.
TEST(ClusteringHandles, FreshProcessNumbersAndInvalidHandles)
{
    ZvpHandle h = zvpClCreate(-1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h), 1u);
    EXPECT_EQ(zvpClIsRunning(h), 0);
    EXPECT_EQ(zvpClStartMeasurement(h, 0.1, 0, nullptr), -104);
    EXPECT_EQ(lastError(h), "Cannot start measurement: No device.");
    // Masking and device calibration need a device.
    EXPECT_EQ(zvpClMaskNoisyPixels(h), -111);
    EXPECT_EQ(lastError(h), "No device.");
    EXPECT_EQ(zvpClMaskPixel(h, 3, true), -111);
    EXPECT_EQ(zvpClLoadCalibrationFromDevice(h), -1);
    // Without a core a device cannot be had.
    EXPECT_EQ(zvpClCreate(0), nullptr);
    EXPECT_EQ(lastError(nullptr), "Zarvo core library not loaded.");
    EXPECT_EQ(zvpClFree(h), 0);

    ZvpHandle second = zvpClCreate(-5);
    // The number of a freed handle is not handed out again, and the failed creation in between
    // used none up: the second engine gets 2.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second), 2u);
    using Call = int (*)(ZvpHandle);
    // Lambdas without captures convert to plain function pointers, which lets calls with different
    // arguments share one table. The arguments are of little weight: an invalid handle has to be
    // refused with -3 before a file is looked for or a callback is stored.
    const Call calls[] = {
        zvpClFree, zvpClAbort, zvpClIsRunning, zvpClLoadCalibrationFromDevice, zvpClMaskNoisyPixels,
        [](ZvpHandle x) { return zvpClReplayData(x, "a.t3pa", nullptr, true); },
        [](ZvpHandle x) { return zvpClStartMeasurement(x, 1, 1, ""); },
        [](ZvpHandle x) { return zvpClLoadCalibrationFromFiles(x, "a|b"); },
        [](ZvpHandle x) { return zvpClEnableFilteringOfNoisyPixels(x, true); },
        [](ZvpHandle x) { return zvpClMaskPixel(x, 0, true); },
        [](ZvpHandle x) { return zvpClSetMessageCallback(x, nullptr, nullptr); },
        [](ZvpHandle x) { return zvpClSetProgressCallback(x, nullptr, nullptr); },
        [](ZvpHandle x) { return zvpClSetAcqStartedCallback(x, nullptr, nullptr); },
        [](ZvpHandle x) { return zvpClSetAcqFinishedCallback(x, nullptr, nullptr); },
        [](ZvpHandle x) { return zvpClSetNewClustersCallback(x, nullptr, nullptr); },
        [](ZvpHandle x) { return zvpClSetNewClustersWithPixelsCallback(x, nullptr, nullptr); },
    };
    // Three ways to be invalid: freed, null, and a number that was not given out.
    for (ZvpHandle bad : {h, ZvpHandle(nullptr), reinterpret_cast<ZvpHandle>(uintptr_t(77))}) {
        for (Call call : calls) {
            EXPECT_EQ(call(bad), -3);
            EXPECT_EQ(lastError(bad), "Invalid handle.");
        }
    }
    EXPECT_EQ(zvpClFree(second), 0);
}

TEST(ClusteringReplay, ThreeRowPixelFileGivesExactRecordsAndClusterLog)
{
    TempDir dir;
    writeText(dir.file("run.t3pa"), threeRows());
    ZvpHandle h = zvpClCreate(-1);
    Recorder rec;
    rec.attach(h);
    const std::string out = dir.file("out/run.clog");
    ASSERT_EQ(zvpClReplayData(h, dir.file("run.t3pa").c_str(), out.c_str(), true), 0);
    EXPECT_EQ(zvpClIsRunning(h), 0);
    ASSERT_EQ(rec.clusters.size(), 2u);
    const ZVPCluster& a = rec.clusters[0].c;
    EXPECT_EQ(a.size, 2);
    EXPECT_FLOAT_EQ(a.energy, 20.0f);
    EXPECT_FLOAT_EQ(a.height, 15.0f);
    // The time of a cluster is that of its earliest pixel, here the second row: 25000 - 12.5 =
    // 24987.5 ns.
    EXPECT_DOUBLE_EQ(a.time, 25000.0 - 8 * 25.0 / 16.0);
    // The position is the mean weighted by value: (50 + 165) / 20 = 10.75, pulled towards the
    // stronger pixel at x = 11.
    EXPECT_FLOAT_EQ(a.x, (10 * 5 + 11 * 15) / 20.0f);
    EXPECT_FLOAT_EQ(a.y, 10.0f);
    EXPECT_EQ(a.borderPixelCount, 2u);
    EXPECT_EQ(a.groupNumber, 0u);
    ASSERT_EQ(rec.clusters[0].pixels.size(), 2u);
    const ZVPCluster& b = rec.clusters[1].c;
    EXPECT_EQ(b.size, 1);
    EXPECT_FLOAT_EQ(b.energy, 7.0f);
    EXPECT_DOUBLE_EQ(b.time, 2500000.0);
    EXPECT_FLOAT_EQ(b.x, 100.0f);
    EXPECT_FLOAT_EQ(b.y, 100.0f);
    EXPECT_FLOAT_EQ(b.roundness, 1.0f);
    EXPECT_EQ(b.borderPixelCount, 1u);
    EXPECT_EQ(b.groupNumber, 1u);
    for (size_t acq : rec.acqIndexes)
        EXPECT_EQ(acq, 0u);
    // The pixels of the records in cluster order.
    EXPECT_EQ(rec.clusters[1].pixels[0].x, 100);
    EXPECT_EQ(rec.clusters[1].pixels[0].value, 7.0f);

    // Frames of a pixel file are numbered from 1 in the log, while groupNumber starts at 0. The
    // fourth number of a pixel is its time after the start of the cluster, so the earlier pixel
    // (11,10) has 0 and (10,10) has 12.5.
    EXPECT_EQ(readText(out), "Frame 1 (24987.500000, 0.000000 s)\n[11, 10, 15, 0] [10, 10, 5, 12.5] \n\n"
                             "Frame 2 (2500000.000000, 0.000000 s)\n[100, 100, 7, 0] \n");
    std::vector<uint8_t> idx = proctest::readBytes(out + ".idx");
    // The index holds one 8-byte offset for each frame of the log, so two frames give 16 bytes and
    // the second offset starts at byte 8.
    ASSERT_EQ(idx.size(), 16u);
    uint64_t second = 0;
    std::memcpy(&second, idx.data() + 8, 8);
    // The offset of a frame is where its line break before the frame line starts.
    EXPECT_EQ(readText(out).find("\nFrame 2"), second);
    ASSERT_EQ(rec.finishedCount(), 1);
    EXPECT_EQ(rec.progress.back(), std::make_pair(true, 100.0));
    zvpClFree(h);
}

TEST(ClusteringReplay, ProgressOfTwoFilesAndAMissingFirstFile)
{
    TempDir dir;
    writeBytes(dir.file("a.t3p"), t3pEvents(50));
    writeBytes(dir.file("b.t3p"), t3pEvents(30));
    ZvpHandle h = zvpClCreate(-1);
    {
        Recorder rec;
        rec.attach(h, false);
        // One file at a time through the C function; the engine's own list form is checked
        // through its progress: a lone file runs 0 -> 100.
        ASSERT_EQ(zvpClReplayData(h, dir.file("a.t3p").c_str(), "", true), 0);
        ASSERT_GE(rec.progress.size(), 2u);
        // Reaching 100 percent and being finished are separate reports: first (false, 100), then
        // (true, 100) as the last one.
        EXPECT_EQ(rec.progress[rec.progress.size() - 2], std::make_pair(false, 100.0));
        EXPECT_EQ(rec.progress.back(), std::make_pair(true, 100.0));
        EXPECT_EQ(rec.finishedCount(), 1);
        EXPECT_EQ(rec.clusters.size(), 50u);
        // A second replay starts at 0 again and the energies arrive once each.
        rec.progress.clear();
        rec.clusters.clear();
        ASSERT_EQ(zvpClReplayData(h, dir.file("b.t3p").c_str(), "", true), 0);
        ASSERT_EQ(rec.clusters.size(), 30u);
        for (size_t i = 0; i < 30; ++i)
            EXPECT_FLOAT_EQ(rec.clusters[i].c.energy, float(10 + i));
        for (auto& p : rec.progress)
            EXPECT_LE(p.second, 100.0);
    }
    {
        Recorder rec;
        // Both recorders live in their own block. The first is gone by now, and this call replaces
        // every pointer the engine holds to it before the next replay can report.
        rec.attach(h);
        // A blocking replay returns 0 even if its file cannot be read. The failure shows up as an
        // error message and as the last error, and the end is still reported once.
        ASSERT_EQ(zvpClReplayData(h, dir.file("none.t3p").c_str(), nullptr, true), 0);
        ASSERT_FALSE(rec.messages.empty());
        EXPECT_EQ(rec.messages.back(), std::make_pair(true, "Can not read the file (" + dir.file("none.t3p") + ")."));
        EXPECT_EQ(lastError(h), "Can not read the file (" + dir.file("none.t3p") + ").");
        EXPECT_EQ(rec.finishedCount(), 1);
        EXPECT_TRUE(rec.clusters.empty());
    }
    zvpClFree(h);
}

TEST(ClusteringReplay, CalibrationConvertsToEnergiesAndRefusesOtherSizes)
{
    TempDir dir;
    const std::string calib = writeCalibration(dir);
    writeText(dir.file("run.t3pa"), threeRows());
    ZvpHandle h = zvpClCreate(-1);
    Recorder rec;
    rec.attach(h);
    ASSERT_EQ(zvpClLoadCalibrationFromFiles(h, calib.c_str()), 0);
    ASSERT_EQ(zvpClReplayData(h, dir.file("run.t3pa").c_str(), dir.file("cal.clog").c_str(), true), 0);
    ASSERT_EQ(rec.clusters.size(), 2u);
    // The calibration used here gives energy = (value - 1) / 2. It is applied to each pixel before
    // the sum: 5 becomes 2 and 15 becomes 7, together 9. Converting the sum of 20 would give 9.5.
    EXPECT_FLOAT_EQ(rec.clusters[0].c.energy, (5 - 1) / 2.0f + (15 - 1) / 2.0f);
    EXPECT_FLOAT_EQ(rec.clusters[0].c.height, 7.0f);
    EXPECT_FLOAT_EQ(rec.clusters[1].c.energy, 3.0f);

    // A cluster log of whole numbers is calibrated again; one with decimals is not.
    writeText(dir.file("whole.clog"), "Frame 0 (0.000000, 1.000000 s)\n[3, 4, 9] [4, 4, 5] \n");
    writeText(dir.file("frac.clog"), "Frame 0 (0.000000, 1.000000 s)\n[3, 4, 9.5] [4, 4, 5] \n");
    rec.clusters.clear();
    ASSERT_EQ(zvpClReplayData(h, dir.file("whole.clog").c_str(), nullptr, true), 0);
    ASSERT_EQ(rec.clusters.size(), 1u);
    // The values 9 and 5 become 4 and 2, so the energy is 6.
    EXPECT_FLOAT_EQ(rec.clusters[0].c.energy, 4.0f + 2.0f);
    rec.clusters.clear();
    ASSERT_EQ(zvpClReplayData(h, dir.file("frac.clog").c_str(), nullptr, true), 0);
    ASSERT_EQ(rec.clusters.size(), 1u);
    // One value with decimals is enough for the whole log to count as energies: 9.5 + 5 = 14.5,
    // and the whole number 5 is left as it is too.
    EXPECT_FLOAT_EQ(rec.clusters[0].c.energy, 14.5f);

    // Frames of 512 x 512 do not fit a calibration of 256 x 256.
    std::vector<double> big(512 * 512, 0.0);
    big[5] = 3;
    writeFrames(dir.file("big.zmf"), 512, 512, {big});
    rec.progress.clear();
    // The sizes are compared before the call returns, so even a replay that does not block gives
    // the refusal as its return code. The end is reported all the same. The code -101 is also used
    // for a busy engine; the text tells the two apart.
    EXPECT_EQ(zvpClReplayData(h, dir.file("big.zmf").c_str(), nullptr, false), -101);
    EXPECT_EQ(lastError(h), "Calibration and replayed data dimension mistmatch.");
    EXPECT_EQ(zvpClIsRunning(h), 0);
    EXPECT_EQ(rec.finishedCount(), 1);
    zvpClFree(h);

    // "|" splits keep empty parts: a lone matrix path is no usable list, with an empty part
    // beside it it is.
    ZvpHandle s = zvpClCreate(-1);
    EXPECT_EQ(zvpClLoadCalibrationFromFiles(s, dir.file("caliba.txt").c_str()), -1);
    EXPECT_EQ(zvpClLoadCalibrationFromFiles(s, (dir.file("caliba.txt") + "|").c_str()), 0);
    EXPECT_EQ(zvpClLoadCalibrationFromFiles(s, (dir.file("caliba.txt") + "||" + dir.file("calibb.txt")).c_str()), 0);
    EXPECT_EQ(zvpClLoadCalibrationFromFiles(s, nullptr), -1);
    writeText(dir.file("textb.txt"), "1 2 x\n");
    EXPECT_EQ(zvpClLoadCalibrationFromFiles(s, (dir.file("caliba.txt") + "|" + dir.file("textb.txt")).c_str()), -3);
    // A failed load leaves no calibration: the replay is not refused and not converted.
    Recorder plain;
    plain.attach(s);
    // Reuses the 512 x 512 frame as a probe. If the calibration from the successful loads above
    // were still in place, this replay would be refused with -101, as it was for the other engine.
    ASSERT_EQ(zvpClReplayData(s, dir.file("big.zmf").c_str(), nullptr, true), 0);
    ASSERT_EQ(plain.clusters.size(), 1u);
    EXPECT_FLOAT_EQ(plain.clusters[0].c.energy, 3.0f);
    zvpClFree(s);
}

TEST(ClusteringReplay, FramesAreNumberedAndWrittenAsFrames)
{
    TempDir dir;
    std::vector<std::vector<double>> frames(3, std::vector<double>(16 * 8, 0.0));
    for (int f = 0; f < 3; ++f) {
        // Each frame gets one pixel that moves with the frame, (f,0), and one that stays, index
        // 100 = (4,6) at a width of 16. They do not touch, so each frame gives two clusters, with
        // the lower index first.
        frames[f][f] = 1 + f;
        frames[f][100] = 10;
    }
    writeFrames(dir.file("f.zmf"), 16, 8, frames);
    ZvpHandle h = zvpClCreate(-1);
    Recorder rec;
    rec.attach(h);
    ASSERT_EQ(zvpClReplayData(h, dir.file("f.zmf").c_str(), dir.file("f.clog").c_str(), true), 0);
    ASSERT_EQ(rec.clusters.size(), 6u);
    // The acquisition index is the frame number counted from 0, and both clusters of a frame carry
    // the same one. The log counts frames from 0 as well, unlike the log of a pixel file.
    EXPECT_EQ(rec.acqIndexes, (std::vector<size_t>{0, 0, 1, 1, 2, 2}));
    for (auto& r : rec.clusters)
        EXPECT_EQ(r.c.time, 0.0);
    EXPECT_EQ(rec.clusters[0].pixels[0].x, 0);
    EXPECT_EQ(rec.clusters[2].pixels[0].x, 1);
    EXPECT_EQ(rec.clusters[1].pixels[0].x, 100 % 16);
    EXPECT_EQ(rec.clusters[1].pixels[0].y, 100 / 16);
    const std::string log = readText(dir.file("f.clog"));
    EXPECT_NE(log.find("Frame 0 "), std::string::npos);
    EXPECT_NE(log.find("Frame 2 "), std::string::npos);
    EXPECT_EQ(rec.finishedCount(), 1);
    zvpClFree(h);
}

TEST(ClusteringReplay, NonBlockingReplayAbortAndFreeWhileRunning)
{
    TempDir dir;
    // The length matters: the replay must still be running when the next calls are made, or they
    // would not be refused and the abort would have nothing to cut short.
    writeBytes(dir.file("long.t3p"), t3pEvents(1200000, 1));
    ZvpHandle h = zvpClCreate(-1);
    Recorder rec;
    rec.attach(h, false);
    ASSERT_EQ(zvpClReplayData(h, dir.file("long.t3p").c_str(), nullptr, false), 0);
    EXPECT_EQ(zvpClReplayData(h, dir.file("long.t3p").c_str(), nullptr, false), -101);
    EXPECT_EQ(lastError(h), "Engine is running.");
    EXPECT_EQ(zvpClStartMeasurement(h, 1, 0, nullptr), -104);
    EXPECT_EQ(zvpClAbort(h), 0);
    // The abort may return before the replay has ended, so the end is polled for. The limit of 20
    // s makes a hanging engine fail the check below instead of blocking the test run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (zvpClIsRunning(h) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(zvpClIsRunning(h), 0);
    EXPECT_EQ(rec.finishedCount(), 1);
    EXPECT_LT(rec.clusters.size(), 1200000u);

    // Freed while replaying: aborted and waited for; nothing is called afterwards.
    Recorder late;
    late.attach(h, false);
    ASSERT_EQ(zvpClReplayData(h, dir.file("long.t3p").c_str(), nullptr, false), 0);
    EXPECT_EQ(zvpClFree(h), 0);
    // Reading without the lock relies on the free having waited for the replay. The count is taken
    // right after it and compared after a pause, so that a late callback would show up as a
    // difference.
    const size_t seen = late.clusters.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(late.clusters.size(), seen);
    EXPECT_EQ(zvpClIsRunning(h), -3);
}

TEST(ClusteringReplay, BadFilesOfEveryKindEndCleanly)
{
    TempDir dir;
    writeText(dir.file("empty.t3pa"), "");
    writeText(dir.file("header.t3pa"), kT3paHeader);
    // Each row fails in its own way: a letter in place of the index, empty fields, and index
    // 70000, which is beyond the last pixel, 65535.
    writeText(dir.file("junk.t3pa"), std::string(kT3paHeader) + "1\tx\t2\n\t\t\n9\t70000\t1\t1\t0\t0\n");
    std::vector<uint8_t> cut = t3pEvents(3);
    // Three records take 48 bytes. Cut to 40, two whole records and half of the third remain,
    // hence the two clusters expected below.
    cut.resize(40);
    writeBytes(dir.file("cut.t3p"), cut);
    writeText(dir.file("empty.clog"), "");
    // The first three pixels lie outside the matrix, by x = 300, x = -2 and y = 70000. Just (1,1)
    // is kept and gives the one cluster expected below.
    writeText(dir.file("offmatrix.clog"), "Frame 0 (0, 1 s)\n[300, 4, 9] [-2, 4, 5] [3, 70000, 1] [1, 1, 2]\nxx[\n");
    writeText(dir.file("empty.zmf"), "");
    writeText(dir.file("junk.zmf"), "not a frame\n");
    writeText(dir.file("empty.h5"), "");
    writeText(dir.file("junk.bmf"), "BMF?");
    writeText(dir.file("junk.plog"), "Frame 1\n[1,2\n");
    writeText(dir.file("raw.t3r"), "abc");
    writeText(dir.file("unknown.xyz"), "1 2 3\n");
    ZvpHandle h = zvpClCreate(-1);
    Recorder rec;
    rec.attach(h);
    struct Case {
        const char* name;
        size_t clusters;
    };
    const Case cases[] = {{"empty.t3pa", 0}, {"header.t3pa", 0}, {"junk.t3pa", 0}, {"cut.t3p", 2},
                          {"empty.clog", 0}, {"offmatrix.clog", 1}, {"empty.zmf", 0}, {"junk.zmf", 0},
                          {"empty.h5", 0},   {"junk.bmf", 0},       {"junk.plog", 0}, {"raw.t3r", 0},
                          {"unknown.xyz", 0}, {"", 0}};
    // One engine goes through all files in turn, so a bad file must also leave it fit for the next
    // one. The recorder is emptied each time so that the end reports are counted per file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec.clusters.clear();
        rec.progress.clear();
        // The empty name is passed on as an empty text; joined to the folder it would name the
        // folder instead.
        ASSERT_EQ(zvpClReplayData(h, *c.name ? dir.file(c.name).c_str() : "", nullptr, true), 0);
        EXPECT_EQ(rec.clusters.size(), c.clusters);
        EXPECT_EQ(rec.finishedCount(), 1);
        EXPECT_EQ(zvpClIsRunning(h), 0);
    }
    // A frame file that cannot be opened reports its code.
    rec.messages.clear();
    writeFrames(dir.file("trunc.zmf"), 2, 2, {{1, 2, 3, 4}});
    writeText(dir.file("trunc.zmf"), "");
    ASSERT_EQ(zvpClReplayData(h, dir.file("trunc.zmf").c_str(), nullptr, true), 0);
    ASSERT_FALSE(rec.messages.empty());
    EXPECT_TRUE(rec.messages.back().first);
    EXPECT_NE(rec.messages.back().second.find("rc=-103"), std::string::npos) << rec.messages.back().second;
    // Null texts are empty texts.
    EXPECT_EQ(zvpClReplayData(h, nullptr, nullptr, true), 0);
    zvpClFree(h);
}

TEST(ClusteringRecords, PlainAndWithPixelsShareOneSlotAndBigClustersSaturate)
{
    TempDir dir;
    std::vector<double> full(256 * 256, 4.0);
    writeFrames(dir.file("full.zmf"), 256, 256, {full});
    ZvpHandle h = zvpClCreate(-1);
    Recorder plain, pixels;
    ASSERT_EQ(zvpClSetNewClustersCallback(h, Recorder::onPlain, &plain), 0);
    // Both setters fill the same slot, so this one displaces the plain callback set just before,
    // and the plain recorder must stay empty.
    ASSERT_EQ(zvpClSetNewClustersWithPixelsCallback(h, Recorder::onClusters, &pixels), 0);
    ASSERT_EQ(zvpClReplayData(h, dir.file("full.zmf").c_str(), nullptr, true), 0);
    EXPECT_TRUE(plain.clusters.empty());
    ASSERT_EQ(pixels.clusters.size(), 1u);
    // The frame is one cluster of 65,536 pixels, one more than the size field can show. The size
    // stops at 65535 instead of wrapping to 0, while the energy still sums every pixel.
    EXPECT_EQ(pixels.clusters[0].c.size, 65535);
    EXPECT_FLOAT_EQ(pixels.clusters[0].c.energy, 4.0f * 65536);
    // All 65,536 pixels are in the array behind the record.
    struct Check {
        static void cb(const ZVPClusterWithPixels* c, size_t count, size_t, void* user)
        {
            auto* seen = static_cast<std::vector<int>*>(user);
            if (count != 1)
                return;
            for (size_t k = 0; k < 65536; ++k)
                ++(*seen)[c[0].pixels[k].y * 256 + c[0].pixels[k].x];
        }
    };
    std::vector<int> seen(65536, 0);
    ASSERT_EQ(zvpClSetNewClustersWithPixelsCallback(h, Check::cb, &seen), 0);
    ASSERT_EQ(zvpClReplayData(h, dir.file("full.zmf").c_str(), nullptr, true), 0);
    // Each pixel has to be seen exactly once: a missing one would stay at 0 and a repeated one
    // would reach 2, and either lowers this count.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 65536);
    zvpClFree(h);
}

TEST(ClusteringReplay, NoisyPixelsFollowTheMeanHitsPerPixel)
{
    TempDir dir;
    // Pixels 10000 apart in time, so that every hit is a cluster of its own.
    auto hits = [](std::vector<std::pair<uint32_t, int>> pixels) {
        std::vector<std::array<uint64_t, 3>> events;
        uint64_t t = 1000;
        for (auto [index, count] : pixels)
            for (int k = 0; k < count; ++k, t += 1000)
                events.push_back({index, t, 5});
        return events;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, int>> pixels;
        size_t clusters;
    };
    std::vector<std::pair<uint32_t, int>> quiet;
    for (uint32_t i = 0; i < 50; ++i)
        quiet.push_back({1000 + i * 3, 1});
    std::vector<std::pair<uint32_t, int>> oneLoud = quiet;
    oneLoud.push_back({7, 150});   // mean 200 / 51 hits: a threshold of 44
    std::vector<std::pair<uint32_t, int>> few = quiet;
    few.resize(39);
    few.push_back({7, 60});        // 99 events: never filtered
    const std::vector<std::pair<uint32_t, int>> even = {{1, 40}, {300, 40}, {600, 40}, {900, 40}, {1200, 40}};
    // In the first case the loud pixel has 150 hits, above its threshold of 44, and is dropped
    // whole, which leaves the 50 quiet hits. In the second nothing is dropped: 39 + 60 = 99. In
    // the third 5 * 40 = 200 hits all stay.
    const Case cases[] = {
        {"one loud pixel", oneLoud, 50},
        {"99 events", few, 99},
        {"even pixels", even, 200},   // 40 hits each is the mean, not noise
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir.file("n.t3p"), t3pOf(hits(c.pixels)));
        ZvpHandle h = zvpClCreate(-1);
        Recorder rec;
        rec.attach(h, false);
        ASSERT_EQ(zvpClEnableFilteringOfNoisyPixels(h, true), 0);
        ASSERT_EQ(zvpClReplayData(h, dir.file("n.t3p").c_str(), nullptr, true), 0);
        EXPECT_EQ(rec.clusters.size(), c.clusters);
        // Without filtering every hit is a cluster.
        rec.clusters.clear();
        // The same engine replays the same file again, so the setting has to take effect per
        // replay, and pixels dropped in the first run must come back.
        ASSERT_EQ(zvpClEnableFilteringOfNoisyPixels(h, false), 0);
        ASSERT_EQ(zvpClReplayData(h, dir.file("n.t3p").c_str(), nullptr, true), 0);
        size_t all = 0;
        for (auto& p : c.pixels)
            all += size_t(p.second);
        EXPECT_EQ(rec.clusters.size(), all);
        zvpClFree(h);
    }
}

TEST(ClusteringReplay, PixelsWithoutCalibrationOrSolutionGetZeroEnergy)
{
    TempDir dir;
    writeBytes(dir.file("one.t3p"), t3pOf({{5, 1000, 5}}));
    struct Case {
        const char* name;
        double a, b, c, t;
        float energy;
    };
    // The value 5 is to be solved for the energy E in 5 = a * E + b - c / (E - t). With a = 0
    // there is nothing to divide by. With c = -1000 it becomes E * E - 5 * E + 1000 = 0, whose
    // discriminant is 25 - 4000. With b = 10 the result would be -5. All three give 0 instead. The
    // plain case gives (5 - 1) / 2 = 2.
    const Case cases[] = {
        {"a = 0", 0, 1, 0, 0, 0.0f},
        {"negative discriminant", 1, 0, -1000, 0, 0.0f},
        {"negative energy", 1, 10, 0, 0, 0.0f},
        {"plain", 2, 1, 0, 0, 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeMatrixFile(dir.file("ca.txt"), c.a);
        writeMatrixFile(dir.file("cb.txt"), c.b);
        writeMatrixFile(dir.file("cc.txt"), c.c);
        writeMatrixFile(dir.file("ct.txt"), c.t);
        ZvpHandle h = zvpClCreate(-1);
        Recorder rec;
        rec.attach(h);
        // The order in the list decides the role of each matrix: a, b, c, t.
        const std::string list =
            dir.file("ca.txt") + "|" + dir.file("cb.txt") + "|" + dir.file("cc.txt") + "|" + dir.file("ct.txt");
        ASSERT_EQ(zvpClLoadCalibrationFromFiles(h, list.c_str()), 0);
        ASSERT_EQ(zvpClReplayData(h, dir.file("one.t3p").c_str(), nullptr, true), 0);
        ASSERT_EQ(rec.clusters.size(), 1u);
        EXPECT_FLOAT_EQ(rec.clusters[0].pixels[0].value, c.energy);
        zvpClFree(h);
    }
}

int main(int argc, char** argv)
{
    // The engines write "logs/clapi.log" under the working directory.
    TempDir work;
    // Has to happen before the first engine is created, since the log path is relative. Without a
    // working folder no test is run and the program ends with 1.
    if (work.path().empty() || chdir(work.path().c_str()) != 0)
        return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
