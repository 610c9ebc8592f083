// The idle pixel device of the data-manager tests: the shared defaults over zv::IDevMpx.
#pragma once

#include "../idledevmpx.h"

namespace dmtest {

using namespace zv;

using IdleDevMpx = testidle::IdleDevMpxOf<zv::IDevMpx>;

} // namespace dmtest
