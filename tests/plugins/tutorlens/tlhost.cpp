/*
 * Runs a test program around one shared core. main creates the folder and registers the
 * environment, whose SetUp starts the core there and looks up the two simulated detectors. The
 * accessors hand out those same pointers to the tests and give null until SetUp has run.
 */
#include "tlhost.h"

#include <stdlib.h>

#include <filesystem>

#include "coretestmain.h"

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

// Returns an empty string on success, otherwise the reason, which SetUp prints as a failed
// comparison.
std::string startIn(const std::string& dir)
{
    gDir = dir;
    // Set before the core starts; the final 1 replaces a value inherited from the shell.
    setenv("ZVSIMHW_DEVICES", "mpx2,tpx3", 1);
    corehost::CoreIni ini;
    ini.fileDevice = false;
    ini.hwlibs = ZV_SIMHW_LIBRARY;
    const std::string failed = corehost::startCore(gDir, "tutorlens", ini, &gCore);
    if (!failed.empty())
        return failed;
    // Devices that fail the cast are skipped; with several of one type the last one wins.
    for (zv::IDev* device : corehost::devices(gCore)) {
        auto* mpx = dynamic_cast<zv::IDevMpx*>(device);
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
    void TearDown() override { corehost::exitCore(&gCore); }
};

} // namespace

zv::IZarvo* core() { return gCore; }
zv::IDevMpx* timepixDevice() { return gTimepix; }
zv::IDevMpx* timepix3Device() { return gTimepix3; }
const std::string& appDir() { return gDir; }

std::string freshDir(const std::string& name)
{
    const std::string dir = gDir + "/t/" + name;
    // Removal errors are dropped, whereas create_directories throws on failure and also makes the
    // parent "t".
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace tltest

// googletest takes ownership of the environment and the listener, so neither is deleted here.
int main(int argc, char** argv)
{
    // The folder is known before the environment starts the core in it.
    return corehost::testMain(
        argc, argv,
        [] {
            tltest::gDir = corehost::makeTestDir("/tmp/tutorlens_XXXXXX");
            return !tltest::gDir.empty();
        },
        [] {
            ::testing::AddGlobalTestEnvironment(new tltest::CoreEnvironment);
            ::testing::UnitTest::GetInstance()->listeners().Append(new devhelmtest::ModalWatchdog);
        },
        [] { corehost::removeDir(tltest::gDir); });
}
