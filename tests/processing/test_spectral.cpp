// Spectral-imaging engines through the exported C functions, without a core: handles,
// parameters, state files, replays of pixel and frame files, frames and spectra in the
// caller's buffers, and bad input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "binconfigfile.h"
#include "procfixture.h"
#include "replayfixture.h"
#include "zvproc.h"

using proctest::kT3paHeader;
using proctest::readBytes;
using proctest::readText;
using proctest::t3paRow;
using proctest::TempDir;
using proctest::writeBytes;
using proctest::writeFrames;
using proctest::writeMatrixFile;
using proctest::writeText;

namespace {

// Reads the message through the buffer interface. A null handle is accepted here too: the handle
// test uses it to read why zvpSiCreate returned no engine.
std::string lastError(ZvpHandle h)
{
    char text[256];
    EXPECT_EQ(zvpSiGetLastError(h, text, sizeof text), 0);
    return text;
}

// Collects what an engine reports through its two callbacks. They may arrive on the replay's
// thread while the test thread goes on, so both lists are filled under the lock. The engine keeps
// the address of this object, so it has to outlive the handle or at least its last replay.
struct Recorder {
    std::mutex lock;
    std::vector<std::pair<bool, std::string>> messages;
    std::vector<std::pair<bool, double>> progress;

    // The callbacks are plain functions; the user pointer that attach() registered brings them
    // back to their recorder.
    static Recorder* of(void* user) { return static_cast<Recorder*>(user); }
    static void onMessage(bool isError, const char* text, void* user)
    {
        std::lock_guard<std::mutex> hold(of(user)->lock);
        of(user)->messages.emplace_back(isError, text);
    }
    static void onProgress(bool finished, double percent, void* user)
    {
        std::lock_guard<std::mutex> hold(of(user)->lock);
        of(user)->progress.emplace_back(finished, percent);
    }
    // Has to run before the replay starts, or the first message is missed. ASSERT leaves just this
    // function, so a failed registration marks the test as failed but the caller continues.
    void attach(ZvpHandle h)
    {
        ASSERT_EQ(zvpSiSetMessageCallback(h, onMessage, this), 0);
        ASSERT_EQ(zvpSiSetProgressCallback(h, onProgress, this), 0);
    }
    // Counts the progress calls that carried the finished flag. The tests expect exactly one per
    // replay, whether it completed, failed or was aborted.
    int finished()
    {
        std::lock_guard<std::mutex> hold(lock);
        return int(std::count_if(progress.begin(), progress.end(), [](auto& p) { return p.first; }));
    }
};

// Polls every 2 ms until the engine stops or the time is up. The loop also ends on a negative code
// such as an invalid handle, so the final comparison with 0 is what separates a real stop from a
// timeout or an error.
bool waitIdle(ZvpHandle h, int seconds = 20)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (zvpSiIsRunning(h) == 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return zvpSiIsRunning(h) == 0;
}

// Replays one file and waits for its end.
void replay(ZvpHandle h, const std::string& path, const char* output = nullptr)
{
    // A return of 0 means just that the replay was started; it runs on in the background. Results
    // may be read once waitIdle has seen it stop.
    ASSERT_EQ(zvpSiReplayData(h, path.c_str(), output), 0);
    ASSERT_TRUE(waitIdle(h));
}

// Single-pixel hits far apart in time: two in bin 1 at pixels 258 and 5000 (ToT 10 and 12),
// and one above the axis.
std::string threeRows()
{
    // A pixel number is row * 256 + column: 258 is column 2, row 1 and 5000 is column 136, row 19.
    // Without calibration the ToT serves as the energy, so on the default axis of 0 to 5000 the
    // value 6000 falls outside.
    return std::string(kT3paHeader) + t3paRow(0, 258, 1000, 10, 0) + t3paRow(1, 5000, 200000, 12, 0) +
           t3paRow(2, 40000, 400000, 6000, 0);
}

// Fetches a frame of a 256 x 256 engine at any allowed zoom. After a failed call width and height
// are still 0, so the result is an empty vector and later comparisons fail instead of reading
// stale cells.
std::vector<double> frameOf(ZvpHandle h, unsigned bin, bool zoomed, bool normalised, int zoom, size_t* w = nullptr,
                            size_t* hh = nullptr)
{
    // Sixteen cells per pixel is the largest case, 1024 x 1024 at zoom 3. The fill of -1 is no
    // possible count, so a cell the engine left unwritten stands out.
    std::vector<double> buffer(256 * 256 * 16, -1.0);
    size_t width = 0, height = 0;
    EXPECT_EQ(zvpSiGetFrameForEnergy(h, bin, zoomed, normalised, zoom, buffer.data(), &width, &height), 0);
    buffer.resize(width * height);
    if (w)
        *w = width;
    if (hh)
        *hh = height;
    return buffer;
}

// Asks in two steps. With size 0 the count cannot match, so the engine answers -106 and writes the
// needed count back; the second call passes a buffer of exactly that count. The size is checked
// before the pointer, which is why null is allowed in the first call. The fill of 7 exposes bins
// that were not written.
std::vector<unsigned> globalSpectrum(ZvpHandle h, double* binWidth = nullptr)
{
    size_t size = 0;
    double width = 0;
    EXPECT_EQ(zvpSiGetGlobalSpectrum(h, nullptr, &width, &size), -106);
    std::vector<unsigned> spectrum(size, 7u);
    EXPECT_EQ(zvpSiGetGlobalSpectrum(h, spectrum.data(), &width, &size), 0);
    if (binWidth)
        *binWidth = width;
    return spectrum;
}

// An engine with the three-row replay done.
ZvpHandle replayedEngine(const TempDir& dir)
{
    // The file goes into the caller's folder as run.t3pa, and the caller has to free the returned
    // handle.
    writeText(dir.file("run.t3pa"), threeRows());
    ZvpHandle h = zvpSiCreate(-1);
    EXPECT_NE(h, nullptr);
    replay(h, dir.file("run.t3pa"));
    return h;
}

} // namespace

// Runs first in its process: handles count from 1.
TEST(SpectralHandles, FreshProcessNumbersAndInvalidHandles)
{
    // The handle is a running number carried in a pointer, not an address. GoogleTest runs tests
    // in the order of definition by default, so a test placed above this one that creates an
    // engine, or a shuffled run, breaks the literal 1 and 2 below.
    ZvpHandle h = zvpSiCreate(-1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h), 1u);
    EXPECT_EQ(zvpSiStartMeasurement(h, 1.0, 1.0, nullptr, true), -104);
    EXPECT_EQ(lastError(h), "Cannot start measurement: No device.");
    EXPECT_EQ(zvpSiIsRunning(h), 0);
    // Without a core a device index names nothing.
    EXPECT_EQ(zvpSiCreate(0), nullptr);
    // The failed create returned no handle to ask, so its message is read through the null handle.
    EXPECT_EQ(lastError(nullptr), "Zarvo core library not loaded.");
    EXPECT_EQ(zvpSiFree(h), 0);
    ZvpHandle second = zvpSiCreate(-1);
    // The number is 2: the refused create used none up, and the freed 1 is not given out again. A
    // stale handle therefore cannot reach the newer engine.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second), 2u);

    // The freed handle names nothing anywhere.
    size_t size = 0, w = 0, hh = 0;
    double d = 0;
    int i = 0;
    bool b = false;
    unsigned u = 0;
    // The outputs are real variables and the other arguments are present where the call needs
    // them, so that the handle decides the answer. A braced list is evaluated from left to right,
    // and the index printed on failure counts from 0 in this order.
    const int codes[] = {
        zvpSiFree(h),
        zvpSiReplayData(h, "x.t3pa", nullptr),
        zvpSiStartMeasurement(h, 1, 1, nullptr, false),
        zvpSiAbort(h),
        zvpSiIsRunning(h),
        zvpSiLoadFromFile(h, "x"),
        zvpSiSaveToFile(h, "x"),
        zvpSiLoadCalibrationFromDevice(h),
        zvpSiLoadCalibrationFromFiles(h, "x"),
        zvpSiIsCalibrationLoaded(h),
        zvpSiSaveDataAsFramesToFile(h, "x", true),
        zvpSiSaveDataAsSpectrumToFile(h, "x"),
        zvpSiGetFrameForEnergy(h, 0, false, false, 1, &d, &w, &hh),
        zvpSiGetFrameForEnergyRange(h, 0, 1, false, &d, &w, &hh),
        zvpSiGetGlobalSpectrum(h, &u, &d, &size),
        zvpSiGetGlobalSpectrumInRect(h, 0, 0, 1, 1, &u, &d, &size),
        zvpSiSpectrumSize(h),
        zvpSiSetMeasParams(h, 0, 100, 1, true, true, true),
        zvpSiGetMeasParams(h, &i, &i, &d, &b, &b, &b),
        zvpSiSetXrfCorrectionParams(h, 1, 2, 3, true),
        zvpSiSetMessageCallback(h, nullptr, nullptr),
        zvpSiSetProgressCallback(h, nullptr, nullptr),
    };
    for (size_t k = 0; k < sizeof codes / sizeof codes[0]; ++k)
        EXPECT_EQ(codes[k], ZVP_ERR_INVALID_HANDLE) << "call " << k;
    // These two return a rate as a double, so the refusal comes back as -3.0 in place of a rate.
    EXPECT_EQ(zvpSiProcessedPixelsPerSecond(h), -3.0);
    EXPECT_EQ(zvpSiMeasuredPixelsPerSecond(h), -3.0);
    EXPECT_EQ(lastError(h), "Invalid handle.");
    zvpSiFree(second);
}

TEST(SpectralParameters, DefaultsAxisAndRefusedValues)
{
    ZvpHandle h = zvpSiCreate(-1);
    // The default axis gives (5000 - 0) / 10 = 500 bins.
    EXPECT_EQ(zvpSiSpectrumSize(h), 500);
    EXPECT_EQ(zvpSiIsCalibrationLoaded(h), 0);
    EXPECT_EQ(zvpSiIsRunning(h), 0);
    int from = -1, to = -1;
    double step = 0;
    // Each flag starts as the opposite of its expected default, and from and to start at -1, so an
    // output that was never written fails the checks.
    bool mask = false, subPix = false, xrf = true;
    ASSERT_EQ(zvpSiGetMeasParams(h, &from, &to, &step, &mask, &subPix, &xrf), 0);
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 5000);
    EXPECT_EQ(step, 10.0);
    EXPECT_TRUE(mask);
    EXPECT_TRUE(subPix);
    EXPECT_FALSE(xrf);
    EXPECT_EQ(zvpSiGetMeasParams(h, &from, nullptr, &step, &mask, &subPix, &xrf), -1);
    EXPECT_EQ(lastError(h), "Invalid argument.");

    ASSERT_EQ(zvpSiSetMeasParams(h, 0, 1000, 5.0, false, false, true), 0);
    // 1000 / 5 = 200 bins. An uneven division rounds up: 1005 / 10 = 100.5 becomes the 101 bins
    // checked next, the last one reaching past the end of the axis.
    EXPECT_EQ(zvpSiSpectrumSize(h), 200);
    ASSERT_EQ(zvpSiSetMeasParams(h, 0, 1005, 10.0, false, false, true), 0);
    EXPECT_EQ(zvpSiSpectrumSize(h), 101);

    // Unusable axes are refused and the old values kept.
    const struct {
        // The cases cover a zero, negative, NaN and infinite step, an empty and a reversed range,
        // and a step so small that the axis would need 1000 / 1e-9 = 1e12 bins.
        int from, to;
        double step;
    } bad[] = {{0, 1000, 0.0},  {0, 1000, -5.0}, {100, 100, 1.0}, {200, 100, 1.0},
               {0, 1000, std::nan("")}, {0, 1000, std::numeric_limits<double>::infinity()}, {0, 1000, 1e-9}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.step);
        // The three flags passed here are the opposite of the stored ones. A call that took over
        // the flags before refusing the axis would show up in the checks of mask and xrf below.
        EXPECT_EQ(zvpSiSetMeasParams(h, c.from, c.to, c.step, true, true, false), -100);
        EXPECT_EQ(lastError(h), "Invalid spectrum parameters.");
        ASSERT_EQ(zvpSiGetMeasParams(h, &from, &to, &step, &mask, &subPix, &xrf), 0);
        EXPECT_EQ(to, 1005);
        EXPECT_EQ(step, 10.0);
        EXPECT_FALSE(mask);
        EXPECT_TRUE(xrf);
    }
    EXPECT_EQ(zvpSiSetXrfCorrectionParams(h, 1, 2, 3, true), 0);
    zvpSiFree(h);
}

TEST(SpectralState, FreshEngineFileBytes)
{
    TempDir dir;
    ZvpHandle h = zvpSiCreate(-1);
    ASSERT_EQ(zvpSiSaveToFile(h, dir.file("fresh.stg").c_str()), 0);
    const std::vector<uint8_t> bytes = readBytes(dir.file("fresh.stg"));
    ASSERT_EQ(bytes.size(), 444u);
    // The last four of these bytes, read with the high byte first, are 0x1AE = 430. That is the
    // file's 444 bytes less these ten and the four closing ones, so a new or longer saved item
    // changes both the size and the head.
    const uint8_t head[] = {'S', 'T', 'G', 'B', 0, 1, 0, 0, 0x01, 0xAE};
    EXPECT_TRUE(std::equal(head, head + 10, bytes.begin()));
    // The first item in key order: the bool "Pars/CorrectXrf", false.
    const std::string first = "\x03\x10Pars/CorrectXrf";
    EXPECT_EQ(std::string(bytes.begin() + 10, bytes.begin() + 10 + first.size()), first);
    // The 0x10 before the name counts 16 bytes: the 15 characters and this terminating zero. The
    // zero after it is the value false.
    EXPECT_EQ(bytes[10 + first.size()], 0);
    EXPECT_EQ(bytes[10 + first.size() + 1], 0);
    // The closing mark is the opening one reversed, which lets a reader notice a file that was cut
    // off.
    EXPECT_EQ(std::string(bytes.end() - 4, bytes.end()), "BGTS");
    // A save into a folder that does not exist fails.
    EXPECT_EQ(zvpSiSaveToFile(h, dir.file("no/such/dir.stg").c_str()), -110);
    zvpSiFree(h);
}

TEST(SpectralState, RoundTripWithResultsAndCalibration)
{
    TempDir dir;
    writeMatrixFile(dir.file("a.txt"), 2.5);
    writeMatrixFile(dir.file("b.txt"), 1);
    writeMatrixFile(dir.file("c.txt"), 0);
    writeMatrixFile(dir.file("t.txt"), 0);
    ZvpHandle h = zvpSiCreate(-1);
    ASSERT_EQ(zvpSiSetMeasParams(h, 0, 1000, 2.0, false, true, false), 0);
    writeText(dir.file("run.t3pa"), threeRows());
    // Replayed before the calibration is loaded, so the energies are the plain ToT values. With a
    // step of 2 the hit of ToT 10 has index 10 / 2 + 0.5 = 5.5 and lands in bin 5, the one
    // compared below.
    replay(h, dir.file("run.t3pa"));
    // The four paths go in the order a, b, c, t, joined by bars.
    const std::string list = dir.file("a.txt") + "|" + dir.file("b.txt") + "|" + dir.file("c.txt") + "|" +
                             dir.file("t.txt");
    ASSERT_EQ(zvpSiLoadCalibrationFromFiles(h, list.c_str()), 0);
    ASSERT_EQ(zvpSiSaveToFile(h, dir.file("full.stg").c_str()), 0);
    const std::vector<unsigned> spectrum = globalSpectrum(h);
    const std::vector<double> frame = frameOf(h, 5, false, false, 1);

    ZvpHandle fresh = zvpSiCreate(-1);
    ASSERT_EQ(zvpSiLoadFromFile(fresh, dir.file("full.stg").c_str()), 0);
    EXPECT_EQ(zvpSiIsCalibrationLoaded(fresh), 1);
    // 1000 / 2 is again 500, the same as the default axis, so this check alone does not prove that
    // the axis was loaded. The end and step read below do.
    EXPECT_EQ(zvpSiSpectrumSize(fresh), 500);
    int from, to;
    double step;
    bool mask, subPix, xrf;
    ASSERT_EQ(zvpSiGetMeasParams(fresh, &from, &to, &step, &mask, &subPix, &xrf), 0);
    EXPECT_EQ(to, 1000);
    EXPECT_EQ(step, 2.0);
    EXPECT_FALSE(mask);
    EXPECT_EQ(globalSpectrum(fresh), spectrum);
    EXPECT_EQ(frameOf(fresh, 5, false, false, 1), frame);
    EXPECT_EQ(frameOf(fresh, 0, true, false, 3), frameOf(h, 0, true, false, 3));
    // Saved again, the bytes are the same.
    ASSERT_EQ(zvpSiSaveToFile(fresh, dir.file("again.stg").c_str()), 0);
    // Comparing the bytes also covers stored items that have no getter. It needs a save to depend
    // on the engine's state alone, so a time stamp or an unordered list of items would break it.
    EXPECT_EQ(readBytes(dir.file("again.stg")), readBytes(dir.file("full.stg")));

    // A file without "CalibA" leaves no calibration.
    ZvpHandle plain = zvpSiCreate(-1);
    ASSERT_EQ(zvpSiSaveToFile(plain, dir.file("plain.stg").c_str()), 0);
    // This engine held the calibration from full.stg, so the load has to clear it and not merely
    // leave it unset.
    ASSERT_EQ(zvpSiLoadFromFile(fresh, dir.file("plain.stg").c_str()), 0);
    EXPECT_EQ(zvpSiIsCalibrationLoaded(fresh), 0);
    zvpSiFree(h);
    zvpSiFree(fresh);
    zvpSiFree(plain);
}

// State files that differ from a good one in one item.
TEST(SpectralState, BadFilesChangeNothing)
{
    TempDir dir;
    ZvpHandle src = replayedEngine(dir);
    ASSERT_EQ(zvpSiSaveToFile(src, dir.file("good.stg").c_str()), 0);
    const std::vector<uint8_t> good = readBytes(dir.file("good.stg"));

    // Loads the good file, applies one change and saves it under another name. The path is
    // switched before the save, so good.stg stays as it was for the next variant. The result is a
    // well-formed file whose contents alone are wrong.
    const auto variant = [&](const std::string& name, const std::function<void(BinConfigFile&)>& change) {
        BinConfigFile file(dir.file("good.stg").c_str());
        EXPECT_EQ(file.load(), 0);
        change(file);
        file.setFilePath(dir.file(name).c_str());
        EXPECT_EQ(file.save(), 0);
        return dir.file(name);
    };
    // Fewer sum-frame values than the buffer holds: the start of the buffer, the rest 0.
    const std::string shortReal = variant("shortreal.stg", [](BinConfigFile& f) {
        const uint32_t values[3] = {4, 5, 6};
        f.setBuffer("Stg", "SumFrameReal", values, sizeof values);
    });
    const std::string shortSub = variant("shortsub.stg", [](BinConfigFile& f) {
        const uint32_t values[3] = {4, 5, 6};
        f.setBuffer("Stg", "SumFrame", values, sizeof values);
    });
    ZvpHandle h = zvpSiCreate(-1);
    // The order matters: the second load replaces the first, so the engine enters the loop below
    // with the values of shortsub.stg.
    ASSERT_EQ(zvpSiLoadFromFile(h, shortReal.c_str()), 0);
    ASSERT_EQ(zvpSiLoadFromFile(h, shortSub.c_str()), 0);

    // Half the file keeps a valid head but loses the rest of its items and the closing mark.
    std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    writeBytes(dir.file("truncated.stg"), truncated);
    writeText(dir.file("empty.stg"), "");
    // A file that cannot be found gives -102, one that is read but not accepted gives -109. For
    // the edited axes the stored spectra still have 500 bins, while an end of 6000 asks for 600
    // and a step of 20 for 250.
    const struct {
        std::string path;
        int code;
    } cases[] = {
        {dir.file("missing.stg"), -102},
        {dir.file("truncated.stg"), -109},
        {dir.file("empty.stg"), -109},
        {variant("large.stg",
                 [](BinConfigFile& f) {
                     // One value more than the 65536 pixels. A short sum frame is filled up with
                     // zeros, but one that is too long is refused.
                     std::vector<uint32_t> values(256 * 256 + 1, 1);
                     f.setBuffer("Stg", "SumFrameReal", values.data(), values.size() * 4);
                 }),
         -109},
        {variant("nan.stg", [](BinConfigFile& f) { f.setDouble("Pars", "SpectStep", std::nan("")); }), -109},
        {variant("zerostep.stg", [](BinConfigFile& f) { f.setDouble("Pars", "SpectStep", 0.0); }), -109},
        {variant("huge.stg",
                 [](BinConfigFile& f) {
                     // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits. A size check that
                     // multiplied in that width would see an empty frame and let the file pass.
                     f.setInt("Stg", "Width", 65536);
                     f.setInt("Stg", "Height", 65536);
                 }),
         -109},
        {variant("negative.stg", [](BinConfigFile& f) { f.setInt("Stg", "Width", -4); }), -109},
        {variant("zero.stg", [](BinConfigFile& f) { f.setInt("Stg", "Height", 0); }), -109},
        {variant("factor2.stg", [](BinConfigFile& f) { f.setInt("Stg", "SubPixFactor", 2); }), -109},
        {variant("nospectra.stg", [](BinConfigFile& f) { f.removeItemIfExists("Stg", "SpectConstVolCount"); }), -109},
        // An axis or size edited after the save: the spectra no longer fit it.
        {variant("to.stg", [](BinConfigFile& f) { f.setInt("Pars", "SpectTo", 6000); }), -109},
        {variant("step.stg", [](BinConfigFile& f) { f.setDouble("Pars", "SpectStep", 20.0); }), -109},
        {variant("width.stg", [](BinConfigFile& f) { f.setInt("Stg", "Width", 255); }), -109},
        {variant("global.stg",
                 [](BinConfigFile& f) {
                     // Three counts against 500 bins: unlike the sum frames, a spectrum has to
                     // match the axis exactly.
                     const uint32_t values[3] = {1, 2, 3};
                     f.setBuffer("Stg", "SpectGlbClVolume", values, sizeof values);
                 }),
         -109},
        {variant("shortcalib.stg",
                 [](BinConfigFile& f) {
                     // The four matrices agree with each other but hold 65537 values for 65536
                     // pixels, so it is the comparison with the frame size that has to refuse
                     // them.
                     std::vector<double> values(65536 + 1, 1.0);
                     f.setBuffer("Stg", "CalibA", values.data(), values.size() * 8);
                     f.setBuffer("Stg", "CalibB", values.data(), values.size() * 8);
                     f.setBuffer("Stg", "CalibC", values.data(), values.size() * 8);
                     f.setBuffer("Stg", "CalibT", values.data(), values.size() * 8);
                 }),
         -109},
    };
    // What the engine held before: the short file's results, no calibration.
    const std::vector<unsigned> before = globalSpectrum(h);
    const std::vector<double> realBefore = frameOf(h, 0, true, false, 1);
    // The pixel sum frame of pixel 0 gathers its first three sub-pixel cells.
    EXPECT_EQ(realBefore[0], 15.0);
    // The total equals pixel 0 alone, 4 + 5 + 6, so the cells that the short buffer did not cover
    // are zero.
    EXPECT_EQ(std::accumulate(realBefore.begin(), realBefore.end(), 0.0), 15.0);
    // One engine goes through the whole list, so anything a refused file left behind would also
    // disturb the cases after it. Reading the spectrum and the frame again checks that the old
    // results are still usable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(zvpSiLoadFromFile(h, c.path.c_str()), c.code);
        EXPECT_EQ(zvpSiSpectrumSize(h), 500);
        EXPECT_EQ(zvpSiIsCalibrationLoaded(h), 0);
        EXPECT_EQ(globalSpectrum(h), before);
        EXPECT_EQ(frameOf(h, 0, true, false, 1), realBefore);
    }
    // This is the text of the last case, shortcalib.stg. Adding a case after it changes the
    // message expected here.
    EXPECT_EQ(lastError(h), "Cannot load calibration.");
    zvpSiFree(src);
    zvpSiFree(h);
}

TEST(SpectralGetters, CodesBeforeResultsAndBadArguments)
{
    TempDir dir;
    ZvpHandle h = zvpSiCreate(-1);
    // Four values are enough because the calls must return before they write a frame.
    std::vector<double> buffer(4, -1.0);
    // The size already has the right count of 500, so the -107 below is for the missing results
    // and not a -106 for a wrong size.
    size_t w = 0, hh = 0, size = 500;
    double binWidth = -1;
    std::vector<unsigned> spectrum(500, 9);
    EXPECT_EQ(zvpSiGetFrameForEnergy(h, 0, false, false, 1, buffer.data(), &w, &hh), -107);
    EXPECT_EQ(zvpSiGetFrameForEnergyRange(h, 0, 1, false, buffer.data(), &w, &hh), -107);
    EXPECT_EQ(zvpSiGetGlobalSpectrum(h, spectrum.data(), &binWidth, &size), -107);
    EXPECT_EQ(zvpSiGetGlobalSpectrumInRect(h, 0, 0, 1, 1, spectrum.data(), &binWidth, &size), -107);
    // Without results nothing is written.
    EXPECT_EQ(zvpSiSaveDataAsFramesToFile(h, dir.file("f.zmf").c_str(), true), 0);
    // Before a replay the two save functions answer 0, while the getters above answer -107.
    EXPECT_EQ(zvpSiSaveDataAsSpectrumToFile(h, dir.file("s.txt").c_str()), 0);
    EXPECT_EQ(readText(dir.file("s.txt")), "");
    zvpSiFree(h);

    h = replayedEngine(dir);
    std::vector<double> big(256 * 256 * 16, -1.0);
    // One refused call with its code and message. A null text means the message is not compared.
    // The calls capture the test's variables by reference, so they work on the buffers that the
    // loop refills.
    struct Case {
        const char* what;
        std::function<int()> call;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"zoom 4", [&] { return zvpSiGetFrameForEnergy(h, 0, true, false, 4, big.data(), &w, &hh); }, -100,
         "Invalid zoom parameter. Has to be between 1 and 3."},
        {"zoom 0", [&] { return zvpSiGetFrameForEnergy(h, 0, false, false, 0, big.data(), &w, &hh); }, -100,
         "Invalid zoom parameter. Has to be between 1 and 3."},
        {"bin", [&] { return zvpSiGetFrameForEnergy(h, 500, false, false, 1, big.data(), &w, &hh); }, -100,
         "Invalid bin index."},
        {"range end", [&] { return zvpSiGetFrameForEnergyRange(h, 0, 500, false, big.data(), &w, &hh); }, -100,
         "Invalid bin index."},
        {"null width", [&] { return zvpSiGetFrameForEnergy(h, 0, false, false, 1, big.data(), nullptr, &hh); }, -100,
         "Invalid width or height parameter."},
        {"null height", [&] { return zvpSiGetFrameForEnergyRange(h, 0, 1, false, big.data(), &w, nullptr); }, -100,
         "Invalid width or height parameter."},
        {"null buffer", [&] { return zvpSiGetFrameForEnergy(h, 0, false, false, 1, nullptr, &w, &hh); }, -1,
         "Invalid argument."},
        {"null range buffer", [&] { return zvpSiGetFrameForEnergyRange(h, 0, 1, false, nullptr, &w, &hh); }, -1,
         "Invalid argument."},
        {"null size", [&] { return zvpSiGetGlobalSpectrum(h, spectrum.data(), &binWidth, nullptr); }, -1,
         "Invalid argument."},
        {"null spectrum", [&] {
             // The count has to be right when the null pointer is tested: with another size the
             // answer would be -106 before the pointer is looked at.
             size = 500;
             return zvpSiGetGlobalSpectrum(h, nullptr, &binWidth, &size);
         }, -1, "Invalid argument."},
        {"null bin width", [&] {
             size = 500;
             return zvpSiGetGlobalSpectrumInRect(h, 0, 0, 1, 1, spectrum.data(), nullptr, &size);
         }, -1, "Invalid argument."},
        {"last column", [&] {
             // The bounds are inclusive, so 255 is the last valid column and 256 is already
             // outside.
             size = 500;
             return zvpSiGetGlobalSpectrumInRect(h, 0, 0, 256, 3, spectrum.data(), &binWidth, &size);
         }, -108, nullptr},
        {"first row", [&] {
             // A first row of 256 is refused although the rectangle would be empty anyway, as its
             // last row is 3. Each bound has to lie on the sensor; only then is a reversed
             // rectangle accepted, as at the end of this test.
             size = 500;
             return zvpSiGetGlobalSpectrumInRect(h, 0, 256, 3, 3, spectrum.data(), &binWidth, &size);
         }, -108, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both buffers are refilled for each case, and the checks after the call show that a
        // refused request wrote nothing into them.
        std::fill(big.begin(), big.end(), -1.0);
        std::fill(spectrum.begin(), spectrum.end(), 9u);
        EXPECT_EQ(c.call(), c.code);
        if (c.text)
            EXPECT_EQ(lastError(h), c.text);
        EXPECT_TRUE(std::all_of(big.begin(), big.end(), [](double v) { return v == -1.0; }));
        EXPECT_TRUE(std::all_of(spectrum.begin(), spectrum.end(), [](unsigned v) { return v == 9u; }));
    }
    // A size of another count: the needed count written back, nothing else.
    size = 3;
    EXPECT_EQ(zvpSiGetGlobalSpectrumInRect(h, 0, 0, 1, 1, spectrum.data(), &binWidth, &size), -106);
    EXPECT_EQ(size, 500u);
    // A rectangle whose first row exceeds its last adds nothing.
    EXPECT_EQ(zvpSiGetGlobalSpectrumInRect(h, 0, 5, 255, 2, spectrum.data(), &binWidth, &size), 0);
    // The buffer still held the 9s of the loop, so the zeros show that the getter overwrites the
    // array and does not add to it.
    EXPECT_TRUE(std::all_of(spectrum.begin(), spectrum.end(), [](unsigned v) { return v == 0u; }));
    zvpSiFree(h);
}

TEST(SpectralReplay, ThreeRowPixelFileFillsTheBins)
{
    TempDir dir;
    ZvpHandle h = zvpSiCreate(-1);
    Recorder rec;
    rec.attach(h);
    writeText(dir.file("run.t3pa"), threeRows());
    ASSERT_EQ(zvpSiReplayData(h, dir.file("run.t3pa").c_str(), dir.file("out.clog").c_str()), 0);
    ASSERT_TRUE(waitIdle(h));
    EXPECT_EQ(rec.finished(), 1);
    EXPECT_EQ(rec.progress.back(), std::make_pair(true, 100.0));
    ASSERT_FALSE(rec.messages.empty());
    EXPECT_EQ(rec.messages.front(), std::make_pair(false, "Processing file " + dir.file("run.t3pa") + "..."));

    double binWidth = 0;
    const std::vector<unsigned> spectrum = globalSpectrum(h, &binWidth);
    ASSERT_EQ(spectrum.size(), 500u);
    EXPECT_EQ(binWidth, 10.0);
    // The bin index is (energy - start) / step + 0.5, cut to a whole number. Energies 10 and 12
    // give 1.5 and 1.7, both bin 1.
    EXPECT_EQ(spectrum[1], 2u);
    // The hit of 6000 would have index 600.5, past the last bin 499. It is dropped and not
    // gathered in the last bin.
    EXPECT_EQ(std::accumulate(spectrum.begin(), spectrum.end(), 0u), 2u);

    size_t w = 0, hh = 0;
    const std::vector<double> frame = frameOf(h, 1, false, false, 1, &w, &hh);
    ASSERT_EQ(w, 256u);
    ASSERT_EQ(hh, 256u);
    for (size_t n = 0; n < frame.size(); ++n)
        EXPECT_EQ(frame[n], n == 258 || n == 5000 ? 1.0 : 0.0) << n;
    // The sum of bins 0 to 2 is the same frame; a range whose first bin exceeds its last is zero.
    std::vector<double> range(256 * 256, -1.0);
    // The last bin is included in the range. Bins 0 and 2 are empty here, so the sum equals bin 1
    // alone.
    ASSERT_EQ(zvpSiGetFrameForEnergyRange(h, 0, 2, false, range.data(), &w, &hh), 0);
    EXPECT_EQ(range, frame);
    ASSERT_EQ(zvpSiGetFrameForEnergyRange(h, 2, 1, false, range.data(), &w, &hh), 0);
    EXPECT_TRUE(std::all_of(range.begin(), range.end(), [](double v) { return v == 0; }));

    // The pixel sum frame holds the two clusters; zoom 3 is 4W x 4H, the same for every bin.
    const std::vector<double> real = frameOf(h, 0, true, false, 1, &w, &hh);
    EXPECT_EQ(w, 256u);
    EXPECT_EQ(real, frame);
    // Zooms 1, 2 and 3 give 1, 2 and 4 cells along each side of a pixel, hence widths of 256, 512
    // and 1024. At zoom 3 pixel (2, 1) starts at cell column 8, row 4.
    const std::vector<double> fine = frameOf(h, 7, true, false, 3, &w, &hh);
    EXPECT_EQ(w, 1024u);
    EXPECT_EQ(hh, 1024u);
    EXPECT_EQ(fine, frameOf(h, 0, true, false, 3));
    // Two counts in 16 million cells: too few to even out, so the cells are the counts.
    EXPECT_EQ(fine[(1 * 4) * 1024 + 2 * 4], 1.0);
    // The total is still 2: a finer grid places each cluster in one cell and does not copy it to
    // the other fifteen of its pixel.
    EXPECT_EQ(std::accumulate(fine.begin(), fine.end(), 0.0), 2.0);
    const std::vector<double> half = frameOf(h, 0, true, false, 2, &w, &hh);
    EXPECT_EQ(w, 512u);
    EXPECT_EQ(half[(1 * 2) * 512 + 2 * 2], 1.0);

    // Normalised: count / (sum frame / mean) / (bin's global count / pixels).
    const std::vector<double> norm = frameOf(h, 1, false, true, 1);
    // Both come to 2 / 65536: the mean of the sum frame from its two clusters, and the count per
    // pixel of bin 1. For pixel 258 the two cancel out, so the expected value is 1.
    const double mean = 2.0 / 65536, m = 2.0 / 65536;
    EXPECT_DOUBLE_EQ(norm[258], 1.0 / (1.0 / mean) / m);
    // Pixel 0 has no cluster in the sum frame, so the plain formula would divide 0 by 0. The
    // result has to be 0 and not NaN.
    EXPECT_EQ(norm[0], 0.0);
    // Bin 0 has no global count: all zero.
    const std::vector<double> empty = frameOf(h, 0, false, true, 1);
    EXPECT_TRUE(std::all_of(empty.begin(), empty.end(), [](double v) { return v == 0; }));

    // Rectangles: the one around pixel (2, 1) sees one cluster in bin 1.
    std::vector<unsigned> local(500, 0);
    size_t size = 500;
    ASSERT_EQ(zvpSiGetGlobalSpectrumInRect(h, 0, 0, 10, 10, local.data(), &binWidth, &size), 0);
    // Pixel 5000 lies at column 136, row 19, outside this rectangle. The next call takes 0 to 255
    // in both directions, which is the full sensor, and finds both clusters.
    EXPECT_EQ(local[1], 1u);
    EXPECT_EQ(std::accumulate(local.begin(), local.end(), 0u), 1u);
    ASSERT_EQ(zvpSiGetGlobalSpectrumInRect(h, 0, 0, 255, 255, local.data(), &binWidth, &size), 0);
    EXPECT_EQ(local[1], 2u);

    // The cluster log has the three clusters; the spectrum file one line per pixel.
    const std::string clog = readText(dir.file("out.clog"));
    // An entry begins with column, row and energy, so pixel 258 with ToT 10 reads 2, 1, 10.
    EXPECT_NE(clog.find("[2, 1, 10"), std::string::npos) << clog;
    EXPECT_NE(clog.find("[136, 19, 12"), std::string::npos) << clog;
    ASSERT_EQ(zvpSiSaveDataAsSpectrumToFile(h, dir.file("spec.txt").c_str()), 0);
    const std::string text = readText(dir.file("spec.txt"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 65536);
    // Every line is 500 single-digit counts: pixel 258 has its cluster in bin 1.
    std::string line = "0\t1\t";
    for (int k = 2; k < 500; ++k)
        line += "0\t";
    // 500 digits, 500 tabs and the newline make 1001 characters, so the line of pixel 258 starts
    // at 258 * 1001. This offset holds only while every count before it has one digit.
    EXPECT_EQ(text.substr(258 * 1001, 1001), line + "\n");
    std::string zeros;
    for (int k = 0; k < 500; ++k)
        zeros += "0\t";
    EXPECT_EQ(text.substr(0, 1001), zeros + "\n");
    EXPECT_EQ(zvpSiSaveDataAsSpectrumToFile(h, dir.file("no/dir/spec.txt").c_str()), -1);
    // Without a core there is no frame writer.
    EXPECT_EQ(zvpSiSaveDataAsFramesToFile(h, dir.file("spec.zmf").c_str(), false), -2);
    EXPECT_EQ(lastError(h), "Cannot save frame " + dir.file("spec.zmf") + " (no core library loaded)");

    // A second replay starts from zero.
    replay(h, dir.file("run.t3pa"));
    // Adding to the earlier run would give 4 here.
    EXPECT_EQ(globalSpectrum(h)[1], 2u);
    // A new axis is answered at once; the results keep their size until the next replay.
    ASSERT_EQ(zvpSiSetMeasParams(h, 0, 1000, 5.0, true, true, false), 0);
    EXPECT_EQ(zvpSiSpectrumSize(h), 200);
    // Between a new axis and the next replay zvpSiSpectrumSize says 200 while the stored spectrum
    // has 500 bins. A caller has to size its buffer by the count the getter writes back.
    EXPECT_EQ(globalSpectrum(h).size(), 500u);
    replay(h, dir.file("run.t3pa"));
    const std::vector<unsigned> narrow = globalSpectrum(h);
    ASSERT_EQ(narrow.size(), 200u);
    EXPECT_EQ(narrow[2], 2u);   // energies 10 and 12: index 2.5 and 2.9
    zvpSiFree(h);
}

TEST(SpectralReplay, BinEdgesAndTheGlobalBinWidth)
{
    TempDir dir;
    // Energies 5, 10, 14 and 16 with the axis starting at 20 in steps of 10: index -1.0, -0.5,
    // -0.1 and 0.1: all but the first truncate toward zero into bin 0.
    const unsigned tots[] = {5, 10, 14, 16};
    // The hits are 1000 pixels and 100000 time units apart, so none of them joins another into one
    // cluster.
    std::string rows = kT3paHeader;
    for (int i = 0; i < 4; ++i)
        rows += t3paRow(i, 1000u * unsigned(i + 1), 100000ull * unsigned(i + 1), tots[i], 0);
    writeText(dir.file("edge.t3pa"), rows);
    ZvpHandle h = zvpSiCreate(-1);
    ASSERT_EQ(zvpSiSetMeasParams(h, 20, 1025, 10.0, true, true, false), 0);
    EXPECT_EQ(zvpSiSpectrumSize(h), 101);
    replay(h, dir.file("edge.t3pa"));
    double binWidth = 0;
    const std::vector<unsigned> spectrum = globalSpectrum(h, &binWidth);
    ASSERT_EQ(spectrum.size(), 101u);
    // The reported width is the range divided by the bin count, about 9.95, and not the step of 10
    // that sorts the energies. The two differ whenever the range is no multiple of the step.
    EXPECT_DOUBLE_EQ(binWidth, 1005.0 / 101.0);
    EXPECT_EQ(spectrum[0], 3u);
    // Cutting toward zero makes bin 0 wider than the others: here it takes energies above 5 and
    // below 25, where bin 1 spans just 25 to 35. Energy 5 itself has index -1.0 and is left out.
    // Rounding down instead would move 10 and 14 out of bin 0.
    EXPECT_EQ(std::accumulate(spectrum.begin(), spectrum.end(), 0u), 3u);
    const std::vector<double> bin0 = frameOf(h, 0, false, false, 1);
    EXPECT_EQ(bin0[2000], 1.0);
    EXPECT_EQ(bin0[3000], 1.0);
    EXPECT_EQ(bin0[4000], 1.0);
    EXPECT_EQ(bin0[1000], 0.0);
    // The cluster in no global bin reaches no sum frame either.
    const std::vector<double> real = frameOf(h, 0, true, false, 1);
    EXPECT_EQ(real[1000], 0.0);
    EXPECT_EQ(std::accumulate(real.begin(), real.end(), 0.0), 3.0);
    zvpSiFree(h);
}

TEST(SpectralReplay, CalibrationOfAnotherSizeIsRefused)
{
    TempDir dir;
    const std::string calib = proctest::writeCalibration(dir);
    std::vector<double> big(512 * 512, 0.0);
    big[5] = 3;
    writeFrames(dir.file("big.zmf"), 512, 512, {big});
    ZvpHandle h = zvpSiCreate(-1);
    Recorder rec;
    rec.attach(h);
    ASSERT_EQ(zvpSiLoadCalibrationFromFiles(h, calib.c_str()), 0);
    EXPECT_EQ(zvpSiIsCalibrationLoaded(h), 1);
    // The sizes are compared before the replay starts, so the refusal is the return value itself
    // and there is nothing to wait for. The callbacks still get one error message and one finished
    // call, so a client waiting for the end is not left hanging.
    EXPECT_EQ(zvpSiReplayData(h, dir.file("big.zmf").c_str(), nullptr), -101);
    EXPECT_EQ(lastError(h), "Calibration and replayed data dimension mismatch.");
    EXPECT_EQ(zvpSiIsRunning(h), 0);
    ASSERT_EQ(rec.progress.size(), 1u);
    EXPECT_EQ(rec.progress[0], std::make_pair(true, 100.0));
    ASSERT_EQ(rec.messages.size(), 1u);
    EXPECT_TRUE(rec.messages[0].first);

    // Without calibration the results take the frames' size.
    ZvpHandle other = zvpSiCreate(-1);
    replay(other, dir.file("big.zmf"));
    size_t w = 0, hh = 0;
    std::vector<double> frame(512 * 512 * 16);
    ASSERT_EQ(zvpSiGetFrameForEnergy(other, 0, false, false, 1, frame.data(), &w, &hh), 0);
    EXPECT_EQ(w, 512u);
    EXPECT_EQ(hh, 512u);
    // The pixel value 3 has index 3 / 10 + 0.5 = 0.8 and is counted in bin 0.
    EXPECT_EQ(globalSpectrum(other)[0], 1u);
    // A failed calibration load leaves none.
    const std::string broken = dir.file("caliba.txt") + "|" + dir.file("calibb.txt") + "|" + dir.file("calibc.txt") +
                               "|" + dir.file("missingt.txt");
    // The engine held a good calibration until now. One missing path out of four fails the load
    // and also removes the old matrices.
    EXPECT_LT(zvpSiLoadCalibrationFromFiles(h, broken.c_str()), 0);
    EXPECT_EQ(zvpSiIsCalibrationLoaded(h), 0);
    zvpSiFree(h);
    zvpSiFree(other);
}

TEST(SpectralReplay, BrokenFilesAreReportedAndTheReplayEnds)
{
    TempDir dir;
    // The rows have a word in place of a number, empty columns, and pixel 70000 on a sensor of
    // 65536.
    writeText(dir.file("junk.t3pa"), std::string(kT3paHeader) + "1\tx\t2\n\t\t\n9\t70000\t1\t1\t0\t0\n");
    writeText(dir.file("empty.t3p"), "");
    writeText(dir.file("junk.zmf"), "not a frame\n");
    writeText(dir.file("junk.clog"), "Frame x\n[1, 2\n");
    writeText(dir.file("junk.h5"), "HDF? no");
    writeText(dir.file("x.unknown"), "whatever");
    const char* names[] = {"junk.t3pa", "empty.t3p", "junk.zmf", "junk.clog", "junk.h5", "x.unknown", "missing.t3pa"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // A new engine for each file, so that the results found at the end of the loop cannot come
        // from the file before.
        ZvpHandle h = zvpSiCreate(-1);
        Recorder rec;
        rec.attach(h);
        // Even a missing file or an unknown extension starts with 0. The trouble is found while
        // the replay runs and is reported by message, so a caller cannot rely on this return value
        // alone.
        ASSERT_EQ(zvpSiReplayData(h, dir.file(name).c_str(), nullptr), 0);
        ASSERT_TRUE(waitIdle(h));
        EXPECT_EQ(rec.finished(), 1);
        if (std::string(name) == "missing.t3pa")
            EXPECT_EQ(lastError(h), "Can not read the file (" + dir.file(name) + ").");
        // Whatever was read, the results are there to read.
        size_t size = 0;
        // The answer is -106 and not -107, so results exist even when nothing could be read. The
        // null pointers are allowed because the size of 0 is answered first.
        EXPECT_EQ(zvpSiGetGlobalSpectrum(h, nullptr, nullptr, &size), -106);
        zvpSiFree(h);
    }
}

TEST(SpectralReplay, AbortAndFreeWhileReplaying)
{
    TempDir dir;
    // Many single hits: long enough to abort in the middle.
    std::vector<std::array<uint64_t, 3>> events;
    // 7919 is odd, so the pixels run through all 65536 before one repeats, and hits that follow
    // each other lie about 31 rows apart and do not touch.
    for (uint64_t n = 0; n < 2000000; ++n)
        events.push_back({(n * 7919) % 65536, 100 + n * 40, 10 + n % 50});
    writeBytes(dir.file("long.t3p"), proctest::t3pOf(events));
    ZvpHandle h = zvpSiCreate(-1);
    Recorder rec;
    rec.attach(h);
    ASSERT_EQ(zvpSiReplayData(h, dir.file("long.t3p").c_str(), nullptr), 0);
    // This relies on the first replay still running, which is why the file holds two million hits.
    // A much shorter one could end before this call and make the test fail at random.
    EXPECT_EQ(zvpSiReplayData(h, dir.file("long.t3p").c_str(), nullptr), -101);
    EXPECT_EQ(lastError(h), "Engine is running.");
    EXPECT_EQ(zvpSiLoadFromFile(h, dir.file("long.t3p").c_str()), -1);
    // The abort is a request: the engine may still be winding down when it returns, so the test
    // waits before it counts the finished calls.
    EXPECT_EQ(zvpSiAbort(h), 0);
    ASSERT_TRUE(waitIdle(h));
    EXPECT_EQ(rec.finished(), 1);
    // A replay running at the free is stopped and waited for.
    ASSERT_EQ(zvpSiReplayData(h, dir.file("long.t3p").c_str(), nullptr), 0);
    // The free returns after the replay has stopped, so no callback can reach the recorder once
    // this test leaves its scope.
    EXPECT_EQ(zvpSiFree(h), 0);
    EXPECT_EQ(zvpSiIsRunning(h), ZVP_ERR_INVALID_HANDLE);
}

TEST(SpectralReplay, CalibrationFilesSplitAtEveryBar)
{
    TempDir dir;
    ZvpHandle h = zvpSiCreate(-1);
    // Two paths with two bars between them: three paths, the empty middle one names nothing.
    const std::string two = dir.file("a.txt") + "||" + dir.file("b.txt");
    writeMatrixFile(dir.file("a.txt"), 1);
    writeMatrixFile(dir.file("b.txt"), 1);
    // The empty entry is not an error, and two matrices are enough for the engine to count as
    // calibrated.
    EXPECT_EQ(zvpSiLoadCalibrationFromFiles(h, two.c_str()), 0);
    EXPECT_EQ(zvpSiIsCalibrationLoaded(h), 1);
    // A single path that is no XML file names no calibration: none is kept.
    EXPECT_LT(zvpSiLoadCalibrationFromFiles(h, nullptr), 0);
    // The null path failed and took the calibration loaded above with it, so the full set has to
    // be loaded again for the device check below.
    EXPECT_EQ(zvpSiIsCalibrationLoaded(h), 0);
    const std::string four = proctest::writeCalibration(dir);
    EXPECT_EQ(zvpSiLoadCalibrationFromFiles(h, four.c_str()), 0);
    EXPECT_EQ(zvpSiIsCalibrationLoaded(h), 1);
    // Without a device there is no device calibration; the file calibration stays.
    EXPECT_EQ(zvpSiLoadCalibrationFromDevice(h), -1);
    EXPECT_EQ(zvpSiIsCalibrationLoaded(h), 1);
    zvpSiFree(h);
}

// The HDF5 library keeps the texts of its error records for a failed open (a ".h5" that is no
// HDF5 file) made on a thread other than the main one: the replay thread's refused ".h5" is
// reported as a leak of the library's own in the sanitizer build.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer looks up this function by name and ignores leaks whose call stack has a
    // function matching the pattern. Leaks from the engine's own allocations are still reported;
    // other builds never call it.
    return "leak:H5MM_xstrdup\n";
}

int main(int argc, char** argv)
{
    // The folder has to exist for the whole run, so it is a local of main. The change of directory
    // comes before any test, so relative names such as the "x" of the handle test resolve inside
    // it. If it fails, no test is run.
    TempDir work;
    if (work.path().empty() || chdir(work.path().c_str()) != 0)
        return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
