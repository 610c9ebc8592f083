// The library's one export: its static library object.
#include "hvsupply.h"

namespace HwHvsupply {
HwLib hwLib;
}

extern "C" __attribute__((visibility("default"))) zv::IHwLib* zvGetHwLib()
{
    return &HwHvsupply::hwLib;
}
