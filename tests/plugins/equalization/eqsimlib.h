// The controls of the simulated hardware library that the core of a test program on this host
// (eqhost.h) has loaded: the same file is the same object. Needs ZV_SIMHW_LIBRARY, the
// library's path.
#pragma once

#include <dlfcn.h>

#include "simhwlib/simcontrol.h"
#include "zv/IHwLib.h"

namespace eqtest {

inline simhw::ISimHwLib* simLibrary()
{
    static simhw::ISimHwLib* lib = [] {
        void* handle = dlopen(ZV_SIMHW_LIBRARY, RTLD_NOW);
        auto factory = handle ? reinterpret_cast<zv::GetHwLibFunc>(dlsym(handle, "zvGetHwLib")) : nullptr;
        return factory ? simhw::control(factory()) : nullptr;
    }();
    return lib;
}

} // namespace eqtest
