// The binary multi-frame behind zv::IBinaryMultiMpxFrame and its ".bmf" file.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "data/deviceref.h"
#include "data/metadatamap.h"
#include "databuff.h"
#include "threads.h"
#include "zv/IDataMgr.h"
#include "zv/IDev.h"
#include "zv/IMultiMpxFrame.h"

namespace zv {

// Frames of one size and type, back to back in one buffer, each preceded by frame offset
// bytes that belong to the creator. save() appends the frames not yet written, so a long
// acquisition is written in pieces; load() attaches a file and frameData() then reads one
// frame at a time from it. Only the reference count and the frame count are guarded: one
// thread at a time fills, saves or reads the object. lock(), unlock() and isLocked() do
// nothing.
class ZV_TYPE_VISIBLE BinaryMultiMpxFrame : public MetaDataMapOps<BinaryMultiMpxFrame, IBinaryMultiMpxFrame> {
public:
    // Bytes of the file header: width, height, frame offset, element type.
    static constexpr uint64_t kHeaderSize = 13;

    explicit BinaryMultiMpxFrame(uint32_t dataId);

    BinaryMultiMpxFrame(const BinaryMultiMpxFrame&) = delete;
    BinaryMultiMpxFrame& operator=(const BinaryMultiMpxFrame&) = delete;

    // IData
    uint32_t dataFormat() override;
    uint32_t dataFormatUID() override;
    bool canCastToDataFormat(uint32_t format) override;
    int lock(uint32_t timeoutMs) override;
    int unlock() override;
    bool isLocked() override;
    void incRefCount() override;
    void decRefCount() override;
    uint32_t refCount() override;
    uint32_t dataID() override;
    int setDataID(uint32_t id) override;
    int load(const char* path, uint32_t index) override;
    int save(const char* path, uint32_t fileType, uint32_t flags) override;
    // The metadata operations come from MetaDataMapOps.
    uint64_t frameCount() override;
    IMpxFrame* asIMpxFrame(uint32_t index) override;
    IDev* device() override;
    void setDevice(IDev* device) override;
    void onEvent(int32_t eventCode) override;
    int destroy() override;

    // IMultiMpxFrame
    uint32_t multiFrameFormat() override;
    uint32_t width() override;
    uint32_t height() override;
    uint8_t frameType() override;
    uint8_t* frameData(uint64_t index) override;
    void clear() override;
    uint64_t getCountInFile(const char* path) override;
    uint64_t savedFrameCount() override;
    int setSavedFrameCount(uint64_t count) override;

    // IBinaryMultiMpxFrame
    int init(uint32_t width, uint32_t height, uint8_t type, uint64_t bufferSize, uint64_t frameOffset) override;
    uint64_t bufferSize() override;
    uint8_t* rawData() override;
    int setFrameCount(uint64_t count) override;

    // Deletes the metadata items and frees the buffer.
    virtual ~BinaryMultiMpxFrame();
    // The first double of "Start time" / "Acq time"; 0 when absent or shorter than 8 bytes.
    virtual double startTime();
    virtual double acqTime();

    // The manager that registered the object: it creates the frames of asIMpxFrame and the
    // object leaves it when it ends. Null for a temporary.
    void setDataMgr(IDataMgr* manager) { dataMgr = manager; }
    // Bytes of one frame record (prefix and pixels).
    uint64_t frameSize() const { return recordSize; }
    // The text of an item's value in the ".info" files: decimal integers, floats with six
    // decimals, doubles with 15 significant digits, values separated by single blanks,
    // texts as they are; empty for other types.
    static std::string metaValueText(const IMetaData* item);
    static std::string doubleToString(const double* values, uint64_t count);
    template <typename T>
    static std::string toString(const T* values, uint64_t count)
    {
        return MetaDataMap::toString(values, count);
    }
    // Writes the printf-style message to the core log and returns code.
    static int logError(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    using Guard = SyncHold;

    struct Header {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t frameOffset = 0;
        uint8_t type = 0;
    };

    // Reads frame index of the attached file into the buffer. 0 or a negative code.
    int loadFrameFromFile(uint64_t index);
    static int saveHeader(FILE* file, const Header& header);
    static int loadHeader(FILE* file, Header* header);
    // Opens path, measures it and reads its header, checking that its record size is sane.
    // 0 or a negative code (logged).
    static int readFileHeader(const char* path, uint64_t* fileSize, Header* header, uint64_t* recordBytes);
    static int saveMetas(const std::string& path, const MetaDataMap::Items& items);
    // Record size for the geometry; false when it does not fit in 64 bits.
    static bool computeRecordSize(uint32_t width, uint32_t height, uint8_t type, uint64_t frameOffset,
                                  uint64_t* bytes);
    // Whole records the buffer holds.
    uint64_t framesInBuffer() const { return recordSize ? buffer.size / recordSize : 0; }

    ThreadSyncObject sync;
    Buffer<uint8_t> buffer;
    // Followed only while the device is listed; under its own lock, so that asking for the
    // device never waits for a thread that keeps the frame locked.
    DeviceRef dev;
    std::mutex devLock;
    IDataMgr* dataMgr = nullptr;
    uint32_t dataId;
    int32_t refCnt = 1;
    uint32_t frameWidth = 0;
    uint32_t frameHeight = 0;
    uint8_t type = 0;
    uint64_t frameCnt = 0;
    uint64_t savedCnt = 0;
    uint64_t frameOffset = 0;
    uint64_t recordSize = 0;
    std::string filePath;
};

} // namespace zv
