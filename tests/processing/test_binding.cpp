// The processing library's binding of the core: loading stand-in core libraries that lack an
// entry point or fail to start, the real core with an ini of its own, the family wrappers
// sharing one core object, and the copies of last-error texts into caller buffers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "procapi.h"
#include "procfixture.h"
#include "zv/IZarvo.h"
#include "zvproc.h"

using proctest::TempDir;

namespace {

// Each test starts without a core and with its own trace file for the stand-ins.
class BindingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zvpUnloadZarvoCore();
        zvpSetIZarvo(nullptr);
        tracePath = dir.file("trace.txt");
        setenv("PROCSTUB_TRACE", tracePath.c_str(), 1);
    }
    void TearDown() override
    {
        zvpUnloadZarvoCore();
        zvpSetIZarvo(nullptr);
        unsetenv("PROCSTUB_TRACE");
    }
    std::vector<std::string> trace() const
    {
        std::vector<std::string> lines;
        std::istringstream in(proctest::readText(tracePath));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    TempDir dir;
    std::string tracePath;
};

std::string lastError()
{
    char text[256];
    EXPECT_EQ(zvpGetLastError(text, sizeof text), 0);
    return text;
}

using FamilyLastError = int (*)(ZvpHandle, char*, unsigned);

std::string familyError(FamilyLastError get, ZvpHandle handle = nullptr)
{
    char text[256];
    EXPECT_EQ(get(handle, text, sizeof text), 0);
    return text;
}

} // namespace

TEST_F(BindingTest, RefusedLibrariesLeaveNoCore)
{
    struct Case {
        const char* path;
        const char* error;
        std::vector<std::string> trace;
    };
    const std::string missing = dir.file("nothere/zvcore.so");
    const std::vector<Case> cases = {
        {missing.c_str(), "zvcore library not found !", {}},
        // zvSetGui is never called, yet a core without it is not a complete core.
        {PROCSTUB_NOSETGUI, "ZvCore library is corrupted", {}},
        {PROCSTUB_INITFAILS, "Cannot initialize zvcore library", {"getzarvo", "init 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::filesystem::remove(tracePath);
        testing::internal::CaptureStderr();
        EXPECT_EQ(zvpLoadZarvoCore(c.path, 0, nullptr), ZVP_ERR_GENERAL);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(lastError(), c.error);
        EXPECT_EQ(trace(), c.trace);
        EXPECT_EQ(zvpGetIZarvo(), nullptr);
        if (c.path == missing) {
            EXPECT_EQ(err.rfind("Cannot load library \"" + missing + "\": ", 0), 0u) << err;
        }
        // Nothing is left loaded: unloading has nothing to end.
        EXPECT_EQ(zvpUnloadZarvoCore(), 0);
        EXPECT_EQ(trace(), c.trace);
    }
    // After a failed start a family load tries afresh, and keeps the binding's text.
    std::filesystem::remove(tracePath);
    EXPECT_EQ(zvpClLoadZarvoCore(PROCSTUB_INITFAILS), ZVP_ERR_GENERAL);
    EXPECT_EQ(trace(), (std::vector<std::string>{"getzarvo", "init 0"}));
    EXPECT_EQ(familyError(zvpClGetLastError), "Cannot initialize zvcore library");
}

TEST_F(BindingTest, LoadsUnloadsAndLoadsAgain)
{
    const char* argv[] = {"prog", "-i", "/some/zarvo.ini"};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove(tracePath);
        ASSERT_EQ(zvpLoadZarvoCore(PROCSTUB_FULL, 3, argv), 0);
        void* core = zvpGetIZarvo();
        EXPECT_NE(core, nullptr);
        EXPECT_EQ(zvpClGetIZarvo(), core);
        EXPECT_EQ(zvpSiGetIZarvo(), core);
        // A family load finds the core set and loads nothing.
        EXPECT_EQ(zvpSiLoadZarvoCore(PROCSTUB_FULL), 0);
        EXPECT_EQ(zvpClLoadZarvoCore("/no/such/core.so"), 0);
        // The core the library loads runs without a GUI object and exit callback.
        EXPECT_EQ(trace(), (std::vector<std::string>{"getzarvo", "init 3 prog -i /some/zarvo.ini"}));
        EXPECT_EQ(zvpUnloadZarvoCore(), 0);
        EXPECT_EQ(trace().back(), "exit 1");
        EXPECT_EQ(zvpGetIZarvo(), nullptr);
    }
    // A family load gives the core no arguments.
    std::filesystem::remove(tracePath);
    ASSERT_EQ(zvpClLoadZarvoCore(PROCSTUB_FULL), 0);
    EXPECT_EQ(zvpSiUnloadZarvoCore(), 0);
    EXPECT_EQ(trace(), (std::vector<std::string>{"getzarvo", "init 0", "exit 1"}));
}

TEST_F(BindingTest, CoreWithoutExitIsClosedWithoutOne)
{
    ASSERT_EQ(zvpLoadZarvoCore(PROCSTUB_NOEXIT, 0, nullptr), 0);
    EXPECT_NE(zvpGetIZarvo(), nullptr);
    EXPECT_EQ(zvpClUnloadZarvoCore(), 0);
    EXPECT_EQ(zvpGetIZarvo(), nullptr);
    EXPECT_EQ(trace(), (std::vector<std::string>{"getzarvo", "init 0"}));
}

TEST_F(BindingTest, HandedOverCoreIsSharedAndKept)
{
    static char callerCore[8];
    zvpClSetIZarvo(callerCore);
    EXPECT_EQ(zvpGetIZarvo(), callerCore);
    EXPECT_EQ(zvpSiGetIZarvo(), callerCore);
    // Nothing is loaded over a core the caller runs, and unloading leaves it set.
    EXPECT_EQ(zvpSiLoadZarvoCore(PROCSTUB_FULL), 0);
    EXPECT_EQ(zvpClLoadZarvoCore(PROCSTUB_FULL), 0);
    EXPECT_EQ(zvpUnloadZarvoCore(), 0);
    EXPECT_EQ(zvpClUnloadZarvoCore(), 0);
    EXPECT_EQ(zvpClGetIZarvo(), callerCore);
    EXPECT_TRUE(trace().empty());
    zvpSiSetIZarvo(nullptr);
    EXPECT_EQ(zvpClGetIZarvo(), nullptr);
}

TEST_F(BindingTest, FamiliesKeepTheirOwnLastErrors)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(zvpClLoadZarvoCore(dir.file("none.so").c_str()), ZVP_ERR_GENERAL);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(familyError(zvpClGetLastError), "zvcore library not found !");
    EXPECT_EQ(zvpSiLoadZarvoCore(PROCSTUB_NOSETGUI), ZVP_ERR_GENERAL);
    EXPECT_EQ(familyError(zvpSiGetLastError), "ZvCore library is corrupted");
    // The other family's text stays as it was.
    EXPECT_EQ(familyError(zvpClGetLastError), "zvcore library not found !");
    // A handle that names no engine reads the family's text.
    EXPECT_EQ(familyError(zvpClGetLastError, reinterpret_cast<ZvpHandle>(uintptr_t(7))), "zvcore library not found !");
    // Successful calls leave the texts as they were.
    ASSERT_EQ(zvpSiLoadZarvoCore(PROCSTUB_FULL), 0);
    EXPECT_EQ(familyError(zvpSiGetLastError), "ZvCore library is corrupted");
    EXPECT_EQ(lastError(), "ZvCore library is corrupted");
}

TEST_F(BindingTest, LastErrorBuffersAreClearedAndTerminated)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(zvpLoadZarvoCore(dir.file("none.so").c_str(), 0, nullptr), ZVP_ERR_GENERAL);
    EXPECT_EQ(zvpClLoadZarvoCore(dir.file("none.so").c_str()), ZVP_ERR_GENERAL);
    EXPECT_EQ(zvpSiLoadZarvoCore(dir.file("none.so").c_str()), ZVP_ERR_GENERAL);
    testing::internal::GetCapturedStderr();

    using Get = std::function<int(char*, unsigned)>;
    const std::vector<std::pair<const char*, Get>> getters = {
        {"binding", [](char* b, unsigned n) { return zvpGetLastError(b, n); }},
        {"clustering", [](char* b, unsigned n) { return zvpClGetLastError(nullptr, b, n); }},
        {"spectral", [](char* b, unsigned n) { return zvpSiGetLastError(nullptr, b, n); }},
    };
    for (const auto& [name, get] : getters) {
        SCOPED_TRACE(name);
        char text[32];
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(get(text, 0), ZVP_ERR_GENERAL);
        EXPECT_EQ(text[0], 'x');
        EXPECT_EQ(get(nullptr, 10), ZVP_ERR_GENERAL);
        EXPECT_EQ(get(text, 1), 0);
        EXPECT_EQ(text[0], '\0');
        EXPECT_EQ(text[1], 'x');
        // A short buffer takes the start of the text; every byte of it is written.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(get(text, 7), 0);
        EXPECT_EQ(std::string(text), "zvcore");
        EXPECT_EQ(std::string(text, 7), std::string("zvcore\0", 7));
        EXPECT_EQ(text[7], 'x');
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(get(text, sizeof text), 0);
        EXPECT_EQ(std::string(text), "zvcore library not found !");
        EXPECT_EQ(text[sizeof text - 1], '\0');
    }
}

TEST(BindingText, FamilyCopyKeepsAtMost254Characters)
{
    // The family load copies the binding's text through a 255-byte buffer.
    const std::string longText(300, 'e');
    char text[255];
    ASSERT_EQ(zvproc::copyText(longText, text, sizeof text), 0);
    EXPECT_EQ(std::string(text), std::string(254, 'e'));
    EXPECT_EQ(zvproc::copyText(longText, nullptr, 5), -1);
}

TEST_F(BindingTest, RealCoreStartsWithItsIniAndStartsAgain)
{
    const std::string ini = dir.file("zarvo.ini");
    {
        std::ofstream out(ini);
        out << "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\nSplash = false\n"
            << "ConfigsDir = " << dir.file("configs") << "\nLogsDir = " << dir.file("logs") << "\n"
            << "FileDevice = false\nFileDeviceWhenNoDevs = false\n[Hwlibs]\n[Plugins]\n";
    }
    const char* argv[] = {"zvproctest", "-i", ini.c_str()};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(zvpLoadZarvoCore(ZV_REAL_CORE, 3, argv), 0) << lastError();
        auto* core = static_cast<zv::IZarvo*>(zvpGetIZarvo());
        ASSERT_NE(core, nullptr);
        EXPECT_EQ(std::string(core->logsDir()), dir.file("logs"));
        EXPECT_EQ(core->deviceCount(), 0u);
        EXPECT_TRUE(std::filesystem::exists(dir.file("logs/log.log")));
        EXPECT_EQ(zvpUnloadZarvoCore(), 0);
        EXPECT_EQ(zvpGetIZarvo(), nullptr);
    }
    // Without its ini the core does not start, and the library holds no core.
    const char* missing[] = {"zvproctest", "-i", "/nonexistent/zarvo.ini"};
    EXPECT_EQ(zvpLoadZarvoCore(ZV_REAL_CORE, 3, missing), ZVP_ERR_GENERAL);
    EXPECT_EQ(lastError(), "Cannot initialize zvcore library");
    EXPECT_EQ(zvpGetIZarvo(), nullptr);
}
