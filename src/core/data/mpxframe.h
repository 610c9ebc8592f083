// The core's frame object behind zv::IMpxFrame.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/framestats.h"
#include "data/deviceref.h"
#include "data/lockedrelease.h"
#include "data/metadata.h"
#include "databuff.h"
#include "outputnames.h"
#include "threads.h"
#include "zv/IDev.h"
#include "zv/IMpxFrame.h"

namespace zv {

class DataMgr;
class DevMpx;
class MultiChipLayout;

// A frame made by the data manager (or as another frame's sub-frame). Every operation that
// reads or changes pixels, mask, metadata, name or sub-frames holds the frame's recursive
// lock, which is also the user lock of IData::lock; plain getters read their field without
// it. An operation with another frame (adding, copying) holds both frames' locks, always
// taken in address order. Failures are written to the core log and returned as codes.
class ZV_TYPE_VISIBLE MpxFrame : public IMpxFrame {
public:
    explicit MpxFrame(uint32_t dataId);

    MpxFrame(const MpxFrame&) = delete;
    MpxFrame& operator=(const MpxFrame&) = delete;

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
    uint32_t metaDataCount() override;
    int metaDataNamesList(IStrList* names) override;
    bool hasMetaData(const char* name) override;
    IMetaData* metaData(const char* name) override;
    int addMetaData(const char* name, const char* desc, uint8_t type, const void* bytes, uint64_t count) override;
    int removeMetaData(const char* name) override;
    int removeAllMetaData() override;
    int metaDataRaw(const char* name, void* destination, uint64_t size) override;
    int setMetaDataRaw(const char* name, const void* bytes, uint64_t count) override;
    uint64_t frameCount() override;
    IMpxFrame* asIMpxFrame(uint32_t index) override;
    IDev* device() override;
    void setDevice(IDev* device) override;
    void onEvent(int32_t eventCode) override;
    int destroy() override;

    // IMpxFrame
    int init(uint32_t width, uint32_t height, uint8_t type) override;
    int initFromFile(const char* path, uint32_t index) override;
    int setData(const void* bytes, uint64_t count) override;
    int dataCopy(IByteBuff* buffer, uint8_t type) override;
    int data(IRefByteBuff* view, double timeout = 0) override;
    int16_t* dataI16(double timeout = 0) override;
    uint32_t* dataU32(double timeout = 0) override;
    uint64_t* dataU64(double timeout = 0) override;
    double* dataDouble(double timeout = 0) override;
    uint8_t* rawData(double timeout = 0) override;
    int resize(uint32_t width, uint32_t height) override;
    uint64_t byteSize() override;
    uint64_t size() override;
    uint32_t width() override;
    uint32_t height() override;
    uint8_t frameType() override;
    int setFrameType(uint8_t type) override;
    bool isDeviceFrame() override;
    void frameNameStr(IString* text) override;
    void setFrameName(const char* name) override;
    void fillWithZeros() override;
    void fillWithValue(double value) override;
    IMpxFrame* duplicateFrame() override;
    int addToFrame(const IMpxFrame* other) override;
    // addToFrame that never wraps: integer pixels stop at their type's largest value. For the
    // sums of integral frames, where a wrapped count reads as a dark pixel.
    int addToFrameSaturating(const IMpxFrame* other);
    int substractFromFrame(const IMpxFrame* other) override;
    int copyFromFrame(const IMpxFrame* other) override;
    int copyDataFromFrame(const IMpxFrame* other) override;
    int multiplyWithValue(double value) override;
    int multiplyWithFrame(const IMpxFrame* other) override;
    int divideWithFrame(const IMpxFrame* other) override;
    int setMask(const uint8_t* mask, uint64_t count) override;
    int ignoreMasked(bool ignore) override;
    double max(const Region* region = nullptr) override;
    double min(const Region* region = nullptr) override;
    double minNonZero(const Region* region = nullptr) override;
    double mean(const Region* region = nullptr) override;
    double sum(const Region* region = nullptr) override;
    double stdDev(const Region* region = nullptr) override;
    double median(const Region* region = nullptr) override;
    uint32_t nonZeroCount(const Region* region = nullptr) override;
    uint32_t nonMaskedCount(const Region* region = nullptr) override;
    uint32_t aboveValueCount(double value, const Region* region = nullptr) override;
    double acqTime() override;
    int setAcqTime(double seconds) override;
    double startTime() override;
    int setStartTime(double time) override;
    bool isIgnoringMasked() override;
    int chipRegion(uint32_t chip, Region* region) override;
    void histogram(double minimum, double maximum, int32_t bins, double* counts,
                   const Region* region = nullptr) override;
    double fractile(double fraction, uint32_t bins, const Region* region = nullptr) override;
    int convertToChipByChip() override;
    int convertFromChipByChip() override;
    uint8_t* maskData() override;
    uint32_t subFrameCount() override;
    void subFrameList(IPtrList<IMpxFrame*>* list) override;
    IMpxFrame* addSubFrame(const char* name) override;
    int removeSubFrame(uint32_t index) override;
    void removeAllSubFrames() override;
    bool isSubFrame() override;

    // Runs clear with both flags (items deleted, sub-frames destroyed).
    virtual ~MpxFrame();

    // Empties the frame (type 12, no pixels, no mask, statistics reset); with metaData all
    // items go, with subFrames all sub-frames are destroyed.
    void clear(bool metaData, bool subFrames);
    // Writes the printf-style message to the core log and returns code.
    int logError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Converts the frame's pixel count of elements from source (sourceType) into target
    // (targetType), both frame types; values above the target's range become its largest
    // value. Stops at the shorter of the two buffers. 0; -1005 for a type that is not a
    // frame type.
    int convertData(const void* source, uint64_t sourceBytes, uint32_t sourceType, void* target,
                    uint64_t targetBytes, uint32_t targetType);
    // Replaces all items by copies of other's.
    void copyMetaDataFromFrame(MpxFrame* other);
    // The manager that made the frame; the frame removes itself from it when it is deleted.
    void setDataMgr(DataMgr* manager);

    // Saving and loading (mpxframe_io.cpp).
    // Flags that the path's extension adds: 1 for "txt", 2 for "zbf", 17 for "zmf", 64 for
    // "png", 0 for any other (case matters).
    uint32_t detectFileTypeByExt(const char* path);
    // Frames in a frame file; 0 when that cannot be read.
    static uint32_t getFrameCountInFile(const char* path);
    static bool isValidFrameFile(const char* path);
    // Writes frame (this one or a sub-frame) as an 8-bit grey RGBA PNG image, black at its
    // minimum and white at its maximum. 0; -1012 when the image cannot be written.
    int saveToPng(MpxFrame* frame, const char* path);
    // The PNG of count values of this frame's width and height. 0 or -1012.
    template <typename T>
    int saveBuffToPng(const T* values, uint64_t count, double minimum, double maximum, const char* path);

    // Element size of a frame type, 0 for any other type.
    static uint32_t frameTypeSize(uint32_t type);

    // The cached record for the whole frame (region null) or the region, recomputed when
    // it does not match the request (or lacks a wanted median). Under the lock.
    const FrameStats& checkAndGetStats(const Region* region, bool median);
    // Fills stats for the pixels of its region (mask applied while ignore-masked is on).
    void calculateStats(FrameStats& stats, bool median);
    // Recomputes the histogram record: bins + 1 counters over [minimum, maximum] for the
    // region. 0; -1 when nothing was computed (region outside the frame, empty frame, bins
    // of 0 or 0xFFFFFFFF), the record then stays as it was.
    int calcHistogram(double minimum, double maximum, uint32_t bins, const Region& region);
    // Torben's median of the counted pixels (count elements at values, counted of them in
    // the selection) within [low, high], without copying or sorting: the lower of the two
    // middle values for an even count. mask null: no pixel masked; region null: all.
    template <typename T>
    T getMedianTorben(const T* values, uint64_t count, uint64_t counted, T low, T high, const uint8_t* mask,
                      const Region* region);

private:
    // Holds the frame's lock for one operation.
    using Guard = SyncHold;

    bool isEmpty() const { return pixels.size == 0; }
    // Drops the cached statistics of both records and the histogram.
    void resetStats();
    // Sets both records' region to the whole frame and drops their values.
    void resetStatsRegions();
    // Byte size of a width x height frame of type; 0 when it would be 4 GiB or more.
    static bool checkedByteSize(uint32_t width, uint32_t height, uint32_t type, uint64_t* bytes);
    int allocFailed(uint64_t bytes, uint32_t width, uint32_t height, uint32_t type);
    int convertChipByChip(bool toChipByChip);
    // Keeps the held "Acq time" / "Start time" values in step with an item change.
    void forgetHeldTime(const std::string& name);
    int setTimeItem(const char* name, const char* desc, double value, double* held);
    double timeItem(const char* name, double* held);
    int notAvailable(const char* operation);
    // The writers of save(); each returns 0 or the writers' summed results.
    int saveFrameFile(const char* path, uint32_t fileType, uint32_t flags);
    int saveMainFrame(const char* path, uint32_t flags);
    int saveClusterLog(const char* path);
    int savePixelLog(const char* path);
    int savePng(const char* path, uint32_t flags);
    template <typename T>
    void calculateStatsTyped(FrameStats& stats, bool median);
    template <typename T>
    void calcHistogramTyped(const Region& region, double binWidth);
    // Checks the other frame of a combination and hands out its pixels. 0 or the code.
    int otherFramePixels(const IMpxFrame* other, const uint8_t** bytes, uint32_t* otherType);
    // Runs op (a matrix function) with the other frame's pixels, then drops the statistics.
    int combineWith(const IMpxFrame* other,
                    void (*op)(void*, uint32_t, const void*, uint32_t, uint32_t));
    // The mask bytes the statistics apply, or null when none applies.
    const uint8_t* activeMask() const;

    DataMgr* dataMgr = nullptr;
    // The device the frame came from, followed only while it is listed; the chip layout of a
    // device frame is the frame's own copy (shared with frames of the same layout), so that
    // a frame kept after its device went still converts and finds its chips.
    DeviceRef dev;
    std::shared_ptr<const MultiChipLayout> chipLayout;
    // Written under both it and the frame's lock: the getters take only this one, so that
    // asking a frame for its device never waits for a thread that keeps the frame locked.
    std::mutex devLock;
    std::vector<IMpxFrame*> subFrames;
    std::string name;
    ThreadSyncObject sync;
    // The end of a frame destroyed while another thread keeps it locked.
    LockedRelease release;
    Buffer<uint8_t> pixels;
    DataBuff<uint8_t> mask;
    uint32_t type = ZV_FRAMETYPE_I16;
    uint32_t pixelCount = 0;
    uint32_t frameWidth = 0;
    uint32_t frameHeight = 0;
    double acqTimeHeld = -1;
    double startTimeHeld = -1;
    bool ignoreMaskedOn = false;
    bool subFrameFlag = false;
    uint32_t dataId;
    std::map<std::string, MetaData*> metaItems;
    FrameStats frameStats;
    FrameStats regionStats;
    HistStats hist;
};


} // namespace zv
