#include "huescanhost.h"

#include <QApplication>
#include <QSettings>

#ifndef HS_SHOTS
#include <gtest/gtest.h>
#endif
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gui.h"
#include "zv/containers.h"
#include "zvcore.h"

namespace hstest {

namespace {

std::string gDir;
zv::IZarvo* gCore = nullptr;
ZarvoPro::GUI* gGui = nullptr;
int gFresh = 0;

} // namespace

std::string startCore()
{
    if (gDir.empty())
        return "no test folder";
    std::filesystem::create_directories(gDir + "/configs");
    std::filesystem::create_directories(gDir + "/logs");
    if (chdir(gDir.c_str()) != 0)
        return "cannot enter " + gDir;
    setenv("ZVSIMHW_DEVICES", "mpx2,tpx3,tpx2,tdi", 1);
    std::ofstream ini(gDir + "/zarvo.ini");
    ini << "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = true\n"
        << "FileDeviceWhenNoDevs = false\nAppDataDir = " << gDir << "\nConfigsDir = " << gDir
        << "/configs\nLogsDir = " << gDir << "/logs\n[Hwlibs]\nHwlibs = " << ZV_SIMHW_LIBRARY
        << "\n[Plugins]\nPlugins = \n[DevMpx]\nReadCfgOnInit = false\nWriteCfgOnClose = false\n";
    ini.close();
    gGui = new ZarvoPro::GUI();
    gGui->initialize();
    zvSetGui(gGui);
    std::string program = "hstest", option = "-i", path = gDir + "/zarvo.ini";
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

bool makeTestDir()
{
    char pattern[] = "/tmp/hstest_XXXXXX";
    if (!mkdtemp(pattern))
        return false;
    gDir = pattern;
    std::filesystem::create_directories(gDir + "/home");
    setenv("HOME", (gDir + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gDir + "/home").c_str(), 1);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(gDir + "/home"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(gDir + "/home"));
    return true;
}

zv::IZarvo* core() { return gCore; }
std::string testDir() { return gDir; }
std::string configsDir() { return gDir + "/configs"; }

std::string freshDir()
{
    std::string name = gDir + "/work" + std::to_string(++gFresh);
    std::filesystem::create_directories(name);
    return name;
}

void exitCore()
{
    zv::IZarvo* running = gCore;
    gCore = nullptr;
    if (running)
        zvExit(0);
}

zv::IDev* deviceOfType(int type)
{
    if (!gCore)
        return nullptr;
    zv::PtrList<zv::IDev*> list;
    gCore->deviceList(&list);
    for (uint32_t i = 0; i < list.size(); ++i)
        if (list.get(i)->deviceType() == type)
            return list.get(i);
    return nullptr;
}

zv::IDev* deviceNamed(const std::string& name)
{
    if (!gCore)
        return nullptr;
    zv::PtrList<zv::IDev*> list;
    gCore->deviceList(&list);
    for (uint32_t i = 0; i < list.size(); ++i)
        if (list.get(i)->fullName().rfind(name, 0) == 0)
            return list.get(i);
    return nullptr;
}

#ifndef HS_SHOTS
class CoreEnvironment : public ::testing::Environment
{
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

} // namespace hstest

#ifndef HS_SHOTS
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!hstest::makeTestDir())
        return 1;
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        ::testing::AddGlobalTestEnvironment(new hstest::CoreEnvironment);
        result = RUN_ALL_TESTS();
    }
    hstest::removeTestDir();
    return result;
}
#endif
