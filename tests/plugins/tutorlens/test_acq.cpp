// Measurements of the education controller on the simulated Timepix and Timepix3 devices:
// detector modes, the running sum, the display throttle, the count-rate trimming of a
// planned measurement, Timepix3 sub-frames, the tool tip's ratios and the controller going
// away during a measurement.
#include <gtest/gtest.h>

#include <QTabBar>

#include <atomic>
#include <cmath>
#include <chrono>
#include <memory>
#include <vector>

#include "qmpxframe.h"
#include "tlhost.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxPixCfg.h"
#include "zv/containers.h"

using namespace tltest;
using PluginTutorlens::DevCtrlMpx;

namespace {

struct Rig {
    explicit Rig(zv::IDevMpx* device = timepixDevice()) : ctrl(new TestCtrl(core(), device, &frame, &tabs))
    {
        QObject::connect(ctrl.get(), &DevCtrlMpx::acqAllFinished, &frame, [this](int rc) { results.push_back(rc); });
        // Runs on the event thread at the hand-over, when the current frame is the one handed.
        QObject::connect(
            ctrl.get(), &DevCtrlMpx::sigShowFrame, ctrl.get(),
            [this] {
                zv::RefData<zv::IMpxFrame> f;
                f.adopt(ctrl->currentFrame());
                handed.push_back(f ? f->max(nullptr) : -1);
            },
            Qt::DirectConnection);
    }
    bool run(double time, unsigned long count, PluginTutorlens::MeasMode mode, int timeoutMs = 20000)
    {
        const size_t before = results.size();
        ctrl->startAcq(time, count, mode);
        const bool ended = waitUntil([&] { return results.size() > before; }, timeoutMs);
        spin(50); // the last queued display
        return ended;
    }
    QMpxFrame frame;
    QTabBar tabs;
    std::unique_ptr<TestCtrl> ctrl;
    std::vector<int> results;
    std::vector<double> handed;
};

zv::IMpx2TpxPixCfg* tpxCfg() { return dynamic_cast<zv::IMpx2TpxPixCfg*>(timepixDevice()->pixCfg()); }

} // namespace

TEST(TutorlensAcq, ImagingRunCountsWithoutCalibrationAndSumsTheHeldFrames)
{
    Rig r;
    ASSERT_NE(tpxCfg(), nullptr);
    tpxCfg()->setModeAll(ZV_TPXMODE_TOT);
    ASSERT_TRUE(r.run(0.01, 10, PluginTutorlens::MeasModeImaging));
    EXPECT_EQ(r.results, std::vector<int>{0});
    EXPECT_EQ(tpxCfg()->modeAll(), ZV_TPXMODE_MEDIPIX);
    EXPECT_FALSE(dynamic_cast<zv::IDevMpx2*>(timepixDevice())->isUsingCalibration());

    ASSERT_EQ(r.ctrl->heldFrameCount(), 10u);
    double heldSum = 0;
    for (unsigned i = 0; i < 10; ++i) {
        zv::RefData<zv::IMpxFrame> f = r.ctrl->acqFrame(i);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->max(nullptr), i + 1.0);
        heldSum += f->sum(nullptr);
    }
    zv::RefData<zv::IMpxFrame> sum;
    sum.adopt(r.ctrl->sumFrame());
    EXPECT_EQ(sum->sum(nullptr), heldSum);
    EXPECT_EQ(sum->max(nullptr), 55);
    // The first frame of the measurement is handed to the display, whatever came before.
    ASSERT_FALSE(r.handed.empty());
    EXPECT_EQ(r.handed.front(), 1);
    EXPECT_GE(r.ctrl->mDisplayCount.load(), 1);
    // Imaging classifies nothing.
    EXPECT_EQ(r.ctrl->classTotal(0), 0u);

    // Tracking puts the Timepix into time over threshold; the uniform frames are one round
    // track each.
    ASSERT_TRUE(r.run(0.01, 3, PluginTutorlens::MeasModeTracking));
    EXPECT_EQ(tpxCfg()->modeAll(), ZV_TPXMODE_TOT);
    EXPECT_EQ(r.ctrl->classTotal(0), 3u);
    EXPECT_EQ(r.ctrl->classTotal(1), 3u);
    tpxCfg()->setModeAll(ZV_TPXMODE_MEDIPIX);

    // A second run starts from an empty sum.
    ASSERT_TRUE(r.run(0.01, 2, PluginTutorlens::MeasModeImaging));
    sum.adopt(r.ctrl->sumFrame());
    EXPECT_EQ(sum->max(nullptr), 3);
    EXPECT_EQ(r.handed.back() >= 0, true);

    // With the sum shown, the sum is the current frame; off again, the last frame.
    r.ctrl->setShowSumFrame(true);
    zv::RefData<zv::IMpxFrame> cur;
    cur.adopt(r.ctrl->currentFrame());
    EXPECT_EQ(cur->max(nullptr), 3);
    r.ctrl->setShowSumFrame(false);
    cur.adopt(r.ctrl->currentFrame());
    EXPECT_EQ(cur->max(nullptr), 2);
}

TEST(TutorlensAcq, MillisecondFramesAreShownAtMostTenTimesASecond)
{
    Rig r;
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.run(0.001, 300, PluginTutorlens::MeasModeImaging, 60000));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    EXPECT_EQ(r.ctrl->heldFrameCount(), 300u);
    ASSERT_FALSE(r.handed.empty());
    EXPECT_EQ(r.handed.front(), 1);
    EXPECT_LE(double(r.handed.size()), seconds * 10 + 2) << seconds << " s";
    EXPECT_LE(r.ctrl->mDisplayCount.load(), int(r.handed.size()) + 1);
}

TEST(TutorlensAcq, PlannedMeasurementKeepsItsWholeCountRateSeries)
{
    Rig r;
    // 100 frames of 0.2 s are planned: the series keep 20 s. The run is stopped at once.
    bool started = false;
    QObject::connect(r.ctrl.get(), &DevCtrlMpx::acqMeasStarted, &r.frame, [&] { started = true; });
    r.ctrl->startAcq(0.2, 100, PluginTutorlens::MeasModeImaging);
    ASSERT_TRUE(waitUntil([&] { return started; }, 10000));
    r.ctrl->stopAcq();
    ASSERT_TRUE(waitUntil([&] { return !r.results.empty(); }, 20000));
    for (int t = 1; t <= 25; ++t) {
        zv::RefData<zv::IMpxFrame> f;
        f.adopt(makeFrame(256, 256, ZV_FRAMETYPE_U32));
        f->dataU32()[5] = 1;
        f->setStartTime(t);
        r.ctrl->analyzeClusters(f.get());
    }
    // Points 1..21 stay (21 - 1 = 20 is not more than 20); each later point drops one.
    PluginTutorlens::RateSeries s = r.ctrl->countRateSeries(0);
    ASSERT_EQ(s.size(), 21u);
    EXPECT_EQ(s.front().first, 5);
    EXPECT_EQ(s.back().first, 25);

    // Ten seconds at least, for a short planned measurement.
    ASSERT_TRUE(r.run(0.001, 1, PluginTutorlens::MeasModeImaging));
    for (int t = 1; t <= 13; ++t) {
        zv::RefData<zv::IMpxFrame> f;
        f.adopt(makeFrame(256, 256, ZV_FRAMETYPE_U32));
        f->dataU32()[5] = 1;
        f->setStartTime(t);
        r.ctrl->analyzeClusters(f.get());
    }
    s = r.ctrl->countRateSeries(0);
    ASSERT_EQ(s.size(), 11u);
    EXPECT_EQ(s.front().first, 3);
}

TEST(TutorlensAcq, Timepix3RunsInEventAndIToTAndClassifiesTheIToTSubFrame)
{
    Rig r(timepix3Device());
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(timepix3Device());
    ASSERT_NE(tpx3, nullptr);
    tpx3->setOperationMode(0);
    ASSERT_TRUE(r.run(0.01, 2, PluginTutorlens::MeasModeTracking));
    EXPECT_EQ(r.results, std::vector<int>{0});
    EXPECT_EQ(tpx3->operationMode(), ZV_TPX3_OPM_EVENT_ITOT);
    EXPECT_EQ(r.ctrl->classTotal(0), 2u);
    ASSERT_EQ(r.tabs.count(), 2);
    EXPECT_EQ(r.tabs.tabText(0), "iToT");
    EXPECT_EQ(r.tabs.tabText(1), "Event");
    zv::RefData<zv::IMpxFrame> sum;
    sum.adopt(r.ctrl->sumFrame());
    ASSERT_EQ(sum->subFrameCount(), 2u);
    zv::PtrList<zv::IMpxFrame*> subs;
    sum->subFrameList(&subs);
    EXPECT_EQ(subs.get(0)->max(nullptr), 3); // 1 + 2
    EXPECT_EQ(subs.get(1)->max(nullptr), 3);

    // A hand-made pair: the "iToT" sub-frame holds one dot, "Event" a round blob. Only the
    // dot is classified.
    r.ctrl->initData();
    zv::RefData<zv::IMpxFrame> pair;
    pair.adopt(makeFrame(256, 256, ZV_FRAMETYPE_U32));
    zv::IMpxFrame* itot = pair->addSubFrame("iToT");
    zv::IMpxFrame* event = pair->addSubFrame("Event");
    itot->init(256, 256, ZV_FRAMETYPE_U32);
    event->init(256, 256, ZV_FRAMETYPE_U32);
    itot->dataU32()[300] = 7;
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x)
            event->dataU32()[(100 + y) * 256 + 100 + x] = 2;
    r.ctrl->setMode(PluginTutorlens::MeasModeTracking);
    r.ctrl->feed(pair.get(), 10);
    EXPECT_EQ(r.ctrl->classTotal(0), 1u);
    EXPECT_EQ(r.ctrl->classTotal(4), 1u);

    // A plain frame on the Timepix3 is summed and classified as it is; the sum's sub-frames
    // stay as they were.
    zv::RefData<zv::IMpxFrame> plain;
    plain.adopt(makeFrame(256, 256, ZV_FRAMETYPE_U32));
    for (int x = 0; x < 10; ++x)
        plain->dataU32()[40 * 256 + x] = 4;
    r.ctrl->feed(plain.get(), 10);
    EXPECT_EQ(r.ctrl->classTotal(3), 1u);
    sum.adopt(r.ctrl->sumFrame());
    EXPECT_EQ(sum->max(nullptr), 4);
    zv::PtrList<zv::IMpxFrame*> subs2;
    sum->subFrameList(&subs2);
    EXPECT_EQ(subs2.get(0)->max(nullptr), 3 + 7);
    EXPECT_EQ(subs2.get(1)->max(nullptr), 3 + 2);
}

TEST(TutorlensAcq, TooltipGivesSnrInTheFirstRectangleAndCnrInLaterOnes)
{
    Rig r;
    zv::RefData<zv::IMpxFrame> f;
    f.adopt(makeFrame(256, 256, ZV_FRAMETYPE_U32));
    uint32_t* d = f->dataU32();
    d[0] = 1, d[1] = 2, d[256] = 3, d[257] = 4;
    d[10 * 256 + 10] = 10, d[10 * 256 + 11] = 10, d[11 * 256 + 10] = 10, d[11 * 256 + 11] = 14;
    r.ctrl->setCurrentFrame(f.get());

    EXPECT_TRUE(r.ctrl->onFrameTooltip(0, 0, 1).isNull());
    r.ctrl->onSelectionRectsChanged({QRect(0, 0, 2, 2), QRect(10, 10, 2, 2)});
    EXPECT_TRUE(r.ctrl->onFrameTooltip(5, 5, 0).isNull());
    // Region 0: 1 2 3 4, mean 2.5, deviation sqrt(1.25); SNR 2.5 / 1.118034.
    EXPECT_EQ(r.ctrl->onFrameTooltip(1, 1, 4),
              "[1,1]=4\nMin, Max: 1, 4\nCount, Total: 4, 10\nMean: 2.5 \u00B1 1.11803\nSNR: 2.23607");
    // Region 1: 10 10 10 14, mean 11, deviation sqrt(3); CNR 8.5 / sqrt(4.25).
    EXPECT_EQ(r.ctrl->onFrameTooltip(11, 11, 14),
              "[11,11]=14\nMin, Max: 10, 14\nCount, Total: 4, 44\nMean: 11 \u00B1 1.73205\nCNR: 4.12311");
    // Overlapping rectangles: the last one in the list wins.
    r.ctrl->onSelectionRectsChanged({QRect(0, 0, 2, 2), QRect(10, 10, 2, 2), QRect(0, 0, 12, 12)});
    zv::Region big{0, 0, 12, 12};
    const double cnr = std::fabs(2.5 - f->mean(&big)) / std::sqrt(1.25 + f->stdDev(&big) * f->stdDev(&big));
    EXPECT_TRUE(r.ctrl->onFrameTooltip(1, 1, 4).endsWith("CNR: " + QString::number(cnr, 'g', 6)))
        << r.ctrl->onFrameTooltip(1, 1, 4).toStdString();
    // Without a frame: an empty text, not the image's own.
    r.ctrl->setCurrentFrame(nullptr);
    const QString none = r.ctrl->onFrameTooltip(1, 1, 4);
    EXPECT_FALSE(none.isNull());
    EXPECT_TRUE(none.isEmpty());
}

TEST(TutorlensAcq, ControllerDestroyedDuringARunIsReachedByNothing)
{
    auto frame = std::make_unique<QMpxFrame>();
    QTabBar tabs;
    auto ctrl = std::make_unique<TestCtrl>(core(), timepixDevice(), frame.get(), &tabs);
    ctrl->startAcq(0.05, 50, PluginTutorlens::MeasModeTracking);
    spin(120);
    ctrl.reset();
    // The device ends its run; its events find no controller.
    ASSERT_TRUE(waitUntil([] { return !timepixDevice()->isAcquisitionRunning(); }, 10000));
    spin(100);
    // The device is usable again by a new controller.
    Rig r;
    ASSERT_TRUE(r.run(0.001, 2, PluginTutorlens::MeasModeImaging));
    EXPECT_EQ(r.results, std::vector<int>{0});
}
