// The triggered multi-device measurement over the real device-control plug-in, on simulated
// devices plugged in with the hardware types that take triggers (and the declared Timepix3,
// whose type takes none). What the view asks of the plug-in is recorded by a proxy that hands
// every call on to the plug-in itself. Modal boxes are answered by timers; waits are bounded.
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "eqhost.h"
#include "idevhelm.h"
#include "modalanswers.h"
#include "simtrigger.h"
#include "strutils.h"
#include "ui_viewtriggermeas.h"
#include "viewtriggermeas.h"
#include "zv/IDevMpx.h"
#include "zv/IHwLib.h"
#include "zv/zvcapi.h"

using namespace eqtest;
using assaykittest::answerNextBox;
using assaykittest::chooseInNextFileDialog;
using assaykittest::plugOnRefresh;
using PluginAssaykit::ViewTriggerMeas;

namespace {

// Every call of the view, as text ("setAcqType <serial> 3"), handed on to the plug-in.
class RecordingDevhelm : public IDevhelm
{
public:
    explicit RecordingDevhelm(IDevhelm* real) : real(real) {}
    uint32_t getObjectID() override { return OBJECT_ID; }
    const char* getObjectName() override { return "RecordingDevhelm"; }
    int showFrame(zv::IDev* d, zv::IMpxFrame* f) override { return real->showFrame(d, f); }
    int setOutputFile(zv::IDev* d, const char* name, bool on) override
    {
        note(d, "setOutputFile", std::string(name) + " " + (on ? "1" : "0"));
        return real->setOutputFile(d, name, on);
    }
    int setAcqParams(zv::IDev* d, int count, double time) override
    {
        // The C form whatever the process's locale: the expected records are written with ".".
        note(d, "setAcqParams", std::to_string(count) + " " + str::format("%f", time));
        return real->setAcqParams(d, count, time);
    }
    int setAcqType(zv::IDev* d, int type) override
    {
        note(d, "setAcqType", std::to_string(type));
        return real->setAcqType(d, type);
    }
    int setRepeat(zv::IDev* d, int count, bool on) override
    {
        note(d, "setRepeat", std::to_string(count) + " " + (on ? "1" : "0"));
        return real->setRepeat(d, count, on);
    }
    int start(zv::IDev* d) override
    {
        note(d, "start", "");
        return real->start(d);
    }
    int stop(zv::IDev* d) override
    {
        note(d, "stop", "");
        return real->stop(d);
    }
    bool isRunning(zv::IDev* d) override
    {
        ++queries;
        return real->isRunning(d);
    }
    int setColorMap(zv::IDev* d, int m) override { return real->setColorMap(d, m); }
    int setRange(zv::IDev* d, double a, double b) override { return real->setRange(d, a, b); }
    int setWindowAll(zv::IDev* d, int e) override { return real->setWindowAll(d, e); }
    int setCurrentSubFrame(zv::IDev* d, int i) override { return real->setCurrentSubFrame(d, i); }
    int setAcqMode(zv::IDev* d, int mode) override
    {
        note(d, "setAcqMode", std::to_string(mode));
        return real->setAcqMode(d, mode);
    }
    int setRepeatFileParams(zv::IDev* d, unsigned f, int g) override { return real->setRepeatFileParams(d, f, g); }
    int setOutputFlags(zv::IDev* d, unsigned f) override { return real->setOutputFlags(d, f); }
    int setRefreshParams(zv::IDev* d, bool a, bool b) override { return real->setRefreshParams(d, a, b); }
    int lastAcqResult(zv::IDev* d) override
    {
        ++queries;
        return real->lastAcqResult(d);
    }
    int show(bool visible) override { return real->show(visible); }

    // The questions about a device's state (isRunning, lastAcqResult), from any thread.
    std::atomic<int> queries{0};

    // The calls made for one device, without its name.
    std::vector<std::string> callsOf(zv::IDev* d)
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> out;
        for (const auto& [dev, text] : calls)
            if (dev == d)
                out.push_back(text);
        return out;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> hold(lock);
        return calls.size();
    }

    IDevhelm* real;

private:
    void note(zv::IDev* d, const char* op, const std::string& args)
    {
        std::lock_guard<std::mutex> hold(lock);
        calls.emplace_back(d, args.empty() ? std::string(op) : std::string(op) + " " + args);
    }
    std::mutex lock;
    std::vector<std::pair<zv::IDev*, std::string>> calls;
};

// The devices of these tests, plugged in once for the program: the hardware types that take
// triggers, with both trigger modes.
struct Devices {
    simhw::ISimDev* tpx3 = nullptr;
    simhw::ISimDev* mpx2 = nullptr;
    simhw::ISimDev* mpx3 = nullptr;
};

Devices& devicesOnce()
{
    static Devices d = [] {
        Devices made;
        made.tpx3 = plugOnRefresh("tpx3", "TrgTpx3", 9101, 18);
        made.mpx2 = plugOnRefresh("mpx2", "TrgMpx2", 9102, 4);
        made.mpx3 = plugOnRefresh("mpx3", "TrgMpx3", 9103, 5);
        // The plug-in's window adds the devices' views on the GUI thread, which keeps running.
        offGuiThread([] { core()->refreshDevices(); });
        waitUntil([&] { return made.mpx3 && made.mpx3->coreDevice(); });
        return made;
    }();
    return d;
}

zv::IDevMpx* mpx(simhw::ISimDev* sim) { return sim ? dynamic_cast<zv::IDevMpx*>(sim->coreDevice()) : nullptr; }

// Ticks exactly the devices given in the list.
void tickOnly(QListWidget* list, const std::vector<zv::IDevMpx*>& devices)
{
    for (int i = 0; i < list->count(); ++i) {
        bool keep = false;
        for (zv::IDevMpx* device : devices)
            keep |= list->item(i)->text() == QString::fromStdString(device->fullName());
        list->item(i)->setCheckState(keep ? Qt::Checked : Qt::Unchecked);
    }
}

QStringList itemTexts(QListWidget* list)
{
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->item(i)->text();
    return texts;
}

struct TriggerMeas : public ::testing::Test {
    void SetUp() override
    {
        d = &devicesOnce();
        ASSERT_NE(mpx(d->tpx3), nullptr);
        ASSERT_NE(mpx(d->mpx2), nullptr);
        ASSERT_NE(mpx(d->mpx3), nullptr);
        open();
    }
    void open()
    {
        view.reset();
        view.reset(new ViewTriggerMeas(nullptr, core(), nullptr, nullptr));
        ASSERT_NE(view->devhelm, nullptr) << "the device-control plug-in is loaded";
        rec.reset(new RecordingDevhelm(view->devhelm));
        view->devhelm = rec.get();
    }
    // A Medipix2 plugged in for one test (null when it does not come), then a view that
    // lists it.
    zv::IDevMpx* plugAndOpen(const char* name, uint32_t serial)
    {
        simhw::ISimDev* sim = plugOnRefresh("mpx2", name, serial, 4);
        if (!sim)
            return nullptr;
        offGuiThread([] { core()->refreshDevices(); });
        if (!waitUntil([&] { return sim->coreDevice() != nullptr; }))
            return nullptr;
        open();
        return mpx(sim);
    }
    void TearDown() override
    {
        if (view && view->isSwRunning())
            view->ui->btAbortSw->click();
        view.reset();
    }
    Devices* d = nullptr;
    std::unique_ptr<ViewTriggerMeas> view;
    std::unique_ptr<RecordingDevhelm> rec;
};

} // namespace

TEST_F(TriggerMeas, TabsListTheDevicesTheirTriggersSupport)
{
    const QString tpx3 = QString::fromStdString(mpx(d->tpx3)->fullName());
    const QString mpx2 = QString::fromStdString(mpx(d->mpx2)->fullName());
    const QString mpx3 = QString::fromStdString(mpx(d->mpx3)->fullName());
    // The declared Timepix3 has a hardware type without an external start.
    EXPECT_EQ(itemTexts(view->ui->lwDevices), (QStringList{tpx3, mpx2, mpx3}));
    EXPECT_TRUE(itemTexts(view->ui->lwDevicesSw).contains(mpx2));
    for (QListWidget* list : {view->ui->lwDevices, view->ui->lwDevicesSw})
        for (int i = 0; i < list->count(); ++i)
            EXPECT_EQ(list->item(i)->checkState(), Qt::Checked);
    EXPECT_EQ(view->windowTitle(), "Trigger Measurement");
    EXPECT_EQ(view->ui->tabWidget->tabText(0), "HW Trigger");
    EXPECT_EQ(view->ui->tabWidget->tabText(1), "SW Trigger");
    EXPECT_EQ(view->ui->edFileOutput->text(), "frame_%DEV%.zmf");
    EXPECT_FALSE(view->ui->cmbTpx3Mode->isEnabled());
    EXPECT_EQ(view->hwPreviews.size(), 3);
    // The plug-in's window exists: what the view asks reaches the devices' panels.
    EXPECT_EQ(rec->real->setAcqMode(mpx(d->mpx2), 0), 0);

    // Only the Timepix3 ticked: the mode box is enabled; the Medipix2 back: "Frames" again.
    tickOnly(view->ui->lwDevices, {mpx(d->tpx3)});
    view->on_lwDevices_itemClicked(view->ui->lwDevices->item(0));
    EXPECT_TRUE(view->ui->cmbTpx3Mode->isEnabled());
    view->ui->cmbTpx3Mode->setCurrentIndex(1);
    tickOnly(view->ui->lwDevices, {mpx(d->tpx3), mpx(d->mpx2)});
    view->on_lwDevices_itemClicked(view->ui->lwDevices->item(1));
    EXPECT_FALSE(view->ui->cmbTpx3Mode->isEnabled());
    EXPECT_EQ(view->ui->cmbTpx3Mode->currentIndex(), 0);
}

// The lists follow the devices of the core: a device that comes while the view is open is
// added ticked with its preview, one that goes is taken out, and the others keep their ticks.
TEST_F(TriggerMeas, ListsFollowDevicesThatComeAndGo)
{
    const QString mpx2 = QString::fromStdString(mpx(d->mpx2)->fullName());
    tickOnly(view->ui->lwDevices, {mpx(d->tpx3), mpx(d->mpx3)});
    const int hwBefore = view->ui->lwDevices->count(), swBefore = view->ui->lwDevicesSw->count();
    simhw::ISimDev* sim = plugOnRefresh("mpx2", "TrgLate", 9107, 4);
    ASSERT_NE(sim, nullptr);
    offGuiThread([] { core()->refreshDevices(); });
    ASSERT_TRUE(waitUntil([&] { return sim->coreDevice() != nullptr; }));
    zv::IDevMpx* late = mpx(sim);
    const QString name = QString::fromStdString(late->fullName());
    // What the Measurements window does for a new device: on its thread, then on the GUI thread.
    offGuiThread([&] { view->deviceAdded(late); });
    view->refreshDevices();
    for (QListWidget* list : {view->ui->lwDevices, view->ui->lwDevicesSw}) {
        SCOPED_TRACE(list->objectName().toStdString());
        const int row = int(itemTexts(list).indexOf(name));
        ASSERT_GE(row, 0) << itemTexts(list).join(", ").toStdString();
        EXPECT_EQ(list->item(row)->checkState(), Qt::Checked);
    }
    EXPECT_EQ(view->ui->lwDevices->count(), hwBefore + 1);
    EXPECT_TRUE(view->findChild<QLabel*>("lNoDevice")->isHidden());
    EXPECT_EQ(view->ui->lwDevicesSw->count(), swBefore + 1);
    EXPECT_EQ(view->hwPreviews.size(), hwBefore + 1);
    EXPECT_TRUE(view->hwFrames.contains(late));
    EXPECT_EQ(view->hwDevices.value(name), late);
    // The earlier ticks stay.
    EXPECT_EQ(view->ui->lwDevices->item(int(itemTexts(view->ui->lwDevices).indexOf(mpx2)))->checkState(), Qt::Unchecked);
    view->prepareActiveDevs();
    EXPECT_TRUE(view->activeHwDevs.contains(late));
    EXPECT_FALSE(view->activeHwDevs.contains(mpx(d->mpx2)));

    // It goes: out of both lists, its preview and frame with it.
    offGuiThread([&] { view->forgetDevice(late); });
    offGuiThread([&] { assaykittest::simLibrary()->unplug(9107); });
    view->refreshDevices();
    EXPECT_FALSE(itemTexts(view->ui->lwDevices).contains(name));
    EXPECT_FALSE(itemTexts(view->ui->lwDevicesSw).contains(name));
    EXPECT_EQ(view->ui->lwDevices->count(), hwBefore);
    EXPECT_EQ(view->hwPreviews.size(), hwBefore);
    EXPECT_FALSE(view->hwFrames.contains(late));
    EXPECT_EQ(view->ui->lwDevices->item(int(itemTexts(view->ui->lwDevices).indexOf(mpx2)))->checkState(), Qt::Unchecked);
    view->prepareActiveDevs();
    EXPECT_EQ(view->activeHwDevs.size(), 2);
}

TEST_F(TriggerMeas, PixelsMakesRepeatedOneShotsOnTimepix3AndFramesElsewhere)
{
    tickOnly(view->ui->lwDevices, {mpx(d->tpx3), mpx(d->mpx2)});
    view->ui->edCount->setText("5");
    view->ui->edTime->setText("0.01");
    view->ui->cmbTpx3Mode->setCurrentIndex(1);
    view->ui->edFileOutput->setText("run_%DEV%_%DEV%.zmf");
    view->on_btStart_clicked();
    const auto tpx3 = rec->callsOf(mpx(d->tpx3));
    const auto mpx2 = rec->callsOf(mpx(d->mpx2));
    const std::string ids = ViewTriggerMeas::safeChipIds(ViewTriggerMeas::deviceFileName("%DEV%", mpx(d->tpx3)))
                                .toStdString();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(tpx3, (std::vector<std::string>{"stop", "setOutputFile run_" + ids + "_" + ids + ".zmf 0",
                                              "setAcqParams 5 0.010000", "setAcqMode 1", "setAcqType 3",
                                              "setAcqParams 1 0.010000", "setRepeat 5 1", "start"}));
    EXPECT_EQ(std::vector<std::string>(mpx2.begin() + 4, mpx2.end()),
              (std::vector<std::string>{"setAcqType 0", "setAcqParams 5 0.010000", "setRepeat 0 0", "start"}));
    EXPECT_TRUE(rec->callsOf(mpx(d->mpx3)).empty()) << "an unticked device is left alone";
    EXPECT_TRUE(view->ui->btStart->isEnabled());
    view->on_btAbort_clicked();
    EXPECT_EQ(rec->callsOf(mpx(d->tpx3)).back(), "setOutputFile  0");
    ASSERT_TRUE(waitUntil([&] { return !rec->real->isRunning(mpx(d->tpx3)) && !rec->real->isRunning(mpx(d->mpx2)); }));
}

TEST_F(TriggerMeas, TdiModeOnlyWhenEveryActiveDeviceIsMedipix3)
{
    // The box is shown only when all of the tab's devices are Medipix3 devices; it counts
    // only when the active ones are.
    EXPECT_FALSE(view->ui->chbTDI->isVisibleTo(view.get()));
    view->ui->chbTDI->setChecked(true);
    view->ui->edTime->setText("0.01");
    view->ui->edCount->setText("1");
    tickOnly(view->ui->lwDevices, {mpx(d->mpx3), mpx(d->mpx2)});
    view->on_btStart_clicked();
    EXPECT_EQ(rec->callsOf(mpx(d->mpx3))[3], "setAcqMode 1");
    view->on_btAbort_clicked();
    tickOnly(view->ui->lwDevices, {mpx(d->mpx3)});
    view->on_btStart_clicked();
    const auto calls = rec->callsOf(mpx(d->mpx3));
    EXPECT_NE(std::find(calls.begin(), calls.end(), "setAcqMode 33"), calls.end());
    view->on_btAbort_clicked();
    ASSERT_TRUE(waitUntil([&] { return !rec->real->isRunning(mpx(d->mpx3)); }));
}

TEST_F(TriggerMeas, FileNamesTakeSafeChipIdsAndBrowsingAddsThePlaceholder)
{
    EXPECT_EQ(ViewTriggerMeas::safeChipIds("W1"), "W1");
    EXPECT_EQ(ViewTriggerMeas::safeChipIds("../a\\b\x01"), "_._a_b_");
    EXPECT_EQ(ViewTriggerMeas::safeChipIds(".hidden"), "_hidden");
    EXPECT_EQ(ViewTriggerMeas::deviceFileName("same.zmf", mpx(d->mpx2)), "same.zmf");
    EXPECT_EQ(ViewTriggerMeas::deviceFileName("a_%dev%.zmf", mpx(d->mpx2)), "a_%dev%.zmf") << "case-sensitive";

    const QString dir = QString::fromStdString(configsDir());
    chooseInNextFileDialog(dir + "/data.zmf");
    view->on_btBrowse_clicked();
    EXPECT_EQ(view->ui->edFileOutput->text(), dir + "/data_%DEV%.zmf");
    chooseInNextFileDialog(dir + "/plain");
    view->on_btBrowse_2_clicked();
    EXPECT_TRUE(view->ui->edFileOutputSw->text().endsWith("_%DEV%")) << view->ui->edFileOutputSw->text().toStdString();
}

TEST_F(TriggerMeas, InvalidCountOrTimeWarnsAndSendsNothing)
{
    struct Case {
        const char* count;
        const char* time;
    };
    for (const Case& c : {Case{"12a", "0.1"}, Case{"10", ""}}) {
        view->ui->edCount->setText(c.count);
        view->ui->edTime->setText(c.time);
        QString text;
        answerNextBox(&text);
        view->on_btStart_clicked();
        EXPECT_EQ(text, "Invalid value in field count or time.") << c.count << " / " << c.time;
        view->ui->edCountSw->setText(c.count);
        view->ui->edTimeSw->setText(c.time);
        text.clear();
        answerNextBox(&text);
        view->on_btStartSw_clicked();
        EXPECT_EQ(text, "Invalid value in field count or time.");
    }
    EXPECT_EQ(rec->count(), 0u);
    EXPECT_TRUE(view->ui->btStartSw->isEnabled());
}

TEST_F(TriggerMeas, WithoutTheDeviceControlPlugInTheButtonsDoNothing)
{
    view->devhelm = nullptr;
    view->on_btStart_clicked();
    view->on_btStartSw_clicked();
    view->on_btAbort_clicked();
    view->on_btAbortSw_clicked();
    EXPECT_EQ(rec->count(), 0u);
    EXPECT_TRUE(view->ui->btStartSw->isEnabled());
    EXPECT_FALSE(view->isSwRunning());
}

TEST_F(TriggerMeas, SoftwareRunTriggersCountTimesAndReportsAfterTheDevicesStop)
{
    zv::IDevMpx* device = mpx(d->mpx2);
    tickOnly(view->ui->lwDevicesSw, {device});
    view->ui->edCountSw->setText("3");
    view->ui->edTimeSw->setText("0.01");
    view->on_btStartSw_clicked();
    EXPECT_FALSE(view->ui->btStartSw->isEnabled());
    EXPECT_EQ(view->statusText(), "Running...");
    const auto calls = rec->callsOf(device);
    EXPECT_EQ(calls[1], "setAcqMode 4");
    int triggers = 0;
    // Each time the hardware says it is ready, the loop triggers it (the core then counts it
    // not ready again) until the count is reached.
    for (int round = 0; round < 6 && view->isSwRunning(); ++round) {
        d->mpx2->raiseEvent(ZV_HWEVT_SWTRIGGER_READY, 0);
        if (waitUntil([&] { return !device->isReadyForSoftwareTrigger(0); }, 2000))
            ++triggers;
    }
    EXPECT_EQ(triggers, 3);
    ASSERT_TRUE(waitUntil([&] { return view->ui->btStartSw->isEnabled(); }, 10000));
    EXPECT_FALSE(rec->real->isRunning(device)) << "reported once the device has stopped";
    EXPECT_EQ(view->statusText(), "");
    // A fourth readiness is not answered.
    d->mpx2->raiseEvent(ZV_HWEVT_SWTRIGGER_READY, 0);
    spin(100);
    EXPECT_TRUE(device->isReadyForSoftwareTrigger(0));
    EXPECT_EQ(rec->callsOf(device).back(), "setAcqMode 0");
    device->doSoftwareTrigger(0);
}

TEST_F(TriggerMeas, DeviceThatNeverBecomesReadyIsEndedByAbort)
{
    zv::IDevMpx* device = mpx(d->mpx3);
    tickOnly(view->ui->lwDevicesSw, {device});
    view->ui->edCountSw->setText("3");
    view->ui->edTimeSw->setText("0.01");
    view->on_btStartSw_clicked();
    ASSERT_TRUE(view->isSwRunning());
    spin(50);
    view->on_btAbortSw_clicked();
    EXPECT_TRUE(view->ui->btStartSw->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !view->isSwRunning(); }, 3000));
    // The loop's queued report reaches the window after the thread is done.
    spin(100);
    const auto calls = rec->callsOf(device);
    const std::vector<std::string> abort{"stop", "setAcqMode 0", "setOutputFile  0", "setRepeat 0 0"};
    EXPECT_NE(std::search(calls.begin(), calls.end(), abort.begin(), abort.end()), calls.end());
    // The loop's end comes after the abort and leaves the mode off.
    EXPECT_EQ(calls.back(), "setAcqMode 0");
    EXPECT_EQ(view->statusText(), "");
    ASSERT_TRUE(waitUntil([&] { return !rec->real->isRunning(device); }));
    // Destroyed during a run: the view sets the abort and waits for its loop. The loop asks
    // the device window through blocking calls into this thread, which the view answers while
    // it waits: the loop ends with the view and asks nothing once the view is gone.
    view->on_btStartSw_clicked();
    ASSERT_TRUE(view->isSwRunning());
    view.reset();
    const int asked = rec->queries.load();
    spin(300);
    EXPECT_EQ(rec->queries.load(), asked);
    rec->real->stop(device);
    EXPECT_TRUE(waitUntil([&] { return !rec->real->isRunning(device); }, 5000));
}

TEST_F(TriggerMeas, ReopeningRestoresTheFieldsOfBothTabs)
{
    view->ui->edTime->setText("0.25");
    view->ui->edTimeSw->setText("1.5");
    view->ui->edCount->setText("7");
    view->ui->edCountSw->setText("9");
    view->ui->edFileOutput->setText("hw_%DEV%.zmf");
    view->ui->edFileOutputSw->setText("sw_%DEV%.zmf");
    view->ui->chbFileOutput->setChecked(true);
    view->ui->chbFileOutputSw->setChecked(false);
    open();
    EXPECT_EQ(view->ui->edTime->text(), "0.25");
    EXPECT_EQ(view->ui->edTimeSw->text(), "1.5");
    EXPECT_EQ(view->ui->edCount->text(), "7");
    EXPECT_EQ(view->ui->edCountSw->text(), "9");
    EXPECT_EQ(view->ui->edFileOutput->text(), "hw_%DEV%.zmf");
    EXPECT_EQ(view->ui->edFileOutputSw->text(), "sw_%DEV%.zmf");
    EXPECT_TRUE(view->ui->chbFileOutput->isChecked());
    EXPECT_FALSE(view->ui->chbFileOutputSw->isChecked());
}

TEST_F(TriggerMeas, RemovedDeviceIsLetGoAndItsRunEnds)
{
    zv::IDevMpx* device = plugAndOpen("TrgGone", 9104);
    ASSERT_NE(device, nullptr);
    tickOnly(view->ui->lwDevicesSw, {device});
    view->ui->edCountSw->setText("3");
    view->ui->edTimeSw->setText("0.01");
    view->on_btStartSw_clicked();
    ASSERT_TRUE(view->isSwRunning());
    const QString name = QString::fromStdString(device->fullName());
    // What the measurement window does on the removing thread before the device goes.
    offGuiThread([&] { view->forgetDevice(device); });
    EXPECT_TRUE(waitUntil([&] { return !view->isSwRunning(); }));
    // The status line says why the run ended.
    EXPECT_TRUE(waitUntil([&] { return view->statusText() == "The run ended: device " + name + " was removed."; }))
        << view->statusText().toStdString();
    rec->real->stop(device);
    ASSERT_TRUE(waitUntil([&] { return !rec->real->isRunning(device); }));
    offGuiThread([&] { assaykittest::simLibrary()->unplug(9104); });
    spin(100);
    // Nothing reaches the gone device: no start, no preview, and the view goes cleanly.
    const size_t before = rec->count();
    view->on_btStartSw_clicked();
    view->on_btAbortSw_clicked();
    EXPECT_EQ(rec->count(), before);
    view.reset();
}

// The hardware-triggered tab has no loop of its own: a device removed while its run waits
// for the trigger is named in the status line all the same; one removed after the run was
// aborted leaves the status alone.
TEST_F(TriggerMeas, RemovedDeviceOfAHardwareRunIsNamedInTheStatus)
{
    struct Case {
        const char* name;
        uint32_t serial;
        bool abortFirst;
    };
    for (const Case& c : {Case{"TrgHwGone", 9105, false}, Case{"TrgHwAborted", 9106, true}}) {
        SCOPED_TRACE(c.name);
        zv::IDevMpx* device = plugAndOpen(c.name, c.serial);
        ASSERT_NE(device, nullptr);
        tickOnly(view->ui->lwDevices, {device});
        view->ui->edCount->setText("1000");
        view->ui->edTime->setText("0.01");
        view->on_btStart_clicked();
        ASSERT_TRUE(waitUntil([&] { return rec->real->isRunning(device); }));
        if (c.abortFirst) {
            view->on_btAbort_clicked();
            ASSERT_TRUE(waitUntil([&] { return !rec->real->isRunning(device); }));
        }
        const QString name = QString::fromStdString(device->fullName());
        offGuiThread([&] { view->forgetDevice(device); });
        spin(200);
        if (c.abortFirst)
            EXPECT_EQ(view->statusText(), "");
        else
            EXPECT_EQ(view->statusText(), "The run ended: device " + name + " was removed.");
        rec->real->stop(device);
        ASSERT_TRUE(waitUntil([&] { return !rec->real->isRunning(device); }));
        offGuiThread([&] { assaykittest::simLibrary()->unplug(c.serial); });
        spin(100);
        view.reset();
    }
}
