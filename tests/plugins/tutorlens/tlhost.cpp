#include "tlhost.h"

#include <QApplication>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "modalscript.h"
#include "zv/IDevMpx2.h"
#include "zv/containers.h"
#include "zvcore.h"

namespace tltest {

namespace {

std::string gDir;
zv::IZarvo* gCore = nullptr;
zv::IDevMpx* gTimepix = nullptr;
zv::IDevMpx* gTimepix3 = nullptr;

std::string startIn(const std::string& dir)
{
    gDir = dir;
    std::filesystem::create_directories(gDir + "/configs");
    std::filesystem::create_directories(gDir + "/logs");
    if (chdir(gDir.c_str()) != 0)
        return "cannot enter " + gDir;
    setenv("ZVSIMHW_DEVICES", "mpx2,tpx3", 1);
    std::ofstream ini(gDir + "/zarvo.ini");
    ini << "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = false\n"
        << "FileDeviceWhenNoDevs = false\nAppDataDir = " << gDir << "\nConfigsDir = " << gDir
        << "/configs\nLogsDir = " << gDir << "/logs\n[Hwlibs]\nHwlibs = " << ZV_SIMHW_LIBRARY
        << "\n[Plugins]\n[DevMpx]\nReadCfgOnInit = false\nWriteCfgOnClose = false\n";
    ini.close();
    std::string program = "tutorlens", option = "-i", path = gDir + "/zarvo.ini";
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
        if (mpx && mpx->deviceType() == ZV_DEVTYPE_MPX2)
            gTimepix = mpx;
        else if (mpx && mpx->deviceType() == ZV_DEVTYPE_TPX3)
            gTimepix3 = mpx;
    }
    if (!gTimepix || !gTimepix3)
        return "simulated devices missing";
    return "";
}

class CoreEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { ASSERT_EQ(startIn(gDir), ""); }
    void TearDown() override
    {
        if (gCore)
            zvExit(0);
        gCore = nullptr;
    }
};

// A modal window that nothing answers fails its test and is closed.
class ModalWatchdog : public ::testing::EmptyTestEventListener
{
public:
    void OnTestStart(const ::testing::TestInfo&) override
    {
        mScript = std::make_unique<devhelmtest::ModalScript>(15000);
    }
    void OnTestEnd(const ::testing::TestInfo&) override { mScript.reset(); }

private:
    std::unique_ptr<devhelmtest::ModalScript> mScript;
};

} // namespace

zv::IZarvo* core() { return gCore; }
zv::IDevMpx* timepixDevice() { return gTimepix; }
zv::IDevMpx* timepix3Device() { return gTimepix3; }
const std::string& appDir() { return gDir; }

std::string freshDir(const std::string& name)
{
    const std::string dir = gDir + "/t/" + name;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace tltest

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    char pattern[] = "/tmp/tutorlens_XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string dir = pattern;
    std::filesystem::create_directories(dir + "/home");
    setenv("HOME", (dir + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/home").c_str(), 1);
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        // The folder is known before the environment starts the core in it.
        tltest::gDir = dir;
        ::testing::AddGlobalTestEnvironment(new tltest::CoreEnvironment);
        ::testing::UnitTest::GetInstance()->listeners().Append(new tltest::ModalWatchdog);
        result = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return result;
}
