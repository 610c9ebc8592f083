// A device that talks to its boards over FTDI links (one, or one per member of a ladder), as
// its library's refresh sees it.
#pragma once

#include "ftdidev.h"
#include "threadwait.h"
#include "threads.h"

#include <atomic>
#include <string>
#include <vector>

class FtdiLinked {
public:
    // The device was brought up and its board (a ladder: one of its members' boards) no
    // longer answers on its link: it left the bus (and may be listed again as a new
    // enumeration of the same description). False while a run or its thread goes on: a
    // refresh never touches a measuring device. Called by the library's refresh.
    virtual bool linkLost() = 0;
    // linkLost, or the device's last bring-up (a reconnect) was refused because its board
    // answered other chip IDs or answered over a link out of step: the device is closed and
    // waits for its library's refresh to open its board anew, which is kept only when it
    // answers with the device's own chips. What the library's refresh asks.
    bool lostForRefresh() { return reconnectRefused() || linkLost(); }
    bool reconnectRefused() const { return mReconnectRefused; }

    // "none", or the IDs separated by blanks.
    static std::string joinChipIds(const std::vector<std::string>& ids)
    {
        std::string text;
        for (const std::string& id : ids)
            text += (text.empty() ? "" : " ") + id;
        return text.empty() ? std::string("none") : text;
    }

protected:
    // The chip-ID check of a bring-up. The first bring-up that read the IDs (readResult 0)
    // records them; a later one that read others, none, or failed to read them (a read over
    // a link out of step fails) gets the reason, naming the description, the device's chips
    // and the answer, and the device is marked refused until a bring-up reads its own chips
    // again. "" when the bring-up may go on.
    std::string checkChipIds(const std::string& description, const std::vector<std::string>& read, int readResult,
                             const std::string& readError)
    {
        if (mKnownChipIds.empty()) {
            if (readResult == 0 && !read.empty())
                mKnownChipIds = read;
            mReconnectRefused = false;
            return std::string();
        }
        if (readResult == 0 && read == mKnownChipIds) {
            mReconnectRefused = false;
            return std::string();
        }
        mReconnectRefused = true;
        const std::string answered = readResult != 0 ? readError : "chip IDs " + joinChipIds(read);
        return "Reconnect of " + description + " failed: the device's chips are " + joinChipIds(mKnownChipIds) +
               ", the board answered " + answered;
    }
    const std::vector<std::string>& knownChipIds() const { return mKnownChipIds; }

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

private:
    // Written by the bring-up, read by the library's refresh (both on the core's thread of
    // reconnects and refreshes, but a reconnect may come from a series' recovery).
    std::atomic<bool> mReconnectRefused{false};
    std::vector<std::string> mKnownChipIds;
};
