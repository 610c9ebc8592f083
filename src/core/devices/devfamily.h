// The base of every chip family's device: the pixel-device engine behind the family's client
// interface, and the owner interfaces through which the family's DAC sets and pixel
// configurations reach the device.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "devices/devmpx.h"
#include "pixcfg/pixcfgowner.h"

namespace zv {

// Iface is the family's client interface, DacsOwnerT the owner interface its DAC set needs.
// The operations that the sets, the configurations and the engine share are the engine's
// members of the same name; once the hardware was handed back they refuse as the interface
// views do (ZV_SHELL_REFUSES).
template <class Iface, class DacsOwnerT>
class DevMpxFamily : public DevMpxIface<DevMpx, Iface>, public DacsOwnerT, public PixCfgOwner {
public:
    using DevMpxIface<DevMpx, Iface>::DevMpxIface;

    bool isBusy() override { ZV_SHELL_FALSE(DevMpx::isBusy()); }
    int lockDevice() override { ZV_SHELL_REFUSES(DevMpx::lockDevice()); }
    int unlockDevice(bool force) override { ZV_SHELL_REFUSES(DevMpx::unlockDevice(force)); }
    int registerEvent(const char* name, DevEventFunc listener, long user) override
    {
        ZV_SHELL_REFUSES(DevMpx::registerEvent(name, listener, user));
    }
    int unregisterEvent(const char* name, DevEventFunc listener, long user) override
    {
        return DevMpx::unregisterEvent(name, listener, user);
    }
    int logErrorV(int code, const char* format, va_list args) override { return Dev::logErrorV(code, format, args); }
    std::recursive_mutex* pixCfgRecordsMutex() override { return &this->pixCfgRecordsLock; }
    int holdForPixCfgChange(const std::function<int()>& change) override
    {
        typename DevMpx::Guard guard(*this);
        if (guard.result())
            return guard.result();
        return change();
    }
    uint32_t chipCount() override { return DevMpx::chipCount(); }
    int chipIDsList(IStrList* ids) override { return DevMpx::chipIDsList(ids); }
    bool isPolarityPositive(int chip) override { ZV_SHELL_FALSE(DevMpx::isPolarityPositive(chip)); }
};

} // namespace zv
