#include "devices/devaux.h"

#include "strutils.h"
#include "zvcore.h"
#include "zverrors.h"

namespace zv {

DevAux::DevAux(IHwDev* hwDev) : DevIface<Dev, IDev>(hwDev)
{
    if (hwDev) {
        hwDev->devInfo(&info);
        hwDev->setEventFunc(&DevAux::hwEventFuncWrapper, this);
    }
}

DevAux::~DevAux()
{
    Dev::closeDevice();
    if (hwDev)
        hwDev->closeDevice();
}

void DevAux::hwEventFuncWrapper(uint32_t event, long value, void* user)
{
    if (user)
        static_cast<DevAux*>(user)->onHwEventFunc(event, value);
}

int DevAux::defaultConfigFileNameString(IString* path)
{
    std::string name = str::format("%s/%s%u.xml", zvCore.configsDir(), info.name ? info.name : "", info.serial);
    if (path)
        path->set(name.c_str());
    return 0;
}

int DevAux::loadFactoryConfig() { return ZV_ERR_NOT_FOUND; }

int DevAux::reconnect()
{
    Dev::reconnect();
    return 0;
}

int DevAux::closeDevice()
{
    Dev::closeDevice();
    return hwDev ? hwDev->closeDevice() : 0;
}

} // namespace zv
