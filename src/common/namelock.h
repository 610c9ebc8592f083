// One lock per file name, taken by everything of this user that changes the files saved under
// that name: a save (pairs, sets of frames, logs), an append, and the completion of a save a
// kill stopped. Held from before the old state is read until the last rename is done, it
// orders two processes (or two threads) of this user on one name: each leaves a whole save.
//
// The rule:
// - The lock is of the name, not of a file: a file that is replaced by a rename takes its
//   lock with it, so the lock is a byte of a lock file of this user's own (a private folder:
//   $XDG_RUNTIME_DIR, else /tmp/zv-locks-<uid>, else $HOME), at an offset drawn from the
//   folder's device and inode and the name's last part. It survives every replace, and the
//   folder may be renamed meanwhile.
// - No other user can take it, block it or plant it: the lock file is in a folder only this
//   user may write, checked to be this user's own, opened without following links. Two users
//   writing one name are not ordered by it; neither of them completes the other's stopped
//   save (see replacefile.h).
// - A set of files (a frame's data and descriptor, a log and its index) is locked by the name
//   of its data file (the one the user chose); a name that is a symbolic link is locked at
//   the end of its chain of links, where the bytes are replaced.
// - Nested: a thread that holds the lock of a name may take it again (it is counted); two
//   names are taken in the order of their byte-wise names where one thread needs both.
// - Where no private folder can be had, or the file system keeps no locks, the lock is held
//   in name only (held() true, guarded() false), and writers are as unguarded as before.
//
// Usage:
//     zv::NameLock lock(path);                   // waits up to 10 s for another writer
//     if (!lock.held()) return refuse(lock.error());   // "a save of <path> is at work"
//     ... read the old state, write, rename ...
//     // released when lock goes out of scope
//
//     zv::NameLock probe(path, 0);               // a reader that would complete: no wait
//     if (!probe.held()) read from what the stopped save left, or say a save is in progress
#pragma once

#include <string>

namespace zv {

class NameLock {
public:
    static constexpr int kWaitMs = 10000;

    // Takes the lock of path's name, waiting up to waitMs for another holder (0: no wait).
    explicit NameLock(const std::string& path, int waitMs = kWaitMs);
    ~NameLock(); // releases it (the last of a thread's nested holds)
    NameLock(const NameLock&) = delete;
    NameLock& operator=(const NameLock&) = delete;

    // Whether this object holds the lock (or the lock is held in name only, see guarded()).
    bool held() const { return mHeld; }
    // Whether another process of this user is really kept out (false: no lock file could be
    // had, or its file system holds no locks).
    bool guarded() const { return mGuarded; }
    // Why the lock is not held ("a save of /data/run.zbf is at work"), empty when it is.
    const std::string& error() const { return mError; }
    // Releases it early. Harmless when not held.
    void release();

    // Whether some other process or thread of this user holds the lock of path's name now
    // (a reader's question; false where the lock is held in name only).
    static bool busy(const std::string& path);

private:
    unsigned long long mKey = 0;
    bool mHeld = false;
    bool mGuarded = false;
    std::string mError;
};

} // namespace zv
