// What the simple instrument devices (bias sources, motors, X-ray sources and devices of no
// other kind) share beyond the device base: the identity taken at construction, a default
// configuration file named by the device name and serial number, no factory configuration,
// and a reconnect that only tells listeners.
#pragma once

#include <string>

#include "devices/dev.h"

namespace zv {

// The configuration directory, "/", the device name and serial number run together, ".xml".
std::string instrumentConfigFileName(const _DevInfo& info);

template <class Iface>
class InstrumentDev : public DevIface<Dev, Iface> {
public:
    // The hardware device belongs to its library and must outlive this object.
    explicit InstrumentDev(IHwDev* hwDev) : DevIface<Dev, Iface>(hwDev)
    {
        if (hwDev)
            hwDev->devInfo(&this->info);
    }
    // The hardware device outlives this one: its reports must no longer reach it (again for
    // a device deleted without destroy()).
    ~InstrumentDev() override { InstrumentDev::beforeDestroy(); }

    int defaultConfigFileNameString(IString* path) override
    {
        if (path)
            path->set(instrumentConfigFileName(this->info).c_str());
        return 0;
    }
    // These devices ship no configuration.
    int loadFactoryConfig() override { return -1027; }
    // The base's reconnect fires "DeviceCfgChanged"; its refusal is not passed on because
    // there is nothing to reconnect here.
    int reconnect() override
    {
        Dev::reconnect();
        return 0;
    }

protected:
    // Installs the event function once the device's own events exist, so that an event the
    // library raises right away finds them.
    void listenToHardware()
    {
        if (this->hwDev)
            this->hwDev->setEventFunc(&InstrumentDev::hwEventFuncWrapper, this->hwGate);
    }
    void beforeDestroy() override
    {
        // Once handed back, the hardware device is its library's alone.
        if (this->hwDev.unchecked() && !this->hardwareGone())
            this->hwDev.unchecked()->setEventFunc(&InstrumentDev::hwEventFuncWrapper, nullptr);
        Dev::beforeDestroy();
    }

    static void hwEventFuncWrapper(uint32_t event, long value, void* user)
    {
        throughHwGate<Dev>(user, [&](Dev* device) {
            // A report that comes while the hardware is handed back is dropped.
            Dev::HwScope use(*device);
            if (use)
                device->onHwEventFunc(event, value);
        });
    }
};

} // namespace zv
