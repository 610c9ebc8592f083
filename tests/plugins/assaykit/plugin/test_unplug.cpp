// Devices pulled out while the measurement plug-in's threshold-scan and spectral-imaging views
// work on them: unplugged idle and then Start, unplugged during a run, unplugged under each
// modal dialog the views open (the dialog accepted at once, or left to the window), and
// plugged in again to measure in a new view. The core of AssaykitTwo (ZV_HOST_DEVICES
// "tpx3,mpx2") gets hot-plugged devices of its own here. Every wait is bounded.
#include <dlfcn.h>

#include <QAbstractButton>
#include <QApplication>
#include <QToolButton>
#include <QLabel>
#include <QListWidget>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assaykithost.h"
#include "eqhost.h"
#include "eqsimlib.h"
#include "guistall.h"
#include "quitmeter.h"
#include "iassaykit.h"
#include "mainwindow.h"
#include "measmodule.h"
#include "modalscript.h"
#include "simhwlib/simcontrol.h"
#include "zv/zvcapi.h"
#include "thlscanmgr.h"
#include "ui_dlgloadfiles.h"
#include "ui_viewhuescan.h"
#include "ui_viewthlscan.h"
#include "ui_viewtdi.h"
#include "viewhuescan.h"
#include "ui_viewmaterialdecom.h"
#include "viewmaterialdecom.h"
#include "viewtdi.h"
#include "viewthlscan.h"
#include "tdimgr.h"
#include "zv/IDevMpx.h"
#include "zv/IMpxFrame.h"
#include "zv/IDataMgr.h"
#include "zv/IDevMpx2.h"
#include "zv/IZvPlugin.h"

using namespace eqtest;
using assaykittest::api;
using assaykittest::deviceNamed;
using devhelmtest::ModalScript;
using devhelmtest::ModalStep;
using PluginAssaykit::ViewHuescan;
using PluginAssaykit::ViewMaterialDecom;
using PluginAssaykit::ViewTdi;
using PluginAssaykit::ThlScan::ViewThlScan;

namespace {

std::string dataDir(const std::string& name)
{
    const std::string d = configsDir() + "/../unplugdata/" + name;
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return std::filesystem::canonical(d).string();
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

// The kinds of view under test: the device family hot-plugged for it, its menu entry and
// what makes one measurement on it.
struct ViewKind {
    const char* family;
    const char* entry;
    const char* className;
};
const ViewKind kThlScan{"mpx2", "Threshold Scan", "PluginAssaykit::ThlScan::ViewThlScan"};
const ViewKind kSpectral{"tpx2", "Spectra Imaging", "PluginAssaykit::ViewHuescan"};
const ViewKind kTdi{"mpx2", "TDI", "PluginAssaykit::ViewTdi"};
const ViewKind kMaterial{"mpx2", "Material Decomposition", "PluginAssaykit::ViewMaterialDecom"};

// A hot-plugged device of the kind and its view, opened through the device's menu.
struct Plugged {
    zv::IDev* device = nullptr;
    uint32_t serial = 0;
    QPointer<QMainWindow> view;
};

Plugged plugIn(const ViewKind& kind, uint32_t serial)
{
    Plugged p;
    p.serial = serial;
    const std::string name = std::string("SimUnplug") + kind.family + std::to_string(serial);
    if (!offGuiThread([&] { simLibrary()->addFamilyDevice(kind.family, name.c_str(), serial); }, 20000))
        return p;
    waitUntil([&] { return deviceNamed(name) != nullptr && menuEntry(deviceNamed(name), kind.entry) != nullptr; },
              10000);
    p.device = deviceNamed(name);
    if (!p.device)
        return p;
    if (auto* mpx2 = dynamic_cast<zv::IDevMpx2*>(p.device))
        mpx2->setThresholdCalibCoeffs(0, 10, 100, 0, 0, 0);
    const zv::IMenuItem* item = menuEntry(p.device, kind.entry);
    if (!item)
        return p;
    item->callFunc();
    // A view kept from an earlier device of the same name says so in its title.
    for (QWidget* w : windowsOfClass(kind.className))
        if (w->windowTitle().contains(QString::fromStdString(p.device->fullName())) &&
            !w->windowTitle().contains(" - device removed at "))
            p.view = static_cast<QMainWindow*>(w);
    return p;
}

// Unplugs the device from a thread of its own while the GUI thread handles no events, as
// when the removal comes while a slot of a view runs: the window's rebuild is still queued
// when this returns. The removal itself must never wait for the GUI thread.
bool unplugBehindTheGuiThread(uint32_t serial)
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
    // Should the removal wait for the GUI thread after all, it gets it now (and the test fails).
    waitUntil([&] { return done.load(); }, 20000);
    removing.join();
    return alone;
}

bool unplug(uint32_t serial)
{
    return offGuiThread([&] { simLibrary()->unplug(serial); }, 20000);
}

// One threshold scan of two steps on a new view; the frames it measured.
int scanTwoSteps(ViewThlScan* v)
{
    v->ui->sbFrom->setValue(5);
    v->ui->sbTo->setValue(6);
    v->ui->sbStep->setValue(1);
    v->ui->sbCount->setValue(1);
    v->ui->edTime->setText("0.005");
    v->ui->edFileSample->setText("");
    v->ui->btStart->click();
    waitUntil([&] { return !v->ui->btStart->property("on").toBool() && !v->mEngine->isScanning(); }, 20000);
    return v->mEngine->sampleCount();
}

// A threshold scan of many steps started on the view, without files.
void startLongScan(ViewThlScan* thl)
{
    thl->ui->sbFrom->setValue(5);
    thl->ui->sbTo->setValue(60);
    thl->ui->sbCount->setValue(1);
    thl->ui->edTime->setText("0.005");
    thl->ui->edFileSample->setText("");
    thl->ui->btStart->click();
}

// A short spectral measurement by script; whether it ran and ended.
bool measureSpectra(zv::IDev* device, ViewHuescan* v)
{
    if (api()->siStart(device, 0.02, 0.3, "", true) != 0)
        return false;
    return waitUntil([&] { return !api()->siIsRunning(device) && !v->mRunning.load(); }, 20000);
}

bool noModalLeft()
{
    return waitUntil([] { return QApplication::activeModalWidget() == nullptr; }, 5000);
}

// The next modal window: the device is unplugged while it is open, then the window is
// accepted at once (before the plug-in's window is rebuilt) or left for the plug-in to close.
ModalStep unplugUnder(uint32_t serial, bool accept, std::function<void(QWidget*)> acceptIt, bool* unpluggedAlone)
{
    return ModalStep{"unplug under the modal window", "QWidget", [](QWidget*) { return true; },
                     [=](QWidget* w) {
                         *unpluggedAlone = unplugBehindTheGuiThread(serial);
                         if (accept)
                             acceptIt(w);
                     }};
}

void acceptFileDialog(QWidget* w, const QString& path)
{
    auto* dialog = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dialog, nullptr) << w->metaObject()->className();
    dialog->setDirectory(QFileInfo(path).absolutePath());
    dialog->findChild<QLineEdit*>("fileNameEdit")->setText(path);
    static_cast<QDialog*>(dialog)->accept();
}

// A dialog that a view opens, and how it is accepted.
struct DialogCase {
    const char* name;
    const ViewKind* kind;
    // Makes the view open the dialog (the call returns once the slot has returned).
    std::function<void(QMainWindow* view, const std::string& dir)> open;
    std::function<void(QWidget* dialog, const std::string& dir)> accept;
};

const std::vector<DialogCase>& dialogCases()
{
    static const std::vector<DialogCase> cases = {
        {"Sample File", &kThlScan,
         [](QMainWindow* v, const std::string&) { static_cast<ViewThlScan*>(v)->ui->btBrowseSample->click(); },
         [](QWidget* w, const std::string& dir) { acceptFileDialog(w, QString::fromStdString(dir + "/sample.txt")); }},
        {"Open Beam File", &kThlScan,
         [](QMainWindow* v, const std::string&) { static_cast<ViewThlScan*>(v)->ui->btBrowseOpenBeam->click(); },
         [](QWidget* w, const std::string& dir) { acceptFileDialog(w, QString::fromStdString(dir + "/ob.txt")); }},
        {"Load data files", &kThlScan,
         [](QMainWindow* v, const std::string&) { static_cast<ViewThlScan*>(v)->ui->acLoadDataFiles->trigger(); },
         [](QWidget* w, const std::string&) {
             auto* dialog = qobject_cast<QDialog*>(w);
             ASSERT_NE(dialog, nullptr);
             dialog->accept();
         }},
        {"Save Frames", &kThlScan,
         [](QMainWindow* v, const std::string&) { static_cast<ViewThlScan*>(v)->ui->acSaveCurrentFrames->trigger(); },
         [](QWidget* w, const std::string& dir) { acceptFileDialog(w, QString::fromStdString(dir + "/frames.txt")); }},
        {"Invalid time warning", &kThlScan,
         [](QMainWindow* v, const std::string&) {
             auto* view = static_cast<ViewThlScan*>(v);
             view->ui->edTime->setText("abc");
             view->ui->btStart->click();
         },
         [](QWidget* w, const std::string&) {
             auto* box = qobject_cast<QMessageBox*>(w);
             ASSERT_NE(box, nullptr);
             box->button(QMessageBox::Ok)->click();
         }},
        {"Load data (replay)", &kSpectral,
         [](QMainWindow* v, const std::string&) { static_cast<ViewHuescan*>(v)->ui->btReplay->click(); },
         [](QWidget* w, const std::string& dir) {
             const std::string hits = dir + "/hits.t3pa";
             std::ofstream(hits) << "Index\tMatrix Index\t[ToA]\tToT\tFToA\tOverflow\n0\t5\t1000\t100\t0\t0\n";
             acceptFileDialog(w, QString::fromStdString(hits));
         }},
        {"Save to file at Start", &kSpectral,
         [](QMainWindow* v, const std::string&) {
             auto* view = static_cast<ViewHuescan*>(v);
             view->ui->chbSaveToFile->setChecked(true);
             view->ui->btStartStop->click();
         },
         [](QWidget* w, const std::string& dir) { acceptFileDialog(w, QString::fromStdString(dir + "/run.clog")); }},
    };
    return cases;
}

} // namespace

// Each dialog of the two views, with the device unplugged while it is open: accepted at once,
// or closed by the plug-in. The view goes once its slot has returned; nothing else goes with it.
TEST(AssaykitTwo, UnpluggedUnderEachDialogOfTheViews)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    uint32_t serial = 9300;
    for (const DialogCase& c : dialogCases()) {
        for (bool accept : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (accept ? ", accepted" : ", left open"));
            const std::string dir = dataDir(std::to_string(serial));
            Plugged p = plugIn(*c.kind, ++serial);
            ASSERT_NE(p.device, nullptr);
            ASSERT_FALSE(p.view.isNull());
            bool alone = false;
            {
                ModalScript script;
                script.then(unplugUnder(
                    p.serial, accept, [&, c](QWidget* w) { c.accept(w, dir); }, &alone));
                c.open(p.view.data(), dir);
                // Whatever came after the dialog (a further one of the replay, a question) is
                // not part of the case; the script closes it.
                script.forget();
            }
            EXPECT_TRUE(alone) << "the removal waited for the GUI thread";
            EXPECT_TRUE(waitUntil([&] { return p.view.isNull(); }, 20000)) << "the view of the removed device stays";
            EXPECT_TRUE(noModalLeft());
            EXPECT_EQ(deviceNamed(std::string("SimUnplug") + c.kind->family + std::to_string(p.serial)), nullptr);
        }
    }
}

// Unplugged while idle: Start pressed before the window is rebuilt asks nothing of the device,
// and a script call for the device gets -1 and the reason in the log. Unplugged during a run:
// the run ends, what it saved stays. Plugged in again, a new view measures.
TEST(AssaykitTwo, UnpluggedIdleOrDuringARunAndPluggedInAgain)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    LogLines log;
    // Idle, then Start.
    {
        Plugged scan = plugIn(kThlScan, 9401);
        Plugged spectral = plugIn(kSpectral, 9402);
        ASSERT_FALSE(scan.view.isNull());
        ASSERT_FALSE(spectral.view.isNull());
        zv::IDev* gone = spectral.device;
        ASSERT_TRUE(unplugBehindTheGuiThread(scan.serial));
        ASSERT_TRUE(unplugBehindTheGuiThread(spectral.serial));
        auto* thl = static_cast<ViewThlScan*>(scan.view.data());
        thl->ui->btStart->click();
        EXPECT_EQ(thl->ui->btStart->text(), "Start");
        EXPECT_FALSE(thl->mEngine->isScanning());
        auto* hue = static_cast<ViewHuescan*>(spectral.view.data());
        hue->ui->btStartStop->click();
        EXPECT_FALSE(hue->mRunning.load());
        EXPECT_EQ(api()->siStart(gone, 0.02, 0.3, "", true), -1);
        EXPECT_EQ(api()->siSaveSpectra(gone, "x.txt"), -1);
        EXPECT_FALSE(api()->siIsRunning(gone));
        EXPECT_TRUE(waitUntil([&] { return log.contains("siSaveSpectra: the device has been removed"); }, 5000));
        EXPECT_TRUE(log.contains("assaykit"));
        EXPECT_TRUE(waitUntil([&] { return scan.view.isNull() && spectral.view.isNull(); }, 20000));
        EXPECT_TRUE(noModalLeft());
    }
    // During a run: a threshold scan writing a file per step, a spectral measurement.
    const std::string dir = dataDir("duringrun");
    {
        Plugged scan = plugIn(kThlScan, 9403);
        Plugged spectral = plugIn(kSpectral, 9404);
        ASSERT_FALSE(scan.view.isNull());
        ASSERT_FALSE(spectral.view.isNull());
        auto* thl = static_cast<ViewThlScan*>(scan.view.data());
        thl->ui->sbFrom->setValue(5);
        thl->ui->sbTo->setValue(60);
        thl->ui->sbCount->setValue(1);
        thl->ui->edTime->setText("0.02");
        thl->ui->edFileSample->setText(QString::fromStdString(dir + "/sample.txt"));
        thl->ui->btStart->click();
        ASSERT_TRUE(waitUntil([&] { return thl->mEngine->sampleCount() >= 2; }, 20000));
        auto* hue = static_cast<ViewHuescan*>(spectral.view.data());
        ASSERT_EQ(api()->siStart(spectral.device, 0.02, 30, "", true), 0);
        ASSERT_TRUE(waitUntil([&] { return api()->siIsRunning(spectral.device); }, 10000));
        ASSERT_TRUE(unplug(scan.serial));
        ASSERT_TRUE(unplug(spectral.serial));
        // The spectral view goes, unless its run had counted something by then: it then stays
        // like the scan's.
        EXPECT_TRUE(waitUntil([&] { return spectral.view.isNull() || spectral.view->windowTitle().contains(" - device removed at "); }, 20000));
        if (!spectral.view.isNull()) {
            EXPECT_TRUE(hue->keepsResultsAfterRemoval());
            spectral.view->close();
        }
        // The scan's frames stay on screen with the view, which says its device was removed.
        ASSERT_TRUE(waitUntil(
            [&] { return !scan.view.isNull() && scan.view->windowTitle().contains(" - device removed at "); }, 5000));
        EXPECT_TRUE(waitUntil([&] { return thl->statusText() == "The device was removed"; }));
        EXPECT_GE(thl->mEngine->sampleCount(), 2);
        scan.view->close();
        EXPECT_TRUE(waitUntil([&] { return scan.view.isNull(); }));
        // The steps measured before the removal stay on disk, readable.
        int readable = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string path = entry.path().string();
            zv::IMpxFrame* frame = core()->dataMgr()->loadFrame(path.c_str(), 0);
            if (frame) {
                ++readable;
                frame->decRefCount();
            }
        }
        EXPECT_GE(readable, 2);
    }
    // Plugged in again (the same serials): new views measure.
    {
        Plugged scan = plugIn(kThlScan, 9403);
        Plugged spectral = plugIn(kSpectral, 9404);
        ASSERT_FALSE(scan.view.isNull());
        ASSERT_FALSE(spectral.view.isNull());
        EXPECT_EQ(scanTwoSteps(static_cast<ViewThlScan*>(scan.view.data())), 2);
        EXPECT_TRUE(measureSpectra(spectral.device, static_cast<ViewHuescan*>(spectral.view.data())));
        ASSERT_TRUE(unplug(scan.serial));
        ASSERT_TRUE(unplug(spectral.serial));
        EXPECT_TRUE(waitUntil([&] { return spectral.view.isNull(); }, 20000));
        ASSERT_TRUE(waitUntil(
            [&] { return !scan.view.isNull() && scan.view->windowTitle().contains(" - device removed at "); }, 5000));
        scan.view->close();
        EXPECT_TRUE(waitUntil([&] { return scan.view.isNull(); }));
    }
}

// The Threshold Scan's file dialog open and another window's box standing over it (as a
// failure box of another plug-in would) when the device goes: the view's retirement closes
// its own dialog but deletes the view only once no modal window is open, so the box and the
// dialog's slot below it return into a view that still stands.
TEST(AssaykitTwo, UnpluggedWhileAnotherWindowsBoxStandsOverTheViewsFileDialog)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    Plugged p = plugIn(kThlScan, 9501);
    ASSERT_NE(p.device, nullptr);
    ASSERT_FALSE(p.view.isNull());
    QPointer<QMainWindow> view = p.view;
    bool alone = false;
    bool stoodUnderTheBox = false;
    bool stoodAfterTheBox = false;
    {
        ModalScript script(8000);
        script.then(devhelmtest::stepOn<QFileDialog>("another window's box over the file dialog", [&](QFileDialog* d) {
            QPointer<QFileDialog> dialog(d);
            QMessageBox box(QMessageBox::Information, "Dac Scan Failed", "Dac Scan failed: no answer", QMessageBox::Ok);
            box.exec();
            stoodAfterTheBox = !view.isNull();
            if (dialog)
                dialog->reject();
        }));
        script.then(devhelmtest::stepOn<QMessageBox>("unplug under the box", [&](QMessageBox* box) {
            alone = unplugBehindTheGuiThread(p.serial);
            // The window's rebuild and the view's retirement run here, inside the box's loop.
            spin(400);
            stoodUnderTheBox = !view.isNull();
            box->button(QMessageBox::Ok)->click();
        }));
        static_cast<ViewThlScan*>(p.view.data())->ui->btBrowseSample->click();
        script.forget();
    }
    EXPECT_TRUE(alone) << "the removal waited for the GUI thread";
    EXPECT_TRUE(stoodUnderTheBox);
    EXPECT_TRUE(stoodAfterTheBox);
    EXPECT_TRUE(waitUntil([&] { return view.isNull(); }, 10000)) << "the view of the removed device stays";
    EXPECT_TRUE(noModalLeft());
}

// A device whose run stopped answering (a start that takes seconds) unplugged during its
// Threshold Scan: the removal waits for the scan on its own thread only, so picks from the
// plug-in's menu (another device's Threshold Scan) meanwhile are answered at once and the GUI
// thread never waits a second; the view with what it measured stays, device-less.
TEST(AssaykitTwo, ASlowDeviceRemovedWhileTheGuiPicksAnotherDevicesView)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    Plugged slow = plugIn(kThlScan, 9601);
    ASSERT_NE(slow.device, nullptr);
    ASSERT_FALSE(slow.view.isNull());
    const char* otherName = "SimUnplugOther9602";
    ASSERT_TRUE(offGuiThread([&] { simLibrary()->addFamilyDevice("mpx2", otherName, 9602); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return deviceNamed(otherName) && menuEntry(deviceNamed(otherName), "Threshold Scan"); }));
    zv::IDev* other = deviceNamed(otherName);
    // Two quick steps measured, then every start takes seconds.
    auto* thl = static_cast<ViewThlScan*>(slow.view.data());
    thl->ui->sbFrom->setValue(5);
    thl->ui->sbTo->setValue(60);
    thl->ui->sbStep->setValue(1);
    thl->ui->sbCount->setValue(1);
    thl->ui->edTime->setText("0.005");
    thl->ui->edFileSample->setText("");
    thl->ui->btStart->click();
    ASSERT_TRUE(waitUntil([&] { return thl->mEngine->sampleCount() >= 2; }, 10000));
    simLibrary()->device(slow.serial)->pixelSetup()->script.startDelayMs = 3000;
    spin(100);
    qint64 stall = 0;
    qint64 pickMs = 0;
    const uint32_t serial = slow.serial;
    ASSERT_TRUE(corehost::runMeasuringGuiStall([serial] { simLibrary()->unplug(serial); }, 20000, &stall, [&] {
        spin(100);
        QElapsedTimer pick;
        pick.start();
        menuEntry(other, "Threshold Scan")->callFunc();
        pickMs = pick.elapsed();
    }));
    EXPECT_LT(pickMs, 1000);
    EXPECT_LE(stall, 1000);
    bool otherShown = false;
    for (QWidget* w : windowsOfClass("PluginAssaykit::ThlScan::ViewThlScan"))
        otherShown = otherShown || (w->isVisible() && w->windowTitle().contains(QString::fromStdString(other->fullName())));
    EXPECT_TRUE(otherShown);
    ASSERT_TRUE(waitUntil([&] { return !slow.view.isNull() && slow.view->windowTitle().contains(" - device removed at "); }));
    EXPECT_TRUE(waitUntil([&] { return thl->statusText() == "The device was removed"; }));
    EXPECT_FALSE(thl->mEngine->isScanning());
    EXPECT_GE(thl->mEngine->sampleCount(), 2);
    slow.view->close();
    EXPECT_TRUE(waitUntil([&] { return slow.view.isNull(); }));
    ASSERT_TRUE(unplug(9602));
}

namespace {

uint32_t widthOf(zv::IDev* device) { return dynamic_cast<zv::IDevMpx*>(device)->width(); }

PluginAssaykit::ThlScan::FrameRef flatFrame(zv::IDev* device, double value)
{
    auto* mpx = dynamic_cast<zv::IDevMpx*>(device);
    PluginAssaykit::ThlScan::FrameRef f(core()->dataMgr()->createFrame(mpx->width(), mpx->height(), ZV_FRAMETYPE_DOUBLE));
    f->fillWithValue(value);
    return f;
}

// A view of each kind with something in it worth keeping (put there as a finished run would
// leave it), and how it saves that into a folder: the file written, or empty when refused.
struct KeptCase {
    const ViewKind* kind;
    uint32_t serial;
    std::function<void(QMainWindow*, zv::IDev*)> fill;
    std::function<std::string(QMainWindow*, const std::string&)> save;
    std::function<QString(QMainWindow*)> status;
    // The controls that would drive the device: off once it has gone.
    std::vector<const char*> deviceActions;
};

std::vector<KeptCase> keptCases()
{
    return {
        {&kTdi, 9701,
         [](QMainWindow* w, zv::IDev* device) {
             auto* v = static_cast<ViewTdi*>(w);
             PluginAssaykit::TDIImage& image = v->mgr->measImage;
             image.width = widthOf(device);
             image.data.resize(uint64_t(image.width) * 3);
             std::fill(image.data.data, image.data.data + image.data.size, 4.0);
             image.height = 3;
         },
         [](QMainWindow* w, const std::string& dir) {
             const std::string file = dir + "/tdi.txt";
             return static_cast<ViewTdi*>(w)->saveImageTo(QString::fromStdString(file)) ? file : std::string();
         },
         [](QMainWindow* w) { return static_cast<ViewTdi*>(w)->statusText(); },
         {"btMeasure", "btBHMeas"}},
        {&kMaterial, 9702,
         [](QMainWindow* w, zv::IDev* device) {
             auto* v = static_cast<ViewMaterialDecom*>(w);
             v->calibPair[0] = flatFrame(device, 10);
             v->calibPair[1] = flatFrame(device, 20);
             v->materialPair[0] = flatFrame(device, 1);
             v->materialPair[1] = flatFrame(device, 2);
         },
         [](QMainWindow* w, const std::string& dir) {
             const std::string file = dir + "/stats.txt";
             return static_cast<ViewMaterialDecom*>(w)->saveRectStatsToFile({QRect(2, 2, 8, 8)}, QString::fromStdString(file))
                        ? file
                        : std::string();
         },
         [](QMainWindow* w) { return static_cast<ViewMaterialDecom*>(w)->ui->statusBar->currentMessage(); },
         {"btStart", "btMeasureBH"}},
        {&kSpectral, 9703,
         [](QMainWindow* w, zv::IDev*) {
             auto* v = static_cast<ViewHuescan*>(w);
             const uint64_t bins = uint64_t(v->mBinCount);
             v->mSpectra.resize(uint64_t(v->mWidth) * v->mHeight * bins);
             std::fill(v->mSpectra.data, v->mSpectra.data + v->mSpectra.size, 0u);
             v->mSpectra.data[7] = 3;
             v->mGlobalSpectrum.resize(bins);
             std::fill(v->mGlobalSpectrum.data, v->mGlobalSpectrum.data + bins, 0u);
             v->mGlobalSpectrum.data[0] = 3;
         },
         [](QMainWindow* w, const std::string& dir) {
             const std::string file = dir + "/spectra.txt";
             return static_cast<ViewHuescan*>(w)->saveDataAsSpectrumToFile(file.c_str()) == 0 ? file : std::string();
         },
         [](QMainWindow* w) { return static_cast<ViewHuescan*>(w)->statusText(); },
         {"btStartStop"}},
    };
}

} // namespace

// Each view holding results when its device is unplugged stays, device-less: its title says
// the device was removed, its status too, and it still saves what it holds; the same view
// without results goes.
TEST(AssaykitTwo, ViewsWithResultsOutliveTheirDeviceAndStillSave)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    for (const KeptCase& c : keptCases()) {
        SCOPED_TRACE(c.kind->entry);
        const std::string dir = dataDir(std::string("kept") + std::to_string(c.serial));
        for (const bool withResults : {true, false}) {
            SCOPED_TRACE(withResults ? "with results" : "empty");
            Plugged p = plugIn(*c.kind, c.serial);
            ASSERT_NE(p.device, nullptr);
            ASSERT_FALSE(p.view.isNull());
            if (withResults)
                c.fill(p.view.data(), p.device);
            ASSERT_TRUE(unplug(p.serial));
            if (!withResults) {
                EXPECT_TRUE(waitUntil([&] { return p.view.isNull(); }, 10000)) << "an empty view stays";
                continue;
            }
            ASSERT_TRUE(waitUntil(
                [&] { return !p.view.isNull() && p.view->windowTitle().contains(" - device removed at "); }, 5000));
            spin(300);
            ASSERT_FALSE(p.view.isNull());
            EXPECT_TRUE(waitUntil([&] { return c.status(p.view.data()) == "The device was removed"; }));
            for (const char* name : c.deviceActions) {
                auto* control = p.view->findChild<QAbstractButton*>(name);
                ASSERT_NE(control, nullptr) << name;
                EXPECT_FALSE(control->isEnabled()) << name;
                EXPECT_EQ(control->toolTip(), "The device was removed") << name;
            }
            const std::string file = c.save(p.view.data(), dir);
            ASSERT_FALSE(file.empty());
            EXPECT_GT(std::filesystem::file_size(file), 0u);
            p.view->close();
            EXPECT_TRUE(waitUntil([&] { return p.view.isNull(); }));
        }
    }
    EXPECT_TRUE(noModalLeft());
}

// One device unplugged twice, each time with frames in its Threshold Scan: both views stay,
// each with Start off and a title of its own.
TEST(AssaykitTwo, KeptViewsOfOneDeviceHaveTitlesOfTheirOwnAndStartOff)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    std::vector<QPointer<QMainWindow>> kept;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Plugged p = plugIn(kThlScan, 9711);
        ASSERT_NE(p.device, nullptr);
        ASSERT_FALSE(p.view.isNull());
        for (const auto& earlier : kept)
            ASSERT_NE(earlier.data(), p.view.data()) << "the device that came again has a view of its own";
        auto* thl = static_cast<ViewThlScan*>(p.view.data());
        ASSERT_EQ(scanTwoSteps(thl), 2);
        ASSERT_TRUE(unplug(p.serial));
        ASSERT_TRUE(waitUntil(
            [&] { return !p.view.isNull() && p.view->windowTitle().contains(" - device removed at "); }, 5000));
        ASSERT_TRUE(waitUntil([&] { return !thl->ui->btStart->isEnabled(); }, 5000));
        EXPECT_EQ(thl->ui->btStart->toolTip(), "The device was removed");
        kept.push_back(p.view);
    }
    ASSERT_FALSE(kept[0].isNull());
    EXPECT_NE(kept[0]->windowTitle(), kept[1]->windowTitle());
    for (const auto& view : kept) {
        EXPECT_TRUE(view->windowTitle().startsWith("Threshold Scan (")) << view->windowTitle().toStdString();
        EXPECT_FALSE(static_cast<ViewThlScan*>(view.data())->ui->btStart->isEnabled());
        view->close();
    }
    EXPECT_TRUE(waitUntil([&] { return kept[0].isNull() && kept[1].isNull(); }));
    EXPECT_TRUE(noModalLeft());
}

// The Trigger Measurement open while a device that takes triggers is plugged in and out: it
// joins both lists ticked, then leaves them; a tab without devices says why it is empty.
TEST(AssaykitTwo, TheTriggerViewListsDevicesThatComeAndGo)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    std::vector<QWidget*> windows = windowsOfClass("PluginAssaykit::MainWindow");
    ASSERT_EQ(windows.size(), 1u);
    auto* open = windows.front()->findChild<QToolButton*>("btTriggerMeas");
    ASSERT_NE(open, nullptr);
    open->click();
    std::vector<QWidget*> views = windowsOfClass("PluginAssaykit::ViewTriggerMeas");
    ASSERT_EQ(views.size(), 1u);
    QPointer<QWidget> view = views.front();
    auto* hw = view->findChild<QListWidget*>("lwDevices");
    auto* sw = view->findChild<QListWidget*>("lwDevicesSw");
    ASSERT_TRUE(hw && sw);
    const auto names = [](QListWidget* list) {
        QStringList texts;
        for (int i = 0; i < list->count(); ++i)
            texts << list->item(i)->text();
        return texts;
    };
    const auto emptyNotes = [&] {
        for (const auto& [list, note] : {std::pair{hw, "lNoDevice"}, std::pair{sw, "lNoDeviceSw"}}) {
            auto* label = view->findChild<QLabel*>(note);
            ASSERT_NE(label, nullptr) << note;
            EXPECT_EQ(label->isHidden(), list->count() > 0) << note;
        }
    };
    emptyNotes();
    const int hwBefore = hw->count(), swBefore = sw->count();

    simhw::ISimDev* sim = nullptr;
    ASSERT_TRUE(offGuiThread([&] { sim = simLibrary()->addFamilyDeviceOnRefresh("mpx2", "SimTrgLate", 9721); }));
    ASSERT_NE(sim, nullptr);
    sim->setInfoType(4);
    sim->pixelSetup()->familyAcqModes = ZV_ACQMODE_TRG_HWSTART | ZV_ACQMODE_TRG_SWSTART;
    ASSERT_TRUE(offGuiThread([] { core()->refreshDevices(); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return sim->coreDevice() != nullptr; }, 10000));
    const QString name = QString::fromStdString(sim->coreDevice()->fullName());
    ASSERT_TRUE(waitUntil([&] { return names(hw).contains(name) && names(sw).contains(name); }, 10000))
        << names(hw).join(", ").toStdString() << " / " << names(sw).join(", ").toStdString();
    for (QListWidget* list : {hw, sw})
        EXPECT_EQ(list->item(int(names(list).indexOf(name)))->checkState(), Qt::Checked);
    EXPECT_EQ(hw->count(), hwBefore + 1);
    EXPECT_EQ(sw->count(), swBefore + 1);
    emptyNotes();

    ASSERT_TRUE(unplug(9721));
    ASSERT_TRUE(waitUntil([&] { return !names(hw).contains(name) && !names(sw).contains(name); }, 10000));
    EXPECT_EQ(hw->count(), hwBefore);
    EXPECT_EQ(sw->count(), swBefore);
    emptyNotes();
    ASSERT_FALSE(view.isNull());
    view->close();
}

// The measurement window going (the plug-in's end) while a view's scan is stuck in a start
// that takes seconds: the window's end takes the removal's short bound, not the scan's; the
// view is left hidden and deleted only once its scan has ended.
TEST(AssaykitTwo, TheWindowsEndLeavesAViewWithAStuckScanUntilTheScanHasEnded)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    const char* name = "SimUnplugEnd9901";
    ASSERT_TRUE(offGuiThread([&] { simLibrary()->addFamilyDevice("mpx2", name, 9901); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return deviceNamed(name) != nullptr; }));
    zv::IDev* device = deviceNamed(name);
    auto* window = new PluginAssaykit::MainWindow(nullptr, core());
    window->initialize();
    PluginAssaykit::IMeasModule* module = window->getModuleForDevice(PluginAssaykit::MEAS_THRESHOLD_SCAN, device);
    ASSERT_NE(module, nullptr);
    module->showView();
    QPointer<QMainWindow> view(window->getView(PluginAssaykit::MEAS_THRESHOLD_SCAN, device));
    ASSERT_FALSE(view.isNull());
    auto* thl = static_cast<ViewThlScan*>(view.data());
    thl->ui->sbFrom->setValue(5);
    thl->ui->sbTo->setValue(60);
    thl->ui->sbCount->setValue(1);
    thl->ui->edTime->setText("0.005");
    thl->ui->edFileSample->setText("");
    // Set before any acquisition of the device reads it.
    simLibrary()->device(9901)->pixelSetup()->script.startDelayMs = 3000;
    thl->ui->btStart->click();
    spin(300);
    ASSERT_TRUE(thl->mEngine->isScanning());
    QElapsedTimer ending;
    ending.start();
    delete window;
    EXPECT_LE(ending.elapsed(), 1000);
    ASSERT_FALSE(view.isNull()) << "deleted while its scan ran";
    EXPECT_FALSE(view->isVisible());
    EXPECT_TRUE(waitUntil([&] { return view.isNull(); }, 10000)) << "never deleted after its scan ended";
    ASSERT_TRUE(unplug(9901));
}

namespace {

// The plug-in's own object as the core loaded it.
zv::IZvPlugin* loadedPlugin()
{
    void* handle = dlopen(ZV_HOST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    auto factory = handle ? reinterpret_cast<zv::IZvPlugin* (*)()>(dlsym(handle, "zvGetPlugin")) : nullptr;
    return factory ? factory() : nullptr;
}

} // namespace

// The measurement window deleted while one of its threshold-scan view's dialogs is open and
// its loop runs (an exit request delivered inside that loop): the dialog is closed, the view
// stays until the loop has returned into its slot, then goes; nothing crashes.
TEST(AssaykitTwo, TheWindowDeletedInsideEachDialogOfAViewLetsTheDialogReturnFirst)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    const char* name = "SimQuitDialog9911";
    ASSERT_TRUE(offGuiThread([&] { simLibrary()->addFamilyDevice("mpx2", name, 9911); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return deviceNamed(name) != nullptr; }));
    zv::IDev* device = deviceNamed(name);
    for (const DialogCase& c : dialogCases()) {
        if (c.kind != &kThlScan)
            continue;
        SCOPED_TRACE(c.name);
        const std::string dir = dataDir(std::string("quit") + std::to_string(&c - dialogCases().data()));
        auto* window = new PluginAssaykit::MainWindow(nullptr, core());
        window->initialize();
        PluginAssaykit::IMeasModule* module = window->getModuleForDevice(PluginAssaykit::MEAS_THRESHOLD_SCAN, device);
        ASSERT_NE(module, nullptr);
        module->showView();
        QPointer<QMainWindow> view(window->getView(PluginAssaykit::MEAS_THRESHOLD_SCAN, device));
        ASSERT_FALSE(view.isNull());
        bool viewLiveInTheLoop = false;
        {
            ModalScript script;
            script.then(ModalStep{"delete the window inside the dialog's loop", "QWidget", [](QWidget*) { return true; },
                                  [&](QWidget*) {
                                      delete window;
                                      window = nullptr;
                                      viewLiveInTheLoop = !view.isNull();
                                  }});
            c.open(view.data(), dir);
            script.forget();
        }
        EXPECT_TRUE(viewLiveInTheLoop) << "the view was deleted under its own dialog";
        EXPECT_TRUE(waitUntil([&] { return view.isNull(); }, 10000)) << "the view never went";
        EXPECT_TRUE(noModalLeft());
        delete window;
    }
    ASSERT_TRUE(unplug(9911));
}

// The plug-in's close run by an exit on another thread while the threshold scan runs and its
// Save Current Frames dialog is open: the dialog is closed and its loop returns before the
// window and the view go; the close ends, and nothing crashes.
TEST(AssaykitTwo, ThePluginsCloseFromAnotherThreadInsideAViewsDialogClosesTheDialogFirst)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    zv::IZvPlugin* plugin = loadedPlugin();
    ASSERT_NE(plugin, nullptr);
    Plugged p = plugIn(kThlScan, 9921);
    ASSERT_NE(p.device, nullptr);
    ASSERT_FALSE(p.view.isNull());
    auto* thl = static_cast<ViewThlScan*>(p.view.data());
    startLongScan(thl);
    spin(100);
    std::atomic<bool> closed{false};
    std::thread exiting;
    {
        ModalScript script;
        script.then(ModalStep{"close the plug-in from another thread inside the dialog", "QFileDialog",
                              [](QWidget*) { return true; }, [&](QWidget*) {
                                  exiting = std::thread([&] {
                                      plugin->onClose();
                                      closed = true;
                                  });
                                  // The close waits for the dialog's loop, which this lets
                                  // run on: the view must stay meanwhile.
                                  spin(300);
                              }});
        thl->ui->acSaveCurrentFrames->trigger();
        script.forget();
    }
    EXPECT_TRUE(waitUntil([&] { return closed.load(); }, 20000)) << "the close never ended";
    if (exiting.joinable()) {
        waitUntil([&] { return closed.load(); }, 20000);
        exiting.join();
    }
    EXPECT_TRUE(waitUntil([&] { return p.view.isNull(); }, 20000)) << "the view never went";
    EXPECT_TRUE(noModalLeft());
    // The core's own exit closes the plug-in once more at the end of the program: nothing is
    // left to close then.
    ASSERT_TRUE(unplug(p.serial));
}

namespace {

// Quit as the program runs it while the view's job waits in a start that never answers. The
// program keeps the core's managers and plug-ins loaded after the exit, and so does this.
void expectQuickQuit(const char* what)
{
    corehost::expectQuitInAFewSeconds(what, [] { exitCoreAsTheProgramDoes(); });
    // The start the exit gave up on returns into the hardware library, which stays open; the
    // abandoned run then ends, refused. Then the managers go, as every test program's do.
    spin(10000);
    zvExit(0);
}

} // namespace

namespace {

// The spectral view of a device of the kind started (by the script interface, as a Start
// whose question would be asked) while its device's start never answers (a Timepix3's
// hit-rate test frame first): the start does not hold the GUI thread. Then Quit.
void startAndQuitDuringAStartThatNeverAnswers(const ViewKind& kind, uint32_t serial)
{
    Plugged p = plugIn(kind, serial);
    ASSERT_NE(p.device, nullptr);
    ASSERT_FALSE(p.view.isNull());
    simLibrary()->device(p.serial)->pixelSetup()->script.startDelayMs = 10000;
    auto* view = static_cast<ViewHuescan*>(p.view.data());
    {
        corehost::GuiStallMeter meter;
        ASSERT_EQ(api()->siStart(p.device, 0.02, 0.3, "", true), 0);
        ASSERT_TRUE(waitUntil([&] { return view->mRunning.load(); }, 5000));
        spin(300);
        const qint64 longest = meter.longestMs();
        std::printf("Start of the %s spectral measurement during its start: longest GUI wait %lld ms\n",
                    kind.family, static_cast<long long>(longest));
        EXPECT_LE(longest, 1000);
    }
    ASSERT_TRUE(view->mRunning.load());
    expectQuickQuit("spectral measurement");
}

} // namespace

TEST(AssaykitTwo, QuitDuringASpectralMeasurementsStartThatNeverAnswersEndsInAFewSeconds)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    startAndQuitDuringAStartThatNeverAnswers(kSpectral, 9932);
}

TEST(AssaykitTwo, QuitDuringATimepix3SpectralMeasurementsTestFrameThatNeverAnswersEndsInAFewSeconds)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    startAndQuitDuringAStartThatNeverAnswers(ViewKind{"tpx3", kSpectral.entry, kSpectral.className}, 9933);
}

// Stop while the Timepix3 spectral view's hit-rate test frame waits in a start the device takes
// long to answer (and that forgets a stop): the Stop holds neither the GUI thread nor the view,
// which is idle at once; a Start meanwhile is refused with a reason, and measures once the test
// frame has left the device.
TEST(AssaykitTwo, StopDuringATimepix3SpectralTestFrameThatTakesLongEndsTheRunAtOnce)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    Plugged p = plugIn(ViewKind{"tpx3", kSpectral.entry, kSpectral.className}, 9934);
    ASSERT_NE(p.device, nullptr);
    ASSERT_FALSE(p.view.isNull());
    auto* view = static_cast<ViewHuescan*>(p.view.data());
    simhw::PixelSetup* setup = simLibrary()->device(p.serial)->pixelSetup();
    setup->script.startDelayMs = 3000;
    corehost::GuiStallMeter meter;
    ASSERT_EQ(view->startMeasurement(0.02, 1, "", true, true), 0);
    spin(300);
    ASSERT_TRUE(view->mRunning.load());
    view->ui->btStartStop->click();
    EXPECT_TRUE(waitUntil([&] { return !view->mRunning.load() && !view->jobsRunning(); }, 1500));
    EXPECT_EQ(view->mMeasTime.load(), 0);
    setup->script.startDelayMs = 0;
    EXPECT_EQ(view->startMeasurement(0.02, 1, "", true, true), -1);
    EXPECT_EQ(view->statusText(), "Cannot start measurement: the device has not finished the last start yet");
    const qint64 longest = meter.longestMs();
    std::printf("Stop during the test frame's start: longest GUI wait %lld ms\n", static_cast<long long>(longest));
    EXPECT_LE(longest, 1000);
    spin(3500);
    ASSERT_EQ(view->startMeasurement(0.02, 1, "", true, true), 0);
    EXPECT_TRUE(waitUntil([&] { return !view->mRunning.load() && !view->jobsRunning(); }, 15000));
    EXPECT_EQ(view->mMeasTime.load(), 1);
    ASSERT_TRUE(unplug(p.serial));
}

// Each view without a job closed by its user, and then its device unplugged: neither holds the
// GUI thread (a closed view only hides; nothing of it waits for the device).
TEST(AssaykitTwo, ViewsClosedWithoutAJobThenUnpluggedLeaveTheGuiThreadFree)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    uint32_t serial = 9960;
    for (const ViewKind* kind : {&kTdi, &kSpectral, &kThlScan, &kMaterial}) {
        SCOPED_TRACE(kind->entry);
        Plugged p = plugIn(*kind, ++serial);
        ASSERT_NE(p.device, nullptr);
        ASSERT_FALSE(p.view.isNull());
        spin(200);
        qint64 closeWait = 0;
        {
            corehost::GuiStallMeter meter;
            p.view->close();
            spin(1000);
            closeWait = meter.longestMs();
        }
        qint64 unplugWait = 0;
        ASSERT_TRUE(corehost::runMeasuringGuiStall([&] { simLibrary()->unplug(p.serial); }, 20000, &unplugWait));
        spin(300);
        std::printf("%s closed without a job: longest GUI wait %lld ms, then unplugged: %lld ms\n", kind->entry,
                    static_cast<long long>(closeWait), static_cast<long long>(unplugWait));
        EXPECT_LE(closeWait, 1000);
        EXPECT_LE(unplugWait, 1000);
    }
}

// The TDI view closed while its scan waits in a start that the device takes long to answer
// (and forgets a stop that comes before it): the close's abort goes aside and the GUI thread
// is never held; the scan ends once the start has returned.
TEST(AssaykitTwo, TheTdiViewClosedDuringASlowStartLeavesTheGuiThreadFree)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    Plugged p = plugIn(kTdi, 9970);
    ASSERT_NE(p.device, nullptr);
    ASSERT_FALSE(p.view.isNull());
    auto* view = static_cast<ViewTdi*>(p.view.data());
    simLibrary()->device(p.serial)->pixelSetup()->script.startDelayMs = 3000;
    view->ui->edFrameTime->setText("0.0625");
    view->ui->edTotalTime->setText("0.1875");
    corehost::GuiStallMeter meter;
    view->on_btMeasure_clicked();
    spin(300);
    ASSERT_TRUE(view->mgr->isMeasuring());
    view->close();
    spin(500);
    const qint64 longest = meter.longestMs();
    std::printf("TDI closed during a slow start: longest GUI wait %lld ms\n", static_cast<long long>(longest));
    EXPECT_LE(longest, 1000);
    EXPECT_TRUE(waitUntil([&] { return !view->mgr->isMeasuring(); }, 15000));
    ASSERT_TRUE(unplug(p.serial));
}

// Quit as the program runs it while a threshold scan (its view already closed) and a material
// decomposition measure, each in a start that the exit's abort ends: both jobs end on that
// abort inside the exit's loop and their failures go to the log; no box opens, and the exit
// ends on its own.
TEST(AssaykitTwo, QuitWhileTheViewsJobsEndOnTheExitsAbortOpensNoBox)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    devhelmtest::NoModalWindow noBox("Quit while the views' jobs end on the exit's abort");
    Plugged scan = plugIn(kThlScan, 9941);
    Plugged material = plugIn(kMaterial, 9942);
    ASSERT_FALSE(scan.view.isNull());
    ASSERT_FALSE(material.view.isNull());
    for (uint32_t serial : {scan.serial, material.serial})
        simLibrary()->device(serial)->pixelSetup()->script.startDelayMs = 1500;
    auto* thl = static_cast<ViewThlScan*>(scan.view.data());
    startLongScan(thl);
    auto* decom = static_cast<ViewMaterialDecom*>(material.view.data());
    decom->ui->btStart->click();
    ASSERT_TRUE(waitUntil([&] { return thl->mEngine->isScanning() && decom->jobsRunning(); }, 5000));
    spin(300);
    scan.view->close();
    const std::string logFile = std::string(core()->logsDir()) + "/log.log";
    const auto logged = [&](const char* text) {
        std::ifstream in(logFile);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.find(text) != std::string::npos;
    };
    bool endedInTheLoop = false;
    const corehost::QuitTimes quit = corehost::quitAsTheProgramDoes([&] {
        // Both ends are reported while the program's loop still runs, before the plug-ins close.
        endedInTheLoop = waitUntil(
            [&] { return logged("The threshold scan stopped") && logged("Measurement failed."); }, 10000);
        exitCoreAsTheProgramDoes();
    });
    spin(200);
    EXPECT_EQ(noBox.seen(), 0);
    EXPECT_TRUE(endedInTheLoop) << "the jobs' failures were not logged before the exit went on";
    EXPECT_TRUE(quit.closed);
    EXPECT_LE(quit.totalMs, 10000);
    EXPECT_TRUE(waitUntil([&] { return scan.view.isNull() && material.view.isNull(); }, 5000));
    zvExit(0);
}
