// The spectral-imaging view's measurements and replays: Timepix3 runs with cluster threads on
// the simulated device, frame-device runs, the thread shares, noisy-pixel masking, the
// hit-rate question, and the replay of pixel files, cluster logs and frame files.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "../common/t3pafixtures.h"
#include "huescanfixture.h"
#include "simhwlib/simcontrol.h"
#include "ui_viewhuescan.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/IMpxPixCfg.h"
#include "zv/IMultiMpxFrame.h"
#include "typedvalues.h"
#include "zv/IParam.h"

using namespace hstest;
using PluginAssaykit::Tpx3Run;
using PluginAssaykit::ViewHuescan;

namespace {

// What the readout parameters were set to, in order, per name.
std::map<std::string, std::vector<double>> gParamWrites;

// Change callback of the four readout parameters: it files each new value under the parameter's
// name and lets reads pass unrecorded. The values are widened to double so that one map holds the
// flag, the 16-bit and the 32-bit parameters, and it returns 0.
int recordWrite(zv::IParam* param, bool read, long)
{
    if (!read) {
        double v = 0;
        // The getter has to match the parameter's type. readyTpx3() creates only BOOL, U16 and U32
        // parameters with this callback, so the default branch stands for U32; a parameter of a
        // further type needs a case of its own.
        switch (param->type()) {
        case DT_BOOL: v = param->getBOOL(); break;
        case DT_U16: v = param->getU16(); break;
        default: v = param->getU32(); break;
        }
        // Appending keeps the order of the writes, so front() is the first value a run set and the
        // later entries include the restoring ones.
        gParamWrites[param->name()].push_back(v);
    }
    return 0;
}

// The Timepix3 device with a calibration E = ToT and the four readout parameters (created
// once, set to 1, 7, 8 and 9 before every test that asks).
zv::IDevTpx3* readyTpx3()
{
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(deviceOfType(ZV_DEVTYPE_TPX3));
    if (!tpx3)
        return nullptr;
    // One coefficient per pixel of the 256 x 256 chip: a is 1 and the other three are 0, which
    // makes the energy equal to the time over threshold.
    std::vector<double> a(65536, 1.0), zero(65536, 0.0);
    tpx3->setCalibrationDataAbct(0, a.data(), zero.data(), zero.data(), zero.data());
    zv::IParamMgr* params = tpx3->parameters();
    // The device outlives a single test, so the parameters may exist from an earlier one; they are
    // created only when the first of the four is absent.
    if (!params->hasParam("ProcessData")) {
        params->createBOOL("ProcessData", "", 1, recordWrite, 0, 0);
        params->createU32("DDBuffSize", "", 7, recordWrite, 0, 0);
        params->createU32("DDBlockSize", "", 8, recordWrite, 0, 0);
        params->createU16("DDDummyDataSpeed", "", 9, recordWrite, 0, 0);
    }
    // An earlier test may have left other values behind, so the starting values are written again
    // on each call. expectParamsRestored() compares against exactly these four.
    params->get("ProcessData")->setBOOL(true);
    params->get("DDBuffSize")->setU32(7);
    params->get("DDBlockSize")->setU32(8);
    params->get("DDDummyDataSpeed")->setU16(9);
    // The four writes above go through recordWrite as well. Without clearing, front() of
    // DDBuffSize would be 7 from this setup and not the 1000 that the run writes.
    gParamWrites.clear();
    return tpx3;
}

// Holds only after readyTpx3() has set the starting values and the run has ended; during a run the
// readout has the run's own values.
void expectParamsRestored(zv::IDevTpx3* tpx3)
{
    zv::IParamMgr* params = tpx3->parameters();
    EXPECT_TRUE(params->get("ProcessData")->getBOOL());
    EXPECT_EQ(params->get("DDBuffSize")->getU32(), 7u);
    EXPECT_EQ(params->get("DDBlockSize")->getU32(), 8u);
    EXPECT_EQ(params->get("DDDummyDataSpeed")->getU16(), 9u);
}

// Collects what the view's signals carry, on the GUI thread.
struct Recorder {
    // Both connections are queued, so a signal emitted on a worker thread is stored when the
    // view's thread next handles its events. That is why tests call spin() before they read
    // progress or status.
    explicit Recorder(ViewHuescan* v)
    {
        QObject::connect(v, &ViewHuescan::sigProgress, v, [this](int p) { progress.push_back(p); },
                         Qt::QueuedConnection);
        QObject::connect(v, &ViewHuescan::sigStatusText, v, [this](QString t) { status.push_back(t); },
                         Qt::QueuedConnection);
    }
    bool hasStatus(const QString& text) const
    {
        for (const QString& s : status)
            if (s == text)
                return true;
        return false;
    }
    std::vector<int> progress;
    std::vector<QString> status;
};

// Answers the next message box with the button of that text, from a timer.
void answerBox(const QString& button)
{
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, button] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible())
                continue;
            // Button texts may carry an ampersand that marks the shortcut key, so it is removed
            // before comparing: "&Yes" matches "Yes".
            for (QAbstractButton* b : box->buttons())
                if (b->text().remove('&') == button) {
                    b->click();
                    timer->stop();
                    // The timer is the sender of the signal being handled here, so it is deleted
                    // later from the event loop and not on the spot. The return then leaves both
                    // loops, whose widgets may have changed through the click.
                    timer->deleteLater();
                    return;
                }
        }
    });
    timer->start();
}

// Builds n events 2 ns apart with times over threshold from 10 to 59. The factor 40503 is odd, so
// 65,536 consecutive events hit 65,536 different pixels. Events 0, 1 and 2 land on indexes 0,
// 40503 and 15470 (81006 - 65536), which are rows 0, 158 and 60 of a 256-wide matrix.
std::vector<zv::_Tpx3Pixel> spreadEvents(uint64_t n)
{
    std::vector<zv::_Tpx3Pixel> events(n);
    for (uint64_t i = 0; i < n; ++i) {
        events[i].toa = 100.0 + double(i) * 2.0;
        events[i].tot = 10.0f + float(i % 50);
        // Neighbours in time land far apart: every event is a cluster of its own.
        events[i].index = uint32_t((i * 40503u) % 65536u);
    }
    return events;
}

// Sum over the bins of the global spectrum. A cluster adds one count, so the tests read this as
// the number of clusters accumulated; a spectrum without bins gives 0.
uint64_t globalTotal(ViewHuescan* v)
{
    uint64_t sum = 0;
    for (uint64_t i = 0; i < v->mGlobalSpectrum.size; ++i)
        sum += v->mGlobalSpectrum.data[i];
    return sum;
}

// A file that cannot be opened gives an empty list and no error, so callers check for existence or
// for content themselves. A last line without a line break is still returned.
std::vector<std::string> linesOf(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Writes 16-byte records: the index in bytes 0 to 3, the arrival time in 4 to 11, zeros in 12 and
// 13, the time over threshold in 14 and 15, in the byte order of the host. The fields are copied
// one by one because a struct of these types would put padding before the 8-byte time.
void writeT3p(const std::string& path, const std::vector<std::tuple<uint32_t, uint64_t, uint16_t>>& events)
{
    std::ofstream out(path, std::ios::binary);
    for (const auto& [index, toa, tot] : events) {
        uint8_t record[16] = {};
        std::memcpy(record, &index, 4);
        std::memcpy(record + 4, &toa, 8);
        std::memcpy(record + 14, &tot, 2);
        out.write(reinterpret_cast<const char*>(record), 16);
    }
}

const char* kT3paHeader = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";

// Gives a replay up to 20 s to finish and returns false if it is still going then, so the result
// belongs inside an ASSERT.
bool replayDone(ViewHuescan* v) { return waitUntil([v] { return !v->mReplaying; }, 20000); }

} // namespace

// ---- Timepix3 measurements -----------------------------------------------------------------

TEST_F(HuescanView, Timepix3RunOfTwoAndAHalfSecondsMeasuresThreeAndRestoresTheDevice)
{
    zv::IDevTpx3* tpx3 = readyTpx3();
    ASSERT_NE(tpx3, nullptr);
    // Read before the start, so that the check after the run compares with the mode the device
    // really had.
    const uint8_t mode = tpx3->operationMode();
    // Switched on beforehand so that the last check of this test can tell whether the run left the
    // setting as it found it.
    tpx3->useCalibration(true);
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    v->setParameters(0, 5000, 500, 1, true);
    v->mClusterThreadCount = 2;
    Recorder rec(v);
    // The run counts whole seconds, so 2.5 s takes three of them. The first progress value comes
    // after one second: 1 / 2.5 = 40 %.
    ASSERT_EQ(v->startMeasurement(0.1, 2.5, QString(), true, false), 0);
    EXPECT_EQ(v->ui->btStartStop->text(), "Stop");
    EXPECT_FALSE(v->ui->btReplay->isEnabled());
    // A second start while running is refused.
    EXPECT_EQ(v->startMeasurement(0.1, 2.5, QString(), true, false), -1);
    // A replay is refused before its files matter: x.t3pa does not exist, and the result is the
    // refusal of a busy view.
    EXPECT_EQ(v->replayData({"x.t3pa"}, QString()), -1);
    ASSERT_TRUE(waitUntil([v] { return !v->mRunning; }, 20000));
    // Lets the queued signals reach the recorder; without it the last progress and status texts
    // could still be waiting in the event queue.
    spin(50);
    EXPECT_EQ(v->mMeasTime.load(), 3);
    EXPECT_GT(v->mMeasuredPixels.load(), 0u);
    // Equal counts show that the cluster threads had worked off their whole backlog before the
    // view reported the run as over.
    EXPECT_EQ(v->mProcessedPixels.load(), v->mMeasuredPixels.load());
    EXPECT_GT(globalTotal(v), 0u);
    EXPECT_EQ(rec.progress.front(), 40);
    EXPECT_EQ(v->ui->btStartStop->text(), "Start");
    EXPECT_TRUE(v->ui->btStartStop->isEnabled());
    EXPECT_TRUE(v->ui->btSaveDataFrames->isEnabled());
    EXPECT_TRUE(rec.hasStatus("Measuring..."));
    EXPECT_EQ(v->statusText(), "");
    EXPECT_TRUE(v->mLblRate->text().startsWith("Pixels/s: ")) << v->mLblRate->text().toStdString();
    // During the run the readout was set for processing, then put back.
    ASSERT_FALSE(gParamWrites["DDBuffSize"].empty());
    EXPECT_EQ(gParamWrites["DDBuffSize"].front(), 1000);
    EXPECT_EQ(gParamWrites["DDBlockSize"].front(), 50);
    EXPECT_EQ(gParamWrites["DDDummyDataSpeed"].front(), 2001);
    expectParamsRestored(tpx3);
    EXPECT_EQ(tpx3->operationMode(), mode);
    EXPECT_TRUE(tpx3->isUsingCalibration());
}

TEST_F(HuescanView, Timepix3StopMidRunEndsTheThreadsAndRestoresTheDevice)
{
    zv::IDevTpx3* tpx3 = readyTpx3();
    ASSERT_NE(tpx3, nullptr);
    const uint8_t mode = tpx3->operationMode();
    // The mask state of one pixel is sampled before the run and compared afterwards, as a probe
    // for whether the pixel configuration came back too.
    const bool masked = tpx3->pixCfg()->isMasked(77);
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    v->mClusterThreadCount = 3;
    Recorder rec(v);
    // A measurement time of 0 means no end time, so only stopMeasurement() ends this run.
    ASSERT_EQ(v->startMeasurement(0.1, 0, QString(), true, false), 0);
    // Two measured seconds make sure the stop hits threads that are already at work and not a run
    // still starting up.
    ASSERT_TRUE(waitUntil([v] { return v->mMeasTime >= 2; }, 20000));
    v->stopMeasurement();
    // Stopping a Timepix3 run only asks for the end. The button stays disabled until the worker
    // has finished, which keeps a second click from acting on a run that is winding down; mRunning
    // turns false later.
    EXPECT_FALSE(v->ui->btStartStop->isEnabled());
    ASSERT_TRUE(waitUntil([v] { return !v->mRunning; }, 20000));
    expectParamsRestored(tpx3);
    EXPECT_EQ(tpx3->operationMode(), mode);
    EXPECT_EQ(tpx3->pixCfg()->isMasked(77), masked);
    EXPECT_EQ(v->mRunningThreads, 0);
    EXPECT_TRUE(v->ui->btStartStop->isEnabled());
    // Without a measurement time there is no share of it to report.
    spin(20);
    EXPECT_TRUE(rec.progress.empty());
}

TEST_F(HuescanView, Timepix3AcquisitionThatFailsEndsTheRun)
{
    zv::IDevTpx3* tpx3 = readyTpx3();
    ASSERT_NE(tpx3, nullptr);
    const uint8_t mode = tpx3->operationMode();
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    simhw::ISimDev* sim = simhw::control(tpx3->privateInterface());
    ASSERT_NE(sim, nullptr);
    // The simulated device now refuses to start acquiring and reports this error code.
    sim->pixelSetup()->script.refuseStart = -1008;
    const int rc = v->startMeasurement(0.1, 0, QString(), true, false);
    const bool idle = waitUntil([v] { return !v->mRunning; }, 20000);
    // The script is reset before the first ASSERT that follows, because a failing ASSERT leaves
    // the test at once and the shared simulated device would go on refusing in later tests.
    sim->pixelSetup()->script.refuseStart = 0;
    // The start itself succeeds even though the device refuses: a Timepix3 acquisition is begun by
    // the run's worker, so the failure shows up in the status text and not in the return value.
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(idle);
    spin(20);
    EXPECT_TRUE(v->statusText().startsWith("Acquisition failed (")) << v->statusText().toStdString();
    EXPECT_EQ(v->mMeasTime.load(), 0);
    EXPECT_EQ(tpx3->operationMode(), mode);
    expectParamsRestored(tpx3);
    EXPECT_EQ(v->ui->btStartStop->text(), "Start");
}

TEST_F(HuescanView, StartWhileTheDeviceAcquiresFromElsewhereWarnsAndStaysIdle)
{
    ViewHuescan* v = open(ZV_DEVTYPE_MPX2);
    auto* mpx = dynamic_cast<zv::IDevMpx*>(v->mDev);
    // 100 frames of 0.05 s keep the device busy for about 5 s, longer than this test needs it.
    ASSERT_EQ(mpx->doContinuousAcquisition(100, 0.05, 0), 0);
    ASSERT_TRUE(waitUntil([mpx] { return mpx->isAcquisitionRunning(); }, 5000));
    bool warned = false;
    // The click below blocks inside the modal box, so the box has to be examined and accepted from
    // a timer set up beforehand. If no box is visible after 50 ms, warned stays false.
    QTimer::singleShot(50, v, [&warned] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                warned = box->text() == "Cannot start measurement. It is already running from main window.";
                box->accept();
            }
    });
    v->on_btStartStop_clicked();
    mpx->abortOperation();
    EXPECT_TRUE(warned);
    EXPECT_FALSE(v->mRunning);
    EXPECT_EQ(v->ui->btStartStop->text(), "Start");
    // An empty replay list changes nothing either.
    EXPECT_EQ(v->replayData({}, QString()), 0);
    EXPECT_FALSE(v->mReplaying);
    EXPECT_EQ(v->ui->btReplay->text(), "Replay data");
}

// The frame listener stays registered after a run, and a start sizes the accumulated data anew
// while frames of an acquisition from elsewhere may already be accumulated (the device then
// refuses the run): the sizing and those frames take turns.
TEST_F(HuescanView, StartsWhileTheDeviceDeliversFramesFromElsewhereLeaveTheDataWhole)
{
    ViewHuescan* v = open(ZV_DEVTYPE_MPX2);
    auto* mpx = dynamic_cast<zv::IDevMpx*>(v->mDev);
    // This complete first run is what gets the frame listener registered. Without it the frames
    // delivered below would not reach the view at all.
    ASSERT_EQ(v->startMeasurement(0.02, 0.1, QString(), true, false), 0);
    ASSERT_TRUE(waitUntil([v] { return !v->mRunning; }, 20000));
    ASSERT_TRUE(waitUntil([mpx] { return !mpx->isAcquisitionRunning(); }, 10000));
    spin(20);
    // 1000 frames of 5 ms make about 5 s of steady delivery, so each of the six starts below falls
    // between arriving frames.
    ASSERT_EQ(mpx->doContinuousAcquisition(1000, 0.005, 0), 0);
    ASSERT_TRUE(waitUntil([mpx] { return mpx->isAcquisitionRunning(); }, 5000));
    for (int i = 0; i < 6; ++i) {
        // Each attempt sizes the accumulated data before the device turns it down, which is the
        // step that must not overlap with a frame being accumulated.
        EXPECT_EQ(v->startMeasurement(0.02, 0.1, QString(), true, false), -1);
        EXPECT_FALSE(v->mRunning);
        spin(10);
    }
    mpx->abortOperation();
    ASSERT_TRUE(waitUntil([mpx] { return !mpx->isAcquisitionRunning(); }, 10000));
    spin(20);
    // After six sizings amid arriving frames the spectrum still has exactly one entry per bin.
    EXPECT_EQ(v->mGlobalSpectrum.size, uint64_t(v->mBinCount));
    EXPECT_EQ(v->ui->btStartStop->text(), "Start");
}

TEST_F(HuescanView, Timepix3RunWithoutOnlineProcessingWritesThePixelFileOnly)
{
    zv::IDevTpx3* tpx3 = readyTpx3();
    ASSERT_NE(tpx3, nullptr);
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    const std::string out = freshDir() + "/run.t3pa";
    // The fourth argument switches online processing off: pixels are measured and written to the
    // file, but not clustered. Hence the processed count and the spectrum stay at 0 while the
    // measured count grows.
    ASSERT_EQ(v->startMeasurement(0.1, 2, QString::fromStdString(out), false, false), 0);
    ASSERT_TRUE(waitUntil([v] { return !v->mRunning; }, 20000));
    ASSERT_FALSE(gParamWrites["ProcessData"].empty());
    EXPECT_EQ(gParamWrites["ProcessData"].front(), 0);
    expectParamsRestored(tpx3);
    EXPECT_EQ(v->mProcessedPixels.load(), 0u);
    EXPECT_GT(v->mMeasuredPixels.load(), 0u);
    EXPECT_EQ(globalTotal(v), 0u);
    ASSERT_TRUE(std::filesystem::exists(out));
    // More than one line means at least one pixel row below the header.
    EXPECT_GT(linesOf(out).size(), 1u);
}

TEST_F(HuescanView, Timepix3HitRateAboveTheLimitAsksFirst)
{
    zv::IDevTpx3* tpx3 = readyTpx3();
    ASSERT_NE(tpx3, nullptr);
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    const double rate = v->getHitRate(tpx3, 0.2);
    ASSERT_GT(rate, 0) << "the simulated test frame carries events";
    // The limit is derived from the rate just measured. Half of it leaves a wide margin, so the
    // run's own test frame exceeds the limit even if its rate differs somewhat from this one.
    v->mMaxHitRate = rate / 2;
    // The test frame and the question belong to the run's worker: the start returns at once.
    // No: the run ends without measuring.
    answerBox("No");
    EXPECT_EQ(v->startMeasurement(0.1, 1, QString(), true, true), 0);
    // Both conditions are needed: the question is handled by a worker job, and the next start must
    // not meet a job that is still finishing.
    ASSERT_TRUE(waitUntil([v] { return !v->mRunning && !v->jobsRunning(); }, 20000));
    EXPECT_EQ(v->mMeasTime.load(), 0);
    EXPECT_EQ(v->ui->btStartStop->text(), "Start");
    EXPECT_TRUE(v->ui->btStartStop->isEnabled());
    // Without asking the view gives up too.
    EXPECT_EQ(v->startMeasurement(0.1, 1, QString(), true, false), 0);
    ASSERT_TRUE(waitUntil([v] { return !v->mRunning && !v->jobsRunning(); }, 20000));
    EXPECT_EQ(v->mMeasTime.load(), 0);
    // Yes: the measurement runs.
    answerBox("Yes");
    EXPECT_EQ(v->startMeasurement(0.1, 1, QString(), true, true), 0);
    ASSERT_TRUE(waitUntil([v] { return !v->mRunning; }, 20000));
    EXPECT_EQ(v->mMeasTime.load(), 1);
}

TEST_F(HuescanView, Timepix3RunWithAClusterLogWritesEveryClusterOnce)
{
    ASSERT_NE(readyTpx3(), nullptr);
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    // Several threads write to the same log here, so a cluster lost or written twice by one of
    // them would show in the count below.
    v->mClusterThreadCount = 4;
    const std::string log = freshDir() + "/run.clog";
    ASSERT_EQ(v->startMeasurement(0.1, 2, QString::fromStdString(log), true, false), 0);
    ASSERT_TRUE(waitUntil([v] { return !v->mRunning; }, 20000));
    // The simulated events lie apart: every one is a cluster of its own, on a line of its own.
    uint64_t groups = 0, frames = 0;
    // A pixel is written as a bracketed group such as "[10, 10, 20.5]", so opening brackets count
    // pixels. Since each cluster here has one pixel, the number of groups must equal both the
    // processed and the measured pixels.
    for (const std::string& line : linesOf(log)) {
        if (line.rfind("Frame ", 0) == 0)
            ++frames;
        else
            for (size_t at = line.find('['); at != std::string::npos; at = line.find('[', at + 1))
                ++groups;
    }
    EXPECT_GT(frames, 0u);
    EXPECT_EQ(groups, v->mProcessedPixels.load());
    EXPECT_EQ(groups, v->mMeasuredPixels.load());
}

TEST_F(HuescanView, RateLabelGroupsTheDigitsOfBothRates)
{
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    // The counters are set by hand, without a run, so the rates are exact: 2,469,134 pixels in 2 s
    // give 1 234 567, and 987,654 in 1 s give the number in parentheses.
    v->mMeasuredPixels = 2469134;
    v->mMeasTime = 2;
    v->mProcessedPixels = 987654;
    v->mProcTime = 1;
    v->onProgress(40);
    EXPECT_EQ(v->mLblRate->text(), "Pixels/s: 1 234 567 (987 654)");
    EXPECT_EQ(v->mProgressBar->value, 40);
    // Without processing time the processed rate reads 0.
    v->mProcTime = 0;
    v->onProgress(50);
    EXPECT_EQ(v->mLblRate->text(), "Pixels/s: 1 234 567 (0)");
}

TEST_F(HuescanView, ThreadSharesGiveEveryEventToOneThread)
{
    struct Case {
        uint64_t n, k;
        std::vector<uint64_t> shares;
    };
    // Small amounts stay on one thread: 400,000 and 499,999 give a single share whatever the
    // number of threads. 1,000,003 on four splits into 250,000 each, and the remainder of 3 goes
    // to the last. The result can be shorter than the number of threads, and no events still give
    // one share of 0.
    const Case cases[] = {
        {400000, 4, {400000}},
        {499999, 8, {499999}},
        {1000003, 4, {250000, 250000, 250000, 250003}},
        {1000000, 1, {1000000}},
        {0, 4, {0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ViewHuescan::threadShares(c.n, c.k), c.shares) << c.n << " on " << c.k;
}

TEST_F(HuescanView, ClusterThreadsClusterEveryEventOfASecondAlsoBeyondTheBuffer)
{
    ASSERT_NE(readyTpx3(), nullptr);
    ViewHuescan* v = prepared();
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(v->mDev);
    struct Case {
        uint64_t events;
        int threads;
        uint64_t limit;
    };
    // 1,000,003 on four threads: the remainder goes to the last; 2,500 with a buffer of
    // 1,000 go in three parts through a buffer that never grows beyond it.
    const Case cases[] = {{1000003, 4, 50000000}, {2500, 2, 1000}, {400000, 4, 50000000}};
    for (const Case& c : cases) {
        // Prepares the accumulated data anew for each case, so that one case does not build on the
        // counts of the one before.
        ASSERT_TRUE(v->prepareData());
        v->mClusterThreadCount = c.threads;
        v->mPixelBufferLimit = c.limit;
        v->mProcessedPixels = 0;
        v->mAbort = false;
        std::vector<zv::_Tpx3Pixel> events = spreadEvents(c.events);
        Tpx3Run run;
        // The threads have to exist before events are handed out. Then the order is: hand out,
        // wait for the cluster threads, wait for the pool, and only then read the counters; the
        // run object goes out of scope at the end of the pass, when no thread may still use it.
        v->createClusterThreads(run, tpx3);
        ASSERT_EQ(run.threads.size(), size_t(c.threads));
        EXPECT_TRUE(v->clusterEvents(run, tpx3, events.data(), nullptr, c.events, false));
        EXPECT_TRUE(v->waitClusterThreads(run, false));
        run.pool.waitForDone();
        EXPECT_EQ(v->mProcessedPixels.load(), c.events) << c.events;
        EXPECT_EQ(v->mRunningThreads, 0);
        // The buffer may grow only up to the limit. The 2,500 events of the second case therefore
        // pass through it as 1,000, 1,000 and 500.
        EXPECT_LE(run.capacity, c.limit);
        // Parts below 500,000 events go to the first thread alone.
        if (std::min(c.events, c.limit) < 500000)
            EXPECT_EQ(run.threads[1]->count, 0u);
    }
}

TEST_F(HuescanView, BackwardTimeJumpFinishesTheFirstStreamBeforeTheNext)
{
    ViewHuescan* v = prepared();
    struct Case {
        double first, second;
        const char* firstFrame;
    };
    // A jump back by more than 500 us starts a new batch: the earlier stream is logged
    // first. A forward step is one batch, ordered by time.
    const Case cases[] = {{1000000, 100000, "Frame 1 (1000000.000000"}, {100000, 1000000, "Frame 1 (100000.000000"}};
    for (const Case& c : cases) {
        ASSERT_TRUE(v->prepareData());
        const std::string log = freshDir() + "/jump.clog";
        v->mOutputFile = QString::fromStdString(log);
        // Frame numbers and log time carry on from one call to the next. Both are reset so that
        // the first frame of each case is number 1 again.
        v->mClogFrameIndex = 0;
        v->mClogTime = 0;
        // Pixels 300 and 900 lie at row 1, column 44 and row 3, column 132, so they cannot touch
        // and make two clusters in either case.
        zv::_Tpx3Pixel events[2] = {{c.first, 20.0f, 300}, {c.second, 30.0f, 900}};
        t3cl::Tpx3Clusterer clusterer(256, 256);
        EXPECT_EQ(v->analyzeTpx3Pixels(&clusterer, events, 2, true), 0);
        const std::vector<std::string> lines = linesOf(log);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind(c.firstFrame, 0), 0u) << lines[0];
        EXPECT_EQ(globalTotal(v), 2u);
    }
    v->mOutputFile.clear();
}

TEST_F(HuescanView, PixelsOutsideTheLayoutMapAreSkipped)
{
    ViewHuescan* v = prepared();
    // A 256 x 256 layout ends at index 65535. 70000 is just an index too large, while 0xFFFFFFFF
    // would turn into -1 as a signed number and wrap to 0 if one were added. Only index 5 counts.
    zv::_Tpx3Pixel events[3] = {{100, 20.0f, 70000}, {200, 30.0f, 0xFFFFFFFFu}, {300, 40.0f, 5}};
    t3cl::Tpx3Clusterer clusterer(256, 256);
    v->analyzeTpx3Pixels(&clusterer, events, 3, true);
    EXPECT_EQ(globalTotal(v), 1u);
}

TEST_F(HuescanView, NoisyPixelMaskingMasksThePixelFarAboveTheMean)
{
    zv::IDevTpx3* tpx3 = readyTpx3();
    ASSERT_NE(tpx3, nullptr);
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    // Masking changes the configuration on the device itself, so a copy is taken first and set
    // again at the end. The copy belongs to the test, which destroys it after setting it.
    zv::IMpxPixCfg* kept = tpx3->createCopyOfPixCfg();
    ASSERT_NE(kept, nullptr);
    std::vector<zv::_Tpx3Pixel> events;
    // Pixels 1000 to 1099 get one hit each and pixel 4242 gets 50. Over the 101 pixels hit that is
    // a mean of about 1.5, so 4242 stands far out while a pixel with a single hit has to stay
    // unmasked.
    for (uint32_t i = 0; i < 100; ++i)
        events.push_back({double(i), 10.0f, 1000 + i});
    for (int i = 0; i < 50; ++i)
        events.push_back({double(i), 10.0f, 4242});
    events.push_back({1, 10.0f, 70000}); // beyond the matrix: not counted
    EXPECT_EQ(v->maskNoisePixels(tpx3, events.data(), events.size(), 10), 0);
    EXPECT_TRUE(tpx3->pixCfg()->isMasked(4242));
    EXPECT_FALSE(tpx3->pixCfg()->isMasked(1000));
    tpx3->setPixCfg(kept);
    kept->destroy();
    EXPECT_FALSE(tpx3->pixCfg()->isMasked(4242));
}

TEST_F(HuescanView, HitRateWithoutSubFramesIsZero)
{
    zv::IDevTpx3* tpx3 = readyTpx3();
    ASSERT_NE(tpx3, nullptr);
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    simhw::ISimDev* sim = simhw::control(tpx3->privateInterface());
    ASSERT_NE(sim, nullptr);
    ASSERT_NE(sim->pixelSetup(), nullptr);
    const uint32_t type = sim->pixelSetup()->frameType;
    // With plain 32-bit frames the test frame has no sub-frames to count events in. The former
    // type is put back right after the measurement, since the simulated device is shared between
    // tests.
    sim->pixelSetup()->frameType = ZV_FRAMETYPE_U32;
    const double rate = v->getHitRate(tpx3, 0.2);
    sim->pixelSetup()->frameType = type;
    EXPECT_EQ(rate, 0);
    // No device is answered with a rate of 0 too, not with a crash.
    EXPECT_EQ(v->getHitRate(nullptr, 0.2), 0);
}

TEST_F(HuescanView, DestroyingTheViewDuringARunStopsAndWaits)
{
    zv::IDevTpx3* tpx3 = readyTpx3();
    ASSERT_NE(tpx3, nullptr);
    const uint8_t mode = tpx3->operationMode();
    ViewHuescan* v = open(ZV_DEVTYPE_TPX3);
    v->mClusterThreadCount = 2;
    ASSERT_EQ(v->startMeasurement(0.1, 0, QString(), true, false), 0);
    // One measured second shows that the threads are running when the view goes away.
    ASSERT_TRUE(waitUntil([v] { return v->mMeasTime >= 1; }, 20000));
    QElapsedTimer timer;
    timer.start();
    // Destroys the view in the middle of its run. The pointer v must not be used from here on, so
    // the checks below look at the device only. GoogleTest calls TearDown() again after the test
    // body, so the fixture's version has to bear a second call.
    TearDown();
    // The destructor has to wait for the run's threads, but the wait is bounded.
    EXPECT_LT(timer.elapsed(), 10500);
    EXPECT_EQ(tpx3->operationMode(), mode);
    expectParamsRestored(tpx3);
}

// ---- frame devices -------------------------------------------------------------------------

TEST_F(HuescanView, FrameDevicesRunToTheirMeasurementTimeAndGoIdle)
{
    for (int type : {ZV_DEVTYPE_MPX2, ZV_DEVTYPE_TPX2}) {
        ViewHuescan* v = open(type);
        Recorder rec(v);
        ASSERT_EQ(v->startMeasurement(0.05, 0.3, QString(), true, false), 0) << type;
        ASSERT_TRUE(waitUntil([v] { return !v->mRunning; }, 20000)) << type;
        auto* mpx = dynamic_cast<zv::IDevMpx*>(v->mDev);
        // The view can go idle before the device has finished its last frame. Waiting for the
        // device as well keeps a running acquisition out of the teardown and the next pass.
        ASSERT_TRUE(waitUntil([mpx] { return !mpx->isAcquisitionRunning(); }, 10000));
        spin(50);
        EXPECT_EQ(v->mProgressBar->value, 100) << type;
        EXPECT_FALSE(rec.progress.empty());
        EXPECT_EQ(v->ui->btStartStop->text(), "Start");
        EXPECT_TRUE(v->ui->btReplay->isEnabled());
        // Closes this view so that the next device type starts with a fresh one.
        TearDown();
    }
}

TEST_F(HuescanView, FrameDeviceWithoutMeasurementTimeRunsUntilStoppedWithoutProgress)
{
    ViewHuescan* v = open(ZV_DEVTYPE_MPX2);
    Recorder rec(v);
    const std::string log = freshDir() + "/frames.clog";
    ASSERT_EQ(v->startMeasurement(0.02, 0, QString::fromStdString(log), true, false), 0);
    // Every accumulated frame goes to the frame log.
    ASSERT_TRUE(waitUntil([v] { return v->mClogFrameIndex >= 2; }, 10000));
    EXPECT_TRUE(v->mRunning);
    v->stopMeasurement();
    // For a frame device mRunning is already false when stopMeasurement() returns. A Timepix3 run
    // has to be waited for instead.
    EXPECT_FALSE(v->mRunning);
    // The device's abort is asked aside, never waited for on the GUI thread.
    auto* mpx = dynamic_cast<zv::IDevMpx*>(v->mDev);
    EXPECT_TRUE(waitUntil([mpx] { return !mpx->isAcquisitionRunning(); }, 10000));
    spin(20);
    EXPECT_TRUE(rec.progress.empty());
    // Without a measurement time no progress signal is sent, yet the bar itself stands at 100 once
    // the run is over.
    EXPECT_EQ(v->mProgressBar->value, 100);
}

TEST_F(HuescanView, FrameDeviceThatRefusesTheStartLeavesTheViewIdle)
{
    ViewHuescan* v = open(ZV_DEVTYPE_MPX2);
    simhw::ISimDev* sim = simhw::control(v->mDev->privateInterface());
    ASSERT_NE(sim, nullptr);
    sim->pixelSetup()->script.refuseStart = -1008;
    const int rc = v->startMeasurement(0.05, 0.3, QString(), true, false);
    const bool idle = waitUntil([v] { return !v->mRunning; }, 10000);
    // Reset before any ASSERT can leave the test, so that later tests find a device that starts
    // again.
    sim->pixelSetup()->script.refuseStart = 0;
    auto* mpx = dynamic_cast<zv::IDevMpx*>(v->mDev);
    ASSERT_TRUE(waitUntil([mpx] { return !mpx->isAcquisitionRunning(); }, 10000));
    // The refusal comes either from the start itself or from the acquisition thread.
    EXPECT_LE(rc, 0);
    ASSERT_TRUE(idle);
    spin(20);
    EXPECT_TRUE(v->statusText().startsWith("Acquisition failed (")) << v->statusText().toStdString();
    EXPECT_EQ(v->ui->btStartStop->text(), "Start");
    EXPECT_TRUE(v->ui->btStartStop->isEnabled());
}

// ---- replays -------------------------------------------------------------------------------

TEST_F(HuescanView, ReplayOfAHeaderOnlyPixelFileReportsTheWholeFile)
{
    ViewHuescan* v = open(ZV_DEVTYPE_DATADEV);
    const std::string dir = freshDir();
    const std::string header = dir + "/header.t3pa", empty = dir + "/empty.t3pa";
    // The temporary streams close at the end of their statements, so both files are complete
    // before the replay opens them. The second stream is made with braces because, with
    // parentheses, the statement would declare a variable named empty.
    std::ofstream(header) << kT3paHeader;
    std::ofstream{empty};
    for (const std::string& path : {header, empty}) {
        Recorder rec(v);
        ASSERT_EQ(v->replayData({QString::fromStdString(path)}, QString()), 0);
        ASSERT_TRUE(replayDone(v));
        spin(20);
        ASSERT_FALSE(rec.progress.empty()) << path;
        // Even a file of zero bytes, which has no size to take a share of, must end at 100 and not
        // exceed it on the way.
        EXPECT_EQ(rec.progress.back(), 100) << path;
        for (int p : rec.progress)
            EXPECT_LE(p, 100);
        EXPECT_EQ(globalTotal(v), 0u);
    }
}

TEST_F(HuescanView, ReplayOfTenBinaryFramesReportsTenToNinety)
{
    ViewHuescan* v = open(ZV_DEVTYPE_DATADEV);
    const std::string path = freshDir() + "/ten.bmf";
    zv::IBinaryMultiMpxFrame* multi = core()->dataMgr()->createBinaryMultiFrame();
    ASSERT_NE(multi, nullptr);
    // Room for ten frames of 65,536 pixels with 2 bytes each, 1,310,720 bytes in one block.
    ASSERT_EQ(multi->init(256, 256, ZV_FRAMETYPE_I16, 10 * 65536 * 2, 0), 0);
    auto* pixels = reinterpret_cast<int16_t*>(multi->rawData());
    std::memset(pixels, 0, 10 * 65536 * 2);
    for (int f = 0; f < 10; ++f)
        pixels[f * 65536 + 1000] = 25;
    // The buffer was filled directly through the raw pointer, so the number of valid frames has to
    // be stated before saving.
    ASSERT_EQ(multi->setFrameCount(10), 0);
    ASSERT_EQ(multi->save(path.c_str(), ZV_FTYPE_BINARY_MULTIFRAME, 0), 0);
    multi->destroy();
    Recorder rec(v);
    ASSERT_EQ(v->replayData({QString::fromStdString(path)}, QString()), 0);
    ASSERT_TRUE(replayDone(v));
    spin(20);
    // Ten frames give nine reports: neither 0 nor 100 is sent for this kind of file, unlike a
    // pixel file, which ends at 100.
    EXPECT_EQ(rec.progress, (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90}));
    EXPECT_EQ(globalTotal(v), 10u);
    // After a replay without a measurement the saves stay disabled.
    EXPECT_FALSE(v->ui->btSaveDataFrames->isEnabled());
    EXPECT_EQ(v->ui->btReplay->text(), "Replay data");
}

TEST_F(HuescanView, ReplayedClusterLogsAreCalibratedOnlyWhenTheyHoldTimesOverThreshold)
{
    ViewHuescan* v = open(ZV_DEVTYPE_DATADEV);
    // E = 2 ToT: v = a E with a = 0.5.
    for (Buffer<double>* m : {&v->mCalibA, &v->mCalibB, &v->mCalibC, &v->mCalibT}) {
        // All four maps need one value per pixel. With b, c and t at 0 only the factor a is left
        // in the calibration.
        m->resize(65536);
        std::fill(m->data, m->data + 65536, 0.0);
    }
    std::fill(v->mCalibA.data, v->mCalibA.data + 65536, 0.5);
    const std::string dir = freshDir();
    struct Case {
        const char* pixels;
        int bin;
    };
    // The decimals decide: 20.5 is taken as an energy and stays, 20 is a whole number and is taken
    // as a time over threshold, which becomes 20 / 0.5 = 40. With bins 10 wide these fall into
    // bins 2 and 4. The bin number also keeps the two file names apart.
    const Case cases[] = {{"[10, 10, 20.5] ", 2}, {"[10, 10, 20] ", 4}};
    for (const Case& c : cases) {
        const std::string path = dir + "/c" + std::to_string(c.bin) + ".clog";
        std::ofstream(path) << "Frame 1 (0.000000, 1.000000 s)\n" << c.pixels << "\n";
        ASSERT_EQ(v->replayData({QString::fromStdString(path)}, QString()), 0);
        ASSERT_TRUE(replayDone(v));
        EXPECT_EQ(globalTotal(v), 1u);
        EXPECT_EQ(v->mGlobalSpectrum.data[c.bin], 1u) << c.pixels;
    }
}

TEST_F(HuescanView, ReplayOfTwoPixelFilesWritesOneLogWithContinuingFrames)
{
    ViewHuescan* v = open(ZV_DEVTYPE_DATADEV);
    const std::string dir = freshDir();
    // Two clusters per file, far apart in time: each starts a log frame.
    writeT3p(dir + "/a.t3p", {{1000, 40, 10}, {2000, 4000000, 12}});
    writeT3p(dir + "/b.t3p", {{3000, 8000000, 14}, {4000, 12000000, 16}});
    const std::string log = dir + "/out.clog";
    ASSERT_EQ(v->replayData({QString::fromStdString(dir + "/a.t3p"), QString::fromStdString(dir + "/b.t3p")},
                            QString::fromStdString(log)),
              0);
    ASSERT_TRUE(replayDone(v));
    std::vector<int> frames;
    for (const std::string& line : linesOf(log)) {
        unsigned n = 0;
        // Lines with pixels do not match the pattern and give 0, so only the frame headers are
        // collected.
        if (std::sscanf(line.c_str(), "Frame %u", &n) == 1)
            frames.push_back(int(n));
    }
    // Two frames come from each file, and the second file goes on with 3 and 4 where a restart
    // would give 1 and 2 again.
    EXPECT_EQ(frames, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(globalTotal(v), 4u);
}

TEST_F(HuescanView, ReplayExtensionsAreCaseSensitiveAndBadFilesAreSkipped)
{
    ViewHuescan* v = open(ZV_DEVTYPE_DATADEV);
    const std::string dir = freshDir();
    const std::string upper = dir + "/loud.T3PA";
    std::ofstream(upper) << kT3paHeader << "0\t300\t40\t25\t0\t0\n";
    // An extension in capitals is not recognized: the file is passed over with result 0, while a
    // path that cannot be opened gives -1.
    EXPECT_EQ(v->loadAndProcessDataFromFile(upper.c_str()), 0);
    EXPECT_EQ(v->loadAndProcessDataFromFile((dir + "/missing.t3pa").c_str()), -1);
    EXPECT_EQ(v->loadAndProcessDataFromFile((dir + "/missing.clog").c_str()), -1);

    // An unreadable file of the list is reported and the next one follows; indexes beyond the
    // chip and times running backwards do not get in the way.
    const std::string good = dir + "/good.t3pa";
    // Of these four rows two count: pixel 300 and pixel 900, the latter with a time far before its
    // predecessor. Index 70000 is beyond the chip, and the last row breaks off after three of six
    // numbers. A third cluster in the total would mean that loud.T3PA had been read after all.
    std::ofstream(good) << kT3paHeader << "0\t300\t400000\t25\t0\t0\n"
                        << "1\t70000\t400010\t25\t0\t0\n"
                        << "2\t900\t40\t30\t0\t0\n"
                        << "3\t1200\t41";
    Recorder rec(v);
    ASSERT_EQ(v->replayData({QString::fromStdString(dir + "/missing.t3pa"), QString::fromStdString(upper),
                             QString::fromStdString(good)},
                            QString()),
              0);
    ASSERT_TRUE(replayDone(v));
    spin(20);
    EXPECT_TRUE(rec.hasStatus(QString::fromStdString("Cannot read file " + dir + "/missing.t3pa")));
    EXPECT_TRUE(rec.hasStatus(QString::fromStdString("Procesing file " + good + "...")));
    EXPECT_EQ(globalTotal(v), 2u);
}

TEST_F(HuescanView, DamagedOrForeignPixelListEndsThereAndTheStatusBarSaysWhy)
{
    ViewHuescan* v = open(ZV_DEVTYPE_DATADEV);
    const std::string dir = freshDir();
    const auto write = [&](const char* name, const std::string& body) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << body;
        return path;
    };
    // The lambda returns nothing, which the ASSERT macros require. A failing ASSERT leaves only
    // the lambda, so the checks after the call still run.
    const auto replay = [&](const std::vector<std::string>& paths) {
        QList<QString> files;
        for (const std::string& p : paths)
            files.append(QString::fromStdString(p));
        ASSERT_EQ(v->replayData(files, QString()), 0);
        ASSERT_TRUE(replayDone(v));
        spin(20);
    };

    // Row 151 of 300 damaged: the 50 clusters of the 150 rows before it are accumulated, the
    // status bar keeps the reason with the file and the row.
    const std::string damaged = write("damaged.t3pa", t3pafix::clusterRows(300, 151));
    replay({damaged});
    EXPECT_EQ(globalTotal(v), 50u);
    EXPECT_EQ(v->statusText().toStdString(),
              "Replay finished; 1 of 1 files could not be read (first: " + damaged + "). Row 151 of the file (" +
                  damaged + ") does not hold six numbers: the rest of the file is not read.");

    // Random bytes before a good file: the good one is accumulated whole, the random one is
    // the file not read.
    const std::string random = write("random.t3pa", t3pafix::randomBytes(4096));
    const std::string good = write("good.t3pa", t3pafix::clusterRows(30));
    replay({random, good});
    EXPECT_EQ(globalTotal(v), 10u);
    const std::string status = v->statusText().toStdString();
    // The reason given after this head depends on the random bytes, so only the fixed beginning is
    // compared in full, and the rest is searched for the file's name.
    const std::string head = "Replay finished; 1 of 2 files could not be read (first: " + random + "). ";
    EXPECT_EQ(status.substr(0, head.size()), head) << status;
    EXPECT_NE(status.find("of the file (" + random + ")"), std::string::npos) << status;

    // A list that ends before its first row, and one whose last row is cut.
    replay({write("empty.t3pa", t3pafix::header()), write("cut.t3pa", t3pafix::clusterRows(12) + "12\t7\t10")});
    // Both files count as not read, but only the first one is named with its reason. The cut file
    // still contributes its 12 whole rows, which are 4 clusters.
    EXPECT_EQ(v->statusText().toStdString(), "Replay finished; 2 of 2 files could not be read (first: " + dir +
                                                 "/empty.t3pa). The file (" + dir + "/empty.t3pa) holds no pixel rows.");
    EXPECT_EQ(globalTotal(v), 4u);

    // The good file alone leaves the status bar empty.
    replay({good});
    EXPECT_EQ(v->statusText(), "");
    // 10 and not 14: a replay starts from empty data and does not add to the one before.
    EXPECT_EQ(globalTotal(v), 10u);
}

TEST_F(HuescanView, ReplayedFramesOfAnotherSizeThanTheFirstFileAreSkipped)
{
    ViewHuescan* v = open(ZV_DEVTYPE_DATADEV);
    const std::string dir = freshDir();
    zv::IDataMgr* data = core()->dataMgr();
    struct File {
        uint32_t size;
        std::string path;
    };
    // The order matters: the first file sets the size for the whole replay, so the 512-wide frame
    // is the one that does not fit.
    const File files[] = {{256, dir + "/small.zmf"}, {512, dir + "/large.zmf"}};
    for (const File& f : files) {
        zv::IMpxFrame* frame = data->createFrame(f.size, f.size, ZV_FRAMETYPE_I16);
        ASSERT_NE(frame, nullptr);
        frame->fillWithZeros();
        // Two pixels far from each other in either size, so each frame holds two clusters. A total
        // of 4 would mean that the large frame had been accumulated as well.
        frame->dataI16(0)[300] = 25;
        frame->dataI16(0)[5000] = 30;
        ASSERT_EQ(data->saveData(frame, f.path.c_str(), 0), 0) << f.path;
        frame->destroy();
    }
    ASSERT_EQ(v->replayData({QString::fromStdString(files[0].path), QString::fromStdString(files[1].path)},
                            QString()),
              0);
    ASSERT_TRUE(replayDone(v));
    EXPECT_EQ(v->mWidth, 256u);
    EXPECT_EQ(globalTotal(v), 2u);
}

TEST_F(HuescanView, ReplayWithACalibrationOfAnotherSizeIsRefused)
{
    ViewHuescan* v = open(ZV_DEVTYPE_DATADEV);
    for (Buffer<double>* m : {&v->mCalibA, &v->mCalibB, &v->mCalibC, &v->mCalibT}) {
        // 512 x 512 values per map, while the pixel file belongs to a chip of 256 x 256, so the
        // coefficients cannot be matched to its pixels.
        m->resize(512 * 512);
        std::fill(m->data, m->data + 512 * 512, 1.0);
    }
    const std::string path = freshDir() + "/p.t3pa";
    std::ofstream(path) << kT3paHeader;
    // The refusal is shown in a modal box that holds up replayData(), so the answer has to be
    // armed before the call.
    answerBox("OK");
    EXPECT_EQ(v->replayData({QString::fromStdString(path)}, QString()), -1);
    spin(20);
    EXPECT_FALSE(v->mReplaying);
    EXPECT_EQ(v->ui->btReplay->text(), "Replay data");
    EXPECT_TRUE(v->ui->btReplay->isEnabled());
    // The check comes before the per-pixel data is sized: a refused replay has allocated no
    // spectra.
    EXPECT_EQ(v->mSpectra.size, 0u);
}

TEST_F(HuescanView, StopOfAReplayEndsItAfterTheFileInWork)
{
    ViewHuescan* v = open(ZV_DEVTYPE_DATADEV);
    const std::string dir = freshDir();
    std::vector<std::tuple<uint32_t, uint64_t, uint16_t>> events;
    // 300,000 single-pixel events per file. Listed twenty times, the file makes 6,000,000 events,
    // enough work for the replay to be still running when the button is clicked.
    for (uint32_t i = 0; i < 300000; ++i)
        events.emplace_back((i * 40503u) % 65536u, 40 + uint64_t(i) * 4, 20);
    writeT3p(dir + "/big.t3p", events);
    QList<QString> files;
    for (int i = 0; i < 20; ++i)
        files.append(QString::fromStdString(dir + "/big.t3p"));
    ASSERT_EQ(v->replayData(files, QString()), 0);
    EXPECT_EQ(v->ui->btReplay->text(), "Abort");
    EXPECT_EQ(v->startMeasurement(0.1, 1, QString(), true, false), -1);
    // The Replay button of a running replay stops it.
    v->on_btReplay_clicked();
    // The click only asks for the end. The button stays disabled until the file in work is done,
    // and then becomes the Replay button again.
    EXPECT_FALSE(v->ui->btReplay->isEnabled());
    ASSERT_TRUE(replayDone(v));
    // A replay that ignored the stop would count up to 20 x 300,000 clusters; a smaller total
    // shows that files at the end of the list were left out.
    EXPECT_LT(globalTotal(v), 20u * 300000u);
    EXPECT_EQ(v->ui->btReplay->text(), "Replay data");
    EXPECT_TRUE(v->ui->btReplay->isEnabled());
}
