// Opening an HDF5 file that other processes and programs (h5py, copies, moves) may read or
// write, so that a writer stopped part-way is undone and a reader always sees a whole state.
//
// The rule, which every open of an existing file follows:
// - The file is opened once, by its name at the end of its links, and everything after that
//   goes through that descriptor: what a journal or a lock guards is that file (its device
//   and inode), never whatever has the name later.
// - Locks are OFD locks on two bytes far beyond the end of the file itself, so they go with
//   the file into every process, user and environment that opens it: a reader holds the first
//   shared while it reads, a writer both exclusive from its open to its close. The second (a
//   writer's first step, a reader's only in passing) keeps readers that keep coming from
//   holding a waiting writer off for good. A reader waits a short bound for a writer, a writer
//   up to a longer one for readers; then the open is refused with the reason. Nothing a reader
//   does writes to the file or its folder.
// - The HDF5 library changes an existing file in place: at its close it rewrites its group
//   nodes, heaps and superblock over the old ones. A writer's bytes beyond the old end go to
//   the file at once (the old objects do not point at them yet, so the file stays readable);
//   its rewrites of old bytes are held in memory until the close. There they are committed
//   as one step: their old bytes go to a rollback journal beside the file, which is synced
//   (and its folder) before any old byte is overwritten; then the rewrites are made, the
//   file is synced and the journal removed.
// - The journal's header holds a random nonce, the file's device and inode, its old length,
//   its length and change time just before the rewrites, the number of records and a checksum
//   of the records and of the header. It is played back only onto that same file, unchanged
//   since (same device, inode, length, and a change time not before the recorded one), and
//   only after every record was checked; otherwise it is set aside (renamed, with a log
//   line). Records are bounded by the recorded lengths and copied in fixed pieces.
// - The journal is found at a name made from the file's whole name, in a few slots: a slot
//   another user or a link or FIFO takes is passed over, never opened for writing; the
//   journal is this user's own regular file of one name, made new (0600) and opened without
//   following links. A writer takes an OFD lock on its journal while it lives, so that the
//   journal of a writer at work on a file renamed away is not set aside.
// - A writer plays back a stopped writer's journal at its open. A reader that finds one reads
//   through it (the old bytes from the journal, the file's old length): the state before that
//   writer, without writing anything.
//
// Any thread; the HDF5 calls of one file are made by one thread at a time.
#pragma once

#include <hdf5.h>
#include <sys/stat.h>

#include <memory>
#include <string>

namespace hdfjournal {

// How long a reader waits for a writer of the file, and a writer for readers and writers.
constexpr int kReaderWaitMs = 1000;
constexpr int kWriterWaitMs = 10000;

struct State;

// One open of an existing file, for reading or for writing, through the journal's driver.
class Guard {
public:
    Guard();
    ~Guard(); // finish(false) where it was not finished
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Opens the file at path (at the end of its links) and takes its lock, waiting up to
    // waitMs. A writer then plays back (or sets aside) what a stopped writer left; a reader
    // takes a stopped writer's journal as the old state to read. False with error(); busy()
    // tells that a writer (or, for a writer, a reader) held the file all the while.
    bool open(const std::string& path, bool writer, int waitMs);
    // A file access list for the next H5Fopen on this thread, which then opens the guarded
    // file, or -1. The list is shared: it is not closed by the caller.
    hid_t accessList() const;
    // After the library closed the file: a writer's rewrites go in as one step (keep), or are
    // dropped with the bytes it added (the file is then as this open found it). The lock is
    // released. False with error() where the rewrites could not all be made; the file is
    // then put back as it was. Where other guards of this process share the open (a second
    // open of one file, which the library shares), the last of them to finish decides: the
    // writes go in unless one of them gave them up.
    bool finish(bool keep);
    bool isOpen() const { return s != nullptr; }
    // Whether the file begins with the HDF5 signature (read through the open descriptor).
    bool beginsAsHdf5() const;
    // Whether the file is open for writing (false also without a file).
    bool writer() const;
    bool busy() const { return mBusy; }
    // The file's state (device, inode, size and times) as this open found it under its lock,
    // false where the open reads through a stopped writer's journal (or there is no file).
    bool openedState(struct stat* out) const;
    // After finish(true) of a writer that made its writes: the file's state they left.
    bool finishedState(struct stat* out) const;
    const std::string& error() const { return mError; }

private:
    std::shared_ptr<State> s;
    bool mBusy = false;
    std::string mError;
    bool mFinished = false;
    struct stat mFinal {};
};

// The journal's name in its first slot for the HDF5 file at path (at the end of its links).
std::string journalPath(const std::string& path);
// Plays back (or sets aside) what a stopped writer left beside path, where no one else has the
// file open. False where the file could not be had at once.
bool settle(const std::string& path);

} // namespace hdfjournal
