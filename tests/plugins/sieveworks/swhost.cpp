/*
 * Keeps one core, one GUI object and one test folder for the whole process and gives the tests
 * access to them. The folder must be made before startCore(), which stores the core and the GUI
 * object in the globals that the other functions read. Splash texts pass through the recording GUI
 * into a locked list that the tests search and clear.
 */
#include "swhost.h"

#include <QApplication>

#ifndef SW_SHOTS
#include "coretestmain.h"
#endif
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <mutex>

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
            // The lock covers the recording alone; it is released before the base call, so a
            // splash text set from within that call could not deadlock.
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
    setenv("ZVSIMHW_DEVICES", "mpx2,mpx3,motor", 1);
    corehost::CoreIni ini;
    ini.hwlibs = ZV_SIMHW_LIBRARY;
    ini.plugins = ZV_SIEVEWORKS_PLUGIN;
    return corehost::startCore(gDir, "swtest", ini, &gCore, [] {
        gGui = new RecordingGui();
        gGui->initialize();
        zvSetGui(gGui);
    });
}

void removeTestDir() { corehost::removeDir(gDir); }

#ifndef SW_SHOTS
class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(startCore(), ""); }
    void TearDown() override
    {
        exitCore();
        // The GUI object stays null when startCore() returns early, for example without a test
        // folder.
        if (gGui)
            gGui->destroyWidgets();
    }
};
#endif

bool makeTestDir()
{
    gDir = corehost::makeTestDir("/tmp/swtest_XXXXXX");
    return !gDir.empty();
}

zv::IZarvo* core() { return gCore; }
void exitCore() { corehost::exitCore(&gCore); }
zv::IGUI* gui() { return gGui; }
std::string testDir() { return gDir; }
std::string configsDir() { return gDir + "/configs"; }

std::string freshDir(const std::string& name)
{
    std::string dir = gDir + "/t_" + name;
    std::error_code ignored;
    // A folder left by an earlier call with the same name is emptied, so each name should belong
    // to one use.
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directories(dir);
    return dir;
}

std::vector<zv::IDev*> devices() { return corehost::devices(gCore); }

zv::IDev* deviceOfType(int type) { return corehost::deviceOfType(gCore, type); }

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
    // Searches a copy, so the lock is not held during the comparison.
    for (const std::string& s : splashTexts())
        if (s.find(text) != std::string::npos)
            return true;
    return false;
}

zv::IMpxFrame* makeFrame(uint32_t width, uint32_t height, const std::vector<double>& values, uint8_t type)
{
    // The frame is filled as doubles and converted last, so one loop serves the other pixel types
    // too. Surplus values are ignored: five values for a 2 x 2 frame write four pixels.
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
    // A null frame and a failed copy both give an empty vector.
    if (frame->dataCopy(&copy, ZV_FRAMETYPE_DOUBLE) == 0)
        out.assign(copy.data(), copy.data() + copy.size());
    return out;
}

} // namespace swtest

#ifndef SW_SHOTS
int main(int argc, char** argv)
{
    return corehost::testMain(
        argc, argv, swtest::makeTestDir,
        [] { ::testing::AddGlobalTestEnvironment(new swtest::CoreEnvironment); }, swtest::removeTestDir);
}
#endif
