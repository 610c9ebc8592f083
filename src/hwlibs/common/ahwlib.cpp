/*
 * Keeps the core pointer, the device vector and the event function that derived libraries work
 * with, and releases the devices on close.
 */
#include "ahwlib.h"

int AHwLib::open(zv::IZarvo* zarvo)
{
    core = zarvo;
    return 0;
}

int AHwLib::close()
{
    for (zv::IHwDev* device : devices) {
        device->closeDevice();
        device->destroy();
    }
    // destroy may free the objects, so no stale pointer may stay for deviceList or a second close.
    devices.clear();
    return 0;
}

int AHwLib::deviceList(zv::IPtrList<zv::IHwDev*>* list)
{
    if (!list)
        return 0;
    for (zv::IHwDev* device : devices)
        list->add(device);
    return 0;
}

int AHwLib::refreshDevices()
{
    return 0;
}

void AHwLib::setLibEventFunc(zv::HwLibEventFunc func, void* user)
{
    libEventFunc = func;
    libEventUser = user;
}

zv::IParamMgr* AHwLib::parameters()
{
    return params;
}

void AHwLib::raiseLibEvent(uint32_t event, zv::IHwDev* device)
{
    if (libEventFunc)
        libEventFunc(event, reinterpret_cast<long>(device), libEventUser);
}
