// The core of the frame viewer's tests, started once for the test program.
#pragma once

#include "zv/IZarvo.h"

namespace slideviewtest {
// The started core, or null when the start failed.
zv::IZarvo* core();
} // namespace slideviewtest
