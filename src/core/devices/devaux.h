// A device of no other kind (device type 13): the device base over a plain hardware device.
#pragma once

#include "devices/dev.h"

namespace zv {

class DevAux : public DevIface<Dev, IDev> {
public:
    // Takes the identity and installs the event function; the hardware device belongs to its
    // library.
    explicit DevAux(IHwDev* hwDev);
    // Stops the status thread and closes the hardware device.
    ~DevAux() override;

    int deviceType() override { return ZV_DEVTYPE_AUX; }
    // The configuration directory, "/", the name and serial number run together, ".xml".
    int defaultConfigFileNameString(IString* path) override;
    // These devices ship no configuration: -1027.
    int loadFactoryConfig() override;
    int reconnect() override;
    // The base's close, then the hardware device's; its result.
    int closeDevice() override;

    static void hwEventFuncWrapper(uint32_t event, long value, void* user);
};

} // namespace zv
