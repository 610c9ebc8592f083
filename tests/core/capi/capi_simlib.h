// The controls of the simulated hardware library that the C API's core loaded, for the C API
// scenarios and tools that unplug and plug devices or set what they deliver.
#pragma once

#include <dlfcn.h>

#include "simhwlib/simcontrol.h"
#include "zv/IHwLib.h"

namespace capitest {

// The library the core loaded (ZV_SIMHW_LIBRARY), reached through its own factory; null when
// the core has not loaded it.
inline simhw::ISimHwLib* loadedSimLibrary()
{
    void* handle = dlopen(ZV_SIMHW_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return nullptr;
    auto factory = reinterpret_cast<zv::GetHwLibFunc>(dlsym(handle, "zvGetHwLib"));
    simhw::ISimHwLib* lib = factory ? simhw::control(factory()) : nullptr;
    dlclose(handle);
    return lib;
}

} // namespace capitest
