// The library's one export: its static library object.
#include "xtube.h"

namespace HwXtube {
HwLib hwLib;
}

extern "C" __attribute__((visibility("default"))) zv::IHwLib* zvGetHwLib()
{
    return &HwXtube::hwLib;
}
