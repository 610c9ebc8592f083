// Simulated devices of the hardware types that take start triggers, for the triggered
// measurement's tests and screenshots: made by the simulated library the core loaded and
// found at the core's next refresh of its devices.
#pragma once

#include "eqsimlib.h"
#include "simhwlib/simcontrol.h"
#include "zv/zvcapi.h"

namespace assaykittest {

// The simulated library the core loaded.
using eqtest::simLibrary;

// A device of the family with hardware type infoType and both start-trigger modes, plugged in
// at the next refresh.
inline simhw::ISimDev* plugOnRefresh(const char* family, const char* name, uint32_t serial, uint32_t infoType)
{
    simhw::ISimDev* sim = simLibrary() ? simLibrary()->addFamilyDeviceOnRefresh(family, name, serial) : nullptr;
    if (!sim)
        return nullptr;
    sim->setInfoType(infoType);
    sim->pixelSetup()->familyAcqModes = ZV_ACQMODE_TRG_HWSTART | ZV_ACQMODE_TRG_SWSTART;
    return sim;
}

} // namespace assaykittest
