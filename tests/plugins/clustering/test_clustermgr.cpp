// The cluster manager driven through a real core: the simulated hardware library with a
// Timepix and a Timepix3 device, and the file device. Frames and pixel events are made by the
// core's data manager or as plain arrays, and reach the manager through device acquisitions or
// its own entry points. Every wait is bounded.
#include <QApplication>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/t3pafixtures.h"
#include "clustermgr.h"
#include "tpx3packet.h"
#include "qguiparams.h"
#include "simhwlib/simcontrol.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IDevTpx3.h"
#include "zv/IMpxFrame.h"
#include "zv/ISettings.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"
#include "zvcore.h"

using PluginClustering::ClusterMgr;

namespace {

// Root of the temporary folder of this run. main() sets it before the tests start and removes the
// folder after the last one, so fixtures can build paths from it in their member initialisers.
std::string gDir;
// Set by CoreEnvironment once zvInitialize has succeeded, and null again after the core's exit.
// The tests borrow it and do not delete it.
zv::IZarvo* gCore = nullptr;

// Gives the first device of the list with this type. Null means either that there is no such
// device or that it does not implement IDevMpx, because the dynamic_cast then fails; callers
// assert on the result before they use it.
zv::IDevMpx* deviceOfType(int type)
{
    zv::PtrList<zv::IDev*> list;
    gCore->deviceList(&list);
    for (uint32_t i = 0; i < list.size(); ++i)
        if (list.get(i)->deviceType() == type)
            return dynamic_cast<zv::IDevMpx*>(list.get(i));
    return nullptr;
}

// Polls the condition until it holds or the time is over. The condition is tested before the
// clock, so it runs at least once and a change during the last sleep is still seen. It may run
// many times, which matters for conditions with side effects such as Texts::take().
bool waitFor(const std::function<bool()>& pred, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // Keeps the test thread's event loop going, so signals queued to objects of this thread
        // are delivered during the wait. A plain sleep would hold them back.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The status texts a manager reports, from any thread.
struct Texts {
    // Guards lines: texts are added on whichever thread reports them, while the test reads them on
    // its own.
    std::mutex m;
    std::vector<std::string> lines;
    void attach(ClusterMgr& mgr)
    {
        // The direct connection runs the lambda inside the emitting call. A text reported by
        // start() is therefore in lines when start() returns, with no event loop needed, and the
        // tests read it right after the call. The manager is also the context object, so the
        // connection ends with it.
        QObject::connect(&mgr, &ClusterMgr::sigStatusText, &mgr, [this](bool error, const QString& text) {
            std::lock_guard<std::mutex> lock(m);
            // The prefix "E " marks an error and "S " a plain status. Expected texts in the tests
            // include it, so a right text reported with the wrong severity fails too.
            lines.push_back(std::string(error ? "E " : "S ") + text.toStdString());
        }, Qt::DirectConnection);
    }
    // Hands out the texts gathered so far and leaves the list empty, so a text is returned once.
    // Tests call it before a step to drop older texts, and after it to see just what that step
    // reported.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(m);
        return std::exchange(lines, {});
    }
};

// A manager of the simulated Timepix (256 x 256, one chip), per-pixel spectra on.
struct ClusterMgrTest : ::testing::Test {
    // The manager is new for each test, but the device belongs to the core and is shared by the
    // whole program, so what a test leaves on the device is met by the next one.
    void SetUp() override
    {
        dev = deviceOfType(ZV_DEVTYPE_MPX2);
        ASSERT_NE(dev, nullptr);
        mgr = std::make_unique<ClusterMgr>(gCore, dev);
        texts.attach(*mgr);
    }
    // One acquisition of one frame on the device; the manager's listeners run on its thread.
    void acquire(uint64_t expectFrames)
    {
        // A failed ASSERT here leaves acquire() but not the calling test. expectFrames is the
        // total since the manager's last start, not the number of frames to add.
        ASSERT_EQ(dev->doSimpleAcquisition(1, 0.001, 0, nullptr), 0);
        EXPECT_TRUE(waitFor([&] { return mgr->frameCount.load() >= expectFrames; }, 10000));
        // The counter alone does not tell that the frame's other results are in place, so a short
        // pause follows before the tests read the summed frames.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reads one element of a summed frame. A missing frame or an index outside it gives -1, which
    // cannot be mistaken for a sum of counts or energies. The buffer is not deleted here, unlike
    // those that spectrum() hands out.
    double at(int type, uint64_t index)
    {
        Buffer<double>* frame = nullptr;
        EXPECT_TRUE(mgr->doubleFrame(type, 0, &frame, 0));
        return frame && index < frame->size ? frame->data[index] : -1;
    }
    // Takes index, energy, time, while the struct is filled as time, energy, index. The swap is
    // made here once, so the event lists below read position first.
    zv::_Tpx3Pixel ev(uint32_t index, float tot, double toa) { return zv::_Tpx3Pixel{toa, tot, index}; }

    // Owned by the core.
    zv::IDevMpx* dev = nullptr;
    std::unique_ptr<ClusterMgr> mgr;
    Texts texts;
};

// Writes the values in index order, separated by spaces, as a matrix file for masks and
// calibrations: 65536 values for a 256 x 256 frame. The stream closes when the function returns,
// so the file is complete before a manager opens it.
std::string writeMatrix(const std::string& name, const std::vector<double>& values)
{
    const std::string path = gDir + "/" + name;
    std::ofstream out(path);
    for (double v : values)
        out << v << ' ';
    return path;
}

} // namespace

// ---- parameter trees --------------------------------------------------------------------------

TEST(GuiParams, SaveAndLoadThroughIniStore)
{
    int count = 7;
    double step = 2.5;
    bool on = true;
    std::string text = "Grüße ✓ µm";
    int fixed = 3;
    // The tree keeps pointers to the variables above and reads and writes through them. It is
    // declared after them and so destroyed before them.
    QGuiParams params;
    params.addInt("Group", "count", "Count", &count, 0, 100, true);
    params.addDouble("Group", "step", "Step", &step, 0, 100, true);
    params.addBool("Other", "on", "On", &on, true);
    params.addString("Other", "text", "Text", &text, true);
    params.addInt("Other", "fixed", "Fixed", &fixed, 0, 100, false);
    // Five rows in two groups: the model's top level has one row per group, not one per parameter.
    EXPECT_EQ(params.groups.size(), 2u);
    EXPECT_EQ(params.model.rowCount(), 2);

    zv::IDev* device = deviceOfType(ZV_DEVTYPE_MPX2);
    zv::ISettings* store = gCore->createPluginSettings("clustertest", device, 0);
    ASSERT_NE(store, nullptr);
    // The INI store writes only over a file that exists.
    std::ofstream(store->getFilePath()).close();
    // This fills the store in memory; the save() below is what puts it into the file that the
    // second store loads.
    params.saveToSettings(store);
    ASSERT_EQ(store->save(), 0);
    EXPECT_EQ(store->getInt("Group", "count", -1), 7);
    EXPECT_DOUBLE_EQ(store->getDouble("Group", "step", -1), 2.5);
    EXPECT_EQ(store->getString("Other", "on", ""), "true") << "a boolean is stored as a boolean";
    EXPECT_EQ(store->getInt("Other", "fixed", -1), 3);
    // The file now holds 9 for the read-only row while its variable holds 3. The two differ on
    // purpose, so the checks after loading can tell the shown value from the variable.
    store->setInt("Other", "fixed", 9);
    ASSERT_EQ(store->save(), 0);
    store->destroy();

    // The variables are wiped first, so values that come back right must have come from the file.
    count = 0;
    step = 0;
    on = false;
    text.clear();
    // A second store for the same name and device opens the same file, which shows that the values
    // survived on disk and not just in the first object.
    zv::ISettings* again = gCore->createPluginSettings("clustertest", device, 0);
    ASSERT_EQ(again->load(), 0);
    params.loadFromSettings(again);
    again->destroy();
    EXPECT_EQ(count, 7);
    EXPECT_DOUBLE_EQ(step, 2.5);
    EXPECT_TRUE(on);
    EXPECT_EQ(text, "Grüße ✓ µm");
    // A read-only row shows the stored value while its variable keeps its own.
    EXPECT_EQ(fixed, 3);
    // Rows are found under the group and the name joined by an underscore.
    EXPECT_EQ(params.properties["Other_fixed"]->getValue().toInt(), 9);

    // A missing key keeps the variable's value.
    zv::ISettings* empty = gCore->createSettings((gDir + "/none.ini").c_str(), 0);
    ASSERT_NE(empty, nullptr);
    params.loadFromSettings(empty);
    empty->destroy();
    EXPECT_EQ(count, 7);
}

TEST(GuiParams, EditorWritesBackAtOnceExceptReadOnlyRows)
{
    int value = 1, fixed = 4;
    double ratio = 0.5;
    QGuiParams params;
    params.addInt("G", "value", "Value", &value, 0, 10, true);
    params.addInt("G", "fixed", "Fixed", &fixed, 0, 10, false);
    params.addDouble("G", "ratio", "Ratio", &ratio, 0, 10, true);
    // An edit through the model reaches the variable within the call; getFromGui() is not needed
    // for it.
    EXPECT_TRUE(params.model.setData(params.properties["G_value"], 6));
    EXPECT_EQ(value, 6);
    params.model.setData(params.properties["G_ratio"], 3.25);
    EXPECT_DOUBLE_EQ(ratio, 3.25) << "a double row must not be read as an integer row";
    // Both ways back from the row to the variable are taken by hand: the editor's notification and
    // the collective read. The read-only row holds 8, and neither may carry it into the variable.
    params.properties["G_fixed"]->setValue(8);
    params.onDataChangedByEditor(params.properties["G_fixed"]);
    params.getFromGui();
    EXPECT_EQ(fixed, 4);
    params.clear();
    EXPECT_TRUE(params.properties.empty());
    EXPECT_EQ(params.model.rowCount(), 0);
}

TEST_F(ClusterMgrTest, ManagerSettingsRoundTrip)
{
    // These are plain fields, and setting them does not touch the rows. Without the setToGui()
    // calls below, saving would take the rows' old values and overwrite the fields.
    mgr->maxSize = 55;
    mgr->xrfMinVol = 12.5;
    mgr->calibFileA = "/tmp/ä.txt";
    mgr->xrfRemove = false;
    // Saving reads the rows first: they are what the trees show.
    for (QGuiParams* tree : {static_cast<QGuiParams*>(&mgr->paramsGeneral), static_cast<QGuiParams*>(&mgr->paramsCalibration),
                             static_cast<QGuiParams*>(&mgr->paramsClusters), static_cast<QGuiParams*>(&mgr->paramsSpectra),
                             static_cast<QGuiParams*>(&mgr->paramsResults)})
        tree->setToGui();
    zv::ISettings* store = gCore->createPluginSettings("clusterroundtrip", dev, 0);
    mgr->saveToSettings(store);
    // Group and key are matched literally, trailing dot and spelling included. A key renamed in
    // the manager would no longer find the values in settings files saved before, and this line
    // would fail.
    EXPECT_EQ(store->getInt("Basic Cluster Measures.", "maxsizse", -1), 55);
    EXPECT_EQ(store->getInt("General Settings", "framewidth", -1), 256);
    // A second manager begins with the default values, so what it holds after loading comes from
    // the store.
    ClusterMgr other(gCore, dev);
    other.loadFromSettings(store);
    store->destroy();
    EXPECT_EQ(other.maxSize, 55);
    EXPECT_DOUBLE_EQ(other.xrfMinVol, 12.5);
    EXPECT_EQ(other.calibFileA, "/tmp/ä.txt");
    EXPECT_FALSE(other.xrfRemove);
}

// ---- device events ----------------------------------------------------------------------------

TEST_F(ClusterMgrTest, DeviceFramesTwoStartsRestartAndIdle)
{
    // Two managers listen to the same device. The one started twice must count the same as the one
    // started once; a listener registered twice would count the frame double.
    ClusterMgr once(gCore, dev);
    ASSERT_EQ(mgr->start(), 0);
    ASSERT_EQ(mgr->start(), 0);   // registers the listeners once only
    ASSERT_EQ(once.start(), 0);
    acquire(1);
    // acquire() waits for the first manager's counter only, so the second one needs a wait of its
    // own before the two are compared.
    ASSERT_TRUE(waitFor([&] { return once.frameCount.load() >= 1; }));
    EXPECT_EQ(mgr->frameCount.load(), once.frameCount.load());
    EXPECT_EQ(mgr->pixelCount.load(), once.pixelCount.load());
    // Whole frames of 256 x 256 = 65536 pixels were taken in, not a part of one.
    EXPECT_EQ(mgr->pixelCount.load() % 65536, 0u);
    const double first = at(ClusterMgr::FRAME_RAW_SUM, 1000);
    EXPECT_GT(first, 0);

    // A restart with the same sizes keeps accumulating.
    mgr->stop();
    // A new start sets the counters back to 0 but leaves the summed frames alone when the sizes
    // are unchanged. After one more identical simulated frame the sum is therefore twice the first
    // value, while the frame count began again at 0.
    ASSERT_EQ(mgr->start(), 0);
    const uint64_t before = mgr->frameCount.load();
    EXPECT_EQ(before, 0u);
    acquire(1);
    EXPECT_DOUBLE_EQ(at(ClusterMgr::FRAME_RAW_SUM, 1000), 2 * first);

    // Not running: nothing changes.
    mgr->stop();
    once.stop();
    const uint64_t frames = mgr->frameCount.load(), pixels = mgr->pixelCount.load();
    ASSERT_EQ(dev->doSimpleAcquisition(1, 0.001, 0, nullptr), 0);
    // Nothing is expected to change, so there is no condition to wait for; a fixed time gives a
    // wrongly handled frame the chance to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(mgr->frameCount.load(), frames);
    EXPECT_EQ(mgr->pixelCount.load(), pixels);
    EXPECT_DOUBLE_EQ(at(ClusterMgr::FRAME_RAW_SUM, 1000), 2 * first);
}

TEST_F(ClusterMgrTest, FrameOfOtherSizeIsReported)
{
    // The device delivers 256 x 256, so the width no longer fits. The expected text gives the
    // manager's own size first and the frame's size second.
    mgr->frameWidth = 128;
    ASSERT_EQ(mgr->start(), 0);
    texts.take();
    // acquire() is of no use here: it waits for a frame count that a refused frame does not raise.
    ASSERT_EQ(dev->doSimpleAcquisition(1, 0.001, 0, nullptr), 0);
    // Each poll takes the texts gathered so far, so other texts are dropped and the loop ends on
    // the first match.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& l : texts.take())
            if (l == "E Meas. frame dimension mismatch (128x256 != 256x256)")
                return true;
        return false;
    }));
    EXPECT_EQ(mgr->frameCount.load(), 0u);
    mgr->stop();
}

TEST_F(ClusterMgrTest, DestroyedManagerNoLongerListens)
{
    {
        ClusterMgr gone(gCore, dev);
        ASSERT_EQ(gone.start(), 0);
    }
    ASSERT_EQ(mgr->start(), 0);
    acquire(1);   // a listener left behind would reach the destroyed manager here
    EXPECT_EQ(mgr->frameCount.load(), 1u);
    mgr->stop();
}

// Managers destroyed while the device's thread may be inside their pipeline: the destructor
// removes the listeners only once a batch in progress has ended.
TEST_F(ClusterMgrTest, DestroyedDuringAcquisitions)
{
    // The pause grows from 0 to 4 ms over the rounds, so the destructor meets the two-frame
    // acquisition at different points: before it, within a frame or after it.
    for (int round = 0; round < 5; ++round) {
        auto doomed = std::make_unique<ClusterMgr>(gCore, dev);
        ASSERT_EQ(doomed->start(), 0);
        // The value -1 stands for "not finished" and differs from the 0 of a good acquisition.
        std::atomic<int> result{-1};
        std::thread run([&] { result = dev->doSimpleAcquisition(2, 0.001, 0, nullptr); });
        std::this_thread::sleep_for(std::chrono::milliseconds(round));
        // The manager goes while the other thread may be in its listener. The thread itself uses
        // only the device, which outlives it.
        doomed.reset();
        run.join();
        // Losing a listener half-way must not make the acquisition fail.
        EXPECT_EQ(result.load(), 0);
    }
    // The fixture's own manager then takes a frame, which shows that the device still serves its
    // listeners after the five rounds.
    ASSERT_EQ(mgr->start(), 0);
    acquire(1);
    mgr->stop();
}

TEST(Tpx3Device, DataDrivenEventsReachTheClusterer)
{
    auto* tpx3 = dynamic_cast<zv::IDevTpx3*>(deviceOfType(ZV_DEVTYPE_TPX3));
    ASSERT_NE(tpx3, nullptr);
    ClusterMgr mgr(gCore, tpx3);
    ASSERT_EQ(mgr.start(), 0);
    // The parameters hold a bare pointer to this text, so it must be a named string that lives
    // until the acquisition has returned.
    const std::string file = gDir + "/dd.t3pa";
    zv::_MpxAcqParams run{ZV_ACQTYPE_DATADRIVEN, 1, 0.0, 0, 0, 0, 1, false, false, false, file.c_str()};
    ASSERT_EQ(tpx3->doAcquisition(&run, nullptr, nullptr), 0);
    EXPECT_TRUE(waitFor([&] { return mgr.pixelCount.load() >= 16; }));
    mgr.stop();
    // Frames again: a 64-bit frame of the same size is clustered as a whole.
    ClusterMgr frames(gCore, tpx3);
    // The first manager is stopped but still exists; being stopped, it ignores the frames that
    // this second one takes.
    ASSERT_EQ(frames.start(), 0);
    zv::_MpxAcqParams one{ZV_ACQTYPE_FRAMES, 1, 0.001, 0, 0, 0, 1, false, false, false, nullptr};
    ASSERT_EQ(tpx3->doAcquisition(&one, nullptr, nullptr), 0);
    EXPECT_TRUE(waitFor([&] { return frames.frameCount.load() >= 1; }));
    frames.stop();
}

// ---- live data-driven runs ---------------------------------------------------------------------

// Data-driven runs of the simulated Timepix3 through the manager's own listeners. Every hit
// stands alone (even columns and rows, 1 us apart, a position used again only after 16 ms),
// so every hit handed to the clusterer must come out as a cluster of its own. Each run's
// times start again from the same tick.
struct Tpx3LiveTest : ::testing::Test {
    // Besides the manager, this gets the control side of the simulated device, through which a
    // test decides the hits a data-driven run delivers.
    void SetUp() override
    {
        tpx3 = deviceOfType(ZV_DEVTYPE_TPX3);
        ASSERT_NE(tpx3, nullptr);
        sim = simhw::control(tpx3->privateInterface());
        ASSERT_NE(sim, nullptr);
        ASSERT_NE(sim->pixelSetup(), nullptr);
        mgr = std::make_unique<ClusterMgr>(gCore, tpx3);
        texts.attach(*mgr);
    }
    void TearDown() override
    {
        // The manager goes first, so its listeners are gone before the hits are emptied. The hit
        // list belongs to the simulator and would otherwise stay for later tests of the same
        // device. TearDown also runs after a failed SetUp, hence the checks of both pointers.
        mgr.reset();
        if (sim && sim->pixelSetup())
            sim->pixelSetup()->ddEvents.clear();
    }
    static std::vector<zv::_RawTpx3Pixel> aloneHits(size_t n)
    {
        std::vector<zv::_RawTpx3Pixel> out(n);
        for (size_t i = 0; i < n; ++i) {
            // 128 x 128 cells cover the even columns and even rows, so two hits are at least two
            // pixels apart and do not touch, not even at a corner. For i = 129 the cell is in row
            // 1, column 1, which is pixel row 2, column 2: index 514.
            const uint64_t cell = i % 16384;
            out[i].index = (cell / 128) * 2 * 256 + (cell % 128) * 2;
            // 40 ticks of 25 ns are 1 us between hits. The 16384 cells are used up after 16.384
            // ms, and then the first position comes again.
            out[i].toa = 1000 + 40 * i;
            out[i].tot = 5;
        }
        return out;
    }
    // One data-driven acquisition without an output file. It returns the core's result code, 0 for
    // success, and may run on a thread of the test.
    int run()
    {
        zv::_MpxAcqParams params{ZV_ACQTYPE_DATADRIVEN, 1, 0.0, 0, 0, 0, 1, false, false, false, nullptr};
        return tpx3->doAcquisition(&params, nullptr, nullptr);
    }
    // Looks for an error text that begins with start: rfind() from position 0 can match only at
    // the beginning. It takes the texts, so a second call sees only what was reported in between.
    bool errorSaid(const std::string& start)
    {
        for (const std::string& line : texts.take())
            if (line.rfind("E " + start, 0) == 0)
                return true;
        return false;
    }

    zv::IDevMpx* tpx3 = nullptr;
    simhw::ISimDev* sim = nullptr;
    std::unique_ptr<ClusterMgr> mgr;
    Texts texts;
};

TEST_F(Tpx3LiveTest, EveryHitOfEveryRunIsClusteredAtItsEnd)
{
    struct Case {
        size_t hits;
        int runs;
    };
    // Fewer hits than the clusterer keeps back, and more than it keeps back in one window.
    for (const Case c : {Case{1, 1}, Case{5, 3}, Case{64, 100}, Case{3000, 5}}) {
        SCOPED_TRACE(std::to_string(c.hits) + " hits x " + std::to_string(c.runs));
        // Set before the run, as the simulated device delivers this list in the acquisitions that
        // follow.
        sim->pixelSetup()->ddEvents = aloneHits(c.hits);
        ASSERT_EQ(mgr->start(), 0);
        for (int r = 1; r <= c.runs; ++r) {
            ASSERT_EQ(run(), 0);
            // The counters go on over the runs of one start: 5 hits in 3 runs must give 5, 10 and
            // 15. Waiting after each run matters, because hits kept back until the next run's data
            // would arrive would make the count stay short here.
            const uint64_t want = c.hits * uint64_t(r);
            ASSERT_TRUE(waitFor([&] { return mgr->clusterCount.load() >= want; }, 10000))
                << "run " << r << ": " << mgr->clusterCount.load() << " clusters of " << mgr->pixelCount.load();
            // The wait ends at "at least"; these two lines then rule out hits counted twice or
            // clusters cut in pieces.
            EXPECT_EQ(mgr->pixelCount.load(), want);
            EXPECT_EQ(mgr->clusterCount.load(), want);
        }
        mgr->stop();
        // The stop must find nothing left to finish, so the total is the same as after the last
        // run.
        EXPECT_EQ(mgr->clusterCount.load(), c.hits * uint64_t(c.runs));
        EXPECT_EQ(mgr->unclusteredCount.load(), 0u);
        // Nothing is left waiting in the clusterer.
        EXPECT_TRUE(mgr->clusterer.inputPixels.empty());
        EXPECT_EQ(mgr->clusterer.openClusters.count, 0u);
    }
}

// A stop from a listener of the device (on its event thread, after the manager's listener
// has handled the run's packet) and a run whose end never comes: what was handed over is
// clustered at the stop.
TEST_F(Tpx3LiveTest, StopOnTheEventThreadFinishesTheRun)
{
    sim->pixelSetup()->ddEvents = aloneHits(64);
    ASSERT_EQ(mgr->start(), 0);
    // The event interface takes a plain function and one long, so the lambda has no captures and
    // the manager travels as a number. It has a name because unregisterEvent needs the same
    // function and the same user value as the registration.
    const auto stopper = [](long, long user) { reinterpret_cast<ClusterMgr*>(user)->stop(); };
    // Registered after start(), so it comes behind the manager's own listener for the event.
    ASSERT_GE(tpx3->registerEvent("AcqNewData", stopper, long(mgr.get())), 0);
    ASSERT_EQ(run(), 0);
    EXPECT_TRUE(waitFor([&] { return !mgr->running.load(); }, 10000));
    // Must go before the second start below, or it would stop that run as well.
    tpx3->unregisterEvent("AcqNewData", stopper, long(mgr.get()));
    EXPECT_EQ(mgr->pixelCount.load(), 64u);
    EXPECT_EQ(mgr->clusterCount.load(), 64u);
    // A start after the stop clusters its run whole.
    ASSERT_EQ(mgr->start(), 0);
    ASSERT_EQ(run(), 0);
    EXPECT_TRUE(waitFor([&] { return mgr->clusterCount.load() >= 64; }, 10000));
    EXPECT_EQ(mgr->clusterCount.load(), 64u);
    mgr->stop();
}

// A stop from the test's thread while the event thread clusters a packet of 250000 hits
// (three batches): wherever it lands, every hit handed over is a cluster, and the hits of the
// packet that were not handed over are counted and reported.
TEST_F(Tpx3LiveTest, StopDuringALargePacketCountsEveryHit)
{
    // With batches of 100001 pixels this is 100001 + 100001 + 49998, so a stop can fall between
    // two batches of one packet.
    constexpr uint64_t kHits = 250000;
    sim->pixelSetup()->ddEvents = aloneHits(kHits);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Drops the texts of earlier rounds, so the message searched for below belongs to this
        // one.
        texts.take();
        ASSERT_EQ(mgr->start(), 0);
        // Stays 1 until run() has returned its code, which lets the wait below tell a finished run
        // from one still going.
        std::atomic<int> rc{1};
        std::thread acq([&] { rc = run(); });
        // The first batch handed over, or the run's end.
        waitFor([&] { return mgr->pixelCount.load() > 0 || rc.load() != 1; }, 20000);
        mgr->stop();
        acq.join();
        EXPECT_EQ(rc.load(), 0);
        // The batch in hand may still be clustered after stop() has returned, so the two counters
        // are waited for before they are compared.
        ASSERT_TRUE(waitFor([&] { return mgr->clusterCount.load() == mgr->pixelCount.load(); }, 20000))
            << mgr->clusterCount.load() << " clusters of " << mgr->pixelCount.load() << " hits";
        // Hits handed over and hits left out must add up to the packet. A stop after the first
        // batch, for example, gives 100001 + 149999 = 250000.
        EXPECT_EQ(mgr->pixelCount.load() + mgr->unclusteredCount.load(), kHits);
        // When the stop comes after the last batch was handed over, nothing was left out and there
        // is no message to look for.
        if (mgr->unclusteredCount.load() > 0) {
            EXPECT_TRUE(errorSaid("Stopped during a data packet: " + std::to_string(mgr->unclusteredCount.load()) +
                                  " of its hits were not clustered"));
        }
    }
}

// ---- frames into events -----------------------------------------------------------------------

TEST_F(ClusterMgrTest, OneSubFrameIsReadInsteadOfTheFrame)
{
    ASSERT_EQ(mgr->start(), 0);
    zv::IMpxFrame* frame = gCore->dataMgr()->createFrame(256, 256, ZV_FRAMETYPE_DOUBLE);
    ASSERT_NE(frame, nullptr);
    // The parent is filled with a value that must not show up: if it were read instead of the
    // sub-frame, 65536 pixels of 9 would be counted.
    frame->fillWithValue(9);
    zv::IMpxFrame* sub = frame->addSubFrame("ToT");
    ASSERT_NE(sub, nullptr);
    sub->init(256, 256, ZV_FRAMETYPE_I16);
    // The one non-zero pixel. Pixels of value 0 are no hits, so the pixel count below is 1.
    sub->dataI16()[5] = 4;
    mgr->analyzeFrame(frame, 1, 0);
    EXPECT_DOUBLE_EQ(at(ClusterMgr::FRAME_RAW_SUM, 5), 4);
    EXPECT_DOUBLE_EQ(at(ClusterMgr::FRAME_RAW_SUM, 6), 0);
    EXPECT_EQ(mgr->pixelCount.load(), 1u);
    // A lone energy frame carries no times, and the manager remembers that.
    EXPECT_TRUE(mgr->framesWithoutToa.load());
    // Gives back the reference held since createFrame().
    frame->decRefCount();
}

TEST_F(ClusterMgrTest, TotToaOrderIsSwappedAndOtherSizesAreCut)
{
    ASSERT_EQ(mgr->start(), 0);
    zv::IMpxFrame* frame = gCore->dataMgr()->createFrame(256, 256, ZV_FRAMETYPE_DOUBLE);
    // The energy is added first and the time second, so the roles must come from the names and not
    // from the order. Taken by order, the times would be 5 and 7, the neighbours would join into
    // one cluster and the sums would be 100 and 200000.
    zv::IMpxFrame* tot = frame->addSubFrame("ToT");
    zv::IMpxFrame* toa = frame->addSubFrame("ToA");
    tot->init(256, 256, ZV_FRAMETYPE_U32);
    toa->init(256, 256, ZV_FRAMETYPE_U64);
    // Two neighbours far apart in time: two clusters only when "ToA" gives the time.
    tot->dataU32()[10] = 5;
    tot->dataU32()[11] = 7;
    toa->dataU64()[10] = 100;
    toa->dataU64()[11] = 200000;
    mgr->analyzeFrame(frame, 1, 0);
    EXPECT_EQ(mgr->clusterCount.load(), 2u);
    EXPECT_DOUBLE_EQ(at(ClusterMgr::FRAME_RAW_SUM, 10), 5);
    EXPECT_DOUBLE_EQ(at(ClusterMgr::FRAME_RAW_SUM, 11), 7);
    EXPECT_FALSE(mgr->framesWithoutToa.load());

    // An energy frame smaller than the time frame: only the pixels both hold.
    zv::IMpxFrame* odd = gCore->dataMgr()->createFrame(256, 256, ZV_FRAMETYPE_DOUBLE);
    zv::IMpxFrame* t = odd->addSubFrame("ToA");
    zv::IMpxFrame* e = odd->addSubFrame("ToT");
    t->init(256, 256, ZV_FRAMETYPE_DOUBLE);
    // 16 x 16 gives 256 values against the 65536 of the time frame. Reading on to the end of the
    // larger one would run past the smaller buffer.
    e->init(16, 16, ZV_FRAMETYPE_DOUBLE);
    e->fillWithValue(1);
    // The counter runs on since start(), so the pixels of this frame are the difference.
    const uint64_t before = mgr->pixelCount.load();
    mgr->analyzeFrame(odd, 1, 0);
    EXPECT_EQ(mgr->pixelCount.load() - before, 256u);
    frame->decRefCount();
    odd->decRefCount();
}

// ---- pixel events ----------------------------------------------------------------------------

TEST_F(ClusterMgrTest, MaskedEventLeavesThePreviousToa)
{
    std::vector<double> maskValues(65536, 1);
    // In a mask file 1 keeps a pixel and 0 switches it off.
    maskValues[10] = 0;
    mgr->maskFile = writeMatrix("mask.txt", maskValues);
    ASSERT_EQ(mgr->start(), 0);
    // The mask file is read by start(), one value per pixel.
    ASSERT_EQ(mgr->mask.size, 65536u);
    // Without the masked event the time does not step back by more than 500000.
    std::vector<zv::_Tpx3Pixel> events = {ev(0, 3, 1000000), ev(10, 3, 2000000), ev(20, 3, 600000)};
    // From 1000000 to 600000 the time steps back by 400000, which is allowed, so it stays one
    // frame. Were the masked event at 2000000 remembered, the step would be 1400000 and split the
    // batch.
    mgr->analyzeTpx3Pixels(events.data(), events.size(), 0, 0, true, false);
    EXPECT_EQ(mgr->frameCount.load(), 1u);
    EXPECT_EQ(mgr->clusterCount.load(), 2u);
    EXPECT_DOUBLE_EQ(at(ClusterMgr::FRAME_RAW_SUM, 10), 0);
}

TEST_F(ClusterMgrTest, ToaStepBackClosesAllClusters)
{
    ASSERT_EQ(mgr->start(), 0);
    // The step back is 600000, above the limit of 500000. The two pixels are neighbours, but the
    // first one's cluster is closed before the second arrives, so there are two clusters and two
    // frames.
    std::vector<zv::_Tpx3Pixel> events = {ev(0, 3, 1000000), ev(1, 3, 400000)};
    mgr->analyzeTpx3Pixels(events.data(), events.size(), 0, 0, true, false);
    EXPECT_EQ(mgr->frameCount.load(), 2u);
    EXPECT_EQ(mgr->clusterCount.load(), 2u);
    // A step back of exactly 500000 is not one.
    std::vector<zv::_Tpx3Pixel> near = {ev(100, 3, 5000000), ev(300, 3, 4500000)};
    // From 5000000 to 4500000 is exactly the limit and does not split: the frame count rises by
    // one, from 2 to 3.
    mgr->analyzeTpx3Pixels(near.data(), near.size(), 0, 0, true, false);
    EXPECT_EQ(mgr->frameCount.load(), 3u);
}

TEST_F(ClusterMgrTest, BatchesOf100001Pixels)
{
    struct Case {
        uint64_t count;
        uint64_t frames;
        bool allClustered;
    };
    // The calls below pass false as the fifth argument, so the rest is not finished. 100000 events
    // do not fill a batch, and some clusters stay open; the 100001st fills it, which closes the
    // clusters of the batch and makes the frame count 2.
    for (const Case& c : {Case{100000, 1, false}, Case{100001, 2, true}}) {
        ClusterMgr m(gCore, dev);
        ASSERT_EQ(m.start(), 0);
        std::vector<zv::_Tpx3Pixel> events;
        // Hits are 7 positions and 1000 ns apart, so they stand alone and the cluster count can be
        // compared directly with the number of events.
        for (uint64_t i = 0; i < c.count; ++i)
            events.push_back(ev(uint32_t((i * 7) % 65536), 2, 1000.0 + double(i) * 1000));
        m.analyzeTpx3Pixels(events.data(), events.size(), 0, 0, false, false);
        EXPECT_EQ(m.pixelCount.load(), c.count) << c.count;
        EXPECT_EQ(m.frameCount.load(), c.frames) << c.count;
        EXPECT_EQ(m.clusterCount.load() == c.count, c.allClustered) << c.count << " " << m.clusterCount.load();
        m.stop();
    }
}

TEST_F(ClusterMgrTest, IndicesBeyondTheFrameAreSkipped)
{
    ASSERT_EQ(mgr->start(), 0);
    // 65536 is the first index outside a 256 x 256 frame and 70000 lies further out; both sit in
    // front of the good one, so skipping must go on with the next event. One pixel per call gives
    // 2 after two calls.
    std::vector<zv::_Tpx3Pixel> events = {ev(70000, 3, 100), ev(65536, 3, 200), ev(5, 3, 300)};
    mgr->analyzeTpx3Pixels(events.data(), events.size(), 0, 0, true, true);
    mgr->analyzeTpx3Pixels(events.data(), events.size(), 0, 0, true, false);
    EXPECT_EQ(mgr->pixelCount.load(), 2u);
    EXPECT_EQ(mgr->clusterCount.load(), 2u);
}

TEST_F(ClusterMgrTest, StopMidBatchDropsClustersNotExamined)
{
    ASSERT_EQ(mgr->start(), 0);
    auto& cl = mgr->clusterer;
    std::vector<zv::_Tpx3Pixel> events = {ev(0, 3, 100), ev(100, 3, 200), ev(200, 3, 300)};
    // Feeds the clusterer directly and leaves the manager's pipeline out, so the finished clusters
    // wait in its list for the filter call below.
    cl.addZarvoPixelsArrayAndProcess(events.data(), events.size(), true);
    ASSERT_EQ(cl.finishedClusters.count, 3u);
    mgr->stopRequested = true;
    t3cl::DoubleLinkedList<t3cl::Cluster> rejected;
    // With the stop already requested, the filter deals with the cluster in hand and then gives up
    // the rest. One of three is counted and kept, and the other two are in neither list.
    mgr->filterClusters(0, 0, cl.finishedClusters, rejected);
    EXPECT_EQ(mgr->clusterCount.load(), 1u);
    EXPECT_EQ(mgr->okClusterCount.load(), 1u);
    EXPECT_EQ(cl.finishedClusters.count, 1u);
    EXPECT_EQ(rejected.count, 0u);
    cl.finishedClusters.clear(true);
}

// ---- filters --------------------------------------------------------------------------------

TEST_F(ClusterMgrTest, LimitsDefaultsAndOnePixelMeasures)
{
    ASSERT_EQ(mgr->start(), 0);
    std::vector<zv::_Tpx3Pixel> events;
    // Rows of 1 to 5 pixels: k = 7 gives 3 pixels from index 7468 on. Rows begin 1024 positions
    // apart, which is four lines of the frame, so no two of the 40 clusters touch.
    for (uint32_t k = 0; k < 40; ++k)
        for (uint32_t d = 0; d <= k % 5; ++d)
            events.push_back(ev(k * 1024 + 300 + d, float(1 + d), 100.0 * k));
    mgr->analyzeTpx3Pixels(events.data(), events.size(), 0, 0, true, false);
    EXPECT_EQ(mgr->clusterCount.load(), 40u);
    EXPECT_EQ(mgr->okClusterCount.load(), 40u);

    // Only clusters of roundness 1, no inner pixel and one border pixel: a single pixel.
    ClusterMgr m(gCore, dev);
    m.minRoundness = m.maxRoundness = 1;
    m.maxInner = 0;
    m.minBorder = m.maxBorder = 1;
    ASSERT_EQ(m.start(), 0);
    // A single pixel, and an L of three: 356 lies directly below 100, as 356 = 256 + 100. The L
    // breaks the limit of one border pixel and is rejected, though it still counts as a cluster.
    std::vector<zv::_Tpx3Pixel> two = {ev(5000, 4, 100), ev(100, 4, 200), ev(101, 4, 200), ev(356, 4, 200)};
    m.analyzeTpx3Pixels(two.data(), two.size(), 0, 0, true, false);
    EXPECT_EQ(m.clusterCount.load(), 2u);
    EXPECT_EQ(m.okClusterCount.load(), 1u);
    Buffer<double>* ok = nullptr;
    ASSERT_TRUE(m.doubleFrame(ClusterMgr::FRAME_OK_SUM, 0, &ok, 0));
    EXPECT_DOUBLE_EQ(ok->data[5000], 4);
    EXPECT_DOUBLE_EQ(ok->data[100], 0);
}

TEST_F(ClusterMgrTest, XrfRemoveAndReconstruct)
{
    mgr->xrfEnabled = true;
    ASSERT_EQ(mgr->start(), 0);
    // One cluster in the XRF window, its partner 10 pixels away, 50 ns later.
    std::vector<zv::_Tpx3Pixel> pair = {ev(10 * 256 + 10, 20, 100), ev(10 * 256 + 20, 100, 150)};
    mgr->analyzeTpx3Pixels(pair.data(), pair.size(), 0, 0, true, false);
    EXPECT_EQ(mgr->clusterCount.load(), 2u);
    // In the removing mode both members of the pair are rejected, and the frame of bad clusters
    // gets both with their own energies.
    EXPECT_EQ(mgr->okClusterCount.load(), 0u);
    EXPECT_DOUBLE_EQ(at(ClusterMgr::FRAME_BAD_SUM, 10 * 256 + 10), 20);
    EXPECT_DOUBLE_EQ(at(ClusterMgr::FRAME_BAD_SUM, 10 * 256 + 20), 100);

    ClusterMgr m(gCore, dev);
    m.xrfEnabled = true;
    // The other mode: the pair is put together again instead of thrown away.
    m.xrfRemove = false;
    ASSERT_EQ(m.start(), 0);
    // The energies are equal, so the place where the sum of 50 appears shows which cluster
    // survives: the one 50 ns later, at column 20.
    std::vector<zv::_Tpx3Pixel> equal = {ev(10 * 256 + 10, 25, 100), ev(10 * 256 + 20, 25, 150)};
    m.analyzeTpx3Pixels(equal.data(), equal.size(), 0, 0, true, false);
    EXPECT_EQ(m.clusterCount.load(), 2u);
    // Two clusters were found, but one good one is left after the merge.
    EXPECT_EQ(m.okClusterCount.load(), 1u);
    Buffer<double>* ok = nullptr;
    ASSERT_TRUE(m.doubleFrame(ClusterMgr::FRAME_OK_SUM, 0, &ok, 0));
    EXPECT_DOUBLE_EQ(ok->data[10 * 256 + 20], 50) << "the later cluster absorbs the earlier one";
    EXPECT_DOUBLE_EQ(ok->data[10 * 256 + 10], 0);
    Buffer<double>* volume = nullptr;
    ASSERT_TRUE(m.doubleFrame(ClusterMgr::FRAME_AVG_VOLUME, 0, &volume, 0));
    EXPECT_DOUBLE_EQ(volume->data[10 * 256 + 20], 50);
}

TEST_F(ClusterMgrTest, ComptonPairSumsTheEnergies)
{
    mgr->comptonEnabled = true;
    ASSERT_EQ(mgr->start(), 0);
    // The two are 30 columns and 20 ns apart. The sum 100 + 400 = 500 goes to the place of the
    // second cluster, and the first is booked as bad with its own 100.
    std::vector<zv::_Tpx3Pixel> pair = {ev(10 * 256 + 10, 100, 100), ev(10 * 256 + 40, 400, 120)};
    mgr->analyzeTpx3Pixels(pair.data(), pair.size(), 0, 0, true, false);
    EXPECT_EQ(mgr->okClusterCount.load(), 1u);
    EXPECT_EQ(mgr->clusterCount.load(), 2u);
    EXPECT_DOUBLE_EQ(at(ClusterMgr::FRAME_OK_SUM, 10 * 256 + 40), 500);
    EXPECT_DOUBLE_EQ(at(ClusterMgr::FRAME_BAD_SUM, 10 * 256 + 10), 100);
}

// ---- spectra and per-pixel frames -------------------------------------------------------------

TEST_F(ClusterMgrTest, SpectraAndPerPixelFrames)
{
    // Sizes 0 and 1 have a row in the size-volume spectrum. The two-pixel cluster below has a size
    // equal to the count and must be left out instead of being written behind the last row.
    mgr->sizeVolSpectSizeCount = 2;
    ASSERT_EQ(mgr->start(), 0);
    // One single pixel of volume 299 at 1000, and a two-pixel cluster (size = the count).
    std::vector<zv::_Tpx3Pixel> events = {ev(1000, 299, 100), ev(3000, 2, 5000), ev(3001, 3, 5000)};
    mgr->analyzeTpx3Pixels(events.data(), events.size(), 0, 0, true, false);
    std::vector<Buffer<double>*> spectra;
    std::vector<std::string> names;
    double bin = 0;
    ASSERT_TRUE(mgr->spectrum(ClusterMgr::SPECT_SIZE_VOLUME, 0, spectra, names, bin));
    ASSERT_EQ(spectra.size(), 1u);
    // Size 0 gets no curve, so with a size count of 2 a single one remains, for clusters of one
    // pixel.
    EXPECT_EQ(names, std::vector<std::string>{"Vol 1"});
    double total = 0;
    for (uint64_t j = 0; j < spectra[0]->size; ++j)
        total += spectra[0]->data[j];
    EXPECT_DOUBLE_EQ(total, 1);
    // Volume 299 lies in bin 299 at a step of 1.
    EXPECT_DOUBLE_EQ(spectra[0]->data[299], 1);
    double all = 0;
    // Sums the manager's own buffer as well, so an entry made in some other row would be noticed
    // although spectrum() does not return that row.
    for (uint64_t j = 0; j < mgr->spectSizeVolume.size; ++j)
        all += mgr->spectSizeVolume.data[j];
    EXPECT_DOUBLE_EQ(all, 1) << "a size equal to the size count is not counted";
    // spectrum() appends new buffers, and the caller deletes them. The vectors are cleared before
    // the next call, or the old, deleted entries would stay in front of the new ones.
    for (auto* s : spectra)
        delete s;
    spectra.clear();
    names.clear();
    ASSERT_TRUE(mgr->spectrum(ClusterMgr::SPECT_SIZE, 0, spectra, names, bin));
    EXPECT_EQ(names, std::vector<std::string>{"Size"});
    // One cluster of one pixel and one of two, each counted in the bin of its size.
    EXPECT_DOUBLE_EQ(spectra[0]->data[1], 1);
    EXPECT_DOUBLE_EQ(spectra[0]->data[2], 1);
    for (auto* s : spectra)
        delete s;

    // Bin 1000 of 300 is bin 299.
    EXPECT_EQ(mgr->frameTypeCount(ClusterMgr::FRAME_PP_VOLUME_COUNT), 300u);
    Buffer<unsigned int>* frame = nullptr;
    // The bin asked for is far beyond the end and is brought back to the last one, which is where
    // the pixel of volume 299 was counted.
    ASSERT_TRUE(mgr->unsignedFrame(ClusterMgr::FRAME_PP_VOLUME_COUNT, 0, &frame, 1000));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->data[1000], 1u);
    Buffer<double>* avg = nullptr;
    ASSERT_TRUE(mgr->doubleFrame(ClusterMgr::FRAME_PP_VOLUME_AVG_SIZE, 0, &avg, 1000));
    // The size sum of the bin divided by its count: 1 / 1.
    EXPECT_DOUBLE_EQ(avg->data[1000], 1);

    // The selected pixel's volume spectrum; outside the frame nothing.
    mgr->setSelectedPixel(1000);
    spectra.clear();
    names.clear();
    ASSERT_TRUE(mgr->spectrum(ClusterMgr::SPECT_PIXEL_VOLUME, 0, spectra, names, bin));
    ASSERT_EQ(spectra.size(), 1u);
    EXPECT_EQ(spectra[0]->size, 300u);
    EXPECT_DOUBLE_EQ(spectra[0]->data[299], 1);
    delete spectra[0];
    spectra.clear();
    names.clear();
    // The first index behind the frame: the call fails and appends nothing, so there is no buffer
    // to delete.
    mgr->setSelectedPixel(65536);
    EXPECT_FALSE(mgr->spectrum(ClusterMgr::SPECT_PIXEL_VOLUME, 0, spectra, names, bin));
    EXPECT_TRUE(spectra.empty());

    // Size count 1: type 3 appends nothing.
    mgr->sizeVolSpectSizeCount = 1;
    EXPECT_TRUE(mgr->spectrum(ClusterMgr::SPECT_SIZE_VOLUME, 0, spectra, names, bin));
    EXPECT_TRUE(spectra.empty());
}

TEST_F(ClusterMgrTest, PerPixelFramesWithoutBinsGiveNothing)
{
    mgr->generatePerPixSpectra = false;
    ASSERT_EQ(mgr->start(), 0);
    EXPECT_EQ(mgr->perPixelLength(), 0u);
    // A marker that is not null and must not be dereferenced. It shows that a failing call sets
    // the pointer to null instead of leaving it as it was.
    Buffer<unsigned int>* frame = reinterpret_cast<Buffer<unsigned int>*>(1);
    EXPECT_FALSE(mgr->unsignedFrame(ClusterMgr::FRAME_PP_HEIGHT_COUNT, 0, &frame, 0));
    EXPECT_EQ(frame, nullptr);
    Buffer<double>* d = reinterpret_cast<Buffer<double>*>(1);
    EXPECT_FALSE(mgr->doubleFrame(ClusterMgr::FRAME_PP_VOLUME_AVG_SIZE, 0, &d, 0));
    EXPECT_EQ(d, nullptr);
    std::vector<Buffer<double>*> spectra;
    std::vector<std::string> names;
    double bin = 0;
    mgr->setSelectedPixel(5);
    // Unlike the two frame calls, the spectrum of a selected pixel succeeds without bins and gives
    // a buffer of length 0, which still has to be deleted.
    ASSERT_TRUE(mgr->spectrum(ClusterMgr::SPECT_PIXEL_VOLUME, 0, spectra, names, bin));
    ASSERT_EQ(spectra.size(), 1u);
    EXPECT_EQ(spectra[0]->size, 0u);
    delete spectra[0];
}

TEST_F(ClusterMgrTest, PerPixelSpectraTurnedOffGiveTheirMemoryBack)
{
    mgr->generatePerPixSpectra = true;
    ASSERT_EQ(mgr->start(), 0);
    ASSERT_GT(mgr->perPixelLength(), 0u);
    mgr->stop();
    mgr->generatePerPixSpectra = false;
    // The start with the option off is what gives the memory back.
    ASSERT_EQ(mgr->start(), 0);
    mgr->stop();
    EXPECT_EQ(mgr->perPixelLength(), 0u);
    for (const Buffer<unsigned int>* b : {&mgr->ppHeightCount, &mgr->ppVolumeCount, &mgr->ppVolumeSizeSum}) {
        // The length alone would not do, as a buffer can be empty and still hold its memory;
        // capacity and pointer show that it was released.
        EXPECT_EQ(b->capacity, 0u);
        EXPECT_EQ(b->data, nullptr);
    }
}

TEST_F(ClusterMgrTest, StartRefusesStepsOfZeroAndEmptyFrames)
{
    struct Case {
        std::function<void(ClusterMgr&)> set;
        std::string text;
    };
    // Each case spoils one setting of an otherwise default manager. A step of 0 would be a divisor
    // for the number of bins, and a width of 0 leaves no pixels.
    const std::vector<Case> cases = {
        {[](ClusterMgr& m) { m.perPixSpectStep = 0; }, "E Invalid spectrum step (parperpixspectstep must be above 0)"},
        {[](ClusterMgr& m) { m.globalVolSpectStep = 0; }, "E Invalid spectrum step (parglobalclvolspectstep must be above 0)"},
        {[](ClusterMgr& m) { m.frameWidth = 0; }, "E Invalid frame size (0x256)"},
    };
    for (const Case& c : cases) {
        ClusterMgr m(gCore, dev);
        Texts t;
        t.attach(m);
        c.set(m);
        EXPECT_LT(m.start(), 0);
        EXPECT_FALSE(m.running.load());
        // Exactly one text: the start stops at the first fault and reports nothing else.
        EXPECT_EQ(t.take(), std::vector<std::string>{c.text});
    }
}

TEST_F(ClusterMgrTest, PerPixelSpectraTooLargeStayOff)
{
    mgr->perPixSpectTo = 100000;
    // 100000 / 0.001 is 100 million bins for each of 65536 pixels, about 6.5 million million
    // counters, more than can be allocated.
    mgr->perPixSpectStep = 0.001;
    // The missing memory costs the per-pixel spectra but not the run: start() succeeds with an
    // error text, and the event below is clustered and accepted without them.
    EXPECT_EQ(mgr->start(), 0);
    EXPECT_EQ(mgr->perPixelLength(), 0u);
    bool reported = false;
    for (const auto& l : texts.take())
        reported |= l.rfind("E Cannot allocate memory for per-pixel spectra", 0) == 0;
    EXPECT_TRUE(reported);
    std::vector<zv::_Tpx3Pixel> events = {ev(5, 3, 100)};
    mgr->analyzeTpx3Pixels(events.data(), events.size(), 0, 0, true, false);
    EXPECT_EQ(mgr->okClusterCount.load(), 1u);
}

// ---- calibration ------------------------------------------------------------------------------

TEST_F(ClusterMgrTest, ConstantCalibrationAndTotZero)
{
    mgr->calibrate = true;
    mgr->calibrateFromCfg = false;
    // A number in place of a path stands for the same value in all pixels. With a = 1 and the
    // other three 0 the energy equals the input, so a changed value would point to the
    // calculation.
    mgr->calibFileA = "1";
    mgr->calibFileB = "0";
    mgr->calibFileC = "0";
    mgr->calibFileT = "0";
    ASSERT_EQ(mgr->start(), 0);
    // Three cases in one call: an ordinary value, a ToT of 0 that must stay 0, and an index behind
    // the matrices that must not be looked up.
    std::vector<zv::_Tpx3Pixel> events = {ev(5, 7.5f, 100), ev(6, 0, 100), ev(70000, 3, 100)};
    mgr->calibratePixels(events.data(), events.size());
    EXPECT_FLOAT_EQ(events[0].tot, 7.5f);
    EXPECT_FLOAT_EQ(events[1].tot, 0);
    std::vector<double> values = {0, 12, 3.5};
    mgr->calibrateData(values.data(), 3, 1);
    EXPECT_EQ(values, (std::vector<double>{0, 12, 3.5}));
    // A real calibration: a = 2, b = 1, c = 0, t = 0 gives E = (x - 1) / 2.
    mgr->calibFileA = writeMatrix("a.txt", std::vector<double>(65536, 2));
    mgr->calibFileB = "1";
    // There is no stop in between: a second start still reads the calibration settings again, and
    // 11 becomes (11 - 1) / 2 = 5.
    ASSERT_EQ(mgr->start(), 0);
    std::vector<zv::_Tpx3Pixel> one = {ev(9, 11, 100)};
    mgr->calibratePixels(one.data(), 1);
    EXPECT_FLOAT_EQ(one[0].tot, 5);
}

TEST_F(ClusterMgrTest, ElementOfAPixelOnFourChips)
{
    // Four chips of 256 x 256. The matrices are filled by hand instead of by start(), since the
    // test needs to place one single element.
    mgr->frameWidth = mgr->frameHeight = 512;
    const uint64_t n = 512 * 512;
    for (Buffer<double>* m : {&mgr->calibA, &mgr->calibB, &mgr->calibC, &mgr->calibT}) {
        m->resize(n);
        for (uint64_t i = 0; i < n; ++i)
            m->data[i] = 0;
    }
    for (uint64_t i = 0; i < n; ++i)
        mgr->calibA.data[i] = 2;   // E = x / a with b = c = t = 0
    // The matrices run chip after chip, not line after line of the frame. The pixel at x = 300, y
    // = 10 is on chip column 1, row 0, at x = 44 there: element (256 + 10) x 256 + 44 = 68140. Its
    // a of 1 keeps 8, while the pixel at x = 300, y = 0 has a = 2 and gives 4.
    mgr->calibA.data[((1 + 0 * 2) * 256 + 10) * 256 + 44] = 1;
    std::vector<zv::_Tpx3Pixel> events = {ev(10 * 512 + 300, 8, 100), ev(300, 8, 100)};
    mgr->calibratePixels(events.data(), events.size());
    EXPECT_FLOAT_EQ(events[0].tot, 8);
    EXPECT_FLOAT_EQ(events[1].tot, 4);
    // An element beyond the matrices keeps its value.
    mgr->frameWidth = 600;
    // This pixel is at x = 599, y = 511, in a third chip column, while the matrices hold two
    // columns of chips.
    std::vector<zv::_Tpx3Pixel> beyond = {ev(511 * 600 + 599, 8, 100)};
    mgr->calibratePixels(beyond.data(), 1);
    EXPECT_FLOAT_EQ(beyond[0].tot, 8);
}

TEST_F(ClusterMgrTest, CalibrationThatCannotBeLoaded)
{
    // 100 values where the frame needs 65536.
    const std::string shortFile = writeMatrix("short.txt", std::vector<double>(100, 1));
    struct Case {
        std::string a;
        bool fromCfg;
    };
    // A missing file, a file that is too short, an empty name, and a calibration asked from the
    // device's configuration, which the simulated device does not supply. The first constant "1"
    // in the last case shows that the files are not used as a substitute.
    for (const Case& c : {Case{gDir + "/missing.txt", false}, Case{shortFile, false}, Case{"", false},
                          Case{"1", true}}) {
        ClusterMgr m(gCore, dev);
        Texts t;
        t.attach(m);
        m.calibrate = true;
        m.calibrateFromCfg = c.fromCfg;
        m.calibFileA = c.a;
        m.calibFileB = m.calibFileC = m.calibFileT = "0";
        EXPECT_LT(m.start(), 0) << c.a;
        EXPECT_FALSE(m.running.load());
        const auto lines = t.take();
        ASSERT_FALSE(lines.empty());
        // More detailed texts may come before it, so just the last one is compared.
        EXPECT_EQ(lines.back(), "E Cannot load calibration!") << c.a;
    }
}

TEST(FileDevice, NoCalibrationAndNoDeviceMask)
{
    zv::IDevMpx* file = deviceOfType(ZV_DEVTYPE_DATADEV);
    ASSERT_NE(file, nullptr);
    ClusterMgr m(gCore, file);
    m.useDevMask = true;
    m.maskFile = gDir + "/mask.txt";
    // A device without a mask is no error: the result is 0 and the mask stays empty, although a
    // mask file is named too. An empty mask means that no pixel is switched off.
    EXPECT_EQ(m.loadMaskMatrix(), 0);
    EXPECT_EQ(m.mask.size, 0u);
    m.calibrate = true;
    m.calibrateFromCfg = true;
    // A calibration that was asked for but cannot be had is an error, in contrast to the mask.
    EXPECT_LT(m.loadCalibMatrixes(), 0);
}

TEST_F(ClusterMgrTest, DeviceMaskOfTheFrameSize)
{
    mgr->useDevMask = true;
    EXPECT_EQ(mgr->loadMaskMatrix(), 0);
    EXPECT_EQ(mgr->mask.size, 65536u);
    // Half the width makes the device's mask of 65536 values unfit. The mask loaded just before
    // must be dropped too, or pixels would be looked up in a mask of another layout.
    mgr->frameWidth = 128;
    EXPECT_EQ(mgr->loadMaskMatrix(), -1);
    EXPECT_EQ(mgr->mask.size, 0u);
    const auto lines = texts.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "E Cannot load mask from device - dimensions do not match!");
}

TEST_F(ClusterMgrTest, ClearDataEmptiesEverything)
{
    ASSERT_EQ(mgr->start(), 0);
    mgr->setLogAllFile("/tmp/a.clog");
    mgr->setLogOkFile("/tmp/b.clog");
    mgr->setLogBadFile("/tmp/c.clog");
    std::vector<zv::_Tpx3Pixel> events = {ev(5, 3, 100)};
    mgr->analyzeTpx3Pixels(events.data(), events.size(), 0, 0, true, false);
    EXPECT_GT(at(ClusterMgr::FRAME_RAW_SUM, 5), 0);
    // Clears sums and counters and also forgets the three log paths, so a later run writes no log
    // until they are set again.
    mgr->clearData();
    EXPECT_DOUBLE_EQ(at(ClusterMgr::FRAME_RAW_SUM, 5), 0);
    EXPECT_EQ(mgr->clusterCount.load(), 0u);
    EXPECT_EQ(mgr->logAllPath(), "");
    EXPECT_EQ(mgr->logOkPath(), "");
    EXPECT_EQ(mgr->logBadPath(), "");
}

// ---- cluster logs, spectrum and frame files, replay ------------------------------------------

namespace {

// Reads a file as raw bytes. One that cannot be opened gives an empty text, so the comparison
// fails with a readable difference instead of an exception.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads the index beside a log: one 8-byte offset in the machine's byte order for each frame. A
// file whose size is no multiple of 8 gives a single UINT64_MAX, which matches none of the
// expected lists.
std::vector<uint64_t> indexOf(const std::string& log)
{
    const std::string bytes = slurp(log + ".idx");
    std::vector<uint64_t> out(bytes.size() / 8);
    std::memcpy(out.data(), bytes.data(), out.size() * 8);
    return bytes.size() % 8 ? std::vector<uint64_t>{UINT64_MAX} : out;
}

std::string writeText(const std::string& name, const std::string& text)
{
    const std::string path = gDir + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned. Binary mode keeps line ends as given, which the byte offsets rely on.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string writeBytes(const std::string& name, const std::vector<uint8_t>& bytes)
{
    const std::string path = gDir + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

// The column line of a pixel table. The rows in the tests follow its order: row number, matrix
// index, ToA in ticks of 25 ns, ToT, FToA and overflow, separated by tabs or spaces.
const char* kT3paHeader = "Index\tMatrix Index\t[ToA]\tToT\tFToA\tOverflow\n";

// The six bytes of a pixel packet for x, y, the ToA counter, a ToT count (0: the raw state
// 0) and the FToA.
std::vector<uint8_t> pixelBytes(uint32_t x, uint32_t y, uint32_t toa, uint32_t tot, uint32_t ftoa)
{
    // The chip sends the ToT as a coded state, so the table is searched backwards for the state
    // that decodes to the wanted count. State 1023 is passed over, and a count that no state gives
    // leaves the state at 0.
    uint32_t state = 0;
    if (tot != 0)
        for (uint32_t s = 1; s < 1024; ++s)
            if (tpx3::LUT_TOT[s] == tot && s != 1023) {
                state = s;
                break;
            }
    if (tot == 0)
        state = 0;
    // The address is split into double column, group of four rows and pixel within the group. For
    // x = 10, y = 7 these are 5, 1 and 3; an odd x adds 4 to the last.
    const uint64_t dcol = x / 2, spix = y / 4, pix = (x % 2) * 4 + y % 4;
    // Turns the counter into Gray code, which the reader has to undo: 5 becomes 5 ^ 2 = 7.
    const uint64_t gray = toa ^ (toa >> 1);
    // 48 bits from the top: 4 of type, 7 double column, 6 row group, 3 pixel, 14 ToA, 10 ToT and 4
    // FToA. The values are not masked, so a ToA from 16384 on or an FToA above 15 would spill into
    // the field next to it.
    const uint64_t p = uint64_t(0xB) << 44 | dcol << 37 | spix << 31 | pix << 28 | gray << 14 | uint64_t(state) << 4 | ftoa;
    std::vector<uint8_t> out(6);
    // The highest byte goes first.
    for (int i = 0; i < 6; ++i)
        out[size_t(i)] = uint8_t(p >> (8 * (5 - i)));
    return out;
}

// Sixteen bytes, with the version in byte 1 and the column shift index in byte 7. The tests vary
// these two to get accepted and refused headers.
std::vector<uint8_t> rawHeader(uint8_t version, uint8_t shiftIndex)
{
    return {0xDA, version, 1, 'U', 'S', 'B', '3', shiftIndex, 0, 0, 0, 0, 0, 0, 0, 0};
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

struct ReplayTest : ClusterMgrTest {
    // Replays the files and waits for the end of the replay.
    void replay(const std::vector<std::string>& files)
    {
        // loadData() returns at once and the files are read on a thread of the manager. The
        // counters begin at 0 with each replay.
        ASSERT_EQ(mgr->loadData(files), 0);
        ASSERT_TRUE(waitFor([&] { return !mgr->isReplaying(); }, 20000));
        // Seeing the replay ended is not the same as having its thread joined; endReplay() does
        // that, with a limit in milliseconds, and returns true once it is done.
        EXPECT_TRUE(mgr->endReplay(1000));
        EXPECT_FALSE(mgr->running.load());
    }
    // The folders below logs do not exist at first, so the log writer has to make them. The
    // initialiser runs for each test, when gDir is already set.
    std::string log = gDir + "/logs/sub/dir/all.clog";
};

} // namespace

TEST_F(ReplayTest, T3paClustersGoToTheLogWithTheirIndex)
{
    std::error_code ignored;
    // Folders left by an earlier test would hide that they are created with the log. A failure,
    // such as the folder not being there, is ignored.
    std::filesystem::remove_all(gDir + "/logs/sub", ignored);
    const std::string file = writeText("two.t3pa", std::string(kT3paHeader) + "0 0 100 10 0 0\n1 1 101 20 0 0\n");
    mgr->setLogAllFile(log);
    replay({file});
    // ToA 100 x 25 ns = 2500 is the time of the frame, and pixel times are relative to it: 101 x
    // 25 - 2500 = 25. A pixel is written as x, y, ToT, time.
    EXPECT_EQ(slurp(log), "Frame 1 (2500.000000, 0.000000 s)\n[0, 0, 10, 0] [1, 0, 20, 25] \n");
    EXPECT_EQ(indexOf(log), std::vector<uint64_t>{0});
    EXPECT_EQ(mgr->pixelCount.load(), 2u);
    EXPECT_EQ(mgr->clusterCount.load(), 1u);

    // A ToA step back ends the batch: the second one starts with an empty line, is indexed at
    // the size before it and, coming after the last logged ToA, its header time carries the
    // counter's wrap.
    const std::string back = writeText("back.t3pa", std::string(kT3paHeader) +
                                                     "0 0 100000 10 0 0\n1 1 100001 20 0 0\n2 5000 0 30 0 0\n");
    // Setting the path again before a replay starts the log anew, so the text compared below is
    // that of this replay alone.
    mgr->setLogAllFile(log);
    replay({back});
    const std::string first = "Frame 1 (2500000.000000, 0.000000 s)\n[0, 0, 10, 0] [1, 0, 20, 25] \n";
    // The row's ToA is 0, so the header time is the wrap alone: 25 x 1073741823 = 26843545575.
    // Index 5000 is 19 x 256 + 136, hence x = 136 and y = 19.
    EXPECT_EQ(slurp(log), first + "\nFrame 2 (26843545575.000000, 0.000000 s)\n[136, 19, 30, 0] \n");
    EXPECT_EQ(indexOf(log), (std::vector<uint64_t>{0, first.size()}));
}

TEST_F(ReplayTest, FramesSplitByToaGapAndThreeValueLogs)
{
    // 2525 to 5000 is more than 200 ns: a new frame inside the batch, times relative to it.
    const std::string file = writeText("gap.t3pa", std::string(kT3paHeader) + "0 0 100 10 0 0\n1 1 101 20 0 0\n2 100 200 5 0 0\n");
    mgr->setLogAllFile(log);
    replay({file});
    const std::string first = "Frame 1 (2500.000000, 0.000000 s)\n[0, 0, 10, 0] [1, 0, 20, 25] \n";
    EXPECT_EQ(slurp(log), first + "\nFrame 2 (5000.000000, 0.000000 s)\n[100, 0, 5, 0] \n");
    // The second offset points at the empty line before the frame's header, which is where the log
    // ended before that frame was added.
    EXPECT_EQ(indexOf(log), (std::vector<uint64_t>{0, first.size()}));

    // A cluster log of three-value pixels, named ".txt": read as a log, logged again in the
    // three-value form; the pixel at x = width is left out, an over-long line skipped.
    const std::string in = writeText("frames.txt", "Frame 1 (0.5, 1 s)\n[3, 4, 7] [4, 4, 8] [256, 0, 9] \n" +
                                                       std::string(200000, '[') + "\nFrame 2 (1.5, 2 s)\n[9, 9, 1] \n");
    const std::string ok = gDir + "/ok.clog", bad = gDir + "/bad.clog";
    mgr->setLogAllFile(log);
    mgr->setLogOkFile(ok);
    mgr->setLogBadFile(bad);
    // Clusters of one pixel are now rejected, so the first frame goes to the log of good clusters
    // and the second to the log of bad ones.
    mgr->minSize = 2;
    replay({in});
    // A log without times sets this flag, and the flag selects the three-value form for the logs
    // written.
    EXPECT_TRUE(mgr->framesWithoutToa.load());
    EXPECT_EQ(slurp(log), "Frame 1 (0.500000, 1.000000 s)\n[3, 4, 7] [4, 4, 8] \n\nFrame 2 (1.500000, 2.000000 s)\n[9, 9, 1] \n");
    EXPECT_EQ(slurp(ok), "Frame 1 (0.500000, 1.000000 s)\n[3, 4, 7] [4, 4, 8] \n");
    // Each log numbers its own frames: the second frame read is the first one with a bad cluster
    // and is Frame 1 here.
    EXPECT_EQ(slurp(bad), "Frame 1 (1.500000, 2.000000 s)\n[9, 9, 1] \n");
    EXPECT_EQ(mgr->frameCount.load(), 2u);
}

TEST_F(ReplayTest, BatchWithoutPixelsWritesNothingAndTheFirstFilledClusterGivesTheTime)
{
    t3cl::DoubleLinkedList<t3cl::Cluster> list;
    // A cluster without pixels. It has neither a position nor a time, so it must not produce a
    // frame header.
    list.insertAsLast(mgr->clusterer.createCluster());
    std::atomic<uint64_t> counter{0};
    EXPECT_EQ(mgr->saveClustersToFile(log, list, counter, 0, 0), 0);
    // The frame counter rises only with a frame that is written; otherwise the numbers in the log
    // would have gaps.
    EXPECT_EQ(counter.load(), 0u);
    EXPECT_FALSE(std::filesystem::exists(gDir + "/none.clog"));
    t3cl::Cluster* c = mgr->clusterer.createCluster();
    // Index 257 is x = 1, y = 1, with an energy of 4 at time 700.
    c->insertAsLast(mgr->clusterer.createPixel(257, 4, 700));
    list.insertAsLast(c);
    // The start time passed is 0, so the header takes 700 from the first cluster that has pixels,
    // passing over the empty one in front. The 2 is the frame's length in seconds.
    EXPECT_EQ(mgr->saveClustersToFile(log, list, counter, 2, 0), 0);
    EXPECT_EQ(counter.load(), 1u);
    EXPECT_EQ(slurp(log), "Frame 1 (700.000000, 2.000000 s)\n[1, 1, 4, 0] \n");
    list.clear(true);
    // A log that cannot be opened.
    std::atomic<uint64_t> other{0};
    list.insertAsLast(mgr->clusterer.createCluster());
    list.first->insertAsLast(mgr->clusterer.createPixel(3, 1, 1));
    // An ordinary file where the path below expects a folder: opening fails with ENOTDIR, whatever
    // rights the test runs with.
    writeText("plain", "x");
    EXPECT_EQ(mgr->saveClustersToFile(gDir + "/plain/a.clog", list, other, 0, 0), -1012);
    // A failed write does not use up a frame number.
    EXPECT_EQ(other.load(), 0u);
    EXPECT_EQ(texts.take().back(), "E Cannot save " + gDir + "/plain/a.clog: " + std::strerror(ENOTDIR));
    list.clear(true);
}

TEST_F(ReplayTest, RawFilesOfBothVersions)
{
    // Version 1: 8-byte packets, a TDC packet between the hits, the Gray-coded ToA, a raw ToT
    // of 0 read as 1023 and the FToA with the 16-phase column shift; a cut last packet.
    std::vector<uint8_t> v1 = rawHeader(1, 4);
    append(v1, pixelBytes(10, 7, 1000, 50, 3));
    // In version 1 two more bytes follow each packet and extend the ToA upwards, high byte first:
    // 2 adds 2 x 16384 ticks.
    append(v1, {0x00, 0x02});
    // A whole eight-byte packet of another type. It must be passed over in full, or the hit after
    // it would be read out of step.
    append(v1, {0x6A, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE});
    append(v1, pixelBytes(101, 200, 5, 0, 0));
    append(v1, {0x00, 0x03});
    // Four bytes of a packet that needs eight. It would be a hit by its first bits but must not be
    // counted.
    append(v1, {0xB1, 0x02, 0x03, 0x04});
    mgr->setLogAllFile(log);
    replay({writeBytes("one.t3r", v1)});
    // 25 x (2 x 16384 + 1000) - 1.5625 x (3 + 11); 25 x (3 x 16384 + 5) - 1.5625 x 14.
    EXPECT_EQ(slurp(log), "Frame 1 (844178.125000, 0.000000 s)\n[10, 7, 50, 0] \n"
                          "\nFrame 2 (1228903.125000, 0.000000 s)\n[101, 200, 1023, 0] \n");
    EXPECT_EQ(mgr->pixelCount.load(), 2u);

    // Version 2: 6-byte records; a time record below the low 12 bits of the counter adds
    // 4096 before its bits are set; control records are passed over.
    std::vector<uint8_t> v2 = rawHeader(2, 0);
    // A time record whose low twelve bits are 0xFFF. The later one says 0x002, which is smaller,
    // so the counter has wrapped: 0x1000 + 0x002 = 0x1002.
    append(v2, {0xAA, 0xBB, 0xCC, 0x00, 0x0F, 0xFF});
    append(v2, {0x71, 0, 0, 0, 0, 0});
    append(v2, {0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x02});
    append(v2, pixelBytes(0, 0, 100, 7, 0));
    // Three bytes of a six-byte record at the end, ignored like the cut packet above.
    append(v2, {0x44, 1, 2});
    mgr->setLogAllFile(log);
    replay({writeBytes("two.t3r", v2)});
    // T = 0x1002: (T / 2) x 16384 + 100 ticks.
    EXPECT_EQ(slurp(log), "Frame 1 (839272900.000000, 0.000000 s)\n[0, 0, 7, 0] \n");

    // Headers that are not ours.
    for (const auto& header : {rawHeader(1, 5), rawHeader(3, 0), std::vector<uint8_t>{0xDA, 1, 1}, std::vector<uint8_t>{}}) {
        texts.take();
        EXPECT_EQ(mgr->loadAndProcessFramesFromTimepix3RawData(writeBytes("bad.t3r", header).c_str(), 256, 256), -1013);
        EXPECT_EQ(texts.take().back(), "E Invalid file");
    }
    // The readers of binary files answer a missing file with -1010, the readers of text files with
    // -1011.
    EXPECT_EQ(mgr->loadAndProcessFramesFromTimepix3RawData((gDir + "/missing.t3r").c_str(), 256, 256), -1010);
    EXPECT_EQ(mgr->loadAndProcessFramesFromTimepix3PixelsBinary((gDir + "/missing.t3p").c_str(), 256, 256), -1010);
    EXPECT_EQ(mgr->loadAndProcessFramesFromTimepix3Pixels((gDir + "/missing.t3pa").c_str(), 256, 256), -1011);
    EXPECT_EQ(mgr->loadAndProcessFramesFromClusterLog((gDir + "/missing.clog").c_str(), 256, 256), -1011);
}

TEST_F(ReplayTest, DamagedOrForeignT3paEndsThereAndCountsAsNotRead)
{
    // Row 151 of 300 is damaged: the 150 rows before it (50 clusters of three) are clustered,
    // the rows after it are not read, and the end names the file and the row.
    const std::string damaged = writeText("damaged.t3pa", t3pafix::clusterRows(300, 151));
    // Counted from 1 and without the column line. The same text must appear as an error of its
    // own, in the closing message and in replayFirstFailure.
    const std::string rowText = "Row 151 of the file (" + damaged +
                                ") does not hold six numbers: the rest of the file is not read.";
    replay({damaged});
    // The good rows before the damage stay: 150 pixels in clusters of three make 50.
    EXPECT_EQ(mgr->pixelCount.load(), 150u);
    EXPECT_EQ(mgr->clusterCount.load(), 50u);
    std::vector<std::string> lines = texts.take();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "E " + rowText);
    EXPECT_EQ(lines.back(), "E Replay finished; 1 of 1 files could not be read (first: " + damaged + "). " + rowText);
    EXPECT_EQ(mgr->replayFirstFailure, rowText);

    // Files that hold no row at all, or end inside one, each beside a good file: the good one
    // is clustered whole, the other is the one file not read.
    const std::string good = writeText("good.t3pa", t3pafix::clusterRows(30));
    struct Case {
        const char* name;
        std::string body;
        // The good file gives 30 pixels. The cut one adds its 12 whole rows to make 42, while
        // files without a usable row add none.
        uint64_t pixels;       // of both files
        std::string reason;    // "%s" for the file's path
    };
    const Case cases[] = {
        {"random.t3pa", t3pafix::randomBytes(4096), 30, ""},
        {"cut.t3pa", t3pafix::clusterRows(12) + "12\t7\t100", 42,
         "Row 13 of the file (%s) does not hold six numbers: the rest of the file is not read."},
        {"empty.t3pa", t3pafix::header(), 30, "The file (%s) holds no pixel rows."},
        {"nothing.t3pa", "", 30, "The file (%s) holds no pixel rows."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string other = writeText(c.name, c.body);
        // The good file comes first, so the failure of the second must not undo what is already
        // clustered, and the name reported must be the second file's.
        replay({good, other});
        EXPECT_EQ(mgr->pixelCount.load(), c.pixels);
        EXPECT_EQ(mgr->replayFailedFiles, 1);
        EXPECT_EQ(mgr->replayFirstFailedFile, other);
        const std::string end = texts.take().back();
        // Compared as a prefix, since the reason that follows differs from case to case.
        const std::string head = "E Replay finished; 1 of 2 files could not be read (first: " + other + "). ";
        EXPECT_EQ(end.substr(0, head.size()), head) << end;
        std::string reason = c.reason;
        if (!reason.empty())
            reason.replace(reason.find("%s"), 2, other);
        // An empty reason marks the random bytes, where the row at fault is not known beforehand.
        if (!reason.empty())
            EXPECT_EQ(mgr->replayFirstFailure, reason);
        else
            // Random bytes: whichever row the header's seven words leave, it is not six numbers.
            EXPECT_NE(mgr->replayFirstFailure.find("of the file (" + other + ")"), std::string::npos)
                << mgr->replayFirstFailure;
    }

    // The good file alone ends as before.
    replay({good});
    EXPECT_EQ(texts.take().back(), "S Replay finished");
    EXPECT_EQ(mgr->replayFailedFiles, 0);
    EXPECT_EQ(mgr->pixelCount.load(), 30u);
    EXPECT_EQ(mgr->clusterCount.load(), 10u);
}

// Files that are not what their name says: a text, random bytes and the bytes of a 256 x 256
// frame of counts, each under every name of a pixel or cluster file. None of them gives a
// cluster, and the end says in red that the file could not be read.
TEST_F(ReplayTest, FilesUnderTheWrongNameAreRefused)
{
    // Contains a bracketed part, so the reader of cluster logs cannot refuse the file just for
    // having no "[".
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "# Zarvo\n\nA suite for hybrid pixel detectors [see below], line " + std::to_string(i) + ".\n";
    std::vector<uint8_t> random(1 << 20);
    // A fixed seed and a simple generator give the same bytes in each run, so a failure can be
    // repeated. The upper eight bits are used because the low bits of such a generator repeat
    // after short periods.
    uint32_t seed = 12345;
    for (uint8_t& b : random) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 24);
    }
    std::vector<uint8_t> frame(256 * 256 * 4);
    for (uint32_t i = 0; i < 256 * 256; ++i) {
        // Counts from 2 to 1001, so no pixel is 0 and the bytes cannot pass for an empty list.
        const uint32_t count = (i * 7) % 1000 + 2;
        std::memcpy(frame.data() + 4 * i, &count, 4);
    }
    const std::vector<uint8_t> textBytes(text.begin(), text.end());
    struct Fixture {
        const char* name;
        const std::vector<uint8_t>* bytes;
    };
    for (const Fixture& fixture : {Fixture{"text", &textBytes}, Fixture{"random", &random}, Fixture{"frame", &frame}})
        for (const char* ext : {".clog", ".t3p", ".t3pa"}) {
            SCOPED_TRACE(std::string(fixture.name) + ext);
            const std::string file = writeBytes(std::string("wrong_") + fixture.name + ext, *fixture.bytes);
            texts.take();
            replay({file});
            EXPECT_EQ(mgr->clusterCount.load(), 0u);
            // Giving no cluster is not enough: the file must also be counted as failed, or a wrong
            // name would look like a measurement without hits.
            EXPECT_EQ(mgr->replayFailedFiles, 1);
            const std::vector<std::string> lines = texts.take();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().rfind("E Replay finished; 1 of 1 files", 0), 0u) << lines.back();
            // Searched for apart from the beginning, because a number of records can stand between
            // the two parts of the message.
            EXPECT_NE(lines.back().find("could not be read (first: " + file + ")"), std::string::npos) << lines.back();
        }
}

// Good files with a flaw: their good part is replayed, and the end counts what was not read.
TEST_F(ReplayTest, FlawsOfGoodFilesAreCountedAsRecordsNotRead)
{
    // A pixel list cut inside its last record, and one with a record beyond the matrix.
    std::vector<uint8_t> list;
    for (uint32_t i = 0; i < 3; ++i) {
        // A record has 16 bytes: index at 0, ToA at 4, FToA at 13 and ToT at 14. Indices 0, 1000
        // and 2000 and 100 ticks between them give three separate clusters.
        uint8_t r[16] = {};
        const uint32_t index = i * 1000;
        const uint64_t toa = 1000 + 100 * i;
        const uint16_t tot = 7;
        std::memcpy(r, &index, 4);
        std::memcpy(r + 4, &toa, 8);
        std::memcpy(r + 14, &tot, 2);
        list.insert(list.end(), r, r + 16);
    }
    std::vector<uint8_t> cut = list;
    // Five bytes more than three whole records, so a fourth is begun but not complete.
    cut.resize(cut.size() + 5, 0);
    std::vector<uint8_t> beyond = list;
    // The first index outside the matrix replaces that of the second record, at byte 16. The third
    // record must still be read, which leaves two clusters.
    const uint32_t outside = 65536;
    std::memcpy(beyond.data() + 16, &outside, 4);
    // A cluster log with a line that holds no pixel.
    const std::string clog = "Frame 1 (0.000000, 1.000000 s)\n[1, 1, 30] \n[5, 5, 30] [5, 6, 10] \nnot a cluster line\n";
    struct Case {
        std::string file;
        uint64_t clusters;
        std::string says;
    };
    // A single lost record makes the closing message an error even though the other clusters were
    // taken in; the untouched list is there to show that good data ends with a plain status.
    const Case cases[] = {
        {writeBytes("cut.t3p", cut), 3, "1 of 1 files and 1 record could not be read"},
        {writeBytes("beyond.t3p", beyond), 2, "1 of 1 files and 1 record could not be read"},
        {writeText("junk.clog", clog), 2, "1 of 1 files and 1 record could not be read"},
        {writeBytes("whole.t3p", list), 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        texts.take();
        replay({c.file});
        EXPECT_EQ(mgr->clusterCount.load(), c.clusters);
        const std::vector<std::string> lines = texts.take();
        ASSERT_FALSE(lines.empty());
        if (c.says.empty()) {
            EXPECT_EQ(lines.back(), "S Replay finished");
        } else {
            EXPECT_EQ(lines.back().rfind("E Replay finished; " + c.says, 0), 0u) << lines.back();
        }
    }
}

TEST_F(ReplayTest, BinaryPixelListAndFileOrder)
{
    // Two records and a cut third one.
    std::vector<uint8_t> t3p;
    // Writes one record of 16 bytes. Byte 12 stays 0, and the FToA is a single byte at 13.
    const auto record = [&](uint32_t index, uint64_t toa, uint8_t ftoa, uint16_t tot) {
        uint8_t r[16] = {};
        std::memcpy(r, &index, 4);
        std::memcpy(r + 4, &toa, 8);
        r[13] = ftoa;
        std::memcpy(r + 14, &tot, 2);
        t3p.insert(t3p.end(), r, r + 16);
    };
    // Index 300 is x = 44, y = 1. The FToA takes 2 x 1.5625 ns off: 4000 x 25 - 3.125 = 99996.875.
    // The next record at 4001 x 25 = 100025 is 28.125 later, which is the time logged for it.
    record(300, 4000, 2, 9);
    record(301, 4001, 0, 8);
    // Seven bytes of a third record, which must not become a pixel.
    t3p.insert(t3p.end(), 7, 0xEE);
    const std::string bin = writeBytes("list.t3p", t3p);
    const std::string text = writeText("a.t3pa", std::string(kT3paHeader) + "0 5 1000 3 0 0\n");
    const std::string clog = writeText("b.clog", "Frame 1 (1, 0 s)\n[9, 0, 4, 2] \n");
    mgr->setLogAllFile(log);
    // Three kinds of file in one replay, told apart by their endings. Their frames must appear in
    // the log in the order given here.
    replay({text, bin, clog});
    EXPECT_EQ(slurp(log), "Frame 1 (25000.000000, 0.000000 s)\n[5, 0, 3, 0] \n"
                          "\nFrame 2 (99996.875000, 0.000000 s)\n[44, 1, 9, 0] [45, 1, 8, 28.125] \n"
                          "\nFrame 3 (1.000000, 0.000000 s)\n[9, 0, 4, 0] \n");
    EXPECT_FALSE(mgr->framesWithoutToa.load()) << "a four-value log keeps the ToA form";
    EXPECT_EQ(mgr->pixelCount.load(), 3u) << "clusters of a log are not counted as pixels";
}

TEST_F(ReplayTest, StopEmitsFinishedAndReplayAndStartExcludeEachOther)
{
    std::string rows = kT3paHeader;
    // Hits 37 positions and 40 ticks (1 us) apart; the many rows make the replay long enough to be
    // stopped half-way.
    for (int i = 0; i < 300000; ++i)
        rows += std::to_string(i) + "\t" + std::to_string((i * 37) % 65536) + "\t" + std::to_string(i * 40) + "\t5\t0\t0\n";
    const std::string file = writeText("long.t3pa", rows);
    std::atomic<int> finished{0};
    // The direct connection counts on the thread that emits, so the counter is atomic and needs no
    // event loop.
    QObject::connect(mgr.get(), &ClusterMgr::sigFinished, mgr.get(), [&] { ++finished; }, Qt::DirectConnection);
    ASSERT_EQ(mgr->loadData({file, file}), 0);
    EXPECT_LT(mgr->start(), 0) << "no start while replaying";
    EXPECT_EQ(texts.take().back(), "E Cannot start: a replay is running");
    mgr->stopLoadingData();
    // No longer running as soon as stopLoadingData() returns, though the thread may still be on
    // its way out; the wait below is for its end.
    EXPECT_FALSE(mgr->running.load());
    // A stopped replay reports its end too, and just once.
    ASSERT_TRUE(waitFor([&] { return finished.load() == 1; }, 20000));
    EXPECT_TRUE(mgr->endReplay(5000));
    // Both files hold 600000 rows together; fewer show that the stop cut the reading short.
    EXPECT_LT(mgr->pixelCount.load(), 600000u);

    // The refused start above must leave nothing behind that would block one after the replay has
    // ended.
    ASSERT_EQ(mgr->start(), 0);
    EXPECT_LT(mgr->loadData({file}), 0) << "no replay while running";
    EXPECT_EQ(texts.take().back(), "E Cannot replay data while the clustering runs");
    mgr->stop();
    // A manager destroyed during a replay stops and joins it first.
    ASSERT_EQ(mgr->loadData({file}), 0);
    mgr.reset();
}

// A stop during a cluster log's frame still hands over the clusters of that frame read until
// then: they are counted and analysed like those of the frames before. The replay is held
// after the fifth cluster of the second frame until the test has stopped it.
TEST_F(ReplayTest, StopDuringAClusterLogFrameKeepsWhatWasRead)
{
    std::string text = "Frame 1 (0.000000, 1.000000 s)\n";
    // One pixel in every third column, and each line is a cluster of its own: ten in the first
    // frame and twenty in the second.
    for (int i = 0; i < 10; ++i)
        text += "[" + std::to_string(i * 3) + ", 4, 30] \n";
    text += "Frame 2 (1.000000, 1.000000 s)\n";
    for (int i = 0; i < 20; ++i)
        text += "[" + std::to_string(i * 3) + ", 9, 30] \n";
    const std::string file = writeText("stopped.clog", text);
    // Two signals between the threads: reached tells the test that the replay is at the chosen
    // cluster, stopped lets the replay go on.
    std::promise<void> reached, stopped;
    std::future<void> reachedSignal = reached.get_future();
    std::shared_future<void> stoppedSignal = stopped.get_future().share();
    int read = 0; // on the replay thread only
    mgr->afterClusterLogCluster = [&] {
        // Ten clusters of the first frame and five of the second.
        if (++read == 15) {
            reached.set_value();
            // Bounded, so a test that fails before letting go cannot block the replay thread for
            // good.
            stoppedSignal.wait_for(std::chrono::seconds(20));
        }
    };
    // Lets the held replay go and ends it before what the seam uses goes, whatever the
    // assertions did.
    struct Release {
        ClusterMgr& mgr;
        std::promise<void>& stopped;
        // A promise can be set once and throws on a second time. The test releases the replay
        // itself, and the destructor calls the same operator again.
        bool done = false;
        void operator()()
        {
            if (!done)
                stopped.set_value();
            done = true;
        }
        ~Release()
        {
            // The order counts: ask for the stop, let the held thread go, wait for its end, and
            // then take the hook away. The hook refers to locals of this test, and release is
            // declared after them, so it runs before they are destroyed.
            mgr.stopLoadingData();
            (*this)();
            mgr.endReplay(20000);
            mgr.afterClusterLogCluster = nullptr;
        }
    } release{*mgr, stopped};
    ASSERT_EQ(mgr->loadData({file}), 0);
    ASSERT_EQ(reachedSignal.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The second frame's five clusters have been read but are not counted yet.
    EXPECT_EQ(mgr->clusterCount.load(), 10u) << "the first frame is handed over at the second one's line";
    // Requested while the replay is held, so the thread finds the stop as soon as it goes on and
    // does not read a sixteenth cluster.
    mgr->stopLoadingData();
    release();
    ASSERT_TRUE(waitFor([&] { return !mgr->isReplaying(); }, 20000));
    EXPECT_TRUE(mgr->endReplay(1000));
    EXPECT_EQ(mgr->clusterCount.load(), 15u) << "the stopped frame's clusters read before the stop, no more";
    // The cut frame counts as a frame as well.
    EXPECT_EQ(mgr->frameCount.load(), 2u);
}

TEST_F(ReplayTest, DeviceAcquisitionsKeepOutOfAReplay)
{
    // The listeners stay registered after a stop; an acquisition during the replay must not
    // feed its frame into the pipeline the replay runs.
    ASSERT_EQ(mgr->start(), 0);
    mgr->stop();
    std::string rows = kT3paHeader;
    for (int i = 0; i < 300000; ++i)
        rows += std::to_string(i) + "\t" + std::to_string((i * 37) % 65536) + "\t" + std::to_string(i * 40) + "\t5\t0\t0\n";
    const std::string file = writeText("keepout.t3pa", rows);
    // The same file six times, to keep the replay going for longer than the acquisition takes: 6 x
    // 300000 = 1800000 rows.
    ASSERT_EQ(mgr->loadData({file, file, file, file, file, file}), 0);
    // The device's listeners have run when the acquisition returns: it came during the replay
    // when the replay still runs now (a replay of a few hundred ms on an idle machine).
    ASSERT_EQ(dev->doSimpleAcquisition(1, 0.001, 0, nullptr), 0);
    EXPECT_TRUE(mgr->isReplaying()) << "the acquisition ended after the replay: nothing was tried";
    // The rows carry times, so the flag stays false unless a frame without them was analysed.
    EXPECT_FALSE(mgr->framesWithoutToa.load()) << "a device frame went into the replay";
    ASSERT_TRUE(waitFor([&] { return !mgr->isReplaying(); }, 30000));
    // Exactly the rows of the files: a device frame mixed in would raise the number.
    EXPECT_EQ(mgr->pixelCount.load(), 1800000u);
}

TEST_F(ClusterMgrTest, SpectrumAndFrameFiles)
{
    // Three size bins, 0 to 2, and two volume bins per pixel, 0 and 1, keep the files small enough
    // to compare in full.
    mgr->globalSizeSpectSize = 3;
    mgr->perPixSpectTo = 2;
    ASSERT_EQ(mgr->start(), 0);
    std::vector<zv::_Tpx3Pixel> events = {ev(1000, 1, 100), ev(3000, 2, 5000), ev(3001, 3, 5000)};
    mgr->analyzeTpx3Pixels(events.data(), events.size(), 0, 0, true, false);

    const std::string base = gDir + "/spect/run.txt";
    std::filesystem::create_directories(gDir + "/spect");
    EXPECT_EQ(mgr->saveAllSpectraToFile(base.c_str()), 0);
    for (const char* suffix : {"_glb_clsize", "_glb_clvol", "_glb_clhgt", "_percl_sizevol", "_pixcl_vol", "_fr_clcount"})
        EXPECT_TRUE(std::filesystem::exists(gDir + "/spect/run" + suffix + ".txt")) << suffix;
    // The ending ".txt" gives two lines: the bins' values and below them the counts. One cluster
    // has size 1 and one has size 2.
    EXPECT_EQ(slurp(gDir + "/spect/run_glb_clsize.txt"), "0\t1\t2\t\n0\t1\t1\t\n");
    // With this ending the same spectrum is written upright, one line per bin with value and
    // count.
    const std::string vertical = gDir + "/spect/size.vtxt";
    EXPECT_EQ(mgr->saveSpectrumToFile(ClusterMgr::SPECT_SIZE, 0, vertical.c_str()), 0);
    EXPECT_EQ(slurp(vertical), "0\t0\t\n1\t1\t\n2\t1\t\n");
    EXPECT_EQ(mgr->saveSpectrumToFile(ClusterMgr::SPECT_SIZE, 0, (gDir + "/nodir/x.txt").c_str()), -1);
    // The folder is missing, so the six files named above all fail, and the result is six times
    // the -1 of a single one.
    EXPECT_EQ(mgr->saveAllSpectraToFile((gDir + "/nodir/x.txt").c_str()), -6);

    // Per-pixel frames: one file per bin named by the bin's value, or all bins in one file.
    const std::string pp = gDir + "/spect/pp.txt";
    // The last argument decides between one file per bin (false) and one file for all bins (true).
    // With two bins there are pp000 and pp001 and no third.
    EXPECT_EQ(mgr->saveFrame(ClusterMgr::FRAME_PP_VOLUME_COUNT, pp.c_str(), ClusterMgr::SELIDX_ALL, false), 0);
    EXPECT_TRUE(std::filesystem::exists(gDir + "/spect/pp000.txt"));
    EXPECT_TRUE(std::filesystem::exists(gDir + "/spect/pp001.txt"));
    EXPECT_FALSE(std::filesystem::exists(gDir + "/spect/pp002.txt"));
    const std::string bin1 = slurp(gDir + "/spect/pp001.txt");
    // A frame is written as a matrix, one line per row of the frame.
    EXPECT_EQ(std::count(bin1.begin(), bin1.end(), '\n'), 256);
    const std::string one = gDir + "/spect/all.txt";
    // In the common file a line is a pixel and a column is a bin.
    EXPECT_EQ(mgr->saveFrame(ClusterMgr::FRAME_PP_VOLUME_COUNT, one.c_str(), ClusterMgr::SELIDX_ALL, true), 0);
    std::ifstream lines(one);
    std::string line;
    for (int i = 0; i <= 1000 && std::getline(lines, line);)
        if (i++ == 1000)
            EXPECT_EQ(line, "0\t1\t") << "the single pixel of volume 1 at 1000";
    // An index beyond the last bin, or no bins at all: nothing written.
    const std::string beyond = gDir + "/spect/beyond.txt";
    // Bins 0 and 1 exist, so 2 is refused, before a file is created. This differs from reading a
    // frame, where a bin too high is brought back to the last one.
    EXPECT_EQ(mgr->saveFrame(ClusterMgr::FRAME_PP_HEIGHT_COUNT, beyond.c_str(), 2, false), -1005);
    EXPECT_FALSE(std::filesystem::exists(beyond));
    // The same path with a bin that exists, so the missing file above was due to the index and not
    // to the path.
    EXPECT_EQ(mgr->saveFrame(ClusterMgr::FRAME_PP_VOLUME_AVG_SIZE, beyond.c_str(), 1, false), 0);
    EXPECT_TRUE(std::filesystem::exists(beyond));
    EXPECT_EQ(mgr->saveFrame(ClusterMgr::FRAME_RAW_SUM, (gDir + "/spect/raw.txt").c_str(), 0, false), 0);
    const std::string raw = slurp(gDir + "/spect/raw.txt");
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 256);
    EXPECT_NE(raw.find("1.000000"), std::string::npos);
    mgr->generatePerPixSpectra = false;
    mgr->stop();
    // The option takes effect with a new start, which removes the bins; saving them then fails
    // with the same code as a wrong index.
    ASSERT_EQ(mgr->start(), 0);
    const std::string none = gDir + "/spect/none.txt";
    EXPECT_EQ(mgr->saveFrame(ClusterMgr::FRAME_PP_VOLUME_COUNT, none.c_str(), ClusterMgr::SELIDX_ALL, true), -1005);
    EXPECT_FALSE(std::filesystem::exists(none));
}

// ---- program ----------------------------------------------------------------------------------

namespace {

// Starts the core once before the first test and ends it after the last, so the tests share one
// core and its devices.
class CoreEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        std::filesystem::create_directories(gDir + "/configs");
        std::filesystem::create_directories(gDir + "/logs");
        // Files that are opened by a relative path then end up in the temporary folder.
        ASSERT_EQ(chdir(gDir.c_str()), 0);
        // Read by the simulated hardware library, so it must be set before the core loads that
        // library in zvInitialize.
        setenv("ZVSIMHW_DEVICES", "mpx2,tpx3", 1);
        std::ofstream ini(gDir + "/zarvo.ini");
        // The file device is switched on here for the test that needs one, and the folders for
        // data, configurations and logs all point into the temporary folder.
        ini << "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = true\n"
            << "FileDeviceWhenNoDevs = false\nAppDataDir = " << gDir << "\nConfigsDir = " << gDir
            << "/configs\nLogsDir = " << gDir << "/logs\n[Hwlibs]\nHwlibs = " << ZV_SIMHW_LIBRARY
            << "\n[DevMpx]\nReadCfgOnInit = false\nWriteCfgOnClose = false\n";
        // Closed by hand because the stream is still in scope when zvInitialize reads the file;
        // text left in its buffer would be missing there.
        ini.close();
        std::string program = "clustertest", option = "-i", path = gDir + "/zarvo.ini";
        // Built like the argv of a program: writable texts and a null at the end that is not
        // counted in the 3.
        char* argv[] = {program.data(), option.data(), path.data(), nullptr};
        ASSERT_EQ(zvInitialize(3, argv), 0);
        gCore = zvGetZarvo();
        ASSERT_NE(gCore, nullptr);
    }
    void TearDown() override
    {
        // SetUp may have failed before there was a core; then there is nothing to end.
        if (gCore)
            zvExit(0);
        gCore = nullptr;
    }
};

} // namespace

int main(int argc, char** argv)
{
    // Lets the program run without a display, unless the caller has chosen a platform. It has to
    // be set before the QApplication is created, which reads it.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/clustertest_XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    gDir = pattern;
    std::filesystem::create_directories(gDir + "/home");
    // Both variables lead into the temporary folder, so settings kept under the user's home are
    // neither read nor changed by the tests.
    setenv("HOME", (gDir + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gDir + "/home").c_str(), 1);
    int result = 0;
    {
        // Lives in a block of its own: it exists while the core runs, since the environment starts
        // and ends the core within RUN_ALL_TESTS, and it is gone before the folder is removed.
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        ::testing::AddGlobalTestEnvironment(new CoreEnvironment);
        result = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    // The form with an error code does not throw, so a folder that cannot be removed leaves the
    // result of the tests as it is.
    std::filesystem::remove_all(gDir, ignored);
    return result;
}
