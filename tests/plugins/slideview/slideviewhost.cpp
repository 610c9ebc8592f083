// The test program's main: the offscreen Qt application of the GUI tests and the core started
// once in a temporary application directory without hardware libraries.
#include "slideviewhost.h"

#include "guitest.h"
#include "zvcore.h"

#ifndef SLIDEVIEW_SHOTS
#include <gtest/gtest.h>
#endif
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace slideviewtest {

namespace {
zv::IZarvo* gCore = nullptr;
std::string gDir;
} // namespace

std::string startCore()
{
    char pattern[] = "/tmp/slideview_XXXXXX";
    if (!mkdtemp(pattern))
        return "no temporary directory";
    gDir = pattern;
    std::filesystem::create_directories(gDir + "/home");
    setenv("HOME", (gDir + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gDir + "/home").c_str(), 1);
    std::filesystem::create_directories(gDir + "/configs");
    std::filesystem::create_directories(gDir + "/logs");
    if (chdir(gDir.c_str()) != 0)
        return "cannot enter " + gDir;
    std::ofstream ini(gDir + "/zarvo.ini");
    ini << "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = false\n"
        << "FileDeviceWhenNoDevs = false\nAppDataDir = " << gDir << "\nConfigsDir = " << gDir
        << "/configs\nLogsDir = " << gDir << "/logs\n[Hwlibs]\n[Plugins]\nPlugins = " << ZV_SLIDEVIEW_PLUGIN
        << "\n";
    ini.close();
    std::string program = "slideview", option = "-i", path = gDir + "/zarvo.ini";
    char* argv[] = {program.data(), option.data(), path.data(), nullptr};
    if (int started = zvInitialize(3, argv))
        return "core start " + std::to_string(started);
    gCore = zvGetZarvo();
    return gCore ? "" : "no core object";
}

void stopCore()
{
    if (gCore)
        zvExit(0);
    gCore = nullptr;
    std::error_code ignored;
    if (!gDir.empty())
        std::filesystem::remove_all(gDir, ignored);
}

zv::IZarvo* core()
{
    return gCore;
}

} // namespace slideviewtest

#ifndef SLIDEVIEW_SHOTS
namespace {
class CoreEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { ASSERT_EQ(slideviewtest::startCore(), ""); }
    void TearDown() override { slideviewtest::stopCore(); }
};
} // namespace

int main(int argc, char** argv)
{
    guitest::app();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new CoreEnvironment);
    return RUN_ALL_TESTS();
}

// The font library keeps caches for the life of the process, which a sanitizer build would
// report as leaks of every Qt program.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
#endif
