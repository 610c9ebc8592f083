// A detector pulled out while a per-device window knows it: for every plug-in of the table, on
// the simulated hardware library (its unplug from another thread, as a library's event thread
// does it), the window of a fresh device is opened, then the device goes
//   - while the window is idle, and Start is pressed on the window that is left;
//   - during a run of the window;
//   - under each modal dialog the window opens, which is then accepted;
// and the program goes on: the window goes, nothing calls the freed device (run in the ASan
// tree, where freed memory that is not reused yet would hide it). Then the device is plugged
// in again and a new window measures.
//
// A plug-in joins by a row in the table below (and its module in CMakeLists.txt).
#include "unplugharness.h"

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QTextEdit>
#include <QTimer>

#include <stdlib.h>

#include <sstream>
#include <thread>

#include "zvcore.h"

namespace unplugtest {

namespace {

bool enabled(Session& s, const char* name)
{
    auto* w = s.window ? s.window->findChild<QWidget*>(name) : nullptr;
    return w && w->isEnabled();
}

bool on(Session& s, const char* name)
{
    auto* w = s.window ? s.window->findChild<QWidget*>(name) : nullptr;
    return w && w->property("on").toBool();
}

// Acquisitions that take a while each, so that a run is still going when the device goes.
void slowFrames(Session& s)
{
    if (simhw::ISimDev* sim = simLibrary()->device(s.serial)) {
        sim->pixelSetup()->script.exposeAcqTime = true;
        sim->pixelSetup()->script.frameDelayMs = 20;
    }
}

std::vector<Row> makeRows()
{
    std::vector<Row> rows;
    {
        Row r;
        r.name = "Equalization_Tpx3";
        r.module = ZV_PLUGIN_EQUALIZATION;
        r.family = "tpx3";
        r.menuEntry = "Equalization";
        r.windowClass = "PluginEqualization::EqTpx3Form";
        r.start = [](Session& s) { s.click("btStart"); };
        r.running = [](Session& s) { return enabled(s, "btAbort"); };
        r.feed = slowFrames;
        r.stop = [](Session& s) { s.click("btAbort"); };
        rows.push_back(r);
    }
    {
        Row r;
        r.name = "Equalization_Mpx2";
        r.module = ZV_PLUGIN_EQUALIZATION;
        r.family = "mpx2";
        r.menuEntry = "Equalization";
        r.windowClass = "PluginEqualization::EqMpx2Form";
        r.start = [](Session& s) { s.click("btStart"); };
        r.running = [](Session& s) { return enabled(s, "btAbort"); };
        r.feed = slowFrames;
        r.stop = [](Session& s) { s.click("btAbort"); };
        rows.push_back(r);
    }
    {
        Row r;
        r.name = "DeviceTests_Tpx3";
        r.module = ZV_PLUGIN_PROBERIG;
        r.family = "tpx3";
        r.menuEntry = "Device tests";
        r.windowClass = "PluginProberig::ProberigTpx3Form";
        r.start = [](Session& s) { s.click("btStart"); };
        r.running = [](Session& s) { return enabled(s, "btAbort"); };
        r.feed = slowFrames;
        // The digital test's count of good pixels, "-" until it ran.
        r.measured = [](Session& s) {
            auto* good = s.window->findChild<QLabel*>("DIGTEST:countGoodPixels");
            return good && good->text() != "-" && !good->text().isEmpty();
        };
        // The output and check groups open with their boxes ticked.
        r.dialogs = {
            {"OutputFile",
             [](Session& s) {
                 s.click("chkOutFile");
                 s.click("btOutFile");
             },
             nullptr},
            {"CheckFile",
             [](Session& s) {
                 s.click("chkCheckFile");
                 s.click("btCheckFile");
             },
             nullptr},
            // Without a check file chosen, Load says so in a message box.
            {"CheckLoadWarning",
             [](Session& s) {
                 s.click("chkCheckFile");
                 s.click("btCheckLoad");
             },
             nullptr},
        };
        rows.push_back(r);
    }
    {
        Row r;
        r.name = "Clustering_Tpx3";
        r.module = ZV_PLUGIN_CLUSTERING;
        r.family = "tpx3";
        r.menuEntry = "Clustering";
        r.windowClass = "PluginClustering::MainWindow";
        r.start = [](Session& s) { s.click("btStart"); };
        r.running = [](Session& s) { return on(s, "btStart"); };
        r.feed = [](Session& s) {
            slowFrames(s);
            s.acquire(100, 0.02);
        };
        r.stop = [](Session& s) { s.click("btStart"); };
        r.dialogs = {
            {"Replay", [](Session& s) { s.click("btReplay"); }, nullptr},
            {"SaveAllFrames", [](Session& s) { s.click("btSaveAll"); }, nullptr},
        };
        r.keepsResults = true;
        rows.push_back(r);
    }
    {
        Row r;
        r.name = "CountRates_Mpx2";
        r.module = ZV_PLUGIN_RATEBOARD;
        r.family = "mpx2";
        r.menuEntry = "Cluster Count Rates";
        r.windowClass = "PluginRateboard::MainWindow";
        r.start = [](Session& s) { s.click("btStart"); };
        r.running = [](Session& s) { return enabled(s, "btStop"); };
        r.feed = [](Session& s) {
            slowFrames(s);
            s.acquire(100, 0.02);
        };
        r.stop = [](Session& s) { s.click("btStop"); };
        rows.push_back(r);
    }
    {
        Row r;
        r.name = "DacScans_Mpx3";
        r.module = ZV_PLUGIN_BIASSWEEP;
        r.family = "mpx3";
        r.menuEntry = "DAC Scans";
        r.windowClass = "PluginBiassweep::MainWindow";
        r.start = [](Session& s) { s.click("abtStartAbort"); };
        r.running = [](Session& s) { return on(s, "abtStartAbort"); };
        r.feed = slowFrames;
        r.stop = [](Session& s) {
            if (on(s, "abtStartAbort"))
                s.click("abtStartAbort");
        };
        r.measured = [](Session& s) {
            for (QLabel* label : s.window->findChildren<QLabel*>())
                if (label->text().startsWith("Value:") && label->text() != "Value: -")
                    return true;
            return false;
        };
        rows.push_back(r);
    }
    {
        Row r;
        r.name = "DacScans_Mpx2";
        r.module = ZV_PLUGIN_BIASSWEEP;
        r.family = "mpx2";
        r.menuEntry = "DAC Scans";
        r.windowClass = "PluginBiassweep::MainWindow";
        r.start = [](Session& s) { s.click("dbtnStartAbort"); };
        r.running = [](Session& s) { return on(s, "dbtnStartAbort"); };
        r.feed = slowFrames;
        r.stop = [](Session& s) {
            if (on(s, "dbtnStartAbort"))
                s.click("dbtnStartAbort");
        };
        r.dialogs = {{"TestPulseSettings", [](Session& s) { s.click("dbtnTestPulses"); }, nullptr}};
        rows.push_back(r);
    }
    {
        // A network Medipix3 readout: no flash can run on the simulated device, so Start is
        // the flash of a chosen FPGA file, answered with Cancel while the device is there.
        Row r;
        r.name = "FwFlasher_Mpx3";
        r.module = ZV_PLUGIN_ROMWRITER;
        r.family = "mpx3";
        r.infoType = 23;
        r.menuEntry = "FW Flasher";
        r.windowClass = "PluginRomwriter::MainWindow";
        r.start = [](Session& s) {
            auto* flash = s.child<QPushButton>("fpgaFlashButton");
            if (!flash)
                return;
            flash->setEnabled(true);
            devhelmtest::ModalScript script(10000);
            script.then(devhelmtest::ModalStep{"Cancel the flash", "QMessageBox",
                                               [](QWidget* w) { return qobject_cast<QMessageBox*>(w) != nullptr; },
                                               [](QWidget* w) { static_cast<QMessageBox*>(w)->reject(); }, true});
            flash->click();
        };
        r.dialogs = {
            {"ChooseFile", [](Session& s) { s.click("fpgaFileButton"); },
             [](Session& s, QWidget* modal) { acceptFile(s, modal, "bit"); }},
            {"FlashQuestion",
             [](Session& s) {
                 auto* flash = s.child<QPushButton>("fpgaFlashButton");
                 if (!flash)
                     return;
                 flash->setEnabled(true);
                 flash->click();
             },
             nullptr},
        };
        r.measured = [](Session& s) {
            auto* log = s.window->findChild<QTextEdit*>("fpgaLog");
            return log && log->toPlainText().contains("Cancel of flashing");
        };
        rows.push_back(r);
    }
    {
        // A Timepix: the window's own continuous run of frames, clustered one by one.
        Row r;
        r.name = "NeutronImaging_Mpx2";
        r.module = ZV_PLUGIN_SLOWBEAM;
        r.family = "mpx2";
        r.menuEntry = "Neutron Imaging";
        r.windowClass = "PluginSlowbeam::MainWindow";
        r.start = [](Session& s) {
            if (auto* b = s.child<QPushButton>("btStartStop"); b && b->text() == "Start")
                b->click();
        };
        r.running = [](Session& s) {
            auto* b = s.window ? s.window->findChild<QPushButton*>("btStartStop") : nullptr;
            return b && b->text() == "Stop" && b->isEnabled();
        };
        r.feed = slowFrames;
        r.stop = [](Session& s) {
            if (auto* b = s.child<QPushButton>("btStartStop"); b && b->text() == "Stop")
                b->click();
        };
        r.dialogs = {{"LoadData", [](Session& s) { s.click("btReplay"); }, nullptr}};
        r.keepsResults = true;
        rows.push_back(r);
    }
    {
        // The Graphs tab samples two ticked parameters every 100 ms while the Parameters tab
        // refreshes its rows every second.
        Row r;
        r.name = "DeviceMonitor_Mpx2";
        r.module = ZV_PLUGIN_HEALTHWATCH;
        r.family = "mpx2";
        r.menuEntry = "Device monitor";
        r.windowClass = "PluginHealthwatch::MainWindow";
        r.start = [](Session& s) {
            auto* list = s.window ? s.window->findChild<QListWidget*>("paramList") : nullptr;
            for (int i = 0, ticked = 0; list && i < list->count() && ticked < 2; ++i) {
                QListWidgetItem* it = list->item(i);
                if (!(it->flags() & Qt::ItemIsUserCheckable) || it->checkState() == Qt::Checked)
                    continue;
                it->setCheckState(Qt::Checked);
                emit list->itemClicked(it);
                ++ticked;
            }
            if (auto* refresh = s.window ? s.window->findChild<QCheckBox*>("chbAutoRefresh") : nullptr)
                refresh->setChecked(true);
            s.click("btStart");
        };
        r.running = [](Session& s) {
            if (!s.window)
                return false;
            for (QTimer* t : s.window->findChildren<QTimer*>())
                if (t->isActive() && t->interval() == 100)
                    return true;
            return false;
        };
        r.stop = [](Session& s) { s.click("btStop"); };
        rows.push_back(r);
    }
    return rows;
}

enum class When { Idle, Running, UnderDialog };

struct Case {
    size_t row;
    When when;
    size_t dialog = 0;
};

std::vector<Case> cases()
{
    std::vector<Case> list;
    for (size_t i = 0; i < rows().size(); ++i) {
        const Row& r = rows()[i];
        list.push_back({i, When::Idle});
        if (r.running)
            list.push_back({i, When::Running});
        for (size_t d = 0; d < r.dialogs.size(); ++d)
            list.push_back({i, When::UnderDialog, d});
    }
    return list;
}

// What a failure prints of a case: its name.
std::string caseText(const Case& c);

void PrintTo(const Case& c, std::ostream* out) { *out << caseText(c); }

std::string caseName(const ::testing::TestParamInfo<Case>& info) { return caseText(info.param); }

std::string caseText(const Case& c)
{
    const Row& r = rows()[c.row];
    switch (c.when) {
    case When::Idle: return r.name + "_Idle";
    case When::Running: return r.name + "_Running";
    case When::UnderDialog: return r.name + "_Under" + r.dialogs[c.dialog].name;
    }
    return r.name;
}

// A serial of its own for every case (the same for its replug).
uint32_t nextSerial()
{
    static uint32_t serial = 61000;
    return serial++;
}

} // namespace

const std::vector<Row>& rows()
{
    static const std::vector<Row> table = makeRows();
    return table;
}

class Unplug : public ::testing::TestWithParam<Case>
{
};

// After the removal the window goes; one that holds results may stay instead, shown and
// device-less, until the user closes it.
void expectWindowGoesOrIsKept(Session& s)
{
    if (!s.row.keepsResults) {
        EXPECT_TRUE(s.windowGone()) << "the window of the removed device stayed";
        return;
    }
    if (s.windowGone(3000))
        return;
    ASSERT_FALSE(s.window.isNull());
    EXPECT_TRUE(s.window->isVisible()) << "a window kept for its results is hidden";
    s.window->close();
    EXPECT_TRUE(s.windowGone()) << "a kept window closed by the user stayed";
}

TEST_P(Unplug, WindowLetsGoOfItsDeviceThenANewOneMeasures)
{
    ASSERT_NE(core(), nullptr);
    const Case c = GetParam();
    const Row& row = rows()[c.row];
    Session s(row, nextSerial());
    ASSERT_TRUE(s.plug());
    ASSERT_TRUE(s.openWindow());

    switch (c.when) {
    case When::Idle:
        // What the removal leaves for the GUI thread is still waiting: the window is there,
        // its device gone, and the user presses Start.
        ASSERT_TRUE(s.unplug(false));
        if (s.window) {
            devhelmtest::ModalScript none(5000);
            row.start(s);
            // ZV_UNPLUG_SHOTS names a folder: the window as the user sees it then, for a
            // person to look at.
            if (const char* shots = getenv("ZV_UNPLUG_SHOTS"); shots && s.window)
                s.window->grab().save(QString::fromUtf8(shots) + "/" + QString::fromStdString(row.name) + "_idle.png");
            spin(100);
        }
        break;
    case When::Running: {
        if (row.feed)
            row.feed(s);
        row.start(s);
        ASSERT_TRUE(waitUntil([&] { return row.running(s); }, row.runWaitMs)) << "no run began";
        spin(150);
        ASSERT_TRUE(s.unplug(true));
        break;
    }
    case When::UnderDialog: {
        const Dialog& dialog = row.dialogs[c.dialog];
        bool unplugged = false, answered = false;
        devhelmtest::ModalScript script(60000);
        script.then(devhelmtest::ModalStep{
            "unplug under " + dialog.name + ", then accept", "modal window", [](QWidget*) { return true; },
            [&](QWidget* modal) {
                QPointer<QWidget> guard(modal);
                unplugged = s.unplug(true);
                // The dialog may have been ended with the window; a user answers the one
                // still there.
                if (guard && guard->isVisible())
                    (dialog.accept ? dialog.accept : acceptModal)(s, guard.data());
                answered = true;
            }});
        dialog.open(s);
        // Modal windows opened after the answer (a window may ask more) are answered too.
        while (QApplication::activeModalWidget() && waitUntil([] { return !QApplication::activeModalWidget(); }, 5000))
            ;
        script.forget();
        EXPECT_TRUE(unplugged);
        EXPECT_TRUE(answered);
        break;
    }
    }
    EXPECT_TRUE(s.joinThreads());
    expectWindowGoesOrIsKept(s);

    // Plugged in again: a new window, and it measures.
    ASSERT_TRUE(s.plug());
    ASSERT_TRUE(s.openWindow());
    if (row.feed)
        row.feed(s);
    row.start(s);
    if (row.running) {
        EXPECT_TRUE(waitUntil([&] { return row.running(s) || (row.measured && row.measured(s)); }, row.runWaitMs))
            << "no run began in the new window";
    }
    if (row.measured)
        EXPECT_TRUE(waitUntil([&] { return row.measured(s); }, row.runWaitMs)) << "the new window measured nothing";
    if (row.stop)
        row.stop(s);
    if (row.running)
        EXPECT_TRUE(waitUntil([&] { return !row.running(s); }, row.runWaitMs)) << "the run did not end";
    EXPECT_TRUE(s.joinThreads());
    ASSERT_TRUE(s.unplug(true));
    expectWindowGoesOrIsKept(s);
}

INSTANTIATE_TEST_SUITE_P(Table, Unplug, ::testing::ValuesIn(cases()), caseName);

// The program's exit asked while a dialog of a window runs its loop, by the roads that run on
// the program's threads: exitZarvo on the GUI thread from a timer (a plug-in's, or a script's
// there) and from another thread (a script's thread, the remote control). The dialog is
// closed and its loop returns into the window's slot before the plug-ins close and the window
// goes; the exit ends on its own and opens no box. An exit ends the core of the process: a
// case run after another in the same process is skipped.
enum class Road { GuiTimer, OtherThread };

struct ExitCase {
    size_t row;
    size_t dialog;
    Road road;
};

std::vector<ExitCase> exitCases()
{
    std::vector<ExitCase> list;
    for (size_t i = 0; i < rows().size(); ++i)
        for (size_t d = 0; d < rows()[i].dialogs.size(); ++d)
            for (Road road : {Road::GuiTimer, Road::OtherThread})
                list.push_back({i, d, road});
    return list;
}

std::string exitCaseText(const ExitCase& c)
{
    const Row& r = rows()[c.row];
    return r.name + "_Under" + r.dialogs[c.dialog].name + (c.road == Road::GuiTimer ? "_FromATimer" : "_FromAThread");
}

void PrintTo(const ExitCase& c, std::ostream* out) { *out << exitCaseText(c); }

class ExitInsideDialog : public ::testing::TestWithParam<ExitCase>
{
};

TEST_P(ExitInsideDialog, TheDialogReturnsThenTheWindowGoesAndTheExitEnds)
{
    ASSERT_NE(core(), nullptr);
    if (core()->isExiting())
        GTEST_SKIP() << "the core of this process has exited already: one exit case per process";
    const ExitCase c = GetParam();
    const Row& row = rows()[c.row];
    const Dialog& dialog = row.dialogs[c.dialog];
    Session s(row, nextSerial());
    ASSERT_TRUE(s.plug());
    ASSERT_TRUE(s.openWindow());
    QPointer<QWidget> window = s.window;
    bool asked = false, windowInTheLoop = false;
    std::atomic<bool> exited{false};
    std::thread exiting;
    {
        devhelmtest::ModalScript script(20000);
        script.then(devhelmtest::ModalStep{"exitZarvo inside " + dialog.name, "modal window",
                                           [](QWidget*) { return true; }, [&](QWidget*) {
                                               asked = true;
                                               if (c.road == Road::GuiTimer) {
                                                   core()->exitZarvo();
                                               } else {
                                                   exiting = std::thread([&] {
                                                       core()->exitZarvo();
                                                       exited = true;
                                                   });
                                                   // That exit waits for this loop, which runs on.
                                                   spin(300);
                                               }
                                               windowInTheLoop = !window.isNull();
                                           }});
        dialog.open(s);
        // Back from the window's slot, which its dialog's loop returned into.
        EXPECT_FALSE(window.isNull()) << "the window went before its dialog's loop had returned";
        script.forget();
    }
    {
        devhelmtest::NoModalWindow noBox("the exit asked inside " + dialog.name);
        EXPECT_TRUE(asked) << "the dialog " << dialog.name << " never came";
        EXPECT_TRUE(windowInTheLoop) << "the window was deleted under its own dialog";
        EXPECT_TRUE(waitUntil([&] { return window.isNull(); }, 20000)) << "the window never went";
        EXPECT_TRUE(waitUntil([] { return !zvIsRunning(); }, 20000)) << "the exit never ended";
        if (exiting.joinable()) {
            EXPECT_TRUE(waitUntil([&] { return exited.load(); }, 20000)) << "the exit's thread never returned";
            waitUntil([&] { return exited.load(); }, 20000);
            exiting.join();
        }
        spin(200);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ExitInsideDialog, ::testing::ValuesIn(exitCases()),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return exitCaseText(info.param); });

} // namespace unplugtest
