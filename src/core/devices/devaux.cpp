/*
 * Closes an auxiliary hardware device together with the core's own device object, and builds the
 * default configuration path shared by the simple instrument devices.
 */
#include "devices/devaux.h"

#include "strutils.h"
#include "zvcore.h"

namespace zv {

std::string instrumentConfigFileName(const _DevInfo& info)
{
    // Name "Aux" with serial 7 gives a path ending in "/Aux7.xml"; a null name leaves "/7.xml".
    return str::format("%s/%s%u.xml", zvCore.configsDir(), info.name ? info.name : "", info.serial);
}

DevAux::DevAux(IHwDev* hwDev) : InstrumentDev<IDev>(hwDev) { listenToHardware(); }

DevAux::~DevAux()
{
    Dev::closeDevice();
    if (hwDev.unchecked() && !hardwareGone())
        hwDev.unchecked()->closeDevice();
}

int DevAux::closeDevice()
{
    Dev::closeDevice();
    return hwDev.with([](IHwDev* hw) { return hw->closeDevice(); }, 0);
}

} // namespace zv
