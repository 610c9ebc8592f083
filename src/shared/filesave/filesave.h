// Writing files so that a failure never destroys what was there, for the plug-ins' engines
// (no Qt): a replacement that refuses devices, an append that is cut back when it fails, text
// made in memory first, and the records of a log with an index beside it. The reason of a
// failure is the system's text ("No space left on device").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "replacefile.h"

namespace zv {

// The replacement of a file for the engines' and windows' saves (it refuses a device or a FIFO
// at the name, "Not a regular file": renaming over one would remove the node).
using SaveFile = ReplaceFile;

// Appending to a file through stdio so that a failed append leaves the file as it was: every
// write, the flush and the close are checked, and on a failure the file is cut back to the
// length it had when opened (a file it made is removed again). A missing file is made.
class AppendFile {
public:
    explicit AppendFile(std::string path) : mPath(std::move(path)) {}
    ~AppendFile(); // an append not committed is cut back
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    bool open();
    FILE* file() const { return mFile; }
    // Flushes, checks and closes; false with error() set and the file cut back on a failure.
    bool commit();
    void abandon();
    const std::string& error() const { return mError; }

private:
    static long writeCookie(void* self, const char* data, size_t size);
    bool fail(int err);
    std::string mPath;
    int mFd = -1;
    FILE* mFile = nullptr;
    AppendRollback mRollback; // the length the file had when opened
    // The reason of the first write the stream passed on that failed: stdio keeps only that
    // one failed.
    int mWriteErrno = 0;
    std::string mError;
};

// Text made with stdio calls in memory, for a record that is written to its file in one
// checked step (writeLogRecord) once it is whole.
class MemoryText {
public:
    MemoryText();
    ~MemoryText();
    MemoryText(const MemoryText&) = delete;
    MemoryText& operator=(const MemoryText&) = delete;
    // Null only when no memory was left for the stream.
    FILE* file() const { return mFile; }
    // The bytes written so far.
    uint64_t size();
    std::string text();

private:
    FILE* mFile = nullptr;
    char* mBuffer = nullptr;
    size_t mLength = 0;
};

// One record of a log that grows record by record, with an index of 64-bit record offsets
// beside it when indexPath is given. fresh: the record starts a new log, which replaces the
// old one (and its index) only once written whole, the old index withdrawn before the new log
// comes (commitLogWithIndex). Otherwise it is appended: the index gets
// its entries only after the record's text is written, and a failure cuts both files back to
// their old length. starts are the offsets in text where the indexed records begin. Empty,
// or the reason (the file name is the caller's).
std::string writeLogRecord(const std::string& path, bool fresh, const std::string& text,
                           const std::vector<uint64_t>& starts = {}, const std::string& indexPath = {});

} // namespace zv
