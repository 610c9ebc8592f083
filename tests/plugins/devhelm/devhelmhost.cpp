#include "devhelmhost.h"

#include <QApplication>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zv/IDevFile.h"
#include "zvcore.h"

namespace devhelmtest {

namespace {

std::string gDir;
zv::IZarvo* gCore = nullptr;
zv::IDevMpx* gSim = nullptr;
zv::IDevMpx* gFile = nullptr;

class CoreEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        char pattern[] = "/tmp/devhelm_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        gDir = pattern;
        std::filesystem::create_directories(gDir + "/configs");
        std::filesystem::create_directories(gDir + "/logs");
        // The file device keeps its own files in the working directory.
        ASSERT_EQ(chdir(gDir.c_str()), 0);
        setenv("ZVSIMHW_DEVICES", "mpx3", 1);
        std::ofstream ini(gDir + "/zarvo.ini");
        ini << "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = true\n"
            << "FileDeviceWhenNoDevs = false\nAppDataDir = " << gDir << "\nConfigsDir = " << gDir
            << "/configs\nLogsDir = " << gDir << "/logs\n[Hwlibs]\nHwlibs = " << ZV_SIMHW_LIBRARY
            << "\n[Plugins]\n[DevMpx]\nReadCfgOnInit = false\nWriteCfgOnClose = false\n";
        ini.close();
        std::string program = "devhelm", option = "-i", path = gDir + "/zarvo.ini";
        char* argv[] = {program.data(), option.data(), path.data(), nullptr};
        ASSERT_EQ(zvInitialize(3, argv), 0);
        gCore = zvGetZarvo();
        ASSERT_NE(gCore, nullptr);
        zv::PtrList<zv::IDev*> devices;
        gCore->deviceList(&devices);
        for (uint32_t i = 0; i < devices.size(); ++i) {
            auto* mpx = dynamic_cast<zv::IDevMpx*>(devices.get(i));
            if (!mpx)
                continue;
            if (dynamic_cast<zv::IDevFile*>(mpx))
                gFile = mpx;
            else if (mpx->deviceType() == ZV_DEVTYPE_MPX3)
                gSim = mpx;
        }
        ASSERT_NE(gSim, nullptr);
        ASSERT_NE(gFile, nullptr);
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

} // namespace

zv::IZarvo* core() { return gCore; }
zv::IDevMpx* simDevice() { return gSim; }
zv::IDevMpx* fileDevice() { return gFile; }
const std::string& appDir() { return gDir; }

} // namespace devhelmtest

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new devhelmtest::CoreEnvironment);
    return RUN_ALL_TESTS();
}
