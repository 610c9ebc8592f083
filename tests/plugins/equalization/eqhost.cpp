#include "eqhost.h"

#include <QApplication>

#ifndef EQ_SHOTS
#include <gtest/gtest.h>
#endif
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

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
    std::filesystem::create_directories(gDir + "/configs");
    std::filesystem::create_directories(gDir + "/logs");
    if (chdir(gDir.c_str()) != 0)
        return "cannot enter " + gDir;
    // A test registered once per device set names its set at run time; the file device is
    // then left out, so that the set is all the core has.
    const char* devices = getenv("ZV_HOST_DEVICES");
    setenv("ZVSIMHW_DEVICES", devices ? devices : ZV_HOST_DEVICES, 1);
    const char* fileDevice = devices ? "false" : "true";
    std::ofstream ini(gDir + "/zarvo.ini");
    ini << "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = " << fileDevice << "\n"
        << "FileDeviceWhenNoDevs = false\nAppDataDir = " << gDir << "\nConfigsDir = " << gDir
        << "/configs\nLogsDir = " << gDir << "/logs\n[Hwlibs]\nHwlibs = " << ZV_SIMHW_LIBRARY
        << "\n[Plugins]\nPlugins = " << ZV_HOST_PLUGIN
        << "\n[DevMpx]\nReadCfgOnInit = false\nWriteCfgOnClose = false\n";
    ini.close();
    // ZV_HOST_NO_GUI set: the core runs without GUI services, as a script host would.
    if (!getenv("ZV_HOST_NO_GUI")) {
        gGui = new ZarvoPro::GUI();
        gGui->initialize();
        zvSetGui(gGui);
    }
    std::string program = "eqtest", option = "-i", path = gDir + "/zarvo.ini";
    char* argv[] = {program.data(), option.data(), path.data(), nullptr};
    if (int started = zvInitialize(3, argv))
        return "core start " + std::to_string(started);
    gCore = zvGetZarvo();
    return gCore ? "" : "no core object";
}

void removeTestDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(gDir, ignored);
}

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
    char pattern[] = "/tmp/eqtest_XXXXXX";
    if (!mkdtemp(pattern))
        return false;
    gDir = pattern;
    std::filesystem::create_directories(gDir + "/home");
    setenv("HOME", (gDir + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gDir + "/home").c_str(), 1);
    return true;
}

zv::IZarvo* core() { return gCore; }

void exitCore()
{
    zv::IZarvo* running = gCore;
    gCore = nullptr;
    if (running)
        zvExit(0);
}
zv::IGUI* gui() { return gGui; }
std::string configsDir() { return gDir + "/configs"; }

std::vector<zv::IDev*> devices()
{
    std::vector<zv::IDev*> all;
    if (!gCore)
        return all;
    zv::PtrList<zv::IDev*> list;
    gCore->deviceList(&list);
    for (uint32_t i = 0; i < list.size(); ++i)
        all.push_back(list.get(i));
    return all;
}

zv::IDev* deviceOfType(int type)
{
    for (zv::IDev* device : devices())
        if (device->deviceType() == type)
            return device;
    return nullptr;
}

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

bool offGuiThread(const std::function<void()>& fn, int timeoutMs)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([fn, done] {
        fn();
        *done = true;
    });
    const bool ended = waitUntil([&] { return done->load(); }, timeoutMs);
    if (ended)
        worker.join();
    else
        worker.detach();
    return ended;
}

std::vector<QWidget*> windowsOfClass(const char* className)
{
    std::vector<QWidget*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits(className))
            found.push_back(w);
    return found;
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
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!eqtest::makeTestDir())
        return 1;
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        ::testing::AddGlobalTestEnvironment(new eqtest::CoreEnvironment);
        result = RUN_ALL_TESTS();
    }
    // Also after a listing of the tests, and after what the application wrote at its end.
    eqtest::removeTestDir();
    return result;
}
#endif
