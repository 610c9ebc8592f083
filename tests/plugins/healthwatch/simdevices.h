// Devices of the simulated hardware library plugged into the core of a test program that runs
// on the equalization tests' host (eqhost.h), for one test, and unplugged again at its end. An
// unplug runs on a thread of its own while the GUI thread keeps handling events, as the core
// removes the device on the library's thread.
#pragma once

#include <algorithm>
#include <vector>

#include "eqhost.h"
#include "eqsimlib.h"
#include "simhwlib/simcontrol.h"

namespace simtest {

using eqtest::simLibrary;

class Plugged
{
public:
    Plugged() = default;
    Plugged(const Plugged&) = delete;
    Plugged& operator=(const Plugged&) = delete;
    ~Plugged()
    {
        while (!serials.empty())
            unplug(serials.back());
    }
    // A device of the type; withParameters false: one without a parameter list.
    simhw::ISimDev* add(int type, const char* name, uint32_t serial, bool withParameters = true)
    {
        simhw::ISimHwLib* lib = simLibrary();
        simhw::ISimDev* sim = !lib ? nullptr
                              : withParameters ? lib->addDevice(type, name, serial)
                                               : lib->addDeviceWithoutParameters(type, name, serial);
        if (sim)
            serials.push_back(serial);
        return sim;
    }
    // A device of a chip family ("mpx2", "mpx3", ...) as the library declares them.
    simhw::ISimDev* family(const char* family, const char* name, uint32_t serial)
    {
        simhw::ISimDev* sim = simLibrary() ? simLibrary()->addFamilyDevice(family, name, serial) : nullptr;
        if (sim)
            serials.push_back(serial);
        return sim;
    }
    // A motor whose motorName is name.
    simhw::ISimDev* motor(const char* name, uint32_t serial)
    {
        simhw::ISimDev* sim = add(ZV_DEVTYPE_MOTOR, "SimMotor", serial);
        if (sim)
            sim->motorSetup()->name = name;
        return sim;
    }
    void unplug(uint32_t serial)
    {
        auto it = std::find(serials.begin(), serials.end(), serial);
        if (it == serials.end())
            return;
        serials.erase(it);
        eqtest::offGuiThread([serial] { simLibrary()->unplug(serial); });
    }

private:
    std::vector<uint32_t> serials;
};

} // namespace simtest
