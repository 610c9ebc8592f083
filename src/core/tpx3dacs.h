// The Timepix3 DAC set lives with the other DAC sets.
#pragma once

#include "dacs/tpx3dacs.h"
