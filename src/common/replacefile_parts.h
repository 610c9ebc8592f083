// What the commit strategies of replacefile.h share (internal: no caller outside them). The
// rule they all keep stands at the top of replacefile.h.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zv::parts {

std::string folderOf(const std::string& path);
std::string baseOf(const std::string& path);
// Whole reads and writes at an offset (errno set; EIO for an end of file before the bytes).
bool readAll(int fd, void* data, size_t size, off_t at);
bool writeAll(int fd, const void* data, size_t size, off_t at);
// Copies the bytes [from, to) of one descriptor to the same place in another.
bool copyRange(int in, int out, off_t from, off_t to);
// An OFD lock over the whole file: it goes with the file when it is renamed, ends with the
// process, and does not meet the HDF5 library's own locks (flock).
bool lockFile(int fd, short type);
uint32_t nameHash(const std::string& name);
// The reason a file could not be made beside target, naming its folder.
std::string folderRefusal(const std::string& target, int err);

// Renamed over (replace_rename.cpp).
bool holdsNone(int err);
bool giveMode(int fd, mode_t mode);
bool takeOver(int fd, const std::string& old, const struct stat& oldInfo);

// In place (replace_inplace.cpp): the first size bytes of from (size < 0: all of it) over to,
// its first keep bytes last and in one write (padded with line ends up to keep where from is
// shorter), then to cut to size: what the first keep bytes of to held (a mark) stands until
// the new content is complete. tailFirst: see writeTailFirst.
bool writeOverKept(int from, int to, off_t keep, off_t size, bool tailFirst = false);
// Tail first (replace_tailfirst.cpp): bytes [keep, size) of from into to, from the end
// backwards a page at a time, what to held beyond keep cut first.
bool writeTailFirst(int from, int to, off_t keep, off_t size);

// Private temporaries in TMPDIR (replace_private.cpp), for a file in a folder that takes no
// new file: made with a random name, this user's alone (0600), and locked.
int createPrivateTemporary(std::string* path);
// The private temporary at path, opened for reading, when it is one this user made: in this
// user's TMPDIR, named as createPrivateTemporary names them, a regular file of this user's
// alone with no other name, reached without following a link. -1 otherwise. *folder gets a
// descriptor of its folder (for the removal), *info what fstat gives. anyFolder: in any folder
// (to be read only: the writer's TMPDIR may not be this process's).
int openPrivateTemporary(const std::string& path, int* folder, struct stat* info, bool anyFolder = false);

// The mark (replace_mark.cpp): what a commit puts in the place of its set's first file.
constexpr char kMarkLine[] = "#zv save in progress\n";
constexpr size_t kMarkMax = 1 << 16;
constexpr long kFuseMagic = 0x65735546;

struct MarkEntry {
    int64_t size = -1, seconds = -1, nanoseconds = -1;
    int64_t inPlace = 0; // 1: to be written over the file, which keeps its inode; 2: tail first
    std::string target; // in the folder of the first file
    std::string temporary; // as named in the mark
};

// The entries of the mark held by the file open at fd, whose own name is base; false when the
// file is no such mark (a mark read through another name than its first file's is none).
bool readMarkAt(int fd, const std::string& base, std::vector<MarkEntry>* entries);
// Whether a temporary's name, as a mark holds it, is one this program makes for target in the
// same folder (".zv" and the hash of the target's name).
bool temporaryNameOf(const std::string& target, const std::string& temporary);
// Whether the temporary (a name in folder) is named by a mark standing at one of the files
// that hold the mark of a set target belongs to: such a temporary completes that set, and is
// never removed as stale.
bool namedByStandingMark(const std::string& folder, const std::string& target, const std::string& temporary);

// The earlier build's form, a data file ending in a mark (replace_complete.cpp).
constexpr size_t kMarkName = 16;
constexpr size_t kMarkEntry = kMarkName + 3 * sizeof(int64_t);
constexpr char kUnfitMark = '#';
int64_t getNumber(const char* in);

// The name a set is locked by (namelock.h): its data file, the first file's name without
// ".dsc" (a frame's pair) or the first file itself (a log with its index).
std::string lockNameOf(const std::string& firstFile);

// Writes a line of the log of completions (replacefile.h, setCompletionLog).
void logCompletion(const std::string& text);

} // namespace zv::parts
