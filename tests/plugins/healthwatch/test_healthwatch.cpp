// The device monitor plug-in loaded by the core of the test program (the simulated hardware
// library with a Timepix and a motor, the GUI services object, offscreen): its menu item on
// every device, and its window made by the tests on devices of their own with parameter
// lists of their making.
#include <QApplication>
#include <QCheckBox>
#include <QListWidget>
#include <QMainWindow>
#include <QStatusBar>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "eqhost.h"
#include "mainwindow.h"
#include "qparamsbrowser.h"
#include "qplot.h"
#include "simdevices.h"
#include "tabgraph.h"
#include "tabparams.h"
#include "zv/IDevMpx.h"
#include "zv/IParam.h"
#include "zv/containers.h"

using namespace eqtest;
using PluginHealthwatch::MainWindow;
using PluginHealthwatch::TabGraph;

namespace {

// Reads of the parameters made with countReads, by the change function's first call.
int gReads = 0;
int countReads(zv::IParam*, bool read, long)
{
    if (read)
        ++gReads;
    return 0;
}

QColor paletteColor(int index)
{
    return QColor::fromRgb(QPlot::COLORS[index]);
}

// A device of the test with its window (deleted before the device is unplugged).
class Monitor : public ::testing::Test
{
protected:
    void TearDown() override { window.reset(); }

    // A motor device (any kind of device reaches the monitor) whose parameter list gets the
    // parameters "P00" ... of type I32 after its own ones, then the window.
    zv::IDev* device(uint32_t serial, int extraParams, bool withParameters = true)
    {
        simhw::ISimDev* sim = plugged.add(ZV_DEVTYPE_MOTOR, "SimMotor", serial, withParameters);
        if (!sim || !sim->coreDevice())
            return nullptr;
        dev = sim->coreDevice();
        for (int i = 0; i < extraParams; ++i) {
            char name[8];
            snprintf(name, sizeof(name), "P%02d", i);
            dev->parameters()->createI32(name, "test value", i * 10, nullptr, 0, 0);
        }
        return dev;
    }
    void open()
    {
        window = std::make_unique<MainWindow>(nullptr, core(), dev, nullptr);
        graph = window->tabGraph;
    }
    QListWidgetItem* item(const char* name)
    {
        QList<QListWidgetItem*> found = graph->paramList->findItems(name, Qt::MatchExactly);
        return found.isEmpty() ? nullptr : found.front();
    }
    // A click on the item's check box: the state flips, then the list reports the click.
    void tick(QListWidgetItem* it)
    {
        it->setCheckState(it->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        emit graph->paramList->itemClicked(it);
    }
    QPlotLayer* layer() { return graph->plot->layers.isEmpty() ? nullptr : graph->plot->layers.front(); }
    // Start without the timer: the samples are taken by the test's own calls.
    void start()
    {
        graph->onStartButton();
        graph->timer->stop();
    }
    std::vector<double> ys(int line)
    {
        std::vector<double> values;
        for (const QPlotPoint& p : layer()->lines[line]->points)
            values.push_back(p.y);
        return values;
    }

    simtest::Plugged plugged;
    zv::IDev* dev = nullptr;
    std::unique_ptr<MainWindow> window;
    TabGraph* graph = nullptr;
};

} // namespace

TEST(HealthwatchPlugin, EveryDeviceKindHasTheMenuItemAndItsWindowShowsItsParameters)
{
    std::vector<zv::IDev*> all = devices();
    ASSERT_GE(all.size(), 2u);
    for (zv::IDev* device : all)
        EXPECT_NE(menuEntry(device, "Device monitor"), nullptr) << device->fullName();

    // A device plugged in later gets the item too, whatever its kind.
    simtest::Plugged plugged;
    simhw::ISimDev* source = plugged.add(ZV_DEVTYPE_XRAY, "SimXray", 7301);
    ASSERT_NE(source, nullptr);
    EXPECT_NE(menuEntry(source->coreDevice(), "Device monitor"), nullptr);

    zv::IDev* motor = deviceOfType(ZV_DEVTYPE_MOTOR);
    ASSERT_NE(motor, nullptr);
    menuEntry(motor, "Device monitor")->callFunc();
    std::vector<QWidget*> windows = windowsOfClass("PluginHealthwatch::MainWindow");
    ASSERT_EQ(windows.size(), 1u);
    auto* window = static_cast<MainWindow*>(windows.front());
    EXPECT_TRUE(window->isVisible());
    // The title names the device, so that several monitors can be told apart.
    EXPECT_EQ(window->windowTitle(), QString::fromStdString("Device monitor plugin (" + motor->fullName() + ")"));
    EXPECT_FALSE(motor->fullName().empty());
    EXPECT_EQ(window->size(), QSize(800, 600));
    ASSERT_EQ(window->tabs->count(), 2);
    EXPECT_EQ(window->tabs->tabText(0), "Parameters");
    EXPECT_EQ(window->tabs->tabText(1), "Graphs");
    // The motor's own parameters, in the list's order; the text one cannot be ticked.
    QListWidget* list = window->tabGraph->paramList;
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->item(0)->text(), "Gain");
    EXPECT_EQ(list->item(1)->text(), "Label");
    EXPECT_EQ(list->item(2)->text(), "Counter");
    EXPECT_FALSE(list->item(1)->flags() & Qt::ItemIsEnabled);
    EXPECT_FALSE(list->item(1)->flags() & Qt::ItemIsUserCheckable);
    EXPECT_TRUE(list->item(0)->flags() & Qt::ItemIsUserCheckable);
    EXPECT_EQ(list->item(0)->checkState(), Qt::Unchecked);
    EXPECT_EQ(window->tabParams->paramBrowser->params(), motor->parameters());
    EXPECT_TRUE(window->tabParams->browserSetUp);

    // Closing only hides it; the item shows the same window again.
    window->close();
    EXPECT_FALSE(window->isVisible());
    menuEntry(motor, "Device monitor")->callFunc();
    EXPECT_EQ(windowsOfClass("PluginHealthwatch::MainWindow"), windows);
    EXPECT_TRUE(window->isVisible());
    window->hide();

    // A second device's monitor beside it carries that device's name.
    menuEntry(source->coreDevice(), "Device monitor")->callFunc();
    QWidget* second = nullptr;
    for (QWidget* w : windowsOfClass("PluginHealthwatch::MainWindow"))
        if (w != window)
            second = w;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->windowTitle(),
              QString::fromStdString("Device monitor plugin (" + source->coreDevice()->fullName() + ")"));
    EXPECT_NE(second->windowTitle(), window->windowTitle());
    if (const char* shot = getenv("HEALTHWATCH_TITLE_SHOT")) {
        EXPECT_TRUE(second->grab().save(shot));
    }
    second->hide();
}

TEST_F(Monitor, TicksTakePaletteColoursInOrderAndTheTwentySecondIsBlack)
{
    ASSERT_NE(device(7311, 23), nullptr);
    open();
    EXPECT_EQ(graph->plot->titleX, "Sample (100 ms apart)");
    EXPECT_EQ(graph->plot->titleY, "Value (in the parameter's unit)");
    for (int i = 0; i < 22; ++i) {
        char name[8];
        snprintf(name, sizeof(name), "P%02d", i);
        tick(item(name));
    }
    for (int i = 0; i < 21; ++i) {
        char name[8];
        snprintf(name, sizeof(name), "P%02d", i);
        EXPECT_EQ(item(name)->background().color(), paletteColor(i)) << name;
        EXPECT_EQ(item(name)->background().style(), Qt::SolidPattern);
    }
    EXPECT_EQ(item("P21")->background().color(), QColor(Qt::black));
    EXPECT_EQ(graph->getFreeColorIndex(), -1);

    // Unticking frees the colour for the next tick; a black item frees none.
    tick(item("P04"));
    EXPECT_EQ(item("P04")->background().color().alpha(), 0);
    EXPECT_EQ(graph->getFreeColorIndex(), 4);
    tick(item("P21"));
    EXPECT_EQ(graph->getFreeColorIndex(), 4);
    tick(item("P22"));
    EXPECT_EQ(item("P22")->background().color(), paletteColor(4));
    EXPECT_EQ(graph->getFreeColorIndex(), -1);

    // A click on the text of a ticked item (it stays ticked) keeps its colour.
    emit graph->paramList->itemClicked(item("P07"));
    EXPECT_EQ(item("P07")->background().color(), paletteColor(7));
    // A re-ticked item gets the first free colour, not necessarily its old one.
    tick(item("P02"));
    tick(item("P10"));
    tick(item("P10"));
    EXPECT_EQ(item("P10")->background().color(), paletteColor(2));
    // Indexes outside the palette change nothing.
    graph->setItemColor(item("P10"), 21);
    graph->setItemColor(item("P10"), -1);
    EXPECT_EQ(item("P10")->background().color(), paletteColor(2));
}

TEST_F(Monitor, SamplesFollowTheParametersAndBoolPlotsZeroAndOne)
{
    ASSERT_NE(device(7312, 0), nullptr);
    zv::IParamMgr* params = dev->parameters();
    zv::IParam* flag = params->createBOOL("Ready", "flag", 0, nullptr, 0, 0);
    zv::IParam* volts = params->createDouble("Volts", "value", 1.5, nullptr, 0, 0);
    zv::IParam* small = params->createI16("Small", "value", -3, nullptr, 0, 0);
    ASSERT_TRUE(flag && volts && small);
    open();
    tick(item("Ready"));
    tick(item("Volts"));
    tick(item("Small"));
    start();
    EXPECT_TRUE(graph->running);
    ASSERT_EQ(layer()->lines.size(), 3);
    EXPECT_EQ(layer()->lines[0]->color, paletteColor(0));
    EXPECT_EQ(layer()->lines[2]->color, paletteColor(2));
    EXPECT_EQ(graph->plottedNames, (std::vector<std::string>{"Ready", "Volts", "Small"}));

    graph->onTimer();
    flag->setBOOL(true);
    volts->setDouble(-2.25);
    graph->onTimer();
    flag->setBOOL(false);
    graph->onTimer();
    EXPECT_EQ(graph->sampleCounter, 3);
    EXPECT_EQ(ys(0), (std::vector<double>{0, 1, 0}));
    EXPECT_EQ(ys(1), (std::vector<double>{1.5, -2.25, -2.25}));
    EXPECT_EQ(ys(2), (std::vector<double>{-3, -3, -3}));
    // The horizontal axis counts samples.
    EXPECT_EQ(layer()->lines[0]->points[2].x, 2.0);

    // The value of every type as a number; text is 0.
    struct Case {
        zv::IParam* param;
        double value;
    } cases[] = {
        {params->createChar("C", "", 'A', nullptr, 0, 0), 65.0},
        {params->createByte("B", "", 200, nullptr, 0, 0), 200.0},
        {params->createU16("U16", "", 65535, nullptr, 0, 0), 65535.0},
        {params->createU32("U32", "", 4000000000u, nullptr, 0, 0), 4e9},
        {params->createI64("I64", "", -5000000000LL, nullptr, 0, 0), -5e9},
        {params->createU64("U64", "", 1ULL << 40, nullptr, 0, 0), 1099511627776.0},
        {params->createFloat("F", "", 0.5f, nullptr, 0, 0), 0.5},
        {params->createString("S", "", "12", nullptr, 0, 0), 0.0},
        {nullptr, 0.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TabGraph::getValue(c.param), c.value) << (c.param ? c.param->name() : "null");
}

TEST_F(Monitor, StartStopStartClearsAndStartWhileRunningKeepsPlotAndCounter)
{
    ASSERT_NE(device(7313, 2), nullptr);
    open();
    tick(item("P00"));
    start();
    graph->onTimer();
    graph->onTimer();
    graph->onStopButton();
    EXPECT_FALSE(graph->running);
    EXPECT_FALSE(graph->timer->isActive());
    // Stop keeps the lines; a sample while stopped adds nothing.
    graph->onTimer();
    ASSERT_EQ(layer()->lines.size(), 1);
    EXPECT_EQ(layer()->lines[0]->points.size(), 2u);

    // Start from idle keeps nothing of the first run.
    start();
    ASSERT_EQ(layer()->lines.size(), 1);
    EXPECT_TRUE(layer()->lines[0]->points.empty());
    EXPECT_EQ(graph->sampleCounter, 0);
    graph->onTimer();
    graph->onTimer();

    // Start while running: plot and counter stay, a line is added per ticked item, and the
    // samples go on in the new lines, each in its item's colour.
    tick(item("P01"));
    graph->onStartButton();
    graph->timer->stop();
    EXPECT_EQ(graph->sampleCounter, 2);
    ASSERT_EQ(layer()->lines.size(), 3);
    EXPECT_EQ(layer()->lines[0]->points.size(), 2u);
    graph->onTimer();
    EXPECT_EQ(layer()->lines[0]->points.size(), 2u);
    EXPECT_EQ(ys(1), (std::vector<double>{0}));
    EXPECT_EQ(ys(2), (std::vector<double>{10}));
    EXPECT_EQ(layer()->lines[2]->color, paletteColor(1));
    EXPECT_EQ(layer()->lines[2]->points[0].x, 2.0);
    EXPECT_EQ(graph->sampleCounter, 3);

    // "Clear plot" does nothing while running, and clears (ticks and colours stay) when idle.
    graph->onClearGraph();
    EXPECT_EQ(layer()->lines.size(), 3);
    graph->onStopButton();
    graph->onClearGraph();
    ASSERT_NE(layer(), nullptr);
    EXPECT_TRUE(layer()->lines.empty());
    EXPECT_EQ(graph->sampleCounter, 0);
    EXPECT_EQ(item("P01")->checkState(), Qt::Checked);
    EXPECT_EQ(item("P01")->background().color(), paletteColor(1));
}

TEST_F(Monitor, AParameterRemovedWhilePlottedIsSkipped)
{
    ASSERT_NE(device(7314, 2), nullptr);
    open();
    tick(item("P00"));
    tick(item("P01"));
    start();
    graph->onTimer();
    ASSERT_EQ(dev->parameters()->remove(dev->parameters()->get("P00")), 0);
    graph->onTimer();
    graph->onTimer();
    EXPECT_EQ(ys(0), (std::vector<double>{0}));
    EXPECT_EQ(ys(1), (std::vector<double>{10, 10, 10}));
    EXPECT_EQ(graph->sampleCounter, 3);
    // Its item stays; plotting it again finds nothing and harms nothing.
    graph->onStopButton();
    start();
    graph->onTimer();
    EXPECT_TRUE(layer()->lines[0]->points.empty());
    EXPECT_EQ(layer()->lines[1]->points.size(), 1u);
}

TEST_F(Monitor, ADeviceWithoutParametersShowsEmptyTabs)
{
    ASSERT_NE(device(7315, 0, false), nullptr);
    ASSERT_EQ(dev->parameters(), nullptr);
    open();
    window->show();
    EXPECT_EQ(graph->paramList->count(), 0);
    EXPECT_FALSE(window->tabParams->browserSetUp);
    EXPECT_EQ(window->tabParams->paramBrowser->params(), nullptr);
    window->tabParams->onRefreshNow();
    window->tabParams->chbAutoRefresh->setChecked(true);
    window->tabParams->onTimer();
    start();
    graph->onTimer();
    EXPECT_EQ(graph->sampleCounter, 1);
    ASSERT_NE(layer(), nullptr);
    EXPECT_TRUE(layer()->lines.empty());
    EXPECT_FALSE(window->tabParams->browserSetUp);
}

TEST_F(Monitor, AutoRefreshReadsOnlyWhileTheParametersTabIsInFront)
{
    ASSERT_NE(device(7316, 0), nullptr);
    ASSERT_NE(dev->parameters()->createI32("Watched", "read counter", 5, &countReads, 0, 0), nullptr);
    open();
    window->show();
    PluginHealthwatch::TabParams* tab = window->tabParams;
    ASSERT_TRUE(tab->browserSetUp);
    EXPECT_EQ(tab->paramBrowser->columnWidth(0), 170);
    EXPECT_EQ(tab->paramBrowser->columnWidth(1), 180);
    EXPECT_FALSE(tab->timer->isActive());

    tab->chbAutoRefresh->setChecked(true);
    EXPECT_TRUE(tab->timer->isActive());
    EXPECT_EQ(tab->timer->interval(), 1000);
    gReads = 0;
    tab->onTimer();
    EXPECT_GT(gReads, 0);

    window->tabs->setCurrentIndex(1);
    gReads = 0;
    tab->onTimer();
    EXPECT_EQ(gReads, 0);
    // "Refresh Now" reads whichever tab is in front.
    tab->onRefreshNow();
    EXPECT_GT(gReads, 0);

    window->tabs->setCurrentIndex(0);
    tab->chbAutoRefresh->setChecked(false);
    EXPECT_FALSE(tab->timer->isActive());
    gReads = 0;
    tab->onTimer();
    EXPECT_EQ(gReads, 0);
}

TEST_F(Monitor, ALogDialogWithItsFourLines)
{
    ASSERT_NE(device(7317, 0), nullptr);
    open();
    PluginHealthwatch::TabParams* tab = window->tabParams;
    EXPECT_TRUE(tab->btOpenLog->isHidden());
    tab->onOpenLogWindow();
    ASSERT_NE(tab->logWindow, nullptr);
    EXPECT_EQ(tab->logWindow->windowTitle(), "Device Monitor Log");
    EXPECT_TRUE(tab->logWindow->text->isReadOnly());
    const QStringList lines = tab->logWindow->text->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].endsWith(" - Log window initialized"));
    EXPECT_TRUE(lines[3].endsWith(" - This is a placeholder for the log output"));
    EXPECT_EQ(lines[0].size(), int(QString("yyyy-MM-dd hh:mm:ss.zzz - Log window initialized").size()));
    PluginHealthwatch::LogWindow* first = tab->logWindow;
    tab->onOpenLogWindow();
    EXPECT_EQ(tab->logWindow, first);
}

// Waits in real time for the 100 ms sampling timer.
TEST_F(Monitor, TheTimerSamplesEveryTenthOfASecond)
{
    ASSERT_NE(device(7318, 1), nullptr);
    open();
    tick(item("P00"));
    graph->onStartButton();
    EXPECT_EQ(graph->timer->interval(), 100);
    EXPECT_TRUE(waitUntil([&] { return graph->sampleCounter >= 3; }, 10000));
    graph->onStopButton();
    const int taken = graph->sampleCounter;
    spin(250);
    EXPECT_EQ(graph->sampleCounter, taken);
    EXPECT_EQ(layer()->lines[0]->points.size(), size_t(taken));
}

// Waits in real time for the simulated Timepix's acquisition thread.
TEST_F(Monitor, AnAcquiringDetectorKeepsTheParameterBrowserOff)
{
    simhw::ISimDev* sim = plugged.family("mpx2", "SimMpx2", 7319);
    ASSERT_NE(sim, nullptr);
    dev = sim->coreDevice();
    auto* mpx = dynamic_cast<zv::IDevMpx*>(dev);
    ASSERT_NE(mpx, nullptr);
    // One frame that waits its whole acquisition time unless stopped.
    sim->pixelSetup()->script.frames = 1;
    sim->pixelSetup()->script.exposeAcqTime = true;
    ASSERT_EQ(mpx->doContinuousAcquisition(1, 30.0, 0), 0) << mpx->lastError();
    ASSERT_TRUE(waitUntil([&] { return mpx->isAcquisitionRunning(); }, 10000));

    open();
    window->show();
    PluginHealthwatch::TabParams* tab = window->tabParams;
    EXPECT_FALSE(tab->browserSetUp);
    EXPECT_FALSE(tab->paramBrowser->isEnabled());
    EXPECT_EQ(tab->paramBrowser->params(), nullptr);
    tab->onRefreshNow();
    tab->chbAutoRefresh->setChecked(true);
    tab->onTimer();
    EXPECT_FALSE(tab->browserSetUp);
    EXPECT_FALSE(tab->paramBrowser->isEnabled());

    // Idle again, the next tick sets the browser up and reads.
    EXPECT_EQ(mpx->abortOperation(), 0);
    ASSERT_TRUE(waitUntil([&] { return !mpx->isAcquisitionRunning(); }, 10000));
    tab->onTimer();
    EXPECT_TRUE(tab->browserSetUp);
    EXPECT_TRUE(tab->paramBrowser->isEnabled());
    EXPECT_EQ(tab->paramBrowser->params(), dev->parameters());
}

// Waits in real time for both tabs' timers, before and after the unplug. The window is the
// plug-in's own (its removal listener is the one that lets the device go), reached through
// its widgets.
TEST_F(Monitor, UnplugWhilePlottingAndAutoRefreshingStopsBothTimersAndKeepsThePlot)
{
    const struct {
        const char* family;
        uint32_t serial;
    } cases[] = {{"mpx2", 7331}, {nullptr, 7332}};
    for (const auto& c : cases) {
        simhw::ISimDev* sim = c.family ? plugged.family(c.family, "SimMpx2", c.serial)
                                       : plugged.add(ZV_DEVTYPE_MOTOR, "SimMotor", c.serial);
        ASSERT_NE(sim, nullptr);
        zv::IDev* gone = sim->coreDevice();
        ASSERT_NE(gone, nullptr);
        const zv::IMenuItem* entry = menuEntry(gone, "Device monitor");
        ASSERT_NE(entry, nullptr);
        const std::vector<QWidget*> before = windowsOfClass("PluginHealthwatch::MainWindow");
        entry->callFunc();
        QPointer<QWidget> w;
        for (QWidget* top : windowsOfClass("PluginHealthwatch::MainWindow"))
            if (std::find(before.begin(), before.end(), top) == before.end())
                w = top;
        ASSERT_FALSE(w.isNull());
        w->show();
        auto* list = w->findChild<QListWidget*>("paramList");
        auto* tabs = w->findChild<QTabWidget*>("tabWidget");
        QPushButton* startButton = nullptr;
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->text() == "Start")
                startButton = b;
        QCheckBox* autoRefresh = w->findChild<QCheckBox*>();
        ASSERT_TRUE(list && tabs && startButton && autoRefresh);
        int ticked = 0;
        for (int i = 0; i < list->count() && ticked < 2; ++i) {
            QListWidgetItem* it = list->item(i);
            if (!(it->flags() & Qt::ItemIsUserCheckable))
                continue;
            it->setCheckState(Qt::Checked);
            emit list->itemClicked(it);
            ++ticked;
        }
        ASSERT_EQ(ticked, 2);
        startButton->click();
        autoRefresh->setChecked(true);
        // The Graphs tab in front: the parameters' timer still asks whether the device acquires.
        tabs->setCurrentIndex(1);
        spin(400);

        plugged.unplug(c.serial);
        // Long enough for both timers to fire again, on a device that no longer exists.
        spin(1300);
        if (!w)
            continue;
        // While the window is still there, nothing in it reaches the device.
        EXPECT_FALSE(startButton->isEnabled());
        EXPECT_FALSE(autoRefresh->isEnabled());
        auto* main = qobject_cast<QMainWindow*>(w.data());
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(main->statusBar()->currentMessage(), "The device was removed");
        startButton->setEnabled(true);
        startButton->click();
        tabs->setCurrentIndex(0);
        spin(200);
        w->close();
    }
}

// The window's own side of a removal, on a window of the test: the plot keeps what it took.
TEST_F(Monitor, ARemovedDeviceLeavesThePlotAndTheRowsAsTheyWere)
{
    ASSERT_NE(device(7333, 2), nullptr);
    open();
    tick(item("P00"));
    tick(item("P01"));
    start();
    graph->onTimer();
    graph->onTimer();
    window->tabParams->chbAutoRefresh->setChecked(true);
    // From another thread, as the core announces a removal: the GUI thread lets the device go.
    bool detached = false;
    ASSERT_TRUE(offGuiThread([&] { detached = window->stopForRemoval(5000); }));
    EXPECT_TRUE(detached);
    EXPECT_TRUE(window->isDeviceRemoved());
    // Neither tab reaches the device from here on; the GUI thread lets it go for good.
    graph->onTimer();
    window->tabParams->onTimer();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(window->device, nullptr);
    EXPECT_EQ(graph->device, nullptr);
    EXPECT_EQ(window->tabParams->device, nullptr);
    EXPECT_FALSE(graph->timer->isActive());
    EXPECT_FALSE(window->tabParams->timer->isActive());
    EXPECT_EQ(window->tabParams->paramBrowser->params(), nullptr);
    EXPECT_EQ(window->statusBar()->currentMessage(), "The device was removed");
    EXPECT_EQ(ys(0), (std::vector<double>{0, 0}));
    EXPECT_EQ(ys(1), (std::vector<double>{10, 10}));
    graph->onStartButton();
    graph->onTimer();
    window->tabParams->onRefreshNow();
    window->tabParams->onTimer();
    EXPECT_EQ(graph->sampleCounter, 2);
    EXPECT_EQ(layer()->lines[0]->points.size(), 2u);
}
