// The library's one export: its static library object.
#include "hwlib.h"

extern "C" __attribute__((visibility("default"))) zv::IHwLib* zvGetHwLib()
{
    return &HwTammet::hwLib;
}
