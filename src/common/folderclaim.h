// A folder that one process claims for as long as it runs: the core claims its logs and
// configuration folders, so that a second core on the same configuration (a script started
// while the program runs) neither rotates nor writes the first one's log, nor saves device
// configurations over the ones the first one writes.
//
// The claim is a process lock (fcntl F_SETLK, whole file) on a claim file inside the folder
// (kFileName), this user's own and no one else's to open (0600), reached through the folder's
// descriptor without following a link and checked to be a regular file with one name. So:
// - only one who may write the folder and owns its claim file can take the claim: a reader
//   can neither make the file nor open it, and so can hold nothing that keeps a writer out;
// - a folder this user may only read is never claimed (claim() answers Unguarded, and the
//   start goes on: nothing is written there);
// - the claim ends with the process however it ends, and a child of fork holds none of it
//   (process locks are not inherited): a claim never outlives the process that took it, and
//   held() is false in a child;
// - a claim file that is another user's, or something other than a file at its name, is
//   never written: where a process of that user holds a lock on it, the folder is Taken by
//   it, otherwise nothing is claimed (Unguarded, with the reason).
// The claim file stays in the folder (removing it while another process holds it would let a
// third one claim a new file beside it).
#pragma once

#include <string>

namespace zv {

class FolderClaim {
public:
    static const char* const kFileName;

    FolderClaim() = default;
    ~FolderClaim(); // releases the claim
    FolderClaim(const FolderClaim&) = delete;
    FolderClaim& operator=(const FolderClaim&) = delete;

    enum class Result {
        Claimed,   // this object holds the folder
        Taken,     // another process (or another claim of this one) holds it: holderPid() says which
        Unguarded, // the folder cannot be written or opened, or keeps no locks: nothing held (error())
    };

    // Claims the folder at path without waiting. A claim held already is released first.
    Result claim(const std::string& path);
    // Releases the claim. Harmless when nothing is held.
    void release();

    // Whether this process holds the claim (false in a child of fork of the process that took it).
    bool held() const;
    // The process that holds the folder after claim() answered Taken; 0 when the system does
    // not tell (the holder lives in another PID namespace).
    long holderPid() const { return mHolderPid; }
    // The user of that process (its name, or its number where it has none).
    const std::string& holderUser() const { return mHolderUser; }
    // Why nothing was claimed when claim() answered Unguarded.
    const std::string& error() const { return mError; }

    // The process holding a write lock of a process (fcntl) on the file with that device and
    // inode number, as /proc/locks names it; 0 when none is listed.
    static long lockHolder(unsigned long long device, unsigned long long inode);

private:
    int mFd = -1;
    long mPid = 0; // the process that took the claim
    unsigned long long mDevice = 0, mInode = 0; // the folder's
    long mHolderPid = 0;
    std::string mHolderUser;
    std::string mError;
};

} // namespace zv
