// The library's one export: its static library object.
#include "kilovolt.h"

namespace HwKilovolt {
HwLib hwLib;
}

extern "C" __attribute__((visibility("default"))) zv::IHwLib* zvGetHwLib()
{
    return &HwKilovolt::hwLib;
}
