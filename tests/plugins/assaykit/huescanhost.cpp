/*
 * Keeps one core, its GUI object and one temporary folder in variables that the helpers here
 * share. The order of calls matters: makeTestDir() sets the folder, startCore() returns an error
 * text without it, and exitCore() comes before removeTestDir(). With HS_SHOTS defined, the test
 * environment and main() drop out, and a program with its own main() makes these calls itself.
 */
#include "huescanhost.h"

#include <QApplication>
#include <QSettings>

#ifndef HS_SHOTS
#include "coretestmain.h"
#endif
#include <stdlib.h>

#include <filesystem>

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
    setenv("ZVSIMHW_DEVICES", "mpx2,tpx3,tpx2,tdi,mpx3", 1);
    corehost::CoreIni ini;
    ini.hwlibs = ZV_SIMHW_LIBRARY;
    ini.plugins = "";
    return corehost::startCore(gDir, "hstest", ini, &gCore, [] {
        gGui = new ZarvoPro::GUI();
        gGui->initialize();
        zvSetGui(gGui);
    });
}

void removeTestDir() { corehost::removeDir(gDir); }

bool makeTestDir()
{
    gDir = corehost::makeTestDir("/tmp/hstest_XXXXXX");
    if (gDir.empty())
        return false;
    // QSettings keeps a path per format, so both are redirected, before any settings object exists
    // that would keep the old one.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(gDir + "/home"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(gDir + "/home"));
    return true;
}

zv::IZarvo* core() { return gCore; }
std::string testDir() { return gDir; }
std::string configsDir() { return gDir + "/configs"; }

std::string freshDir()
{
    // Counts up before use: the first call gives work1, the second work2.
    std::string name = gDir + "/work" + std::to_string(++gFresh);
    std::filesystem::create_directories(name);
    return name;
}

void exitCore() { corehost::exitCore(&gCore); }

zv::IDev* deviceOfType(int type) { return corehost::deviceOfType(gCore, type); }

zv::IDev* deviceNamed(const std::string& name)
{
    // Searching backwards from position 0 can match only at the start, so an empty name selects
    // the first device.
    for (zv::IDev* device : corehost::devices(gCore))
        if (device->fullName().rfind(name, 0) == 0)
            return device;
    return nullptr;
}

#ifndef HS_SHOTS
class CoreEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { ASSERT_EQ(startCore(), ""); }
    void TearDown() override
    {
        // The core exits while the GUI object's widgets still exist; gGui stays null if
        // startCore() returned early.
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
    return corehost::testMain(
        argc, argv, hstest::makeTestDir,
        [] { ::testing::AddGlobalTestEnvironment(new hstest::CoreEnvironment); }, hstest::removeTestDir);
}
#endif
