// The library's one export: its static library object.
#include "marlolib.h"

namespace HwMarlo {
MarloLib hwLib;
}

extern "C" __attribute__((visibility("default"))) zv::IHwLib* zvGetHwLib()
{
    return &HwMarlo::hwLib;
}
