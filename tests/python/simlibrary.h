// For the test-only extension modules: the controls of the simulated hardware library that
// the core has loaded from a path.
#pragma once

#include <Python.h>

#include "simcontrol.h"
#include "zv/IHwLib.h"

#include <dlfcn.h>

namespace {

// The controls of the simulated library at that path, which the core has loaded (the same
// object: the library stays loaded while this module holds it).
inline simhw::ISimHwLib* simLibrary(const char* path)
{
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) {
        PyErr_Format(PyExc_RuntimeError, "%s is not loaded", path);
        return nullptr;
    }
    auto factory = reinterpret_cast<zv::GetHwLibFunc>(dlsym(handle, "zvGetHwLib"));
    if (!factory) {
        PyErr_Format(PyExc_RuntimeError, "%s has no zvGetHwLib", path);
        return nullptr;
    }
    return simhw::control(factory());
}

} // namespace
