// Frame files: a frame's pixels as ASCII or binary data (dense matrix or sparse list), one
// frame per file or many frames appended to one multi-frame file, with a ".dsc" descriptor
// (frame count, element type, form, size, metadata items) and, for multi-frame files, a
// ".idx" index (where each frame after the first starts in the data and descriptor files).
//
// The companion names are the data path with ".dsc" and ".idx" appended. Binary numbers are
// little-endian; pixels are stored row by row, x running fastest.
//
// The formats are read and written by the frame-format library (frameformat.h), which the
// processing library uses too; this class keeps the core's names, metadata items and log. A
// frame claimed at 4 GiB or more, or a sparse one beyond 2^25 pixels or 256 MiB, is refused
// before memory is allocated.
//
// MpxFrameFile keeps no state: every operation opens and closes its own files and takes no
// lock. Callers hold the frame's lock; two writers appending to one file set at once are not
// guarded against. Every failure is written to the core log and returned as a negative code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "data/metadata.h"
#include "databuff.h"
#include "fileutils.h"
#include "frameformat.h"

// Frame save flags (the same values as the core API's; see zv/IDataMgr.h).
#ifndef ZV_FRAMESAVE_BINARY
#define ZV_FRAMESAVE_BINARY 0x2u
#define ZV_FRAMESAVE_SPARSEX 0x4u
#define ZV_FRAMESAVE_SPARSEXY 0x8u
#define ZV_FRAMESAVE_NODSC 0x20u
#define ZV_FRAMESAVE_NOSUBFRAMES 0x40u
#define ZV_FRAMESAVE_SUBFRAMES_ONEFILE 0x80u
#define ZV_FRAMESAVE_SUBFRAMES_SAVEMAINFRAME 0x100u
#endif

#ifndef ZV_EXT_ASCII_FRAME
#define ZV_EXT_ASCII_FRAME "txt"
#define ZV_EXT_BINARY_FRAME "zbf"
#define ZV_EXT_MULTI_FRAME "zmf"
#endif

namespace zv {

// One ".idx" record: where a frame after the first starts. Stored as 24 raw bytes.
using IndexItem = zvfmt::IndexItem;

class MpxFrameFile {
public:
    // Item name to item; the map owns its items (the frame's metadata map).
    using MetaDataMap = std::map<std::string, MetaData*>;

    // Save flags without a name in the core API.
    static constexpr uint32_t kSaveAscii = 0x01;  // data as ASCII text
    static constexpr uint32_t kSaveAppend = 0x10; // append to a multi-frame file

    // Bits of the format word that the readers report.
    static constexpr uint32_t kFormatAscii = 1;
    static constexpr uint32_t kFormatBinary = 2;
    static constexpr uint32_t kFormatKindMask = 3;
    static constexpr uint32_t kFormatSparseX = 4;  // "[X,C]": pixel index and value
    static constexpr uint32_t kFormatSparseXY = 8; // "[X,Y,C]": x, y and value

    MpxFrameFile() = delete;

    // Writes one frame (width x height elements of type at data) with its metadata under
    // the save flags: kSaveAscii or binary data, ZV_FRAMESAVE_BINARY for the descriptor
    // letter, ZV_FRAMESAVE_SPARSEX / SPARSEXY, kSaveAppend, ZV_FRAMESAVE_NODSC. Directories
    // on the path are created. An append is all or nothing: on any failure the data and
    // descriptor files are cut back to their sizes before it, the descriptor header is
    // restored and no index record is written. Returns the data writer's result (0), or
    // -1005 (appending the other kind), -1010, -1012, -1013 (bad existing descriptor),
    // -1014 (a size that cannot be measured), -4 / -1 (type without that writer).
    static int save(const char* path, const void* data, uint32_t type, uint32_t flags, uint32_t width,
                    uint32_t height, const MetaDataMap& metaData);

    // Reads frame index (from 0) of the file set named by path (data, ".dsc" or ".idx"
    // path) into buffer (resized), and sets type, width, height and adds the descriptor's
    // items to metaData (an item of the same name is replaced and deleted). Without a
    // descriptor, form, type and size are guessed from the data (frame 0 only). Returns 0;
    // -1 when the frame count cannot be read; -1005, -1010, -1011, -1013, -1014, -1015 as
    // logged. After a failure the outputs hold what was set so far.
    static int load(const char* path, uint32_t index, Buffer<uint8_t>& buffer, uint32_t* type, uint32_t* width,
                    uint32_t* height, MetaDataMap& metaData);

    // Number of frames of a data or descriptor file (1 for a valid file without
    // descriptor). 0; -1010 when the descriptor cannot be opened (count 0) or its header
    // cannot be read (count 1).
    static int getFrameCount(const char* path, uint32_t* count);
    // Whether path can be read as a frame file (descriptor and index agree, or the data can
    // be recognised without them).
    static bool isValidFrameFile(const char* path);
    // The data, descriptor and index names of the set path belongs to; each empty when that
    // file does not exist. 0.
    static int getFileNames(const char* path, std::string& dataPath, std::string& descPath, std::string& indexPath);

    // Form (format word), element type and size of a data file without descriptor. width and
    // height are in/out: a binary file is typed by its size against width x height. quiet
    // keeps the messages out of the log. 0; -1010, -1011, -1013, -1018.
    static int guessFileType(const char* path, uint32_t* format, uint32_t* type, uint32_t* width, uint32_t* height,
                             bool quiet);
    // ASCII (kind 1, DT_U32 or DT_DOUBLE when it holds '.', 'E' or 'e') or binary (kind 2,
    // typed by the file size against pixelCount) by content. 0; -1010, -1011, -1018.
    static int detectType(const char* path, uint32_t* kind, uint32_t* type, uint64_t pixelCount, bool quiet);

    // The index records that bound frame index: start is record index - 1 (zeros for frame
    // 0), end is record index (zeros for the last frame). 0; -1010, -1011, -1013, -1014.
    static int getIndexItem(const char* indexPath, uint32_t index, IndexItem* start, IndexItem* end);
    // The current sizes of the data file and its descriptor: the record of a frame about to
    // be appended. 0, or -1 when either cannot be measured.
    static int getCurrentIndexItem(const char* dataPath, IndexItem* item);
    // Appends one record to the index of dataPath. 0; -1010, -1012.
    static int updateIndexFile(const char* dataPath, const IndexItem& item);

    // Reads the section of frame index, starting at descOffset of the descriptor (0: after
    // the header line), into format, type, size and metaData. 0; -1010, -1011, -1013,
    // -1014, -1015.
    static int readDesc(const char* descPath, uint32_t index, int64_t descOffset, uint32_t* format, uint32_t* type,
                        uint32_t* width, uint32_t* height, MetaDataMap& metaData);
    // Writes (or, with kSaveAppend, appends) one descriptor section and the header. 0;
    // -1005, -1010, -1012, -1013, -1014.
    static int writeDesc(const char* descPath, uint32_t flags, uint32_t type, uint32_t width, uint32_t height,
                         const MetaDataMap& metaData);

    // Reads one frame's data between the two offsets of the data file (end < 0: the end of
    // the file) into buffer, resized to width x height of type. 0; -1005, -1010, -1011,
    // -1013, -1014, -1015, -1017.
    static int loadData(const char* dataPath, uint32_t type, uint32_t format, int64_t start, int64_t end,
                        Buffer<uint8_t>& buffer, uint32_t width, uint32_t height);

    // Data writers. append opens the file for appending, else it is created or truncated.
    // 0; -1010, -1012; -4 (ASCII matrix) or -1 (sparse) for a type without that writer.
    static int writeAsciiMatrix(const char* path, bool append, const void* data, uint32_t type, uint32_t width,
                                uint32_t height);
    static int writeAsciiSparse(const char* path, bool append, bool xy, const void* data, uint32_t type,
                                uint32_t width, uint32_t height);
    static int writeBinary(const char* path, bool append, const void* data, uint64_t byteCount);
    static int writeBinarySparse(const char* path, bool append, bool xy, const void* data, uint32_t type,
                                 uint32_t width, uint32_t height);

    // Data readers into a caller's buffer of width x height elements of type (bufferSize
    // bytes). 0; -1005, -1010, -1011, -1013, -1014, -1017.
    static int readAsciiMatrix(const char* path, int64_t start, void* buffer, uint32_t type, uint32_t width,
                               uint32_t height);
    static int readAsciiSparse(const char* path, bool xy, int64_t start, void* buffer, uint64_t bufferSize,
                               uint32_t type, uint32_t width, uint32_t height);
    static int readBinary(const char* path, int64_t start, void* buffer, uint64_t bufferSize);
    static int readBinarySparse(const char* path, bool xy, int64_t start, int64_t end, void* buffer,
                                uint64_t bufferSize, uint32_t type, uint32_t width, uint32_t height);

    // "i16" 2, "u32" 5, "u64" 7, "float" 8, "double" 9. 0, or -1 for any other name.
    static int strToType(const char* name, uint32_t* type);
    // "[X,C]" 4, "[X,Y,C]" 8, "matrix" 0. 0, or -1 for any other name.
    static int strToFormat(const char* name, uint32_t* format);
    // The descriptor header "%c%09d" at offset 0 of stream. 0, or -1.
    static int readDescHeader(FILE* stream, char* letter, int32_t* count);
    static int writeDescHeader(FILE* stream, char letter, int32_t count);
    // Items on the current line (runs of digits and + - . E e between blanks and tabs). 0,
    // or -1 on any other character.
    static int getLineItemsCount(FILE* stream, uint32_t* count);
    // Line feeds in the file, plus one for a last line without one. 0, the stream's error
    // state, or -1 when the file cannot be opened.
    static int getLinesCount(const char* path, uint64_t* count);
    // Largest x and y (or pixel index) plus one over the remaining lines of a sparse file.
    // 0, or -1 when a line yields no field.
    static int getSparseDim(FILE* stream, uint32_t* width, uint32_t* height);
    static int getSparseDim(FILE* stream, uint64_t* count);

    // Writes the printf-style message to the core log and returns code.
    static int logError(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The last failure a frame read or write of this thread reported (the file and the
    // system's reason), taken: a caller that says why its save failed reads it once.
    static std::string takeLastFailure();
};

// getFileNameWithoutExt (fileutils.h) gives the name without its extension.
// getFileNameWithoutExt(path) + "." + extension; a null extension appends nothing.
std::string changeFileExt(const char* path, const char* extension);
// The same, but an empty extension appends nothing (no dot).
std::string changeFileExt(const std::string& path, const std::string& extension);

} // namespace zv
