#include "swhost.h"

#include <QApplication>

#ifndef SW_SHOTS
#include <gtest/gtest.h>
#endif
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "databuff.h"
#include "gui.h"
#include "zv/IDataMgr.h"
#include "zv/containers.h"
#include "zvcore.h"

namespace swtest {

namespace {

std::string gDir;
zv::IZarvo* gCore = nullptr;
std::mutex gSplashLock;
std::vector<std::string> gSplash;

class RecordingGui : public ZarvoPro::GUI {
public:
    void setSplashMessage(const char* message) override
    {
        {
            std::lock_guard<std::mutex> hold(gSplashLock);
            gSplash.emplace_back(message ? message : "");
        }
        ZarvoPro::GUI::setSplashMessage(message);
    }
};

RecordingGui* gGui = nullptr;

} // namespace

std::string startCore()
{
    if (gDir.empty())
        return "no test folder";
    std::filesystem::create_directories(gDir + "/configs");
    std::filesystem::create_directories(gDir + "/logs");
    if (chdir(gDir.c_str()) != 0)
        return "cannot enter " + gDir;
    setenv("ZVSIMHW_DEVICES", "mpx2,mpx3,motor", 1);
    std::ofstream ini(gDir + "/zarvo.ini");
    ini << "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = true\n"
        << "FileDeviceWhenNoDevs = false\nAppDataDir = " << gDir << "\nConfigsDir = " << gDir
        << "/configs\nLogsDir = " << gDir << "/logs\n[Hwlibs]\nHwlibs = " << ZV_SIMHW_LIBRARY
        << "\n[Plugins]\nPlugins = " << ZV_SIEVEWORKS_PLUGIN
        << "\n[DevMpx]\nReadCfgOnInit = false\nWriteCfgOnClose = false\n";
    ini.close();
    gGui = new RecordingGui();
    gGui->initialize();
    zvSetGui(gGui);
    std::string program = "swtest", option = "-i", path = gDir + "/zarvo.ini";
    char* argv[] = {program.data(), option.data(), path.data(), nullptr};
    if (int started = zvInitialize(3, argv))
        return "core start " + std::to_string(started);
    gCore = zvGetZarvo();
    return gCore ? "" : "no core object";
}

void removeTestDir()
{
    std::error_code ignored;
    if (!gDir.empty())
        std::filesystem::remove_all(gDir, ignored);
}

#ifndef SW_SHOTS
class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(startCore(), ""); }
    void TearDown() override
    {
        exitCore();
        if (gGui)
            gGui->destroyWidgets();
    }
};
#endif

bool makeTestDir()
{
    char pattern[] = "/tmp/swtest_XXXXXX";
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
std::string testDir() { return gDir; }
std::string configsDir() { return gDir + "/configs"; }

std::string freshDir(const std::string& name)
{
    std::string dir = gDir + "/t_" + name;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directories(dir);
    return dir;
}

std::vector<zv::IDev*> devices()
{
    std::vector<zv::IDev*> all;
    if (!gCore)
        return all;
    zv::PtrList<zv::IDev*> list;
    gCore->deviceList(&list);
    return list.vect();
}

zv::IDev* deviceOfType(int type)
{
    for (zv::IDev* device : devices())
        if (device->deviceType() == type)
            return device;
    return nullptr;
}

zv::IDevMpx* pixelDevice(int type) { return dynamic_cast<zv::IDevMpx*>(deviceOfType(type)); }

std::vector<std::string> splashTexts()
{
    std::lock_guard<std::mutex> hold(gSplashLock);
    return gSplash;
}

void clearSplashTexts()
{
    std::lock_guard<std::mutex> hold(gSplashLock);
    gSplash.clear();
}

bool splashHas(const std::string& text)
{
    for (const std::string& s : splashTexts())
        if (s.find(text) != std::string::npos)
            return true;
    return false;
}

zv::IMpxFrame* makeFrame(uint32_t width, uint32_t height, const std::vector<double>& values, uint8_t type)
{
    zv::IMpxFrame* frame = gCore->dataMgr()->createFrame(width, height, ZV_FRAMETYPE_DOUBLE);
    if (!frame)
        return nullptr;
    double* p = frame->dataDouble();
    for (size_t i = 0; i < values.size() && i < frame->size(); ++i)
        p[i] = values[i];
    if (type != ZV_FRAMETYPE_DOUBLE)
        frame->setFrameType(type);
    return frame;
}

std::vector<double> valuesOf(zv::IMpxFrame* frame)
{
    std::vector<double> out;
    if (!frame)
        return out;
    zv::DataBuff<double> copy;
    if (frame->dataCopy(&copy, ZV_FRAMETYPE_DOUBLE) == 0)
        out.assign(copy.data(), copy.data() + copy.size());
    return out;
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

} // namespace swtest

#ifndef SW_SHOTS
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!swtest::makeTestDir())
        return 1;
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        ::testing::AddGlobalTestEnvironment(new swtest::CoreEnvironment);
        result = RUN_ALL_TESTS();
    }
    swtest::removeTestDir();
    return result;
}
#endif
