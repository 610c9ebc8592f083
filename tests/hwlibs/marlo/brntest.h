// What the device tests share: a CPU manager and a device without the real-time pauses of
// the CPU's confirmations.
#pragma once

#include <memory>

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

} // namespace brntest
