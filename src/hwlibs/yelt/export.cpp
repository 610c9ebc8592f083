// The library's one export: its static library object.
#include "yelt.h"

namespace HwYelt {
HwLib hwLib;
}

extern "C" __attribute__((visibility("default"))) zv::IHwLib* zvGetHwLib()
{
    return &HwYelt::hwLib;
}
