// The end of a data object whose user lock another thread may keep for as long as it likes
// (a script holding a frame of lastAcqDataLocked while the device that made it is removed).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "threads.h"

namespace zv {

// destroy waits for the object's lock at most kWaitMs; an object still locked then is let go,
// and the holder's last unlock frees it. Both sides decide under a lock that is not the
// object's own, so that exactly one of them frees it. An object that is let go is left
// unfreed when its last level is released by something other than unlock (a long operation
// of the object itself that outlasts the bound).
class LockedRelease {
public:
    static constexpr uint32_t kWaitMs = 2000;

    // For destroy, once the object is out of every list: true when the calling thread now
    // holds no level of the lock and nobody else does (the caller deletes the object); false
    // when the object was let go.
    bool takeOrLetGo(ThreadSyncObject& sync)
    {
        bool taken = sync.lock(kWaitMs);
        if (!taken) {
            std::lock_guard<std::mutex> decide(stripe(&sync));
            taken = sync.lock(0);
            if (!taken)
                letGo.store(true);
        }
        if (!taken)
            return false;
        // A mutex must not be destroyed while held: drop every level the calling thread holds
        // (it may have taken the user lock).
        while (sync.count.load() > 0 && sync.unlock()) {
        }
        return true;
    }

    // For unlock: releases one level; false for a thread that does not hold the lock (nothing
    // changed). *free tells the caller to delete the object now: it was let go and this was
    // the last level.
    bool unlock(ThreadSyncObject& sync, bool* free)
    {
        *free = false;
        std::lock_guard<std::mutex> decide(stripe(&sync));
        const bool last = sync.count.load() == 1;
        if (!sync.unlock())
            return false;
        *free = last && letGo.load();
        return true;
    }

    bool isLetGo() const { return letGo.load(); }

    // The object's reference count (1 when made), kept apart from its lock, so that giving
    // a reference back never waits for a thread that keeps the object locked.
    void addRef() { refs.fetch_add(1); }
    // One reference given back (the count stops at 0); true when none is left.
    bool dropRef()
    {
        uint32_t count = refs.load();
        while (count > 0 && !refs.compare_exchange_weak(count, count - 1)) {
        }
        return count <= 1;
    }
    // For destroy: one reference given back when another remains (true); false leaves the
    // count alone, and the caller frees the object.
    bool dropIfShared()
    {
        uint32_t count = refs.load();
        while (count >= 2) {
            if (refs.compare_exchange_weak(count, count - 1))
                return true;
        }
        return false;
    }
    uint32_t refCount() const { return refs.load(); }

private:
    static std::mutex& stripe(const void* object)
    {
        static std::mutex stripes[16];
        return stripes[std::hash<const void*>()(object) % 16];
    }

    std::atomic<bool> letGo{false};
    std::atomic<uint32_t> refs{1};
};

} // namespace zv
