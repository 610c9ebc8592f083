// The Timepix3 threshold calibration on the simulated Timepix3's test-pulse model, and the
// time-of-arrival calibration on pixel files the tests write.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "eqhost.h"
#include "thlcalibtpx3.h"
#include "toacalibtpx3.h"
#include "tpx3model.h"
#include "zv/IMpxDacs.h"
#include "zv/IMpxPixCfg.h"

using namespace eqtest;
using PluginEqualization::ThlCalibTpx3;
using PluginEqualization::ToaCalibTpx3;

namespace {

// The model's test-pulse edge: 600 + 0.1 per electron, so the four charges reach more than
// half of the diagonal at 700, 800, 1000 and 1400.
simhw::Tpx3ThresholdModel pulseModel()
{
    simhw::Tpx3ThresholdModel model;
    model.tpBase = 600;
    model.tpPerElectron = 0.1;
    return model;
}

// The spies of the calibration's direct signals are written on its thread: they are read once
// the thread has said it is no longer running (after its last signal).
bool runCalib(ThlCalibTpx3& calib, QSignalSpy& finished, int timeoutMs = 120000)
{
    if (!calib.start())
        return false;
    const bool ended = waitUntil([&] { return !calib.isRunning(); }, timeoutMs);
    return ended && finished.count() > 0;
}

} // namespace

TEST(ThlCalibTpx3, RecoversTheModelsLineAndSetsIt)
{
    ModelDevice device(1, pulseModel());
    ASSERT_TRUE(device.ok());
    zv::IMpxPixCfg* own = device.dev->pixCfg();
    own->setThlAll(5);
    own->mask(12, true);
    ASSERT_EQ(device.dev->setPixCfg(own), 0);
    ASSERT_EQ(device.dev->dacs()->setDac(ZV_TPX3_VTHRESHOLD, 0, 1234), 0);

    ThlCalibTpx3 calib(core(), device.dev);
    calib.params.thlFrom = 650;
    calib.params.thlTo = 1500;
    calib.params.acqTime = 0.0001;
    QSignalSpy finished(&calib, &ThlCalibTpx3::sigFinished);
    QSignalSpy lines(&calib, &ThlCalibTpx3::sigLineChange);
    QSignalSpy progress(&calib, &ThlCalibTpx3::sigProgress);
    ASSERT_TRUE(runCalib(calib, finished));
    EXPECT_TRUE(calib.succeeded()) << calib.lastErrorText();
    EXPECT_EQ(finished.count(), 1);
    // One point per step of each curve, in curve order.
    ASSERT_EQ(lines.count(), 4 * 425);
    EXPECT_EQ(lines.at(0).at(0).toInt(), 0);
    EXPECT_EQ(lines.at(0).at(1).toInt(), 650);
    EXPECT_EQ(lines.last().at(0).toInt(), 3);
    EXPECT_EQ(lines.last().at(1).toInt(), 1498);
    // The progress reaches the GUI thread queued, possibly after the end was seen.
    EXPECT_TRUE(waitUntil(
        [&] { return !progress.isEmpty() && progress.last().at(0).toDouble() >= 100.0 - 1e-9; }, 5000));
    EXPECT_GT(progress.count(), 4);
    EXPECT_NEAR(progress.last().at(0).toDouble(), 100.0, 1e-9);

    ASSERT_EQ(calib.curves().size(), 4);
    const int middles[] = {700, 800, 1000, 1400};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(calib.curves()[i]->middleThl, middles[i]) << i;
        EXPECT_EQ(calib.curves()[i]->counts.size, 1500u);
        // Below the start nothing was counted; past the middle the whole diagonal counts.
        EXPECT_EQ(calib.curves()[i]->counts.data[600], 0.0);
        EXPECT_EQ(calib.curves()[i]->counts.data[1498], 256.0);
    }
    EXPECT_NEAR(calib.slopeEl(), 0.1, 1e-9);
    EXPECT_NEAR(calib.offsetEl(), 600.0, 1e-6);
    EXPECT_NEAR(calib.slopeKeV(), 0.1 * 1000 / 3.61, 1e-9);
    EXPECT_NEAR(calib.offsetKeV(), 600.0, 1e-6);
    double a = 0, b = 0;
    ASSERT_EQ(device.dev->thresholdCalibCoeffs(0, &a, &b), 0);
    EXPECT_NEAR(a, 0.1 * 1000 / 3.61, 1e-9);
    EXPECT_NEAR(b, 600.0, 1e-6);
    // The DACs and the pixel configuration are those from before the run.
    EXPECT_EQ(device.dev->dacs()->dac(ZV_TPX3_VTHRESHOLD, 0), 1234);
    EXPECT_EQ(own->averageThl(), 5.0);
    EXPECT_EQ(own->maskedCount(), 1u);
    EXPECT_EQ(own->testBitOnCount(), 0u);
    EXPECT_EQ(device.dev->operationMode(), ZV_TPX3_OPM_EVENT_ITOT);
}

TEST(ThlCalibTpx3, AbortInTheSecondCurveLeavesTheCalibration)
{
    ModelDevice device(1, pulseModel());
    ASSERT_TRUE(device.ok());
    ASSERT_EQ(device.dev->setThresholdCalibCoeffs(0, 2.5, 77.0), 0);
    ThlCalibTpx3 calib(core(), device.dev);
    calib.params.thlFrom = 650;
    calib.params.thlTo = 1500;
    calib.params.acqTime = 0.0001;
    QSignalSpy finished(&calib, &ThlCalibTpx3::sigFinished);
    std::atomic<int> secondCurveSteps{0};
    QObject::connect(&calib, &ThlCalibTpx3::sigLineChange, &calib,
                     [&](int line, int, double) {
                         if (line == 1 && ++secondCurveSteps == 20)
                             calib.abort();
                     },
                     Qt::DirectConnection);
    ASSERT_TRUE(runCalib(calib, finished));
    EXPECT_FALSE(calib.succeeded());
    EXPECT_EQ(calib.lastErrorText(), "Threshold scan failed.");
    EXPECT_EQ(secondCurveSteps.load(), 20);
    EXPECT_EQ(calib.curves()[2]->middleThl, 0);
    double a = 0, b = 0;
    ASSERT_EQ(device.dev->thresholdCalibCoeffs(0, &a, &b), 0);
    EXPECT_EQ(a, 2.5);
    EXPECT_EQ(b, 77.0);
    EXPECT_EQ(device.dev->pixCfg()->testBitOnCount(), 0u);
}

TEST(ThlCalibTpx3, BadSettingsAndCurvesWithoutAMiddle)
{
    ModelDevice device(1, pulseModel());
    ASSERT_TRUE(device.ok());
    ASSERT_EQ(device.dev->setThresholdCalibCoeffs(0, 3.0, 11.0), 0);
    struct Case {
        const char* name;
        int from, to, step;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"step 0", 650, 700, 0, "Invalid threshold step 0."},
        {"negative step", 650, 700, -2, "Invalid threshold step -2."},
        {"negative start", -4, 700, 2, "Invalid threshold start -4."},
        // No step at all: every curve stays 0, no middle, no line.
        {"end at the start", 900, 900, 2, "Threshold scan failed."},
        // The range stops before the first curve's middle.
        {"range below the middles", 650, 690, 2, "Threshold scan failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThlCalibTpx3 calib(core(), device.dev);
        calib.params.thlFrom = c.from;
        calib.params.thlTo = c.to;
        calib.params.thlStep = c.step;
        calib.params.acqTime = 0.0001;
        QSignalSpy finished(&calib, &ThlCalibTpx3::sigFinished);
        ASSERT_TRUE(runCalib(calib, finished, 60000));
        EXPECT_FALSE(calib.succeeded());
        EXPECT_EQ(calib.lastErrorText(), c.error);
        double a = 0, b = 0;
        ASSERT_EQ(device.dev->thresholdCalibCoeffs(0, &a, &b), 0);
        EXPECT_EQ(a, 3.0);
        EXPECT_EQ(b, 11.0);
    }
    // The least-squares line of the calibration.
    const double x[] = {1, 2, 3, 4};
    const double y[] = {3, 5, 7, 9};
    double slope = 0, offset = 0;
    PluginEqualization::linearFit(x, y, 4, &slope, &offset);
    EXPECT_DOUBLE_EQ(slope, 2.0);
    EXPECT_DOUBLE_EQ(offset, 1.0);
}

namespace {

struct ToaFolder {
    ToaFolder()
    {
        path = configsDir() + "/toa_" + std::to_string(++serial);
        std::filesystem::create_directories(path);
    }
    ~ToaFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    // rows: matrix index, ToA, ToT, FToA.
    void write(const std::string& name, const std::vector<std::array<unsigned long long, 4>>& rows) const
    {
        std::ofstream out(path + "/" + name);
        out << "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";
        unsigned index = 0;
        for (const auto& r : rows)
            out << index++ << '\t' << r[0] << '\t' << r[1] << '\t' << r[2] << '\t' << r[3] << "\t0\n";
    }
    std::vector<std::string> lines(const std::string& name) const
    {
        std::ifstream in(path + "/" + name);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        return all;
    }
    std::string path;
    static inline int serial = 0;
};

std::string zeros(int columns)
{
    std::string line;
    for (int i = 0; i < columns; ++i)
        line += "0.000000\t";
    return line;
}

} // namespace

TEST(ToaCalibTpx3, CurvesFromRecordedFiles)
{
    ModelDevice device(1, simhw::Tpx3ThresholdModel{});
    ASSERT_TRUE(device.ok());
    ToaFolder folder;
    const QList<double> charges = ToaCalibTpx3::createEnergies();
    ASSERT_EQ(charges.size(), 29);
    EXPECT_EQ(charges.first(), 100.0);
    EXPECT_EQ(charges[11], 1300.0);
    EXPECT_EQ(charges.last(), 16000.0);
    EXPECT_EQ(ToaCalibTpx3::recordedName(0, 100, 0), "sp_00_energy_100.000000_frm_0.t3pa");

    // Reference: pixel 2 at 409700 ns (folds to 100), pixel 4 at 1000 ns, pixel 6 at
    // 409600 ns (kept), an index past the device skipped.
    folder.write(ToaCalibTpx3::recordedName(0, 100, 0),
                 {{2, 16388, 0, 0}, {4, 40, 0, 0}, {6, 16384, 0, 0}, {70000, 5, 0, 0}});
    // Charge 100: pixel 2 at 100 + 374500 ns (folds to 50, ToT 20); pixel 4 at 800 ns (-200,
    // ToT 5), at 1250 ns (250, the limit, ToT 0) and at 51 x 25 - 15 x 1.5625 = 1251.5625 ns
    // (past the limit: dropped); FToA counts sixteenths of the 25 ns clock.
    folder.write(ToaCalibTpx3::recordedName(0, 100, 1),
                 {{2, 14984, 20, 0}, {4, 32, 5, 0}, {4, 51, 9, 15}, {4, 50, 0, 0}, {70000, 1, 1, 1}});
    // Charge 16000: pixel 2 twice, mean of (10 + 4) and (30 + 6).
    folder.write(ToaCalibTpx3::recordedName(0, 16000, 1), {{2, 16388 + 0, 4, 0}, {2, 5, 6, 16}});

    ToaCalibTpx3 calib(core(), device.dev);
    calib.dataDir = folder.path;
    ASSERT_TRUE(calib.measureToaAndTot());
    EXPECT_EQ(calib.referenceToa().data[2], 100.0);
    EXPECT_EQ(calib.referenceToa().data[4], 1000.0);
    EXPECT_EQ(calib.referenceToa().data[6], 409600.0);

    const std::vector<std::string> lines = folder.lines("toa_curves.txt");
    ASSERT_EQ(lines.size(), 65536u);
    // Pixel 2: 50 + 20 at charge 100; at 16000 the events at 409700 - 100 and at 125 - 25 =
    // 100 ns: differences 409600 (folds to 409600 - 374450 = 35150: dropped) and 0 (+6).
    EXPECT_EQ(lines[2], "70.000000\t" + zeros(27) + "6.000000\t");
    // Pixel 4: -200 + 5 and 250 + 0 averaged.
    EXPECT_EQ(lines[4], "27.500000\t" + zeros(28));
    EXPECT_EQ(lines[0], zeros(29));
    EXPECT_EQ(lines[65535], zeros(29));
    // The device keeps the grid of test-pulsed pixels.
    zv::IMpxPixCfg* own = device.dev->pixCfg();
    EXPECT_EQ(own->testBitOnCount(), 8192u);
    EXPECT_TRUE(own->isTestBitOn(2 + 4 * 256));
    EXPECT_FALSE(own->isTestBitOn(1));
    EXPECT_EQ(device.dev->dacs()->dac(ZV_TPX3_VTP_FINE, 0), int((16000 + 5959.74) / 45.26));
}

TEST(ToaCalibTpx3, MissingFilesBadRowsAndAnUnwritableOutput)
{
    ModelDevice device(1, simhw::Tpx3ThresholdModel{});
    ASSERT_TRUE(device.ok());
    ToaFolder folder;
    ToaCalibTpx3 calib(core(), device.dev);
    // No recorded files at all: every curve 0.
    calib.dataDir = folder.path + "/";
    ASSERT_TRUE(calib.measureToaAndTot());
    std::vector<std::string> lines = folder.lines("toa_curves.txt");
    ASSERT_EQ(lines.size(), 65536u);
    EXPECT_EQ(lines[2], zeros(29));

    // A header of long words and a last row that stops early: the rows before it count, and
    // the row is named.
    {
        std::ofstream out(folder.path + "/odd.t3pa");
        out << std::string(500, 'H') << ' ' << std::string(300, 'x') << " a b c d e\n0\t7\t40\t3\t0\t0\n1\t8\t41\n";
    }
    calib.readPixelsFromFile(folder.path + "/odd.t3pa");
    ASSERT_EQ(calib.eventCount(), 1u);
    EXPECT_EQ(calib.pixels().data[0].matrixIndex, 7u);
    EXPECT_EQ(calib.pixels().data[0].toa, 1000.0);
    EXPECT_EQ(calib.pixels().data[0].tot, 3.0f);
    EXPECT_EQ(calib.readFailure(), "Row 2 of the file (" + folder.path +
                                       "/odd.t3pa) does not hold six numbers: the rest of the file is not read.");
    // A word in the middle of the rows ends the file there too.
    {
        std::ofstream out(folder.path + "/word.t3pa");
        out << "Index Matrix Index ToA ToT FToA Overflow\n0\t7\t40\t3\t0\t0\n1\tabc\t1\t2\t3\t0\n2\t9\t41\t3\t0\t0\n";
    }
    calib.readPixelsFromFile(folder.path + "/word.t3pa");
    EXPECT_EQ(calib.eventCount(), 1u);
    EXPECT_NE(calib.readFailure().find("Row 2 of the file"), std::string::npos) << calib.readFailure();
    calib.readPixelsFromFile(folder.path + "/none.t3pa");
    EXPECT_EQ(calib.eventCount(), 0u);
    EXPECT_EQ(calib.readFailure(), "");

    // An output that cannot be opened: nothing written, nothing else harmed.
    calib.dataDir = folder.path + "/no/such/dir";
    ASSERT_TRUE(calib.measureToaAndTot());
    EXPECT_FALSE(std::filesystem::exists(folder.path + "/no/such/dir/toa_curves.txt"));

    // The test-pulse calibration: a line through the sensed fine-DAC voltages.
    double slope = 0, offset = 0;
    ASSERT_TRUE(calib.calibrateTestPulses(slope, offset));
    // The model reads 0.002 V per code: 0.002 x 19.2 x 1000 electrons per code, and the
    // coarse DAC at 64 as the zero.
    EXPECT_NEAR(slope, 38.4, 1e-6);
    EXPECT_NEAR(offset, -64 * 38.4, 1e-6);
    QList<double> x{1, 2, 3}, y{2, 4, 6};
    PluginEqualization::lineFit(x, y, slope, offset);
    EXPECT_DOUBLE_EQ(slope, 2.0);
    EXPECT_NEAR(offset, 0.0, 1e-12);
}
