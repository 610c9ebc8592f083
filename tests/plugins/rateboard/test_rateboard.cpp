// The count-rate plug-in on a core started in this program: the menu item on the Medipix2
// device only, the rates of frames (sum per second, clusters in the size and volume ranges),
// frames of another size or type, Start, Stop and Clear with acquisitions of the simulated
// device, a device that goes away, and the settings round trip. Every wait is bounded.
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "eqhost.h"
#include "unplugwait.h"
#include "eqsimlib.h"
#include "mainwindow.h"
#include "qisettings.h"
#include "qwplot.h"
#include "simhwlib/simcontrol.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx.h"
#include "zv/IMenuItem.h"
#include "zv/IMpxFrame.h"
#include "zv/ISettings.h"

using namespace eqtest;
using PluginRateboard::MainWindow;

namespace {

// The cast gives null when the device found does not implement zv::IDevMpx, which is why two of
// the tests assert the result before they use it.
zv::IDevMpx* mpx2() { return dynamic_cast<zv::IDevMpx*>(deviceOfType(ZV_DEVTYPE_MPX2)); }

// One emission adds one entry to both vectors, so the same index in count and cluster belongs to
// the same frame.
struct Rates {
    std::vector<double> count, cluster;
};

// Records what the window emits, in the order emitted.
void record(MainWindow& w, Rates& rates)
{
    // The direct connection runs the lambda inside the emit, so a rate is recorded by the time
    // evaluateFrame returns and no event loop has to run. The lambda keeps a reference to rates,
    // so rates must stay in place while the window can emit.
    QObject::connect(&w, &MainWindow::sigUpdatePlots, &w, [&rates](double, double c, double k) {
        rates.count.push_back(c);
        rates.cluster.push_back(k);
    }, Qt::DirectConnection);
}

// A core frame with these values at these pixels, the rest 0.
zv::IMpxFrame* frameOf(uint8_t type, const std::vector<std::pair<uint32_t, double>>& pixels, double seconds,
                       uint32_t width = 256, uint32_t height = 256)
{
    // The frame starts as double so that the values can be written through dataDouble, whatever
    // type the test wants in the end. The caller owns the result and ends it with destroy().
    zv::IMpxFrame* f = core()->dataMgr()->createFrame(width, height, ZV_FRAMETYPE_DOUBLE);
    double* v = f->dataDouble();
    // A pixel is addressed by its linear index, row * width + column. At width 256, index 600 is
    // row 2, column 88, and 601 is its right neighbour, so the two form one cluster.
    for (const auto& [at, value] : pixels)
        v[at] = value;
    // The type changes after the values are in, because the double pointer fits the data only
    // while the frame is of type double.
    if (type != ZV_FRAMETYPE_DOUBLE)
        f->setFrameType(type);
    // The acquisition time is the divisor of both rates: a sum of 1000 over 0.5 s gives 2000 per
    // second.
    f->setAcqTime(seconds);
    return f;
}

size_t points(QWDLine* line) { return line ? line->points.size() : 0; }

} // namespace

TEST(Rateboard, MenuItemOnTheMedipix2DeviceOnly)
{
    ASSERT_TRUE(mpx2());
    EXPECT_TRUE(menuEntry(mpx2(), "Cluster Count Rates"));
    EXPECT_FALSE(menuEntry(deviceOfType(ZV_DEVTYPE_TPX3), "Cluster Count Rates"));
}

TEST(Rateboard, RatesOfFrames)
{
    auto w = std::make_unique<MainWindow>(nullptr, core(), mpx2(), nullptr);
    Rates r;
    record(*w, r);
    // Clusters: a single pixel of 100, two touching pixels of 50 (volume 100), one of 7.
    const std::vector<std::pair<uint32_t, double>> px = {{10, 100}, {600, 50}, {601, 50}, {3000, 7}, {5000, 793}};
    struct Case {
        const char* name;
        uint8_t type;
        double volMin, volMax;
        int sizeMin, sizeMax;
        double seconds;
        double countRate, clusterRate;
    };
    // The pixels sum to 1000 and form four clusters of volumes 100, 100, 7 and 793. All four in
    // 0.5 s give 8 per second; the two of volume 100 give 4, which shows that both limits are
    // inclusive; the single pair of size 2 in 1 s gives 1. The count rate ignores the ranges, and
    // a type that is not searched still gets it: 1000 / 0.25 = 4000, with a cluster rate of 0.
    const std::vector<Case> cases = {
        {"all clusters", ZV_FRAMETYPE_DOUBLE, 0, 100000, 1, 100000, 0.5, 2000, 8},
        {"volume exactly 100", ZV_FRAMETYPE_I16, 100, 100, 1, 100000, 0.5, 2000, 4},
        {"size 2 only", ZV_FRAMETYPE_U32, 0, 100000, 2, 2, 1.0, 1000, 1},
        {"not a searched type", ZV_FRAMETYPE_U64, 0, 100000, 1, 100000, 0.25, 4000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w->sbVolMin->setValue(c.volMin);
        w->sbVolMax->setValue(c.volMax);
        w->sbSizeMin->setValue(c.sizeMin);
        w->sbSizeMax->setValue(c.sizeMax);
        // Emptying the vectors keeps the object the lambda refers to, and makes index 0 the result
        // of this case.
        r = {};
        zv::IMpxFrame* f = frameOf(c.type, px, c.seconds);
        // The direct call needs no Start and no acquisition. The frame still belongs to the test
        // afterwards, which destroys it.
        w->evaluateFrame(f);
        f->destroy();
        // This must be an assertion that ends the test, since the next lines read element 0.
        ASSERT_EQ(r.count.size(), 1u);
        EXPECT_DOUBLE_EQ(r.count[0], c.countRate);
        EXPECT_DOUBLE_EQ(r.cluster[0], c.clusterRate);
    }
}

TEST(Rateboard, SumsBeyond32BitsZeroTimeAndOtherSizes)
{
    auto w = std::make_unique<MainWindow>(nullptr, core(), mpx2(), nullptr);
    Rates r;
    record(*w, r);
    // 65536 pixels of 100000 sum to 6.5536e9, beyond 2^32.
    zv::IMpxFrame* big = core()->dataMgr()->createFrame(256, 256, ZV_FRAMETYPE_U32);
    // Each value fits 32 bits but the sum does not: a 32-bit total would wrap to 6553600000 -
    // 4294967296 = 2258632704, and the check below would fail.
    big->fillWithValue(100000);
    big->setAcqTime(1.0);
    w->evaluateFrame(big);
    ASSERT_EQ(r.count.size(), 1u);
    EXPECT_DOUBLE_EQ(r.count[0], 6553600000.0);
    EXPECT_DOUBLE_EQ(r.cluster[0], 0.0); // one cluster of volume 6.5e9, beyond VolMax
    // A time of 0 has no finite rate, so the window must emit nothing and the count of entries
    // stays at 1.
    big->setAcqTime(0.0);
    w->evaluateFrame(big);
    EXPECT_EQ(r.count.size(), 1u);
    big->destroy();

    // The window is made for the 256x256 device, so a 512x512 frame is skipped without an
    // emission. The reason is kept in lastSkipText, with the expected size first and the size of
    // the frame second.
    zv::IMpxFrame* odd = frameOf(ZV_FRAMETYPE_DOUBLE, {{3, 1}}, 1.0, 512, 512);
    w->evaluateFrame(odd);
    odd->destroy();
    EXPECT_EQ(r.count.size(), 1u);
    EXPECT_EQ(w->lastSkipText, "Meas. frame dimension mismatch (256x256 != 512x512)");
}

TEST(RateboardRun, StartStopClearWithAcquisitions)
{
    zv::IDevMpx* dev = mpx2();
    ASSERT_TRUE(dev);
    auto w = std::make_unique<MainWindow>(nullptr, core(), dev, nullptr);
    EXPECT_EQ(w->windowTitle().left(20), "Cluster Count Rate (");
    // Each call takes two frames of 0.01 s away from the GUI thread, which is where the point
    // counts of 2 and 4 below come from.
    auto acquire = [&] { return offGuiThread([&] { EXPECT_EQ(dev->doSimpleAcquisition(2, 0.01, 0, nullptr), 0); }); };

    // Before Start no frame is evaluated.
    ASSERT_TRUE(acquire());
    // Frames reach the plot some time after the acquisition returns, so the pause gives a wrongly
    // evaluated frame time to show up before the check for none.
    spin(50);
    EXPECT_EQ(points(w->countLine), 0u);

    w->btStart->click();
    EXPECT_FALSE(w->btStart->isEnabled());
    EXPECT_TRUE(w->btStop->isEnabled());
    ASSERT_TRUE(acquire());
    ASSERT_TRUE(waitUntil([&] { return points(w->countLine) == 2; }, 5000));
    // Every pixel of the simulated frame holds its index + 1: one cluster of 65536 pixels.
    EXPECT_DOUBLE_EQ(w->countLine->points[0].y, 65536 / 0.01);
    EXPECT_DOUBLE_EQ(w->clusterLine->points[0].y, 1 / 0.01);

    // Stop leaves the points already drawn and ignores later frames, so the count stays at 2.
    w->btStop->click();
    ASSERT_TRUE(acquire());
    spin(50);
    EXPECT_EQ(points(w->countLine), 2u);

    // A second Start continues the same lines: 2 old points and 2 new ones make 4.
    w->btStart->click();
    ASSERT_TRUE(acquire());
    ASSERT_TRUE(waitUntil([&] { return points(w->countLine) == 4; }, 5000));
    EXPECT_EQ(points(w->clusterLine), 4u);

    // Clear is pressed while the window is still listening, so it has to work without a Stop
    // before it.
    w->btClear->click();
    EXPECT_EQ(points(w->countLine), 0u);
    EXPECT_EQ(points(w->clusterLine), 0u);
    w->btStop->click();
}

TEST(RateboardRun, DeviceRemovedWhileListening)
{
    simhw::ISimDev* sim = simLibrary()->addFamilyDevice("mpx2", "GoneMpx2", 9501);
    ASSERT_TRUE(sim);
    zv::IDev* gone = nullptr;
    // The serial number links the simulated device to the core's object for it. The pointer found
    // here is valid until the unplug below.
    for (zv::IDev* d : devices()) {
        zv::_DevInfo info{};
        d->deviceInfo(&info);
        if (info.serial == 9501)
            gone = d;
    }
    ASSERT_TRUE(gone);
    auto w = std::make_unique<MainWindow>(nullptr, core(), gone, nullptr);
    w->btStart->click();
    // The order matters: the window must let go of the device before the unplug destroys it. Both
    // steps run off the GUI thread, so deviceRemoved has to cope with a call from another thread.
    ASSERT_TRUE(offGuiThread([&] {
        w->deviceRemoved();
        EXPECT_EQ(simLibrary()->unplug(9501), 0);
    }, 20000));
    EXPECT_EQ(w->device(), nullptr);
    // Without a device the buttons must do nothing harmful, and the window must also close cleanly
    // after a Start that had no device to listen to.
    w->btStop->click();
    w->btStart->click();
    w.reset();
}

TEST(Rateboard, SettingsRoundTrip)
{
    zv::IDev* dev = mpx2();
    zv::ISettings* store = core()->createPluginSettings("rateboard", dev, ZV_STGTYPE_INI);
    ASSERT_TRUE(store);
    QISettings settings(store, true);
    store->setDouble("Settings", "VolMin", 12.5);
    // SizeMax is stored as a double but shown in a whole-number box. The fraction is cut, not
    // rounded: 42.9 becomes 42.
    store->setDouble("Settings", "SizeMax", 42.9);
    store->setBool("Settings", "AutoRange", false);
    store->setInt("Settings", "LastMin", 9);
    store->setDouble("Settings", "RangeUpdateTime", 2.5);
    {
        // The inner block ends the window before the store is read, because its values are checked
        // as written back once it is gone. VolMax was not stored, so it shows its default of
        // 100000.
        MainWindow w(nullptr, core(), dev, &settings);
        EXPECT_DOUBLE_EQ(w.sbVolMin->value(), 12.5);
        EXPECT_DOUBLE_EQ(w.sbVolMax->value(), 100000);
        EXPECT_EQ(w.sbSizeMax->value(), 42);
        EXPECT_FALSE(w.chbAutoRange->isChecked());
        EXPECT_EQ(w.sbLastMin->value(), 9);
        EXPECT_DOUBLE_EQ(w.rangeUpdateTime, 2.5);
        // Unchecked at set-up: the time axis follows the data.
        EXPECT_TRUE(w.pltCount->axisBottom->autoMin);
        w.sbVolMax->setValue(300);
        w.sbSizeMin->setValue(3);
        w.chbAutoRange->setChecked(true);
    }
    // The fallbacks passed here differ from the expected values, so a key that was not written
    // fails the check.
    EXPECT_DOUBLE_EQ(store->getDouble("Settings", "VolMax", 0), 300);
    EXPECT_DOUBLE_EQ(store->getDouble("Settings", "SizeMin", 0), 3);
    EXPECT_TRUE(store->getBool("Settings", "AutoRange", false));
    EXPECT_DOUBLE_EQ(store->getDouble("Settings", "VolMin", 0), 12.5);
}

TEST(Rateboard, AutoRangeMovesTheTimeAxis)
{
    auto w = std::make_unique<MainWindow>(nullptr, core(), mpx2(), nullptr);
    // Without settings Auto range is on, so the left end of the axis is set by the window and does
    // not follow the data.
    EXPECT_FALSE(w->pltCount->axisBottom->autoMin);
    w->sbLastMin->setValue(2);
    w->onUpdatePlots(1000.0, 5, 1);
    const double min = w->pltCount->axisBottom->rangeMin;
    EXPECT_GT(w->lastRangeUpdate, 0);
    // The left end lies LastMin minutes before the last range update: 2 * 60 = 120 s, with 1 s of
    // tolerance.
    EXPECT_NEAR(w->lastRangeUpdate - min, 120, 1);
    EXPECT_EQ(points(w->countLine), 1u);
    EXPECT_EQ(points(w->clusterLine), 1u);
}

TEST(Rateboard, EmptyAndOnePointPlotsLabelTheirTicksApart)
{
    // The fixed size keeps the number of ticks independent of the screen. The labels exist once
    // the axes are laid out, so the grab must come before they are read.
    const auto labelsOf = [](QWPlot* plot) {
        plot->resize(600, 300);
        plot->grab();  // lays the axes out as a paint does
        return plot->axisBottom->tickLabels;
    };
    // Comparing neighbours is enough, since equal labels on a rising axis stand side by side. An
    // empty or single label counts as a failure, as it would show no span of time.
    const auto distinct = [](const QStringList& labels) {
        for (qsizetype i = 1; i < labels.size(); ++i)
            if (labels[i] == labels[i - 1])
                return false;
        return labels.size() >= 2;
    };
    for (bool autoRange : {true, false}) {
        SCOPED_TRACE(autoRange ? "Auto range" : "no Auto range");
        zv::ISettings* store = core()->createPluginSettings("rateboard", mpx2(), ZV_STGTYPE_INI);
        ASSERT_TRUE(store);
        QISettings settings(store, true);
        store->setBool("Settings", "AutoRange", autoRange);
        store->setInt("Settings", "LastMin", 5);
        auto w = std::make_unique<MainWindow>(nullptr, core(), mpx2(), &settings);
        w->show();
        const double now = double(QDateTime::currentSecsSinceEpoch());
        for (QWPlot* plot : {w->pltCount, w->pltCluster}) {
            // Empty: the last minutes before now, labelled whole minutes apart.
            const QStringList labels = labelsOf(plot);
            EXPECT_TRUE(distinct(labels)) << labels.join(' ').toStdString();
            // LastMin is 5, so the axis starts 5 * 60 = 300 s before now; the tolerance of 5 s
            // covers the time spent building and drawing.
            EXPECT_NEAR(plot->axisBottom->rangeMin, now - 300, 5);
            EXPECT_GE(plot->axisBottom->tickStep, 60);
            // The step must be a whole number of minutes: 120 passes, while 90 leaves a remainder
            // of 30 and fails.
            EXPECT_EQ(std::fmod(plot->axisBottom->tickStep, 60), 0);
        }
        // One point: without Auto range the axis follows it over one second, still apart.
        w->onUpdatePlots(now, 5, 1);
        for (QWPlot* plot : {w->pltCount, w->pltCluster}) {
            const QStringList labels = labelsOf(plot);
            EXPECT_TRUE(distinct(labels)) << labels.join(' ').toStdString();
        }
        // A window writes its values back as it ends, so this one goes before another is built on
        // the same settings.
        w.reset();
        // A picture for looking at by eye is saved when the variable holds a path, and just for
        // the pass without Auto range.
        if (const char* shot = getenv("RATEBOARD_SHOT"); shot && !autoRange) {
            MainWindow fresh(nullptr, core(), mpx2(), &settings);
            fresh.show();
            QApplication::processEvents();
            EXPECT_TRUE(fresh.grab().save(shot));
        }
    }
}

TEST(RateboardRun, LaterDevicesAndRemovalThroughThePlugin)
{
    // A Timepix3 device plugged in later gets no item; a Timepix device does, and its item
    // opens its window.
    simhw::ISimDev* tpx3 = simLibrary()->addFamilyDevice("tpx3", "LateTpx3", 9601);
    simhw::ISimDev* late = simLibrary()->addFamilyDevice("mpx2", "LateMpx2", 9602);
    ASSERT_TRUE(tpx3 && late);
    zv::IDev* lateTpx3 = nullptr;
    zv::IDev* lateMpx2 = nullptr;
    for (zv::IDev* d : devices()) {
        zv::_DevInfo info{};
        d->deviceInfo(&info);
        if (info.serial == 9601)
            lateTpx3 = d;
        if (info.serial == 9602)
            lateMpx2 = d;
    }
    ASSERT_TRUE(lateTpx3 && lateMpx2);
    EXPECT_FALSE(menuEntry(lateTpx3, "Cluster Count Rates"));
    const zv::IMenuItem* item = menuEntry(lateMpx2, "Cluster Count Rates");
    ASSERT_TRUE(item);
    // Windows of this class may already be open, so the test checks for one more instead of a
    // fixed number.
    const size_t before = windowsOfClass("PluginRateboard::MainWindow").size();
    item->callFunc();
    std::vector<QWidget*> windows = windowsOfClass("PluginRateboard::MainWindow");
    ASSERT_EQ(windows.size(), before + 1);
    MainWindow* window = nullptr;
    // The new window is found by its device, not by its place in the list. The cast to zv::IDevMpx
    // is needed because device() returns that interface, whose address may differ from that of the
    // zv::IDev.
    for (QWidget* w : windows)
        if (static_cast<MainWindow*>(w)->device() == dynamic_cast<zv::IDevMpx*>(lateMpx2))
            window = static_cast<MainWindow*>(w);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    window->btStart->click();
    zv::IDevMpx* mpx = window->device();
    ASSERT_TRUE(offGuiThread([&] { EXPECT_EQ(mpx->doSimpleAcquisition(1, 0.01, 0, nullptr), 0); }));
    ASSERT_TRUE(waitUntil([&] { return points(window->countLine) == 1; }, 5000));
    // The plug-in takes the window off the device before the core destroys it; until the GUI
    // thread runs its events again the window stays, and its buttons reach no device.
    QPointer<MainWindow> guard(window);
    // Running no events here holds back the window's deletion, so the state between the loss of
    // the device and the end of the window can be checked.
    ASSERT_TRUE(corehost::offGuiThreadWithoutEvents([&] { EXPECT_EQ(simLibrary()->unplug(9602), 0); }, 20000));
    ASSERT_TRUE(guard);
    EXPECT_EQ(window->device(), nullptr);
    window->btStop->click();
    window->btClear->click();
    EXPECT_EQ(points(window->countLine), 0u);
    // Then the window goes.
    EXPECT_TRUE(waitUntil([&] { return guard.isNull(); }));
    ASSERT_TRUE(offGuiThread([&] { EXPECT_EQ(simLibrary()->unplug(9601), 0); }, 20000));
}
