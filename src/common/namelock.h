// One lock per file name, taken by everything that changes the files saved under
// that name: a save (pairs, sets of frames, logs), an append, and the completion of a save a
// kill stopped. Held from before the old state is read until the last rename is done, it
// orders two processes (or two threads) on one name, of one user or two: each leaves a whole save.
//
// The rule:
// - The lock is of the name, not of a file: a file that is replaced by a rename takes its
//   lock with it, so the lock is a byte of the folder's lock file (kFileName, a hidden file
//   beside the data), at an offset drawn from the name's last part. Every process that saves
//   into the folder opens that same file, whatever its environment (runtime folder, mount
//   namespace, container): the folder is what they share. The lock file is found through the
//   folder's descriptor, so the folder may be renamed meanwhile; it stays there once made (a
//   lock file removed while another process holds it would let a third one in beside it).
// - The locks are locks of open file descriptions: two threads of one process exclude each
//   other as two processes do, a lock ends with the process however it ends, and a child of
//   fork holds none of its parent's (its copies are closed at the fork).
// - Two users who may both write the folder share its lock file (made writable by whoever may
//   write the folder, whatever the umask): they are ordered, and a refusal names the user and
//   process at work (the holder writes itself into a slot of the lock file; that is all the
//   file holds). Where the lock file cannot be used (another user's that this user may not
//   write, a link, a FIFO, a file with other names) nothing is written and the lock is
//   refused with the reason: a save is never left unordered without a word.
// - A folder that takes no new file from this user (read-only to it): this user replaces
//   nothing there by a rename, only changes a file there in place, so where the lock file
//   cannot be used the file itself carries the lock; nothing is made there. Every writer of the
//   folder therefore also locks the file that stands at the name (the same byte, shared by the
//   folder's writers, who are ordered by the lock file already, exclusive for those who may
//   not write the folder), after the lock file: so every writer of a name is ordered, whatever
//   its rights, and none waits for another that waits for it. A file replaced while a writer
//   waited for it is left for the one that stands at the name then. A file a folder's writer
//   makes in place, where none stood, is locked as soon as it is made, before its first byte
//   (lockMadeFile). (A file the folder's
//   writer may neither read nor write cannot carry its lock.) A reader (busy()) never makes
//   or writes anything.
// - A set of files (a frame's data and descriptor, a log and its index) is locked by the name
//   of its data file (the one the user chose); a name that is a symbolic link is locked at
//   the end of its chain of links, where the bytes are replaced.
// - Nested: a thread that holds the lock of a name may take it again (it is counted); two
//   names are taken in the order of their byte-wise names where one thread needs both.
// - Where nothing can be written (no such folder; a read-only folder without a writable file
//   at the name) or the file system keeps no locks, the lock is held in name only (held()
//   true, guarded() false): the writer then fails or is as unguarded as the file system is.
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
    // The lock file every folder that is saved into gets.
    static const char* const kFileName;

    // Takes the lock of path's name, waiting up to waitMs for another holder (0: no wait).
    explicit NameLock(const std::string& path, int waitMs = kWaitMs);
    ~NameLock(); // releases it (the last of a thread's nested holds)
    NameLock(const NameLock&) = delete;
    NameLock& operator=(const NameLock&) = delete;

    // Whether this object holds the lock (or the lock is held in name only, see guarded()).
    bool held() const { return mHeld; }
    // Whether other processes and threads are really kept out (false: nothing can be written
    // at the name, or its file system holds no locks).
    bool guarded() const { return mGuarded; }
    // Why the lock is not held ("a save of /data/run.zbf is at work", with " (user bob,
    // process 4711)" where another user's process holds it), empty when it is.
    const std::string& error() const { return mError; }
    // To be called by a writer that has just made the file at the name in place (an append
    // or a write to a file that did not stand there when the lock was taken), before it
    // writes: the new file then carries the lock too, so that a writer who may write it but
    // not the folder waits. False (error() says why) where such a writer came in between and
    // wrote to it first: the file is that writer's then, to be left as it is. True, doing
    // nothing, where the file carried the lock already.
    bool lockMadeFile();
    // Releases it early. Harmless when not held.
    void release();

    // Whether some other process or thread holds the lock of path's name now (a reader's
    // question: nothing is made or written; false where the lock is held in name only).
    static bool busy(const std::string& path);

private:
    std::string mId; // the folder's device and inode and the name's last part
    std::string mPath;
    int mWaitMs = 0;
    bool mHeld = false;
    bool mGuarded = false;
    std::string mError;
};

} // namespace zv
