// Appends to an HDF5 file written in place, undone where the writer was stopped part-way.
//
// The HDF5 library changes an existing file in place: at its close it rewrites the group's
// tree and symbol nodes, then writes the new objects they point to, then the superblock, so a
// writer killed between those writes leaves a file the library can no longer add to. Such a
// file is therefore opened for writing through a file driver of this program's own that keeps
// a rollback journal beside it, made at the open and beginning with the file's old length:
// before a byte of the old length is overwritten (or cut off), that range's old bytes go to
// the journal. A journal that stands when the file is next opened was left by a writer that
// did not end: the old bytes are put back and the file is cut to its old length, so it is
// again what it was before that writer opened it. The bytes the writer added beyond the old
// end need no journal. Where the journal cannot be made, the file is opened for reading only.
//
// The journal is found by the file's own name (a name of replace_names' form with ".h5j"), is
// this user's own regular file of one name (0600, made new, opened without following links),
// and is played back only under the file's name lock (namelock.h), by a writer or by a reader
// that finds no writer at work; one of another user's is never read, and where it stands the
// file is not written. Where no journal can be made beside the file (a folder that takes no
// new file) the file is written in place without one, as the library does.
//
// Any thread; the HDF5 calls of one file are made by one thread at a time.
#pragma once

#include <hdf5.h>
#include <sys/types.h>

#include <string>

namespace hdfjournal {

// The journal an open file made, where it made one.
struct Made {
    bool made = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// The journal's name for the HDF5 file at path (at the end of its links).
std::string journalPath(const std::string& path);
// Plays back a journal a stopped writer left beside path, when it is this user's and the name
// lock can be had at once. False where one stands that is not played back (another user's, or
// a writer at work), true otherwise.
bool settle(const std::string& path);
// A file access list for opening path for writing through the journal (H5Pclose it after the
// open), or H5P_DEFAULT where no journal can be kept beside it. *made (which must outlive the
// open file) is set once the file's journal is made; the journal is locked by its writer (an
// OFD lock) until the file is closed.
hid_t accessList(const std::string& path, Made* made);
// After the file was closed, with what that open made: where it was closed whole its journal
// goes; where not, the journal is played back first, so the file is what it was before that
// open. Nothing where that open made no journal.
void finish(const std::string& path, bool closedWhole, const Made& made);

} // namespace hdfjournal
