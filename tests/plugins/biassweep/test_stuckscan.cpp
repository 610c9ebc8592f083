// A DAC scan whose device never answers its start (a Medipix3 whose start takes seconds):
// the device unplugged under it and the program closed under it. The GUI thread must keep
// handling its events through the removal, the window stays without its device (its title
// says so) while the job runs on under its hold, and the close ends within a few seconds
// without touching a window twice. Each test ends the core: one test per process.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "eqhost.h"
#include "mainwindow.h"
#include "guistall.h"
#include "modalscript.h"
#include "quitmeter.h"
#include "simhwlib/simcontrol.h"

using namespace eqtest;

namespace {

constexpr int kStartDelayMs = 3000;

struct StuckScan {
    simhw::ISimHwLib* lib = nullptr;
    uint32_t serial = 0;
    QPointer<QWidget> window;
    std::string title;
};

// A Medipix3 whose start takes kStartDelayMs, added and listed.
zv::IDev* addStuckDevice(StuckScan& s, uint32_t serial, const char* name)
{
    s.lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
    if (!s.lib)
        return nullptr;
    s.serial = serial;
    simhw::ISimDev* sim = nullptr;
    if (!offGuiThread([&] { sim = s.lib->addFamilyDevice("mpx3", name, serial); }) || !sim)
        return nullptr;
    sim->pixelSetup()->script.startDelayMs = kStartDelayMs;
    zv::IDev* dev = nullptr;
    waitUntil([&] {
        for (zv::IDev* d : devices())
            if (d->fullName().rfind(name, 0) == 0)
                dev = d;
        return dev != nullptr && menuEntry(dev, "DAC Scans") != nullptr;
    });
    return dev;
}

// A DAC scan started in the window, inside the device's start once this returns.
void startDacScan(QWidget* window)
{
    auto* from = window->findChild<QSpinBox*>("dsbFrom");
    auto* to = window->findChild<QSpinBox*>("dsbTo");
    auto* time = window->findChild<QLineEdit*>("dedTime");
    auto* start = window->findChild<QPushButton*>("dbtnStartAbort");
    ASSERT_TRUE(from && to && time && start);
    from->setValue(0);
    to->setValue(5);
    time->setText("0.001");
    start->click();
    ASSERT_TRUE(start->property("on").toBool());
    spin(300);
}

// The DAC-scans window of a new Medipix3 whose start takes startDelayMs, from its menu item,
// with a DAC scan inside that start.
void startScanInStart(StuckScan& s, uint32_t serial, const char* name, int startDelayMs)
{
    zv::IDev* dev = addStuckDevice(s, serial, name);
    ASSERT_NE(dev, nullptr);
    s.lib->device(serial)->pixelSetup()->script.startDelayMs = startDelayMs;
    s.title = "DAC Scans (" + dev->fullName() + ")";
    menuEntry(dev, "DAC Scans")->callFunc();
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget* w : windowsOfClass("PluginBiassweep::MainWindow"))
            if (w->windowTitle().toStdString() == s.title)
                s.window = w;
        return !s.window.isNull();
    }));
    ASSERT_NO_FATAL_FAILURE(startDacScan(s.window));
}

// The device's DAC-scans window from its menu item, with a scan stuck in the device's start.
void startStuckScan(StuckScan& s, uint32_t serial, const char* name)
{
    startScanInStart(s, serial, name, kStartDelayMs);
}

} // namespace

TEST(BiassweepStuckScan, UnplugLeavesTheWindowDevicelessWithoutStallingTheGuiThenQuitIsQuick)
{
    StuckScan s;
    ASSERT_NO_FATAL_FAILURE(startStuckScan(s, 5101, "SimStuckA"));
    // The removal waits for the held device on its own thread; the window stays meanwhile,
    // device-less.
    qint64 stall = 0;
    bool marked = false;
    const auto lib = s.lib;
    const auto serial = s.serial;
    QElapsedTimer removal;
    removal.start();
    ASSERT_TRUE(corehost::runMeasuringGuiStall([lib, serial] { lib->unplug(serial); }, 20000, &stall, [&] {
        marked = waitUntil(
            [&] { return !s.window.isNull() && s.window->windowTitle().startsWith(QString::fromStdString(s.title + " - device removed at ")); },
            5000);
    }));
    EXPECT_TRUE(marked) << (s.window ? s.window->windowTitle().toStdString() : std::string("(window gone)"));
    // The device went as soon as the job had ended (the window that stays lets it go then).
    EXPECT_LT(removal.elapsed(), kStartDelayMs + 3000);
    EXPECT_LE(stall, 1000);
    // The job has ended with its device: the window stays, its Start and the other controls
    // that would drive the device are off and say why.
    ASSERT_FALSE(s.window.isNull());
    auto* start = s.window->findChild<QPushButton*>("dbtnStartAbort");
    ASSERT_TRUE(waitUntil([&] { return !start->property("on").toBool(); }));
    for (const char* name : {"dbtnStartAbort", "abtStartAbort", "dbtnTestPulses"}) {
        auto* button = s.window->findChild<QPushButton*>(name);
        ASSERT_NE(button, nullptr) << name;
        EXPECT_FALSE(button->isEnabled()) << name;
        EXPECT_EQ(button->toolTip(), "The device was removed") << name;
    }
    start->click();
    EXPECT_FALSE(start->property("on").toBool());
    QElapsedTimer quit;
    quit.start();
    exitCore();
    EXPECT_LT(quit.elapsed(), 5000);
    EXPECT_TRUE(s.window.isNull());
}

TEST(BiassweepStuckScan, DeletingTheWindowUnderAStuckScanRunsNoEventsAndAbandonsTheJob)
{
    StuckScan s;
    zv::IDev* dev = addStuckDevice(s, 5102, "SimStuckB");
    ASSERT_NE(dev, nullptr);
    // A window made and deleted as the plug-in's own are.
    auto window = std::make_unique<PluginBiassweep::MainWindow>(nullptr, core(), dev, nullptr);
    window->form()->tabScans->setCurrentIndex(1);
    ASSERT_NO_FATAL_FAILURE(startDacScan(window.get()));
    // A deletion handed to the event loop: it must still be pending after the window went,
    // or the window's deletion ran an event loop of its own.
    QPointer<QObject> sentinel(new QObject);
    sentinel->deleteLater();
    QElapsedTimer timer;
    timer.start();
    window.reset();
    EXPECT_LT(timer.elapsed(), 1500);
    EXPECT_FALSE(sentinel.isNull());
    // The job ends once the device's start returns; abandoned, it no longer reaches its
    // window (freed memory would show here in the sanitizer build).
    EXPECT_TRUE(waitUntil([&] { return !dev->isDeviceLocked(); }, 2 * kStartDelayMs + 5000));
    spin(200);
    QElapsedTimer quit;
    quit.start();
    exitCore();
    EXPECT_LT(quit.elapsed(), 5000);
}

// Quit as the program runs it, with the "DAC Scan" tab's scan inside a start that never
// answers: the devices' close gives up on the start within its bound, the tab leaves its job
// after a second, and the GUI thread never waits long meanwhile.
TEST(BiassweepStuckScan, QuitDuringAStartThatNeverAnswersEndsInAFewSeconds)
{
    StuckScan s;
    ASSERT_NO_FATAL_FAILURE(startScanInStart(s, 5103, "SimStuckC", 10000));
    const corehost::QuitTimes quit = corehost::quitAsTheProgramDoes([] { exitCoreAsTheProgramDoes(); });
    std::printf("Quit during the DAC scan's start: %lld ms, longest GUI wait %lld ms\n",
                static_cast<long long>(quit.totalMs), static_cast<long long>(quit.longestGuiWaitMs));
    EXPECT_TRUE(quit.closed);
    EXPECT_LE(quit.totalMs, 5000);
    EXPECT_LE(quit.longestGuiWaitMs, 1500);
    EXPECT_TRUE(s.window.isNull());
}

// Quit as the program runs it while the "DAC Scan" tab's scan is in a start that the exit's
// abort ends: the scan ends on that abort inside the exit's loop and the tab's failure goes to
// the log; no box opens, and the exit ends on its own.
TEST(BiassweepStuckScan, QuitWhileTheScanEndsOnTheExitsAbortOpensNoBox)
{
    StuckScan s;
    ASSERT_NO_FATAL_FAILURE(startScanInStart(s, 5104, "SimStuckD", 1500));
    auto* start = s.window->findChild<QPushButton*>("dbtnStartAbort");
    const std::string logFile = std::string(core()->logsDir()) + "/log.log";
    bool endedInTheLoop = false;
    corehost::QuitTimes quit;
    {
        devhelmtest::NoModalWindow noBox("Quit while the DAC scan ends on the exit's abort");
        quit = corehost::quitAsTheProgramDoes([&] {
            // The scan's end is reported while the program's loop still runs, before the
            // plug-ins close.
            endedInTheLoop = waitUntil([&] { return !start->property("on").toBool(); }, 10000);
            exitCoreAsTheProgramDoes();
        });
        spin(200);
        EXPECT_EQ(noBox.seen(), 0);
    }
    EXPECT_TRUE(endedInTheLoop) << "the scan did not end on the exit's abort";
    EXPECT_TRUE(quit.closed);
    EXPECT_LE(quit.totalMs, 10000);
    EXPECT_TRUE(s.window.isNull());
    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Dac Scan failed: "), std::string::npos) << "not in " << logFile;
}
