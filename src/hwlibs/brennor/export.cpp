// The library's exports: its static library object and the legacy function table.
#include "hwlib.h"
#include "mpx2interface.h"

extern "C" __attribute__((visibility("default"))) zv::IHwLib* zvGetHwLib()
{
    return &HwBrennor::hwLib;
}

extern "C" __attribute__((visibility("default"))) void* getMpx2Interface()
{
    return &HwBrennor::mpx2HwFuncs;
}
