// The test program's main: the offscreen Qt application of the GUI tests and the core started
// once in a temporary application directory without hardware libraries.
#include "slideviewhost.h"

#include "guitest.h"
#include "zvcore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace slideviewtest {

namespace {
zv::IZarvo* gCore = nullptr;
std::string gDir;

class CoreEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        char pattern[] = "/tmp/slideview_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        gDir = pattern;
        std::filesystem::create_directories(gDir + "/home");
        setenv("HOME", (gDir + "/home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (gDir + "/home").c_str(), 1);
        std::filesystem::create_directories(gDir + "/configs");
        std::filesystem::create_directories(gDir + "/logs");
        ASSERT_EQ(chdir(gDir.c_str()), 0);
        std::ofstream ini(gDir + "/zarvo.ini");
        ini << "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nFileDevice = false\n"
            << "FileDeviceWhenNoDevs = false\nAppDataDir = " << gDir << "\nConfigsDir = " << gDir
            << "/configs\nLogsDir = " << gDir << "/logs\n[Hwlibs]\n[Plugins]\nPlugins = " << ZV_SLIDEVIEW_PLUGIN
            << "\n";
        ini.close();
        std::string program = "slideview", option = "-i", path = gDir + "/zarvo.ini";
        char* argv[] = {program.data(), option.data(), path.data(), nullptr};
        ASSERT_EQ(zvInitialize(3, argv), 0);
        gCore = zvGetZarvo();
        ASSERT_NE(gCore, nullptr);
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

zv::IZarvo* core()
{
    return gCore;
}

} // namespace slideviewtest

int main(int argc, char** argv)
{
    guitest::app();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new slideviewtest::CoreEnvironment);
    return RUN_ALL_TESTS();
}

// The font library keeps caches for the life of the process, which a sanitizer build would
// report as leaks of every Qt program.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
