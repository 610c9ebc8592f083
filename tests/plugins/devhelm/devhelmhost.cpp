#include "devhelmhost.h"

#include <QApplication>

#ifndef DEVHELM_SHOTS
#include <gtest/gtest.h>

#include <memory>

#include "modalscript.h"
#endif
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zv/IDevFile.h"
#include "zv/IDevMpx2.h"
#include "zvcore.h"

namespace devhelmtest {

namespace {

std::string gDir;
zv::IZarvo* gCore = nullptr;
zv::IDevMpx* gSim = nullptr;
zv::IDevMpx* gFile = nullptr;
zv::IDevMpx* gSim3 = nullptr;
zv::IDevMpx* gTimepix = nullptr;
zv::IDevMpx* gTimepix3 = nullptr;
zv::IDevMpx* gTimepix3Chips3 = nullptr;
zv::IDevMpx* gMxr = nullptr;

// Starts the core in dir (created, also the working directory, where the file device keeps
// its own files). 0, or a note of what failed.
std::string startIn(const std::string& dir)
{
    gDir = dir;
    std::filesystem::create_directories(gDir + "/configs");
    std::filesystem::create_directories(gDir + "/logs");
    if (chdir(gDir.c_str()) != 0)
        return "cannot enter " + gDir;
    setenv("ZVSIMHW_DEVICES", "mpx3,mpx3:3,mpx2,tpx3,tpx3:3,mxr", 1);
    std::ofstream ini(gDir + "/zarvo.ini");
    ini << "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = true\n"
        << "FileDeviceWhenNoDevs = false\nAppDataDir = " << gDir << "\nConfigsDir = " << gDir
        << "/configs\nLogsDir = " << gDir << "/logs\n[Hwlibs]\nHwlibs = " << ZV_SIMHW_LIBRARY
        << "\n[Plugins]\n[DevMpx]\nReadCfgOnInit = false\nWriteCfgOnClose = false\n";
    ini.close();
    std::string program = "devhelm", option = "-i", path = gDir + "/zarvo.ini";
    char* argv[] = {program.data(), option.data(), path.data(), nullptr};
    if (int started = zvInitialize(3, argv))
        return "core start " + std::to_string(started);
    gCore = zvGetZarvo();
    if (!gCore)
        return "no core object";
    zv::PtrList<zv::IDev*> devices;
    gCore->deviceList(&devices);
    for (uint32_t i = 0; i < devices.size(); ++i) {
        auto* mpx = dynamic_cast<zv::IDevMpx*>(devices.get(i));
        if (!mpx)
            continue;
        if (dynamic_cast<zv::IDevFile*>(mpx))
            gFile = mpx;
        else if (mpx->deviceType() == ZV_DEVTYPE_MPX3 && mpx->chipCount() == 1)
            gSim = mpx;
        else if (mpx->deviceType() == ZV_DEVTYPE_MPX3 && mpx->chipCount() == 3)
            gSim3 = mpx;
        else if (mpx->deviceType() == ZV_DEVTYPE_MPX2 && dynamic_cast<zv::IDevMpx2*>(mpx)->isTimepix())
            gTimepix = mpx;
        else if (mpx->deviceType() == ZV_DEVTYPE_MPX2)
            gMxr = mpx;
        else if (mpx->deviceType() == ZV_DEVTYPE_TPX3 && mpx->chipCount() == 1)
            gTimepix3 = mpx;
        else if (mpx->deviceType() == ZV_DEVTYPE_TPX3 && mpx->chipCount() == 3)
            gTimepix3Chips3 = mpx;
    }
    if (!gSim || !gFile || !gSim3 || !gTimepix)
        return "simulated or file device missing";
    return "";
}

#ifndef DEVHELM_SHOTS
class CoreEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        char pattern[] = "/tmp/devhelm_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string failed = startIn(pattern);
        ASSERT_EQ(failed, "");
    }
    void TearDown() override
    {
        if (gCore)
            zvExit(0);
        gCore = nullptr;
        std::error_code ignored;
        std::filesystem::remove_all(gDir, ignored);
    }
};

// Every test runs beside a script without steps: a modal window that stays open long with
// nothing driving it (one that a test's own timer missed, or of a kind it did not expect)
// fails the test and is closed, instead of holding the test until ctest kills it.
class ModalWatchdog : public ::testing::EmptyTestEventListener
{
public:
    void OnTestStart(const ::testing::TestInfo&) override { mScript = std::make_unique<ModalScript>(15000); }
    void OnTestEnd(const ::testing::TestInfo&) override { mScript.reset(); }

private:
    std::unique_ptr<ModalScript> mScript;
};
#endif

} // namespace

zv::IZarvo* startCoreForShots(const char* dir) { return startIn(dir).empty() ? gCore : nullptr; }

zv::IZarvo* core() { return gCore; }
zv::IDevMpx* simDevice() { return gSim; }
zv::IDevMpx* fileDevice() { return gFile; }
zv::IDevMpx* simDevice3Chips() { return gSim3; }
zv::IDevMpx* timepixDevice() { return gTimepix; }
zv::IDevMpx* timepix3Device() { return gTimepix3; }
zv::IDevMpx* timepix3Device3Chips() { return gTimepix3Chips3; }
zv::IDevMpx* mxrDevice() { return gMxr; }
const std::string& appDir() { return gDir; }

} // namespace devhelmtest

#ifndef DEVHELM_SHOTS
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new devhelmtest::CoreEnvironment);
    ::testing::UnitTest::GetInstance()->listeners().Append(new devhelmtest::ModalWatchdog);
    return RUN_ALL_TESTS();
}
#endif
