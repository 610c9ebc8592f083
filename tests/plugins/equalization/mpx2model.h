// Simulated Timepix (Medipix2 family), Timepix2 and Medipix3 devices plugged into the test
// program's core for one test, with the simulator's threshold model of their family on.
#pragma once

#include <string>

#include "eqhost.h"
#include "simmpx2dev.h"
#include "simmpx3dev.h"
#include "simtpx2dev.h"
#include "tpx3model.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx2.h"

namespace eqtest {

// A device of the family ("mpx2", "tpx2") with chips chips; unplugged after.
template <class Sim, class Dev, class Model>
struct FamilyModelDevice {
    FamilyModelDevice(const char* familyName, uint32_t chips, const Model& model)
    {
        static uint32_t serial = 9500;
        serialNo = ++serial;
        const std::string family = chips > 1 ? std::string(familyName) + ":" + std::to_string(chips) : familyName;
        sim = simLibrary() ? simLibrary()->addFamilyDevice(family.c_str(), "EqModel", serialNo) : nullptr;
        if (!sim || !waitUntil([&] { return sim->coreDevice() != nullptr; }))
            return;
        chipsSim = dynamic_cast<Sim*>(sim->hwDevice());
        dev = dynamic_cast<Dev*>(sim->coreDevice());
        if (chipsSim)
            chipsSim->setThresholdModel(model);
    }
    ~FamilyModelDevice()
    {
        if (sim)
            offGuiThread([&] { simLibrary()->unplug(serialNo); });
    }
    bool ok() const { return sim && chipsSim && dev; }

    uint32_t serialNo = 0;
    simhw::ISimDev* sim = nullptr;
    Sim* chipsSim = nullptr;
    Dev* dev = nullptr;
};

struct Mpx2ModelDevice : FamilyModelDevice<simhw::SimMpx2Dev, zv::IDevMpx2, simhw::Mpx2ThresholdModel> {
    Mpx2ModelDevice(uint32_t chips, const simhw::Mpx2ThresholdModel& model) : FamilyModelDevice("mpx2", chips, model)
    {
        // The settling time after every DAC write is the hardware's, not the model's.
        if (dev)
            dev->setAfterSetDacDelay(0.0);
    }
};

struct Tpx2ModelDevice : FamilyModelDevice<simhw::SimTpx2Dev, zv::IDevTpx2, simhw::Tpx2ThresholdModel> {
    Tpx2ModelDevice(uint32_t chips, const simhw::Tpx2ThresholdModel& model) : FamilyModelDevice("tpx2", chips, model) {}
};

struct Mpx3ModelDevice : FamilyModelDevice<simhw::SimMpx3Dev, zv::IDevMpx3, simhw::Mpx3ThresholdModel> {
    Mpx3ModelDevice(uint32_t chips, const simhw::Mpx3ThresholdModel& model) : FamilyModelDevice("mpx3", chips, model) {}
};

} // namespace eqtest
