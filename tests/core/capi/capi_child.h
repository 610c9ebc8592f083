// Scenarios of the C API against the simulated hardware library: the core is one object per
// process, so each scenario runs in a forked child that starts the C API on a "zarvo.ini" of
// its own, with the devices declared in the environment before the library opens. The
// child's expectations are ordinary GoogleTest ones; it ends with a failure status when any
// of them failed, and the parent test fails with it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "zv/zvcapi.h"

namespace capitest {

// A fresh directory under the system's temporary folder, removed with its contents.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zvcapi.XXXXXX").string();
        mPath = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return mPath; }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

struct Setup {
    // ZVSIMHW_DEVICES of the simulated library ("mpx2,tpx3"); empty: the library is not listed.
    std::string devices;
    // ZVSIMHW_NOISY_PIXELS ("5,300").
    std::string noisyPixels;
    // The built-in file device is added beside the library's devices.
    bool fileDevice = false;
    // One core log line per C API call ("CApiLog").
    bool callLog = false;
};

// Starts the C API with the setup in dir (configs and logs below it; also the working
// directory, where the file device keeps its "./filedev.ini" and "./logs"). zvcInitialize's
// code.
inline int startCapi(const TempDir& dir, const Setup& setup)
{
    if (chdir(dir.path().c_str()) != 0)
        return -100;
    setenv("ZVSIMHW_DEVICES", setup.devices.c_str(), 1);
    setenv("ZVSIMHW_NOISY_PIXELS", setup.noisyPixels.c_str(), 1);
    std::filesystem::create_directories(dir / "configs");
    std::filesystem::create_directories(dir / "logs");
    std::ofstream ini(dir / "zarvo.ini");
    ini << "[Settings]\nLogRotateCount = 0\nLogStackTrace = false\n"
        << "FileDevice = " << (setup.fileDevice ? "true" : "false") << "\nFileDeviceWhenNoDevs = false\n"
        << "CApiLog = " << (setup.callLog ? "true" : "false") << "\n"
        << "[Hwlibs]\n";
    if (!setup.devices.empty())
        ini << "Hwlibs = " << ZV_SIMHW_LIBRARY << "\n";
    ini << "[Plugins]\n";
    ini.close();
    zvcSetDirectories((dir / "configs").c_str(), (dir / "logs").c_str());
    std::string program = "capi", option = "-i", path = dir / "zarvo.ini";
    char* argv[] = {program.data(), option.data(), path.data(), nullptr};
    return zvcInitialize(3, argv);
}

// Runs body in a forked child with the C API started on setup (body is not run when the
// start fails) and shut down afterwards.
inline void inChild(const Setup& setup, const std::function<void()>& body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        {
            TempDir dir;
            const int started = startCapi(dir, setup);
            EXPECT_EQ(started, 0) << "zvcInitialize";
            if (started == 0)
                body();
            zvcExit();
        }
        std::fflush(stdout);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scenario failed in its child process (its failures are printed above); status " << status;
}

inline std::string lastError()
{
    char text[1024] = {};
    zvcGetLastError(text, sizeof text);
    return text;
}

} // namespace capitest
