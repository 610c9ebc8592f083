/*
 * Runs one core with its GUI object for the whole test program and drives simulated devices and
 * their windows against it. The entry point makes the test folder and registers the environment,
 * whose set-up starts the core there and fills the shared pointers that the sessions work on. A
 * session plugs its device in, opens the window from the device's menu, may start worker threads,
 * and unplugs again. Its steps report a test failure themselves when something does not come in
 * time, so callers only need to look at the result to decide whether to go on.
 */
#include "unplugharness.h"

#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>

#include <stdlib.h>

#include <chrono>
#include <fstream>

#include "coretestmain.h"
#include "gui.h"
#include "zv/containers.h"
#include "zvcore.h"

namespace unplugtest {

namespace {

// Set by main and read by SetUp and filePath(); it is empty until the folder has been made.
std::string gDir;
zv::IZarvo* gCore = nullptr;
ZarvoPro::GUI* gGui = nullptr;

// One "Plugins" line per module of the table, each once.
std::string pluginLines()
{
    std::string lines;
    std::set<std::string> seen;
    for (const Row& row : rows()) {
        if (!seen.insert(row.module).second)
            continue;
        if (!lines.empty())
            lines += "\nPlugins = ";
        lines += row.module;
    }
    return lines;
}

class CoreEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // No declared devices: each case plugs its own.
        unsetenv("ZVSIMHW_DEVICES");
        // Kept in a member so that the characters handed to the ini as a pointer stay alive after
        // SetUp returns.
        mPlugins = pluginLines();
        corehost::CoreIni ini;
        ini.fileDevice = false;
        ini.hwlibs = ZV_SIMHW_LIBRARY;
        ini.plugins = mPlugins.c_str();
        ASSERT_EQ(corehost::startCore(gDir, "unplugtest", ini, &gCore, [] {
                      gGui = new ZarvoPro::GUI();
                      gGui->initialize();
                      zvSetGui(gGui);
                  }),
                  "");
    }
    void TearDown() override
    {
        corehost::exitCore(&gCore);
        // Still null when the start failed before its callback ran.
        if (gGui)
            gGui->destroyWidgets();
    }

private:
    std::string mPlugins;
};

// The device of the core whose name starts with prefix, or null.
zv::IDev* deviceNamed(const std::string& prefix)
{
    // rfind with position 0 can match only at the start of the name.
    for (zv::IDev* d : corehost::devices(gCore))
        if (d->fullName().rfind(prefix, 0) == 0)
            return d;
    return nullptr;
}

// Searches the direct children of the device's menu for an exact name. A null device or a device
// without a menu gives null, so callers can poll with it while a device is still coming up.
const zv::IMenuItem* menuEntry(zv::IDev* device, const std::string& name)
{
    zv::IMenuItem* root = device ? device->menu() : nullptr;
    if (!root)
        return nullptr;
    zv::PtrList<const zv::IMenuItem*> children;
    root->children(&children);
    for (uint32_t i = 0; i < children.size(); ++i)
        if (name == children.get(i)->name())
            return children.get(i);
    return nullptr;
}

} // namespace

zv::IZarvo* core() { return gCore; }
std::string testDir() { return gDir; }

simhw::ISimHwLib* simLibrary()
{
    // Looked up on the first call only; later calls return that same result, even a null one.
    static simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
    return lib;
}

void acceptFile(Session& session, QWidget* modal, const std::string& suffix)
{
    auto* files = qobject_cast<QFileDialog*>(modal);
    if (!files) {
        ADD_FAILURE() << session.row.name << ": expected a file dialog";
        acceptModal(session, modal);
        return;
    }
    const std::string path = session.filePath(suffix);
    // Append mode creates a missing file but leaves the content of an existing one alone.
    if (files->acceptMode() == QFileDialog::AcceptOpen)
        std::ofstream(path, std::ios::app).close();
    // Typed into the name field as well: selectFile() leaves that field alone once it has the
    // keyboard focus.
    files->selectFile(QString::fromStdString(path));
    if (auto* edit = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        edit->setText(QString::fromStdString(path));
    // QFileDialog declares accept() protected, so it is called through QDialog; being virtual, it
    // still runs the file dialog's own version.
    static_cast<QDialog*>(files)->accept();
    // A dialog that refused the name (a wrong kind of file) is not left open.
    if (files->isVisible())
        files->reject();
}

void acceptModal(Session& session, QWidget* modal)
{
    // File dialogs and message boxes are QDialogs too, so they have to be tested before the
    // general case.
    if (qobject_cast<QFileDialog*>(modal)) {
        acceptFile(session, modal, "txt");
        return;
    }
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        for (QAbstractButton* button : box->buttons()) {
            const QMessageBox::ButtonRole role = box->buttonRole(button);
            if (role == QMessageBox::AcceptRole || role == QMessageBox::YesRole) {
                button->click();
                return;
            }
        }
        box->accept();
        return;
    }
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->accept();
        return;
    }
    modal->close();
}

// At most 12 characters of the row name are used: "abc_window_long" with serial 7 gives
// "Unplugabc_window_l7".
Session::Session(const Row& row, uint32_t serial)
    : row(row), serial(serial), name("Unplug" + row.name.substr(0, 12) + std::to_string(serial))
{
}

Session::~Session()
{
    // Threads end first, as they may still be using the device; the window is waited for last,
    // since the removal may be what closes it.
    joinThreads();
    if (deviceNamed(name))
        unplug(true);
    windowGone();
}

bool Session::plug()
{
    simhw::ISimHwLib* lib = simLibrary();
    if (!lib) {
        ADD_FAILURE() << "no simulated library";
        return false;
    }
    const bool added = offGuiThread([&] {
        if (row.infoType)
            lib->addFamilyDeviceOfInfoType(row.family.c_str(), name.c_str(), serial, row.infoType);
        else
            lib->addFamilyDevice(row.family.c_str(), name.c_str(), serial);
    });
    device = nullptr;
    // The device is looked up afresh on each poll, and it counts as found only once its menu entry
    // is there as well.
    const bool found = added && waitUntil([&] {
        device = deviceNamed(name);
        return device && menuEntry(device, row.menuEntry);
    });
    if (!found)
        ADD_FAILURE() << row.name << ": device " << name << " or its entry \"" << row.menuEntry << "\" did not come";
    return found;
}

std::set<QWidget*> Session::windowsOfRowClass() const
{
    std::set<QWidget*> found;
    // Compares class names through Qt's meta-objects, so no plug-in header is needed and derived
    // classes match.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits(row.windowClass.c_str()))
            found.insert(w);
    return found;
}

bool Session::openWindow()
{
    // Taken before the entry is called; otherwise a window left from an earlier plug could be
    // mistaken for the new one.
    const std::set<QWidget*> before = windowsOfRowClass();
    const zv::IMenuItem* entry = menuEntry(device, row.menuEntry);
    if (!entry) {
        ADD_FAILURE() << row.name << ": no menu entry";
        return false;
    }
    entry->callFunc();
    window = nullptr;
    const bool opened = waitUntil([&] {
        for (QWidget* w : windowsOfRowClass())
            if (!before.count(w) && w->isVisible())
                window = w;
        return !window.isNull();
    });
    if (!opened)
        ADD_FAILURE() << row.name << ": no new " << row.windowClass << " came";
    return opened;
}

bool Session::unplug(bool withEvents)
{
    simhw::ISimHwLib* lib = simLibrary();
    const auto run = [&] { lib->unplug(serial); };
    // The removal waits for a run of the window (bounded by the plug-in), while this thread
    // keeps drawing.
    const bool ended = withEvents ? offGuiThread(run, 60000) : offGuiThreadWithoutEvents(run, 60000);
    if (!ended)
        ADD_FAILURE() << row.name << ": the unplug did not end";
    // Cleared even after a timeout, so later steps fail with a message and do not use an old
    // pointer.
    device = nullptr;
    return ended;
}

bool Session::windowGone(int timeoutMs)
{
    // The QPointer turns null only on deletion, so a window that is merely hidden or closed still
    // counts as there.
    return waitUntil([&] { return window.isNull(); }, timeoutMs);
}

void Session::click(const char* buttonName)
{
    if (auto* button = child<QAbstractButton>(buttonName))
        button->click();
}

void Session::onThread(std::function<void()> fn)
{
    // Shared by the worker entry and the thread, so the flag stays valid for whichever lives
    // longer.
    auto done = std::make_shared<std::atomic<bool>>(false);
    mWorkers.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                  fn();
                                  *done = true;
                              }),
                              done});
}

void Session::acquire(uint32_t count, double seconds)
{
    // A null device, as after an unplug, also ends up in the failure below.
    auto* mpx = dynamic_cast<zv::IDevMpx*>(device);
    if (!mpx) {
        ADD_FAILURE() << row.name << ": not a pixel device";
        return;
    }
    // The core keeps the device until its runs end, also when it is unplugged meanwhile.
    onThread([mpx, count, seconds] { mpx->doSimpleAcquisition(count, seconds, 0, nullptr); });
}

// Polls the flag because std::thread::join() has no timeout. The limit holds per worker: three
// stuck threads at 30000 ms take up to 90 seconds.
bool Session::joinThreads(int timeoutMs)
{
    bool all = true;
    for (Worker& w : mWorkers) {
        if (waitUntil([&] { return w.done->load(); }, timeoutMs)) {
            w.thread.join();
        } else {
            ADD_FAILURE() << row.name << ": a device thread did not end";
            // Destroying a thread that is still joinable would terminate the program when the list
            // is cleared.
            w.thread.detach();
            all = false;
        }
    }
    mWorkers.clear();
    return all;
}

std::string Session::filePath(const std::string& suffix) const { return gDir + "/files/" + name + "." + suffix; }

} // namespace unplugtest

int main(int argc, char** argv)
{
    return corehost::testMain(
        argc, argv,
        [] {
            unplugtest::gDir = corehost::makeTestDir("/tmp/unplugtest_XXXXXX");
            if (!unplugtest::gDir.empty())
                std::filesystem::create_directories(unplugtest::gDir + "/files");
            return !unplugtest::gDir.empty();
        },
        [] { ::testing::AddGlobalTestEnvironment(new unplugtest::CoreEnvironment); },
        [] { corehost::removeDir(unplugtest::gDir); });
}
