// A device of no other kind (device type 13): the device base over a plain hardware device.
#pragma once

#include "devices/devinstrument.h"

namespace zv {

class DevAux : public InstrumentDev<IDev> {
public:
    // Takes the identity and installs the event function; the hardware device belongs to its
    // library.
    explicit DevAux(IHwDev* hwDev);
    // Stops the status thread and closes the hardware device.
    ~DevAux() override;

    int deviceType() override { return ZV_DEVTYPE_AUX; }
    // The base's close, then the hardware device's; its result.
    int closeDevice() override;
};

} // namespace zv
