// What a scan engine's worker shares with the engine's owner (a tab) and with the removal of
// the device: the hold that keeps the device in memory while the worker runs, the link to the
// owner's callbacks, which the owner cuts before it goes (a worker it cannot wait for then
// runs on without reaching it), and the note that the device has gone, after which nothing
// but the worker (under its hold) calls it.
#pragma once

#include <atomic>
#include <string>

#include "jobdevicehold.h"

namespace PluginBiassweep {

class ScanJob
{
public:
    // Owner, before the worker starts: holds the device for the worker. False when the
    // device is no longer listed. Without a core (an engine made on its own) nothing is held.
    bool holdDevice(zv::IZarvo* core, zv::IDev* device) { return mHold.take(core, device); }
    // Worker, after its last call on the device.
    void releaseDevice() { mHold.release(); }

    // Worker: runs fn (a call of an owner's callback) unless the owner has cut the link.
    template <class Fn>
    void notify(Fn&& fn)
    {
        ++mInCallback;
        if (!mCut)
            fn();
        --mInCallback;
    }
    // Owner: no callback starts from here on; idle() tells when the last one in flight ended.
    void cut() { mCut = true; }
    bool idle() const { return mInCallback == 0; }

    // Owner, when a start is refused: the error noted, the hold (when taken) ended and the
    // finish callback run through notify. -1.
    template <class Finish>
    int refuse(std::string& error, const char* text, Finish&& finish)
    {
        error = text;
        releaseDevice();
        notify(finish);
        return -1;
    }

    // Who deletes an engine whose owner left while its worker ran: the second of the two to
    // leave. begin at each start; the worker calls workerLeaves as its last step before it
    // lets go of the engine, the owner ownerLeaves instead of destroying it: true for the
    // second, which deletes the engine.
    void begin() { mLeft = 0; }
    bool workerLeaves() { return mLeft.fetch_add(1) == 1; }
    bool ownerLeaves() { return mLeft.fetch_add(1) == 1; }

    // Removal, while the device still works (after the abort): the owner's calls no longer
    // reach the device.
    void markDeviceGone() { mGone = true; }
    bool deviceGone() const { return mGone; }

private:
    zvwin::JobDeviceHold mHold;
    std::atomic<int> mInCallback{0};
    std::atomic<bool> mCut{false};
    std::atomic<bool> mGone{false};
    std::atomic<int> mLeft{0};
};

} // namespace PluginBiassweep
