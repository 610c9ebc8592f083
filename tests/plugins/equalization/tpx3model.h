// A simulated Timepix3 plugged into the test program's core for one test, with the
// simulator's threshold model on.
#pragma once

#include <string>

#include "eqhost.h"
#include "eqsimlib.h"
#include "simhwlib/simcontrol.h"
#include "simtpx3dev.h"
#include "zv/IDevTpx3.h"

namespace eqtest {

// A Timepix3 of chips chips plugged in for one test, with the model on; unplugged after.
struct ModelDevice {
    ModelDevice(uint32_t chips, const simhw::Tpx3ThresholdModel& model)
    {
        static uint32_t serial = 9300;
        serialNo = ++serial;
        const std::string family = chips > 1 ? "tpx3:" + std::to_string(chips) : "tpx3";
        sim = simLibrary() ? simLibrary()->addFamilyDevice(family.c_str(), "EqTpx3", serialNo) : nullptr;
        if (!sim || !waitUntil([&] { return sim->coreDevice() != nullptr; }))
            return;
        chipsSim = dynamic_cast<simhw::SimTpx3Dev*>(sim->hwDevice());
        dev = dynamic_cast<zv::IDevTpx3*>(sim->coreDevice());
        if (chipsSim)
            chipsSim->setThresholdModel(model);
    }
    ~ModelDevice()
    {
        if (sim)
            offGuiThread([&] { simLibrary()->unplug(serialNo); });
    }
    bool ok() const { return sim && chipsSim && dev; }

    uint32_t serialNo = 0;
    simhw::ISimDev* sim = nullptr;
    simhw::SimTpx3Dev* chipsSim = nullptr;
    zv::IDevTpx3* dev = nullptr;
};

} // namespace eqtest
