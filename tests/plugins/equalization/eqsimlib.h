// The controls of the simulated hardware library that the core of a test program on this host
// (eqhost.h) has loaded (the same file is the same object), and the unplugging of the core's
// devices of one type. Needs ZV_SIMHW_LIBRARY, the library's path.
#pragma once

#include <cstdint>
#include <vector>

#include "eqhost.h"
#include "simhwlib/simcontrol.h"
#include "zv/IHwLib.h"

namespace eqtest {

inline simhw::ISimHwLib* simLibrary()
{
    static simhw::ISimHwLib* lib = simhw::controlAt(ZV_SIMHW_LIBRARY);
    return lib;
}

// Unplugs every device of the core with that device type (on a thread of its own while the GUI
// thread keeps handling events); false when that did not end within timeoutMs.
inline bool unplugAllOfType(int type, int timeoutMs = 20000)
{
    std::vector<uint32_t> serials;
    for (zv::IDev* d : devices()) {
        if (d->deviceType() != type)
            continue;
        zv::_DevInfo info{};
        d->deviceInfo(&info);
        serials.push_back(info.serial);
    }
    return offGuiThread([&] {
        for (uint32_t s : serials)
            simLibrary()->unplug(s);
    }, timeoutMs);
}

} // namespace eqtest
