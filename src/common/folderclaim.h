// A folder that one process claims for as long as it runs: the core claims its logs and
// configuration folders, so that a second core on the same configuration (a script started
// while the program runs) neither rotates nor writes the first one's log, nor saves device
// configurations over the ones the first one writes.
//
// The claim is an exclusive flock on a descriptor of the folder itself: no file is made, the
// claim goes with the process however it ends, and a rotation of the folder's files leaves it
// in place. The descriptor is closed on exec; a child of fork shares the claim until it closes
// its copy, and closing never releases the claim of the other copy (no LOCK_UN is ever used).
#pragma once

#include <string>

namespace zv {

class FolderClaim {
public:
    FolderClaim() = default;
    ~FolderClaim(); // releases the claim
    FolderClaim(const FolderClaim&) = delete;
    FolderClaim& operator=(const FolderClaim&) = delete;

    enum class Result {
        Claimed,   // this object holds the folder
        Taken,     // another process (or another claim of this one) holds it: holderPid() says which
        Unguarded, // the folder cannot be opened, or its file system keeps no locks: nothing held
    };

    // Claims the folder at path without waiting. A claim held already is released first.
    Result claim(const std::string& path);
    // Releases the claim. Harmless when nothing is held.
    void release();

    bool held() const { return mFd >= 0; }
    // The process that holds the folder after claim() answered Taken; 0 when the system does
    // not tell (/proc/locks unreadable, or the holder lives in another PID namespace).
    long holderPid() const { return mHolderPid; }
    // The system's text when claim() answered Unguarded.
    const std::string& error() const { return mError; }

    // The process holding an exclusive flock on the file or folder with that device and inode
    // number, as /proc/locks names it; 0 when none is listed.
    static long flockHolder(unsigned long long device, unsigned long long inode);

private:
    int mFd = -1;
    long mHolderPid = 0;
    std::string mError;
};

} // namespace zv
