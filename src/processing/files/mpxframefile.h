// Frame files of the core, read and written by the processing library: single frames in text
// form (a matrix or a sparse pixel list) or binary form (dense or sparse), and multi-frame
// files of frames appended one after another with a ".dsc" descriptor (header, then per frame
// its type, layout, size and metadata items) and a ".idx" index (where each frame after the
// first starts in the data and descriptor files). Frames of signed 16-bit, unsigned 32-bit and
// 64-bit and double pixels are read; metadata travels in FrameMetaData records.
//
// Every size and offset a file gives is untrusted: products are taken in 64 bits, and counts
// and sizes that overflow or exceed the data are refused (-1013) before memory is allocated.
// The formats are read and written by the frame-format library (frameformat.h), which the core
// uses too; this class keeps the processing library's names, metadata records and error text.
// An append is all or nothing, as the core's: a failed write leaves the set as it was.
// The last error text is kept per thread, so concurrent replays never mix their texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "databuff.h"
#include "framemetadata.h"
#include "frameformat.h"

class MpxFrameFile {
public:
    // Save flags.
    static constexpr unsigned SAVE_ASCII = 0x1;
    static constexpr unsigned SAVE_BINARY_DESC = 0x2; // descriptor letter 'B'
    static constexpr unsigned SAVE_SPARSEX = 0x4;     // "[X,C]"
    static constexpr unsigned SAVE_SPARSEXY = 0x8;    // "[X,Y,C]"
    static constexpr unsigned SAVE_APPEND = 0x10;
    static constexpr unsigned SAVE_NODSC = 0x20;

    // Format words the readers report: kind in bits 1-0 (1 text, 2 binary) and the layout.
    static constexpr unsigned FORMAT_ASCII = 1;
    static constexpr unsigned FORMAT_BINARY = 2;
    static constexpr unsigned FORMAT_SPARSEX = 4;
    static constexpr unsigned FORMAT_SPARSEXY = 8;

    // One ".idx" record: where a frame after the first starts. Stored as 24 bytes.
    using IndexItem = zvfmt::IndexItem;

    MpxFrameFile() = delete;

    // Reads frame index of the file set path names (data, ".dsc" or ".idx" path) into data
    // (resized), with its type, size and descriptor items (added to metaData, an item of the
    // same name replaced). 0; -1 (frame count unreadable), -1005, -1010, -1011, -1013, -1014,
    // -1015.
    static int load(const char* path, unsigned index, Buffer<unsigned char>& data, _DataType& type, unsigned& width,
                    unsigned& height, FrameMetaDataMap& metaData);
    // Writes one frame under the save flags (SAVE_*). Returns the data writer's result: 0, or
    // -1005, -1010, -1012, -1013, -1026 (text matrix of an unsupported type), -1 (sparse).
    static int save(const char* path, void* pixels, _DataType type, unsigned flags, unsigned width, unsigned height,
                    FrameMetaDataMap& metaData);

    static int getFrameCount(const char* path, unsigned& count);
    static bool isValidFrameFile(const char* path);
    static int getFileNames(const char* path, std::string& dataPath, std::string& descPath, std::string& indexPath);
    static int guessFileType(const char* path, unsigned& format, _DataType& type, unsigned& width, unsigned& height,
                             bool quiet);
    static int detectType(const char* path, unsigned& kind, _DataType& type, uint64_t pixelCount, bool quiet);
    // entry = record index - 1 (zeros for frame 0); next = record index (zeros past the end).
    static int getIndexItem(const char* indexPath, int index, IndexItem& entry, IndexItem& next);
    static int getCurrentIndexItem(const char* path, IndexItem& entry);
    static int updateIndexFile(const char* path, const IndexItem& entry);

    // Reads the descriptor section of frame index between start and end (end 0: the last
    // section, or a single frame). 0; -1010, -1011, -1013, -1014, -1015.
    static int readDesc(const char* descriptorPath, int index, long long start, long long end, unsigned& format,
                        _DataType& type, unsigned& width, unsigned& height, FrameMetaDataMap& metaData);
    static int writeDesc(const char* descriptorPath, unsigned flags, _DataType type, unsigned width, unsigned height,
                         FrameMetaDataMap& metaData);
    // end < 0: the end of the file.
    static int loadData(const char* path, _DataType type, unsigned format, long long offset, long long end,
                        Buffer<unsigned char>& data, unsigned width, unsigned height);

    // size is the byte size of pixels.
    static int writeAsciiMatrix(const char* path, bool append, void* pixels, unsigned long size, _DataType type,
                                unsigned width, unsigned height);
    static int writeAsciiSparse(const char* path, bool append, bool withY, void* pixels, unsigned long size,
                                _DataType type, unsigned width, unsigned height);
    static int writeBinarySparse(const char* path, bool append, bool withY, void* pixels, unsigned long size,
                                 _DataType type, unsigned width, unsigned height);
    static int writeBinary(const char* path, bool append, const void* pixels, uint64_t byteCount);

    static int readAsciiMatrix(const char* path, long long offset, void* buffer, _DataType type, unsigned width,
                               unsigned height);
    static int readAsciiSparse(const char* path, bool withY, long long offset, void* buffer, uint64_t bufferSize,
                               _DataType type, unsigned width, unsigned height);
    static int readBinary(const char* path, long long offset, void* buffer, uint64_t bufferSize);
    static int readBinarySparse(const char* path, bool withY, long long offset, long long end, void* buffer,
                                uint64_t bufferSize, _DataType type, unsigned width, unsigned height);

    // "i16" 2, "u32" 5, "u64" 7, "double" 9: 0; anything else -1 (type unchanged).
    static int strToType(const char* word, _DataType& type);
    // "matrix" 0, "[X,C]" 4, "[X,Y,C]" 8: 0, else -1.
    static int strToFormat(const char* word, unsigned& format);

    // Formats the message into the calling thread's last error and returns code.
    static int logError(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

    static thread_local std::string mLastError;
};

// One frame file bound by its name: frame count, frames as raw bytes or converted, and saving.
// One thread uses an object at a time.
class ZmfFile {
public:
    ZmfFile() = default;
    ZmfFile(const ZmfFile&) = delete;
    ZmfFile& operator=(const ZmfFile&) = delete;
    virtual ~ZmfFile();

    // Binds an existing file and counts its frames (0 when its descriptor cannot be read).
    // 0, or -1010 when the file does not exist (nothing changes).
    int open(const char* path);
    int close();
    int loadFrame(unsigned index, Buffer<unsigned char>& data, _DataType& type, unsigned& width, unsigned& height,
                  FrameMetaDataMap& metaData);
    // Array forms: the frame must be width x height (-1005 "Invalid frame dimensions." and
    // the array untouched otherwise).
    int loadFrameDouble(unsigned index, double* data, unsigned width, unsigned height, FrameMetaDataMap& metaData);
    int loadFrameI16(unsigned index, short* data, unsigned width, unsigned height, FrameMetaDataMap& metaData);
    int loadFrameU32(unsigned index, unsigned* data, unsigned width, unsigned height, FrameMetaDataMap& metaData);
    int loadFrameU64(unsigned index, unsigned long long* data, unsigned width, unsigned height,
                     FrameMetaDataMap& metaData);
    // Buffer forms: the buffer takes the frame's size.
    int loadFrameDouble(unsigned index, Buffer<double>& data, unsigned& width, unsigned& height,
                        FrameMetaDataMap& metaData);
    int loadFrameI16(unsigned index, Buffer<short>& data, unsigned& width, unsigned& height,
                     FrameMetaDataMap& metaData);
    int loadFrameU32(unsigned index, Buffer<unsigned>& data, unsigned& width, unsigned& height,
                     FrameMetaDataMap& metaData);
    int loadFrameU64(unsigned index, Buffer<unsigned long long>& data, unsigned& width, unsigned& height,
                     FrameMetaDataMap& metaData);
    // Writes one frame to the bound file; the frame count grows on success.
    int saveFrame(void* data, _DataType type, unsigned flags, unsigned width, unsigned height,
                  FrameMetaDataMap& metaData);

    const std::string& lastError() const { return lastErrorText; }
    const std::string& fileName() const { return name; }
    uint64_t frameCount() const { return frames; }

private:
    template <typename T>
    int loadArray(unsigned index, T* data, unsigned width, unsigned height, FrameMetaDataMap& metaData);
    template <typename T>
    int loadBuffer(unsigned index, Buffer<T>& data, unsigned& width, unsigned& height, FrameMetaDataMap& metaData);
    int loadRaw(unsigned index, _DataType& type, unsigned& width, unsigned& height, FrameMetaDataMap& metaData);

    std::string lastErrorText;
    std::string name;
    Buffer<unsigned char> pixels;
    uint64_t frames = 0;
};
