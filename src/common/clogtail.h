// The index of a cluster log (".clog" with ".idx" beside it: one unsigned 64-bit little-endian
// byte offset per frame block) and what an append stopped part-way (killed) leaves behind it.
//
// Every writer of such a log (the core's and the processing library's) appends a frame's block
// to the log first and its index entry only once the block is in the log, under the name lock
// of the log. So the index's last entry marks the last block saved whole: whatever follows that
// block (a torn block, or whole blocks whose entries never came) belongs to an append that did
// not end, and the next append cuts it off before it writes, as it cuts a torn index entry.
//
// Any thread; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zv {

enum class ClogIndexEntry { Read, NoIndex, CannotOpen, CannotRead };

// Entry k of the index at path (its last entry where last is true), with the index's size in
// *size: NoIndex where there is none (an empty one, which a replace withdrew before its new
// log came, or no regular file).
ClogIndexEntry readClogIndexEntry(const std::string& path, uint64_t k, int64_t* value, int64_t* size = nullptr,
                                  bool last = false);

// Whether offset in a log points where a writer starts a frame: a frame line at a line start,
// or the empty line that parts it from the frame before. An index entry that does not is no
// index of this log. clogFramesStartIn looks at the bytes read from offset - 1 (from 0 where
// offset is 0); clogStartsFrameAt reads them from fd.
bool clogFramesStartIn(const char* text, size_t got, int64_t offset);
bool clogStartsFrameAt(int fd, int64_t offset);

// Cuts the log at path (size bytes, read through logFd where it is open, >= 0) back to the
// end of the block that begins at lastEntry (the index's last frame start): from the first
// frame line after that block's own on (with the empty line before it). A log whose last entry
// is no frame start of it is left alone. The log's size afterwards; where the cut fails, -1
// with the reason in *error.
int64_t cutUnindexedClogTail(const std::string& path, int64_t lastEntry, int64_t size, int logFd, std::string* error);

// Settles a log and its index for an append (the caller holds the log's name lock): the index
// cut to its whole entries, the log (logSize bytes, -1 where there is none; read through logFd
// where it is open) cut back past what a stopped append left after the index's last block.
// 0 with the index's entries in *entries and the log's size afterwards in *newLogSize; -1 where
// the index stands but cannot be read ("Cannot read index file: <idx>"), -2 where a cut failed
// (*error says why; nothing is appended then, as it would follow the torn bytes).
int settleClogForAppend(const std::string& logPath, const std::string& idxPath, int logFd, int64_t logSize,
                        uint64_t* entries, int64_t* newLogSize, std::string* error);

} // namespace zv
