// A device that talks to its boards over FTDI links (one, or one per member of a ladder), as
// its library's refresh sees it.
#pragma once

#include "ftdidev.h"
#include "threadwait.h"
#include "threads.h"

class FtdiLinked {
public:
    // The device was brought up and its board (a ladder: one of its members' boards) no
    // longer answers on its link: it left the bus (and may be listed again as a new
    // enumeration of the same description). False while a run or its thread goes on: a
    // refresh never touches a measuring device. Called by the library's refresh.
    virtual bool linkLost() = 0;

protected:
    ~FtdiLinked() = default;
    // The common test: no run open and its thread gone (waited for a moment), the device
    // lock free within a moment (a call still inside the device is not waited out), and the
    // open transport does not answer a status read.
    static bool transportLost(ThreadSyncObject& lock, FtdiDev* transport, bool connected, const AcqRunState& run)
    {
        // A run that has ended (a failed one, say) may still have its thread on the way out.
        if (!connected || !transport || !run.waitForEndedRun(kThreadWaitSeconds))
            return false;
        return transportLost(lock, transport, connected);
    }
    // The same for a board without a run of its own (a ladder's member that the ladder's
    // thread drives): the ladder has waited for its run first.
    static bool transportLost(ThreadSyncObject& lock, FtdiDev* transport, bool connected)
    {
        if (!connected || !transport)
            return false;
        if (!lock.lock(kLockWaitMs))
            return false;
        const bool lost = !transport->isConnected();
        lock.unlock();
        return lost;
    }
    static constexpr uint32_t kLockWaitMs = 200;
    static constexpr double kThreadWaitSeconds = 1.0;
};
