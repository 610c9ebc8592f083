// A simulated Timepix (Medipix2 family) plugged into the test program's core for one test,
// with the simulator's threshold model on.
#pragma once

#include <string>

#include "eqhost.h"
#include "simmpx2dev.h"
#include "tpx3model.h"
#include "zv/IDevMpx2.h"

namespace eqtest {

struct Mpx2ModelDevice {
    Mpx2ModelDevice(uint32_t chips, const simhw::Mpx2ThresholdModel& model)
    {
        static uint32_t serial = 9500;
        serialNo = ++serial;
        const std::string family = chips > 1 ? "mpx2:" + std::to_string(chips) : "mpx2";
        sim = simLibrary() ? simLibrary()->addFamilyDevice(family.c_str(), "EqMpx2", serialNo) : nullptr;
        if (!sim || !waitUntil([&] { return sim->coreDevice() != nullptr; }))
            return;
        chipsSim = dynamic_cast<simhw::SimMpx2Dev*>(sim->hwDevice());
        dev = dynamic_cast<zv::IDevMpx2*>(sim->coreDevice());
        if (chipsSim)
            chipsSim->setThresholdModel(model);
        // The settling time after every DAC write is the hardware's, not the model's.
        if (dev)
            dev->setAfterSetDacDelay(0.0);
    }
    ~Mpx2ModelDevice()
    {
        if (sim)
            offGuiThread([&] { simLibrary()->unplug(serialNo); });
    }
    bool ok() const { return sim && chipsSim && dev; }

    uint32_t serialNo = 0;
    simhw::ISimDev* sim = nullptr;
    simhw::SimMpx2Dev* chipsSim = nullptr;
    zv::IDevMpx2* dev = nullptr;
};

} // namespace eqtest
