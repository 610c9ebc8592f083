// The busy-lock scope that the Timepix3 device's operations share across its source files.
#pragma once

#include "devices/dev.h"

namespace zv {

// Releases one level of the busy lock taken by DevTpx3::takeBusyLock.
class Tpx3BusyRelease {
public:
    explicit Tpx3BusyRelease(DevSync& lock) : mLock(lock) {}
    ~Tpx3BusyRelease() { mLock.unlock(false); }
    Tpx3BusyRelease(const Tpx3BusyRelease&) = delete;
    Tpx3BusyRelease& operator=(const Tpx3BusyRelease&) = delete;

private:
    DevSync& mLock;
};

} // namespace zv

// Both a failed and a successful take are followed by a return or by a release scope, so the
// release never runs for a lock that was not had.
#define ZV_TPX3_BUSY_OR_RETURN(failValue)                                                                             \
    if (takeBusyLock() != 0)                                                                                           \
        return failValue;                                                                                              \
    Tpx3BusyRelease busyRelease(busyLock)
