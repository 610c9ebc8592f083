// The busy-lock scope that the Timepix3 device's operations share across its source files.
#pragma once

#include "devices/devmpx.h"

// The engine's busy-lock scope; a failed take (logged) returns failValue.
#define ZV_TPX3_BUSY_OR_RETURN(failValue)                                                                             \
    BusyHold busyHold(*this);                                                                                          \
    if (busyHold.result() != 0)                                                                                        \
        return failValue
