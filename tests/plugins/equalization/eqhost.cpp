#include "eqhost.h"

#include <QApplication>

#ifndef EQ_SHOTS
#include "coretestmain.h"
#endif
#include <stdlib.h>

#include <cstdio>

#include "gui.h"
#include "zv/containers.h"
#include "zvcore.h"

// A test program of another plug-in names its own module here.
#ifndef ZV_HOST_PLUGIN
#define ZV_HOST_PLUGIN ZV_EQUALIZATION_PLUGIN
#endif

// ... and the simulated devices it wants, when they differ.
#ifndef ZV_HOST_DEVICES
#define ZV_HOST_DEVICES "mpx2,mpx3,tpx3,tpx2,kv,motor"
#endif

namespace eqtest {

namespace {

std::string gDir;
zv::IZarvo* gCore = nullptr;
ZarvoPro::GUI* gGui = nullptr;

} // namespace

// Starts the core in the test folder with the GUI services object handed over: "" or a note
// of what failed.
std::string startCore()
{
    if (gDir.empty())
        return "no test folder";
    // A test registered once per device set names its set at run time; the file device is
    // then left out, so that the set is all the core has.
    const char* devices = getenv("ZV_HOST_DEVICES");
    setenv("ZVSIMHW_DEVICES", devices ? devices : ZV_HOST_DEVICES, 1);
    corehost::CoreIni ini;
    ini.fileDevice = !devices;
    ini.hwlibs = ZV_SIMHW_LIBRARY;
    ini.plugins = ZV_HOST_PLUGIN;
#ifdef ZV_HOST_START_OFF_GUI
    ini.startOffGuiThread = true;
#endif
    return corehost::startCore(gDir, "eqtest", ini, &gCore, [] {
        // ZV_HOST_NO_GUI set: the core runs without GUI services, as a script host would.
        if (!getenv("ZV_HOST_NO_GUI")) {
            gGui = new ZarvoPro::GUI();
            gGui->initialize();
            zvSetGui(gGui);
        }
    });
}

void removeTestDir() { corehost::removeDir(gDir); }

#ifndef EQ_SHOTS
class CoreEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { ASSERT_EQ(startCore(), ""); }
    void TearDown() override
    {
        exitCore();
        if (gGui)
            gGui->destroyWidgets();
        // The GUI object may outlive the application; it is left to the process end.
        removeTestDir();
    }
};
#endif

// The test program's folder, made before the Qt application so that its settings land there.
bool makeTestDir()
{
    gDir = corehost::makeTestDir("/tmp/eqtest_XXXXXX");
    return !gDir.empty();
}

zv::IZarvo* core() { return gCore; }

void exitCore() { corehost::exitCore(&gCore); }
void exitCoreAsTheProgramDoes() { corehost::exitCore(&gCore, 1); }
zv::IGUI* gui() { return gGui; }
std::string configsDir() { return gDir + "/configs"; }

std::vector<zv::IDev*> devices() { return corehost::devices(gCore); }

zv::IDev* deviceOfType(int type) { return corehost::deviceOfType(gCore, type); }

const zv::IMenuItem* menuEntry(zv::IDev* device, const char* name)
{
    return childEntry(device ? device->menu() : nullptr, name);
}

const zv::IMenuItem* childEntry(zv::IMenuItem* root, const char* name)
{
    if (!root)
        return nullptr;
    zv::PtrList<const zv::IMenuItem*> children;
    root->children(&children);
    for (uint32_t i = 0; i < children.size(); ++i)
        if (std::string(children.get(i)->name()) == name)
            return children.get(i);
    return nullptr;
}

std::vector<QWidget*> windowsOfClass(const char* className)
{
    std::vector<QWidget*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits(className))
            found.push_back(w);
    return found;
}

QWidget* openMenuWindow(zv::IDev* device, const char* entry, const char* className)
{
    const zv::IMenuItem* item = menuEntry(device, entry);
    if (!item) {
        fprintf(stderr, "no menu item\n");
        return nullptr;
    }
    item->callFunc();
    std::vector<QWidget*> windows = windowsOfClass(className);
    if (windows.empty()) {
        fprintf(stderr, "no window\n");
        return nullptr;
    }
    return windows.front();
}

int shotsMain(int argc, char** argv, const std::function<int(const std::string& out)>& shoot)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    if (!makeTestDir())
        return 1;
    int result = 1;
    {
        QApplication app(argc, argv);
        const std::string failed = startCore();
        if (failed.empty())
            result = shoot(out);
        else
            fprintf(stderr, "%s\n", failed.c_str());
        exitCore();
    }
    removeTestDir();
    return result;
}

} // namespace eqtest

#ifndef EQ_SHOTS
int main(int argc, char** argv)
{
    // The folder is also removed after a listing of the tests, and after what the application
    // wrote at its end.
    return corehost::testMain(
        argc, argv, eqtest::makeTestDir,
        [] { ::testing::AddGlobalTestEnvironment(new eqtest::CoreEnvironment); }, eqtest::removeTestDir);
}
#endif
