// Lookups of the C API scenarios: the core's device behind an index of the C API (for
// preparing a case or seeing what reached the simulated chips), and the index of a device by
// what zvcGetDeviceInfo answers for it.
#pragma once

#include <cstdint>

#include "zv/IDev.h"
#include "zv/IZarvo.h"
#include "zv/containers.h"
#include "zv/zvcapi.h"

namespace capitest {

// The device at the C API's index (the position in the core's device list), or null.
inline zv::IDev* coreDevice(uint32_t index)
{
    zv::PtrList<zv::IDev*> list;
    zvcGetIZarvo()->deviceList(&list);
    return list.get(index);
}

// The first index whose zvcGetDeviceInfo answers this (a ZV_DEVTYPE_, or -1000 for a device
// that is no pixel device), or -1.
inline int indexOfAnswer(int answer)
{
    int count = zvcGetDevicesCount();
    for (int i = 0; i < count; ++i)
        if (zvcGetDeviceInfo(static_cast<uint32_t>(i), nullptr) == answer)
            return i;
    return -1;
}

} // namespace capitest
