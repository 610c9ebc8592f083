// What the device tests share: a CPU manager and a device without the real-time pauses of
// the CPU's confirmations, and a folder per test.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "brndev.h"
#include "brnsim.h"

namespace brntest {

class QuickCpu : public HwMarlo::IBCpuMgrMpx3 {
public:
    using HwMarlo::IBCpuMgrMpx3::IBCpuMgrMpx3;

protected:
    void waitMs(int) override {}
};

class TestDev : public HwMarlo::BrnDev {
public:
    using HwMarlo::BrnDev::BrnDev;
    std::unique_ptr<HwMarlo::IBCpuMgrMpx3> makeCpuManager(HwMarlo::BrnCmdMgr* mgr) override
    {
        return std::make_unique<QuickCpu>(mgr);
    }
};

// A fresh folder for the running test: "<prefix>_<process id>_<test name>" in the system's
// temporary folder.
inline std::filesystem::path testDir(const std::string& prefix)
{
    const auto dir = std::filesystem::temp_directory_path() /
                     (prefix + "_" + std::to_string(getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace brntest
