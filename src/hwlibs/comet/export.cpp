// The library's one export: its static library object.
#include "comet.h"

namespace HwComet {
HwLib hwLib;
}

extern "C" __attribute__((visibility("default"))) zv::IHwLib* zvGetHwLib()
{
    return &HwComet::hwLib;
}
