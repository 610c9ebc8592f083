// Many frames of several chips ("channels") held exactly as the boards deliver them, one
// buffer per channel, and the "ekm" file they are saved to and loaded from; an ordinary frame
// is built from any one of them on request, its chips placed through a ChipLayout.
//
// "ekm" file: a 1000-byte header, then the frames, each as channel-count records of
// h + 131072 + t bytes (h header bytes, the chip's 65536 little-endian u16 pixels in its own
// order, t trailer bytes), channel 0 first. Header (little-endian u32 fields): "EKM",
// version 2, channel count (1-256), h, t, layout width, layout height (width x height =
// channel count), 256 bytes of chip order, 256 of chip orientations, 464 bytes 0xFF. Version
// 1 (read only) holds one padding total p in place of h and t (h = t = p / 2). Every file
// written gets a ".info" side file with the metadata.
//
// Threads: the owner's threads fill the channel buffers while others build frames and save
// below the frame count; the lock covers the reference count, the counts and save.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "chiplayout.h"
#include "data/metadatamap.h"
#include "databuff.h"
#include "threads.h"
#include "zv/IDataMgr.h"
#include "zv/IZarvo.h"

namespace HwVessa {

// Data format of the multi-channel multi-frame (dataFormat and dataFormatUID).
constexpr uint32_t MPX2_MULTIFRAME_FORMAT = 1491782400u;
constexpr uint64_t EKM_HEADER_SIZE = 1000;
constexpr uint64_t EKM_CHIP_BYTES = 131072;
// Largest record header or trailer a file may declare.
constexpr uint32_t EKM_MAX_RECORD_EXTRA = 1u << 20;

// One byte buffer per channel, all of one size.
template <typename T>
struct MultiChanBuff {
    std::vector<Buffer<T>> channels;
    void resize(size_t channelCount, uint64_t size)
    {
        channels.clear();
        channels.resize(channelCount);
        for (auto& c : channels)
            c.resize(size);
    }
    T* operator[](size_t channel) { return channels[channel].data; }
};

class MultiChanMultiFrame;

class Mpx2MultiFrame : public MetaDataMapOps<Mpx2MultiFrame, zv::IData> {
public:
    // Log function of the object's messages: level 1 errors, 2 messages.
    using LogMsgFunc = void (*)(int level, const char* text, void* user);
    // The "ekm" file type the library registers; its core is set when the library opens.
    static MultiChanMultiFrame FILE_TYPE;

    explicit Mpx2MultiFrame(zv::IZarvo* core);
    Mpx2MultiFrame(const Mpx2MultiFrame&) = delete;
    Mpx2MultiFrame& operator=(const Mpx2MultiFrame&) = delete;

    // zv::IData
    uint32_t dataFormat() override { return MPX2_MULTIFRAME_FORMAT; }
    uint32_t dataFormatUID() override { return MPX2_MULTIFRAME_FORMAT; }
    bool canCastToDataFormat(uint32_t) override { return false; }
    // The object has no data lock: 0, 0, false.
    int lock(uint32_t) override { return 0; }
    int unlock() override { return 0; }
    bool isLocked() override { return false; }
    void incRefCount() override;
    void decRefCount() override;
    uint32_t refCount() override;
    uint32_t dataID() override { return mDataId; }
    int setDataID(uint32_t id) override;
    // Attaches a file: its header is read, its frames are read when asked for. 0; -1005 null
    // path; -1010 "Cannot open file." or "Invalid file content.".
    int load(const char* path, uint32_t index) override;
    // Appends the frames that arrived since the last save to the same path (a new path or
    // the first save writes the header and ".info" first). 0; -1005 for another file type;
    // -1010 when the file cannot be opened or written (the saved count stays).
    int save(const char* path, uint32_t fileType, uint32_t flags) override;
    // The metadata operations come from MetaDataMapOps.
    uint64_t frameCount() override;
    // A new 16-bit frame (the caller releases it) of frame index, from the file or from
    // memory; null for an index beyond the frame count or a file that cannot be read.
    zv::IMpxFrame* asIMpxFrame(uint32_t index) override;
    zv::IDev* device() override { return mDevice; }
    // Keeps the device and takes its chip layout.
    void setDevice(zv::IDev* device) override;
    void onEvent(int32_t) override {}
    int destroy() override;

    virtual ~Mpx2MultiFrame();
    // Sizes the object for channelCount (1-256) channels of bufferSize bytes each, saves in
    // groups of combineCount frames, records of headerSize + 131072 + trailerSize bytes.
    // 0; -1005 for counts out of range. A failed allocation raises std::bad_alloc.
    virtual int init(uint64_t bufferSize, uint32_t combineCount, uint32_t channelCount, uint32_t headerSize,
                     uint32_t trailerSize);
    // Frame count of an "ekm" file; 0 when it cannot be read.
    virtual uint64_t getCountInFile(const char* path);
    virtual uint64_t bufferSize();
    // Channel buffer (the channel must exist).
    virtual uint8_t* rawData(uint32_t channel);
    virtual void clear();
    virtual int setFrameCount(uint64_t count);
    virtual void setLogMsgFunc(LogMsgFunc func, void* user);
    virtual double startTime();
    virtual double acqTime();

    // Writes one frame as a file of its own or appended to one: 16-bit frames whose width and
    // height are multiples of 256 with 1 to 256 chips. 0; -1005 for a null path, another
    // frame type, a frame that does not fit, or one whose chip count or layout differs from
    // the existing file's header (or its "Acq time" from the file's); -1010 when the file
    // cannot be opened or written.
    int saveMpxFrame(zv::IMpxFrame* frame, const char* path, uint32_t flags);

    // While set, save only records its path; the owner clears it and saves a null path.
    void setSaveAfter(bool saveAfter) { mSaveAfter = saveAfter; }
    uint32_t channelCount() const { return mChannels; }
    uint64_t savedFrameCount() const { return mSavedCount; }
    uint8_t loadedVersion() const { return mLoadedVersion; }
    const ChipLayout& layout() const { return mLayout; }
    const std::string& lastError() const { return mLastError; }

    // The header of an "ekm" file as read or written.
    struct Header {
        uint8_t version = 2;
        uint32_t channels = 1;
        uint32_t headerSize = 8;
        uint32_t trailerSize = 8;
        uint32_t width = 1;
        uint32_t height = 1;
        uint8_t order[256] = {};
        uint8_t orientations[256] = {};
    };
    // The 1000 header bytes of h.
    static void headerBytes(const Header& h, uint8_t* bytes);
    // Parses and checks 1000 header bytes. 0 or -1 (not a valid header).
    static int parseHeader(const uint8_t* bytes, Header* h);

private:
    // Reaches logError for the metadata operations' failures.
    friend class MetaDataMapOps<Mpx2MultiFrame, zv::IData>;

    int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    uint64_t recordSize() const { return uint64_t(mHeaderSize) + EKM_CHIP_BYTES + mTrailerSize; }
    Header currentHeader() const;
    // Reads and checks the header of an open file, and counts its frames. 0 or -1.
    int loadHeader(FILE* file, Header* h, uint64_t* frames);
    // Takes a header's geometry into the object.
    void applyHeader(const Header& h);
    void setLayoutFromTables();
    int saveMetas(const std::string& path, const MetaDataMap::Items& items);
    int saveMpxFrameMetas(const std::string& path, zv::IMpxFrame* frame);

    ThreadSyncObject mSync;
    MultiChanBuff<uint8_t> mBuffers;
    Buffer<uint8_t> mSaveBuffer;
    Buffer<unsigned> mOrder;
    Buffer<unsigned> mOrientations;
    ChipLayout mLayout;
    zv::IZarvo* mCore = nullptr;
    zv::IDev* mDevice = nullptr;
    zv::IDataMgr* mDataMgr = nullptr;
    LogMsgFunc mLogFunc = nullptr;
    void* mLogUser = nullptr;
    uint32_t mDataId = 0;
    int32_t mRefCount = 1;
    uint32_t mChannels = 1;
    uint32_t mWidth = 1;
    uint32_t mHeight = 1;
    uint64_t mFrameCount = 0;
    uint64_t mSavedCount = 0;
    uint32_t mHeaderSize = 8;
    uint32_t mTrailerSize = 8;
    uint32_t mCombine = 1;
    uint64_t mBufferSize = 0;
    std::string mFileName;
    std::string mSavePath;
    bool mSaveAfter = false;
    uint8_t mLoadedVersion = 0;
    std::string mLastError;
};

// The "ekm" file type as the core's data manager sees it.
class MultiChanMultiFrame : public zv::IFileType {
public:
    MultiChanMultiFrame() = default;
    void setCore(zv::IZarvo* core) { mCore = core; }

    bool isDataSupported(zv::IData* data) const override;
    bool isDataFormatSupported(uint32_t format) const override;
    bool isMultiDataInSingleFileSupported() const override { return true; }
    uint32_t dataCountInFile(const char* path) const override { return frameCountInFile(path); }
    uint32_t frameCountInFile(const char* path) const override;
    int32_t saveData(zv::IData* data, const char* path, uint32_t flags) override;
    zv::IData* loadData(const char* path, uint32_t index) override;
    uint32_t id() const override { return mId; }
    const char* name() const override { return "Elvask Multi Frame"; }
    const char* extension() const override { return "ekm"; }
    zv::IParamMgr* parameters() const override { return nullptr; }
    void setID(uint32_t id) override { mId = id; }
    virtual ~MultiChanMultiFrame() = default;
    // The one instance is static: nothing to delete.
    virtual void destroy() {}

private:
    zv::IZarvo* mCore = nullptr;
    uint32_t mId = 0;
};

} // namespace HwVessa
