// Devices pulled out while their spectral-imaging window knows them, on the plug-in loaded by
// the core of this test program and hot-plugged simulated devices: for every row of the table
// the device goes while the window is idle (then Start is pressed on the window that is
// left, and a script call is made for it), during a run, and under each modal dialog the
// window opens (then the dialog is accepted); the window goes, or, when it holds data, stays
// without its device until it is closed, and the device plugged in again measures in a new
// window. Every wait is bounded.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/t3pafixtures.h"
#include "eqhost.h"
#include "eqsimlib.h"
#include "huescan.h"
#include "ihuescan.h"
#include "mainwindow.h"
#include "modalscript.h"
#include "quitmeter.h"
#include "ui_mainwindow.h"
#include "zv/IZvPlugin.h"

using namespace eqtest;
using devhelmtest::ModalScript;
using devhelmtest::ModalStep;
using PluginHuescan::MainWindow;

namespace {

IHuescan* api()
{
    zv::IPlugin* plugin = core() ? core()->plugin("huescan") : nullptr;
    zv::IObject* object = plugin ? plugin->privateInterface() : nullptr;
    return object && object->getObjectID() == IHuescan::OBJECT_ID ? static_cast<IHuescan*>(object) : nullptr;
}

// The core's log lines while it lives.
class LogLines
{
public:
    LogLines() { core()->registerLogEvent(&LogLines::receive, reinterpret_cast<long>(this)); }
    ~LogLines() { core()->unregisterLogEvent(&LogLines::receive, reinterpret_cast<long>(this)); }
    bool contains(const std::string& text) const
    {
        std::lock_guard<std::mutex> hold(lock);
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    static void receive(uint32_t, const char* text, long user)
    {
        auto* self = reinterpret_cast<LogLines*>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        self->lines.push_back(text ? text : "");
    }
    mutable std::mutex lock;
    std::vector<std::string> lines;
};

std::string fileIn(const std::string& name)
{
    return configsDir() + "/../" + name;
}

// One hot-plugged device and its window.
struct Plugged {
    std::string family;
    uint32_t serial = 0;
    zv::IDev* device = nullptr;
    QPointer<MainWindow> window;

    std::string name() const { return "SimGone" + family + std::to_string(serial); }

    bool plug()
    {
        device = nullptr;
        const std::string n = name();
        if (!offGuiThread([&] { simLibrary()->addFamilyDevice(family.c_str(), n.c_str(), serial); }, 20000))
            return false;
        waitUntil([&] { return find() && menuEntry(find(), "Spectra Imaging"); }, 10000);
        device = find();
        return device != nullptr;
    }
    zv::IDev* find() const
    {
        for (zv::IDev* d : devices())
            if (d->fullName().rfind(name(), 0) == 0)
                return d;
        return nullptr;
    }
    bool open()
    {
        const zv::IMenuItem* item = device ? menuEntry(device, "Spectra Imaging") : nullptr;
        if (!item)
            return false;
        item->callFunc();
        window = nullptr;
        for (QWidget* w : windowsOfClass("PluginHuescan::MainWindow"))
            if (w->windowTitle() == QString::fromStdString("Spectra Imaging (" + device->fullName() + ")"))
                window = static_cast<MainWindow*>(w);
        if (!window)
            return false;
        // Short runs of short frames.
        window->ui->edMeasTime->setText("1");
        window->ui->edAcqTime->setText("0.05");
        window->ui->chbSaveToFile->setChecked(false);
        return true;
    }
    bool unplug() { return offGuiThread([&] { simLibrary()->unplug(serial); }, 20000); }
    // The removal with the GUI thread handling no events, as when it comes while a slot runs:
    // what it leaves for the GUI thread is still queued on return.
    bool unplugBehindTheGuiThread()
    {
        std::atomic<bool> done{false};
        std::thread removing([&] {
            simLibrary()->unplug(serial);
            done = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const bool alone = done.load();
        waitUntil([&] { return done.load(); }, 20000);
        removing.join();
        return alone;
    }
    bool windowGone() { return waitUntil([&] { return window.isNull(); }, 20000); }
    // The template has dealt with the window of the removed device: deleted it, or kept it
    // (a kept window is deleted when it is closed).
    bool retired()
    {
        return waitUntil([&] { return window.isNull() || window->testAttribute(Qt::WA_DeleteOnClose); }, 20000);
    }
    void expectKeptWithItsData()
    {
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(window->ui->btStartStop->isEnabled());
        EXPECT_TRUE(window->ui->btSaveDataSpectrum->isEnabled());
        EXPECT_EQ(window->messageLabel->text(),
                  "The device has been removed. The data measured or replayed until then are kept.");
    }
    bool running() const { return window && window->ui->btStartStop->text() == "Stop"; }
};

void acceptFile(QWidget* modal, const std::string& path)
{
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr) << modal->metaObject()->className();
    if (dialog->acceptMode() == QFileDialog::AcceptOpen)
        std::ofstream(path, std::ios::app).close();
    dialog->setDirectory(QFileInfo(QString::fromStdString(path)).absolutePath());
    dialog->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(path));
    static_cast<QDialog*>(dialog)->accept();
}

struct DialogCase {
    const char* name;
    std::function<void(MainWindow*)> open;
    // The file the dialog is answered with.
    const char* file;
};

const std::vector<DialogCase> kDialogs = {
    {"Load data", [](MainWindow* w) { w->ui->btReplay->click(); }, "gone.t3pa"},
    {"Save Measurement", [](MainWindow* w) { w->ui->acSave->trigger(); }, "gone.bstg"},
    {"Save to file at Start",
     [](MainWindow* w) {
         w->ui->chbSaveToFile->setChecked(true);
         w->ui->btStartStop->click();
     },
     "gone.clog"},
};

enum class When { Idle, Running, UnderDialog };

struct Case {
    std::string family;
    When when;
    size_t dialog = 0;
};

std::vector<Case> cases()
{
    std::vector<Case> list;
    for (const char* family : {"tpx2", "tpx3"}) {
        list.push_back({family, When::Idle});
        list.push_back({family, When::Running});
        for (size_t d = 0; d < kDialogs.size(); ++d)
            list.push_back({family, When::UnderDialog, d});
    }
    return list;
}

std::string caseText(const Case& c)
{
    switch (c.when) {
    case When::Idle: return c.family + " idle";
    case When::Running: return c.family + " during a run";
    case When::UnderDialog: return c.family + " under " + kDialogs[c.dialog].name;
    }
    return c.family;
}

} // namespace

TEST(HuescanUnplug, EachWindowLetsGoOfItsDeviceAndANewOneMeasures)
{
    ASSERT_NE(core(), nullptr);
    ASSERT_NE(api(), nullptr);
    LogLines log;
    uint32_t serial = 9600;
    for (const Case& c : cases()) {
        SCOPED_TRACE(caseText(c));
        Plugged p;
        p.family = c.family;
        p.serial = ++serial;
        ASSERT_TRUE(p.plug());
        ASSERT_TRUE(p.open());
        zv::IDev* gone = p.device;
        switch (c.when) {
        case When::Idle: {
            ASSERT_TRUE(p.unplugBehindTheGuiThread());
            ASSERT_FALSE(p.window.isNull());
            p.window->ui->btStartStop->click();
            EXPECT_FALSE(p.window->measuring);
            EXPECT_FALSE(p.window->isRunningOrReplaying());
            EXPECT_EQ(p.window->messageLabel->text(), "The device has been removed.");
            // Script calls for the device that went answer -1 and say why in the log.
            EXPECT_EQ(api()->siStart(gone, 0.05, 1, "", true), -1);
            EXPECT_EQ(api()->siSaveSpectra(gone, "x.txt"), -1);
            EXPECT_FALSE(api()->siIsRunning(gone));
            EXPECT_TRUE(waitUntil([&] { return log.contains("siStart: the device has been removed"); }, 5000));
            break;
        }
        case When::Running:
            p.window->ui->btStartStop->click();
            ASSERT_TRUE(waitUntil([&] { return p.running(); }, 20000));
            spin(150);
            ASSERT_TRUE(p.unplug());
            break;
        case When::UnderDialog: {
            const DialogCase& dialog = kDialogs[c.dialog];
            bool alone = false;
            {
                ModalScript script(20000);
                script.then(ModalStep{"unplug, then accept", "QFileDialog", [](QWidget*) { return true; },
                                      [&](QWidget* modal) {
                                          QPointer<QWidget> guard(modal);
                                          alone = p.unplugBehindTheGuiThread();
                                          if (guard && guard->isVisible())
                                              acceptFile(guard.data(), fileIn(std::to_string(p.serial) + dialog.file));
                                      }});
                dialog.open(p.window.data());
            }
            EXPECT_TRUE(alone) << "the removal waited for the GUI thread";
            break;
        }
        }
        // A window shown with data stays, device-less, until it is closed; any other goes.
        ASSERT_TRUE(p.retired());
        if (c.when == When::Running)
            EXPECT_FALSE(p.window.isNull()) << "the window went with the data it measured";
        if (p.window) {
            EXPECT_GT(p.window->dataBinCount(), 0) << "a window without data stays";
            p.expectKeptWithItsData();
            p.window->close();
        }
        EXPECT_TRUE(p.windowGone()) << "the window of the removed device stays";
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

        // Plugged in again: a new window measures.
        ASSERT_TRUE(p.plug());
        ASSERT_TRUE(p.open());
        p.window->ui->btStartStop->click();
        EXPECT_TRUE(waitUntil([&] { return p.window && p.window->ui->btSaveDataSpectrum->isEnabled(); }, 20000))
            << "the new window measured nothing";
        EXPECT_FALSE(p.running());
        EXPECT_GT(p.window->dataBinCount(), 0);
        ASSERT_TRUE(p.unplug());
        // It measured: it stays with what it measured, until it is closed.
        ASSERT_TRUE(p.retired());
        ASSERT_FALSE(p.window.isNull());
        p.expectKeptWithItsData();
        p.window->close();
        EXPECT_TRUE(p.windowGone());
    }
}

// A replay reads files only: the device going takes nothing of it. It goes on to its end, and
// the window stays with all it replayed until it is closed.
TEST(HuescanUnplug, AReplayGoesOnToItsEndAfterTheDeviceWent)
{
    ASSERT_NE(core(), nullptr);
    Plugged p;
    p.family = "tpx3";
    p.serial = 9700;
    ASSERT_TRUE(p.plug());
    ASSERT_TRUE(p.open());
    const std::string input = fileIn("replaygone.t3pa");
    std::ofstream(input, std::ios::binary) << t3pafix::clusterRows(300000, 0, 1);
    const auto spectrumTotal = [&] {
        size_t size = 0;
        p.window->engine->getGlobalSpectrum(nullptr, nullptr, &size);
        std::vector<uint32_t> spectrum(size);
        double binWidth = 0;
        if (size == 0 || p.window->engine->getGlobalSpectrum(spectrum.data(), &binWidth, &size) != 0)
            return uint64_t(0);
        uint64_t total = 0;
        for (uint32_t bin : spectrum)
            total += bin;
        return total;
    };
    const auto replayEnded = [&] {
        return waitUntil([&] { return p.window && !p.window->replaying && !p.window->isRunningOrReplaying(); }, 120000);
    };
    ASSERT_EQ(p.window->replayData({QString::fromStdString(input)}, QString()), 0);
    ASSERT_TRUE(replayEnded());
    const uint64_t once = spectrumTotal();
    ASSERT_GT(once, 0u);

    const int copies = 24;
    ASSERT_EQ(p.window->replayData(QList<QString>(copies, QString::fromStdString(input)), QString()), 0);
    ASSERT_TRUE(waitUntil([&] { return p.window->progressBar->value > 0; }, 60000));
    ASSERT_TRUE(p.window->isRunningOrReplaying()) << "the replay ended before the device went";
    ASSERT_TRUE(p.unplug());
    ASSERT_TRUE(p.retired());
    ASSERT_FALSE(p.window.isNull()) << "the window went during its replay";
    ASSERT_TRUE(replayEnded()) << "the replay did not end";
    EXPECT_EQ(spectrumTotal(), copies * once) << "the replay was cut short";
    EXPECT_EQ(p.window->messageLabel->text(),
              "The device has been removed. The replay went on to its end; its data are kept.");
    EXPECT_FALSE(p.window->ui->btStartStop->isEnabled());
    EXPECT_TRUE(p.window->ui->btSaveDataSpectrum->isEnabled());
    p.window->close();
    EXPECT_TRUE(p.windowGone());
}

// Stop while the window's Timepix3 run waits in its hit-rate test frame's start, which the
// device takes long to answer (and forgets a stop that comes before it): neither the Start nor
// the Stop holds the GUI thread, and the run ends at once without measuring.
TEST(HuescanUnplug, StartAndStopDuringASlowTestFrameLeaveTheGuiThreadFree)
{
    Plugged p{"tpx3", 9742};
    ASSERT_TRUE(p.plug());
    ASSERT_TRUE(p.open());
    p.window->ui->edMeasTime->setText("0");
    simLibrary()->device(p.serial)->pixelSetup()->script.startDelayMs = 3000;
    corehost::GuiStallMeter meter;
    p.window->ui->btStartStop->click();
    spin(300);
    ASSERT_TRUE(p.running());
    p.window->ui->btStartStop->click();
    EXPECT_TRUE(waitUntil([&] { return !api()->siIsRunning(p.device) && !p.running(); }, 1500));
    const qint64 longest = meter.longestMs();
    std::printf("Start and Stop during a slow test frame: longest GUI wait %lld ms\n", static_cast<long long>(longest));
    EXPECT_LE(longest, 1000);
    // The test frame leaves the device before the device goes.
    spin(3500);
    ASSERT_TRUE(p.unplug());
}

// Start and then Quit as the program runs it while the window's Timepix3 run waits in a start
// that never answers (its hit-rate test frame's): the Start does not hold the GUI thread, and
// the Quit ends within a few seconds. The core ends here: a process of its own.
TEST(HuescanUnplug, StartAndQuitDuringAStartThatNeverAnswersLeaveTheGuiThreadFree)
{
    Plugged p{"tpx3", 9741};
    ASSERT_TRUE(p.plug());
    ASSERT_TRUE(p.open());
    p.window->ui->edMeasTime->setText("0");
    // Far beyond the Quit's bound; the process's own end waits for the start to return.
    simLibrary()->device(p.serial)->pixelSetup()->script.startDelayMs = 10000;
    {
        corehost::GuiStallMeter meter;
        p.window->ui->btStartStop->click();
        spin(500);
        const qint64 longest = meter.longestMs();
        std::printf("Start during a start that never answers: longest GUI wait %lld ms\n",
                    static_cast<long long>(longest));
        EXPECT_LE(longest, 1000);
    }
    ASSERT_TRUE(p.running());
    ASSERT_TRUE(api()->siIsRunning(p.device));
    corehost::expectQuitInAFewSeconds("spectral imaging", [] { exitCoreAsTheProgramDoes(); });
}

// A Timepix3 run whose measurement waits in a start that does not answer (its test frame
// passed), when its device is unplugged: the removal leaves the window with its job, and the
// window closed then goes without waiting for the run on the GUI thread (its longest wait at
// most a second); its engine goes once the start has returned.
TEST(HuescanUnplug, AWindowClosedWhileItsRunWaitsInAStartDoesNotWaitForIt)
{
    Plugged p{"tpx3", 9743};
    ASSERT_TRUE(p.plug());
    ASSERT_TRUE(p.open());
    p.window->ui->edMeasTime->setText("0");
    simhw::ISimDev* sim = simLibrary()->device(p.serial);
    sim->pixelSetup()->script.startDelayMs = 3000;
    const auto starts = [&] {
        int n = 0;
        for (const std::string& call : sim->calls())
            n += call.rfind("startAcquisition", 0) == 0;
        return n;
    };
    const int before = starts();
    p.window->ui->btStartStop->click();
    // The measurement's own start has begun (the test frame's came first).
    ASSERT_TRUE(waitUntil([&] { return starts() >= before + 2; }, 15000));
    ASSERT_TRUE(p.unplug());
    ASSERT_TRUE(p.retired());
    if (!p.window) {
        std::printf("The run ended with the removal: nothing left to close\n");
        return;
    }
    corehost::GuiStallMeter meter;
    p.window->close();
    EXPECT_TRUE(p.windowGone());
    const qint64 longest = meter.longestMs();
    std::printf("Window closed while its run waits in a start: longest GUI wait %lld ms (besides %lld ms in syncs)\n",
                static_cast<long long>(longest), static_cast<long long>(meter.syncMs()));
    EXPECT_LE(longest, 1000);
    spin(3500);
}
