// Timepix pixel lists and their pixel-log files (".plog" with an ".idx" index).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "data/metadata.h"
#include "data/metadatamap.h"
#include "databuff.h"
#include "threads.h"
#include "zv/IDevMpx.h"
#include "zv/IDataMgr.h"
#include "zv/ITpxPixels.h"
#include "zv/IZarvo.h"

// One frame of a pixel list. In addPixels the offsets are relative to the chunk handed over;
// the list keeps them relative to its data buffer.
struct TpxPixelFrameInfo {
    double acqTime;   // seconds
    double startTime; // seconds
    uint64_t begin;   // byte offset of the frame's first pixel record
    uint64_t end;     // byte offset just past its last pixel record
};

// A sequence of sparse Medipix2/Timepix frames kept as 4-byte records (16-bit value, then
// 16-bit pixel index row x 256 + column, little-endian) in one growing buffer. A hardware
// library appends frames with addPixels on its acquisition thread while the saving thread
// appends what is new to a pixel log with save; both take the data lock for the counters,
// and save writes from the part of the buffer that was complete when it took them. The
// data manager loads and counts pixel logs through temporaries. Errors go to the core log.
class TpxPixels : public MetaDataMapOps<TpxPixels, zv::ITpxPixels> {
public:
    // An empty list that takes the data manager from core (none for a null core). It is not
    // registered: a temporary is deleted directly, never through destroy().
    TpxPixels(uint32_t dataId, zv::IZarvo* core);
    virtual ~TpxPixels();

    TpxPixels(const TpxPixels&) = delete;
    TpxPixels& operator=(const TpxPixels&) = delete;

    // ---- IData ----
    // ZV_DATAFORMAT_TPX_PIXELS (4), also as the unique identifier.
    uint32_t dataFormat() override;
    uint32_t dataFormatUID() override;
    bool canCastToDataFormat(uint32_t format) override;
    // Do nothing: 0 (isLocked false).
    int lock(uint32_t timeoutMs) override;
    int unlock() override;
    bool isLocked() override;
    void incRefCount() override;
    // Below one reference the list destroys itself.
    void decRefCount() override;
    uint32_t refCount() override;
    uint32_t dataID() override;
    // The identifier is fixed at construction: 0, nothing changes.
    int setDataID(uint32_t id) override;
    // Replaces the frames by frame index (0: the first) of a pixel log, found through its
    // ".idx" when there is one; the list's size comes from the log's header the first time.
    // 0; -1010 index, log or frame cannot be read or found; -1011 the frame's line is not
    // where the index says; -1013 a pixel index that does not fit 16 bits; -1015 no memory.
    int load(const char* path, uint32_t index) override;
    // Appends the frames added since the last save to the pixel log (and its index) at a path
    // ending in "plog". 0; -1012 other name, or a log without its index; -1010 a file cannot
    // be opened; -1012 a write fails.
    int save(const char* path, uint32_t fileType, uint32_t flags) override;
    // The metadata operations come from MetaDataMapOps.
    uint64_t frameCount() override;
    // frame(index); null without a data manager, and with no frame information at all
    // (-1031 "No pixels to convert to frame").
    zv::IMpxFrame* asIMpxFrame(uint32_t index) override;
    zv::IDev* device() override;
    // Keeps the device; a pixel device also gives chip count, width and height.
    void setDevice(zv::IDev* device) override;
    void onEvent(int32_t eventCode) override;
    // With other references left: drops one and returns -1. Else leaves the data manager,
    // deletes the list and returns 0.
    int destroy() override;

    // ---- ITpxPixels ----
    zv::IMpxFrame* frame(size_t index) override;
    void clear() override;
    int getCountInFile(const char* path) override;

    // ---- for producers ----
    // Appends count frames whose records are the size bytes at data. 0; -1035 "Memory for
    // data from Timepix full." when they do not fit (nothing changes); -1005 null data.
    virtual int addPixels(const unsigned char* data, uint64_t size, const TpxPixelFrameInfo* infos, uint64_t count);
    // Only 2 is accepted. 0; -1005 "Matrix index size must be 2".
    virtual int setMatrixIndexSize(uint64_t size);
    virtual uint64_t matrixIndexSize();
    // Capacity of the data buffer in bytes.
    virtual uint64_t pixelsSize();

    // Pixel records of size bytes (0: 40,000,000) and a first frame table (at most size / 10
    // frames, which addPixels enlarges as frames come). Only what frames fill is ever touched,
    // so a large store costs what a run puts into it. Frame count and data used stay. 0;
    // -1015 no memory.
    int init(uint64_t size);
    // Formats the message, writes it to the core log as a plain line and returns code.
    int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Appends the width x height values of type at values (their non-zero elements) as one
    // frame of the pixel log at path, numbered after the frames of its index, with the times
    // of the items "Start time" and "Acq time"; a new log gets the items as its header. 0;
    // -1012 a log without its index; -1010 a file cannot be opened; -1012 a write fails; -1
    // an element type that has no text form; -1023 an element type wider than the records'
    // 16-bit values (i32, u32, u64, double), named in the log (nothing is written then).
    int saveFrameToPixelLog(const char* path, const void* values, uint8_t type, uint32_t width, uint32_t height,
                            const std::map<std::string, MetaData*>& items);
    // The values in the default floating notation with 15 significant digits, blank-separated.
    static std::string doubleToString(const double* values, uint64_t count);

private:
    // The header lines of the items to an empty log.
    int saveMetas(FILE* file, const std::map<std::string, MetaData*>& items);
    // Width, height and the known items from the name:value lines before the first frame.
    // 0; -1 when the log cannot be opened.
    int loadMetaData(const char* path);
    // Offset of the line "[Frame number" in a log of size bytes, by bisection; -1 when there
    // is none.
    int64_t findFrame(FILE* file, int64_t number, int64_t size);
    // From the current position: the offset of the next frame line and its number (-1 at
    // the end).
    int64_t findNextFramePosition(FILE* file, int64_t* number);
    // From the current position: the offset of the frame line with that number; -1 when it
    // is not found before a larger number or the end.
    int64_t findFramePosition(FILE* file, int64_t number);
    // Checks the log's name and index and creates the directories on its way. 0 or the code.
    int prepareLog(const std::string& path, const std::string& indexPath);
    // Adds the item, replacing one of that name.
    void setItem(const char* name, const char* desc, uint32_t type, const void* bytes, uint64_t size);
    // Frames and record bytes the buffers can really back.
    uint64_t heldFrames() const;
    uint64_t heldBytes() const;

    ThreadSyncObject refSync;
    ThreadSyncObject dataSync;
    zv::IZarvo* core;
    zv::IDev* dev = nullptr;
    zv::IDevMpx* devMpx = nullptr;
    zv::IDataMgr* dataMgr;
    uint32_t dataId;
    // Its element count is the capacity in frames.
    Buffer<TpxPixelFrameInfo> frameInfos;
    // Its size is the capacity in bytes.
    Buffer<unsigned char> pixelData;
    uint64_t matrixIdxSize = 2;
    uint64_t frameCnt = 0;
    uint64_t dataUsed = 0;
    uint64_t savedFrameCnt = 0;
    uint64_t savedDataSize = 0;
    uint64_t chipCnt = 1;
    uint64_t frameWidth = 256;
    uint64_t frameHeight = 256;
    int refCnt = 1;
};
