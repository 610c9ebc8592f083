/*
 * Starts one core for the whole process and sorts its devices into file-scope pointers, which the
 * accessors hand to tests and screenshot programs. Test builds go through a GoogleTest environment
 * that creates the folder, starts the core before the first test and tears both down after the
 * last. With DEVHELM_SHOTS defined, the caller supplies the folder and calls startCoreForShots
 * instead. The accessors return null until the start has filled the pointers.
 */
#include "devhelmhost.h"

#include "devctrlmpx.h"

#ifndef DEVHELM_SHOTS
#include "coretestmain.h"
#include "modalscript.h"
#endif
#include <stdlib.h>

#include "zv/IDevFile.h"
#include "zv/IDevMpx2.h"
#include "zvcore.h"

namespace devhelmtest {

namespace {

std::string gDir;
zv::IZarvo* gCore = nullptr;
// These device pointers are not reset when the core exits, so use them only while it runs.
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
    // Set before the core starts; the final 1 replaces any inherited value.
    setenv("ZVSIMHW_DEVICES", "mpx3,mpx3:3,mpx2,tpx3,tpx3:3,mxr", 1);
    corehost::CoreIni ini;
    ini.hwlibs = ZV_SIMHW_LIBRARY;
    const std::string failed = corehost::startCore(gDir, "devhelm", ini, &gCore);
    if (!failed.empty())
        return failed;
    for (zv::IDev* device : corehost::devices(gCore)) {
        auto* mpx = dynamic_cast<zv::IDevMpx*>(device);
        if (!mpx)
            continue;
        // The file test comes first, so a file device is never sorted by its type and chip count.
        // Timepix and MXR share ZV_DEVTYPE_MPX2, so the MXR branch must stay after the isTimepix()
        // one.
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
    // Only these four are required: the Timepix3 and MXR pointers can still be null after a
    // successful start.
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
        const std::string dir = corehost::makeTempDir("/tmp/devhelm_XXXXXX");
        ASSERT_NE(dir, "");
        const std::string failed = startIn(dir);
        // A fatal failure here makes GoogleTest skip the tests but still call TearDown, which
        // copes with a null core and an empty folder name.
        ASSERT_EQ(failed, "");
    }
    void TearDown() override
    {
        // As the plug-in's close does: controllers let go while their runs or stops still ran
        // are freed once those have ended.
        PluginDevhelm::endControllerJobs(5000);
        corehost::exitCore(&gCore);
        // Removed last, since the core's configurations and logs lie in this folder.
        corehost::removeDir(gDir);
    }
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
// GoogleTest takes ownership of the environment and the listener and deletes them.
int main(int argc, char** argv)
{
    // The environment makes the folder and removes it.
    return corehost::testMain(argc, argv, {}, [] {
        ::testing::AddGlobalTestEnvironment(new devhelmtest::CoreEnvironment);
        ::testing::UnitTest::GetInstance()->listeners().Append(new devhelmtest::ModalWatchdog);
    }, {});
}
#endif
