// The ThreadSanitizer support library (ZV_TSAN only): the functions it stands in front of.
#pragma once

#include <dlfcn.h>

#include <QtGlobal>

namespace zvtsan {

// The definition that the dynamic linker would have bound without this library (Qt's own).
template <typename F>
F realFunction(const char* symbol)
{
    void* f = dlsym(RTLD_NEXT, symbol);
    if (!f)
        qFatal("ThreadSanitizer support: %s was not found", symbol);
    return reinterpret_cast<F>(f);
}

} // namespace zvtsan
