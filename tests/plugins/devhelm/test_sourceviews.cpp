// The bias-source and X-ray-source tabs over the simulated library's instruments plugged into
// the core of the test program: texts and ranges from the device, the order of the device
// calls, polling only while shown, Apply and the set-point workers (a source whose set call
// blocks or never returns, a worker that cannot start, a view destroyed while its worker
// waits), the set-points kept in the device's settings, and the window giving each its tab.
#include <QAction>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "devhelmhost.h"
#include "guistall.h"
#include "devsettings.h"
#include "devview.h"
#include "devviewhvsource.h"
#include "devviewxray.h"
#include "mainwindow.h"
#include "simplug.h"
#include "ui_devviewhvsource.h"
#include "ui_devviewxray.h"
#include "zv/ISettings.h"

using namespace devhelmtest;
using namespace PluginDevhelm;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The calls the device received from position from on.
std::vector<std::string> callsSince(simhw::ISimDev* sim, size_t from)
{
    std::vector<std::string> all = sim->calls();
    return from < all.size() ? std::vector<std::string>(all.begin() + long(from), all.end())
                             : std::vector<std::string>();
}

// A gate the first device call waits at until the test opens it; later calls pass.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    bool used = false;
    int waiting = 0;
    void pass()
    {
        std::unique_lock<std::mutex> hold(lock);
        if (used)
            return;
        used = true;
        ++waiting;
        changed.notify_all();
        changed.wait(hold, [this] { return open; });
        --waiting;
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        changed.notify_all();
    }
    bool hasWaiter()
    {
        std::lock_guard<std::mutex> hold(lock);
        return waiting > 0;
    }
};

// Starts the X-ray view's workers on threads that the test joins when this goes (after
// opening the gates they may wait at): a worker the view gave up on would otherwise still be
// in the device call, unsynchronised, when the device is unplugged at the end of the test.
struct JoinedWorkers {
    JoinedWorkers() : original(DevViewXray::startWorker) { DevViewXray::startWorker = &start; }
    ~JoinedWorkers()
    {
        DevViewXray::startWorker = original;
        for (const std::shared_ptr<Gate>& gate : gates)
            gate->release();
        for (std::thread& t : threads())
            t.join();
        threads().clear();
    }
    static bool start(std::function<void()>* task)
    {
        threads().emplace_back([task] {
            threadFunc(task);
            delete task;
        });
        return true;
    }
    static std::vector<std::thread>& threads()
    {
        static std::vector<std::thread> list;
        return list;
    }
    DevViewXray::WorkerStarter original;
    std::vector<std::shared_ptr<Gate>> gates;
};

} // namespace

// ---------------------------------------------------------------------------------------
// Bias source

TEST(HvSourceView, TextsAndRangesFromTheDevice)
{
    struct Case {
        const char* name;
        std::vector<double> mins, maxs, senseVolts, senseMicroAmps;
        QString radio1, radio2, volts1, volts2, amps1, amps2;
        int low2, high2;
    };
    const Case cases[] = {
        {"plain", {0, 500}, {500, 0}, {499.9, 300}, {1.5, 0}, "Source 1 (0 V to 500 V)", "Source 2 (500 V to 0 V)",
         " 499 V", "-300 V", "1.500 uA", "0.000 uA", 0, 500},
        {"small negative reading", {-500, 0}, {0, 500}, {-0.4, 0}, {0, 0}, "Source 1 (-500 V to 0 V)",
         "Source 2 (0 V to 500 V)", " 0 V", " 0 V", "0.000 uA", "0.000 uA", 0, 500},
        {"readings that are no numbers", {kNaN, 0}, {kNaN, 1e300}, {kNaN, 12}, {kNaN, 2.25}, "Source 1 (0 V to 0 V)",
         QString("Source 2 (0 V to %1 V)").arg(std::numeric_limits<int>::max()), "- V", " 12 V", "- uA", "2.250 uA", 0,
         std::numeric_limits<int>::max()},
    };
    uint32_t serial = 7400;
    for (const Case& c : cases) {
        Plugged plugged;
        simhw::ISimDev* sim = plugged.add(ZV_DEVTYPE_HVSOURCE, "Bias", ++serial);
        ASSERT_NE(sim, nullptr);
        simhw::KilovoltSetup* setup = sim->kilovoltSetup();
        setup->minVolts = c.mins;
        setup->maxVolts = c.maxs;
        setup->senseVoltsByChannel = c.senseVolts;
        setup->senseMicroAmpsByChannel = c.senseMicroAmps;
        DevViewHvSource view(nullptr, core(), sim->coreDevice());
        Ui_DevViewHvSource* ui = view.form();
        EXPECT_EQ(ui->rbSource1->text(), c.radio1) << c.name;
        EXPECT_EQ(ui->rbSource2->text(), c.radio2) << c.name;
        EXPECT_EQ(ui->lSenseVoltage1->text(), c.volts1) << c.name;
        EXPECT_EQ(ui->lSenseVoltage2->text(), c.volts2) << c.name;
        EXPECT_EQ(ui->lSenseCurrent1->text(), c.amps1) << c.name;
        EXPECT_EQ(ui->lSenseCurrent2->text(), c.amps2) << c.name;
        // Limits given high to low still leave the whole span to choose from.
        EXPECT_EQ(ui->sbVoltage2->minimum(), c.low2) << c.name;
        EXPECT_EQ(ui->sbVoltage2->maximum(), c.high2) << c.name;
        EXPECT_EQ(view.deviceClass(), ZV_DEVTYPE_HVSOURCE);
        EXPECT_EQ(view.getDev(), sim->coreDevice());
    }
}

TEST(HvSourceView, CallOrderAndPollingOnlyWhileShown)
{
    Plugged plugged;
    simhw::ISimDev* sim = plugged.add(ZV_DEVTYPE_HVSOURCE, "Bias", 7411);
    sim->kilovoltSetup()->recordReads = true;
    const size_t start = sim->calls().size();
    auto view = std::make_unique<DevViewHvSource>(nullptr, core(), sim->coreDevice());
    const std::vector<std::string> sense = {"voltageSense 0", "voltageSense 1", "minVoltage 0", "minVoltage 1",
                                            "maxVoltage 0",   "maxVoltage 1",   "currentSense 0", "currentSense 1"};
    std::vector<std::string> atStart = sense;
    for (const char* range : {"minVoltage 0", "minVoltage 1", "maxVoltage 0", "maxVoltage 1"})
        atStart.push_back(range);
    EXPECT_EQ(callsSince(sim, start), atStart);

    // A hidden tab makes no device calls.
    size_t mark = sim->calls().size();
    view->onTimer();
    EXPECT_TRUE(callsSince(sim, mark).empty());
    view->show();
    view->onTimer();
    EXPECT_EQ(callsSince(sim, mark), sense);
    // The poll runs by itself once a second.
    mark = sim->calls().size();
    EXPECT_TRUE(waitUntil([&] { return callsSince(sim, mark).size() >= sense.size(); }, 3000));
    view->hide();
    QCoreApplication::processEvents();
    mark = sim->calls().size();
    waitUntil([] { return false; }, 1300);
    EXPECT_TRUE(callsSince(sim, mark).empty());
}

TEST(HvSourceView, ApplySendsTheSetPointsAndExitStopsTheView)
{
    Plugged plugged;
    simhw::ISimDev* sim = plugged.add(ZV_DEVTYPE_HVSOURCE, "Bias", 7421);
    sim->kilovoltSetup()->minVolts = {0, -500};
    sim->kilovoltSetup()->maxVolts = {500, 0};
    DevViewHvSource view(nullptr, core(), sim->coreDevice());
    view.show();
    Ui_DevViewHvSource* ui = view.form();
    EXPECT_TRUE(ui->gbSource1->isEnabled());
    EXPECT_FALSE(ui->gbSource2->isEnabled());

    size_t mark = sim->calls().size();
    ui->sbVoltage1->setValue(120);
    view.on_sbVoltage1_editingFinished();
    EXPECT_TRUE(callsSince(sim, mark).empty()) << "an edit alone sends nothing";
    ui->rbSource2->click();
    EXPECT_FALSE(ui->gbSource1->isEnabled());
    EXPECT_TRUE(ui->gbSource2->isEnabled());
    ui->sbVoltage2->setValue(-80);
    ui->pbApply->click();
    EXPECT_EQ(callsSince(sim, mark), (std::vector<std::string>{"setVoltage 0 120", "setVoltage 1 -80"}));

    // After the exit neither Apply nor the poll reach the device, and the labels stay.
    sim->kilovoltSetup()->recordReads = true;
    sim->kilovoltSetup()->senseVolts = 77;
    const QString before = ui->lSenseVoltage1->text();
    view.onExit();
    EXPECT_TRUE(view.isStopped());
    mark = sim->calls().size();
    ui->pbApply->click();
    view.onTimer();
    view.refreshSense();
    EXPECT_TRUE(callsSince(sim, mark).empty());
    EXPECT_EQ(ui->lSenseVoltage1->text(), before);
}

TEST(HvSourceView, OneChannelSourceShowsSourceOneOnly)
{
    Plugged plugged;
    simhw::ISimDev* sim = plugged.add(ZV_DEVTYPE_HVSOURCE, "Bias", 7431);
    sim->kilovoltSetup()->channels = 1;
    sim->kilovoltSetup()->minVolts = {0};
    sim->kilovoltSetup()->maxVolts = {500};
    sim->kilovoltSetup()->recordReads = true;
    DevViewHvSource view(nullptr, core(), sim->coreDevice());
    view.show();
    Ui_DevViewHvSource* ui = view.form();
    EXPECT_FALSE(ui->gbSource2->isVisible());
    EXPECT_FALSE(ui->rbSource2->isVisible());
    size_t mark = sim->calls().size();
    ui->sbVoltage1->setValue(42);
    ui->pbApply->click();
    EXPECT_EQ(callsSince(sim, mark), (std::vector<std::string>{"setVoltage 0 42"}));
    // The poll still reads the second channel.
    mark = sim->calls().size();
    view.onTimer();
    const std::vector<std::string> polled = callsSince(sim, mark);
    EXPECT_NE(std::find(polled.begin(), polled.end(), "voltageSense 1"), polled.end());
}

// ---------------------------------------------------------------------------------------
// X-ray source

TEST(XrayView, FieldsFromTheDeviceAndTheSettings)
{
    Plugged plugged;
    simhw::ISimDev* sim = plugged.add(ZV_DEVTYPE_XRAY, "Tube", 7501);
    sim->xraySetup()->minVoltage = 0;
    sim->xraySetup()->maxVoltage = 50;
    sim->xraySetup()->recordReads = true;
    const size_t mark = sim->calls().size();
    {
        DevViewXray view(nullptr, core(), sim->coreDevice());
        Ui_DevViewXray* ui = view.form();
        EXPECT_DOUBLE_EQ(ui->sbVoltage->value(), 25);
        EXPECT_DOUBLE_EQ(ui->sbCurrent->value(), 100.5);
        EXPECT_DOUBLE_EQ(ui->sbVoltage->maximum(), 50);
        EXPECT_DOUBLE_EQ(ui->sbCurrent->minimum(), 1);
        for (QLabel* label : {ui->lSenseVoltage, ui->lSenseCurrent, ui->lSenseInterlock, ui->lSenseTemp, ui->lSenseXray})
            EXPECT_EQ(label->text(), "-") << label->objectName().toStdString();
        // Only readings at the start: nothing is sent.
        for (const std::string& call : callsSince(sim, mark))
            EXPECT_EQ(call.rfind("set", 0), std::string::npos) << call;
        ui->sbVoltage->setValue(33.25);
        ui->sbCurrent->setValue(12.5);
        view.onExit();
    }
    // The next view of the device starts with the stored set-points; set-points changed and
    // saved again over that file are the ones the view after it starts with.
    {
        DevViewXray again(nullptr, core(), sim->coreDevice());
        EXPECT_DOUBLE_EQ(again.form()->sbVoltage->value(), 33.25);
        EXPECT_DOUBLE_EQ(again.form()->sbCurrent->value(), 12.5);
        again.form()->sbVoltage->setValue(41.5);
        again.form()->sbCurrent->setValue(7.25);
        again.onExit();
    }
    DevViewXray third(nullptr, core(), sim->coreDevice());
    EXPECT_DOUBLE_EQ(third.form()->sbVoltage->value(), 41.5);
    EXPECT_DOUBLE_EQ(third.form()->sbCurrent->value(), 7.25);

    // A stored value outside the range is clamped; nonsense stored values give the middle.
    simhw::ISimDev* other = plugged.add(ZV_DEVTYPE_XRAY, "Tube", 7502);
    other->xraySetup()->maxVoltage = 50;
    zv::ISettings* stg = openDeviceSettings(core(), other->coreDevice());
    ASSERT_NE(stg, nullptr);
    stg->setDouble("Settings", "Voltage", 80);
    stg->setString("Settings", "Current", "nan");
    ASSERT_EQ(stg->save(), 0) << stg->getLastError();
    stg->destroy();
    DevViewXray clamped(nullptr, core(), other->coreDevice());
    EXPECT_DOUBLE_EQ(clamped.form()->sbVoltage->value(), 50);
    EXPECT_DOUBLE_EQ(clamped.form()->sbCurrent->value(), 100.5);
}

TEST(XrayView, LimitsHighToLowOrNoNumbers)
{
    Plugged plugged;
    simhw::ISimDev* sim = plugged.add(ZV_DEVTYPE_XRAY, "Tube", 7511);
    sim->xraySetup()->minVoltage = 60;
    sim->xraySetup()->maxVoltage = 20;
    sim->xraySetup()->minCurrent = kNaN;
    DevViewXray view(nullptr, core(), sim->coreDevice());
    EXPECT_DOUBLE_EQ(view.form()->sbVoltage->minimum(), 20);
    EXPECT_DOUBLE_EQ(view.form()->sbVoltage->maximum(), 60);
    EXPECT_DOUBLE_EQ(view.form()->sbVoltage->value(), 40);
    // The form's own range, and its middle.
    EXPECT_DOUBLE_EQ(view.form()->sbCurrent->minimum(), 0);
    EXPECT_DOUBLE_EQ(view.form()->sbCurrent->maximum(), 1000);
    EXPECT_DOUBLE_EQ(view.form()->sbCurrent->value(), 500);
}

TEST(XrayView, SenseDisplayAndPollingOnlyWhileShown)
{
    Plugged plugged;
    simhw::ISimDev* sim = plugged.add(ZV_DEVTYPE_XRAY, "Tube", 7521);
    simhw::XraySetup* setup = sim->xraySetup();
    setup->voltageMonitor = 12.3456789;
    setup->currentMonitor = kNaN;
    setup->temperature = 31.5;
    setup->interlock = false;
    setup->on = true;
    setup->recordReads = true;
    DevViewXray view(nullptr, core(), sim->coreDevice());
    Ui_DevViewXray* ui = view.form();
    size_t mark = sim->calls().size();
    view.onTimer();
    EXPECT_TRUE(callsSince(sim, mark).empty()) << "a hidden tab makes no device calls";
    view.show();
    view.onTimer();
    EXPECT_EQ(callsSince(sim, mark), (std::vector<std::string>{"voltageMonitor", "currentMonitor", "temperature",
                                                                "isInterlockOn", "isXrayOn", "isXrayOn"}));
    EXPECT_EQ(ui->lSenseVoltage->text(), "12.3457");
    EXPECT_EQ(ui->lSenseCurrent->text(), "nan");
    EXPECT_EQ(ui->lSenseTemp->text(), "31.5");
    EXPECT_EQ(ui->lSenseInterlock->text(), "No");
    EXPECT_EQ(ui->lSenseXray->text(), "ON");
    EXPECT_EQ(ui->lSenseXray->styleSheet(), "background-color: red;");
    ui->btTurnOff->click();
    setup->interlock = true;
    view.refreshXray();
    EXPECT_EQ(ui->lSenseXray->text(), "OFF");
    EXPECT_EQ(ui->lSenseXray->styleSheet(), "background-color: green;");
    EXPECT_EQ(ui->lSenseInterlock->text(), "Yes");
    // The timer polls by itself every 500 ms.
    mark = sim->calls().size();
    EXPECT_TRUE(waitUntil([&] { return callsSince(sim, mark).size() >= 6; }, 2000));
}

TEST(XrayView, EditedValuesGoOutOnAWorkerWhileTheFieldsAreLocked)
{
    Plugged plugged;
    simhw::ISimDev* sim = plugged.add(ZV_DEVTYPE_XRAY, "Tube", 7531);
    auto gate = std::make_shared<Gate>();
    sim->xraySetup()->duringSet = [gate] { gate->pass(); };
    DevViewXray view(nullptr, core(), sim->coreDevice());
    view.show();
    Ui_DevViewXray* ui = view.form();
    ui->sbVoltage->setValue(20);
    ui->sbCurrent->setValue(150);
    size_t mark = sim->calls().size();
    view.on_sbVoltage_editingFinished();
    // Locked and yellow while the source holds the call; the window keeps running.
    ASSERT_TRUE(waitUntil([&] { return gate->hasWaiter(); }, 3000));
    EXPECT_FALSE(ui->sbVoltage->isEnabled());
    EXPECT_FALSE(ui->sbCurrent->isEnabled());
    EXPECT_TRUE(ui->sbVoltage->signalsBlocked());
    EXPECT_EQ(ui->sbVoltage->styleSheet(), "background-color: yellow;");
    EXPECT_EQ(ui->sbCurrent->styleSheet(), "background-color: yellow;");
    EXPECT_EQ(view.runningWorkers(), 1);
    waitUntil([] { return false; }, 100);
    EXPECT_FALSE(ui->sbVoltage->isEnabled()) << "still locked while the call lasts";

    // "Turn HV On" on the GUI thread meanwhile: current, voltage, on, with the shown values.
    ui->btTurnOn->click();
    gate->release();
    ASSERT_TRUE(waitUntil([&] { return ui->sbVoltage->isEnabled(); }, 3000));
    EXPECT_TRUE(ui->sbCurrent->isEnabled());
    EXPECT_FALSE(ui->sbVoltage->signalsBlocked());
    EXPECT_EQ(ui->sbVoltage->styleSheet(), "");
    EXPECT_EQ(view.runningWorkers(), 0);
    EXPECT_EQ(callsSince(sim, mark),
              (std::vector<std::string>{"setVoltage 20", "setCurrent 150", "setVoltage 20", "turnXrayOn"}));

    mark = sim->calls().size();
    ui->sbCurrent->setValue(75.5);
    view.on_sbCurrent_editingFinished();
    ASSERT_TRUE(waitUntil([&] { return ui->sbCurrent->isEnabled(); }, 3000));
    EXPECT_EQ(callsSince(sim, mark), (std::vector<std::string>{"setCurrent 75.5"}));
}

TEST(XrayView, WorkerThatCannotStartUnlocksAtOnce)
{
    Plugged plugged;
    simhw::ISimDev* sim = plugged.add(ZV_DEVTYPE_XRAY, "Tube", 7541);
    DevViewXray view(nullptr, core(), sim->coreDevice());
    const DevViewXray::WorkerStarter original = DevViewXray::startWorker;
    DevViewXray::startWorker = [](std::function<void()>* task) {
        delete task;
        return false;
    };
    const size_t mark = sim->calls().size();
    view.on_sbVoltage_editingFinished();
    DevViewXray::startWorker = original;
    EXPECT_TRUE(view.form()->sbVoltage->isEnabled());
    EXPECT_TRUE(view.form()->sbCurrent->isEnabled());
    EXPECT_EQ(view.form()->sbVoltage->styleSheet(), "");
    EXPECT_EQ(view.runningWorkers(), 0);
    EXPECT_TRUE(callsSince(sim, mark).empty());
}

// A source that never answers: the view is destroyed while its worker waits in the call. The
// destructor gives up after its bounded wait; the worker, released later, touches only what
// it shares with the view (the sanitizer build would see any use of the freed view).
TEST(XrayView, ViewDestroyedWhileItsWorkerWaits)
{
    Plugged plugged;
    JoinedWorkers workers;
    simhw::ISimDev* sim = plugged.add(ZV_DEVTYPE_XRAY, "Tube", 7551);
    auto gate = std::make_shared<Gate>();
    workers.gates.push_back(gate);
    sim->xraySetup()->duringSet = [gate] { gate->pass(); };
    auto view = std::make_unique<DevViewXray>(nullptr, core(), sim->coreDevice());
    view->on_sbVoltage_editingFinished();
    ASSERT_TRUE(waitUntil([&] { return gate->hasWaiter(); }, 3000));
    view.reset();
    gate->release();
    EXPECT_TRUE(waitUntil([&] { return !gate->hasWaiter(); }, 3000));
    waitUntil([] { return false; }, 100);

    // A call that does not answer while the view goes: the view does not wait for it, and the
    // call, which holds the device, ends on its own later.
    simhw::ISimDev* second = plugged.add(ZV_DEVTYPE_XRAY, "Tube", 7552);
    auto slow = std::make_shared<Gate>();
    workers.gates.push_back(slow);
    second->xraySetup()->duringSet = [slow] { slow->pass(); };
    view = std::make_unique<DevViewXray>(nullptr, core(), second->coreDevice());
    view->on_sbCurrent_editingFinished();
    ASSERT_TRUE(waitUntil([&] { return slow->hasWaiter(); }, 3000));
    corehost::GuiStallMeter meter;
    view.reset();
    const qint64 longest = meter.longestMs();
    EXPECT_TRUE(slow->hasWaiter()) << "the call still waits";
    EXPECT_LE(longest, 1000);
    slow->release();
    EXPECT_TRUE(waitUntil([&] { return !slow->hasWaiter(); }, 3000));
}

// ---------------------------------------------------------------------------------------
// The window

TEST(MainWindowSources, EachSourceGetsItsTab)
{
    Plugged plugged;
    auto window = std::make_unique<MainWindow>(nullptr, core(), false);
    window->onInitialize();
    const int before = window->dockedViewList().size();
    simhw::ISimDev* bias = plugged.add(ZV_DEVTYPE_HVSOURCE, "Bias", 7601);
    simhw::ISimDev* tube = plugged.add(ZV_DEVTYPE_XRAY, "Tube", 7602);
    ASSERT_TRUE(waitUntil([&] { return window->dockedViewList().size() == before + 2; }));
    int hv = 0, xray = 0;
    for (DevView* view : window->dockedViewList()) {
        if (view->getDev() == bias->coreDevice() && qobject_cast<DevViewHvSource*>(view))
            ++hv;
        if (view->getDev() == tube->coreDevice() && qobject_cast<DevViewXray*>(view))
            ++xray;
    }
    EXPECT_EQ(hv, 1);
    EXPECT_EQ(xray, 1);
    plugged.unplug(7601);
    plugged.unplug(7602);
    EXPECT_EQ(window->dockedViewList().size(), before);
}

// "File > Save Zarvo Config" of a pixel-device tab saves every view for the next start; the
// bias source goes on polling and Apply still reaches it (only the real exit stops it).
TEST(MainWindowSources, SavingTheConfigurationLeavesTheBiasSourceWorking)
{
    Plugged plugged;
    auto window = std::make_unique<MainWindow>(nullptr, core(), false);
    window->onInitialize();
    simhw::ISimDev* bias = plugged.add(ZV_DEVTYPE_HVSOURCE, "Bias", 7611);
    DevViewHvSource* hv = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (DevView* view : window->dockedViewList())
            if (view->getDev() == bias->coreDevice())
                hv = qobject_cast<DevViewHvSource*>(view);
        return hv != nullptr;
    }));
    DevViewMpx* pixelTab = window->getView(fileDevice());
    ASSERT_NE(pixelTab, nullptr);
    QAction* save = pixelTab->findChild<QAction*>("acSaveZarvoConfig");
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->text(), "Save Zarvo Config");
    save->trigger();
    EXPECT_FALSE(hv->isStopped());

    const size_t mark = bias->calls().size();
    hv->form()->pbApply->click();
    const std::vector<std::string> sent = callsSince(bias, mark);
    ASSERT_FALSE(sent.empty()) << "Apply reached no device after saving";
    EXPECT_EQ(sent.front().rfind("setVoltage 0 ", 0), 0u) << sent.front();

    // The real exit still stops it.
    window->onExit();
    EXPECT_TRUE(hv->isStopped());
    plugged.unplug(7611);
}
