// The library's one export: its static library object.
#include "stagedrive.h"

namespace HwStagedrive {
HwLib hwLib;
}

extern "C" __attribute__((visibility("default"))) zv::IHwLib* zvGetHwLib()
{
    return &HwStagedrive::hwLib;
}
