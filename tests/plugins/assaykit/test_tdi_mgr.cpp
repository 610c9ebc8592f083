// The TDI manager on the core with the simulated row board ("SimTdi"): scans assembled row by
// row, images saved and loaded, beam-hardening masks measured, corrected, saved and loaded,
// and the files and frames it must refuse.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <QSignalSpy>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "hdf.h"
#include "huescanhost.h"
#include "runbook.h"
#include "simhwlib/simcontrol.h"
#include "qtdimpxframepanel.h"
#include "tdimgr.h"
#include "ui_viewtdi.h"
#include "viewtdi.h"
#include "writefailures.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"

using PluginAssaykit::TDIImage;
using PluginAssaykit::TdiMgr;

namespace {

// Each test gets its own manager on the simulated board, and the fixture turns the manager's
// signals into plain counters and a list of texts. Two scans in one test share these counters, so
// a test resets them or waits for a higher count.
class TdiMgrTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        device = hstest::deviceNamed("SimTdi");
        ASSERT_NE(device, nullptr);
        mgr = std::make_unique<TdiMgr>(hstest::core(), &runbook, device);
        // With no context object the lambda runs directly in the thread that emits, so a refusal
        // raised inside a call is already in the list when that call returns.
        QObject::connect(mgr.get(), &TdiMgr::sigError, [this](const QString& text) { errors << text; });
        // Queued to the manager's thread: the count moves when that thread's event loop turns, not
        // at the moment of the emit. Tests therefore wait for it instead of reading it straight
        // after a scan.
        QObject::connect(mgr.get(), &TdiMgr::sigMeasFinished, mgr.get(), [this] { ++finished; }, Qt::QueuedConnection);
        // Counted directly at the emit, so a test can check without an event loop that nothing was
        // started.
        QObject::connect(mgr.get(), &TdiMgr::sigMeasStarted, [this] { ++started; });
        dir = hstest::freshDir();
    }
    void TearDown() override
    {
        // A test that stops at a failed assertion can leave a scan running. It is ended and waited
        // for here, because the signal handlers write into members of this fixture and the next
        // test uses the same device. The null check covers a SetUp that stopped before the manager
        // was made.
        if (mgr && mgr->isMeasuring()) {
            mgr->abort();
            hstest::waitUntil([this] { return !mgr->isMeasuring(); });
        }
        mgr.reset();
    }
    bool runToEnd(int timeoutMs = 20000)
    {
        // Both conditions are needed: the finish signal must have been delivered and the manager
        // must be idle again. The count is not reset here, so before a second scan the caller sets
        // it to 0, or else the first scan's finish satisfies it.
        return hstest::waitUntil([this] { return finished > 0 && !mgr->isMeasuring(); }, timeoutMs);
    }
    simhw::ISimDev* sim() { return simhw::control(device->privateInterface()); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // A 16-bit TDI frame of the core with rows of the value "first row + r" and its times.
    zv::IMpxFrame* tdiFrame(uint32_t width, uint32_t height, uint32_t firstRow, bool times = true,
                            uint32_t timeCount = 0, uint8_t type = ZV_FRAMETYPE_I16)
    {
        // The caller owns the frame and must call destroy on it.
        zv::IMpxFrame* frame = hstest::core()->dataMgr()->createFrame(width, height, type);
        frame->fillWithZeros();
        // Frames of other types keep their zeros, since the 16-bit pointer fits this type alone.
        // Row values up to 32767 survive the cast; the largest used here is 48 x 256 - 1 = 12287.
        if (type == ZV_FRAMETYPE_I16)
            for (uint32_t r = 0; r < height; ++r)
                for (uint32_t c = 0; c < width; ++c)
                    frame->dataI16()[r * width + c] = int16_t(firstRow + r);
        if (times) {
            // A timeCount of 0 means one time per row. Another value makes the time arrays
            // disagree with the height, for example 100 times for 256 rows.
            const uint32_t n = timeCount ? timeCount : height;
            std::vector<double> starts(n), acq(n, 0.5);
            // Start times continue across frames: row 44 of the frame with firstRow 256 starts at
            // 300 x 0.01 = 3.0.
            for (uint32_t r = 0; r < n; ++r)
                starts[r] = (firstRow + r) * 0.01;
            frame->addMetaData("RowStartTimes", "", ZV_FRAMETYPE_DOUBLE, starts.data(), n * sizeof(double));
            frame->addMetaData("RowAcqTimes", "", ZV_FRAMETYPE_DOUBLE, acq.data(), n * sizeof(double));
        }
        return frame;
    }
    // The measured image prepared for frames of that many rows, as a scan start sizes it.
    void prepareImage(uint32_t width, uint32_t rows)
    {
        // The height counts the rows filled so far and starts at 0, while the buffer sizes set how
        // many rows may come. With 512 rows prepared, two frames of 256 fit and a third does not.
        mgr->measImage.width = width;
        mgr->measImage.height = 0;
        mgr->measImage.data.resize(uint64_t(width) * rows);
        mgr->measImage.startTimes.resize(rows);
        mgr->measImage.acqTimes.resize(rows);
    }

    // Managers get a pointer to this, so it is declared before mgr and outlives it.
    PluginAssaykit::Runbook runbook;
    // Shared by all managers a test makes and not owned by the fixture.
    zv::IDev* device = nullptr;
    std::unique_ptr<TdiMgr> mgr;
    QStringList errors;
    int finished = 0;
    int started = 0;
    std::string dir;
};

// A mask of one row per entry of values (width = values per row), its table, times and form.
TDIImage* makeMask(uint32_t width, const std::vector<std::vector<double>>& rows, double thickness, bool processed,
                   double acqTime = 1.0)
{
    // Allocated with new for the caller, who appends it to a manager's mask list. Every entry of
    // rows needs at least width values, since the copy below reads that many from each.
    auto* mask = new TDIImage;
    mask->width = width;
    mask->height = uint32_t(rows.size());
    // Widened before multiplying so that the size is computed in 64 bits.
    mask->data.resize(uint64_t(width) * rows.size());
    mask->startTimes.resize(rows.size());
    mask->acqTimes.resize(rows.size());
    for (size_t j = 0; j < rows.size(); ++j) {
        mask->startTimes.data[j] = double(j);
        mask->acqTimes.data[j] = acqTime;
        for (uint32_t c = 0; c < width; ++c)
            mask->data.data[j * width + c] = rows[j][c];
    }
    mask->thickness = thickness;
    mask->processed = processed;
    mask->repeat = 1;
    return mask;
}

// Fills an image as if it had been scanned, one acquisition time for all rows. With the default of
// 1 second the counts equal the rates, which keeps the expected values simple.
void setImage(TDIImage& image, uint32_t width, const std::vector<double>& values, double acqTime = 1.0)
{
    image.width = width;
    // The height follows from the values: 6 values at width 3 make 2 rows. The number of values
    // should be a multiple of the width.
    image.height = uint32_t(values.size() / width);
    image.data.resize(values.size());
    std::copy(values.begin(), values.end(), image.data.data);
    image.startTimes.resize(image.height);
    image.acqTimes.resize(image.height);
    for (uint32_t i = 0; i < image.height; ++i) {
        image.startTimes.data[i] = double(i);
        image.acqTimes.data[i] = acqTime;
    }
}

// Element type class and size, and element count, of a dataset (-1 when absent).
struct DatasetInfo {
    H5T_class_t typeClass = H5T_NO_CLASS;
    size_t typeSize = 0;
    bool isSigned = false;
    int64_t count = -1;
};

// Reads the file through the HDF5 library itself, so the layout on disk is checked independently
// of the code that loads it.
DatasetInfo datasetInfo(const std::string& file, const std::string& name)
{
    DatasetInfo info;
    hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (f < 0)
        return info;
    // The parent group is looked up first because H5Lexists reports an error, not a plain "no",
    // when a group on the way is missing. Both results are compared with > 0, so an error counts
    // as absent and count stays -1.
    if (H5Lexists(f, name.substr(0, name.rfind('/')).c_str(), H5P_DEFAULT) > 0 && H5Lexists(f, name.c_str(), H5P_DEFAULT) > 0) {
        hid_t d = H5Dopen2(f, name.c_str(), H5P_DEFAULT);
        hid_t t = H5Dget_type(d);
        hid_t s = H5Dget_space(d);
        info.typeClass = H5Tget_class(t);
        info.typeSize = H5Tget_size(t);
        // The sign is asked for integers alone, as H5Tget_sign fails on floating-point types.
        info.isSigned = info.typeClass == H5T_INTEGER && H5Tget_sign(t) == H5T_SGN_2;
        info.count = H5Sget_simple_extent_npoints(s);
        // Each handle is closed before the file, since open object handles would keep the file
        // open after H5Fclose.
        H5Sclose(s);
        H5Tclose(t);
        H5Dclose(d);
    }
    H5Fclose(f);
    return info;
}

} // namespace

TEST_F(TdiMgrTest, ScanAssemblesFramesRowByRowWithTheirTimes)
{
    // Both times are exact binary fractions, so total / frame is exactly 3 and no rounding can
    // cost a frame. Three frames of 256 rows give the 768 rows below.
    mgr->measureAcq(0.0625, 0.1875, "", false, false);
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(started, 1);
    EXPECT_EQ(mgr->frameCount, 3u);
    EXPECT_EQ(mgr->framesReceived, 3);
    ASSERT_EQ(mgr->measImage.height, 768u);
    ASSERT_EQ(mgr->measImage.width, 256u);
    EXPECT_TRUE(errors.isEmpty()) << errors.join("; ").toStdString();
    // The rows sit on both sides of the frame borders, where a wrong offset shows first. Row 300
    // is row 44 of frame 1: its value is 300 and its start 300 x 0.0625 / 256 = 0.0732421875.
    for (uint32_t i : {0u, 1u, 255u, 256u, 300u, 511u, 512u, 767u}) {
        // Row i is row i mod 256 of frame i div 256, whose start the board puts at i x 0.0625 / 256.
        EXPECT_NEAR(mgr->measImage.startTimes.data[i], i * 0.0625 / 256.0, 1e-12) << i;
        EXPECT_NEAR(mgr->measImage.acqTimes.data[i], 0.0625, 1e-12) << i;
        EXPECT_EQ(mgr->measImage.data.data[i * 256 + 17], double(i)) << i;
    }
    EXPECT_NE(mgr->lastFrame, nullptr);
    bool tdiMode = false;
    // The simulated board records the calls it receives, so the mode is checked as the device got
    // it.
    for (const std::string& call : sim()->calls())
        tdiMode = tdiMode || call == "setAcqMode 32";
    EXPECT_TRUE(tdiMode);
}

TEST_F(TdiMgrTest, EncoderOptionAddsTheHardwareStopModeAndAShortTotalGivesNoFrames)
{
    // 0.1 / 0.2 is less than one frame. The scan still reports its finish, but with no frames and
    // an image of height 0, which then must not be saved, not even as an empty file.
    mgr->measureAcq(0.2, 0.1, "", true, false);
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(mgr->frameCount, 0u);
    EXPECT_EQ(mgr->framesReceived, 0);
    EXPECT_EQ(mgr->measImage.height, 0u);
    EXPECT_FALSE(mgr->saveMeasImage(path("none.h5").c_str()));
    EXPECT_FALSE(std::filesystem::exists(path("none.h5")));

    mgr->measureAcq(0.02, 0.02, "", true, false);
    // Waits for the second finish, because the first scan of this test has already brought the
    // count to 1.
    ASSERT_TRUE(hstest::waitUntil([this] { return finished >= 2 && !mgr->isMeasuring(); }, 20000));
    bool encoderMode = false;
    // The encoder option changes the recorded mode from the 32 of a plain scan to 34.
    for (const std::string& call : sim()->calls())
        encoderMode = encoderMode || call == "setAcqMode 34";
    EXPECT_TRUE(encoderMode);
}

TEST_F(TdiMgrTest, NonPositiveOrInvalidTimesStartNothing)
{
    // NAN is included because every ordering comparison with it is false: a check written as
    // "frame <= 0" would let it through.
    for (auto [frame, total] : {std::pair{0.0, 6.0}, {1.0, 0.0}, {-1.0, 6.0}, {1.0, -6.0}, {NAN, 1.0}}) {
        errors.clear();
        mgr->measureAcq(frame, total, "", false, false);
        EXPECT_EQ(errors, QStringList{"Invalid frame or total time"}) << frame << " " << total;
        errors.clear();
        // The mask measurement must refuse the same times with the same single message, and before
        // it puts a mask into the list, which is checked after the loop.
        mgr->measureBHMask(frame, total, frame, 0, frame, 1, 1);
        EXPECT_EQ(errors, QStringList{"Invalid frame or total time"}) << frame << " " << total;
    }
    EXPECT_EQ(started, 0);
    EXPECT_FALSE(mgr->isMeasuring());
    EXPECT_TRUE(mgr->masks.isEmpty());
}

TEST_F(TdiMgrTest, NewScanStartsFromABlankImage)
{
    mgr->measureAcq(0.05, 0.1, "", false, false);
    ASSERT_TRUE(runToEnd());
    // Without this reset runToEnd would accept the finish of the first scan.
    finished = 0;
    // Aborted at once: whatever the first scan left must not show through.
    mgr->measureAcq(0.05, 0.1, "", false, false);
    {
        // The scan's frames arrive meanwhile.
        const auto hold = mgr->lockImages();
        // The lock keeps height and data in step while this loop runs. Rows below the height
        // already belong to the new scan and may hold counts; from the height on everything must
        // be 0, although the first scan filled the same 512 rows.
        for (uint64_t i = 0; i < mgr->measImage.data.size; ++i)
            if (i >= uint64_t(mgr->measImage.height) * 256) {
                ASSERT_EQ(mgr->measImage.data.data[i], 0.0) << i;
            }
    }
    ASSERT_TRUE(runToEnd());
}

TEST_F(TdiMgrTest, FramesThatDoNotFitAreRefused)
{
    // The missing row times have a message of their own, separate from the one for frames of the
    // wrong shape or type.
    zv::IMpxFrame* noTimes = tdiFrame(256, 256, 0, false);
    prepareImage(256, 512);
    mgr->addFrameToMeasFrame(noTimes);
    EXPECT_EQ(errors, QStringList{"Invalid frame data (no RowStartTimes and RowAcqTimes)"});
    noTimes->destroy();

    struct Case {
        const char* what;
        uint32_t width, height, timeCount;
        uint8_t type;
    };
    // Each case breaks one condition and otherwise suits the prepared image of 256 x 512, so a
    // refusal can be put down to that condition.
    for (const Case& c : {Case{"other width", 128, 256, 0, ZV_FRAMETYPE_I16}, Case{"not 256 rows", 256, 128, 0, ZV_FRAMETYPE_I16},
                          Case{"short row times", 256, 256, 100, ZV_FRAMETYPE_I16},
                          Case{"32-bit", 256, 256, 0, ZV_FRAMETYPE_U32}}) {
        errors.clear();
        zv::IMpxFrame* frame = tdiFrame(c.width, c.height, 0, true, c.timeCount, c.type);
        mgr->addFrameToMeasFrame(frame);
        // The frame is destroyed right after the call, so the image has to hold copies of its
        // values and times.
        frame->destroy();
        EXPECT_EQ(errors, QStringList{"Frame does not fit the TDI image"}) << c.what;
        // A refused frame must not move the height, or the next good frame would land at the wrong
        // rows.
        EXPECT_EQ(mgr->measImage.height, 0u) << c.what;
    }
    errors.clear();
    for (uint32_t f = 0; f < 3; ++f) {
        zv::IMpxFrame* frame = tdiFrame(256, 256, f * 256);
        mgr->addFrameToMeasFrame(frame);
        frame->destroy();
    }
    // Two frames fit; the third lies beyond the frames of the measurement.
    EXPECT_EQ(errors, QStringList{"Frame does not fit the TDI image"});
    // The refused third frame leaves the first two untouched: the height stays at 2 x 256, the
    // last row holds 511, and row 300 keeps the start 300 x 0.01 = 3.0.
    EXPECT_EQ(mgr->measImage.height, 512u);
    EXPECT_EQ(mgr->measImage.data.data[511 * 256], 511.0);
    EXPECT_DOUBLE_EQ(mgr->measImage.startTimes.data[300], 3.0);
}

TEST_F(TdiMgrTest, ImagesRoundTripThroughHdf5AndAscii)
{
    mgr->measureAcq(0.05, 0.1, "", false, false);
    ASSERT_TRUE(runToEnd());
    const std::string h5 = path("scan.h5");
    ASSERT_TRUE(mgr->saveMeasImage(h5.c_str()));
    struct Expect {
        const char* name;
        H5T_class_t cls;
        size_t size;
        int64_t count;
    };
    // The names, types and counts are the file format that other readers depend on. 0.1 / 0.05
    // gives 2 frames, hence 512 rows and 512 x 256 values; the sizes are 4-byte unsigned integers
    // and the rest 8-byte floating point.
    for (const Expect& e : {Expect{"/Frame_0/Data", H5T_FLOAT, 8, 512 * 256}, Expect{"/Frame_0/RowAcqTimes", H5T_FLOAT, 8, 512},
                            Expect{"/Frame_0/RowStartTimes", H5T_FLOAT, 8, 512}, Expect{"/Frame_0/Width", H5T_INTEGER, 4, 1},
                            Expect{"/Frame_0/Height", H5T_INTEGER, 4, 1}, Expect{"/Frame_0/FrameTime", H5T_FLOAT, 8, 1},
                            Expect{"/Frame_0/TotalTime", H5T_FLOAT, 8, 1}}) {
        const DatasetInfo info = datasetInfo(h5, e.name);
        EXPECT_EQ(info.typeClass, e.cls) << e.name;
        EXPECT_EQ(info.typeSize, e.size) << e.name;
        EXPECT_EQ(info.count, e.count) << e.name;
        if (e.cls == H5T_INTEGER)
            EXPECT_FALSE(info.isSigned) << e.name;
    }

    // A second manager loads the file, so what is compared cannot be left over from the scan in
    // the first one.
    TdiMgr other(hstest::core(), &runbook, device);
    ASSERT_TRUE(other.loadMeasImage(h5.c_str()));
    EXPECT_EQ(other.measImage.width, 256u);
    EXPECT_EQ(other.measImage.height, 512u);
    EXPECT_DOUBLE_EQ(other.measImage.frameTime, 0.05);
    EXPECT_DOUBLE_EQ(other.measImage.totalTime, 0.1);
    EXPECT_EQ(other.measImage.data.data[400 * 256 + 3], 400.0);
    EXPECT_NEAR(other.measImage.startTimes.data[400], 400 * 0.05 / 256, 1e-12);

    // Only a lower-case ".txt" is written as text.
    const std::string upper = path("x.TXT");
    ASSERT_TRUE(mgr->saveMeasImage(upper.c_str()));
    // The upper-case ending still gives an HDF5 file, as H5Fis_hdf5 returns a positive number for
    // one.
    EXPECT_GT(H5Fis_hdf5(upper.c_str()), 0);

    const std::string txt = path("scan.txt");
    ASSERT_TRUE(mgr->saveMeasImage(txt.c_str()));
    std::ifstream in(txt);
    std::string line;
    size_t lines = 0, values = 0;
    // One line per image row. Counting the numbers that parse on each line catches missing
    // separators and broken rows, which the total alone could hide.
    while (std::getline(in, line)) {
        ++lines;
        std::istringstream words(line);
        double v;
        size_t n = 0;
        while (words >> v)
            ++n;
        EXPECT_EQ(n, 256u) << "line " << lines;
        values += n;
    }
    EXPECT_EQ(lines, 512u);
    EXPECT_EQ(values, 512u * 256u);

    // Nothing replaces the image while a scan writes into it.
    finished = 0;
    // 60 / 0.5 would be 120 frames, far longer than the test runs, so the scan is surely still
    // active when the load is refused.
    mgr->measureAcq(0.5, 60, "", false, false);
    EXPECT_FALSE(mgr->loadMeasImage(h5.c_str()));
    // Waiting for a first frame makes the abort hit a scan that is already delivering. Fewer than
    // 120 frames afterwards shows that it was cut short.
    ASSERT_TRUE(hstest::waitUntil([this] { return mgr->framesReceived >= 1; }, 20000));
    mgr->abort();
    ASSERT_TRUE(runToEnd());
    EXPECT_LT(mgr->framesReceived, 120);
    // The same file loads once the scan has ended, so the refusal above came from the running scan
    // and not from the file.
    EXPECT_TRUE(mgr->loadMeasImage(h5.c_str()));

    // A write that cannot happen reports false.
    EXPECT_FALSE(mgr->saveMeasImage((dir + "/missing/scan.h5").c_str()));
    EXPECT_FALSE(mgr->saveMeasImage((dir + "/missing/scan.txt").c_str()));
}

TEST_F(TdiMgrTest, BadImageFilesAreRefusedWithoutCreatingOrAllocating)
{
    const std::string missing = path("missing.h5");
    EXPECT_FALSE(mgr->loadMeasImage(missing.c_str()));
    EXPECT_FALSE(std::filesystem::exists(missing));

    std::ofstream(path("text.h5")) << "not an HDF5 file";
    EXPECT_FALSE(mgr->loadMeasImage(path("text.h5").c_str()));

    // The sizes stated in the file and the number of values stored are set separately, so that
    // they can contradict each other.
    struct Case {
        const char* what;
        uint32_t width, height;
        int64_t dataCount; // -1: a text instead of numbers
    };
    // 4 x 3 needs exactly 12 values, so 11 and 13 must both fail. In the huge case the product of
    // the sizes would wrap to 1 in 32 bits, and its byte count exceeds 64 bits, so the sizes must
    // be checked against the stored data before any buffer is made.
    for (const Case& c : {Case{"short data", 4, 3, 11}, Case{"long data", 4, 3, 13}, Case{"zero size", 0, 3, 0},
                          Case{"huge size", 0xffffffffu, 0xffffffffu, 12}, Case{"text data", 4, 3, -1}}) {
        const std::string file = path(std::string(c.what) + ".h5");
        {
            HDF hdf;
            ASSERT_EQ(hdf.open(file, HDF::OVERWRITE, 0), 0);
            if (c.dataCount >= 0) {
                std::vector<double> data(size_t(c.dataCount), 1.0);
                hdf.setDoubleBuff("/Frame_0/Data", data.data(), data.size());
            } else {
                hdf.setString("/Frame_0/Data", "twelve values");
            }
            hdf.setU32("/Frame_0/Width", c.width);
            hdf.setU32("/Frame_0/Height", c.height);
            ASSERT_EQ(hdf.commit(), 0);
        }
        // A marker value: if it is still 7 after the failed load, the image in memory was not
        // touched.
        mgr->measImage.height = 7;
        EXPECT_FALSE(mgr->loadMeasImage(file.c_str())) << c.what;
        EXPECT_EQ(mgr->measImage.height, 7u) << c.what;
    }
}

TEST_F(TdiMgrTest, FramesFileOfAScanRebuildsTheImage)
{
    const std::string frames = path("scan.zmf");
    mgr->measureAcq(0.0625, 0.125, frames.c_str(), false, false);
    ASSERT_TRUE(runToEnd());
    ASSERT_TRUE(errors.isEmpty()) << errors.join("; ").toStdString();
    ASSERT_EQ(mgr->measImage.height, 512u);

    TdiMgr other(hstest::core(), &runbook, device);
    QStringList otherErrors;
    QObject::connect(&other, &TdiMgr::sigError, [&](const QString& text) { otherErrors << text; });
    QSignalSpy newFrames(&other, &TdiMgr::sigNewFrame);
    ASSERT_TRUE(other.loadMeasImageFromFramesFile(frames.c_str()));
    // The file holds two frames, yet the rebuilt image is announced once.
    EXPECT_EQ(newFrames.count(), 1);
    EXPECT_TRUE(otherErrors.isEmpty()) << otherErrors.join("; ").toStdString();
    EXPECT_EQ(other.measImage.height, 512u);
    EXPECT_EQ(other.measImage.data.data[300 * 256 + 5], 300.0);
    // The multi-frame store keeps the row times as text of six significant digits.
    EXPECT_NEAR(other.measImage.startTimes.data[300], 300 * 0.0625 / 256, 1e-6);
}

TEST_F(TdiMgrTest, UnloadableFramesFilesFailAndCreateNothing)
{
    std::ofstream(path("junk.bin")) << "nothing";
    EXPECT_FALSE(mgr->loadMeasImageFromFramesFile(path("junk.bin").c_str()));
    // Loading must not create the file it fails to find, which the next line checks.
    EXPECT_FALSE(mgr->loadMeasImageFromFramesFile(path("absent.h5").c_str()));
    EXPECT_FALSE(std::filesystem::exists(path("absent.h5")));
    EXPECT_FALSE(mgr->loadMeasImageFromFramesFile(""));
}

TEST_F(TdiMgrTest, EncoderParametersOfTheBoardAndOfADeviceWithoutThem)
{
    EXPECT_EQ(mgr->setEncoderCountPerRow(12.5), 0);
    EXPECT_DOUBLE_EQ(mgr->encoderCountPerRow(), 12.5);
    EXPECT_EQ(mgr->setEncoderDirection(true), 0);
    EXPECT_TRUE(mgr->isEncoderDirectionClockwise());
    EXPECT_EQ(mgr->setEncoderDirection(false), 0);
    EXPECT_FALSE(mgr->isEncoderDirectionClockwise());

    // On a device without encoder parameters the setters still return 0 and the getters give 0 and
    // false, so the return code does not tell whether a value was stored.
    TdiMgr plain(hstest::core(), &runbook, hstest::deviceNamed("SimMpx2"));
    EXPECT_EQ(plain.encoderCountPerRow(), 0.0);
    EXPECT_EQ(plain.setEncoderCountPerRow(64), 0);
    EXPECT_FALSE(plain.isEncoderDirectionClockwise());
    EXPECT_EQ(plain.setEncoderDirection(true), 0);
}

TEST(TdiMaskTable, UniformAndGrowingSteps)
{
    Buffer<double> table = TdiMgr::maskRowTable(6.0, 1.0, 0.0, 1.0);
    // 6.0 at a step of 1 / 256 per row makes 6 x 256 = 1536 rows.
    ASSERT_EQ(table.size, 1536u);
    for (uint64_t i : {0u, 1u, 255u, 256u, 1000u, 1535u})
        EXPECT_NEAR(table.data[i], double(i) / 256.0, 1e-9) << i;
    EXPECT_EQ(TdiMgr::maskRowTable(0.0, 1.0, 0.0, 1.0).size, 0u);
    EXPECT_EQ(TdiMgr::maskRowTable(-1.0, 1.0, 0.0, 1.0).size, 0u);
    // The step grows at the 256th row: from there on two row steps per row.
    Buffer<double> growing = TdiMgr::maskRowTable(3.0, 1.0, 1.0, 2.0);
    // Rows 0 to 255 advance by 1 / 256 and later rows by 2 / 256. Row 511 is at (255 + 256 x 2) /
    // 256 = 767 / 256, just under 3.0, and a further row would pass it, so 512 rows are enough.
    ASSERT_EQ(growing.size, 512u);
    EXPECT_NEAR(growing.data[255], 255.0 / 256.0, 1e-9);
    EXPECT_NEAR(growing.data[256], 257.0 / 256.0, 1e-9);
    EXPECT_NEAR(growing.data[511], 767.0 / 256.0, 1e-9);
}

TEST_F(TdiMgrTest, MaskMeasurementAccumulatesEveryRepeatOntoTheSameRows)
{
    // 0.1 / 0.05 is 2 frames per pass and the last argument asks for 2 passes: 4 frames arrive,
    // but the mask keeps 512 rows because the second pass adds to the rows of the first.
    mgr->measureBHMask(0.05, 0.1, 0.05, 0.0, 0.05, 2.0, 2);
    ASSERT_TRUE(runToEnd());
    ASSERT_EQ(mgr->masks.size(), 1);
    const TDIImage& mask = *mgr->masks[0];
    EXPECT_EQ(mask.height, 512u);
    EXPECT_EQ(mask.width, 256u);
    EXPECT_EQ(mask.repeat, 2u);
    EXPECT_DOUBLE_EQ(mask.thickness, 2.0);
    EXPECT_FALSE(mask.processed); // alone in the list: raw counts
    EXPECT_EQ(mgr->framesReceived, 4);
    double time = 0, counts = 0;
    for (uint32_t j = 0; j < mask.height; ++j) {
        time += mask.acqTimes.data[j];
        counts += mask.data.data[j * 256 + 9];
    }
    // Each row collects 0.05 s twice, so the times of all rows sum to 2 x 512 x 0.05 = 51.2.
    // Counts and times must both add up, since a rate is their quotient.
    EXPECT_NEAR(time, 2 * 512 * 0.05, 1e-9);
    // Row r has the value r in each pass: 0 + 1 + ... + 511 = 130816, and twice that is 261632.
    EXPECT_NEAR(counts, 2 * (511.0 * 512.0 / 2.0), 1e-6);
    EXPECT_TRUE(errors.isEmpty()) << errors.join("; ").toStdString();
}

TEST_F(TdiMgrTest, OneMaskGivesTheAbsorbedFraction)
{
    // 100 counts in 2 s give the rate 50 per second. Measured rates of 50 and 25 then give 1 - 50
    // / 50 = 0 and 1 - 25 / 50 = 0.5.
    mgr->masks.append(makeMask(3, {{100, 100, 0}}, 1.0, false, 2.0));
    setImage(mgr->measImage, 3, {50, 25, 40, 50, 25, 40}, 1.0);
    // The second row has the same counts as the first but no time, so its zeros can come from
    // nothing but the guard against dividing by a zero time.
    mgr->measImage.acqTimes.data[1] = 0.0;
    mgr->applyBH(0);
    ASSERT_EQ(mgr->bhImage.data.size, 6u);
    // Mask rate 50/s: equal rate 0, half 0.5; no mask counts and no row time give 0.
    EXPECT_DOUBLE_EQ(mgr->bhImage.data.data[0], 0.0);
    EXPECT_DOUBLE_EQ(mgr->bhImage.data.data[1], 0.5);
    EXPECT_DOUBLE_EQ(mgr->bhImage.data.data[2], 0.0);
    for (int c = 3; c < 6; ++c)
        EXPECT_DOUBLE_EQ(mgr->bhImage.data.data[c], 0.0) << c;

    // The same mask held as logarithmic rates gives the same fractions.
    delete mgr->masks.takeFirst();
    // A processed mask holds ln(rate), so ln(50) stands for the 100 counts in 2 s used above.
    mgr->masks.append(makeMask(3, {{std::log(50.0), std::log(50.0), 0}}, 1.0, true));
    // The mask list was changed directly here, without a method of the manager, so the flag is set
    // by hand before applying again.
    mgr->dirty = true;
    mgr->applyBH(0);
    EXPECT_NEAR(mgr->bhImage.data.data[0], 0.0, 1e-12);
    EXPECT_NEAR(mgr->bhImage.data.data[1], 0.5, 1e-12);
}

TEST_F(TdiMgrTest, TwoMasksInterpolateAndExtrapolateTheThickness)
{
    const double e = std::exp(1.0);
    mgr->masks.append(makeMask(7, {{5, 5, 5, 5, 5, 5, 5}}, 0.0, true));
    mgr->masks.append(makeMask(7, {{3, 3, 3, 3, 3, 3, 3}}, 1.0, true));
    // With ln(rate) 5 at thickness 0 and 3 at thickness 1, the result is (5 - ln(rate)) / 2: 4
    // gives 0.5, 6 gives -0.5 and 2 gives 1.5. The ends are extended along the same line, not
    // clamped. Rates of 0 and -4 have no logarithm and give 0.
    setImage(mgr->measImage, 7, {std::pow(e, 5), std::pow(e, 3), std::pow(e, 4), std::pow(e, 6), std::pow(e, 2), 0, -4});
    mgr->applyBH(0);
    const double expected[] = {0.0, 1.0, 0.5, -0.5, 1.5, 0.0, 0.0};
    for (int c = 0; c < 7; ++c)
        EXPECT_NEAR(mgr->bhImage.data.data[c], expected[c], 1e-9) << c;

    // Raw masks are processed first (ln of rate), equal neighbour rates give 0.
    TdiMgr raw(hstest::core(), &runbook, device);
    // The second pixel has 8 counts in both masks, so the difference of their logarithms, by which
    // the interpolation would divide, is zero.
    raw.masks.append(makeMask(2, {{std::pow(e, 5), 8}}, 0.0, false));
    raw.masks.append(makeMask(2, {{std::pow(e, 3), 8}}, 1.0, false));
    setImage(raw.measImage, 2, {std::pow(e, 4), 3});
    raw.applyBH(0);
    // Applying converts the masks in place, and the flag records it so that the logarithm is not
    // taken twice.
    EXPECT_TRUE(raw.masks[0]->processed);
    EXPECT_NEAR(raw.bhImage.data.data[0], 0.5, 1e-9);
    EXPECT_EQ(raw.bhImage.data.data[1], 0.0);
}

TEST_F(TdiMgrTest, MasksAreReadOnlyWithinTheirBuffers)
{
    // Measured rows past the mask's rows use its last row; a mask of another width is left out.
    mgr->masks.append(makeMask(2, {{10, 10}}, 1.0, false));
    mgr->masks.append(makeMask(5, {{1, 1, 1, 1, 1}}, 2.0, false));
    setImage(mgr->measImage, 2, {5, 5, 5, 5, 5, 5});
    mgr->applyBH(0);
    // One message for the whole mask, not one per row or pixel. The text counts masks from 1, so
    // list index 1 is "BH mask 2".
    EXPECT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.value(0).contains("BH mask 2")) << errors.value(0).toStdString();
    // With the second mask left out, a single one remains and the absorbed fraction applies: 1 - 5
    // / 10 = 0.5 in all three rows, although the mask has one row.
    for (int i = 0; i < 6; ++i)
        EXPECT_DOUBLE_EQ(mgr->bhImage.data.data[i], 0.5) << i;

    errors.clear();
    TdiMgr none(hstest::core(), &runbook, device);
    QObject::connect(&none, &TdiMgr::sigError, [this](const QString& text) { errors << text; });
    none.applyBH(0);
    EXPECT_EQ(errors, QStringList{"No BH calibration loaded."});
}

TEST_F(TdiMgrTest, BhFilesSaveLoadAppendAndRemove)
{
    mgr->masks.append(makeMask(2, {{1, 2}, {3, 4}}, 0.5, true));
    mgr->masks.append(makeMask(2, {{5, 6}}, 1.5, false));
    const std::string file = path("bh.h5");
    ASSERT_TRUE(mgr->saveBH(file.c_str()));
    EXPECT_EQ(datasetInfo(file, "/BH_TDI/BH_1/Processed").typeSize, 1u);
    EXPECT_EQ(datasetInfo(file, "/BH_TDI/BH_0/Data").count, 4);
    EXPECT_EQ(datasetInfo(file, "/BH_TDI/BH_0/Width").typeClass, H5T_INTEGER);

    TdiMgr other(hstest::core(), &runbook, device);
    ASSERT_TRUE(other.loadBH(file.c_str()));
    // Loading appends to the list. After two loads the thicknesses are 0.5, 1.5, 0.5, 1.5, which
    // the checks of masks 1 and 2 rely on.
    ASSERT_TRUE(other.loadBH(file.c_str()));
    ASSERT_EQ(other.masks.size(), 4);
    EXPECT_TRUE(other.masks[0]->processed);
    EXPECT_FALSE(other.masks[1]->processed);
    EXPECT_DOUBLE_EQ(other.masks[1]->thickness, 1.5);
    EXPECT_EQ(other.masks[0]->data.data[3], 4.0);
    EXPECT_DOUBLE_EQ(other.masks[2]->thickness, 0.5);

    other.removeMask(1);
    ASSERT_EQ(other.masks.size(), 3);
    // The former mask 2 has moved up to index 1. Indices outside the list, such as 7 and -1, are
    // ignored.
    EXPECT_DOUBLE_EQ(other.masks[1]->thickness, 0.5);
    other.removeMask(7);
    other.removeMask(-1);
    EXPECT_EQ(other.masks.size(), 3);

    // No masks: a file of "/Version" alone, which does not load.
    TdiMgr empty(hstest::core(), &runbook, device);
    QStringList emptyErrors;
    QObject::connect(&empty, &TdiMgr::sigError, [&](const QString& text) { emptyErrors << text; });
    const std::string versionOnly = path("version.h5");
    // Saving an empty list succeeds, so a saved file is not by itself proof that it can be loaded.
    ASSERT_TRUE(empty.saveBH(versionOnly.c_str()));
    EXPECT_FALSE(empty.loadBH(versionOnly.c_str()));
    EXPECT_EQ(emptyErrors, QStringList{QString("Invalid file format %1").arg(QString::fromStdString(versionOnly))});
    EXPECT_TRUE(empty.masks.isEmpty());

    emptyErrors.clear();
    EXPECT_FALSE(empty.loadBH(path("absent.h5").c_str()));
    EXPECT_FALSE(std::filesystem::exists(path("absent.h5")));
    EXPECT_TRUE(emptyErrors.value(0).startsWith("Could not open file")) << emptyErrors.value(0).toStdString();
    emptyErrors.clear();
    EXPECT_FALSE(empty.saveBH((dir + "/missing/bh.h5").c_str()));
    EXPECT_TRUE(emptyErrors.value(0).startsWith("Could not open file"));
}

TEST_F(TdiMgrTest, FailedSavesKeepTheOldFileAndSayWhy)
{
    // 64 x 64 doubles take 32768 bytes, more than the 16000-byte limit set below, so the write is
    // bound to fail. The image is given the same size for the same reason.
    std::vector<std::vector<double>> rows(64, std::vector<double>(64, 3.0));
    mgr->masks.append(makeMask(64, rows, 0.5, true));
    mgr->measImage.width = 64;
    mgr->measImage.height = 64;
    mgr->measImage.data.resize(64 * 64);
    mgr->measImage.startTimes.resize(64);
    mgr->measImage.acqTimes.resize(64);
    for (uint64_t i = 0; i < 64 * 64; ++i)
        mgr->measImage.data.data[i] = double(i);
    struct Save {
        const char* name;
        // A pointer to member lets both save functions run through the same failures.
        bool (TdiMgr::*save)(const char*);
    };
    struct Failure {
        const char* name;
        // The errno value whose text the message must end with.
        int error;
    };
    int number = 0;
    for (const Save& save : {Save{"masks", &TdiMgr::saveBH}, Save{"image", &TdiMgr::saveMeasImage}}) {
        for (const Failure& failure : {Failure{"full disk", EFBIG}, Failure{"folder at the name", EISDIR}}) {
            SCOPED_TRACE(std::string(save.name) + " / " + failure.name);
            const std::string kind = failure.name;
            const std::string folder = path("case" + std::to_string(number++));
            std::filesystem::create_directories(folder);
            const std::string file = folder + "/out.h5";
            if (kind == "folder at the name") {
                // A folder under the target name cannot be replaced by a file, which gives the
                // second kind of failure.
                std::filesystem::create_directories(file);
            } else {
                HDF old;
                ASSERT_EQ(old.open(file, HDF::OVERWRITE, 0), 0);
                ASSERT_EQ(old.setI32("/Old", 1), 0);
                ASSERT_EQ(old.commit(), 0);
            }
            // Taken over the whole folder, so the comparison afterwards finds a damaged old file
            // as well as a leftover temporary one.
            const auto before = writefail::snapshot(folder);
            errors.clear();
            // Result and messages are joined into one string so that the direct call and the call
            // through inChildWithFileLimit are checked in the same way.
            const auto attempt = [&] {
                const bool saved = (mgr.get()->*save.save)(file.c_str());
                return std::string(saved ? "saved" : "failed") + "|" + errors.join("\n").toStdString();
            };
            const std::string result = kind == "full disk" ? writefail::inChildWithFileLimit(16000, attempt) : attempt();
            EXPECT_EQ(result.substr(0, 7), "failed|") << result;
            EXPECT_NE(result.find("Could not "), std::string::npos) << result;
            EXPECT_NE(result.find(" file " + file + ": " + std::strerror(failure.error)), std::string::npos) << result;
            EXPECT_EQ(writefail::snapshot(folder), before);
            // The data in memory is still whole: it saves elsewhere.
            EXPECT_TRUE((mgr.get()->*save.save)((folder + "-elsewhere.h5").c_str()));
        }
    }
}

TEST_F(TdiMgrTest, BhFilesOfOtherLayoutsAndBadMasks)
{
    const std::string other = path("other.h5");
    {
        HDF hdf;
        ASSERT_EQ(hdf.open(other, HDF::OVERWRITE, 0), 0);
        hdf.setDouble("/Version", 1.0);
        hdf.setDouble("/BH/Something", 2.0);
        ASSERT_EQ(hdf.commit(), 0);
    }
    // A file with other groups beside "/Version" loads successfully and adds no mask, unlike the
    // file of "/Version" alone, which is an error.
    EXPECT_TRUE(mgr->loadBH(other.c_str()));
    EXPECT_TRUE(mgr->masks.isEmpty());

    // Mask 0 without its form record (processed), mask 1 with short data, mask 2 with a huge
    // size, mask 3 with zero rows, mask 4 with text in place of numbers: only mask 0 loads.
    const std::string bad = path("bad.h5");
    {
        HDF hdf;
        ASSERT_EQ(hdf.open(bad, HDF::OVERWRITE, 0), 0);
        hdf.setDouble("/Version", 1.0);
        // Sizes and array lengths are independent parameters, so each mask can be inconsistent in
        // one chosen way.
        auto put = [&](int i, uint32_t w, uint32_t h, size_t dataCount, size_t rowCount) {
            const std::string base = "/BH_TDI/BH_" + std::to_string(i) + "/";
            hdf.setU32(base + "Width", w);
            hdf.setU32(base + "Height", h);
            std::vector<double> data(dataCount, 2.0), rows(rowCount, 1.0);
            hdf.setDoubleBuff(base + "Data", data.data(), data.size());
            hdf.setDoubleBuff(base + "AcqTimes", rows.data(), rows.size());
            hdf.setDoubleBuff(base + "StartTimes", rows.data(), rows.size());
        };
        put(0, 2, 2, 4, 2);
        put(1, 2, 2, 3, 2);
        // 0x10000 x 0x10000 wraps to 0 in 32 bits, so a size check in that width would not notice
        // that 4 values are far too few.
        put(2, 0x10000u, 0x10000u, 4, 2);
        put(3, 2, 0, 0, 0);
        hdf.setU32("/BH_TDI/BH_4/Width", 2);
        hdf.setU32("/BH_TDI/BH_4/Height", 1);
        // The texts have as many characters as numbers are expected, 2 for 2 x 1 and 1 for the
        // single row, so the element type has to be checked and not just the length.
        hdf.setString("/BH_TDI/BH_4/Data", "ab");
        hdf.setString("/BH_TDI/BH_4/AcqTimes", "a");
        hdf.setString("/BH_TDI/BH_4/StartTimes", "a");
        ASSERT_EQ(hdf.commit(), 0);
    }
    errors.clear();
    // The load succeeds as a whole if single masks are refused; each of the four bad ones adds a
    // message of its own.
    EXPECT_TRUE(mgr->loadBH(bad.c_str()));
    ASSERT_EQ(mgr->masks.size(), 1);
    EXPECT_TRUE(mgr->masks[0]->processed);
    EXPECT_EQ(errors.size(), 4);
    for (const QString& e : errors)
        EXPECT_TRUE(e.startsWith("Invalid file format")) << e.toStdString();
}

// Frames added on a thread of their own, as the device's event thread adds them, while the
// window draws the newest frame and redraws the whole image on the GUI thread: every block the
// panel holds is one whole frame, those of a redraw in their order, and at the end the image
// holds every frame. One case shows the measured image, one the image corrected frame by frame.
TEST_F(TdiMgrTest, FramesAddedOffTheGuiThreadReachTheWindowWhole)
{
    // 48 x 256 = 12288 rows keep the highest row value, 12287, within 16 bits and below 16384, so
    // corrected values stay above 0 and each row has a distinct one.
    constexpr uint32_t width = 8, frames = 48, rows = TdiMgr::ROWS_PER_FRAME;
    // A raw mask of one row at 32768 counts per second: the corrected value is 1 - rate / 32768,
    // and a frame row of value v counted for 0.5 s has the rate 2v.
    const auto expected = [](bool corrected, uint32_t row) { return corrected ? 1.0 - row / 16384.0 : double(row); };
    for (const bool corrected : {false, true}) {
        SCOPED_TRACE(corrected ? "corrected" : "measured");
        PluginAssaykit::ViewTdi view(nullptr, hstest::core(), &runbook, device);
        TdiMgr& tdi = *view.mgr;
        tdi.measImage.width = width;
        tdi.measImage.height = 0;
        // All buffers get their final size before the second thread starts, as a scan start would
        // do, so adding frames has room for every one of them.
        tdi.measImage.data.resize(uint64_t(width) * rows * frames);
        tdi.measImage.startTimes.resize(uint64_t(rows) * frames);
        tdi.measImage.acqTimes.resize(uint64_t(rows) * frames);
        if (corrected) {
            tdi.masks.append(new TDIImage);
            TDIImage& mask = *tdi.masks.first();
            mask.width = width;
            mask.height = 1;
            mask.data.resize(width);
            std::fill(mask.data.data, mask.data.data + width, 32768.0);
            mask.startTimes.resize(1);
            mask.startTimes.data[0] = 0;
            mask.acqTimes.resize(1);
            mask.acqTimes.data[0] = 1;
            // No scan start runs here, so the corrected image also has to be sized by hand before
            // frames are corrected one by one.
            tdi.bhImage.data.resize(tdi.measImage.data.size);
            tdi.bhImage.width = width;
            tdi.applyBHOn = true;
            view.ui->chbApplyBH->setChecked(true);
        }
        // The frames are made before the thread starts and destroyed after its last use of them,
        // so the thread does nothing but add and announce.
        std::vector<zv::IMpxFrame*> made;
        for (uint32_t f = 0; f < frames; ++f)
            made.push_back(tdiFrame(width, rows, f * rows));

        // The frame a block of the panel shows, or -1 when its rows are not those of one frame.
        QTDIMpxFramePanel* panel = view.ui->mpxFramePanel;
        const auto frameOf = [&](const float* values) -> int {
            // Undoes the correction to get the row number back from the first value; divided by
            // the rows per frame it names the frame.
            const double first = corrected ? (1.0 - values[0]) * 16384.0 : values[0];
            const long f = std::lround(first / rows);
            if (f < 0 || f >= long(frames))
                return -1;
            // Every pixel is compared, so a block mixed from two frames or only partly filled is
            // found. Neighbouring rows differ by 1 / 16384, about 6e-5, when corrected, so the
            // tolerance of 1e-5 absorbs float rounding yet tells them apart.
            for (uint32_t r = 0; r < rows; ++r)
                for (uint32_t c = 0; c < width; ++c)
                    if (std::fabs(values[r * width + c] - expected(corrected, uint32_t(f) * rows + r)) > 1e-5)
                        return -1;
            return int(f);
        };
        std::atomic<bool> done{false};
        std::thread events([&] {
            for (zv::IMpxFrame* frame : made) {
                // The frame is in the image before the signal goes out, so whoever handles the
                // signal finds it there.
                tdi.addFrameToMeasFrame(frame);
                tdi.framesReceived += 1;
                emit tdi.sigNewFrame();
                // The pause spreads the frames out so that redraws fall between and during the
                // additions.
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            done = true;
        });
        // A failed ASSERT returns from the test at once, and destroying a std::thread that is
        // still joinable ends the program. Being declared last, this object joins first, while the
        // frames, the flag and the window are still alive.
        struct JoinAtEnd {
            std::thread& thread;
            ~JoinAtEnd() { thread.join(); }
        } joinAtEnd{events};
        int redraws = 0;
        while (!done) {
            view.refreshImage();
            ++redraws;
            // No events have been handled since the redraw, so block b must be frame b exactly.
            for (int b = 0; b < panel->mBlocks.size(); ++b)
                ASSERT_EQ(frameOf(panel->mBlocks[b]), b) << "redraw " << redraws;
            // Delivers the queued frame signals, whose handling may add blocks of newer frames.
            // After it the order is no longer fixed, so the next loop asks just that each block is
            // one whole frame.
            QCoreApplication::processEvents();
            for (int b = 0; b < panel->mBlocks.size(); ++b)
                ASSERT_GE(frameOf(panel->mBlocks[b]), 0) << "block " << b << " after redraw " << redraws;
        }
        // Signals may still be queued when the flag is seen. They are handled first, so that the
        // final redraw is what the last checks look at.
        QCoreApplication::processEvents();
        ASSERT_EQ(tdi.measImage.height, frames * rows);
        view.refreshImage();
        ASSERT_EQ(panel->mBlocks.size(), int(frames));
        for (int b = 0; b < panel->mBlocks.size(); ++b)
            EXPECT_EQ(frameOf(panel->mBlocks[b]), b);
        // The thread sets the flag after its last use of a frame, so they can be released here
        // even before it is joined.
        for (zv::IMpxFrame* frame : made)
            frame->destroy();
    }
}
