// The core of the frame viewer's tests, started once for the test program in a temporary
// application directory whose "zarvo.ini" lists the frame-viewer plug-in (no hardware
// libraries).
#pragma once

#include <string>

#include "zv/IZarvo.h"

namespace slideviewtest {
// The started core, or null when the start failed.
zv::IZarvo* core();
// Starts the core: "" or a note of what failed.
std::string startCore();
// Ends the core and removes the temporary directory.
void stopCore();
} // namespace slideviewtest
