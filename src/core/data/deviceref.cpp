/*
 * Ties a kept device address to the id the manager gave it; get and hold ask the manager again on
 * each use.
 */
#include "data/deviceref.h"

#include "zvcore.h"

namespace zv {

void DeviceRef::set(IDev* device)
{
    dev = device;
    id = 0;
    listed = false;
    DevMgr* manager = zvCore.devMgr();
    managed = manager != nullptr;
    if (device && manager)
        listed = manager->listedId(device, &id);
}

IDev* DeviceRef::get() const
{
    if (!dev)
        return nullptr;
    if (!managed)
        return dev;
    if (!listed)
        return nullptr;
    DevMgr* manager = zvCore.devMgr();
    if (!manager)
        return nullptr;
    uint32_t now = 0;
    // Kept under id 7 while the address is now listed under 9 gives null.
    return manager->listedId(dev, &now) && now == id ? dev : nullptr;
}

DeviceHold DeviceRef::hold() const
{
    DevMgr* manager = zvCore.devMgr();
    if (!dev || !listed || !manager)
        return DeviceHold();
    return manager->holdDevice(dev, id);
}

} // namespace zv
