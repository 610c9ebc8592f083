// The rule of the commit module (replacefile.h and the replace_*.cpp files, one strategy each:
// replace_rename (a new copy renamed over), replace_inplace (written over the old bytes),
// replace_tailfirst (in place from the end backwards, for logs), replace_private (the new
// bytes waiting in a private file in TMPDIR), replace_mark (a set committed together under a
// mark), replace_complete (completing what a stopped commit left), replace_set (a set written
// whole in a private folder), replace_names (the names of temporaries)).
//
// Locks, in this order:
// 1. The name lock of the set (namelock.h): its data file's name. Taken by every save,
//    append and completion (of any user who writes the folder) from before it reads the old state until its last
//    rename; commitTogether takes it too (nested where the caller holds it). A reader that
//    would complete a stopped save only tries it: where it is held a save is at work, and the
//    reader reads the old files, or the set from the temporaries its mark names, or says
//    that a save is in progress.
// 2. The OFD write lock of each temporary, held by its writer from its creation to its end:
//    a temporary without one was left by a writer that ended.
// 3. The descriptor's own lock of an append (frame files), for the writers of earlier builds.
//
// Who may complete a half-done save: only the user who owns the mark (the set's first file),
// and only where every file it names is that user's own regular file, reached without
// following a link (openat on the folder's descriptor, O_NOFOLLOW, O_NONBLOCK, fstat), never
// a FIFO or a device, its temporaries with the size and the time of last write the mark gives
// (to the nanosecond, or to the second where a backup kept whole seconds) and one name each,
// never copied past that size; and only under the name lock. So a stopped save of files that
// another user owns (a group folder, a folder that takes no new file) is not completed by a
// load: it is read from its temporaries until the writer saves it again. Each completion
// writes a line to the log (setCompletionLog). Anyone else reads the set from its temporaries
// (reading writes nothing), or is told why not.
//
// What a name read from a file may reach: a name in the set's own folder, one of the set's
// own names or a temporary named as this program names them for that target ('/', "." and
// ".." refused). The one exception, a private temporary of a folder that takes no new file,
// is completed from only in the loading user's own TMPDIR, only as this program names such
// files, only when it is that user's alone (0600, one name) and the mark is that user's too;
// it is read (never written or removed) wherever it is, when it is the loading user's alone.
// A temporary a standing mark names is never removed as stale. Temporaries and private
// folders are made new (O_EXCL, mkdir), with a random name after a few taken ones; none of
// another user's, and no folder that already stands, is ever taken over. A name the user did
// not choose (the descriptor or index beside a data file) is never written through a link
// unless the link leads to the same name beside the data file's own target: a save replaces
// such a link, an append refuses.
//
// Replacing a file so that a failed write never destroys the one that was there.
//
// The new content goes to a temporary file created exclusively in the same folder (so the
// final rename stays on one file system), readable by this writer alone (mode 0600) when it
// replaces a file; every
// write, the flush and the close are checked. Then the temporary gets what the old file had
// (owner and group where they differ, extended attributes and ACLs, and last the permission
// bits; a new file gets 0666 less the umask) and is renamed over the old name. A mode, owner
// or attribute that the file system cannot hold (FAT, exFAT, NTFS through FUSE, network
// folders) is passed over: the save works wherever a plain write works. On any failure
// the temporary is removed, the old file stays byte for byte what it was, and the reason is
// kept as the system's error text ("No space left on device").
// A path that is a symbolic link is replaced at its target, so a linked file stays linked.
//
// A file whose new copy could not keep what it had (more than one name, an owner or group
// this process may not give, an attribute that cannot be set) is written in place instead:
// the complete new bytes wait in the temporary, the part beyond the old end is written first
// (a file that cannot grow is cut back to its old bytes), then the rest over the old bytes.
// Such a file keeps its inode and so everything it had; a kill during that copy leaves it
// part old, part new (commitTogether tells such a set). A folder that does not let this user
// add a file is handled the same way for a file there the user may write, the new bytes
// waiting in a private temporary in TMPDIR; otherwise the error names the folder.
//
// Temporaries have short names (".zv" with a hash of the target's name and a slot number: a
// few slots in order, then random ones, so names made by others beforehand only cost tries),
// so any name the system allows can be replaced. A writer holds a lock on its temporary; one
// of this user's without a lock was left by a writer that ended, and is removed when the same
// name is next replaced, unless a standing mark names it.
//
// A ReplaceFile is used by one thread at a time; different objects are independent.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zv {

class ReplaceFile {
public:
    // sync: the data (and the folder entry) are forced to the disk before the rename, for
    // settings and configuration files that must survive a power cut whole.
    // followLinks false: a link at path is replaced itself, never written through (a name the
    // user did not choose, as a descriptor beside a data file).
    explicit ReplaceFile(std::string path, bool sync = false, bool followLinks = true);
    ~ReplaceFile(); // an uncommitted temporary is removed
    ReplaceFile(const ReplaceFile&) = delete;
    ReplaceFile& operator=(const ReplaceFile&) = delete;

    // Creates the temporary. False with error() set when it cannot be made (a missing or
    // read-only folder, a folder standing at the target's name). Without stream the bytes
    // are written by write() alone, straight to the temporary, and file() is null.
    bool open(bool stream = true);
    // The temporary as a stdio stream, valid between a successful open() and commit() or
    // abandon(); null otherwise. Errors of writes through it are found by commit().
    FILE* file() const { return mFile; }
    // Whether the file at the target holds exactly size bytes of data, as open() found it (a
    // store that would write the same bytes again need not write at all).
    bool holds(const void* data, size_t size) const;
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
    // finish() when not done yet, then gives the temporary the old file's owner, attributes
    // and mode (or settles that the file is written in place), so that commit() only has to
    // rename or copy. False with error() set and the temporary removed on a failure.
    bool prepare();
    // Takes the complete file at path (on the same file system) as the temporary, in place
    // of writing one: open() and prepare() follow from here. False with error() set.
    bool adopt(const std::string& path);
    // For a companion that a new set lacks (an index of frames the new set has not): an empty
    // temporary, committed with the set by commitTogether, which then removes the file. So no
    // kill leaves the old companion beside the new set. False with error() set.
    bool openToRemove();
    // After prepare() of every file of set: puts the mark of the set in the place of this
    // file (see commitTogether), renamed over it or written over it in place. False with
    // error() set and the old file as it was on a failure.
    bool markUnfit(const std::vector<ReplaceFile*>& set);
    // Puts the marked file back as it was (when nothing else has been committed).
    void unmarkUnfit();
    // Written in place, the new bytes go in from the end backwards a page at a time, the old
    // bytes beyond the mark cut first: a reader that scans the file for the lines that begin
    // its records (a log) finds only whole records of the new content, each running to the
    // next or to the end, never one of the old content running into new bytes.
    void writeTailFirst() { mTailFirst = true; }

    // Whether a file stood at the target when the temporary was made.
    bool replacesOld() const { return mHadOld; }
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
    bool prepareRename();
    bool writeInPlace();
    std::string markEntry() const;

    std::string mPath;
    std::string mTarget;
    std::string mTemp;
    int mFd = -1; // the temporary, locked while it is this writer's
    struct stat mOld {};
    bool mHadOld = false;
    bool mInPlace = false;
    bool mPrepared = false;
    FILE* mFile = nullptr;
    bool mFinished = false;
    bool mDirect = false; // open without a stream: write() goes to mFd at mOffset
    off_t mOffset = 0;
    bool mSync = false;
    bool mFollow = true;
    bool mDone = false;
    int mMarkFd = -1; // the file written in place while it holds the mark
    off_t mMarkedSize = -1; // the mark's length
    bool mMarked = false;
    bool mMarkedInPlace = false; // the mark written over the old file rather than renamed over it
    std::string mKept; // what the marked file held, to put back when nothing else moved
    bool mKeptWhole = false; // mKept holds what the mark covers (the whole file where renamed over)
    off_t mKeptLength = 0; // the marked file's length before the mark
    bool mTailFirst = false;
    bool mKeep = false; // the temporary stays after commit() until abandon()
    bool mRemove = false; // removed once its set is in (openToRemove)
    friend bool commitTogether(const std::vector<ReplaceFile*>& files, std::string* error);
    friend bool commitLogWithIndex(ReplaceFile& log, ReplaceFile& index, std::string* error);
    std::string mError;
    int mErrno = 0;
};

// Commits several replacements so that at every moment each reader reads the old set, the
// new one, or refuses, and what a kill leaves can be told from the files themselves, with no
// note beside them. The first file (the one every reader opens first, a descriptor) is
// replaced by a mark that no reader takes for its content and that names the set's complete
// temporaries (their sizes and times of last write); then the others get their new content
// (renamed, or written over in place, their temporaries kept until the end); then the first
// (renamed, or written over in place: the part beyond the mark first, then the mark's length
// in one write, so that the mark stands until the new content is whole). A new set is committed
// first file first. Files opened by openToRemove are emptied so, and removed once the set is
// in. False with the first failure's reason in *error (when given); a failure before anything
// but the mark was changed puts the old files back.
bool commitTogether(const std::vector<ReplaceFile*>& files, std::string* error = nullptr);
// Commits a log written anew and the index of byte offsets into it (one file beside it), so
// that no reader ever finds the new log beside the old index, nor the old log beside the new
// one: the old index is withdrawn first (removed, or emptied where it is written in place),
// then the log is committed, then the index. A kill or a failure in between leaves a log
// with no index (or an empty one), whose frames a reader finds by scanning the log itself.
// A log written in place (writeOver) is made the mark of commitTogether first, naming its
// temporary and the index's, and gets its new bytes tail first (writeTailFirst), the mark's
// last; while the old index is withdrawn, its file is held (an OFD write lock), so that a
// reader rebuilds an emptied index only when no commit is at it.
// An index that was never opened, or failed, only has its old file withdrawn. False with the
// first failure's reason in *error (when given); the old log stays whole on a failure.
bool commitLogWithIndex(ReplaceFile& log, ReplaceFile& index, std::string* error = nullptr);
// Whether the file at path is the mark a stopped commitTogether left in its place.
bool leftMarked(const std::string& path);
// Completes a set a stopped commit left marked at path, where this user may. True when no mark
// stands at path afterwards (none was there, the set is completed, or its save ended meanwhile).
bool settleMarked(const std::string& path);
// What a reader of this program reads for the set whose first file, at path, may hold the mark
// of a commit: true with *readFrom empty where no mark stands once settled (settleMarked);
// true with each file of the set and the file holding its new content where the set is read
// from what the stopped save left; false where it cannot be read whole (a copy without its
// temporaries, a save still at work).
// *why (when given) says why not: "a save of <name> is in progress", or that the temporaries
// the mark names are gone or are not this program's to read.
bool markedReadSet(const std::string& path, std::vector<std::pair<std::string, std::string>>* readFrom,
                   std::string* why = nullptr);
// Where the lines saying that a stopped save was completed go (the default: standard error).
void setCompletionLog(void (*log)(const char* line));
// Whether the companion (a name the user did not choose, as a descriptor) may be written at
// the end of its links: it is no link, or its links lead to the data file's own target with
// the same ending (suffix).
bool companionFollows(const std::string& companion, const std::string& data, const std::string& suffix);
// The file a reader of this program reads for path, the first file of a set whose place may
// hold the mark of a commit: path itself in *read (no mark, or the set completed here, where
// this user may), else the temporary that holds its new content; likewise *companionRead for
// the set's file at companion (when given). False when the set cannot be read whole (a copy
// without its temporaries, a save still at work).
bool markedReadPaths(const std::string& path, std::string* read, const std::string& companion = {},
                     std::string* companionRead = nullptr);
// For a set whose first file, at path, is such a mark: the set's files (in the order of the
// commit) and the file that holds the new content of each (the temporary the stopped commit
// left, as it left it and held by no writer at work; or the file itself where it was renamed
// into place already). False when path is no mark or the set cannot be completed (a copy
// without its temporaries, a writer still at work).
bool markedSources(const std::string& path, std::vector<std::string>* targets, std::vector<std::string>* sources);
// Completes such a set here (renamed, or written over in place where a file has other names,
// another owner, or its temporary lies elsewhere), its first file last. False when path is
// no mark or the set could not be completed.
bool finishMarked(const std::string& path);

// The form an earlier build left: the last file of a set (a frame's data) made longer than
// its old and its new content and ending in a mark naming the set's temporaries.
// For the targets of such a set (in the order of the commit): the temporary of each that the
// stopped commit left, as it left it (its size and time of last write) and held by no writer
// at work; empty where there is none (renamed into place already, never named, or gone).
std::vector<std::string> unfitTemporaries(const std::vector<std::string>& targets);
// Whether the file at path ends in such a mark.
bool leftUnfit(const std::string& path);
// Completes such a set with the temporaries it left, in the order of the commit. False when
// it was not such a set or could not be completed here.
bool finishUnfit(const std::vector<std::string>& targets);
// Puts a temporary that a stopped replacement left in the place of path (renamed, or written
// over in place when path has other names or the temporary lacks its owner, group or mode),
// and removes it. False with errno set.
bool finishLeftReplace(const std::string& temporary, const std::string& path);

// A set of files (a data file and its companions) written anew beside the old set, in a
// private folder (mode 0700) next to it, and moved over the old names only once the writer
// says the set is whole. Companions the new set lacks are removed from the old one.
class ReplaceFileSet {
public:
    // suffixes: the companions' endings, appended to the data file's name (".dsc", ".idx").
    ReplaceFileSet(std::string path, std::vector<std::string> suffixes);
    ~ReplaceFileSet(); // an uncommitted set is removed
    ReplaceFileSet(const ReplaceFileSet&) = delete;
    ReplaceFileSet& operator=(const ReplaceFileSet&) = delete;

    // Makes the private folder. False with error() set.
    bool open();
    // Where the writer puts the new data file (its companions beside it), after open().
    const std::string& stagePath() const { return mStage; }
    // Moves the set in. False with error() set; the old set stays when nothing was moved.
    bool commit();
    void abandon();
    const std::string& error() const { return mError; }

private:
    std::string mPath;
    std::vector<std::string> mSuffixes;
    std::string mFolder;
    std::string mStage;
    int mFolderFd = -1;
    std::string mError;
};

// Writes a set of several frames whole through a ReplaceFileSet: write(into) puts the new data
// file (its companions beside it) at into, and the set replaces the old one only once write
// answers true. False with error set (empty where write failed); the old set then stays.
bool replaceSetWith(const std::string& path, const std::vector<std::string>& suffixes,
                    const std::function<bool(const std::string& into)>& write, std::string* error);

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

// Whether the file at path (at the end of its links) holds exactly size bytes of data: a
// store that would write the same bytes again need not write at all.
bool sameFileContents(const std::string& path, const void* data, size_t size);

// The end of the chain of symbolic links that starts at path (relative link texts taken
// from the folder of the link); path itself when it is not a link. A dangling link gives
// the name it points to. Gives up after 40 links and returns path.
std::string resolveLinkTarget(const std::string& path);

// Gives the file open at fd what the regular file at old has: its owner and group (where they
// differ), extended attributes (ACLs among them) and, last, its mode; what the file system
// cannot hold is passed over. False with errno set when an owner or attribute it could hold
// may not be given; the file is then not fit to be renamed over old.
bool keepAttributes(int fd, const std::string& old);
// Writes the whole file at from over the file at to, in place: the part beyond to's old end
// first (cut back when it does not fit, so the old bytes stay), then the rest, then to is cut
// to the new length. False with errno set.
bool writeOver(int from, int to);

namespace detail {
// The temporary of slot for target, with extension appended ("" or ".zmf").
std::string temporaryName(const std::string& target, unsigned slot, const std::string& extension);
// Creates and locks a free temporary for target (mode, 0600 unless given, less the umask),
// removing stale ones on the way (with the companions named, for instance ".dsc"); its name
// in *path. The descriptor, or -1 with errno set.
int createTemporary(const std::string& target, const std::string& extension, const char* const* companions,
                    std::string* path, mode_t mode = 0600);
} // namespace detail

} // namespace zv
