// The measurement plug-in loaded by a real core from "zarvo.ini" (the simulated hardware
// library, the file device, the GUI services object of the program, offscreen): the
// "Measurements" window, its buttons and the menus for each family of device, the script
// interface, devices plugged in and out while their views work, and the core without GUI.
// Each suite runs with its own device set (ZV_HOST_DEVICES, see CMakeLists.txt); a suite run
// with another set is skipped. Every wait is bounded.
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>


#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "assaykithost.h"
#include "eqhost.h"
#include "eqsimlib.h"
#include "iassaykit.h"
#include "mainwindow.h"
#include "measmodule.h"
#include "scriptpaths.h"
#include "simhwlib/simcontrol.h"
#include "ui_mainwindow.h"
#include "ui_viewhuescan.h"
#include "zv/IDataMgr.h"
#include "viewhuescan.h"
#include "tdimgr.h"
#include "viewtdi.h"
#include "viewthlscan.h"
#include "thlscanmgr.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IZvPlugin.h"

using namespace eqtest;
using assaykittest::api;
using assaykittest::deviceNamed;

namespace {

// The plug-in's window (not one a test makes of its own).
QMainWindow* window()
{
    // A window made in this test binary has the same class name as the plug-in's, so the name
    // cannot tell them apart. The meta-object's address can: a window built here points to the
    // staticMetaObject linked into the test, while the plug-in's window points to another one. The
    // result is cast only to QMainWindow, which is enough for finding children by name.
    for (QWidget* w : windowsOfClass("PluginAssaykit::MainWindow"))
        if (w->metaObject() != &PluginAssaykit::MainWindow::staticMetaObject)
            return static_cast<QMainWindow*>(w);
    return nullptr;
}

// Finds hidden buttons as well as shown ones. Returns null if there is no plug-in window or no
// button of that name.
QToolButton* button(const char* name)
{
    QMainWindow* w = window();
    return w ? w->findChild<QToolButton*>(name) : nullptr;
}

std::set<std::string> shownButtons()
{
    std::set<std::string> shown;
    QMainWindow* w = window();
    if (!w)
        return shown;
    // isHidden() asks whether the button itself was hidden. isVisible() would be false for every
    // child while the window is hidden, and several tests read the buttons without ever showing
    // the window.
    for (QToolButton* bt : w->findChildren<QToolButton*>())
        if (!bt->isHidden())
            shown.insert(bt->objectName().toStdString());
    return shown;
}

// The box of the plug-in's own window; null when that window does not exist, as in the core
// without GUI.
QComboBox* selector()
{
    QMainWindow* w = window();
    return w ? w->findChild<QComboBox*>("cmbDevice") : nullptr;
}

// A missing window or a missing group box counts as not shown.
bool deviceGroupShown()
{
    QMainWindow* w = window();
    auto* gb = w ? w->findChild<QGroupBox*>("gbDevice") : nullptr;
    return gb && !gb->isHidden();
}

const zv::IMenuItem* coreEntry(const char* name) { return childEntry(core() ? core()->zarvoMenu() : nullptr, name); }

// The entries of the device's own menu that the plug-in added, in order.
std::vector<std::string> assaykitEntries(zv::IDev* device)
{
    std::vector<std::string> names;
    zv::IMenuItem* root = device ? device->menu() : nullptr;
    if (!root)
        return names;
    zv::PtrList<const zv::IMenuItem*> children;
    root->children(&children);
    // Entries added by other modules are left out. The module name is compared as a std::string,
    // because comparing the C strings directly would compare addresses.
    for (uint32_t i = 0; i < children.size(); ++i)
        if (std::string(children.get(i)->module()) == "assaykit")
            names.push_back(children.get(i)->name());
    return names;
}

// Returned as plain QWidget pointers so that a test can compare the list with one it kept: an
// equal list means the very same window was used again, not a new one of the same class.
std::vector<QWidget*> viewsOf(const char* className)
{
    std::vector<QWidget*> views;
    for (QWidget* w : windowsOfClass(className))
        views.push_back(w);
    return views;
}

// Needs the exact title and returns the first match; null when no window of the class bears it.
QWidget* viewTitled(const char* className, const QString& title)
{
    for (QWidget* w : windowsOfClass(className))
        if (w->windowTitle() == title)
            return w;
    return nullptr;
}

std::string dataDir()
{
    const std::string d = configsDir() + "/../assaykitdata";
    // The directory has to exist before canonical() is called, which fails on a missing path.
    // canonical() then removes the "/../" so that the paths given to the plug-in are plain
    // absolute ones.
    std::filesystem::create_directories(d);
    return std::filesystem::canonical(d).string();
}

// A Timepix3 pixel file of count single-pixel hits, ToT 100 to 390.
std::string writeHits(const std::string& name, int count)
{
    std::ostringstream rows;
    rows << "Index\tMatrix Index\t[ToA]\tToT\tFToA\tOverflow\n";
    // Since 97 is odd, the matrix index repeats only after 65536 rows, so each hit of a small file
    // has a pixel of its own. Row 31, for example, gets index 3007, ToA 16500 and ToT 110, as ToT
    // starts again at 100 with row 30.
    for (int i = 0; i < count; ++i)
        rows << i << '\t' << (i * 97) % 65536 << '\t' << 1000 + i * 500 << '\t' << 100 + (i % 30) * 10 << "\t0\t0\n";
    const std::string path = dataDir() + "/" + name;
    // The stream is a temporary, so the file is flushed and closed when this statement ends and
    // can be replayed as soon as the path is returned. Binary mode keeps the line ends as written.
    std::ofstream(path, std::ios::binary) << rows.str();
    return path;
}

// Adds up all bins of the view's global spectrum. It reads the view's own data, so call it once a
// replay has ended and the event loop has run.
uint64_t globalTotal(PluginAssaykit::ViewHuescan* view)
{
    uint64_t sum = 0;
    for (uint64_t i = 0; i < view->mGlobalSpectrum.size; ++i)
        sum += view->mGlobalSpectrum.data[i];
    return sum;
}

// The spectral-imaging view of the device, opened through its menu entry.
PluginAssaykit::ViewHuescan* openSpectral(zv::IDev* device)
{
    // Null when the device has no such entry, so the caller can assert on the result instead of
    // crashing here.
    const zv::IMenuItem* item = menuEntry(device, "Spectra Imaging");
    if (!item)
        return nullptr;
    item->callFunc();
    QWidget* w = viewTitled("PluginAssaykit::ViewHuescan",
                            QString::fromStdString("Spectra Imaging (" + device->fullName() + ")"));
    if (!w) {
        // The view's own title.
        for (QWidget* v : windowsOfClass("PluginAssaykit::ViewHuescan"))
            if (v->windowTitle().contains(QString::fromStdString(device->fullName())))
                w = v;
    }
    // The cast relies on windowsOfClass() having matched the class name. A null pointer stays
    // null, which tells the caller that the entry opened no view.
    return static_cast<PluginAssaykit::ViewHuescan*>(w);
}

// Runs fn on a thread of its own while the GUI thread handles events (bounded).
bool onOtherThread(const std::function<void()>& fn, int timeoutMs = 30000) { return offGuiThread(fn, timeoutMs); }

} // namespace

// ---- One Timepix3 device ----------------------------------------------------------------

TEST(AssaykitTpx3, WindowButtonsAndMenusOfOneTimepix3)
{
    REQUIRE_DEVICES("tpx3");
    zv::IDev* tpx3 = deviceOfType(ZV_DEVTYPE_TPX3);
    ASSERT_NE(tpx3, nullptr);
    zv::IPlugin* plugin = core()->plugin("assaykit");
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(plugin->name(), "assaykit");
    EXPECT_STREQ(plugin->description(), "Measurement utilities");
    zv::IObject* object = plugin->privateInterface();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->getObjectID(), 1510584660u);
    EXPECT_STREQ(object->getObjectName(), "AssaykitInterface");

    // The window exists, hidden, once the core has started; the core menu shows it.
    QMainWindow* w = window();
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), "Measurements");
    const zv::IMenuItem* measurement = coreEntry("Measurement");
    ASSERT_NE(measurement, nullptr);
    EXPECT_STREQ(measurement->module(), "assaykit");
    measurement->callFunc();
    EXPECT_TRUE(w->isVisible());

    // With one device there is nothing to choose, so the group stays hidden, though the selector
    // still holds that device.
    EXPECT_FALSE(deviceGroupShown());
    ASSERT_NE(selector(), nullptr);
    EXPECT_EQ(selector()->count(), 1);
    // Compared as a set, because the order in which Qt returns the child buttons does not matter.
    // The menu entries below are compared as a list, so there the order counts. The trigger button
    // has no entry in the device's menu; its entry is in the core menu.
    EXPECT_EQ(shownButtons(),
              (std::set<std::string>{"btThresholdScan", "btTpx3Meas", "btSpectraImaging", "btTriggerMeas"}));
    EXPECT_EQ(assaykitEntries(tpx3),
              (std::vector<std::string>{"Threshold Scan", "Timepix3 Fast Measurement", "Spectra Imaging"}));
    const zv::IMenuItem* trigger = coreEntry("Trigger Measurement");
    ASSERT_NE(trigger, nullptr);
    EXPECT_STREQ(trigger->module(), "assaykit");

    // The menus refuse a second entry of the same name, from whichever module.
    auto noop = [](unsigned long long) {};
    // The module name is no part of the comparison: "other" is refused for a name that "assaykit"
    // has taken, and "assaykit" is refused for its own. A refused call returns -1022.
    EXPECT_EQ(core()->addMenuItem("other", "Measurement", "", 0, 0, noop, 0, nullptr), -1022);
    EXPECT_EQ(core()->addMenuItem("assaykit", "Trigger Measurement", "", 0, 0, noop, 0, nullptr), -1022);
    EXPECT_EQ(tpx3->addMenuItem("other", "Spectra Imaging", "", 0, 0, noop, 0, nullptr), -1022);

    // Nothing was opened yet: no view of any kind.
    EXPECT_TRUE(viewsOf("PluginAssaykit::ViewHuescan").empty());
    EXPECT_TRUE(viewsOf("PluginAssaykit::PendingView").empty());
    // The tests of a suite work on the same plug-in window, so it is left hidden, as it was found.
    w->hide();
}

TEST(AssaykitTpx3, AButtonTwiceShowsOneWindowAndTheMenusShowTheSame)
{
    REQUIRE_DEVICES("tpx3");
    zv::IDev* tpx3 = deviceOfType(ZV_DEVTYPE_TPX3);
    ASSERT_NE(tpx3, nullptr);
    const QString device = QString::fromStdString(tpx3->fullName());
    // click() needs an enabled button, not a visible one, so this works while the window is
    // hidden. The second click has to find the view made by the first.
    button("btThresholdScan")->click();
    button("btThresholdScan")->click();
    ASSERT_EQ(viewsOf("PluginAssaykit::ThlScan::ViewThlScan").size(), 1u);
    QWidget* scan = viewsOf("PluginAssaykit::ThlScan::ViewThlScan").front();
    EXPECT_EQ(scan->windowTitle(), "Threshold Scan (" + device + ")");
    EXPECT_TRUE(scan->isVisible());
    scan->close();
    menuEntry(tpx3, "Threshold Scan")->callFunc();
    // Closing the view must only hide it. The menu entry then brings back the same object, which
    // the comparison of pointers proves; a view destroyed on close would leave scan dangling.
    EXPECT_EQ(viewsOf("PluginAssaykit::ThlScan::ViewThlScan"), std::vector<QWidget*>{scan});
    EXPECT_TRUE(scan->isVisible());

    // The button and the menu entry have to lead to the same view: one opened through either is
    // found by the other.
    button("btSpectraImaging")->click();
    menuEntry(tpx3, "Spectra Imaging")->callFunc();
    ASSERT_EQ(viewsOf("PluginAssaykit::ViewHuescan").size(), 1u);

    button("btTpx3Meas")->click();
    ASSERT_EQ(viewsOf("PluginAssaykit::ViewTpx3Meas").size(), 1u);
    EXPECT_EQ(viewsOf("PluginAssaykit::ViewTpx3Meas").front()->windowTitle(), "Timepix3 Measurement");

    button("btTriggerMeas")->click();
    coreEntry("Trigger Measurement")->callFunc();
    ASSERT_EQ(viewsOf("PluginAssaykit::ViewTriggerMeas").size(), 1u);
    EXPECT_EQ(viewsOf("PluginAssaykit::ViewTriggerMeas").front()->windowTitle(), "Trigger Measurement");

    // The hidden buttons open nothing.
    button("btRadiography")->click();
    // Hiding a button does not stop click() in Qt, so being hidden is not enough to explain the
    // empty lists below: no view may come from a click for which this device has no module.
    button("btTdi")->click();
    button("btMaterialDecom")->click();
    EXPECT_TRUE(viewsOf("PluginAssaykit::ViewRadiography").empty());
    EXPECT_TRUE(viewsOf("PluginAssaykit::ViewTdi").empty());
    EXPECT_TRUE(viewsOf("PluginAssaykit::ViewMaterialDecom").empty());
}

TEST(AssaykitTpx3, ScriptInterfaceReachesTheSpectralViewOnceOpened)
{
    REQUIRE_DEVICES("tpx3");
    IAssaykit* a = api();
    ASSERT_NE(a, nullptr);
    zv::IDev* tpx3 = deviceOfType(ZV_DEVTYPE_TPX3);
    ASSERT_NE(tpx3, nullptr);
    const std::string out = dataDir();
    // No view yet, a device of no module, a pointer that is no device of the core.
    int notADevice = 0;
    // The last pointer is the address of an int. The expected -1 requires each call to look the
    // pointer up among the known devices first, since using it as an IDev would be undefined
    // behaviour. The Timepix3 device itself is refused too, because its spectral view has not been
    // made yet.
    for (zv::IDev* d : {tpx3, deviceOfType(ZV_DEVTYPE_DATADEV), static_cast<zv::IDev*>(nullptr),
                        reinterpret_cast<zv::IDev*>(&notADevice)}) {
        EXPECT_EQ(a->siStart(d, 0.1, 1, "", true), -1);
        EXPECT_EQ(a->siStop(d), -1);
        // This call has no error value: false means both "not running" and "no view to ask".
        EXPECT_FALSE(a->siIsRunning(d));
        EXPECT_EQ(a->siReplayData(d, "a.t3pa", ""), -1);
        EXPECT_EQ(a->siSaveFrames(d, "a.txt", 0), -1);
        EXPECT_EQ(a->siSaveSumFrame(d, "a.txt", 1, true), -1);
        EXPECT_EQ(a->siSaveSpectra(d, "a.txt"), -1);
        EXPECT_EQ(a->siSetParameters(d, 0, 100, 10, 1, true), -1);
        EXPECT_EQ(a->siSetMaskNoisyPixels(d, true), -1);
    }

    PluginAssaykit::ViewHuescan* view = openSpectral(tpx3);
    ASSERT_NE(view, nullptr);
    // The calls below work on a closed view. The script interface needs the view to have been
    // made, not to be on the screen.
    view->close();
    // Queued: the parameters reach the view from the event loop.
    EXPECT_EQ(a->siSetParameters(tpx3, 0, 1000, 100, 1, false), 0);
    EXPECT_EQ(a->siSetMaskNoisyPixels(tpx3, true), 0);
    spin(50);
    EXPECT_EQ(view->ui->edTo->text(), "1000");

    // Two files joined by ";" replay both: twice the hits of one.
    const std::string one = writeHits("one.t3pa", 40), two = writeHits("two.t3pa", 40);
    // Returns before the result can be relied on, so the test waits for the run to end and then
    // gives the event loop another 50 ms before it reads the spectrum. The last argument may be
    // null, as here, or empty, as in the second replay.
    EXPECT_EQ(a->siReplayData(tpx3, one.c_str(), nullptr), 0);
    ASSERT_TRUE(waitUntil([&] { return !a->siIsRunning(tpx3); }, 20000));
    spin(50);
    // The total is not compared with the 40 hits of the file, only required to be above 0 and to
    // double with a second file of the same content. The doubling also shows that a replay starts
    // from an empty spectrum: were the counts added to the earlier ones, the second total would be
    // three times the first.
    const uint64_t single = globalTotal(view);
    EXPECT_GT(single, 0u);
    EXPECT_EQ(a->siReplayData(tpx3, (one + ";" + two).c_str(), ""), 0);
    ASSERT_TRUE(waitUntil([&] { return !a->siIsRunning(tpx3); }, 20000));
    spin(50);
    EXPECT_EQ(globalTotal(view), 2 * single);
    EXPECT_FALSE(a->siIsRunning(tpx3));

    // Flags other than 0 write one file; 0 one file per bin.
    const std::string all = out + "/all.txt", bins = out + "/bins/bin.txt";
    std::filesystem::create_directories(out + "/bins");
    // With flags 5 the file is written under exactly the given path. With 0 the path serves only
    // as a pattern for the names: several files appear in the directory, none of them called
    // bin.txt.
    EXPECT_EQ(a->siSaveFrames(tpx3, all.c_str(), 5), 0);
    EXPECT_TRUE(std::filesystem::exists(all));
    EXPECT_EQ(a->siSaveFrames(tpx3, bins.c_str(), 0), 0);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out + "/bins"))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_GT(files, 1u);
    EXPECT_FALSE(std::filesystem::exists(bins));

    // Called on the GUI thread, the sum frame is written only once the event loop runs; the
    // path given is the caller's to free at once.
    std::string sum = out + "/sum.txt";
    EXPECT_EQ(a->siSaveSumFrame(tpx3, sum.c_str(), 1, false), 0);
    std::string spectra = out + "/spectra.txt";
    EXPECT_EQ(a->siSaveSpectra(tpx3, spectra.c_str()), 0);
    const std::string sumPath = sum, spectraPath = spectra;
    // Assigning the same length overwrites the characters in place, so the buffer passed to the
    // call above now holds only x's. The files can appear under the right names only if the path
    // was copied during the call. The two copies for the checks are therefore taken before this
    // step.
    sum.assign(sum.size(), 'x');
    spectra.assign(spectra.size(), 'x');
    // No event has been handled since the two calls, so neither file can be there yet.
    EXPECT_FALSE(std::filesystem::exists(sumPath));
    EXPECT_FALSE(std::filesystem::exists(spectraPath));
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(sumPath) && std::filesystem::exists(spectraPath); }));

    // From another thread the waiting operations return once the GUI thread has run them.
    const std::string third = out + "/third.txt";
    // Starts at a value that is neither the success code 0 nor the error code -1, so a call that
    // never ran cannot pass for either.
    int rc = -2;
    // The GUI thread has to go on handling events while the other thread waits. Blocking it, for
    // example in a plain join, would leave the call waiting for work that the GUI thread never
    // reaches. The file can be checked at once afterwards, without polling.
    ASSERT_TRUE(onOtherThread([&] { rc = a->siSaveFrames(tpx3, third.c_str(), 1); }));
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(std::filesystem::exists(third));
}

TEST(AssaykitTpx3, ReplayPathsKeepEmptyParts)
{
    using PluginAssaykit::splitPaths;
    // The number of parts is the number of separators plus one, so ";" gives two empty parts and
    // an empty string gives one empty part, never an empty list. Callers can count on at least one
    // element.
    EXPECT_EQ(splitPaths("a;b"), (QList<QString>{"a", "b"}));
    EXPECT_EQ(splitPaths("a;;b"), (QList<QString>{"a", "", "b"}));
    EXPECT_EQ(splitPaths(""), (QList<QString>{""}));
    EXPECT_EQ(splitPaths(";"), (QList<QString>{"", ""}));
    EXPECT_EQ(splitPaths("only"), (QList<QString>{"only"}));
}

// ---- Other families -----------------------------------------------------------------------

TEST(AssaykitMpx2, ButtonsAndTheTdiView)
{
    REQUIRE_DEVICES("mpx2");
    zv::IDev* mpx2 = deviceOfType(ZV_DEVTYPE_MPX2);
    ASSERT_NE(mpx2, nullptr);
    EXPECT_FALSE(deviceGroupShown());
    EXPECT_EQ(shownButtons(),
              (std::set<std::string>{"btMaterialDecom", "btTdi", "btThresholdScan", "btTriggerMeas"}));
    EXPECT_EQ(assaykitEntries(mpx2), (std::vector<std::string>{"Material Decomposition", "TDI", "Threshold Scan"}));
    button("btTdi")->click();
    ASSERT_EQ(viewsOf("PluginAssaykit::ViewTdi").size(), 1u);
    EXPECT_TRUE(viewsOf("PluginAssaykit::ViewTdi").front()->windowTitle().contains(
        QString::fromStdString(mpx2->fullName())));
    // This button is hidden for a Medipix2 device, and clicking it anyway opens no view. The
    // script call below is refused in the same way, as the family has no spectral module.
    button("btSpectraImaging")->click();
    EXPECT_TRUE(viewsOf("PluginAssaykit::ViewHuescan").empty());
    EXPECT_EQ(api()->siStart(mpx2, 0.1, 1, "", true), -1);
}

TEST(AssaykitMpx2, MaterialDecompositionOpensItsWindowAndH5FilesHaveATypeOfTheirOwn)
{
    REQUIRE_DEVICES("mpx2");
    zv::IDev* mpx2 = deviceOfType(ZV_DEVTYPE_MPX2);
    ASSERT_NE(mpx2, nullptr);
    // The type is found from the name alone: this test writes no run.h5.
    EXPECT_GE(core()->dataMgr()->fileTypeIDFromFileName("run.h5:scan"), 1001u);
    button("btMaterialDecom")->click();
    ASSERT_EQ(viewsOf("PluginAssaykit::ViewMaterialDecom").size(), 1u);
    QWidget* view = viewsOf("PluginAssaykit::ViewMaterialDecom").front();
    EXPECT_EQ(view->windowTitle(), QString::fromStdString("Material Decomposition (" + mpx2->fullName() + ")"));
    EXPECT_NE(view->findChild<QWidget*>("frGrid"), nullptr);
    EXPECT_EQ(view->findChild<QPushButton*>("btStart")->text(), "Start");
    view->close();
}

TEST(AssaykitMpx3, ThresholdScanAndTriggerOnly)
{
    REQUIRE_DEVICES("mpx3");
    zv::IDev* mpx3 = deviceOfType(ZV_DEVTYPE_MPX3);
    ASSERT_NE(mpx3, nullptr);
    EXPECT_EQ(shownButtons(), (std::set<std::string>{"btThresholdScan", "btTriggerMeas"}));
    EXPECT_EQ(assaykitEntries(mpx3), (std::vector<std::string>{"Threshold Scan"}));
    EXPECT_EQ(api()->siStart(mpx3, 0.1, 1, "", true), -1);
    EXPECT_FALSE(api()->siIsRunning(mpx3));

    // The threshold-scan window offers the threshold choice and refuses two-threshold modes.
    button("btThresholdScan")->click();
    ASSERT_EQ(viewsOf("PluginAssaykit::ThlScan::ViewThlScan").size(), 1u);
    QWidget* scan = viewsOf("PluginAssaykit::ThlScan::ViewThlScan").front();
    EXPECT_FALSE(scan->findChild<QComboBox*>("cmbThreshold")->isHidden());
    auto* family = dynamic_cast<zv::IDevMpx3*>(mpx3);
    ASSERT_NE(family, nullptr);
    // The mode is kept and set back at the end, because the device lives on for other tests in the
    // same process.
    const int mode = family->operationMode();
    for (int refused : {ZV_MPX3_OPM_SPM_2CH, ZV_MPX3_OPM_SPM_2CH_COLOR}) {
        // A mode that the device itself does not accept is passed over, and nothing is checked for
        // it.
        if (family->setOperationMode(refused) != 0)
            continue;
        QString text;
        // Has to be set up before the click. The message box is modal, so click() does not return
        // until the box is closed; the timer fires in the box's own event loop, reads the text and
        // accepts it. Without the timer the test would hang here. If no box comes up, text stays
        // empty and the comparison below fails.
        QTimer::singleShot(50, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                text = box->text();
                box->accept();
            }
        });
        scan->findChild<QPushButton*>("btStart")->click();
        EXPECT_EQ(text, "Medipix3 detector has to be setup in single threshold image mode, not two.") << refused;
        // The label still reads "Start", so the refused scan has not begun.
        EXPECT_EQ(scan->findChild<QPushButton*>("btStart")->text(), "Start");
    }
    family->setOperationMode(mode);
}

TEST(AssaykitTpx2, SpectraImagingAndTriggerOnly)
{
    REQUIRE_DEVICES("tpx2");
    zv::IDev* tpx2 = deviceOfType(ZV_DEVTYPE_TPX2);
    ASSERT_NE(tpx2, nullptr);
    // Timepix2 devices have the spectral module only; the trigger button belongs to no family.
    EXPECT_EQ(shownButtons(), (std::set<std::string>{"btSpectraImaging", "btTriggerMeas"}));
    EXPECT_EQ(assaykitEntries(tpx2), (std::vector<std::string>{"Spectra Imaging"}));
    button("btSpectraImaging")->click();
    EXPECT_EQ(viewsOf("PluginAssaykit::ViewHuescan").size(), 1u);
}

// ---- A Timepix3 and a Medipix2 device -----------------------------------------------------

TEST(AssaykitTwo, TheSelectionDecidesWhichViewOpens)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    zv::IDev* tpx3 = deviceOfType(ZV_DEVTYPE_TPX3);
    zv::IDev* mpx2 = deviceOfType(ZV_DEVTYPE_MPX2);
    ASSERT_NE(tpx3, nullptr);
    ASSERT_NE(mpx2, nullptr);
    EXPECT_TRUE(deviceGroupShown());
    QComboBox* cmb = selector();
    ASSERT_NE(cmb, nullptr);
    ASSERT_EQ(cmb->count(), int(devices().size()));
    // The buttons of both families together, whichever device is selected: three for Timepix3,
    // three for Medipix2 and the trigger button. The threshold scan is common to both families,
    // which leaves six buttons, not seven.
    EXPECT_EQ(shownButtons(), (std::set<std::string>{"btThresholdScan", "btTpx3Meas", "btSpectraImaging",
                                                     "btMaterialDecom", "btTdi", "btTriggerMeas"}));
    // Positions are looked up by name, as the order of the devices is not fixed here. findText()
    // gives -1 for a missing name, hence the checks against 0.
    const int tpx3Index = cmb->findText(QString::fromStdString(tpx3->fullName()));
    const int mpx2Index = cmb->findText(QString::fromStdString(mpx2->fullName()));
    ASSERT_GE(tpx3Index, 0);
    ASSERT_GE(mpx2Index, 0);

    cmb->setCurrentIndex(mpx2Index);
    // The button is shown because of the Timepix3 device, but the selected Medipix2 device has no
    // spectral module, so nothing opens. The TDI button with the Timepix3 device selected is the
    // opposite case further down.
    button("btSpectraImaging")->click();
    EXPECT_TRUE(viewsOf("PluginAssaykit::ViewHuescan").empty());
    button("btMaterialDecom")->click();
    EXPECT_EQ(viewsOf("PluginAssaykit::ViewMaterialDecom").size(), 1u);
    button("btTriggerMeas")->click();
    ASSERT_EQ(viewsOf("PluginAssaykit::ViewTriggerMeas").size(), 1u);
    QWidget* trigger = viewsOf("PluginAssaykit::ViewTriggerMeas").front();

    cmb->setCurrentIndex(tpx3Index);
    button("btSpectraImaging")->click();
    EXPECT_EQ(viewsOf("PluginAssaykit::ViewHuescan").size(), 1u);
    button("btTdi")->click();
    EXPECT_TRUE(viewsOf("PluginAssaykit::ViewTdi").empty());
    button("btTriggerMeas")->click();
    // The trigger view is bound to no device: after another device is selected, the button still
    // shows the same window.
    EXPECT_EQ(viewsOf("PluginAssaykit::ViewTriggerMeas"), std::vector<QWidget*>{trigger});
}

TEST(AssaykitTwo, AWindowOfItsOwnChecksTheSelectorAndAddsNothingTwice)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    zv::IDev* tpx3 = deviceOfType(ZV_DEVTYPE_TPX3);
    ASSERT_NE(tpx3, nullptr);
    // Taken before the second window exists. That window's modules go through the same device
    // menus, and the list must be the same afterwards, with no entry doubled.
    const std::vector<std::string> entries = assaykitEntries(tpx3);
    // Built from the code linked into the test, so window() skips it. It has no parent and is
    // destroyed at the end of the test.
    PluginAssaykit::MainWindow w(nullptr, core());
    w.initialize();
    const int modules = w.modules().size();
    // Two families of three modules each, and the one trigger module.
    EXPECT_EQ(modules, 7);
    // Calling initialize() again must change nothing: the count of modules, the menu entries and
    // the length of the selector all stay as after the first call.
    w.initialize();
    w.initialize();
    EXPECT_EQ(w.modules().size(), modules);
    EXPECT_EQ(assaykitEntries(tpx3), entries);
    EXPECT_EQ(w.ui->cmbDevice->count(), int(devices().size()));

    using PluginAssaykit::MEAS_SPECTRA_IMAGING;
    using PluginAssaykit::MEAS_TRIGGER;
    // No selection, or a position past the list: only the device-less trigger module.
    for (int index : {-1, int(devices().size()), 1000}) {
        EXPECT_EQ(w.getModuleForDevice(MEAS_SPECTRA_IMAGING, index), nullptr) << index;
        ASSERT_NE(w.getModuleForDevice(MEAS_TRIGGER, index), nullptr) << index;
        EXPECT_EQ(w.getModuleForDevice(MEAS_TRIGGER, index)->dev(), nullptr);
    }
    const int tpx3Index = w.ui->cmbDevice->findText(QString::fromStdString(tpx3->fullName()));
    ASSERT_NE(w.getModuleForDevice(MEAS_SPECTRA_IMAGING, tpx3Index), nullptr);
    EXPECT_EQ(w.getModuleForDevice(MEAS_SPECTRA_IMAGING, tpx3Index)->dev(), tpx3);
    // A view is only found once made, and never for a device-less module's device.
    EXPECT_EQ(w.getView(MEAS_SPECTRA_IMAGING, tpx3), nullptr);
    // getModuleForDevice() takes a device as well as a position in the selector. The module exists
    // from initialize() on, but its view is made only by showView(), so getView() changes from
    // null to a view across this line.
    w.getModuleForDevice(MEAS_SPECTRA_IMAGING, tpx3)->showView();
    EXPECT_NE(w.getView(MEAS_SPECTRA_IMAGING, tpx3), nullptr);
    EXPECT_EQ(w.getView(MEAS_TRIGGER, nullptr), nullptr);
    EXPECT_EQ(w.getView(MEAS_TRIGGER, tpx3), nullptr);
    // The radiography button never shows.
    EXPECT_TRUE(w.ui->btRadiography->isHidden());
}

// A device with a long name: the selector keeps its width (the name elided in the box), and
// the whole name is the entry's tool tip and, once chosen, the box's.
TEST(AssaykitTwo, ALongDeviceNameKeepsTheSelectorNarrow)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    simhw::ISimHwLib* lib = simLibrary();
    ASSERT_NE(lib, nullptr);
    QComboBox* cmb = selector();
    ASSERT_NE(cmb, nullptr);
    const int before = cmb->count();
    // Measured before the long name arrives, to be compared with the width once it is in the list.
    const int narrow = cmb->minimumSizeHint().width();
    const std::string longName = std::string("Medipix2 readout of the beamline test bench, second hutch") + "XXX";
    // The device is added on another thread while the GUI thread goes on handling events. The
    // selector may follow a little later, which is why its count is waited for separately.
    ASSERT_TRUE(onOtherThread([&] { lib->addFamilyDevice("mpx2", longName.c_str(), 9105); }));
    ASSERT_TRUE(waitUntil([&] { return cmb->count() == before + 1; }));
    zv::IDev* device = deviceNamed(longName.c_str());
    ASSERT_NE(device, nullptr);
    const QString full = QString::fromStdString(device->fullName());
    const int index = cmb->findText(full);
    ASSERT_GE(index, 0);
    EXPECT_EQ(cmb->itemData(index, Qt::ToolTipRole).toString(), full);
    EXPECT_EQ(cmb->minimumSizeHint().width(), narrow);
    cmb->setCurrentIndex(index);
    EXPECT_EQ(cmb->toolTip(), full);
    // A window opened with the device there: its box is not sized by the name either.
    {
        // The block ends this window's life before the device is unplugged, so only the plug-in's
        // window has to follow the removal.
        PluginAssaykit::MainWindow w(nullptr, core());
        w.initialize();
        w.show();
        QComboBox* own = w.ui->cmbDevice;
        ASSERT_GE(own->findText(full), 0);
        // horizontalAdvance() is the width of the whole name in pixels. A box sized to its
        // contents would be at least that wide, so both size hints must stay below it.
        EXPECT_LT(own->sizeHint().width(), own->fontMetrics().horizontalAdvance(full));
        EXPECT_LT(own->minimumSizeHint().width(), own->fontMetrics().horizontalAdvance(full));
    }
    // 9105 is the number the device was added with. Removing it brings the selector back to its
    // earlier length for the tests that follow.
    ASSERT_TRUE(onOtherThread([&] { lib->unplug(9105); }));
    EXPECT_TRUE(waitUntil([&] { return cmb->count() == before; }));
}

// Plugs a Timepix2 and a Medipix2 device in, runs a spectral measurement and a TDI scan on
// them and unplugs both while they run.
TEST(AssaykitTwo, DevicesPluggedInAndOutWhileTheirViewsWork)
{
    REQUIRE_DEVICES("tpx3,mpx2");
    simhw::ISimHwLib* lib = simLibrary();
    ASSERT_NE(lib, nullptr);
    QComboBox* cmb = selector();
    ASSERT_NE(cmb, nullptr);
    // All later counts are relative to this one: plus three after plugging in, back to it after
    // unplugging, plus one after plugging in again.
    const int before = cmb->count();
    ASSERT_TRUE(onOtherThread([&] {
        lib->addFamilyDevice("tpx2", "SimHotTpx2", 9101);
        lib->addFamilyDevice("mpx2", "SimHotMpx2", 9102);
        lib->addFamilyDevice("mpx2", "SimHotScan", 9104);
    }));
    ASSERT_TRUE(waitUntil([&] { return cmb->count() == before + 3; }));
    zv::IDev* hotTpx2 = deviceNamed("SimHotTpx2");
    zv::IDev* hotMpx2 = deviceNamed("SimHotMpx2");
    ASSERT_NE(hotTpx2, nullptr);
    ASSERT_NE(hotMpx2, nullptr);
    EXPECT_EQ(assaykitEntries(hotTpx2), (std::vector<std::string>{"Spectra Imaging"}));
    EXPECT_EQ(assaykitEntries(hotMpx2), (std::vector<std::string>{"Material Decomposition", "TDI", "Threshold Scan"}));
    // The devices that were there keep their entries once.
    EXPECT_EQ(assaykitEntries(deviceOfType(ZV_DEVTYPE_TPX3)),
              (std::vector<std::string>{"Threshold Scan", "Timepix3 Fast Measurement", "Spectra Imaging"}));

    // A spectral measurement on the Timepix2 device, started by script.
    PluginAssaykit::ViewHuescan* spectral = openSpectral(hotTpx2);
    ASSERT_NE(spectral, nullptr);
    // A return of 0 means that the start was accepted, so the run itself is confirmed by polling.
    // It is checked again once the TDI scan works, to make sure that both are busy at the same
    // moment.
    EXPECT_EQ(api()->siStart(hotTpx2, 0.05, 0, "", true), 0);
    EXPECT_TRUE(waitUntil([&] { return api()->siIsRunning(hotTpx2); }));

    // A TDI scan on the Medipix2 device.
    menuEntry(hotMpx2, "TDI")->callFunc();
    QWidget* tdi = nullptr;
    for (QWidget* v : windowsOfClass("PluginAssaykit::ViewTdi"))
        if (v->windowTitle().contains(QString::fromStdString(hotMpx2->fullName())))
            tdi = v;
    ASSERT_NE(tdi, nullptr);
    tdi->findChild<QLineEdit*>("edFrameTime")->setText("0.05");
    // A total of 30 with frames of 0.05 makes 600 frame times, so the scan is far from its end
    // when the device is unplugged.
    tdi->findChild<QLineEdit*>("edTotalTime")->setText("30");
    tdi->findChild<QLineEdit*>("edFileName")->setText("");
    tdi->findChild<QPushButton*>("btMeasure")->click();
    // Waiting for the first frame makes sure that the removal hits a scan in full work, not one
    // that is still starting.
    EXPECT_TRUE(waitUntil([&] { return static_cast<PluginAssaykit::ViewTdi*>(tdi)->mgr->framesReceived.load() > 0; }));
    EXPECT_TRUE(static_cast<PluginAssaykit::ViewTdi*>(tdi)->mgr->isMeasuring());
    EXPECT_TRUE(api()->siIsRunning(hotTpx2));

    // A threshold scan on the third device.
    zv::IDev* hotScan = deviceNamed("SimHotScan");
    ASSERT_NE(hotScan, nullptr);
    // Set before the view is opened, so the coefficients are already in place when the view is
    // built and its range is entered.
    ASSERT_EQ(dynamic_cast<zv::IDevMpx2*>(hotScan)->setThresholdCalibCoeffs(0, 10, 100, 0, 0, 0), 0);
    menuEntry(hotScan, "Threshold Scan")->callFunc();
    auto* scan = static_cast<PluginAssaykit::ThlScan::ViewThlScan*>(
        viewTitled("PluginAssaykit::ThlScan::ViewThlScan",
                   QString::fromStdString("Threshold Scan (" + hotScan->fullName() + ")")));
    ASSERT_NE(scan, nullptr);
    scan->findChild<QDoubleSpinBox*>("sbFrom")->setValue(5);
    scan->findChild<QDoubleSpinBox*>("sbTo")->setValue(60);
    scan->findChild<QSpinBox*>("sbCount")->setValue(5);
    scan->findChild<QLineEdit*>("edTime")->setText("0.01");
    scan->findChild<QPushButton*>("btStart")->click();
    // At least one sample has to be there before the device goes: it is the collected frames that
    // let this view outlive its device.
    EXPECT_TRUE(waitUntil([&] { return scan->mEngine->sampleCount() > 0; }));
    EXPECT_TRUE(scan->mEngine->isScanning());

    // A QPointer turns null when its widget is destroyed, so the waits below can see a view go.
    // The raw pointers would dangle and tell nothing.
    QPointer<QWidget> spectralView(spectral), tdiView(tdi), scanView(scan);
    // Unplugged from another thread so that the GUI thread stays free to take the views down
    // meanwhile. From here on the test no longer uses the pointers to the three devices and looks
    // devices up by name instead.
    ASSERT_TRUE(onOtherThread([&] {
        lib->unplug(9101);
        lib->unplug(9102);
        lib->unplug(9104);
    }));
    // The views of the removed devices go, but for the threshold scan with its frames, which
    // stays device-less and says so; their devices leave the selector.
    EXPECT_TRUE(waitUntil([&] { return spectralView.isNull() && tdiView.isNull(); }));
    // An assertion, not an expectation: the next lines use the raw scan pointer, which is valid
    // only if the view is still there.
    ASSERT_TRUE(waitUntil([&] { return !scanView.isNull() && scanView->windowTitle().contains(" - device removed at "); }));
    EXPECT_FALSE(scan->mEngine->isScanning());
    EXPECT_GT(scan->mEngine->sampleCount(), 0);
    // With its device gone, closing the view destroys it. This differs from a view whose device is
    // present, which survives close() and is shown again.
    scanView->close();
    EXPECT_TRUE(waitUntil([&] { return scanView.isNull(); }));
    EXPECT_TRUE(waitUntil([&] { return cmb->count() == before; }));
    EXPECT_EQ(deviceNamed("SimHotTpx2"), nullptr);
    // The views of the remaining devices still open.
    cmb->setCurrentIndex(cmb->findText(QString::fromStdString(deviceOfType(ZV_DEVTYPE_TPX3)->fullName())));
    button("btSpectraImaging")->click();
    EXPECT_FALSE(viewsOf("PluginAssaykit::ViewHuescan").empty());
    // A device plugged in again gets its modules afresh.
    ASSERT_TRUE(onOtherThread([&] { lib->addFamilyDevice("tpx2", "SimHotTpx2", 9103); }));
    ASSERT_TRUE(waitUntil([&] { return cmb->count() == before + 1; }));
    zv::IDev* again = deviceNamed("SimHotTpx2");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(assaykitEntries(again), (std::vector<std::string>{"Spectra Imaging"}));
    // Refused because no spectral view has been opened for the new device. The view of the earlier
    // device with this name is not carried over.
    EXPECT_EQ(api()->siStart(again, 0.05, 0, "", true), -1);
    ASSERT_TRUE(onOtherThread([&] { lib->unplug(9103); }));
    EXPECT_TRUE(waitUntil([&] { return cmb->count() == before; }));
}

// ---- The core without GUI ---------------------------------------------------------------

TEST(AssaykitNoGui, LoadsWithoutWindowAndAnswersNothing)
{
    // Whether the core has a GUI is settled for the whole process, so this test cannot share one
    // with the suites above.
    if (!getenv("ZV_HOST_NO_GUI"))
        GTEST_SKIP() << "runs with ZV_HOST_NO_GUI set in a process of its own";
    ASSERT_NE(core(), nullptr);
    EXPECT_EQ(core()->gui(), nullptr);
    ASSERT_NE(core()->plugin("assaykit"), nullptr);
    // The core menu and its entry exist without a GUI, though there is no window behind them.
    EXPECT_NE(coreEntry("Measurement"), nullptr);
    EXPECT_EQ(window(), nullptr);
    IAssaykit* a = api();
    ASSERT_NE(a, nullptr);
    zv::IDev* tpx3 = deviceOfType(ZV_DEVTYPE_TPX3);
    ASSERT_NE(tpx3, nullptr);
    // The interface object is there and answers, but the spectral view it works through cannot
    // exist without a GUI, so a device that is present gets the same -1 as one whose view was
    // never opened.
    EXPECT_EQ(a->siStart(tpx3, 0.1, 1, "", true), -1);
    EXPECT_FALSE(a->siIsRunning(tpx3));
    EXPECT_EQ(a->siSaveSumFrame(tpx3, "x.txt", 1, true), -1);
    // The menu entry finds no window to show.
    coreEntry("Measurement")->callFunc();
    EXPECT_EQ(window(), nullptr);
}
