// The busy-lock scope that the Timepix3 device's operations share across its source files.
#pragma once

#include "devices/devmpx.h"

// The engine's busy-lock scope; a failed take (logged) returns failValue.
#define ZV_TPX3_BUSY_OR_RETURN(failValue)                                                                             \
    BusyHold busyHold(*this);                                                                                          \
    if (busyHold.result() != 0)                                                                                        \
        return failValue

// The same for a start of an acquisition, which is refused (the logged -1024 lock error) also
// while an acquisition runs: its listeners on the library's thread hold the busy lock too,
// and the start would switch the chips under it. A device being closed refuses it before it
// touches the chips, and the closing waits for the start as for any run.
#define ZV_TPX3_START_OR_RETURN()                                                                                      \
    RunScope tpx3Run(*this);                                                                                           \
    if (int refused = refuseClosing())                                                                                 \
        return refused;                                                                                                \
    ZV_TPX3_BUSY_OR_RETURN(ZV_ERR_DEVICE_BUSY);                                                                        \
    if (isAcquisitionRunning())                                                                                        \
        return logLockError()
