// Replacing a file so that a failed write never destroys the one that was there.
//
// The new content goes to a temporary file created exclusively in the same folder (so the
// final rename stays on one file system), with the old file's permission bits; every write,
// the flush and the close are checked, and only then is the temporary renamed over the old
// name. On any failure the temporary is removed, the old file stays byte for byte what it
// was, and the reason is kept as the system's error text ("No space left on device").
// A path that is a symbolic link is replaced at its target, so a linked file stays linked.
//
// A ReplaceFile is used by one thread at a time; different objects are independent.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace zv {

class ReplaceFile {
public:
    // sync: the data (and the folder entry) are forced to the disk before the rename, for
    // settings and configuration files that must survive a power cut whole.
    explicit ReplaceFile(std::string path, bool sync = false);
    ~ReplaceFile(); // an uncommitted temporary is removed
    ReplaceFile(const ReplaceFile&) = delete;
    ReplaceFile& operator=(const ReplaceFile&) = delete;

    // Creates the temporary. False with error() set when it cannot be made (a missing or
    // read-only folder, a folder standing at the target's name).
    bool open();
    // The temporary as a stdio stream, valid between a successful open() and commit() or
    // abandon(); null otherwise. Errors of writes through it are found by commit().
    FILE* file() const { return mFile; }
    // Writes size bytes; false with error() set when they could not all be written.
    bool write(const void* data, size_t size);
    bool write(const std::string& text) { return write(text.data(), text.size()); }
    // Flushes, checks the stream, (syncs,) and closes the temporary without renaming it, so
    // that a writer of several files can have every one complete before any replaces its
    // old file. False with error() set and the temporary removed on any failure.
    bool finish();
    // finish() when not done yet, then renames over the target. False with error() set, the
    // temporary removed and the old file untouched on any failure. Once.
    bool commit();
    // Drops the temporary; the old file stays. Harmless when nothing is open.
    void abandon();

    // The system's text of the first failure ("No space left on device"), empty before one.
    const std::string& error() const { return mError; }
    // The errno of the first failure, 0 before one.
    int errorNumber() const { return mErrno; }
    // The name the data will have: the given path, or the end of its chain of links.
    const std::string& targetPath() const { return mTarget; }
    const std::string& path() const { return mPath; }
    // The temporary's name while it exists (for a writer that fills it by name after
    // finish(), before commit()); empty otherwise.
    const std::string& temporaryPath() const { return mTemp; }

private:
    bool fail(int err);

    std::string mPath;
    std::string mTarget;
    std::string mTemp;
    FILE* mFile = nullptr;
    bool mFinished = false;
    bool mSync = false;
    bool mDone = false;
    std::string mError;
    int mErrno = 0;
};

// The other kind of write: an append. Remembers the size of each file before it is appended
// to, so that a failed append can put every one back (cut to its old length, or removed when
// it was not there) and the frames or lines that were there stay as they were.
class AppendRollback {
public:
    // Notes the file's present size (or that there is none). Call before opening it. Anything
    // but a regular file (or a link to one) or nothing at the name is left alone.
    void add(const std::string& path);
    // Puts every noted file back. The first failure of a cut is returned as errno (0: none).
    int restore() const;

private:
    struct Entry {
        std::string path;
        long long size; // -1: the file did not exist
    };
    std::vector<Entry> mEntries;
};

// Replaces the file at path with size bytes of data through a ReplaceFile. 0, or -1 with
// the reason in *error (when given).
int replaceFileContents(const std::string& path, const void* data, size_t size, bool sync = false,
    std::string* error = nullptr);

// The end of the chain of symbolic links that starts at path (relative link texts taken
// from the folder of the link); path itself when it is not a link. A dangling link gives
// the name it points to. Gives up after 40 links and returns path.
std::string resolveLinkTarget(const std::string& path);

} // namespace zv
